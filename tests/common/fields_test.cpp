// The additional-field catalogue, the value expressions and the field-name vocabulary.
#include "common/additional_fields.h"
#include "common/log_manager.h"
#include "common/zayavka.h"
#include "platform/date_time.h"
#include "tests/support/test_support.h"

#include <QStringEncoder>

#include <gtest/gtest.h>

#include <memory>

namespace
{

// Checks the path from a hand-edited XML catalogue to the text its fields yield for a visitor.
// LoadCatalogue writes the file into the test installation and builds the catalogue from it;
// GetValue evaluates one field's expression, and GetFieldValue resolves a single name against the
// visitor, the request or a vehicle. The tests go through these layers in turn, from the XML
// reader to the expressions and then the names, on the one visitor that SetUp fills. Problems go
// to the shared log, so the captured lines are checked along with the values.
const QString NOT_FOUND = QStringLiteral("Не найдено значение для параметра ");
const QString LOAD_ERROR = QStringLiteral("Ошибка загрузки данных о дополнительных полях из XML - ");

// One installation with a log, a request and one visitor whose every member
// holds a value of its own, so a name that reads the wrong member shows.
class FieldsTest : public ::testing::Test
{
protected:
    // Declared first because members are built in this order: the log and the catalogue take their
    // place from the installation, and the capture and the request point at the log. Destruction
    // runs backwards, so the log outlives both.
    TTestInstall Install { QString() };
    TLogManager Log;
    TLogCapture Capture { Log };
    TZayavka Zayavka { &Log };
    TVisitor* Visitor = new TVisitor(&Log, &Zayavka);

    void SetUp() override
    {
        TZayavka& z = Zayavka;
        z.AppNo = "APP-7";
        // The half day is noon; both formats of the application date below must leave it out.
        z.AppDate = EncodeDate(2021, 3, 5) + 0.5;
        // A filled vessel text also gives zayavka_vessel_access its letter; the names test clears
        // this field at its end and expects an empty value.
        z.VesselsStr = "Судозаход Ирида";
        z.PassType = "Разовый";
        z.Region = "Region-1";
        z.OrgId = "Z-ORG-ID";
        z.OrgName = "Z-Org";
        z.PeriodOf = EncodeDate(2021, 3, 6);
        z.PeriodTo = EncodeDate(2021, 4, 7);

        TVisitor& v = *Visitor;
        v.LastName = "Surname";
        v.FirstName = "Name";
        v.MiddleName = "Middle";
        v.DateOfBirth = EncodeDate(1985, 7, 4);
        v.PlaceOfBirth = "Birthplace";
        v.Nationality = "Nation";
        v.NationalityISO3 = "NAT";
        v.CodeofState = "999";
        // Two letters and seven digits, so that the series and number names have a place to split:
        // AB and 1234567.
        v.DocumentNo = "AB1234567";
        v.DocumentType = "Passport";
        v.DateOfIssue = EncodeDate(2010, 1, 2);
        v.DateOfExpire = EncodeDate(2030, 12, 31);
        v.Authority = "Authority";
        v.AuthorityCode = "770-001";
        v.Address = "Address 1";
        v.Phone = "+7 000";
        v.Position = "Rigger";
        v.Photo = "UEhPVE8=";
        v.OrgSubj = "Subj";
        v.OrgName = "V-Org";
        v.OrgInn = "7701";
        v.OrgId = "V-ORG-ID";
        v.Id = "V-ID";
        v.PassCardCode = "CARD";
        v.PassNo = "PASSNO";
        v.PersId = "V-PERS";
        v.TableNo = "T-42";
    }

    // Puts the number into the texts that vehicle names read, so a value tells which vehicle it
    // came from. Type is fixed and selects the picture in the last test.
    TTransport* AddVehicle(const QString& number)
    {
        auto* t = new TTransport(&Log, Visitor);
        t->Number = number;
        t->Type = "Грузовой";
        t->Mark = "Mark-" + number;
        t->Model = "Model-" + number;
        t->Color = "Color-" + number;
        t->Owner = "Owner-" + number;
        t->Trailer = "Trailer-" + number;
        t->PersId = "Pers-" + number;
        t->PassCardCode = "Card-" + number;
        t->PassNo = "PassNo-" + number;
        // Numbered names such as transport_2_mark count along this list from 1, so the order of
        // AddVehicle calls decides the numbers.
        Visitor->Transports.append(t);
        return t;
    }

    // Evaluates an expression without a catalogue file: only ParamName is set, so the XML reader
    // plays no part. Without a transport argument the vehicle is null.
    QString Eval(const QString& param, TTransport* transport = nullptr)
    {
        TAdditionalField field;
        field.ParamName = param;
        return field.GetValue(Visitor, transport);
    }

    std::unique_ptr<TAdditionalFields> LoadCatalogue(const QByteArray& xml)
    {
        // Written before the constructor runs, because the constructor reads the file.
        Install.WriteFile("additional_fields.xml", xml);
        return std::make_unique<TAdditionalFields>(&Log);
    }
};

// ---- the catalogue file -------------------------------------------------------

TEST_F(FieldsTest, MissingFileLogsNameThenErrorWithAttention)
{
    TAdditionalFields fields(&Log);
    EXPECT_TRUE(fields.FieldsList.isEmpty());
    const auto lines = Capture.Lines();
    ASSERT_EQ(lines.size(), 2);
    // This line comes before the read is tried, so it appears on success too; that is why the good
    // loads below expect one captured text.
    EXPECT_EQ(lines[0], (TLoggedLine { "AdditionalFieldsFileName: " + Install.Path("additional_fields.xml"), false }));
    EXPECT_TRUE(lines[1].Text.startsWith(LOAD_ERROR)) << lines[1].Text.toStdString();
    EXPECT_TRUE(lines[1].Attention);
}

// Each child element of the root is a field, whatever its name. The first id wins over a repeated
// one, an unknown child such as extra is passed over, and a child that is absent leaves an empty
// string.
TEST_F(FieldsTest, FieldsAreReadInOrderWhateverTheElementNames)
{
    const auto fields = LoadCatalogue(R"(<?xml version="1.0" encoding="utf-8"?>
<root>
  <!-- a comment is not a field -->
  <field><type>string</type><param>visitor_id</param><target>staff</target><id>One</id></field>
  <something><id>Two</id><id>ignored second id</id><extra>x</extra></something>
  <f><id> spaced </id><target>staff</target></f>
</root>)");
    ASSERT_EQ(fields->FieldsList.size(), 3);
    const TAdditionalField& one = *fields->FieldsList[0];
    EXPECT_EQ(one.FieldId, "One");
    EXPECT_EQ(one.Target, "staff");
    EXPECT_EQ(one.ParamName, "visitor_id");
    EXPECT_EQ(one.Type, "string");
    EXPECT_EQ(fields->FieldsList[1]->FieldId, "Two");
    EXPECT_EQ(fields->FieldsList[1]->ParamName, "");
    EXPECT_EQ(fields->FieldsList[1]->Type, "");
    EXPECT_EQ(fields->FieldsList[2]->FieldId, " spaced "); // the text as parsed, not trimmed
    EXPECT_EQ(Capture.Texts().size(), 1); // only the file-name line
}

TEST_F(FieldsTest, EmptyRootIsAnEmptyCatalogueWithoutError)
{
    const auto fields = LoadCatalogue("<root>\n</root>");
    EXPECT_TRUE(fields->FieldsList.isEmpty());
    EXPECT_EQ(Capture.Texts().size(), 1);
}

// An element inside the second id is an error, and reading stops there. Fields enter the list as
// they are read, so First stays, while Third, though well formed, is not reached.
TEST_F(FieldsTest, FailureInTheSecondFieldKeepsTheFirst)
{
    const auto fields = LoadCatalogue("<root><a><id>First</id></a><b><id><x/>bad</id></b><c><id>Third</id></c></root>");
    ASSERT_EQ(fields->FieldsList.size(), 1);
    EXPECT_EQ(fields->FieldsList[0]->FieldId, "First");
    const auto lines = Capture.Lines();
    ASSERT_EQ(lines.size(), 2);
    EXPECT_TRUE(lines[1].Text.startsWith(LOAD_ERROR));
    EXPECT_TRUE(lines[1].Attention);
}

TEST_F(FieldsTest, MalformedXmlIsReportedWithItsPosition)
{
    const auto fields = LoadCatalogue("<root>\n<a><id>x</id></b>\n</root>");
    EXPECT_TRUE(fields->FieldsList.isEmpty());
    ASSERT_EQ(Capture.Texts().size(), 2);
    EXPECT_TRUE(Capture.Texts()[1].contains("строка 2")) << Capture.Texts()[1].toStdString();
}

// The catalogue is edited by hand on Windows: besides UTF-8 (with or without a
// byte-order mark) and a declared encoding, a windows-1251 file saved without a
// declaration is read as the settings file is read. Never garbage names.
TEST_F(FieldsTest, EncodingsOfTheCatalogue)
{
    QStringEncoder toCp1251("windows-1251");
    ASSERT_TRUE(toCp1251.isValid());
    // Both the id and the literal need characters outside ASCII, since ASCII bytes are the same in
    // both encodings and would prove nothing.
    const QString body = QStringLiteral("<root><f><id>Пропуск</id><param>'№'</param></f></root>");
    const QString declared = QStringLiteral("<?xml version=\"1.0\" encoding=\"windows-1251\"?>") + body;
    // Two cases carry a declaration that contradicts the bytes, and the bytes must win. They can
    // be told apart: Пропуск starts with CF F0 in windows-1251, which is not valid UTF-8.
    const struct {
        const char* Name;
        QByteArray Bytes;
    } cases[] = {
        { "windows-1251, declared", toCp1251(declared) },
        { "windows-1251, no declaration", toCp1251(body) },
        { "windows-1251 under a UTF-8 declaration",
            toCp1251(QStringLiteral("<?xml version=\"1.0\" encoding=\"utf-8\"?>") + body) },
        { "UTF-8 with a byte-order mark", "\xEF\xBB\xBF" + body.toUtf8() },
        { "UTF-8 under a stale windows-1251 declaration", declared.toUtf8() },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // The capture lives through the whole loop; cleared, it holds only this load's file-name
        // line, so a second text means an error.
        Capture.Clear();
        const auto fields = LoadCatalogue(c.Bytes);
        ASSERT_EQ(fields->FieldsList.size(), 1);
        EXPECT_EQ(fields->FieldsList[0]->FieldId, "Пропуск");
        EXPECT_EQ(fields->FieldsList[0]->ParamName, "'№'");
        EXPECT_EQ(Capture.Texts().size(), 1) << Capture.Texts().join(u'\n').toStdString();
    }
}

// ---- the value expression ------------------------------------------------------

TEST_F(FieldsTest, ExpressionEvaluationAndCleanUp)
{
    struct Case {
        const char* Param;
        const char* Expected;
    };
    // Names and quoted literals are joined in order; blanks and plus signs outside quotes only
    // separate them. The joined text is then cleaned: pairs of blanks shrink to one in a single
    // pass, a final " - " and then a final ", " are cut, and the ends are trimmed. So "x - , "
    // does not end in " - " when that is looked at, loses its ", ", and is trimmed from "x - " to
    // "x -".
    const Case cases[] = {
        { "visitor_last_name + ' ' + visitor_first_name", "Surname Name" },
        { "visitor_last_name+visitor_first_name", "SurnameName" },
        { "visitor_last_name visitor_first_name", "SurnameName" },
        { "visitor_last_name'!'", "Surname!" }, // a name directly followed by a literal
        { "'<'visitor_first_name'>'", "<Name>" }, // and a literal directly followed by a name
        { "'abc'", "abc" },
        { "'abc", "abc" }, // an unclosed literal runs to the end
        { "'a''b'", "ab" }, // no escape: two literals
        { "'a + b'", "a + b" }, // blanks and plus signs inside a literal stay
        { "'k=v'", "k=v" },
        { "", "" },
        { "  +  ", "" },
        { "'a'", "a" },
        { "'ab'", "ab" },
        { "'a   b'", "a  b" }, // one pass: three blanks become two
        { "'a    b'", "a  b" },
        { "'a&nbsp;b'", "a b" },
        { "visitor_last_name + ' - '", "Surname" },
        { "visitor_last_name + ', '", "Surname" },
        { "'x - , '", "x -" }, // " - " is looked at before ", "
        { "'a - b'", "a - b" },
        { "'  a\t'", "a" },
        { "zayavka_period_of_DD.MM.YYYY + ' - ' + visitor_org_id", "06.03.2021 - V-ORG-ID" },
    };
    for (const Case& c : cases)
        EXPECT_EQ(Eval(c.Param), QString::fromUtf8(c.Expected)) << c.Param;
    EXPECT_TRUE(Capture.Lines().isEmpty());
}

TEST_F(FieldsTest, UnknownNameContributesNothingAndIsLogged)
{
    EXPECT_EQ(Eval("'a' + no_such_name + 'b'"), "ab");
    EXPECT_EQ(Capture.Lines(), (QList<TLoggedLine> { { NOT_FOUND + "no_such_name", true } }));
}

TEST_F(FieldsTest, GetValuesSelectsSortsAndDropsDuplicates)
{
    // For staff the file gives b=Surname, a=x=y, B=SURNAME and b=Name; d, e and g come out empty
    // and are left out. Sorting puts a first, and B=SURNAME equals b=Surname when case is ignored,
    // so the one earlier in the file stays. The same id with another value is no duplicate, so
    // both b lines remain.
    const auto fields = LoadCatalogue(R"(<root>
  <f><id>b</id><target>staff</target><param>visitor_last_name</param></f>
  <f><id>a</id><target>staff</target><param>'x=y'</param></f>
  <f><id>B</id><target>staff</target><param>'SURNAME'</param></f>
  <f><id>b</id><target>staff</target><param>visitor_first_name</param></f>
  <f><id>c</id><target>Staff</target><param>'other target'</param></f>
  <f><id>d</id><target>staff</target><param>visitor_middle_name + ' - '</param></f>
  <f><id>e</id><target>staff</target><param></param></f>
  <f><id>g</id><target>staff</target><param>visitor_nationality_iso3</param></f>
</root>)");
    // With the middle name empty, field d evaluates to " - " alone, which the clean-up reduces to
    // nothing.
    Visitor->MiddleName.clear();
    Visitor->NationalityISO3.clear();
    EXPECT_EQ(fields->GetValues(Visitor, nullptr, "staff"), (QStringList { "a=x=y", "b=Name", "b=Surname" }));
    EXPECT_EQ(fields->GetValues(Visitor, nullptr, "Staff"), QStringList { "c=other target" });
    EXPECT_TRUE(fields->GetValues(Visitor, nullptr, "nobody").isEmpty());
}

TEST_F(FieldsTest, NumberedVehicleNamesWorkWithoutAVehicleArgument)
{
    AddVehicle("A001AA");
    AddVehicle("B002BB");
    EXPECT_EQ(Eval("transport_1_number + ' / ' + transport_2_number"), "A001AA / B002BB");
}

// ---- field names ------------------------------------------------------------------

TEST_F(FieldsTest, VisitorAndRequestNames)
{
    // Two entries are easy to misread: DDMMYYYY gives the day number, 31232 for 4 July 1985, not
    // its digits, and visitor_pass_id reads PassCardCode just as visitor_card_code does.
    const QList<std::pair<QString, QString>> cases = {
        { "visitor_last_name", "Surname" },
        { "visitor_first_name", "Name" },
        { "visitor_middle_name", "Middle" },
        { "visitor_date_of_birth_DDMMYYYY", QString::number(qint64(EncodeDate(1985, 7, 4))) },
        { "visitor_date_of_birth_DD.MM.YYYY", "04.07.1985" },
        { "visitor_date_of_birth_YYYY-MM-DD", "1985-07-04" },
        { "visitor_place_of_birth", "Birthplace" },
        { "visitor_nationality_name", "Nation" },
        { "visitor_nationality_iso3", "NAT" },
        { "visitor_code_of_state", "999" },
        { "visitor_document_no", "AB1234567" },
        { "visitor_document_series", "AB" },
        { "visitor_document_number", "1234567" },
        { "visitor_document_type", "Passport" },
        { "visitor_date_of_issue_DD.MM.YYYY", "02.01.2010" },
        { "visitor_date_of_issue_YYYY-MM-DD", "2010-01-02" },
        { "visitor_date_of_expire_DD.MM.YYYY", "31.12.2030" },
        { "visitor_date_of_expire_YYYY-MM-DD", "2030-12-31" },
        { "visitor_authority_name", "Authority" },
        { "visitor_authority_code", "770-001" },
        { "visitor_address", "Address 1" },
        { "visitor_phone", "+7 000" },
        { "visitor_position", "Rigger" },
        { "visitor_photo", "UEhPVE8=" },
        { "visitor_org_subj", "Subj" },
        { "visitor_org_name", "V-Org" },
        { "visitor_org_inn", "7701" },
        { "visitor_org_id", "V-ORG-ID" },
        { "visitor_id", "V-ID" },
        { "visitor_pass_id", "CARD" },
        { "visitor_card_code", "CARD" },
        { "visitor_pass_no", "PASSNO" },
        { "visitor_pers_id", "V-PERS" },
        { "visitor_table_no", "T-42" },
        { "zayavka_app_no", "APP-7" },
        { "zayavka_app_date_DD.MM.YYYY", "05.03.2021" },
        { "zayavka_app_date_YYYY-MM-DD", "2021-03-05" },
        { "zayavka_vessel_access", "С" },
        { "zayavka_vessels", "Судозаход Ирида" },
        { "zayavka_pass_type", "Разовый" },
        { "zayavka_region", "Region-1" },
        { "zayavka_org_id", "Z-ORG-ID" },
        { "zayavka_org_name", "Z-Org" },
        { "zayavka_period_of_YYYY-MM-DD", "2021-03-06" },
        { "zayavka_period_of_DD.MM.YYYY", "06.03.2021" },
        { "zayavka_period_to_YYYY-MM-DD", "2021-04-07" },
        { "zayavka_period_to_DD.MM.YYYY", "07.04.2021" },
        // a vehicle prefix that matches no vehicle name falls through to these names
        { "transport_visitor_last_name", "Surname" },
    };
    for (const auto& [name, expected] : cases)
        EXPECT_EQ(Visitor->GetFieldValue(name, nullptr), expected) << name.toStdString();
    // Pins the table's letter as the Cyrillic one, which looks the same as the Latin C (U+0043)
    // but would not compare equal.
    EXPECT_EQ(QStringLiteral("С").front().unicode(), 0x0421);
    EXPECT_TRUE(Capture.Lines().isEmpty());

    Zayavka.VesselsStr.clear();
    EXPECT_EQ(Visitor->GetFieldValue("zayavka_vessel_access", nullptr), "");
}

TEST_F(FieldsTest, ZeroDateIsWrittenAsTheFirstOfJanuary1900)
{
    // A missing date gets no treatment of its own: it is day number 2, and the names write it as
    // the date that number stands for.
    Visitor->DateOfBirth = Zayavka.ZeroDate;
    EXPECT_EQ(Visitor->GetFieldValue("visitor_date_of_birth_DD.MM.YYYY", nullptr), "01.01.1900");
    EXPECT_EQ(Visitor->GetFieldValue("visitor_date_of_birth_YYYY-MM-DD", nullptr), "1900-01-01");
    EXPECT_EQ(Visitor->GetFieldValue("visitor_date_of_birth_DDMMYYYY", nullptr), "2");
}

TEST_F(FieldsTest, VehicleNamesReadTheVehiclePassedIn)
{
    TTransport* first = AddVehicle("A001AA");
    TTransport* second = AddVehicle("B002BB");
    // Linking the first vehicle as trailer separates transport_trailer, the text in the vehicle's
    // own field, from transport_trailer_pers_id, which reads the linked vehicle.
    second->PTrailer = first;
    // The plain names read the vehicle passed in, the second; a number overrides it. Vehicle 1 has
    // no linked trailer, so its trailer id is the all-zero text. For transport_99_visitor_id the
    // absent vehicle ends the search before the rest of the name matters, so nothing is logged.
    const QList<std::pair<QString, QString>> cases = {
        { "transport_number", "B002BB" },
        { "transport_type", "Грузовой" },
        { "transport_mark", "Mark-B002BB" },
        { "transport_model", "Model-B002BB" },
        { "transport_color", "Color-B002BB" },
        { "transport_owner", "Owner-B002BB" },
        { "transport_trailer", "Trailer-B002BB" },
        { "transport_pers_id", "Pers-B002BB" }, // "pers" is no vehicle number
        { "transport_trailer_pers_id", "Pers-A001AA" },
        { "transport_card_code", "Card-B002BB" },
        { "transport_pass_no", "PassNo-B002BB" },
        { "transport_1_number", "A001AA" }, // a number picks from the visitor's list
        { "transport_2_mark", "Mark-B002BB" },
        { "transport_1_trailer_pers_id", "00000000-0000-0000-0000-000000000000" },
        { "transport_3_number", "" }, // beyond the list: silently empty
        { "transport_99_visitor_id", "" },
    };
    for (const auto& [name, expected] : cases)
        EXPECT_EQ(Visitor->GetFieldValue(name, second), expected) << name.toStdString();
    EXPECT_TRUE(Capture.Lines().isEmpty());
}

TEST_F(FieldsTest, VehicleNamesWithoutAVehicle)
{
    EXPECT_EQ(Visitor->GetFieldValue("transport_number", nullptr), "");
    EXPECT_EQ(Visitor->GetFieldValue("transport_trailer_pers_id", nullptr), "00000000-0000-0000-0000-000000000000");
    EXPECT_TRUE(Capture.Lines().isEmpty());
    AddVehicle("A001AA");
    EXPECT_EQ(Visitor->GetFieldValue("transport_2_number", nullptr), "");
    EXPECT_TRUE(Capture.Lines().isEmpty());
}

TEST_F(FieldsTest, NamesNotFoundAreLoggedWithoutThePrefix)
{
    AddVehicle("A001AA");
    // A number beyond the list is silent, but 0, -1 and x do not count as vehicle numbers and end
    // up as unknown names. transport_1_visitor_id finds vehicle 1, yet visitor_id is no vehicle
    // name, and the search goes on with 1_visitor_id, which matches nothing. The last entry shows
    // that names are compared with case.
    const QList<std::pair<QString, QString>> cases = {
        { "transport_0_number", "0_number" },
        { "transport_-1_number", "-1_number" },
        { "transport_x_number", "x_number" },
        { "transport_1_visitor_id", "1_visitor_id" },
        { "transport_nothing", "nothing" },
        { "Visitor_Last_Name", "Visitor_Last_Name" },
    };
    for (const auto& [name, logged] : cases) {
        Capture.Clear();
        EXPECT_EQ(Visitor->GetFieldValue(name, Visitor->Transports[0]), "") << name.toStdString();
        EXPECT_EQ(Capture.Lines(), (QList<TLoggedLine> { { NOT_FOUND + logged, true } })) << name.toStdString();
    }
}

TEST_F(FieldsTest, VehiclePicturesFromBesideTheExecutable)
{
    Install.WriteFile("auto.jpg", "abc");
    // The type Грузовой that AddVehicle sets leads to this file.
    Install.WriteFile("icons/truck.jpg", "truck");
    TTransport* truck = AddVehicle("A001AA");
    // The file's bytes come back as Base64: abc becomes YWJj.
    EXPECT_EQ(Visitor->GetFieldValue("transport_photo", truck), "YWJj");
    EXPECT_EQ(
        Visitor->GetFieldValue("transport_photo_by_type", truck), QString::fromLatin1(QByteArray("truck").toBase64()));
    EXPECT_EQ(Visitor->GetFieldValue("transport_photo", nullptr), "YWJj"); // the default picture needs no vehicle
    EXPECT_TRUE(Capture.Lines().isEmpty());

    // Without a vehicle there is no type, so no picture; the lines go to the visitor's log.
    EXPECT_EQ(Visitor->GetFieldValue("transport_photo_by_type", nullptr), "");
    const auto lines = Capture.Lines();
    ASSERT_EQ(lines.size(), 2);
    // an empty file name, then the error (the log trims the leading blank)
    EXPECT_TRUE(lines[0].Text.startsWith("- Ошибка чтения файла изображения с локального диска - "))
        << lines[0].Text.toStdString();
    // The failed read asks for attention; the empty-picture line after it does not.
    EXPECT_TRUE(lines[0].Attention);
    EXPECT_EQ(lines[1], (TLoggedLine { "auto.jpg - Нулевой размер изображения", false }));
}

} // namespace
