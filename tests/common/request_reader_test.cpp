// Reading a request document: the failure table, the field mapping, dates, vehicles.
#include "tests/common/model_fixture.h"

#include "platform/errors.h"

#include <QFile>
#include <QSet>
#include <QStringEncoder>

#include <vector>

namespace
{

// A request header whose dates are all fine, so only the line under test is logged.
const char* const REQUEST_HEAD = "<AppDate>2021-03-15 10:20:30</AppDate><PeriodOf>2021-03-15</PeriodOf>"
                                 "<PeriodTo>2030-12-31</PeriodTo>";
// A visitor that logs nothing.
const char* const QUIET_VISITOR
    = "<Visitor><Id>1</Id><LastName>Иванов</LastName><FirstName>Иван</FirstName>"
      "<DateOfBirth>1985-07-04</DateOfBirth><DateOfIssue>2010-01-01</DateOfIssue></Visitor>";

QByteArray Request(const QByteArray& body)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<Zayavka>" + body + "</Zayavka>\r\n";
}

// Takes raw visitor markup and puts the well-dated header in front of it, so what gets logged
// comes from the visitors. Nothing is escaped or closed here: the argument has to be balanced XML
// unless the test wants a broken document.
QByteArray WithVisitors(const QByteArray& visitors)
{
    // The header is wrapped in a QByteArray because adding a string literal to a plain char
    // pointer would not concatenate; from there on each plus appends bytes.
    return Request(QByteArray(REQUEST_HEAD) + "<Visitors>" + visitors + "</Visitors>");
}

// Expected log lines; a text ending in "…" matches any line with that beginning
// (the parser's and converter's own wording follows there).
void ExpectLines(const QList<TLoggedLine>& actual, const QList<TLoggedLine>& expected)
{
    // A failed assertion leaves this helper but not the test that called it. It keeps the loop
    // below from indexing past the shorter list, while callers that touch a logged line afterwards
    // still have to check that there is one.
    ASSERT_EQ(actual.size(), expected.size()) << ::testing::PrintToString(actual);
    for (qsizetype i = 0; i < actual.size(); ++i) {
        const QString& want = expected[i].Text;
        // The mark is cut off and the rest must be a true beginning: for "abc…" the line "abcd"
        // passes, but "abc" alone fails, because its length 3 is not greater than 4 - 1. An error
        // line that lost its detail is caught this way.
        if (want.endsWith(u'…'))
            EXPECT_TRUE(actual[i].Text.startsWith(want.chopped(1)) && actual[i].Text.size() > want.size() - 1)
                << "line " << i << ": " << actual[i].Text.toStdString();
        else
            EXPECT_EQ(actual[i].Text, want) << "line " << i;
        // The level is compared apart from the text, so a message with the right wording logged as
        // plain information instead of attention still fails.
        EXPECT_EQ(actual[i].Attention, expected[i].Attention) << "line " << i << ": " << actual[i].Text.toStdString();
    }
}

// Shared base of the reading tests. Both helpers build a new request over the fixture's log and
// return the loader's own result, so a test checks the return value, the fields in z and the
// logged lines separately.
class ReaderTest : public ModelTest
{
protected:
    // Reads a document through a file named req.xml.
    bool ReadFile(const QByteArray& bytes, bool announce = false)
    {
        // The bytes go to disk unchanged, which lets a test supply broken UTF-8, another encoding
        // or a byte-order mark. The loader receives the full path, though the expected messages
        // carry the bare name req.xml.
        install.WriteFile(QStringLiteral("req.xml"), bytes);
        z = std::make_unique<TZayavka>(log.get());
        return z->LoadFromFile(install.Path(QStringLiteral("req.xml")), announce);
    }
    // Takes the in-memory route: the bytes are decoded to a QString first, so file-size and
    // encoding checks cannot be tried through here. Messages carry mail.xml instead of req.xml.
    bool ReadText(const QByteArray& utf8)
    {
        z = std::make_unique<TZayavka>(log.get());
        return z->LoadFromXML(QStringLiteral("mail.xml"), QString::fromUtf8(utf8), false);
    }
    // An index past the end yields null instead of stopping the program, so make sure the visitor
    // was read before following the pointer.
    TVisitor* Visitor(int i) const { return z->Visitors.value(i); }

    // Replaced on each read, so no field survives from an earlier document. Visitor and vehicle
    // pointers taken from the previous request must not be used afterwards; copy the values out
    // first.
    std::unique_ptr<TZayavka> z;
};

// Selects the entry point for a failure case: a written file, a text handed over in memory, or a
// path where no file was put.
enum class Source { File, Text, MissingFile };

// One row of the failure table. Lines is the complete expected log in order, so an additional
// message fails the case just as a missing one does.
struct FailureCase {
    // googletest finds this function through argument-dependent lookup and prints the case name in
    // failure reports; without it the structure would be dumped as raw bytes.
    friend void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.Name; }
    std::string Name;
    Source From;
    // Ignored for MissingFile, where nothing is written to disk.
    QByteArray Input;
    bool Announce;
    // Independent of Lines: a request whose filing date cannot be read logs an attention line and
    // still loads with true.
    bool Result;
    QList<TLoggedLine> Lines;
};

// Joins the reading helpers with googletest's parameter access, so that the parameterised test can
// use z and the fixture's log directly.
class ReaderFailureTest : public ReaderTest, public ::testing::WithParamInterface<FailureCase>
{ };

TEST_P(ReaderFailureTest, LogsAndResults)
{
    const FailureCase& c = GetParam();
    bool result = false;
    // The two routes differ in more than the source: an empty file is reported as having zero
    // size, while an empty text has its own message without a file name. Each case therefore has
    // to state where its input comes from.
    switch (c.From) {
    case Source::File:
        result = ReadFile(c.Input, c.Announce);
        break;
    case Source::MissingFile:
        z = std::make_unique<TZayavka>(log.get());
        // The folder part is there on purpose: the expected line starts with none.xml, so the
        // loader has to strip the directory before it logs.
        result = z->LoadFromFile(install.Path(QStringLiteral("in/none.xml")), c.Announce);
        break;
    case Source::Text:
        z = std::make_unique<TZayavka>(log.get());
        // A Windows path with backslashes, expected in the log as mail.xml. The name must be cut
        // at a backslash on other platforms too, since the text route never touches the file
        // system.
        result = z->LoadFromXML(QStringLiteral("C:\\in\\mail.xml"), QString::fromUtf8(c.Input), c.Announce);
        break;
    }
    EXPECT_EQ(result, c.Result);
    ExpectLines(Logged(), c.Lines);
}

// These three constants are shared by the cases. The ones ending in the ellipsis are patterns for
// ExpectLines and match a beginning; NO_VISITORS has no ellipsis and must match exactly.
const QString LOAD_ERROR = QStringLiteral("Ошибка загрузки данных из XML - …");
const QString NO_VISITORS = QStringLiteral("req.xml - В заявке отсутсвуют посетители");
const QString PARSE_ERROR = QStringLiteral("req.xml - Ошибка парсинга XML данных - …");

// The rows show the order of the stages. For a file, the size check comes before the announcement
// and the announcement before parsing: "\n" with announce logs a blank line, req.xml and then the
// load error, while an empty file logs just its size message.
std::vector<FailureCase> FailureCases()
{
    const QString zeroSize = QStringLiteral("req.xml - Получен XML файл с нулевым размером");
    // Syntax trouble gives the load error; a document that parses but holds an element where text
    // is expected gives the parse error. Lines logged before such a failure stay: in
    // ChildElementInVehicle the visitor's missing birth and issue dates are reported first, then
    // the vehicle stops the read.
    return {
        { "EmptyFile", Source::File, "", false, false, { Attn(zeroSize) } },
        // The parser is never reached, so nothing is announced.
        { "EmptyFileAnnounced", Source::File, "", true, false, { Attn(zeroSize) } },
        { "BomOnly", Source::File, "\xEF\xBB\xBF", false, false, { Attn(zeroSize) } },
        { "LoneLineBreak", Source::File, "\r\n", false, false, { Attn(LOAD_ERROR) } },
        { "LoneLineBreakAnnounced", Source::File, "\n", true, false, { Info(""), Info("req.xml"), Attn(LOAD_ERROR) } },
        { "MissingFile", Source::MissingFile, "", false, false,
            { Attn(QStringLiteral("none.xml - Ошибка чтения данных из исходного файла - …")) } },
        { "Unclosed", Source::File, "<Zayavka><AppNo>1</Zayavka>", false, false, { Attn(LOAD_ERROR) } },
        { "TwoDocumentElements", Source::File, "<a/><b/>", false, false, { Attn(LOAD_ERROR) } },
        { "DeclarationOnly", Source::File, "<?xml version=\"1.0\"?>", false, false, { Attn(LOAD_ERROR) } },
        { "NotXml", Source::File, "%PDF-1.4 \x01\x02", false, false, { Attn(LOAD_ERROR) } },
        { "EmptyText", Source::Text, "", true, false,
            { Info(""), Info("mail.xml"), Attn(QStringLiteral("Пришла пустая заявка (XML)")) } },
        { "BlankText", Source::Text, "  ", false, false, { Attn(LOAD_ERROR) } },
        { "TextWithoutVisitors", Source::Text, Request(REQUEST_HEAD), false, false,
            { Attn(QStringLiteral("mail.xml - В заявке отсутсвуют посетители")) } },
        // Another document shape: every request field is missing.
        { "OtherShape", Source::File, "<html><body><p>x</p></body></html>", false, false,
            { Info(QStringLiteral("Дата подачи заявки не определена")),
                Attn(QStringLiteral("Ошибка чтения даты начала действия пропуска (заявки) - …")),
                Attn(QStringLiteral("Ошибка чтения даты окончания действия пропуска (заявки) - …")),
                Attn(NO_VISITORS) } },
        { "VisitorsMissing", Source::File, Request(REQUEST_HEAD), false, false, { Attn(NO_VISITORS) } },
        { "VisitorsEmpty", Source::File, WithVisitors(" <!-- none --> "), false, false, { Attn(NO_VISITORS) } },
        { "VisitorsTextOnly", Source::File, WithVisitors("Иванов"), false, false, { Attn(NO_VISITORS) } },
        { "ChildElementInAppNo", Source::File,
            Request(
                "<AppNo><b>1</b></AppNo>" + QByteArray(REQUEST_HEAD) + "<Visitors>" + QUIET_VISITOR + "</Visitors>"),
            false, false, { Attn(PARSE_ERROR) } },
        { "ChildElementInVisitorText", Source::File,
            WithVisitors(QByteArray(QUIET_VISITOR) + "<V><Id>2</Id><LastName><x/></LastName></V>"), false, false,
            { Attn(PARSE_ERROR) } },
        { "ChildElementInVehicle", Source::File,
            WithVisitors("<V><Transports><T><Number>A1</Number><Mark><b/></Mark></T></Transports></V>"), false, false,
            { Info(""), Info(QStringLiteral("Дата рождения посетителя не задана")),
                Info(QStringLiteral("Дата выдачи документа посетителя не задана")), Attn(PARSE_ERROR) } },
        // Only the conversion of a vehicle date is guarded, not reading its element.
        { "ChildElementInVehicleDate", Source::File,
            WithVisitors(QByteArray(QUIET_VISITOR).replace("</Visitor>", "")
                + "<Transports><T><PassPeriodOf><d/></PassPeriodOf></T></Transports></Visitor>"),
            false, false, { Attn(PARSE_ERROR) } },
        // The filing date's block catches its own element.
        { "ChildElementInAppDate", Source::File,
            Request("<AppDate><d>2021-03-15</d></AppDate><PeriodOf>2021-03-15</PeriodOf><PeriodTo>2030-12-31</PeriodTo>"
                    "<Visitors>"
                + QByteArray(QUIET_VISITOR) + "</Visitors>"),
            false, true, { Attn(QStringLiteral("Ошибка чтения даты подачи заявки - …")) } },
    };
}

// The lambda makes the case name part of the test name. googletest accepts letters, digits and
// underscores there and requires unique names, so a new row needs a Name without blanks or dashes
// that no other row in its table has.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReaderFailureTest, ::testing::ValuesIn(FailureCases()), [](const auto& info) { return info.param.Name; });

// Two visitors cover two situations: the first fills its own organisation, period and vehicle, the
// second leaves them out and shows which values are inherited and which fall back to a default.
TEST_F(ReaderTest, ReadsEveryField)
{
    // The text in the raw literal keeps its line breaks and indentation, so blanks between
    // elements, and around AppNo, are part of what is tested.
    const QByteArray doc = Request(R"(
      <AppNo> 2021/17 </AppNo>
      <AppDate>2021-03-15 10:20:30</AppDate>
      <AppStatus>Согласована</AppStatus>
      <Terminal>ПТ-1</Terminal>
      <Region>Ленинградская область</Region>
      <OrgName>ОБЩЕСТВО С ОГРАНИЧЕННОЙ ОТВЕТСТВЕННОСТЬЮ «Ромашка»</OrgName>
      <OrgInn>7801234567</OrgInn>
      <OrgSubj>Юридическое лицо</OrgSubj>
      <PassType>Разовый</PassType>
      <PeriodOf>2021-03-15</PeriodOf>
      <PeriodTo>2021-03-20</PeriodTo>
      <Target>Погрузка</Target>
      <VesselVisit>123</VesselVisit>
      <Vessels><Vessel><Name>Нева</Name></Vessel><Vessel><Name>Луга</Name></Vessel></Vessels>
      <Visitors>
        <Visitor>
          <Id>v-1</Id><LastName>Петров</LastName><FirstName>Пётр</FirstName><MiddleName>Петрович</MiddleName>
          <DateOfBirth>1980-01-02</DateOfBirth><PlaceOfBirth>Псков</PlaceOfBirth><Nationality>Россия</Nationality>
          <CodeofState>643</CodeofState><DocumentType>Паспорт</DocumentType><DocumentNo>45 06 123456</DocumentNo>
          <Authority>ОВД</Authority><DateOfIssue>2005-06-07</DateOfIssue><DateOfExpire>2025-06-07</DateOfExpire>
          <Address>ул. Мира, 1</Address><Phone>+7 900 000-00-00</Phone><Email>p@example.ru</Email>
          <AuthorityCode>780-001</AuthorityCode><Position>Водитель</Position><Photo>/9j/4AAQ</Photo>
          <OrgName>ИП Петров</OrgName><OrgInn>780123456789</OrgInn><TableNo>T-5</TableNo><PassNo></PassNo>
          <PassCardCode>C-1</PassCardCode><PassPeriodOf>2021-03-16</PassPeriodOf>
          <PassPeriodTo>2021-03-18 18:00</PassPeriodTo><PassIssued>2021-03-14</PassIssued>
          <Transports>
            <Transport><Type>Грузовой</Type><Mark>КАМАЗ</Mark><Model>5490</Model><Number>А 123 ВС 78</Number>
              <Color>белый</Color><Owner>Петров</Owner><Trailer>ВА 1234 78</Trailer><PassNo>V1</PassNo>
              <PassPeriodOf>2021-03-15T00:00:00</PassPeriodOf><PassPeriodTo>2021-03-19</PassPeriodTo></Transport>
          </Transports>
        </Visitor>
        <Somebody><Id>v-2</Id><LastName>Smith</LastName><DateOfBirth>1970-12-31</DateOfBirth>
          <DateOfIssue>2015-01-01</DateOfIssue></Somebody>
      </Visitors>)");
    // A failed read must end the test here, since the checks below follow pointers into the
    // visitor and vehicle lists.
    ASSERT_TRUE(ReadFile(doc));
    // No line at all is expected, although the vehicle's V1 replaces the visitor's pass number:
    // that number was empty, and replacing an empty one is not reported.
    ExpectLines(Logged(), {});

    EXPECT_EQ(z->AppNo, QStringLiteral("2021/17"));
    // Dates count days, with the time as a fraction: 10:20:30 is 37230 seconds, and 37230 / 86400
    // is about 0.431 of a day. The comparison tolerates the rounding of that division.
    EXPECT_DOUBLE_EQ(z->AppDate, EncodeDate(2021, 3, 15) + (10 * 3600 + 20 * 60 + 30) / 86400.0);
    EXPECT_EQ(z->AppStatus, QStringLiteral("Согласована"));
    EXPECT_EQ(z->Terminal, QStringLiteral("ПТ-1"));
    EXPECT_EQ(z->Region, QStringLiteral("Ленинградская область"));
    // The spelled-out legal form is shortened and the quotes are dropped. The form stands in front
    // here; with normalize_org_name=1 it moves behind the name, as RequestAndVisitorOrganisations
    // shows.
    EXPECT_EQ(z->OrgName, QStringLiteral("ООО Ромашка"));
    EXPECT_EQ(z->OrgInn, QStringLiteral("7801234567"));
    EXPECT_EQ(z->OrgSubj, ORG_SUBJ_UL);
    // Reading leaves the identifier empty; the document has no element for it.
    EXPECT_TRUE(z->OrgId.isEmpty());
    EXPECT_EQ(z->PassType, QStringLiteral("Разовый"));
    // Derived from PassType, not read from an element of its own.
    EXPECT_EQ(z->TimeType, QStringLiteral("one"));
    EXPECT_EQ(z->PeriodOf, EncodeDate(2021, 3, 15));
    EXPECT_EQ(z->PeriodTo, EncodeDate(2021, 3, 20));
    EXPECT_EQ(z->Target, QStringLiteral("Погрузка"));
    // The visit number comes first, then each vessel name with one blank before it.
    EXPECT_EQ(z->VesselsStr, QStringLiteral("123 Нева Луга"));

    ASSERT_EQ(z->Visitors.size(), 2);
    const TVisitor* v = Visitor(0);
    EXPECT_EQ(v->Id, QStringLiteral("v-1"));
    EXPECT_EQ(v->LastName, QStringLiteral("Петров"));
    EXPECT_EQ(v->FirstName, QStringLiteral("Пётр"));
    EXPECT_EQ(v->MiddleName, QStringLiteral("Петрович"));
    EXPECT_EQ(v->DateOfBirth, EncodeDate(1980, 1, 2));
    EXPECT_EQ(v->PlaceOfBirth, QStringLiteral("Псков"));
    EXPECT_EQ(v->Nationality, QStringLiteral("Россия"));
    EXPECT_EQ(v->CodeofState, QStringLiteral("643"));
    // Stays empty even though both the nationality and the numeric state code are given: reading
    // does not convert one into the other.
    EXPECT_TRUE(v->NationalityISO3.isEmpty());
    EXPECT_EQ(v->DocumentType, QStringLiteral("Паспорт"));
    EXPECT_EQ(v->DocumentNo, QStringLiteral("45 06 123456"));
    EXPECT_EQ(v->Authority, QStringLiteral("ОВД"));
    EXPECT_EQ(v->DateOfIssue, EncodeDate(2005, 6, 7));
    EXPECT_EQ(v->DateOfExpire, EncodeDate(2025, 6, 7));
    EXPECT_EQ(v->Address, QStringLiteral("ул. Мира, 1"));
    EXPECT_EQ(v->Phone, QStringLiteral("+7 900 000-00-00"));
    EXPECT_EQ(v->Email, QStringLiteral("p@example.ru"));
    EXPECT_EQ(v->AuthorityCode, QStringLiteral("780-001"));
    EXPECT_EQ(v->Position, QStringLiteral("Водитель"));
    // The photo is kept as the base64 text of the document, not as decoded image bytes.
    EXPECT_EQ(v->Photo, QByteArray("/9j/4AAQ"));
    // The visitor has no OrgSubj element and the request's own value is ORG_SUBJ_UL, so this value
    // is neither read nor inherited but worked out from the visitor's organisation data.
    EXPECT_EQ(v->OrgSubj, ORG_SUBJ_IP);
    EXPECT_EQ(v->OrgName, QStringLiteral("ИП Петров ИП"));
    EXPECT_EQ(v->OrgInn, QStringLiteral("780123456789"));
    EXPECT_TRUE(v->OrgId.isEmpty());
    EXPECT_TRUE(v->PersId.isEmpty());
    EXPECT_EQ(v->TableNo, QStringLiteral("T-5"));
    // The visitor's own PassNo element is empty; V1 comes from the vehicle.
    EXPECT_EQ(v->PassNo, QStringLiteral("V1"));
    EXPECT_EQ(v->PassCardCode, QStringLiteral("C-1"));
    EXPECT_EQ(v->PassPeriodOf, EncodeDate(2021, 3, 16));
    // A visitor's period keeps its time of day, unlike a vehicle's or the request's: 18:00 is 18 /
    // 24 = 0.75.
    EXPECT_DOUBLE_EQ(v->PassPeriodTo, EncodeDate(2021, 3, 18) + 0.75);
    EXPECT_EQ(v->PassIssued, EncodeDate(2021, 3, 14));

    ASSERT_EQ(v->Transports.size(), 1);
    const TTransport* t = v->Transports[0];
    // Each vehicle points back to the visitor that holds it, and it logs through the same log as
    // the request.
    EXPECT_EQ(t->Visitor, v);
    EXPECT_EQ(t->LogManager, log.get());
    EXPECT_EQ(t->Type, QStringLiteral("Грузовой"));
    EXPECT_EQ(t->Mark, QStringLiteral("КАМАЗ"));
    EXPECT_EQ(t->Model, QStringLiteral("5490"));
    // Blanks inside a plate number are removed, not just those at its ends; the trailer number
    // below is treated the same way.
    EXPECT_EQ(t->Number, QStringLiteral("А123ВС78"));
    EXPECT_EQ(t->Color, QStringLiteral("белый"));
    EXPECT_EQ(t->Owner, QStringLiteral("Петров"));
    EXPECT_EQ(t->Trailer, QStringLiteral("ВА123478"));
    EXPECT_EQ(t->PassNo, QStringLiteral("V1"));
    // The document gives this date with a T and a time; what is stored is the whole day.
    EXPECT_EQ(t->PassPeriodOf, EncodeDate(2021, 3, 15));
    EXPECT_EQ(t->PassPeriodTo, EncodeDate(2021, 3, 19));
    // The trailer is known by its number text alone at this point. Reading does not connect it to
    // another vehicle object, so the pointer has to be null.
    EXPECT_EQ(t->PTrailer, nullptr);

    // A visitor entry may be named anything.
    EXPECT_EQ(Visitor(1)->LastName, QStringLiteral("Smith"));
    // The organisation name is inherited from the request, but the pass period is not: the request
    // has one, and the visitor still ends up with ZeroDate below.
    EXPECT_EQ(Visitor(1)->OrgName, QStringLiteral("ООО Ромашка")); // none of its own: the request's
    EXPECT_EQ(Visitor(1)->PassPeriodOf, z->ZeroDate);
}

// The announcement is an empty line followed by the file name, both written before the messages
// about the content. A missing filing date is plain information and does not stop the read.
TEST_F(ReaderTest, AnnounceComesFirstAndNamesTheFileOnly)
{
    ASSERT_TRUE(ReadFile(Request("<PeriodOf>2021-03-15</PeriodOf><PeriodTo>2030-12-31</PeriodTo><Visitors>"
                             + QByteArray(QUIET_VISITOR) + "</Visitors>"),
        true));
    ExpectLines(Logged(), { Info(""), Info("req.xml"), Info(QStringLiteral("Дата подачи заявки не определена")) });
    EXPECT_EQ(z->AppDate, z->ZeroDate);
}

// One row of the request date table, holding three element texts and the three day numbers they
// should give.
struct RequestDateCase {
    friend void PrintTo(const RequestDateCase& c, std::ostream* os) { *os << c.Name; }
    std::string Name;
    QByteArray AppDate, PeriodOf, PeriodTo; // element content; "-" leaves the element out
    // Two different fallbacks appear here: 2.0 stands for a filing date that was left empty, 0 for
    // a date that could not be read. Code that tests for a missing date has to tell them apart.
    TDateTime WantAppDate, WantPeriodOf, WantPeriodTo;
    QList<TLoggedLine> Lines;
};

class RequestDateTest : public ReaderTest, public ::testing::WithParamInterface<RequestDateCase>
{ };

// The read is expected to succeed in every row: a bad request date costs an attention line and the
// field's value, never the whole document.
TEST_P(RequestDateTest, ConvertsOrReports)
{
    const RequestDateCase& c = GetParam();
    QByteArray body;
    const auto element = [&](const char* name, const QByteArray& content) {
        // An empty string still writes the element, as <PeriodTo></PeriodTo>, while "-" writes
        // nothing, so an empty element and an absent one are tested separately.
        if (content != "-")
            body += "<" + QByteArray(name) + ">" + content + "</" + name + ">";
    };
    element("AppDate", c.AppDate);
    element("PeriodOf", c.PeriodOf);
    element("PeriodTo", c.PeriodTo);
    // One visitor is needed, because a request without visitors is refused, and it has to be the
    // quiet one so that the log holds the request's date lines alone.
    ASSERT_TRUE(ReadFile(Request(body + "<Visitors>" + QUIET_VISITOR + "</Visitors>")));
    EXPECT_DOUBLE_EQ(z->AppDate, c.WantAppDate);
    EXPECT_DOUBLE_EQ(z->PeriodOf, c.WantPeriodOf);
    EXPECT_DOUBLE_EQ(z->PeriodTo, c.WantPeriodTo);
    ExpectLines(Logged(), c.Lines);
}

// Patterns for ExpectLines: the text after the dash is the converter's own and is not pinned down.
// The three are expected in this order, filing date first, then the start and the end of the
// period.
const QString APP_DATE_ERROR = QStringLiteral("Ошибка чтения даты подачи заявки - …");
const QString PERIOD_OF_ERROR = QStringLiteral("Ошибка чтения даты начала действия пропуска (заявки) - …");
const QString PERIOD_TO_ERROR = QStringLiteral("Ошибка чтения даты окончания действия пропуска (заявки) - …");
// Whole days, so a time is added as a fraction: k15 + 8.5 / 24 is 08:30 on that day. Both
// constants also serve the vehicle tests further down.
const TDate k15 = EncodeDate(2021, 3, 15);
const TDate k20 = EncodeDate(2021, 3, 20);

// The filing date accepts a time after a blank, "2021-03-15 08:30", but not after a T. Outer
// blanks, tabs and line breaks are trimmed before conversion. One unreadable date does not keep
// the others from being read: PeriodTwoDigitYear loses the start and still gets k20 as the end.
INSTANTIATE_TEST_SUITE_P(Cases, RequestDateTest,
    ::testing::Values(RequestDateCase { "AllGood", "2021-03-15", "2021-03-15", "2021-03-20", k15, k15, k20, {} },
        RequestDateCase {
            "FilingTimeKept", "2021-03-15 08:30", "2021-03-15", "2021-03-20", k15 + 8.5 / 24, k15, k20, {} },
        RequestDateCase { "FilingDateEmpty", "", "2021-03-15", "2021-03-20", 2.0, k15, k20,
            { Info(QStringLiteral("Дата подачи заявки не определена")) } },
        RequestDateCase {
            "FilingDateDotted", "15.03.2021", "2021-03-15", "2021-03-20", 0, k15, k20, { Attn(APP_DATE_ERROR) } },
        RequestDateCase { "FilingDateWithT", "2021-03-15T08:30:00", "2021-03-15", "2021-03-20", 0, k15, k20,
            { Attn(APP_DATE_ERROR) } },
        // An empty period is an error, and the field keeps 0 rather than ZeroDate.
        RequestDateCase { "PeriodToEmpty", "2021-03-15", "2021-03-15", "", k15, k15, 0, { Attn(PERIOD_TO_ERROR) } },
        RequestDateCase {
            "PeriodsMissing", "2021-03-15", "-", "-", k15, 0, 0, { Attn(PERIOD_OF_ERROR), Attn(PERIOD_TO_ERROR) } },
        RequestDateCase { "PeriodNull", "2021-03-15", "null", "2021-03-20", k15, 0, k20, { Attn(PERIOD_OF_ERROR) } },
        // A period is a day: a time part makes it unreadable.
        RequestDateCase { "PeriodWithTime", "2021-03-15", "2021-03-15 08:30", "2021-03-20T00:00:00", k15, 0, 0,
            { Attn(PERIOD_OF_ERROR), Attn(PERIOD_TO_ERROR) } },
        RequestDateCase { "PeriodNoSuchDay", "2021-02-30", "2021-02-29", "2021-13-01", 0, 0, 0,
            { Attn(APP_DATE_ERROR), Attn(PERIOD_OF_ERROR), Attn(PERIOD_TO_ERROR) } },
        RequestDateCase {
            "PeriodTwoDigitYear", "2021-03-15", "21-03-15", "2021-03-20", k15, 0, k20, { Attn(PERIOD_OF_ERROR) } },
        RequestDateCase { "PeriodTrimmed", " 2021-03-15\n", "\t2021-03-15 ", "2021-03-20", k15, k15, k20, {} }),
    [](const auto& info) { return info.param.Name; });

// One row about the start date of a vehicle's pass and its effect on the visitor. Both wanted
// dates are needed, because a visitor without a period of its own takes over the vehicle's.
struct VehicleDateCase {
    friend void PrintTo(const VehicleDateCase& c, std::ostream* os) { *os << c.Name; }
    std::string Name;
    QByteArray Visitor; // the visitor's own pass period elements
    QByteArray PassOf; // the vehicle's "PassPeriodOf" content; "-" leaves it out
    TDateTime WantVehicleOf;
    TDateTime WantVisitorOf;
    QList<TLoggedLine> Lines;
};

class VehicleDateTest : public ReaderTest, public ::testing::WithParamInterface<VehicleDateCase>
{ };

// Builds one visitor with one vehicle. As in the request date table, the read has to succeed even
// where the date is unreadable; the damage shows in the values and the log.
TEST_P(VehicleDateTest, CutsToTheDay)
{
    const VehicleDateCase& c = GetParam();
    QByteArray vehicle = "<T><Number>A1</Number>";
    if (c.PassOf != "-")
        vehicle += "<PassPeriodOf>" + c.PassOf + "</PassPeriodOf>";
    // The end date is valid in all rows, so a logged line can come from the start date alone.
    vehicle += "<PassPeriodTo>2021-03-20</PassPeriodTo></T>";
    // The closing tag is taken off so that more elements can be appended inside the visitor; the
    // next statement puts it back. Without that the document would not be well-formed and the read
    // would fail for the wrong reason.
    QByteArray visitor = QByteArray(QUIET_VISITOR).replace("</Visitor>", "");
    visitor += c.Visitor + "<Transports>" + vehicle + "</Transports></Visitor>";
    ASSERT_TRUE(ReadFile(WithVisitors(visitor)));
    const TVisitor* v = Visitor(0);
    ASSERT_EQ(v->Transports.size(), 1);
    EXPECT_DOUBLE_EQ(v->Transports[0]->PassPeriodOf, c.WantVehicleOf);
    EXPECT_DOUBLE_EQ(v->PassPeriodOf, c.WantVisitorOf);
    ExpectLines(Logged(), c.Lines);
}

const QString VEHICLE_OF_ERROR = QStringLiteral("Ошибка чтения даты начала действия транспортного пропуска - …");

// A time after a T or after a blank is dropped, so both forms give k15. Empty and missing dates
// give 2.0 without a message. An unreadable date gives 0 with a message, and the visitor takes
// over that 0 as well, so the failure spreads from the vehicle to its visitor.
INSTANTIATE_TEST_SUITE_P(Cases, VehicleDateTest,
    ::testing::Values(VehicleDateCase { "WithT", "", "2021-03-15T08:30:00", k15, k15, {} },
        VehicleDateCase { "WithBlankTime", "", "2021-03-15 08:30", k15, k15, {} },
        VehicleDateCase { "Empty", "", "", 2.0, 2.0, {} }, VehicleDateCase { "Missing", "", "-", 2.0, 2.0, {} },
        VehicleDateCase { "Dotted", "", "15.03.2021", 0, 0, { Attn(VEHICLE_OF_ERROR) } },
        VehicleDateCase { "ShortenedIsWrong", "", "2021-3-5T00", 0, 0, { Attn(VEHICLE_OF_ERROR) } },
        // The visitor's own period wins over the vehicle's.
        VehicleDateCase { "VisitorKeepsOwn", "<PassPeriodOf>2021-03-16</PassPeriodOf>", "2021-03-15", k15,
            EncodeDate(2021, 3, 16), {} }),
    [](const auto& info) { return info.param.Name; });

// The table above checks the start date alone; this covers both ends of the period for a visitor
// that has none of its own.
TEST_F(ReaderTest, VisitorTakesPeriodEndFromVehicle)
{
    ASSERT_TRUE(ReadFile(WithVisitors("<V><LastName>Иванов</LastName><DateOfBirth>1985-07-04</DateOfBirth>"
                                      "<DateOfIssue>2010-01-01</DateOfIssue><Transports><T>"
                                      "<PassPeriodOf>2021-03-15</PassPeriodOf><PassPeriodTo>2021-03-20</PassPeriodTo>"
                                      "</T></Transports></V>")));
    EXPECT_EQ(Visitor(0)->PassPeriodOf, k15);
    EXPECT_EQ(Visitor(0)->PassPeriodTo, k20);
}

// Vehicles are applied in document order, each over the result of the one before. The first
// visitor's pass number goes P1, V1, empty, while the card code goes K1, K2 and stays, because the
// second vehicle has no code.
TEST_F(ReaderTest, VehiclePassNumbersReplaceTheVisitorsAndSayWhy)
{
    const QByteArray doc = WithVisitors(R"(
      <V><LastName>Иванов</LastName><DateOfBirth>1985-07-04</DateOfBirth><DateOfIssue>2010-01-01</DateOfIssue>
        <PassNo>P1</PassNo><PassCardCode>K1</PassCardCode>
        <Transports>
          <T><Number>A 1</Number><Model>-</Model><PassNo>V1</PassNo><PassCardCode>K2</PassCardCode></T>
          <T><Number>B 2</Number><Model>- </Model></T>
        </Transports>
      </V>
      <V><LastName>Петров</LastName><DateOfBirth>1985-07-04</DateOfBirth><DateOfIssue>2010-01-01</DateOfIssue>
        <PassCardCode></PassCardCode>
        <Transports><T><PassNo>V3</PassNo><PassCardCode>K3</PassCardCode></T></Transports>
      </V>)");
    ASSERT_TRUE(ReadFile(doc));
    // For one vehicle the pass number is reported before the card code. The second visitor adds no
    // line: its pass number is missing and its card code empty, so V3 and K3 replace nothing worth
    // reporting.
    ExpectLines(Logged(),
        { Attn(QStringLiteral("Номер пропуска (P1) задан для посетителя, но мы заменяем его номером пропуска "
                              "транспортного средства (V1)")),
            Attn(QStringLiteral("Номер карты (K1) задан для посетителя, но мы заменяем его номером карты транспортного "
                                "средства (K2)")),
            // The second vehicle has no pass number: the visitor's is still replaced, by an empty one.
            Attn(QStringLiteral("Номер пропуска (V1) задан для посетителя, но мы заменяем его номером пропуска "
                                "транспортного средства ()")) });
    const TVisitor* first = Visitor(0);
    // The pass number follows the last vehicle, even when that vehicle has none.
    EXPECT_TRUE(first->PassNo.isEmpty());
    EXPECT_EQ(first->PassCardCode, QStringLiteral("K2")); // an empty vehicle code changes nothing
    ASSERT_EQ(first->Transports.size(), 2);
    EXPECT_EQ(first->Transports[0]->Number, QStringLiteral("A1"));
    // A lone dash in the document stands for no model and is stored as an empty text.
    EXPECT_TRUE(first->Transports[0]->Model.isEmpty());
    EXPECT_TRUE(first->Transports[1]->Model.isEmpty()); // "- " is trimmed first
    EXPECT_EQ(Visitor(1)->PassNo, QStringLiteral("V3"));
    EXPECT_EQ(Visitor(1)->PassCardCode, QStringLiteral("K3"));
}

// One row of the text clean-up table: raw markup in, the value handed to the request's fields out.
struct TextCase {
    friend void PrintTo(const TextCase& c, std::ostream* os) { *os << c.Name; }
    std::string Name;
    QByteArray Content; // inside <r><v>...</v></r>
    QString Want;
};

class XmlValueTest : public ::testing::TestWithParam<TextCase>
{ };

// Calls GetXmlValue without a request or a log, so a failure here points at the text clean-up
// itself and not at the field mapping.
TEST_P(XmlValueTest, TrimsThenReplaces)
{
    // The second element of the same name shows that the first match is taken and that later ones
    // are not appended.
    QByteArray xml = "<r><v>" + GetParam().Content + "</v><v>second</v></r>";
    pugi::xml_document doc;
    // The parse options matter to the result: they decide how references, CDATA and blanks reach
    // GetXmlValue. With pugixml's defaults the table would test other input than the one meant
    // here.
    ASSERT_TRUE(doc.load_buffer(xml.constData(), size_t(xml.size()), REQUEST_PARSE_OPTIONS));
    EXPECT_EQ(GetXmlValue(doc.document_element(), QStringLiteral("v")), GetParam().Want);
}

// There are two rounds of decoding. The parser turns &amp;quot; into &quot;, then the clean-up
// turns that into a quote, and does the same for &nbsp; and a blank. Other sequences get the first
// round alone, so &amp;amp; ends as &amp;. Trimming sits between the rounds and removes control
// characters such as &#1; and &#31; along with blanks.
INSTANTIATE_TEST_SUITE_P(Cases, XmlValueTest,
    ::testing::Values(TextCase { "Plain", "Нева", QStringLiteral("Нева") },
        TextCase { "Blanks", " \t\r\n Нева \n", QStringLiteral("Нева") },
        TextCase { "ControlCharacters", "&#1;x&#31;", QStringLiteral("x") },
        TextCase { "InnerBlanksKept", "a  b", QStringLiteral("a  b") },
        // Non-breaking spaces are not blanks.
        TextCase { "NoBreakSpaceKept", "&#160;x&#160;", QStringLiteral("\u00A0x\u00A0") },
        TextCase { "EscapedTwice", "&amp;quot;Ромашка&amp;quot;", QStringLiteral("\"Ромашка\"") },
        TextCase { "QuoteEntity", "&quot;Ромашка&quot;", QStringLiteral("\"Ромашка\"") },
        // Replaced after trimming, so the blank stays.
        TextCase { "NbspAfterTrim", "x&amp;nbsp;", QStringLiteral("x ") },
        TextCase { "NbspInside", "a&amp;nbsp;b&amp;nbsp;&amp;nbsp;c", QStringLiteral("a b  c") },
        TextCase { "OtherSequencesKept", "&amp;amp; &amp;lt; &amp;foo", QStringLiteral("&amp; &lt; &foo") },
        TextCase { "References", "&lt;&gt;&amp;&apos;&#x41;&#66;&#x1F600; &unknown; AT&T &#12x;",
            QStringLiteral("<>&'AB\U0001F600 &unknown; AT&T &#12x;") },
        TextCase { "BlanksByReference", "&#32;&#9;x&#x20;", QStringLiteral("x") },
        TextCase { "Cdata", "<![CDATA[ a<b ]]>", QStringLiteral("a<b") },
        TextCase { "CommentSkipped", "a<!-- c -->b", QStringLiteral("ab") }, TextCase { "Empty", "", QString() }),
    [](const auto& info) { return info.param.Name; });

TEST(XmlValue, MissingChildElementAndCase)
{
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string("<r a=\"attr\"><V>upper</V><v2>x</v2></r>", REQUEST_PARSE_OPTIONS));
    // Neither <V> nor <v2> counts as v: names are compared in full and with their case. A missing
    // element gives an empty string, not an error.
    EXPECT_EQ(GetXmlValue(doc.document_element(), QStringLiteral("v")), QString());
    EXPECT_EQ(GetXmlValue(doc.document_element(), QStringLiteral("a")), QString()); // attributes are not read
    EXPECT_EQ(GetXmlValue(doc.document_element(), QStringLiteral("V")), QStringLiteral("upper"));
    // A null node is allowed and reads as empty, so callers can pass the result of a failed lookup
    // without checking it.
    EXPECT_EQ(GetXmlValue(pugi::xml_node(), QStringLiteral("v")), QString());
    // Loading again discards the previous tree, so nodes taken from the first document are no
    // longer valid.
    ASSERT_TRUE(doc.load_string("<r><v>a<b/>c</v></r>", REQUEST_PARSE_OPTIONS));
    // Text mixed with a child element is refused instead of being read as "a" or "ac". In a whole
    // request this is the kind of input that ends in the parse error line of the failure table.
    EXPECT_THROW(GetXmlValue(doc.document_element(), QStringLiteral("v")), EError);
}

// One row checking the two derived texts: the time type, which follows from the pass type, and the
// joined vessel list.
struct RequestTextCase {
    friend void PrintTo(const RequestTextCase& c, std::ostream* os) { *os << c.Name; }
    std::string Name;
    QByteArray Body;
    QString WantPassType, WantTimeType, WantVessels;
};

class RequestTextTest : public ReaderTest, public ::testing::WithParamInterface<RequestTextCase>
{ };

TEST_P(RequestTextTest, PassTypeAndVessels)
{
    const RequestTextCase& c = GetParam();
    // The body goes between the quiet header and a quiet visitor, so it has to hold request-level
    // elements alone.
    ASSERT_TRUE(ReadFile(Request(QByteArray(REQUEST_HEAD) + c.Body + "<Visitors>" + QUIET_VISITOR + "</Visitors>")));
    EXPECT_EQ(z->PassType, c.WantPassType);
    EXPECT_EQ(z->TimeType, c.WantTimeType);
    EXPECT_EQ(z->VesselsStr, c.WantVessels);
}

// The comparison behind the time type is exact after trimming: " Разовый " gives "one", while the
// lower-case word and a missing element give "permanent". Vessel names get no clean-up: "7", a
// blank and " A&quot; ", then a blank and the empty name of <V/>, make "7  A&quot;  ", with the
// second-round sequence left as it is.
INSTANTIATE_TEST_SUITE_P(Cases, RequestTextTest,
    ::testing::Values(
        RequestTextCase { "OneTime", "<PassType> Разовый </PassType>", QStringLiteral("Разовый"), "one", "" },
        RequestTextCase { "LowerCase", "<PassType>разовый</PassType>", QStringLiteral("разовый"), "permanent", "" },
        RequestTextCase { "Missing", "", "", "permanent", "" },
        RequestTextCase { "VisitAndVessels",
            "<VesselVisit>123</VesselVisit><Vessels><a><Name>A</Name></a><b><Name>B</Name></b></Vessels>", "",
            "permanent", "123 A B" },
        RequestTextCase { "VesselOnly", "<Vessels><Vessel><Name>A</Name></Vessel></Vessels>", "", "permanent", " A" },
        // Vessel names are taken as they stand, the visit text is trimmed.
        RequestTextCase { "VesselNamesUntrimmed",
            "<VesselVisit> 7 </VesselVisit><Vessels><V><Name> A&amp;quot; </Name></V><V/></Vessels>", "", "permanent",
            "7  A&quot;  " },
        // Blanks alone are a name too.
        RequestTextCase { "VesselNameOfBlanks",
            "<VesselVisit>7</VesselVisit><Vessels><V><Name>  </Name></V><V><Name>\t&#32;</Name></V></Vessels>", "",
            "permanent", "7    \t " }),
    [](const auto& info) { return info.param.Name; });

// Checks the organisation rules with the name setting switched on: how the legal form is moved,
// and when a visitor falls back to the request's organisation.
TEST_F(ReaderTest, RequestAndVisitorOrganisations)
{
    // The setting has to be on disk before the document is read, because it changes how the names
    // are stored during reading.
    install.WriteIni(QStringLiteral("[zayavka]\nnormalize_org_name=1\n"));
    const QByteArray doc = Request(QByteArray(REQUEST_HEAD)
        + "<OrgName>ЗАКРЫТОЕ АКЦИОНЕРНОЕ ОБЩЕСТВО &amp;quot;Нива&amp;quot;</OrgName><OrgInn>7801234567</OrgInn>"
          "<OrgSubj>Юридическое лицо</OrgSubj><Visitors>"
        + QByteArray(QUIET_VISITOR).replace("</Visitor>", "<OrgName>-</OrgName></Visitor>")
        + QByteArray(QUIET_VISITOR)
              .replace("</Visitor>", "<OrgName>ООО «Заря»</OrgName><OrgInn>7809999999</OrgInn></Visitor>")
        + "</Visitors>");
    ASSERT_TRUE(ReadFile(doc));
    EXPECT_EQ(z->OrgName, QStringLiteral("Нива ЗАО"));
    // A dash counts as no name, so the visitor takes the request's name, already normalised, and
    // the tax number along with it.
    EXPECT_EQ(Visitor(0)->OrgName, QStringLiteral("Нива ЗАО"));
    EXPECT_EQ(Visitor(0)->OrgInn, QStringLiteral("7801234567"));
    // A name of its own is kept and goes through the same normalisation: the form moves behind the
    // name and the quotes are dropped.
    EXPECT_EQ(Visitor(1)->OrgName, QStringLiteral("Заря ООО"));
    EXPECT_EQ(Visitor(1)->OrgSubj, ORG_SUBJ_UL);
}

TEST_F(ReaderTest, FailureKeepsWhatWasReadForRelease)
{
    // The second visitor's vehicle fails half-way; everything created so far belongs to the request.
    const QByteArray doc = WithVisitors(QByteArray(QUIET_VISITOR)
        + "<V><LastName>Петров</LastName><DateOfBirth>1985-07-04</DateOfBirth>"
          "<DateOfIssue>2010-01-01</DateOfIssue><Transports><T><Number>A1</Number></T>"
          "<T><Number>B2</Number><Owner>x<y/></Owner></T></Transports></V>");
    EXPECT_FALSE(ReadFile(doc));
    // The failing visitor is in the list as well, so code that handles a refused request must
    // expect visitors whose data is incomplete.
    ASSERT_EQ(z->Visitors.size(), 2);
    // The first vehicle was finished and is listed; the second broke off at its Owner element and
    // is not.
    EXPECT_EQ(Visitor(1)->Transports.size(), 1);
    // The header is read before the visitors, so its values remain after the failure.
    EXPECT_EQ(z->AppDate, k15 + (10 * 3600 + 20 * 60 + 30) / 86400.0);
}

// A request beyond a limit is refused before any visitor is built, with one line naming the limit.
TEST_F(ReaderTest, LimitsOfWhatARequestBuilds)
{
    // Each of these documents is one step at or beyond a single limit, which keeps the expected
    // refusal line unambiguous.
    const QByteArray visitor(QUIET_VISITOR);
    // Puts n identical vehicles into one visitor. The vehicle limit applies to each visitor
    // separately, and the refusal names the visitor by its position counted from 1.
    const auto withCars = [&](int n) {
        return QByteArray(visitor).replace("</Visitor>",
            "<Transports>" + QByteArray("<T><Number>A1</Number></T>").repeated(n) + "</Transports></Visitor>");
    };
    // Twenty characters, 38 bytes: the bound counts characters.
    const QByteArray twentyLetters = "Иванов-Петров-Сидоро";
    const QString refusal = QStringLiteral("mail.xml - Заявка отклонена: ");
    // An empty Line has two meanings at once: the document is read with true, and nothing is
    // logged.
    const struct {
        const char* Name;
        QByteArray Doc;
        QString Line; // empty: read
    } cases[] = {
        { "visitors at the limit", WithVisitors(visitor + visitor), {} },
        { "one visitor too many", WithVisitors(visitor + visitor + visitor),
            refusal + QStringLiteral("посетителей 3, предел 2 ([settings] max_visitors)") },
        { "a flood of empty visitors", WithVisitors(QByteArray("<Visitor/>").repeated(100000)),
            refusal + QStringLiteral("посетителей 100000, предел 2 ([settings] max_visitors)") },
        { "vehicles at the limit", WithVisitors(withCars(2)), {} },
        { "one vehicle too many", WithVisitors(visitor + withCars(3)),
            refusal + QStringLiteral("у посетителя № 2 транспортных средств 3, предел 2 ([settings] max_vehicles)") },
        { "field at the limit", WithVisitors(QByteArray(visitor).replace("Иванов<", twentyLetters + "<")), {} },
        { "field too long", WithVisitors(QByteArray(visitor).replace("Иванов<", twentyLetters + "о<")),
            refusal + QStringLiteral("поле LastName длиной 21 символов, предел 20 ([settings] max_field_length)") },
        { "request field too long", Request("<AppNo>" + QByteArray(21, '7') + "</AppNo>" + REQUEST_HEAD),
            refusal + QStringLiteral("поле AppNo длиной 21 символов, предел 20 ([settings] max_field_length)") },
        { "vehicle field too long",
            WithVisitors(QByteArray(visitor).replace(
                "</Visitor>", "<Transports><T><Owner>" + twentyLetters + "о</Owner></T></Transports></Visitor>")),
            refusal + QStringLiteral("поле Owner длиной 21 символов, предел 20 ([settings] max_field_length)") },
        { "a long photo is no field",
            WithVisitors(
                QByteArray(visitor).replace("</Visitor>", "<Photo>" + QByteArray(5000, 'A') + "</Photo></Visitor>")),
            {} },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        capture->Clear();
        z = std::make_unique<TZayavka>(log.get());
        // In order: visitors, vehicles per visitor, characters per field. They must be set after
        // construction and before loading. The value 20 also has to leave room for the header
        // itself, whose filing date is 19 characters long.
        z->Limits = { 2, 2, 20 };
        const bool read = z->LoadFromXML(QStringLiteral("mail.xml"), QString::fromUtf8(c.Doc), false);
        EXPECT_EQ(read, c.Line.isEmpty());
        ExpectLines(Logged(), c.Line.isEmpty() ? QList<TLoggedLine> {} : QList<TLoggedLine> { Attn(c.Line) });
    }
}

// A text cut where a writer may still be: it ends early. A text broken in its middle does not.
TEST(RequestTextTest, EndsEarly)
{
    // The complete document is the base for both lists: cuts of it must count as ending early,
    // while the same text with a wrong closing tag must not.
    const QByteArray whole = WithVisitors(QUIET_VISITOR);
    // Nothing but blanks, a byte-order mark or a declaration counts as unfinished. Cutting 5 bytes
    // leaves "</Zayav", an open root tag. The last entry cuts 3 bytes into two-byte letters, so it
    // ends in half a character, and the added line break must not hide that.
    for (const QByteArray& text :
        { QByteArray(), QByteArray("\xEF\xBB\xBF \r\n"), QByteArray("<?xml version=\"1.0\"?>\r\n"),
            whole.left(whole.size() / 2), whole.left(whole.size() - 5), whole.left(whole.indexOf("Иван") + 3) + "\n" })
        EXPECT_TRUE(RequestTextEndsEarly(text)) << text.toStdString();
    // Waiting for more bytes would not repair these: a mismatched tag in the middle, content that
    // is no XML, and a second root element.
    for (const QByteArray& text : { whole, QByteArray(whole).replace("</Visitors>", "</Visitor>"),
             QByteArray("%PDF-1.4 \x01"), QByteArray("<a/><b/>") })
        EXPECT_FALSE(RequestTextEndsEarly(text)) << text.toStdString();
}

// Guards against documents that grow or fetch content through their DOCTYPE. The entity c would
// unfold to 10 x 10 x 10 = 1000 letters, and ext would bring in the content of another file.
TEST_F(ReaderTest, EntityDeclarationsAreNotExpanded)
{
    const QByteArray doc = "<?xml version=\"1.0\"?>\n"
                           "<!DOCTYPE Zayavka [\n"
                           "  <!ENTITY ext SYSTEM \"file:///etc/hostname\">\n"
                           "  <!ENTITY a \"aaaaaaaaaa\">\n"
                           "  <!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">\n"
                           "  <!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">\n"
                           "]>\n"
                           "<Zayavka><AppNo>&c;</AppNo><Target>&ext;</Target>"
        + QByteArray(REQUEST_HEAD) + "<Visitors>" + QUIET_VISITOR + "</Visitors></Zayavka>";
    // The read succeeds because both names are declared in the DOCTYPE; a reference to an
    // undeclared name is refused, as a later test shows.
    ASSERT_TRUE(ReadFile(doc));
    // The reference itself stays in the field as plain text, with its ampersand and semicolon.
    EXPECT_EQ(z->AppNo, QStringLiteral("&c;"));
    EXPECT_EQ(z->Target, QStringLiteral("&ext;"));
}

// A file that is not UTF-8 is read in the encoding its declaration names, or
// rejected with the place of its first bad bytes: never read as garbage.
TEST_F(ReaderTest, EncodingsOfRequestFiles)
{
    // Qt itself promises the Unicode encodings and Latin-1; whether others exist depends on how it
    // was built. The check below stops the test with a clear cause instead of comparing useless
    // bytes.
    QStringEncoder cp1251("windows-1251");
    ASSERT_TRUE(cp1251.isValid());
    const QString doc = QString::fromUtf8(WithVisitors(QUIET_VISITOR)); // declares UTF-8
    // Changes the declaration alone. The caller picks the encoding of the bytes, so the two can
    // agree or contradict each other on purpose. It works on a copy because replace would change
    // the shared text.
    const auto declaring = [&](const char* encoding) {
        return QString(doc).replace(
            QStringLiteral("encoding=\"UTF-8\""), QStringLiteral("encoding=\"%1\"").arg(encoding));
    };
    // An assertion in a lambda leaves just the lambda, so the remaining encodings are still tried
    // after a failure. The log is cleared first because it gathers lines over the whole test.
    const auto expectRead = [&](const QByteArray& bytes, const char* what) {
        SCOPED_TRACE(what);
        capture->Clear();
        ASSERT_TRUE(ReadFile(bytes));
        EXPECT_EQ(Visitor(0)->LastName, QStringLiteral("Иванов"));
        EXPECT_EQ(Visitor(0)->FirstName, QStringLiteral("Иван"));
        ExpectLines(Logged(), {});
    };
    expectRead(cp1251(declaring("windows-1251")), "windows-1251, declared");
    expectRead(cp1251(declaring("CP1251")), "windows-1251, declared by another name");
    // A stale declaration over UTF-8 text: the text is UTF-8.
    expectRead(declaring("windows-1251").toUtf8(), "UTF-8 under a windows-1251 declaration");
    // The text still declares UTF-8 here, so the byte-order mark has to win over the declaration.
    QStringEncoder utf16(QStringConverter::Utf16LE, QStringConverter::Flag::WriteBom);
    expectRead(utf16(doc), "UTF-16 with a byte-order mark");

    // "<Zayavka>" + REQUEST_HEAD + "<Visitors><Visitor><Id>1</Id><LastName>" precede the name on line 2.
    const int column = int(QStringLiteral("<Zayavka>").size() + qstrlen(REQUEST_HEAD)
                           + QStringLiteral("<Visitors><Visitor><Id>1</Id><LastName>").size())
        + 1;
    const struct {
        const char* Name;
        QByteArray Bytes;
        QString Message;
    } rejected[] = {
        { "windows-1251 declared as UTF-8", cp1251(doc),
            QStringLiteral("bytes C8 E2 E0 ED (line 2, column %1)").arg(column) },
        { "windows-1251 without declaration", cp1251(QString(doc).remove(0, doc.indexOf(u'\n') + 1)),
            QStringLiteral("bytes C8 E2 E0 ED (line 1, column %1)").arg(column) },
        { "a stray byte in UTF-8", WithVisitors(QByteArray(QUIET_VISITOR).replace("Иван<", "Ив\x80ан<")),
            QStringLiteral("bytes 80") },
        { "an encoding nobody knows", cp1251(declaring("x-no-such-encoding")),
            QStringLiteral("Unsupported encoding \"x-no-such-encoding\"") },
    };
    for (const auto& c : rejected) {
        SCOPED_TRACE(c.Name);
        capture->Clear();
        EXPECT_FALSE(ReadFile(c.Bytes));
        ExpectLines(Logged(), { Attn(LOAD_ERROR) });
        // ExpectLines does not stop this test when the log is empty, so the first line is looked
        // at only after checking that it exists.
        if (!Logged().isEmpty()) {
            EXPECT_TRUE(Logged()[0].Text.contains(c.Message)) << Logged()[0].Text.toStdString();
        }
        // The encoding is settled before the content is mapped, so a rejected file leaves no
        // half-read visitors.
        EXPECT_TRUE(z->Visitors.isEmpty());
    }
}

// A reference to NUL would cut the text where it stands; such a document is not
// read. References to other characters are read (and left out of what goes to
// the server when XML forbids them).
TEST_F(ReaderTest, ReferenceToNulRejectsTheDocument)
{
    // Besides NUL in several spellings with leading zeros, the list has two numbers that are no
    // characters: D800 is half of a surrogate pair, and 1114112 is 0x110000, one past the last
    // code point 0x10FFFF.
    for (const char* reference : { "&#0;", "&#x0;", "&#x0000;", "&#00000000000000000;", "&#xD800;", "&#1114112;" }) {
        SCOPED_TRACE(reference);
        const QByteArray doc
            = WithVisitors(QByteArray(QUIET_VISITOR).replace("Иванов", QByteArray("Ив") + reference + "анов"));
        capture->Clear();
        EXPECT_FALSE(ReadFile(doc));
        ExpectLines(Logged(), { Attn(LOAD_ERROR) });
        capture->Clear();
        // The text route has to refuse the same document with the same line, so the check cannot
        // depend on reading from a file.
        EXPECT_FALSE(ReadText(doc));
        ExpectLines(Logged(), { Attn(LOAD_ERROR) });
    }
    // These references are accepted: a control character, A as hexadecimal 41, and 1048576, which
    // is 0x100000 and still within the Unicode range. The control character stays in the field
    // because trimming works at the ends alone.
    const QByteArray doc = WithVisitors(QByteArray(QUIET_VISITOR).replace("Иванов", "Ив&#1;ан&#x41;&#1048576;ов"));
    capture->Clear();
    ASSERT_TRUE(ReadFile(doc));
    EXPECT_EQ(Visitor(0)->LastName, QStringLiteral("Ив\x01анA\U00100000ов"));
    ExpectLines(Logged(), {});
}

// The parser leaves a bare '&' and unknown entities as text: such a document is
// not well-formed and is refused with the load-error line and the place.
TEST_F(ReaderTest, DocumentThatIsNotWellFormedIsRefusedWithItsPlace)
{
    // Each row breaks one well-formedness rule; the test works out the expected place from the
    // document itself instead of storing numbers.
    const struct {
        const char* Name;
        QByteArray Visitor;
        const char* Message;
        const char* At; // the text the place points at
    } cases[] = {
        { "bare ampersand", "<OrgName>Рога & Копыта</OrgName>", "Unescaped '&'", "& К" },
        { "ampersand at the end", "<OrgName>AT&</OrgName>", "Unescaped '&'", "&<" },
        { "undeclared entity", "<OrgName>Рога &amp; Копыта &foo;</OrgName>", "Undeclared entity &foo;", "&foo" },
        { "entity of HTML", "<OrgName>a&nbsp;b</OrgName>", "Undeclared entity &nbsp;", "&nbsp" },
        { "bad character reference", "<OrgName>&#12x;</OrgName>", "Malformed character reference", "&#12x" },
        { "empty character reference", "<OrgName>&#x;</OrgName>", "Malformed character reference", "&#x;" },
        { "in an attribute", "<OrgName kind=\"a&b\">x</OrgName>", "Unescaped '&'", "&b" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // Line breaks before and inside the value, CR LF among them: the place is that of the text.
        const QByteArray doc
            = WithVisitors(QByteArray(QUIET_VISITOR).replace("</Visitor>", "\r\n" + c.Visitor + "</Visitor>"))
                  .replace("<OrgName>", "<OrgName>\r\n&lt;\r\n");
        // The first match in the whole document is used. The value is preceded by an inserted
        // &lt;, so the text to find needs at least one character after the ampersand to miss that
        // one.
        const qsizetype amp = doc.indexOf(c.At);
        // Works for the first line too: when no line break is found, -1 + 1 gives 0.
        const qsizetype lineStart = doc.lastIndexOf('\n', amp) + 1;
        const QString place = QStringLiteral(" (line %1, column %2)")
                                  .arg(doc.left(amp).count('\n') + 1)
                                  .arg(QString::fromUtf8(doc.mid(lineStart, amp - lineStart)).size() + 1);
        const QString want = QStringLiteral("Ошибка загрузки данных из XML - ") + QString::fromUtf8(c.Message);
        // Both routes must report the same place, so positions have to refer to the text as it was
        // given, before line breaks are normalised.
        for (const bool file : { true, false }) {
            capture->Clear();
            EXPECT_FALSE(file ? ReadFile(doc) : ReadText(doc));
            ASSERT_EQ(Logged().size(), 1) << ::testing::PrintToString(Logged());
            EXPECT_TRUE(Logged()[0].Attention);
            const QString line = Logged()[0].Text;
            // Only the beginning and the end are fixed; the wording in between may change without
            // breaking the test.
            EXPECT_TRUE(line.startsWith(want) && line.endsWith(place))
                << line.toStdString() << " / " << place.toStdString();
            EXPECT_TRUE(z->Visitors.isEmpty());
        }
    }
    // Every reference XML knows, and '&' where markup allows it, are read.
    const QByteArray fine
        = WithVisitors(QByteArray(QUIET_VISITOR)
                           .replace("</Visitor>",
                               "<Address a=\"&amp;&#38;\">&lt;&gt;&amp;&quot;&apos;&#65;&#x42;<![CDATA[&c]]><!-- & "
                               "--></Address></Visitor>"));
    capture->Clear();
    ASSERT_TRUE(ReadFile(fine)) << ::testing::PrintToString(Logged());
    // The references give <>&"'AB, the CDATA section adds &c unchanged, and the comment with its
    // own ampersand adds nothing.
    EXPECT_EQ(Visitor(0)->Address, QStringLiteral("<>&\"'AB&c"));
}

TEST_F(ReaderTest, TextAndFileReadAlike)
{
    // The bracket in the search text limits the change to the first name, since the last name
    // begins with the same four letters.
    const QByteArray doc = WithVisitors(QByteArray(QUIET_VISITOR).replace("Иван<", "Иван\r\nИванович<"));
    ASSERT_TRUE(ReadText(doc));
    // Copied out now, because the next read replaces the request that holds the visitor.
    const QString fromText = Visitor(0)->FirstName;
    ASSERT_TRUE(ReadFile(doc));
    EXPECT_EQ(Visitor(0)->FirstName, fromText);
    // Both routes turn CR LF inside a value into a single line feed, as XML prescribes, and keep
    // it there.
    EXPECT_EQ(fromText, QStringLiteral("Иван\nИванович"));
}

TEST_F(ReaderTest, ParserErrorNamesLineAndColumn)
{
    EXPECT_FALSE(ReadFile("<Zayavka>\r\n  <AppNo>1</AppNo>\r\n  <Visitors>\r\n</Zayavka>\r\n"));
    ASSERT_EQ(Logged().size(), 1);
    EXPECT_TRUE(Logged()[0].Text.contains(QStringLiteral("line 4"))) << Logged()[0].Text.toStdString();
}

// Keeps the sample requests in the source tree usable: they have to load without attention lines,
// and their content has to stay fit for use side by side.
TEST_F(ReaderTest, SamplesReadCleanly)
{
    struct Sample {
        const char* File;
        int Visitors;
        const char* TimeType;
    };
    const Sample samples[]
        = { { "one_time_truck_with_trailer.xml", 2, "one" }, { "crew_change_foreign.xml", 3, "permanent" },
              { "entrepreneur_car.xml", 1, "one" }, { "customs_special_vehicle.xml", 1, "permanent" } };
    // Lives outside the loop, so visitor ids must be unique over all samples together and not just
    // within one file.
    QSet<QString> ids;
    for (const Sample& sample : samples) {
        SCOPED_TRACE(sample.File);
        capture->Clear();
        z = std::make_unique<TZayavka>(log.get());
        ASSERT_TRUE(
            z->LoadFromFile(SourcePath(QStringLiteral("samples/requests/") + QString::fromLatin1(sample.File)), false));
        // Plain information lines are tolerated; an attention line means that a sample has a real
        // fault.
        for (const TLoggedLine& line : Logged())
            EXPECT_FALSE(line.Attention) << line.Text.toStdString();
        EXPECT_EQ(z->TimeType, QString::fromLatin1(sample.TimeType));
        // A sample whose pass period ends before 2030 fails, which keeps the samples from expiring
        // soon.
        EXPECT_GT(z->PeriodTo, EncodeDate(2030, 1, 1));
        ASSERT_EQ(z->Visitors.size(), sample.Visitors);
        for (const TVisitor* v : z->Visitors) {
            EXPECT_FALSE(ids.contains(v->Id)) << v->Id.toStdString();
            ids.insert(v->Id);
            // The photo must decode from base64 to data with the opening bytes of a JPEG, so a
            // placeholder text in a sample does not pass.
            EXPECT_TRUE(QByteArray::fromBase64(v->Photo).startsWith("\xFF\xD8\xFF"));
            // The name may be the visitor's own or the one inherited from the request; either way
            // it must not be empty.
            EXPECT_FALSE(v->OrgName.isEmpty());
        }
    }
}

} // namespace
