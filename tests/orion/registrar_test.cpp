// The registrar against the in-process fake service: organisation lookups,
// persons, custom fields, vehicles and whole requests.
#include "platform/error_names.h"
#include "tests/orion/adapter_fixture.h"

#include <QDir>

#include <algorithm>

namespace adapter_test
{
namespace
{

using namespace NS_IOrionPro;
using A = TOrionTestAccess;
using F = TFakeOrionPro;

// The id must equal a field name known to the server for the value to be written. The param joins
// literals and request values: application number 77 and visitor Иванов give "№ 77 Иванов".
const QByteArray ONE_FIELD = R"(<fields>
  <field><id>Пропуск</id><target>staff</target><param>'№ ' + zayavka_app_no + ' ' + visitor_last_name</param></field>
</fields>)";

// The reason text of a call answered with F::Fault(): the message, then the exception class in
// brackets. The same text appears in the log line and in the Retry result.
const QString FAULT = QStringLiteral("Internal Server Error (ESoapFault)");

class RegistrarTest : public AdapterFixture
{
protected:
    // The server as new: nothing stored, the same user.
    void EmptyStore()
    {
        // The login and the digest are part of the store, so replacing it drops them too. They are
        // put back so that a later LogIn finds its user.
        Fake.Store = TFakeOrionPro::TStore();
        Fake.Store.Login = USER_NAME;
        Fake.Store.PasswordDigest = OrionPasswordDigest(USER_PASSWORD);
    }

    // An unknown person gives "(no person)", while a known person without the field gives an empty
    // string. A test that expects "" therefore also proves that the person exists.
    QString CustomValue(const QString& externalId, const QString& field) const
    {
        const TPersonData* p = Fake.FindPerson(externalId);
        return p ? Fake.Store.CustomValues.value(p->Id).value(field) : QStringLiteral("(no person)");
    }
};

// ---- organisation, department and position lookups -------------------------------

TEST_F(RegistrarTest, LookupsFindCreateAndReportRefusals)
{
    // Names starting with "Found" exist once, those with "Twin" twice, and those with "New" or
    // "Other" not at all. That drives a lookup into its plain, duplicate and create branches.
    Fake.SeedCompany("Found Co");
    Fake.SeedCompany("Twin Co");
    Fake.SeedCompany("Twin Co");
    Fake.SeedDepartment("Found Dept", 999);
    Fake.SeedDepartment("Twin Dept");
    Fake.SeedDepartment("Twin Dept");
    Fake.SeedPosition("Found Pos");
    Fake.SeedPosition("Twin Pos");
    Fake.SeedPosition("Twin Pos");
    LogIn();
    auto z = NewRequest();
    TVisitor* v = AddVisitor(*z, "V1", "Иванов");

    enum class EKind { Company, Department, Position };
    struct Case {
        EKind Kind;
        QString Name;
        // When empty, no refusal is queued and the fake answers normally.
        QString Refused; // the operation that refuses
        bool Found;
        QList<TLoggedLine> Expected;
    };
    const QString err = " - Отказ (код ошибки: X)";
    // Each "Other" name appears in two rows, first refused at the search and then at the creation.
    // Neither row stores a record, so the name is still unknown in the second row and the lookup
    // gets as far as the create call. With duplicates a record is still returned, and the log
    // names the ambiguity.
    const QList<Case> cases = {
        { EKind::Company, "Found Co", "", true, {} },
        { EKind::Company, "New Co", "", true, Clear({ "Добавили организацию New Co в СКУД" }) },
        { EKind::Company, "Twin Co", "", true, Clear({ "Найдено более одной организации с наименованием Twin Co" }) },
        { EKind::Company, "Other Co", "SearchCompany", false,
            { { "Ошибка получения списка организаций из СКУД по запросу Other Co" + err, true } } },
        { EKind::Company, "Other Co", "CreateCompany", false,
            { { "Ошибка добавления организации в СКУД - Отказ (код ошибки: X)", true } } },
        { EKind::Department, "Found Dept", "", true, {} },
        { EKind::Department, "New Dept", "", true, Clear({ "Добавили подразделение New Dept в СКУД" }) },
        { EKind::Department, "Twin Dept", "", true,
            Clear({ "Найдено более одного подразделения с наименованием Twin Dept" }) },
        { EKind::Department, "Other Dept", "SearchDepartment", false,
            { { "Ошибка получения списка подразделений из СКУД по запросу Other Dept" + err, true } } },
        { EKind::Department, "Other Dept", "CreateDepartment", false,
            { { "Ошибка добавления подразделения в СКУД - Отказ (код ошибки: X)", true } } },
        { EKind::Position, "Found Pos", "", true, {} },
        { EKind::Position, "New Pos", "", true, Clear({ "Добавили должность New Pos в СКУД" }) },
        { EKind::Position, "Twin Pos", "", true, Clear({ "Найдено более одной должности с наименованием Twin Pos" }) },
        { EKind::Position, "", "", true, Clear({ "Добавили должность в СКУД" }) }, // an empty name is created too
        { EKind::Position, "Other Pos", "SearchPosition", false,
            { { "Ошибка получения списка должностей из СКУД по запросу Other Pos" + err, true } } },
        { EKind::Position, "Other Pos", "CreatePosition", false,
            { { "Ошибка добавления должности в СКУД - Отказ (код ошибки: X)", true } } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE((c.Name + " " + c.Refused).toStdString());
        // A refusal left over from a row that never reached its operation would otherwise hit a
        // later row.
        Fake.ResetScripts();
        if (!c.Refused.isEmpty())
            Fake.Queue(c.Refused, F::Refusal("X", "Отказ"));
        Capture->Clear();
        // Company and department lookups both read OrgName and the position lookup reads Position,
        // so setting the two lets one visitor serve all kinds of row.
        v->OrgName = c.Name;
        v->Position = c.Name;
        // The three lookups return different record types; a name and id pair lets one set of
        // checks serve them all.
        std::optional<std::pair<QString, int>> got;
        if (c.Kind == EKind::Company) {
            if (auto r = A::Company(*Orion, v))
                got = { r->Name, r->Id };
        } else if (c.Kind == EKind::Department) {
            if (auto r = A::Department(*Orion, v))
                got = { r->Name, r->Id };
        } else if (auto r = A::Position(*Orion, v)) {
            got = { r->Name, r->Id };
        }
        EXPECT_EQ(got.has_value(), c.Found);
        if (got) {
            EXPECT_EQ(got->first, c.Name);
            // This matters most for the created records: the id must be the one the server gave,
            // not the zero of a fresh record.
            EXPECT_NE(got->second, 0);
        }
        EXPECT_EQ(Lines(), c.Expected);
    }
    // outside a request a refusal is simply news: the token is not asked about
    EXPECT_FALSE(Calls().contains("ExtendTokenExpiration"));
}

TEST_F(RegistrarTest, DepartmentsCarryTheParentCompanyAndAnyFoundOneIsUsed)
{
    Fake.SeedDepartment("Чужой отдел", 12345);
    LogIn();
    auto z = NewRequest();
    TVisitor* v = AddVisitor(*z, "V1", "Иванов");
    auto created = A::Department(*Orion, v);
    ASSERT_TRUE(created);
    // Without this check the next comparison could pass with zero on both sides.
    EXPECT_NE(Session->ParentCompany().Id, 0);
    EXPECT_EQ(created->CompanyId, Session->ParentCompany().Id);
    v->OrgName = "Чужой отдел"; // under another company, found all the same
    auto found = A::Department(*Orion, v);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->CompanyId, 12345);
}

TEST_F(RegistrarTest, TaxpayerNumberJoinsTheOrganisationNameWhenConfigured)
{
    // The setting is changed first, then Build makes the adapter from it, and LogIn comes last
    // because the new session has no token yet.
    GatewaySettings.AddInnToSkudOrg = true;
    Build();
    LogIn();
    auto z = NewRequest();
    TVisitor* v = AddVisitor(*z, "V1", "Иванов");
    EXPECT_EQ(A::Company(*Orion, v)->Name, "ООО Ромашка - 7701234567");
    EXPECT_EQ(A::Department(*Orion, v)->Name, "ООО Ромашка - 7701234567");
    EXPECT_EQ(A::Position(*Orion, v)->Name, "Стропальщик"); // never with the number
    v->OrgInn.clear();
    // An empty taxpayer number leaves the separator in place. The result is a different name from
    // the one with the number, so a second organisation is created, as the last expected line
    // shows.
    EXPECT_EQ(A::Company(*Orion, v)->Name, "ООО Ромашка - ");
    EXPECT_EQ(Texts(),
        (QStringList { "Добавили организацию ООО Ромашка - 7701234567 в СКУД",
            "Добавили подразделение ООО Ромашка - 7701234567 в СКУД", "Добавили должность Стропальщик в СКУД",
            "Добавили организацию ООО Ромашка - в СКУД" }));
}

// ---- persons --------------------------------------------------------------------------

TEST_F(RegistrarTest, PersonFoundByIdentifierIsTakenSilently)
{
    Fake.SeedPerson(KnownPerson("V1"));
    // The calls LogIn makes do not show up in the fake's list afterwards, so the tests can compare
    // the whole list with what the registrar itself sent.
    LogIn();
    auto z = NewRequest();
    TVisitor* v = AddVisitor(*z, "V1", "Иванов");
    auto person = A::Person(*Orion, v);
    ASSERT_TRUE(person);
    EXPECT_EQ(person->ExternalId, "V1");
    EXPECT_TRUE(Lines().isEmpty());
    // A hit by identifier ends the search: no lookup by personal data, and no department or
    // position call, since those serve a new record.
    EXPECT_EQ(Fake.Calls(), (QList<TFakeOrionPro::TCall> { { "GetPersonByExternalId", Session->AuthToken(), "V1" } }));
}

TEST_F(RegistrarTest, PersonFoundByPersonalData)
{
    // This person has no middle name, matching the visitor whose middle name is cleared below. The
    // two called Петров share their personal data and become the ambiguous pair.
    Fake.SeedPerson(KnownPerson("OTHER-1", "Иванов", ""));
    Fake.SeedPerson(KnownPerson("OTHER-2", "Петров"));
    Fake.SeedPerson(KnownPerson("OTHER-3", "Петров"));
    LogIn();
    auto z = NewRequest();
    TVisitor* v = AddVisitor(*z, "V1", "Иванов");
    v->MiddleName.clear(); // the filter then carries "MiddleName=" with nothing after it

    auto person = A::Person(*Orion, v);
    ASSERT_TRUE(person);
    EXPECT_EQ(person->ExternalId, "OTHER-1");
    EXPECT_EQ(Lines(), Clear({ "Поскольку посетитель уже присуствует в СКУД, повторно его не передаем" }));
    EXPECT_EQ(Calls(), (QStringList { "GetPersonByExternalId", "GetPersons" }));
    // The filter is the second call. Document "45 06 123456" is sent without spaces and split into
    // series 4506 and number 123456, and the birth date goes as day, month and year.
    EXPECT_EQ(Fake.Calls().value(1).Detail,
        "LastName=Иванов;FirstName=Иван;MiddleName=;BirthDate=17.05.1980;DocumentNumber=123456;"
        "DocumentSerials=4506");

    // two matches: the duplicate line names the visitor, then the first match is used
    Capture->Clear();
    // The identifier V1 is still unknown to the server, so changing the names is enough to send
    // the same visitor to the search by personal data again.
    v->LastName = "Петров";
    v->MiddleName = "Петрович";
    person = A::Person(*Orion, v);
    ASSERT_TRUE(person);
    EXPECT_EQ(person->ExternalId, "OTHER-2");
    EXPECT_EQ(Lines(),
        Clear({ "В СКУД найдено более одного посетителя с заданными ФИО, датой рождения, серией и "
                "номером документа - Петров Иван Петрович 17.05.1980 45 06 123456",
            "Поскольку посетитель уже присуствует в СКУД, повторно его не передаем" }));
    // Neither lookup added anyone: the three seeded persons are still the whole store.
    EXPECT_EQ(Fake.Store.Persons.size(), 3);
}

TEST_F(RegistrarTest, PersonAddedWhenUnknown)
{
    Fake.SeedPerson(KnownPerson("OTHER-1"));
    // With this switch on, an unknown identifier leads straight to adding, so GetPersons is
    // missing from the calls below although OTHER-1 would match.
    OrionSettings.SearchPersonalDataOnlyByExternalId = true;
    Build();
    LogIn();
    auto z = NewRequest();
    TVisitor* v = AddVisitor(*z, "V1", "Иванов"); // same personal data, but the search by it is switched off
    auto person = A::Person(*Orion, v);
    ASSERT_TRUE(person);
    EXPECT_NE(person->Id, 0);
    EXPECT_EQ(person->ExternalId, "V1");
    EXPECT_EQ(Lines(),
        Clear({ "Добавили подразделение ООО Ромашка в СКУД", "Добавили должность Стропальщик в СКУД",
            "Успешно добавили посетителя в СКУД" }));
    // AddPerson comes last because the record carries the department and position ids, which have
    // to be found or created first.
    EXPECT_EQ(Calls(),
        (QStringList { "GetPersonByExternalId", "SearchDepartment", "CreateDepartment", "SearchPosition",
            "CreatePosition", "AddPerson" }));
}

// Moscow had no midnight on 1 April 1982 (clocks went from 00:00 to 01:00): a
// visitor born that day is sent with a valid birth date, and the same person
// under another identifier is found again by personal data.
TEST_F(RegistrarTest, BirthDateOnADayWithoutMidnightIsSentAndFoundAgain)
{
    // The scope sets the time zone for this test, because whether a local midnight exists depends
    // on it.
    TZoneScope zone("Europe/Moscow");
    // If the zone were not applied, midnight would exist and the rest of the test would pass
    // without testing anything.
    ASSERT_FALSE(QDateTime(QDate(1982, 4, 1), QTime(0, 0)).isValid()) << "the zone is not in force";
    LogIn();
    auto z = NewRequest();
    const auto visitor = [&](const QString& id) {
        TVisitor* v = AddVisitor(*z, id, "Иванов");
        v->DateOfBirth = EncodeDate(1982, 4, 1);
        // The issue date takes the same route as the birth date, so it is checked for validity as
        // well.
        v->DateOfIssue = EncodeDate(1983, 4, 1);
        return v;
    };
    const auto added = A::Person(*Orion, visitor("V1"));
    ASSERT_TRUE(added) << Texts().join("\n").toStdString();
    ASSERT_TRUE(added->BirthDate && added->BirthDate->isValid());
    // The calendar day is compared, not a date with midnight, because a QDateTime built from this
    // day and 00:00 is itself invalid.
    EXPECT_EQ(added->BirthDate->date(), QDate(1982, 4, 1));
    ASSERT_TRUE(added->DocumentIssueDate && added->DocumentIssueDate->isValid());
    EXPECT_EQ(added->DocumentIssueDate->date(), QDate(1983, 4, 1));

    Capture->Clear();
    Fake.ClearCalls();
    // V2 is unknown as an identifier, so the match has to come from the personal data, with the
    // birth date written into the filter. An invalid date there would find nobody and add a second
    // person.
    const auto found = A::Person(*Orion, visitor("V2"));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->Id, added->Id);
    EXPECT_EQ(Lines(), Clear({ "Поскольку посетитель уже присуствует в СКУД, повторно его не передаем" }));
    EXPECT_EQ(Calls(), (QStringList { "GetPersonByExternalId", "GetPersons" }));
    EXPECT_EQ(Fake.Store.Persons.size(), 1);
}

TEST_F(RegistrarTest, PersonRefusalsAndExceptions)
{
    LogIn();
    auto z = NewRequest();
    TVisitor* v = AddVisitor(*z, "V1", "Иванов");
    // The rows follow the order in which one lookup makes these calls. A refusal at any of them
    // ends the lookup without storing a person, so the next row starts from the same state and
    // reaches its own call.
    const struct {
        const char* Operation;
        QString Line;
    } refusals[] = {
        { "GetPersonByExternalId", "Ошибка поиска посетителя в СКУД - Отказ (код ошибки: X)" },
        { "GetPersons", "Ошибка получения списка посетителей из СКУД - Отказ (код ошибки: X)" },
        { "AddPerson", "Ошибка добавления посетителя в СКУД - Отказ (код ошибки: X)" },
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.Operation);
        Fake.Queue(c.Operation, F::Refusal("X", "Отказ"));
        Capture->Clear();
        // Lookup returns both the person and an optional Retry. Neither being set means the server
        // gave a verdict: the visitor is refused and a repeat of the request is not asked for.
        const auto lookup = A::Lookup(*Orion, v);
        EXPECT_FALSE(lookup.Person);
        EXPECT_FALSE(lookup.Retry) << "a refusal is no error of the call";
        // Only the last line is compared, since the AddPerson row first logs the department and
        // position it creates.
        EXPECT_EQ(Lines().value(Lines().size() - 1), (TLoggedLine { c.Line, true }));
        EXPECT_EQ(v->Outcome, "refused");
        // The visitor keeps the logged line as its reason, so the outcome can be told without
        // searching the log.
        EXPECT_EQ(v->OutcomeWhy.trimmed(), c.Line);
    }

    // an exception anywhere, the lookups included, gives no person, the
    // exception line and a Retry; each request's first failure is news
    const QString line = "Ошибка поиска посетителя по идентификатору Quorvane - " + FAULT;
    int n = 0;
    for (const char* op : { "AddPerson", "SearchPosition", "GetPersonByExternalId" }) {
        SCOPED_TRACE(op);
        // A new source makes this a different request for the incident record, so its first
        // failure is flagged again. Without it the second and third rows would count as repeats.
        z->Source = QStringLiteral("in/%1.xml").arg(++n);
        Fake.Queue(op, F::Fault());
        Capture->Clear();
        const auto lookup = A::Lookup(*Orion, v);
        EXPECT_FALSE(lookup.Person);
        ASSERT_TRUE(lookup.Retry);
        EXPECT_EQ(*lookup.Retry, TRequestResult::Retry(TRetryScope::Request, FAULT, TErrorKind::Fault));
        EXPECT_EQ(Lines().value(Lines().size() - 1), (TLoggedLine { line, true }));
    }
    // the same request failing again is not
    Fake.Queue("AddPerson", F::Fault());
    // The source is still in/3.xml, which failed in the last round of the loop, so the same line
    // is now logged without the attention flag.
    Capture->Clear();
    EXPECT_TRUE(A::Lookup(*Orion, v).Retry);
    EXPECT_EQ(Lines().value(Lines().size() - 1), (TLoggedLine { line, false }));
    // a cut connection is the connection's incident, whichever request meets it
    Fake.Queue("GetPersonByExternalId", F::Cut());
    Capture->Clear();
    const auto cut = A::Lookup(*Orion, v);
    ASSERT_TRUE(cut.Retry);
    // The connection scope differs from the request scope of a fault. It is also why the line is
    // flagged again although this request has already failed twice.
    EXPECT_EQ(cut.Retry->Scope(), TRetryScope::Connection);
    EXPECT_EQ(Lines(),
        (QList<TLoggedLine> { { "Ошибка поиска посетителя по идентификатору Quorvane - Connection reset by peer "
                                "(ESOAPHTTPException)",
            true } }));
    EXPECT_TRUE(Fake.Store.Persons.isEmpty());
}

TEST_F(RegistrarTest, NewPersonRecordFieldByField)
{
    LogIn();
    auto z = NewRequest();
    TVisitor* v = AddVisitor(*z, "V1", "Иванов");
    v->Phone = "+7 900";
    v->Address = "Мурманск";
    v->Email = "a@b.c";
    v->PlaceOfBirth = "Тула";
    v->Authority = "ОВД";
    v->AuthorityCode = "510-001";
    // The part up to the comma is dropped and the rest is decoded: QUJD gives the three bytes ABC
    // checked below.
    v->Photo = "data:image/jpeg;base64,QUJD";

    // The second of slack here and at the upper bound allows for a change time cut to whole
    // seconds.
    const QDateTime before = QDateTime::currentDateTime().addSecs(-1);
    // Extract builds the record without sending it, hence the zero id. It still calls the server
    // for the department and the position and creates them if they are missing.
    auto p = A::Extract(*Orion, v);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Id, 0);
    EXPECT_EQ(p->LastName, "Иванов");
    EXPECT_EQ(p->FirstName, "Иван");
    EXPECT_EQ(p->MiddleName, "Петрович");
    EXPECT_EQ(p->BirthDate, QDateTime(QDate(1980, 5, 17), QTime(0, 0)));
    // In departments mode the parent company fills the company fields, and the visitor's own
    // organisation becomes the department.
    EXPECT_EQ(p->CompanyId, Session->ParentCompany().Id);
    EXPECT_EQ(p->Company, PARENT_COMPANY);
    EXPECT_NE(p->DepartmentId, 0);
    EXPECT_EQ(p->Department, "ООО Ромашка");
    EXPECT_NE(p->PositionId, 0);
    EXPECT_EQ(p->Position, "Стропальщик");
    EXPECT_EQ(p->Phone, "+7 900");
    EXPECT_EQ(p->Address, "Мурманск");
    EXPECT_EQ(p->Photo, QByteArray("ABC"));
    EXPECT_EQ(p->Status, 5);
    EXPECT_TRUE(p->IsFreeShedule);
    EXPECT_FALSE(p->IsLockedDayCrossing);
    EXPECT_EQ(p->ExternalId, "V1");
    // The series and number are taken from one document string with the spaces removed: "45 06
    // 123456" gives 4506 and 123456.
    EXPECT_EQ(p->DocumentSerials, "4506");
    EXPECT_EQ(p->DocumentNumber, "123456");
    EXPECT_EQ(p->DocumentIssueDate, QDateTime(QDate(2005, 6, 1), QTime(0, 0)));
    EXPECT_EQ(p->DocumentEndingDate, QDateTime(QDate(2099, 12, 31), QTime(0, 0))); // expiry not given
    EXPECT_EQ(p->DocumentIsser, "ОВД");
    EXPECT_EQ(p->DocumentIsserCode, "510-001");
    EXPECT_EQ(p->Birthplace, "Тула");
    EXPECT_EQ(p->EmailList, "a@b.c");
    // 30 December 1899 is day zero of the date type used here, so the field carries a date that
    // was never set.
    EXPECT_EQ(p->ArchivingTimeStamp, QDateTime(QDate(1899, 12, 30), QTime(0, 0)));
    ASSERT_TRUE(p->ChangeTime);
    EXPECT_GE(*p->ChangeTime, before);
    EXPECT_LE(*p->ChangeTime, QDateTime::currentDateTime().addSecs(1));
    EXPECT_EQ(p->Sex, 0);
    EXPECT_TRUE(p->TabNum.isEmpty() && p->HomePhone.isEmpty() && p->Itn.isEmpty() && p->ExitGroup.isEmpty());

    v->DateOfExpire = EncodeDate(2031, 2, 3);
    // A broken photo costs the visitor nothing but the photo: the record is still built with an
    // empty one, and a flagged line reports the decoding error.
    v->Photo = "not base64!";
    Capture->Clear();
    p = A::Extract(*Orion, v);
    EXPECT_EQ(p->DocumentEndingDate, QDateTime(QDate(2031, 2, 3), QTime(0, 0)));
    EXPECT_TRUE(p->Photo.isEmpty());
    ASSERT_EQ(Lines().size(), 1); // department and position are found now; then the photo line
    EXPECT_TRUE(Lines()[0].Text.startsWith("Ошибка преобразования фотографии посетителя из Base64 в поток - "));
    EXPECT_TRUE(Lines()[0].Attention);
}

TEST_F(RegistrarTest, NewPersonInOrganisationsMode)
{
    // The other mode: the visitor's organisation goes into the company fields, and the department
    // fields stay zero and empty.
    OrionSettings.UseDepartmensAsCompanies = false;
    Build();
    LogIn();
    auto z = NewRequest();
    TVisitor* v = AddVisitor(*z, "V1", "Иванов");
    auto p = A::Extract(*Orion, v);
    ASSERT_TRUE(p);
    EXPECT_NE(p->CompanyId, 0);
    EXPECT_EQ(p->Company, "ООО Ромашка");
    EXPECT_EQ(p->DepartmentId, 0);
    EXPECT_EQ(p->Department, "");
    // No department line appears, so the department lookup is skipped in this mode, not just left
    // out of the record.
    EXPECT_EQ(
        Texts(), (QStringList { "Добавили организацию ООО Ромашка в СКУД", "Добавили должность Стропальщик в СКУД" }));
}

TEST_F(RegistrarTest, DepartmentFailureStillGivesTheParentCompany)
{
    LogIn();
    // A refused department does not stop the person from being added. The record keeps the parent
    // company, and the department id and name stay empty. An exception at the same call would end
    // the lookup with a Retry instead.
    Fake.Queue("SearchDepartment", F::Refusal("X", "Отказ"));
    auto z = NewRequest();
    TVisitor* v = AddVisitor(*z, "V1", "Иванов");
    ASSERT_TRUE(A::Person(*Orion, v));
    // The stored copy is checked, not the returned one, to show what was really sent.
    const TPersonData* stored = Fake.FindPerson("V1");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->CompanyId, Session->ParentCompany().Id);
    EXPECT_EQ(stored->Company, PARENT_COMPANY);
    EXPECT_EQ(stored->DepartmentId, 0);
    EXPECT_EQ(stored->Department, "");
}

// ---- vehicles ------------------------------------------------------------------------------

TEST_F(RegistrarTest, VehiclesFoundAddedAndRefused)
{
    Fake.SeedCar("А001АА51");
    LogIn();
    auto z = NewRequest();
    TVisitor* v = AddVisitor(*z, "V1", "Иванов");

    // A known number returns the server's record after a single GetCars call, and the log says the
    // vehicle is not sent again.
    auto car = A::Car(*Orion, AddVehicle(v, "А001АА51"));
    ASSERT_TRUE(car);
    EXPECT_EQ(car->Number, "А001АА51");
    EXPECT_EQ(Lines(),
        Clear({ "Поскольку транспортное средство А001АА51 уже присуствует в СКУД, повторно его не передаем" }));
    EXPECT_EQ(Calls(), QStringList { "GetCars" });

    struct Case {
        // StoredModel is the mark and the model joined by a space and trimmed: "ГАЗ" and "3302"
        // give "ГАЗ 3302", while a blank mark with " Газель " gives "Газель". With both empty the
        // result is empty too.
        QString Number, Mark, Model, StoredModel;
    };
    const QList<Case> added = {
        { "а001аа51", "ГАЗ", "3302", "ГАЗ 3302" }, // another letter case is another vehicle
        { "А001АА 51", "ГАЗ", "", "ГАЗ" }, // and so is another spacing
        { "С003СС51", "", "", "" },
        { "Е004ЕЕ51", " ", " Газель ", "Газель" },
    };
    for (const Case& c : added) {
        SCOPED_TRACE(c.Number.toStdString());
        Capture->Clear();
        TTransport* t = AddVehicle(v, c.Number, c.Mark, c.Model);
        t->Type = "Грузовой";
        t->Owner = "Владелец";
        car = A::Car(*Orion, t);
        ASSERT_TRUE(car);
        EXPECT_NE(car->Id, 0);
        EXPECT_EQ(car->Number, c.Number);
        EXPECT_EQ(car->Model, c.StoredModel);
        EXPECT_EQ(car->Color, "синий");
        EXPECT_TRUE(car->Vin.isEmpty());
        // Adding a vehicle logs nothing by itself. In a whole request the success line comes after
        // the link to the person has been made.
        EXPECT_TRUE(Lines().isEmpty());
    }
    // One seeded vehicle and four added ones; a comparison that ignored case or spaces would have
    // stored fewer.
    EXPECT_EQ(Fake.Store.Cars.size(), 5);

    Fake.Queue("AddCar", F::Refusal("X", "Отказ"));
    Capture->Clear();
    // A refused vehicle gives no record and a flagged line. The caller still goes on to the link
    // with no car, as the test of visitor refusals shows.
    EXPECT_FALSE(A::Car(*Orion, AddVehicle(v, "К005КК51")));
    EXPECT_EQ(Lines(),
        (QList<TLoggedLine> { { "Ошибка добавления транспортного средства в СКУД - Отказ (код ошибки: X)", true } }));

    Fake.Queue("GetCars", F::Refusal("Y", "Нет списка"));
    Capture->Clear();
    EXPECT_FALSE(A::Car(*Orion, AddVehicle(v, "К005КК51")));
    EXPECT_EQ(Lines(),
        (QList<TLoggedLine> {
            { "Ошибка получения списка транспортных средств из СКУД - Нет списка (код ошибки: Y)", true } }));

    Fake.Queue("GetCars", F::Fault());
    // Unlike the person lookup, which turns an exception into a Retry itself, the vehicle lookup
    // lets it through. Execute makes the Retry of it.
    EXPECT_THROW(A::Car(*Orion, AddVehicle(v, "К005КК51")), EError); // not caught here
}

// ---- whole requests -------------------------------------------------------------------------------

TEST_F(RegistrarTest, NewVisitorWithOneFieldAndAKnownVehicleLogsTheExpectedLines)
{
    // "Прочее" is known to the server but has no configuration line, so it must stay unwritten;
    // this is checked below.
    Fake.Store.CustomFieldNames = QStringList { "Пропуск", "Прочее" };
    const int carId = Fake.SeedCar("А001АА51");
    Build(ONE_FIELD);
    LogIn();
    auto z = NewRequest();
    TVisitor* v = AddVisitor(*z, "V1", "Иванов");
    AddVehicle(v, "А001АА51");
    ASSERT_EQ(Orion->Execute(z.get()), TRequestResult::Done());
    // The order is the order of work: visitor, organisation, department, position, person, custom
    // fields, then each vehicle with its lookup and its link. The vehicle's success line follows
    // the link even though the vehicle itself was already known.
    EXPECT_EQ(Lines(),
        Clear({ "Иванов Иван Петрович", "Организация: ООО Ромашка (ИНН: 7701234567)",
            "Добавили подразделение ООО Ромашка в СКУД", "Добавили должность Стропальщик в СКУД",
            "Успешно добавили посетителя в СКУД", "Успешно добавили все дополнительные поля в СКУД",
            "Транспортное средство: А001АА51",
            "Поскольку транспортное средство А001АА51 уже присуствует в СКУД, повторно его не передаем",
            "Успешно добавили транспортное средство в СКУД" }));
    const TPersonData* person = Fake.FindPerson("V1");
    ASSERT_TRUE(person);
    EXPECT_EQ(v->Outcome, "added");
    // The server's person id is written back to the visitor, so the caller can refer to the record
    // later.
    EXPECT_EQ(v->ServerPersonId, person->Id);
    EXPECT_EQ(CustomValue("V1", "Пропуск"), "№ 77 Иванов");
    EXPECT_FALSE(Fake.Store.CustomValues.value(person->Id).contains("Прочее"));
    // The link uses the id of the seeded vehicle, which shows that no second record was made for
    // the same number.
    EXPECT_EQ(Fake.Store.PersonCars, (QList<std::pair<int, int>> { { person->Id, carId } }));

    // again: found this time, and still gets its fields and its vehicle
    Capture->Clear();
    // The same request object is executed again; its outcome is overwritten, from "added" to
    // "found".
    ASSERT_EQ(Orion->Execute(z.get()), TRequestResult::Done());
    EXPECT_EQ(v->Outcome, "found");
    EXPECT_EQ(v->ServerPersonId, person->Id);
    EXPECT_TRUE(Texts().contains("Успешно добавили все дополнительные поля в СКУД"));
    EXPECT_TRUE(Texts().contains("Успешно добавили транспортное средство в СКУД"));
}

TEST_F(RegistrarTest, ServiceCallsForOneVisitor)
{
    // vehicles last first, each new to the server
    const QStringList fieldsAndCars { "GetPersonCustomFields", "SetPersonCustomFieldValue", "GetCars", "AddCar",
        "AddPersonCar", "GetCars", "AddCar", "AddPersonCar", "GetCars", "AddCar", "AddPersonCar" };
    for (const bool departments : { true, false }) {
        SCOPED_TRACE(departments ? "departments" : "organisations");
        // The second pass must meet an empty server. Otherwise V1 and the vehicles would be found,
        // and the create calls would be missing from the list.
        EmptyStore();
        Fake.Store.CustomFieldNames = QStringList { "Пропуск" };
        OrionSettings.UseDepartmensAsCompanies = departments;
        Build(ONE_FIELD);
        LogIn();
        auto z = NewRequest();
        TVisitor* v = AddVisitor(*z, "V1", "Иванов");
        AddVehicle(v, "А001АА51");
        AddVehicle(v, "В002ВВ51");
        AddVehicle(v, "С003СС51");
        ASSERT_EQ(Orion->Execute(z.get()), TRequestResult::Done());
        const QStringList organisation = departments ? QStringList { "SearchDepartment", "CreateDepartment" }
                                                     : QStringList { "SearchCompany", "CreateCompany" };
        // The visitor is looked up in both ways before anything is created, so a known person
        // costs no organisation or position calls.
        const QStringList expected = QStringList { "GetPersonByExternalId", "GetPersons" } + organisation
            + QStringList { "SearchPosition", "CreatePosition", "AddPerson" } + fieldsAndCars;
        EXPECT_EQ(Calls(), expected);
        // No call may go out with an empty or older token, whichever step makes it.
        for (const TFakeOrionPro::TCall& call : Fake.Calls())
            EXPECT_EQ(call.Token, Session->AuthToken()) << call.Operation.toStdString();
        const QStringList texts = Texts();
        // Two lines for each of three vehicles make the last six, starting with the vehicle that
        // was added to the visitor last.
        EXPECT_EQ(texts.mid(texts.size() - 6),
            (QStringList { "Транспортное средство: С003СС51", "Успешно добавили транспортное средство в СКУД",
                "Транспортное средство: В002ВВ51", "Успешно добавили транспортное средство в СКУД",
                "Транспортное средство: А001АА51", "Успешно добавили транспортное средство в СКУД" }));

        // the same visitor again: found by its identifier, every vehicle found
        Fake.ClearCalls();
        ASSERT_EQ(Orion->Execute(z.get()), TRequestResult::Done());
        // Nine calls: one for the person, two for the custom field and two for each vehicle, as
        // AddCar is no longer needed.
        EXPECT_EQ(Calls(),
            (QStringList { "GetPersonByExternalId", "GetPersonCustomFields", "SetPersonCustomFieldValue", "GetCars",
                "AddPersonCar", "GetCars", "AddPersonCar", "GetCars", "AddPersonCar" }));
        EXPECT_EQ(Fake.Store.Cars.size(), 3);
        // Links are sent again on each run, and the fake's store still holds three, so a repeated
        // request does not multiply them.
        EXPECT_EQ(Fake.Store.PersonCars.size(), 3);
    }
}

TEST_F(RegistrarTest, RequestsRefusedAsAWhole)
{
    auto z = NewRequest();
    AddVisitor(*z, "V1", "Иванов");

    // before the first log-in nothing is sent or logged; the request waits
    EXPECT_EQ(Orion->Execute(z.get()),
        TRequestResult::Retry(
            TRetryScope::Token, "Нет действующего токена авторизации СКУД (ENoToken)", TErrorKind::NoToken));
    EXPECT_TRUE(Lines().isEmpty());
    EXPECT_TRUE(Calls().isEmpty());

    // Only requests of the type "one" are accepted now. The check uses TimeType, while the message
    // shows the readable PassType.
    GatewaySettings.AllowTimeType = "one";
    Build();
    LogIn();
    z = NewRequest();
    AddVisitor(*z, "V1", "Иванов");
    z->PassType = "Постоянный";
    z->TimeType = "permanent";
    const QString type = "Заявки с типом пропуска \"Постоянный\" в СКУД не передаются";
    EXPECT_EQ(Orion->Execute(z.get()), TRequestResult::Refused(type));
    EXPECT_EQ(Lines(), Clear({ type }));

    // The type now matches the setting, so the refusals below can come only from the end date.
    GatewaySettings.AllowTimeType = "permanent";
    Build();
    LogIn();
    z = NewRequest();
    AddVisitor(*z, "V1", "Иванов");
    z->TimeType = "permanent";
    // Yesterday is the nearest date that counts as expired; with today's date the request is still
    // accepted, as checked at the end.
    z->PeriodTo = Today() - 1;
    const QString expired
        = "Срок действия заявки (" + FormatDDMMYYYY(Today() - 1) + ") истек - в СКУД заявку не передаем";
    EXPECT_EQ(Orion->Execute(z.get()), TRequestResult::Refused(expired));
    EXPECT_EQ(Lines(), Clear({ expired }));
    Capture->Clear();
    // Zero is day zero of the date type and prints as 30.12.1899, so a missing date is refused as
    // long expired, not taken as unlimited.
    z->PeriodTo = 0; // an empty or broken PeriodTo
    const QString broken = "Срок действия заявки (30.12.1899) истек - в СКУД заявку не передаем";
    EXPECT_EQ(Orion->Execute(z.get()), TRequestResult::Refused(broken));
    EXPECT_EQ(Lines(), Clear({ broken }));
    EXPECT_TRUE(Calls().isEmpty());

    // valid until today is still valid; a request without visitors is taken without a line
    Capture->Clear();
    auto empty = NewRequest();
    empty->TimeType = "permanent";
    empty->PeriodTo = Today();
    EXPECT_EQ(Orion->Execute(empty.get()), TRequestResult::Done());
    EXPECT_TRUE(Lines().isEmpty());
    z->PeriodTo = Today();
    // The request refused twice above is accepted once its date is changed, so a refusal leaves
    // nothing behind that blocks it.
    EXPECT_EQ(Orion->Execute(z.get()), TRequestResult::Done());
    EXPECT_TRUE(Fake.FindPerson("V1"));
}

TEST_F(RegistrarTest, VisitorLevelRefusalsLetTheRequestGoOn)
{
    Fake.Store.CustomFieldNames = QStringList { "Пропуск", "Фамилия" };
    Build(R"(<fields>
  <field><id>Пропуск</id><target>staff</target><param>'№ ' + zayavka_app_no</param></field>
  <field><id>Фамилия</id><target>staff</target><param>visitor_last_name</param></field>
</fields>)");
    LogIn();

    // custom fields cannot be read: no fields, no vehicles, the next visitor goes on
    Fake.Always("GetPersonCustomFields", F::Refusal("X", "Отказ"));
    auto z = NewRequest();
    TVisitor* first = AddVisitor(*z, "V1", "Иванов");
    AddVehicle(first, "А001АА51");
    TVisitor* second = AddVisitor(*z, "V2", "Петров");
    // A refusal is a verdict on the visitor's data, so the request still ends as Done and is not
    // repeated.
    ASSERT_EQ(Orion->Execute(z.get()), TRequestResult::Done());
    const TLoggedLine fieldsRefused {
        "Ошибка получения списка дополнительных полей посетителя из СКУД - Отказ (код ошибки: X)", true
    };
    EXPECT_EQ(Lines().count(fieldsRefused), 2);
    EXPECT_TRUE(Texts().contains("Петров Иван Петрович"));
    EXPECT_FALSE(Texts().contains("Транспортное средство: А001АА51"));
    EXPECT_FALSE(Calls().contains("GetCars"));
    // the token is asked about once, at the request's first refusal
    EXPECT_EQ(Calls().count("ExtendTokenExpiration"), 1);
    EXPECT_EQ(Calls().indexOf("ExtendTokenExpiration"), Calls().indexOf("GetPersonCustomFields") + 1);
    // The outcome tells what became of the person record; refused custom fields do not change it.
    EXPECT_EQ(first->Outcome, "added");
    EXPECT_EQ(second->Outcome, "added");

    // one field write refused: both fields tried, no success line, vehicles still linked
    Fake.ResetScripts();
    // Both visitors are in the store by now and will be found, so this run goes straight to the
    // custom fields.
    Fake.Always("SetPersonCustomFieldValue", F::Refusal("Y", "Нельзя"));
    Capture->Clear();
    ASSERT_EQ(Orion->Execute(z.get()), TRequestResult::Done());
    EXPECT_TRUE(Lines().contains(TLoggedLine {
        "Ошибка записи значения № 77 в дополнительное поле Пропуск в СКУД - Нельзя (код ошибки: Y)", true }));
    EXPECT_TRUE(Lines().contains(TLoggedLine {
        "Ошибка записи значения Иванов в дополнительное поле Фамилия в СКУД - Нельзя (код ошибки: Y)", true }));
    // The success line requires each write to have succeeded; a flagged line names the value and
    // the field of a refused one.
    EXPECT_FALSE(Texts().contains("Успешно добавили все дополнительные поля в СКУД"));
    EXPECT_TRUE(Texts().contains("Успешно добавили транспортное средство в СКУД"));

    // the link refused; and without a car record the link is still asked for
    Fake.ResetScripts();
    Fake.Queue("AddPersonCar", F::Refusal("Z", "Связь запрещена"));
    Capture->Clear();
    ASSERT_EQ(Orion->Execute(z.get()), TRequestResult::Done());
    EXPECT_TRUE(Lines().contains(TLoggedLine {
        "Ошибка добавления связи транспортного средства с посетителем в СКУД - Связь запрещена (код ошибки: Z)",
        true }));
    // The earlier refusal of AddPersonCar was used up by the previous run, so from here the link
    // is answered normally.
    Fake.Queue("GetCars", F::Refusal("W", "Нет"));
    Fake.ClearCalls();
    Capture->Clear();
    ASSERT_EQ(Orion->Execute(z.get()), TRequestResult::Done());
    // The first link request is the one for the visitor's vehicle, and its detail shows car and
    // person as the fake received them.
    const auto link = std::find_if(Fake.Calls().begin(), Fake.Calls().end(),
        [](const TFakeOrionPro::TCall& c) { return c.Operation == "AddPersonCar"; });
    ASSERT_NE(link, Fake.Calls().end());
    EXPECT_EQ(link->Detail, "-/V1"); // no car
    const QStringList texts = Texts();
    const qsizetype carLine
        = texts.indexOf("Ошибка получения списка транспортных средств из СКУД - Нет (код ошибки: W)");
    // The position is checked first, because with -1 the check below would look at the first line
    // of the log instead.
    ASSERT_GE(carLine, 0);
    EXPECT_TRUE(
        texts.value(carLine + 1).startsWith("Ошибка добавления связи транспортного средства с посетителем в СКУД - "));

    // the person neither found nor added: the next visitor still goes on
    Fake.Always("GetPersonByExternalId", F::Refusal("Q", "Нет"));
    Capture->Clear();
    ASSERT_EQ(Orion->Execute(z.get()), TRequestResult::Done());
    // One line for each of the two visitors: the first one's refusal did not end the request.
    EXPECT_EQ(Texts().count("Ошибка поиска посетителя в СКУД - Нет (код ошибки: Q)"), 2);
    // Both were found in the runs before. The outcome is set anew on each run, so an old "found"
    // does not survive a refusal.
    EXPECT_EQ(first->Outcome, "refused");
    EXPECT_EQ(second->Outcome, "refused");
    EXPECT_EQ(second->OutcomeWhy.trimmed(), "Ошибка поиска посетителя в СКУД - Нет (код ошибки: Q)");
}

TEST_F(RegistrarTest, CustomFieldNamesAreComparedCaseSensitively)
{
    Fake.Store.CustomFieldNames = QStringList { "Pass", "Note" };
    // "pass" differs from the server's "Pass" in one letter's case, so that line matches nothing.
    Build(R"(<fields>
  <field><id>pass</id><target>staff</target><param>'lower'</param></field>
  <field><id>Note</id><target>staff</target><param>'first'</param></field>
  <field><id>Note</id><target>staff</target><param>'second'</param></field>
</fields>)");
    LogIn();
    auto z = NewRequest();
    AddVisitor(*z, "V1", "Иванов");
    ASSERT_EQ(Orion->Execute(z.get()), TRequestResult::Done());
    // "Note" matches two lines and is written once per line, in line order
    QStringList written;
    for (const TFakeOrionPro::TCall& call : Fake.Calls())
        if (call.Operation == "SetPersonCustomFieldValue")
            written << call.Detail;
    // A field with two lines is not merged: both values are sent, and the later line decides what
    // the server keeps.
    EXPECT_EQ(written, (QStringList { "Note=first", "Note=second" }));
    EXPECT_EQ(CustomValue("V1", "Note"), "second");
    EXPECT_EQ(CustomValue("V1", "Pass"), "");
    // A configuration line without a matching field is not an error; success means that the
    // attempted writes went through.
    EXPECT_TRUE(Texts().contains("Успешно добавили все дополнительные поля в СКУД"));
}

TEST_F(RegistrarTest, AFailedCallStopsTheRemainingVisitorsWithoutAVerdict)
{
    LogIn();
    // The first visitor has no vehicle and gets through, the second fails at its vehicle, and the
    // third shows whether the request went on.
    Fake.Always("GetCars", F::Fault());
    auto z = NewRequest();
    AddVisitor(*z, "V1", "Первый");
    AddVehicle(AddVisitor(*z, "V2", "Второй"), "А001АА51");
    AddVisitor(*z, "V3", "Третий");
    // An exception says nothing about the data, so the request comes back for another try instead
    // of ending as Done.
    EXPECT_EQ(Orion->Execute(z.get()), TRequestResult::Retry(TRetryScope::Request, FAULT, TErrorKind::Fault));
    const QStringList texts = Texts();
    EXPECT_TRUE(texts.contains("Первый Иван Петрович"));
    EXPECT_TRUE(texts.contains("Транспортное средство: А001АА51"));
    EXPECT_FALSE(texts.contains("Третий Иван Петрович"));
    // Two lookups for three visitors: the third was not started.
    EXPECT_EQ(Calls().count("GetPersonByExternalId"), 2);
}

TEST_F(RegistrarTest, FailedCallsComeBackAsARetryOfTheirScope)
{
    // A fault is an answer to this one request, so its scope is the request. A cut or aborted call
    // concerns the connection, whichever operation met it.
    const struct {
        const char* Operation;
        TFakeOrionPro::TOutcome Outcome;
        TRequestResult Expected;
    } cases[] = {
        { "GetCars", F::Fault(), TRequestResult::Retry(TRetryScope::Request, FAULT, TErrorKind::Fault) },
        { "GetPersonByExternalId", F::Fault(), TRequestResult::Retry(TRetryScope::Request, FAULT, TErrorKind::Fault) },
        { "GetCars", F::Cut(),
            TRequestResult::Retry(
                TRetryScope::Connection, "Connection reset by peer (ESOAPHTTPException)", TErrorKind::Transport) },
        { "AddPerson", F::Cut(),
            TRequestResult::Retry(
                TRetryScope::Connection, "Connection reset by peer (ESOAPHTTPException)", TErrorKind::Transport) },
        { "AddPersonCar", F::Throw(E_ABORTED, "Остановлено"),
            TRequestResult::Retry(TRetryScope::Connection, "Остановлено (EAborted)", TErrorKind::Aborted) },
    };
    LogIn();
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Operation);
        // a visitor of its own, so AddPerson is called each time
        auto z = NewRequest();
        ++n;
        // The last name differs in each round as well as the identifier. With the name unchanged,
        // the visitor stored in the first round would match by personal data, and AddPerson would
        // not be called.
        AddVehicle(AddVisitor(*z, QStringLiteral("V%1").arg(n), QStringLiteral("Иванов%1").arg(n)), "А001АА51");
        // Drops any answer the previous round left in the queue, so that one row cannot fail
        // because of another.
        Fake.ResetScripts();
        Fake.Queue(c.Operation, c.Outcome);
        EXPECT_EQ(Orion->Execute(z.get()), c.Expected);
        EXPECT_TRUE(Session->TokenGood()) << "an error of a call says nothing about the token";
    }
}

// An answer the client cannot read is no verdict: the request is tried again,
// and the retry finds what the failed attempt had already stored instead of
// adding it twice.
TEST_F(RegistrarTest, UnreadableAnswersLeaveTheRequestWithoutAVerdict)
{
    // The list covers lookups and creations, at the start of the work on a visitor, in the middle
    // and after the person has been added.
    const char* operations[]
        = { "GetPersonByExternalId", "AddPerson", "GetPersonCustomFields", "SearchDepartment", "CreatePosition" };
    Fake.Store.CustomFieldNames = QStringList { "Пропуск" };
    Build(ONE_FIELD);
    LogIn();
    int n = 0;
    for (const char* op : operations) {
        SCOPED_TRACE(op);
        auto z = NewRequest();
        // The application number is part of the custom field's value, so each round checks its own
        // text: the first gives "№ 1 Иванов1".
        z->AppNo = QString::number(++n);
        // A position of its own keeps CreatePosition necessary in each round; a shared one would
        // be found from the second round on.
        AddVisitor(*z, QStringLiteral("V%1").arg(n), QStringLiteral("Иванов%1").arg(n))->Position
            = QStringLiteral("Должность %1").arg(n);
        const QString message = QStringLiteral("Ответ сервера СКУД на %1 не содержит OperationResult").arg(op);
        Fake.Queue(op, F::Throw(E_SOAP_RESPONSE_ERROR, message));
        // An unreadable department or position answer also ends in a Retry, whereas a refused
        // department lets the person be added without it.
        EXPECT_EQ(Orion->Execute(z.get()),
            TRequestResult::Retry(TRetryScope::Request, message + " (ESoapResponseError)", TErrorKind::Response));
        EXPECT_TRUE(Session->TokenGood());
        // The queued answer is used up, so the same request now runs to the end, over whatever the
        // first attempt left in the store.
        EXPECT_EQ(Orion->Execute(z.get()), TRequestResult::Done()) << Texts().join("\n").toStdString();
        EXPECT_EQ(CustomValue(QStringLiteral("V%1").arg(n), "Пропуск"), QStringLiteral("№ %1 Иванов%1").arg(n));
    }
    // One person and one position for each round, and one department for all of them, as the
    // visitors share an organisation. A record added twice by a retry would raise these counts.
    EXPECT_EQ(Fake.Store.Persons.size(), n);
    EXPECT_EQ(Fake.Store.Departments.size(), 1);
    EXPECT_EQ(Fake.Store.Positions.size(), n);
}

// A server restarted during an outage has forgotten the token and refuses
// everything: the refusal is the token's, not the request's data.
TEST_F(RegistrarTest, RefusalsWithARefusedTokenLeaveTheRequestForANewLogIn)
{
    LogIn();
    // The session still believes its token is good; only the server has dropped it. The first
    // refusal is what brings this to light.
    Fake.ForgetTokens();
    auto z = NewRequest();
    AddVisitor(*z, "V1", "Иванов");
    AddVisitor(*z, "V2", "Петров"); // never sent: the token is gone
    EXPECT_EQ(Orion->Execute(z.get()),
        TRequestResult::Retry(TRetryScope::Token, "Запросы отклонены из-за токена авторизации (ETokenRefused)",
            TErrorKind::TokenRefused));
    // no news, no mail: the new log-in that follows is
    EXPECT_EQ(Lines(),
        Clear({ "Иванов Иван Петрович", "Организация: ООО Ромашка (ИНН: 7701234567)",
            "Ошибка поиска посетителя в СКУД - Неизвестный токен (код ошибки: InvalidToken)",
            "Сервер СКУД не принял токен авторизации - Неизвестный токен (код ошибки: InvalidToken), авторизуемся "
            "заново" }));
    // The first refusal leads to the renewal, and the refused renewal marks the token as bad. That
    // ends the request before the second visitor is looked at.
    EXPECT_EQ(Calls(), (QStringList { "GetPersonByExternalId", "ExtendTokenExpiration" }));
    EXPECT_FALSE(Session->TokenGood());

    // nothing more is sent until the session logs in again
    Fake.ClearCalls();
    // Execute checks the token before it does anything else, so a waiting request costs the server
    // nothing.
    EXPECT_EQ(Orion->Execute(z.get()).Scope(), TRetryScope::Token);
    EXPECT_TRUE(Calls().isEmpty());
    LogIn();
    // No verdict was recorded while the token was bad, so the same request can be executed again
    // and both visitors are added.
    EXPECT_EQ(Orion->Execute(z.get()), TRequestResult::Done());
    EXPECT_TRUE(Fake.FindPerson("V1") && Fake.FindPerson("V2"));
}

TEST_F(RegistrarTest, SampleRequestLeavesPersonsFieldsAndLinks)
{
    Fake.Store.CustomFieldNames = QStringList { "Пропуск", "Транспорт", "Документ" };
    TPersonData known;
    known.LastName = "Сидоров";
    known.FirstName = "Олег";
    // The personal data here must agree with the third visitor below in each part of the filter,
    // including the missing middle name, or a new person would be added.
    known.BirthDate = QDateTime(QDate(1970, 2, 1), QTime(0, 0));
    known.DocumentNumber = "654321";
    known.DocumentSerials = "4507";
    known.ExternalId = "KNOWN-1";
    const int knownId = Fake.SeedPerson(known);
    const int seededCar = Fake.SeedCar("Е777ЕЕ51");
    // The second field joins two vehicle numbers with a space. With one vehicle the value carries
    // no trailing space, and with none the field is not written at all.
    Build(R"(<fields>
  <field><id>Пропуск</id><target>staff</target><param>'№ ' + zayavka_app_no + ' до ' + zayavka_period_to_DD.MM.YYYY</param></field>
  <field><id>Транспорт</id><target>staff</target><param>transport_1_number + ' ' + transport_2_number</param></field>
  <field><id>Документ</id><target>staff</target><param>visitor_document_series + ' ' + visitor_document_number</param></field>
</fields>)");
    LogIn();
    auto z = NewRequest();
    TVisitor* a = AddVisitor(*z, "S-1", "Иванов");
    AddVehicle(a, "А001АА51");
    AddVehicle(a, "Е777ЕЕ51");
    TVisitor* b = AddVisitor(*z, "S-2", "Смирнова");
    // "C01X00T47" is expected to split into series C0 and number 1X00T47, two characters for the
    // series against four in 4506 123456.
    b->CodeofState = "276";
    b->DocumentNo = "C01X00T47";
    TVisitor* c = AddVisitor(*z, "S-3", "Сидоров");
    // From here on the third visitor is given the known person's data; its own identifier S-3
    // stays unknown to the server.
    c->FirstName = "Олег";
    c->MiddleName.clear();
    c->DateOfBirth = EncodeDate(1970, 2, 1);
    c->DocumentNo = "4507 654321";
    AddVehicle(c, "А001АА51");
    ASSERT_EQ(Orion->Execute(z.get()), TRequestResult::Done());

    // One known person and two added ones.
    EXPECT_EQ(Fake.Store.Persons.size(), 3); // the third visitor was matched by personal data
    const TPersonData* pa = Fake.FindPerson("S-1");
    const TPersonData* pb = Fake.FindPerson("S-2");
    ASSERT_TRUE(pa && pb);
    EXPECT_EQ(c->Outcome, "found");
    EXPECT_EQ(c->ServerPersonId, knownId);
    const QString until = FormatDDMMYYYY(z->PeriodTo);
    EXPECT_EQ(CustomValue("S-1", "Пропуск"), "№ 77 до " + until);
    EXPECT_EQ(CustomValue("S-1", "Транспорт"), "А001АА51 Е777ЕЕ51");
    EXPECT_EQ(CustomValue("S-1", "Документ"), "4506 123456");
    EXPECT_EQ(CustomValue("S-2", "Документ"), "C0 1X00T47");
    EXPECT_FALSE(Fake.Store.CustomValues.value(pb->Id).contains("Транспорт"));
    // The person is still found under KNOWN-1, so a match by personal data does not replace the
    // stored identifier with the visitor's S-3.
    EXPECT_EQ(CustomValue("KNOWN-1", "Транспорт"), "А001АА51");
    EXPECT_EQ(pb->DocumentSerials, "C0");

    ASSERT_EQ(Fake.Store.Cars.size(), 2); // А001АА51 added once, found for the third visitor
    const int addedCar = Fake.Store.Cars.last().Id;
    EXPECT_EQ(Fake.Store.Cars.last().Number, "А001АА51");
    auto links = Fake.Store.PersonCars;
    // Vehicles are linked from last to first, and the ids depend on the order of creation, so both
    // lists are sorted to compare the links alone.
    std::sort(links.begin(), links.end());
    QList<std::pair<int, int>> expected { { pa->Id, addedCar }, { pa->Id, seededCar }, { knownId, addedCar } };
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(links, expected);
}

// The demo set: every sample request with the sample field configuration.
TEST_F(RegistrarTest, SampleFilesRegisterCleanly)
{
    Fake.Store.CustomFieldNames
        = QStringList { "Организация", "Документ", "Заявка", "Срок действия", "Транспорт 1", "Транспорт 2", "Суда" };
    Build(ReadAll(SourcePath("samples/additional_fields.xml")));
    // A line lost while reading the configuration is caught here, before it could show up as a
    // missing value.
    ASSERT_EQ(Fields->FieldsList.size(), 7);
    LogIn();
    const QDir dir(SourcePath("samples/requests"));
    // Sorting by name gives the same order on each machine, so a failure can be repeated.
    const QStringList files = dir.entryList({ "*.xml" }, QDir::Files, QDir::Name);
    // An empty list would skip the loop, and the checks inside it would pass without having run.
    ASSERT_FALSE(files.isEmpty());
    int visitors = 0;
    for (const QString& file : files) {
        TZayavka z(Log.get());
        ASSERT_TRUE(z.LoadFromFile(dir.filePath(file), false)) << file.toStdString();
        visitors += int(z.Visitors.size());
        EXPECT_EQ(Orion->Execute(&z), TRequestResult::Done()) << file.toStdString();
    }
    EXPECT_TRUE(Capture->AttentionLines().isEmpty()) << Texts().join("\n").toStdString();
    // The fake is shared by all files, so the totals agree only if each visitor got a person of
    // its own. A sample that repeats a visitor would break this.
    EXPECT_EQ(Fake.Store.Persons.size(), visitors);
    for (const TPersonData& person : Fake.Store.Persons) {
        SCOPED_TRACE(person.LastName.toStdString());
        const QMap<QString, QString> values = Fake.Store.CustomValues.value(person.Id);
        // These three fields must have a value for each person. Those for vehicles are left out,
        // as a visitor may have none.
        EXPECT_FALSE(values.value("Заявка").isEmpty());
        EXPECT_FALSE(values.value("Документ").isEmpty());
        EXPECT_FALSE(values.value("Срок действия").isEmpty());
    }
    // At least one sample has to carry a vehicle, otherwise the run would not reach the links at
    // all.
    EXPECT_FALSE(Fake.Store.PersonCars.isEmpty());
}

} // namespace
} // namespace adapter_test
