// The message codec without a network: reading the layouts real servers send,
// scalar forms, absent payloads, malformed answers, and writing.

#include "orion/soap_codec.h"
#include "platform/date_time.h"
#include "platform/error_names.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <QTimeZone>

#include <cstdlib>
#include <ctime>
#include <functional>

using namespace NS_IOrionPro;
using namespace NS_IOrionPro::Soap;

namespace
{

// The emptiness check is a non-fatal EXPECT, so a missing or unreadable fixture is reported by
// name and the caller still goes on, with an empty string. Expect follow-up failures from the
// parser in that case and look at the first one.
std::string Fixture(const char* name)
{
    const QByteArray bytes = ReadAll(SourcePath(QStringLiteral("tests/data/soap/") + QLatin1String(name)));
    EXPECT_FALSE(bytes.isEmpty()) << name;
    return bytes.toStdString();
}

// The body goes in as raw markup without escaping, so callers must pass well-formed XML. Only the
// prefixes S and xsi are declared here. A body may therefore use xsi:nil or S:Fault directly, but
// has to declare any other prefix itself, as PersonAnswer does with r.
std::string Envelope(const std::string& body)
{
    return R"(<?xml version="1.0"?><S:Envelope xmlns:S="http://schemas.xmlsoap.org/soap/envelope/" )"
           R"(xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"><S:Body>)"
        + body + "</S:Body></S:Envelope>";
}

// A GetPersonByExternalId answer whose person holds the given field elements.
std::string PersonAnswer(const std::string& fields)
{
    // The response element carries a prefix here, while most other tests write it without one.
    // Both must be found, so the reader has to match on the local name. The fixed Id keeps the
    // record non-empty even when a case passes no fields.
    return Envelope("<r:GetPersonByExternalIdResponse xmlns:r=\"urn:OrionProIntf-IOrionPro\"><return>"
                    "<Success>true</Success><OperationResult><Id>1</Id>"
        + fields + "</OperationResult></return></r:GetPersonByExternalIdResponse>");
}

// Falls back to a default person when the record is missing. The failure is already recorded by
// the EXPECT, and the caller's checks can then run on a real object instead of dereferencing an
// empty optional.
TPersonData ReadPerson(const std::string& fields)
{
    const auto result = ReadResponse<TOperationResultPersonData>(PersonAnswer(fields), "GetPersonByExternalId");
    EXPECT_TRUE(result.OperationResult.has_value());
    return result.OperationResult.value_or(TPersonData());
}

// Expected moments are built in UTC and compared with toUTC() of the value read, so the outcome
// does not depend on the time zone of the machine that runs the tests.
QDateTime Utc(int y, int mo, int d, int h, int mi, int s = 0, int ms = 0)
{
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s, ms), Qt::UTC);
}

} // namespace

// ---- Layouts ------------------------------------------------------------------

class SoapReaderLayout : public testing::TestWithParam<const char*>
{ };

// Runs once for each fixture in the suite below with identical expectations: whether a person is
// written in place or through references must make no difference to the result.
TEST_P(SoapReaderLayout, ReadsTheSamePersons)
{
    const auto result = ReadResponse<TOperationResultPersons>(Fixture(GetParam()), "GetPersons");
    EXPECT_TRUE(result.Success);
    EXPECT_FALSE(result.ServiceError.has_value());
    // Fatal, because the lines below index items 0 and 1 and would run past the end of a shorter
    // list.
    ASSERT_EQ(result.OperationResult.size(), 2);

    const TPersonData& first = result.OperationResult[0];
    EXPECT_EQ(first.Id, 12);
    EXPECT_EQ(first.LastName, QStringLiteral("Иванов"));
    EXPECT_EQ(first.FirstName, QStringLiteral("Пётр"));
    ASSERT_TRUE(first.BirthDate.has_value());
    EXPECT_EQ(*first.BirthDate, QDateTime(QDate(1980, 5, 17), QTime(0, 0), Qt::LocalTime));
    // This constructor stops at the terminating zero, so exactly three bytes are expected.
    EXPECT_EQ(first.Photo, QByteArray("\x01\x02\x03"));
    EXPECT_TRUE(first.IsInBlackList);

    const TPersonData& second = result.OperationResult[1];
    EXPECT_EQ(second.Id, 13);
    EXPECT_EQ(second.LastName, QStringLiteral("Сидорова"));
    // A string field has no separate state for "not given": it comes back empty. A date is an
    // optional and stays unset, and a flag falls back to false.
    EXPECT_TRUE(second.FirstName.isEmpty());
    EXPECT_FALSE(second.BirthDate.has_value());
    EXPECT_FALSE(second.IsInBlackList);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, SoapReaderLayout,
    testing::Values("persons_inline.xml", "persons_multiref_sibling.xml", "persons_multiref_inside.xml"));

TEST(SoapReader, ServiceInfoHasItsPayloadBeforeTheErrorPart)
{
    const auto result = ReadResponse<TOperationResultServiceInfo>(Fixture("service_info.xml"), "GetServiceInfo");
    // Success is false while the payload is still filled and checked below: a refusal does not
    // make the reader drop the record that came with it.
    EXPECT_FALSE(result.Success);
    ASSERT_TRUE(result.OperationResult.has_value());
    EXPECT_EQ(result.OperationResult->ServiceVersion, QStringLiteral("1.20.3"));
    ASSERT_TRUE(result.OperationResult->ServerTime.has_value());
    EXPECT_EQ(result.OperationResult->ServerTime->toUTC(), Utc(2021, 3, 15, 5, 30, 0, 500));
    EXPECT_EQ(ServiceErrorText(result.ServiceError), QStringLiteral("Нет лицензии (код ошибки: 17) license.dat"));

    // The same order on the way out; every other result puts the error part second.
    auto childNames = [](const std::string& xml) {
        // Parses the written text again and lists the children of the return element in document
        // order. Each name is followed by a space, hence the trailing space in the expected
        // strings.
        TSoapReader reader(xml);
        std::string names;
        for (pugi::xml_node c : reader.Child(reader.FirstBodyElement(), "return").children())
            names += std::string(LocalName(c)) + " ";
        return names;
    };
    // Both optional parts are set here so that each is written as a real element. The cars result
    // below leaves ServiceError unset, and its name is still expected, since an unset part is
    // written as nil and keeps its place.
    TOperationResultServiceInfo info;
    info.OperationResult = TServiceInfo();
    info.ServiceError = TServiceError();
    EXPECT_EQ(childNames(TSoapWriter("GetServiceInfoResponse").Add("return", info).ToString()),
        "Success OperationResult ServiceError ");
    EXPECT_EQ(childNames(TSoapWriter("GetCarsResponse").Add("return", TOperationResultCars()).ToString()),
        "Success ServiceError OperationResult ");
}

// ---- Scalars and absent values ------------------------------------------------

TEST(SoapReader, ScalarForms)
{
    // Each case gives the field elements to insert and a check on the person read from them. The
    // generic lambdas in the table all fit the one std::function type because it always passes a
    // const TPersonData.
    struct TCase {
        const char* Name;
        std::string Fields;
        std::function<void(const TPersonData&)> Check;
    };
    // 104 bytes make 140 base64 characters, just long enough to need one line break at the usual
    // width of 76.
    const QByteArray photo = QByteArray(100, '\x7f') + QByteArray("tail");
    QByteArray wrapped = photo.toBase64();
    // The step is 78 because each inserted CR LF shifts the rest by two. Here the break goes in at
    // 76, the text grows from 140 to 142, and the next position, 154, is past the end, so the loop
    // stops after one break.
    for (qsizetype at = 76; at < wrapped.size(); at += 78)
        wrapped.insert(at, "\r\n");
    // Points worth knowing in this table: blanks around a boolean are ignored, but a blank string
    // is kept as it is. Fraction digits beyond milliseconds are cut off, not rounded, so .1239999
    // gives 123. An offset is subtracted to reach UTC: 08:30+03:00 and 00:30-05:00 are both 05:30.
    // Text, CDATA and character references within one element are joined into a single string.
    const std::vector<TCase> cases = {
        { "boolean true", "<IsDismissed>true</IsDismissed>", [](auto& p) { EXPECT_TRUE(p.IsDismissed); } },
        { "boolean 1", "<IsDismissed> 1 </IsDismissed>", [](auto& p) { EXPECT_TRUE(p.IsDismissed); } },
        { "boolean false", "<IsDismissed>false</IsDismissed>", [](auto& p) { EXPECT_FALSE(p.IsDismissed); } },
        { "boolean 0", "<IsDismissed>0</IsDismissed>", [](auto& p) { EXPECT_FALSE(p.IsDismissed); } },
        { "dateTime without zone is local", "<ChangeTime>2021-03-15T08:30:00</ChangeTime>",
            [](auto& p) { EXPECT_EQ(p.ChangeTime, QDateTime(QDate(2021, 3, 15), QTime(8, 30), Qt::LocalTime)); } },
        { "dateTime with fraction and offset", "<ChangeTime>2021-03-15T08:30:00.123+03:00</ChangeTime>",
            [](auto& p) { EXPECT_EQ(p.ChangeTime->toUTC(), Utc(2021, 3, 15, 5, 30, 0, 123)); } },
        { "dateTime Z, long fraction", "<ChangeTime>2021-03-15T05:30:00.1239999Z</ChangeTime>",
            [](auto& p) { EXPECT_EQ(p.ChangeTime->toUTC(), Utc(2021, 3, 15, 5, 30, 0, 123)); } },
        { "dateTime negative offset", "<ChangeTime>2021-03-15T00:30:00-05:00</ChangeTime>",
            [](auto& p) { EXPECT_EQ(p.ChangeTime->toUTC(), Utc(2021, 3, 15, 5, 30)); } },
        { "base64 wrapped with CR LF", "<Photo>" + wrapped.toStdString() + "</Photo>",
            [photo](auto& p) { EXPECT_EQ(p.Photo, photo); } },
        { "absent, empty and nil fields", "<Status/><LastName xsi:nil=\"true\">x</LastName><BirthDate></BirthDate>",
            [](auto& p) {
                // An empty element reads as zero for an integer; it is not a malformed number.
                EXPECT_EQ(p.Status, 0);
                // The nil mark wins over the content: the "x" inside the element must not come
                // through.
                EXPECT_TRUE(p.LastName.isEmpty());
                EXPECT_FALSE(p.BirthDate.has_value());
                // Sex does not occur in the input at all, so this covers the absent field, next to
                // the empty and the nil ones.
                EXPECT_EQ(p.Sex, 0);
            } },
        { "text split by CDATA, markup escaped", "<LastName>a&amp;b<![CDATA[<c>]]>&#1078;</LastName>",
            [](auto& p) { EXPECT_EQ(p.LastName, QStringLiteral("a&b<c>ж")); } },
        { "blank string kept", "<MiddleName>  </MiddleName>",
            [](auto& p) { EXPECT_EQ(p.MiddleName, QStringLiteral("  ")); } },
        { "negative and signed integers", "<Sex>-2</Sex><RoomId>+7</RoomId>",
            [](auto& p) {
                EXPECT_EQ(p.Sex, -2);
                // A leading plus is a valid part of an xsd:int and must not be taken for a
                // malformed number.
                EXPECT_EQ(p.RoomId, 7);
            } },
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        c.Check(ReadPerson(c.Fields));
    }
}

TEST(SoapReader, AbsentPayloads)
{
    // The need argument is left at its default here, and the three answers without a record below
    // have to pass under it. Compare the required cases in the next test, where the same forms are
    // errors.
    auto person = [](const std::string& ret) {
        return ReadResponse<TOperationResultPersonData>(
            Envelope("<GetPersonByExternalIdResponse>" + ret + "</GetPersonByExternalIdResponse>"),
            "GetPersonByExternalId");
    };
    // No such person: a successful answer without the record, in each form.
    for (const char* payload : { "", "<OperationResult xsi:nil=\"true\"/>", "<OperationResult/>" }) {
        SCOPED_TRACE(payload);
        const auto r = person(std::string("<return><Success>true</Success>") + payload + "</return>");
        EXPECT_TRUE(r.Success);
        EXPECT_FALSE(r.OperationResult.has_value());
    }
    // Only an explicit false is a refusal; a refusal needs no payload.
    const auto refused = person("<return><Success>false</Success></return>");
    EXPECT_FALSE(refused.Success);
    // With no error part sent, the text keeps its fixed frame and the number and both texts around
    // it are blank. A caller cannot test this string for emptiness to learn whether the server
    // gave a reason.
    EXPECT_EQ(ServiceErrorText(refused.ServiceError), QStringLiteral(" (код ошибки: ) "));
    // Lists: empty reads as empty; nil record items are skipped.
    auto companies = [](const std::string& payload) {
        // The payload is required, yet the empty and nil lists below are accepted: for a list the
        // element itself is enough. A required single record is judged differently, since an empty
        // OperationResult counts as missing for AddPerson.
        return ReadResponse<TOperationResultCompanies>(Envelope("<SearchCompanyResponse><return><Success>true</Success>"
                                                           + payload + "</return></SearchCompanyResponse>"),
            "SearchCompany", TPayloadNeed::Required)
            .OperationResult;
    };
    EXPECT_TRUE(companies("<OperationResult/>").isEmpty());
    EXPECT_TRUE(companies("<OperationResult xsi:nil=\"true\"/>").isEmpty());
    const TCompanies some = companies(
        "<OperationResult><item xsi:nil=\"true\"/><item><Id>5</Id><Name>ООО Ромашка</Name></item></OperationResult>");
    // Two items were sent and the first is nil, so one remains and the company with Id 5 moves to
    // index 0. Fatal because of the indexing that follows.
    ASSERT_EQ(some.size(), 1);
    EXPECT_EQ(some[0].Id, 5);
    EXPECT_EQ(some[0].Name, QStringLiteral("ООО Ромашка"));
}

// An answer that lacks what the call must return is no verdict: it is unreadable.
TEST(SoapReader, AnswersWithoutWhatTheCallNeedsAreUnreadable)
{
    // Missing is the element name the message must end with; it also shows which check stopped the
    // reading.
    struct TCase {
        const char* Operation;
        std::string Return;
        TPayloadNeed Need;
        const char* Missing;
    };
    const TPayloadNeed optional = TPayloadNeed::Optional, required = TPayloadNeed::Required;
    // The return element and Success are needed even where the payload is optional. Success counts
    // as missing when it is empty or nil, even if "true" stands inside the nil element, so an
    // unclear answer can pass neither for a success nor for a refusal. Only with both present does
    // a required OperationResult decide.
    const std::vector<TCase> cases = {
        { "GetPersonByExternalId", "", optional, "return" },
        { "GetPersonByExternalId", "<return xsi:nil=\"true\"/>", optional, "return" },
        { "GetPersonByExternalId", "<return><OperationResult><Id>3</Id></OperationResult></return>", optional,
            "Success" },
        { "AddPerson", "<return><Success/><OperationResult><Id>3</Id></OperationResult></return>", required,
            "Success" },
        { "AddPerson", "<return><Success xsi:nil=\"true\">true</Success></return>", required, "Success" },
        { "AddPerson", "<return><Success>true</Success></return>", required, "OperationResult" },
        { "AddPerson", "<return><Success>true</Success><OperationResult/></return>", required, "OperationResult" },
        { "GetPersonCustomFields", "<return><Success>true</Success></return>", required, "OperationResult" },
        { "GetLoginToken", "<return><Success>true</Success></return>", required, "OperationResult" },
        { "GetLoginToken", "<return><Success>true</Success><OperationResult xsi:nil=\"true\"/></return>", required,
            "OperationResult" },
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Return);
        const std::string op = c.Operation;
        const std::string text = Envelope("<" + op + "Response>" + c.Return + "</" + op + "Response>");
        const TCaught caught = Catch([&] {
            // The result type is a template argument and cannot be looked up by name at run time,
            // so the operation picks it here. A case with a new result type needs its own branch;
            // otherwise it is read as a person.
            if (op == "GetPersonCustomFields")
                ReadResponse<TOperationResultPersonCustomFields>(text, op, c.Need);
            else if (op == "GetLoginToken")
                ReadResponse<TOperationResultString>(text, op, c.Need);
            else
                ReadResponse<TOperationResultPersonData>(text, op, c.Need);
        });
        EXPECT_EQ(caught.ClassName, E_SOAP_RESPONSE_ERROR);
        // The whole message is compared, so a change to its wording in the codec has to be made
        // here as well.
        EXPECT_EQ(
            caught.Message, QStringLiteral("Ответ сервера СКУД на %1 не содержит %2").arg(c.Operation, c.Missing));
    }
    // The references of a multi-reference answer are followed to Success and OperationResult.
    const auto viaHref = ReadResponse<TOperationResultString>(
        Envelope("<GetLoginTokenResponse><return href=\"#1\"/></GetLoginTokenResponse><r id=\"1\"><Success "
                 "href=\"#2\"/><OperationResult>tok</OperationResult></r><b id=\"2\">true</b>"),
        "GetLoginToken", required);
    // Traced: return points to #1, the element r. Its Success points on to #2, whose text is
    // "true", while OperationResult holds "tok" in place. Reading the token proves that both steps
    // were resolved before the check for missing parts.
    EXPECT_EQ(viaHref.OperationResult, QStringLiteral("tok"));
}

// ---- Unreadable answers -------------------------------------------------------

TEST(SoapReader, UnreadableAnswersThrow)
{
    // MessagePart is a fragment the message must contain, mostly the offending value, type or
    // element, so that a case cannot pass by failing for another reason.
    struct TCase {
        const char* Name;
        std::string Text;
        QString ClassName;
        const char* MessagePart;
    };
    const std::string inline_ = Fixture("persons_inline.xml");
    // Values are refused, never repaired: "12x" does not become 12, 30 February does not roll over
    // into March, the asterisk in the base64 is not skipped, and 2147483648 is one above the
    // largest int. Several of these answers have no Success element, so the bad value must be
    // reported ahead of the missing Success. The fault has to stay the last entry, because the
    // final check takes it with back().
    const std::vector<TCase> cases = {
        { "empty body", "", E_SOAP_RESPONSE_ERROR, "не является документом XML" },
        { "HTML page", "<html><body>Service Unavailable<br></body></html>", E_SOAP_RESPONSE_ERROR, "не является" },
        { "truncated", inline_.substr(0, inline_.size() / 2), E_SOAP_RESPONSE_ERROR, "не является документом XML" },
        { "not an envelope", "<GetPersonsResponse/>", E_SOAP_RESPONSE_ERROR, "Envelope" },
        { "envelope without body",
            R"(<S:Envelope xmlns:S="http://schemas.xmlsoap.org/soap/envelope/"><S:Header/></S:Envelope>)",
            E_SOAP_RESPONSE_ERROR, "Body" },
        { "answer to another operation", Envelope("<GetCarsResponse><return/></GetCarsResponse>"),
            E_SOAP_RESPONSE_ERROR, "GetPersonsResponse" },
        { "dangling reference", Envelope("<GetPersonsResponse><return href=\"#9\"/></GetPersonsResponse>"),
            E_SOAP_RESPONSE_ERROR, "#9" },
        { "reference loop", Envelope("<GetPersonsResponse><return id=\"a\" href=\"#a\"/></GetPersonsResponse>"),
            E_SOAP_RESPONSE_ERROR, "href" },
        { "bad integer",
            Envelope("<GetPersonsResponse><return><Success>true</Success><OperationResult><item><Id>12x</Id></item>"
                     "</OperationResult></return></GetPersonsResponse>"),
            E_SOAP_RESPONSE_ERROR, "Id: \"12x\"" },
        { "bad boolean", Envelope("<GetPersonsResponse><return><Success>yes</Success></return></GetPersonsResponse>"),
            E_SOAP_RESPONSE_ERROR, "xsd:boolean" },
        { "bad dateTime",
            Envelope("<GetPersonsResponse><return><OperationResult><item><BirthDate>2021-02-30T00:00:00</BirthDate>"
                     "</item></OperationResult></return></GetPersonsResponse>"),
            E_SOAP_RESPONSE_ERROR, "xsd:dateTime" },
        { "bad base64",
            Envelope("<GetPersonsResponse><return><OperationResult><item><Photo>AQ*D</Photo></item></OperationResult>"
                     "</return></GetPersonsResponse>"),
            E_SOAP_RESPONSE_ERROR, "xsd:base64Binary" },
        { "integer out of range",
            Envelope("<GetPersonsResponse><return><OperationResult><item><Id>2147483648</Id></item></OperationResult>"
                     "</return></GetPersonsResponse>"),
            E_SOAP_RESPONSE_ERROR, "xsd:int" },
        { "fault",
            Envelope("<S:Fault><faultcode>S:Server</faultcode><faultstring>Access denied</faultstring></S:Fault>"),
            E_SOAP_FAULT, "Access denied" },
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const TCaught caught = Catch([&] { ReadResponse<TOperationResultPersons>(c.Text, "GetPersons"); });
        // Compared as std::string so that a failure prints readable text.
        EXPECT_EQ(caught.ClassName.toStdString(), c.ClassName.toStdString());
        EXPECT_TRUE(caught.Message.contains(QString::fromUtf8(c.MessagePart))) << caught.Message.toStdString();
    }
    // For a fault the message is exactly the server's faultstring, with nothing put before or
    // after it; the loop above only checks that it is contained.
    EXPECT_EQ(Catch([&] { ReadResponse<TOperationResultPersons>(cases.back().Text, "GetPersons"); }).Message,
        QStringLiteral("Access denied"));
}

// A thousand references to one person with a long name and a photo, and to one
// long text: each value is decoded once and every copy shares its storage, so the
// answer costs about its own size, not a thousand times it.
TEST(SoapReader, ReferencedValuesAreDecodedOnceAndShared)
{
    const std::string name(64 * 1024, 'N');
    // 48 KiB encode to exactly 64 KiB of base64, so the name and the photo weigh the same in the
    // answer.
    const std::string photo = QByteArray(48 * 1024, '\x7f').toBase64().toStdString();
    std::string persons, texts;
    // Copying the name for each of the 1000 references would take about 128 MB, as a QString holds
    // two bytes per character here: 65536 * 2 * 1000.
    for (int i = 0; i < 1000; ++i) {
        persons += "<item href=\"#p\"/>";
        texts += "<item href=\"#t\"/>";
    }
    const auto result = ReadResponse<TOperationResultPersons>(
        Envelope("<GetPersonsResponse><return><Success>true</Success><OperationResult>" + persons
            + "</OperationResult></return></GetPersonsResponse><p id=\"p\"><Id>5</Id><LastName>" + name
            + "</LastName><Photo>" + photo + "</Photo></p>"),
        "GetPersons");
    ASSERT_EQ(result.OperationResult.size(), 1000);
    const TPersonData& first = result.OperationResult.front();
    EXPECT_EQ(first.LastName, QString::fromStdString(name));
    EXPECT_EQ(first.Photo, QByteArray(48 * 1024, '\x7f'));
    for (const TPersonData& p : result.OperationResult) {
        // Equal addresses prove shared storage, which equal contents would not. constData() must
        // be used and the list must stay const: non-const access would detach the copies and give
        // each its own buffer. ASSERT stops at the first mismatch instead of reporting up to a
        // thousand.
        ASSERT_EQ(p.LastName.constData(), first.LastName.constData());
        ASSERT_EQ(p.Photo.constData(), first.Photo.constData());
        ASSERT_EQ(p.Id, 5);
    }

    // The same rule for plain strings in a parameter list. Param looks under the operation
    // element, and the referenced text sits beside it in the body.
    const TSoapReader reader(Envelope("<Op><Filter>" + texts + "</Filter></Op><t id=\"t\">" + name + "</t>"));
    const auto list = reader.Param<TStrings>("Filter");
    ASSERT_EQ(list.size(), 1000);
    EXPECT_EQ(list.front(), QString::fromStdString(name));
    for (const QString& text : list)
        ASSERT_EQ(text.constData(), list.front().constData());
}

namespace
{

// Takes the reading steps one at a time instead of calling ReadResponse, because the byte counter
// belongs to the reader and has to be asked after the read. The decoded result itself is dropped.
// A refusal may come from the constructor or from a later step; the caller catches either.
template <class TResult> size_t DecodedBytes(const std::string& text, const char* operation)
{
    const TSoapReader reader(text);
    reader.Read<TResult>(reader.ResultElement(operation));
    return reader.DecodedBytes();
}

std::string Repeat(const std::string& part, int times)
{
    std::string out;
    // Reserved up front, as one caller appends two million parts.
    out.reserve(part.size() * size_t(times));
    for (int i = 0; i < times; ++i)
        out += part;
    return out;
}

// The second argument is placed after the response element, directly in the body, where the
// targets of href references are put.
std::string PersonsAnswer(const std::string& items, const std::string& beside = {})
{
    return Envelope("<GetPersonsResponse><return><Success>true</Success><OperationResult>" + items
        + "</OperationResult></return></GetPersonsResponse>" + beside);
}

} // namespace

// Answers built to cost far more than their bytes once read: each is refused
// before its values exist, or read at a cost bounded by its size; an honest
// large answer stays readable.
TEST(SoapReader, HostileAnswersCostAboutTheirSize)
{
    const std::string person = "<p id=\"p\"><Id>5</Id><LastName>Иванов</LastName></p>";
    const std::string longName(1 << 20, 'N');
    // Builds 3000 persons, each reached by its own reference and each taking its last name from
    // the one text #t. With a text of 1 MiB, separate copies would need about 3 GiB.
    std::string nested, nestedPersons;
    for (int i = 0; i < 3000; ++i) {
        nested += "<item href=\"#p" + std::to_string(i) + "\"/>";
        nestedPersons += "<p id=\"p" + std::to_string(i) + "\"><Id>1</Id><LastName href=\"#t\"/></p>";
    }
    // The counterpart to the hostile inputs: distinct persons with ordinary fields, written by the
    // real writer, so the text includes all its type attributes. Limits set too tight would refuse
    // this one.
    TOperationResultPersons honest;
    honest.Success = true;
    for (int i = 0; i < 4000; ++i) {
        TPersonData p;
        p.Id = i;
        p.LastName = QStringLiteral("Иванов-%1").arg(i);
        p.FirstName = QStringLiteral("Пётр");
        p.BirthDate = QDateTime(QDate(1980, 5, 17), QTime(0, 0));
        honest.OperationResult.append(p);
    }
    const auto persons
        = [](const std::string& text) { return DecodedBytes<TOperationResultPersons>(text, "GetPersons"); };
    const auto serviceInfo
        = [](const std::string& text) { return DecodedBytes<TOperationResultServiceInfo>(text, "GetServiceInfo"); };
    // Eight megabytes of text that would turn into two million XML nodes, each far larger in
    // memory than its four bytes.
    const std::string emptyElements = Repeat("<a/>", 2'000'000);
    struct TCase {
        const char* Name;
        std::string Text;
        std::function<size_t(const std::string&)> Read;
        const char* Refusal; // nullptr: readable
    };
    // Each refusal names its own limit, so the fragments show which guard must act: the number of
    // references, the amount of decoded data or the number of nodes. Adding an unused id for every
    // reference must not let the second case through. The apostrophe in the comment must not be
    // taken for an opening quote, which would hide the elements after it from the count. The long
    // shared text is legitimate and has to be read.
    const std::vector<TCase> cases = {
        { "many references to one person", PersonsAnswer(Repeat("<item href=\"#p\"/>", 200'000), person), persons,
            "ссылок href" },
        { "references to one person beside as many idle ids",
            PersonsAnswer(Repeat("<item href=\"#p\"/><x id=\"d\"/>", 60'000), person), persons, "прочитанные данные" },
        { "persons referring to one long text",
            Envelope("<GetPersonsResponse><return><Success>true</Success><OperationResult href=\"#list\"/></return>"
                     "</GetPersonsResponse><a id=\"list\">"
                + nested + "</a>" + nestedPersons + "<t id=\"t\">" + longName + "</t>"),
            persons, nullptr },
        { "empty elements in the service information",
            Envelope("<GetServiceInfoResponse><return><Success>true</Success><OperationResult>" + emptyElements
                + "</OperationResult></return></GetServiceInfoResponse>"),
            serviceInfo, "узлов XML" },
        { "empty elements after a comment with a quote",
            Envelope("<GetServiceInfoResponse><!-- don't --><return><Success>true</Success><OperationResult>"
                + emptyElements + "</OperationResult></return></GetServiceInfoResponse>"),
            serviceInfo, "узлов XML" },
        { "an honest answer of 4000 typed persons", TSoapWriter("GetPersonsResponse").Add("return", honest).ToString(),
            persons, nullptr },
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // Stays zero if the read throws; it is only looked at in the readable cases.
        size_t decoded = 0;
        const TCaught caught = Catch([&] { decoded = c.Read(c.Text); });
        if (c.Refusal) {
            EXPECT_EQ(caught.ClassName.toStdString(), QString(E_SOAP_RESPONSE_ERROR).toStdString());
            EXPECT_TRUE(caught.Message.contains(QString::fromUtf8(c.Refusal))) << caught.Message.toStdString();
        } else {
            // This is the class name Catch reports when the call did not throw.
            EXPECT_EQ(caught.ClassName.toStdString(), "(nothing thrown)") << caught.Message.toStdString();
            // The bound grows with the input. For the shared long text the answer is roughly 1.3
            // MB, which allows about 5 MB decoded; one copy per person would exceed that hundreds
            // of times over.
            EXPECT_LE(decoded, 4 * c.Text.size());
        }
    }
}

// ---- Writing ------------------------------------------------------------------

TEST(SoapWriter, EveryPersonFieldSurvivesTheRoundTrip)
{
    TPersonData p;
    int n = 1;
    // Distinct values, so a field written under another's name or lost shows.
    std::apply(
        [&](const auto&... field) {
            // Called for each member in the field table, so a field added there is covered without
            // touching this test. A member of a type not named below falls into the last branch
            // and must accept a QDateTime.
            auto fill = [&](auto& member) {
                using M = std::remove_reference_t<decltype(member)>;
                // Raised before use, so the first field gets n = 2: an int becomes 2007 and a date
                // 1992-03-03 02:02:02.002. Days stay within 1 to 28 to suit every month, but n
                // also serves as minute and second, so it has to stay below 60. Flags can only
                // alternate. The byte array is given its length of 8 because it starts with a zero
                // byte, and the string holds markup characters and a CR LF, which an XML parser
                // would shorten to LF if written bare.
                ++n;
                if constexpr (std::is_same_v<M, int>)
                    member = n * 1000 + 7;
                else if constexpr (std::is_same_v<M, bool>)
                    member = n % 2 == 0;
                else if constexpr (std::is_same_v<M, QString>)
                    member = QStringLiteral("поле %1 <&>\"' \r\n\t").arg(n);
                else if constexpr (std::is_same_v<M, QByteArray>)
                    member = QByteArray("\x00\xff\x10photo", 8).repeated(n);
                else
                    member = QDateTime(QDate(1990 + n, 1 + n % 12, 1 + n % 28), QTime(n % 24, n, n, n), Qt::LocalTime);
            };
            (fill(p.*(field.Member)), ...);
        },
        TRecordInfo<TPersonData>::Fields);

    const std::string sent
        = TSoapWriter("AddPerson").Add("PersonData", &p).Add("Token", QStringLiteral("t")).ToString();
    const TSoapReader reader(sent);
    const auto back = reader.Param<std::optional<TPersonData>>("PersonData");
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->LastName, p.LastName);
    EXPECT_EQ(back->Photo, p.Photo);
    EXPECT_EQ(back->ChangeTime, p.ChangeTime);
    // Writing the re-read person again and comparing the texts covers all fields at once: a value
    // the reader lost or changed would alter the second text. The three comparisons above check
    // directly that a string, a byte array and a date arrive.
    EXPECT_EQ(TSoapWriter("AddPerson").Add("PersonData", &*back).Add("Token", QStringLiteral("t")).ToString(), sent);
}

TEST(SoapWriter, ListsNilRecordsAndParametersReadBackOnTheServerSide)
{
    // The empty entry in the middle must keep its place. If it were skipped like a nil record, the
    // list read back would be one shorter and the comparison would fail.
    const TStrings filter { QStringLiteral("LastName=Иванов"), QString(), QStringLiteral("BirthDate=01.02.1990") };
    TOperationResultCars cars;
    cars.Success = true;
    cars.OperationResult = { TCarData { 1, "A", "B", "C", 2, "D" }, TCarData { 3, "E", "F", "G", 4, "H" } };
    // A typed null pointer, because the writer takes the type name from it: the nil element still
    // says xsi:type="NS2:TCarData".
    const TCarData* noCar = nullptr;
    const std::string xml = TSoapWriter("AddPersonCar")
                                .Add("Car", noCar)
                                .Add("Filter", filter)
                                .Add("Cars", cars)
                                .Add("Offset", -5)
                                .ToString();

    const TSoapReader reader(xml);
    EXPECT_EQ(LocalName(reader.FirstBodyElement()), "AddPersonCar");
    EXPECT_FALSE(reader.Param<std::optional<TCarData>>("Car").has_value());
    EXPECT_EQ(reader.Param<TStrings>("Filter"), filter);
    EXPECT_EQ(reader.Param<int>("Offset"), -5);
    const auto carsBack = reader.Param<TOperationResultCars>("Cars");
    EXPECT_TRUE(carsBack.Success);
    ASSERT_EQ(carsBack.OperationResult.size(), 2);
    EXPECT_EQ(carsBack.OperationResult[1].Vin, QStringLiteral("H"));
    // UserIndex and Vin are the last two values of the car, so a field lost or shifted before them
    // would show here.
    EXPECT_EQ(carsBack.OperationResult[1].UserIndex, 4);

    // The text itself is checked because reading back cannot vouch for the type attributes: the
    // hand-written answers in these tests have none and are read all the same. An unset record
    // must be written as a typed nil, and arrayType must carry the item count, here 2.
    EXPECT_NE(xml.find(R"(<Car xsi:type="NS2:TCarData" xsi:nil="true"/>)"), std::string::npos) << xml;
    EXPECT_NE(xml.find(R"(<Cars xsi:type="NS2:TOperationResultCars"><Success xsi:type="xsd:boolean">true</Success>)"
                       R"(<ServiceError xsi:type="NS2:TServiceError" xsi:nil="true"/>)"
                       R"(<OperationResult xsi:type="NS2:TCars" SOAP-ENC:arrayType="NS2:TCarData[2]">)"
                       R"(<item xsi:type="NS2:TCarData"><Id xsi:type="xsd:int">1</Id>)"),
        std::string::npos)
        << xml;
}

TEST(SoapWriter, DateTimeIsLocalTimeWithMillisecondsAndOffset)
{
    // Zone is a POSIX TZ string, whose sign is the reverse of the written offset: "MSK-3" is three
    // hours ahead of UTC and gives +03:00, "EST5" gives -05:00.
    struct TCase {
        const char* Zone;
        QDateTime Value;
        const char* Text;
    };
    // The first value is local time, so its wall clock 08:30 is kept and only gains the offset;
    // the others are moments to convert. For EST5, 03:04:05 on 2 January less five hours is
    // 22:04:05 on 1 January, so the date changes too. Milliseconds are written even when zero, and
    // a zero offset is written as Z.
    const std::vector<TCase> cases = {
        { "MSK-3", QDateTime(QDate(2021, 3, 15), QTime(8, 30), Qt::LocalTime), "2021-03-15T08:30:00.000+03:00" },
        { "MSK-3", Utc(2021, 3, 15, 5, 30, 0, 7), "2021-03-15T08:30:00.007+03:00" },
        { "UTC0", Utc(2021, 3, 15, 5, 30, 1, 250), "2021-03-15T05:30:01.250Z" },
        { "EST5", Utc(2021, 1, 2, 3, 4, 5), "2021-01-01T22:04:05.000-05:00" },
        { "IST-5:30", Utc(2021, 1, 1, 0, 0), "2021-01-01T05:30:00.000+05:30" },
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Zone);
        // Must come before the formatting and the parsing, since both depend on the local zone.
        TZoneScope zone(c.Zone);
        EXPECT_EQ(FormatXsdDateTime(c.Value), c.Text);
        const auto back = ParseXsdDateTime(c.Text);
        ASSERT_TRUE(back.has_value());
        // Compared as moments, because the parsed value need not have the same time specification
        // as the original.
        EXPECT_EQ(back->toUTC(), c.Value.toUTC());
    }
}

// ---- Dates across clock changes and the zone database's local mean time ----------

namespace
{

// Finds the first element with exactly this opening tag. One that is missing, or that has a
// further attribute such as xsi:nil, gives "(absent)", which then shows up in the failed
// comparison. The search ignores nesting, so the name must be unique in the message.
std::string Element(const std::string& xml, const std::string& name)
{
    const std::string open = "<" + name + " xsi:type=\"xsd:dateTime\">";
    const size_t at = xml.find(open);
    if (at == std::string::npos)
        return "(absent)";
    const size_t from = at + open.size();
    return xml.substr(from, xml.find('<', from) - from);
}

} // namespace

// Every set date reaches the envelope: a day whose midnight the clock skipped
// goes as the first time of that day, with the offset then in force; the zero
// dates carry the zone's standard offset, not local mean time.
TEST(SoapDates, AddPersonCarriesEveryDayInEveryZone)
{
    // The day is a bare QDate without a zone, so the table can be built before any zone is set.
    struct TCase {
        const char* Zone;
        QDate Birth;
        const char* BirthText;
    };
    // In Moscow on 1 April 1982 midnight does not exist, so the day is sent as 01:00 with the
    // summer offset +04:00. The rows without a jump are the control: 4 July 1985 keeps its
    // midnight under the same +04:00, and 1 April 1982 in Sao Paulo keeps it at -03:00. The 2018
    // row shows the same skip outside the former USSR.
    const TCase cases[] = {
        // Clocks went from 00:00 to 01:00 on 1 April 1981-1984 in the former USSR.
        { "Europe/Moscow", QDate(1981, 4, 1), "1981-04-01T01:00:00.000+04:00" },
        { "Europe/Moscow", QDate(1982, 4, 1), "1982-04-01T01:00:00.000+04:00" },
        { "Europe/Moscow", QDate(1984, 4, 1), "1984-04-01T01:00:00.000+04:00" },
        { "Europe/Moscow", QDate(1985, 7, 4), "1985-07-04T00:00:00.000+04:00" },
        { "Europe/Moscow", QDate(1900, 1, 1), "1900-01-01T00:00:00.000+03:00" },
        { "Asia/Yekaterinburg", QDate(1982, 4, 1), "1982-04-01T01:00:00.000+06:00" },
        { "Asia/Yekaterinburg", QDate(1900, 1, 1), "1900-01-01T00:00:00.000+05:00" },
        { "America/Sao_Paulo", QDate(2018, 11, 4), "2018-11-04T01:00:00.000-02:00" },
        { "America/Sao_Paulo", QDate(1982, 4, 1), "1982-04-01T00:00:00.000-03:00" },
        { "America/Sao_Paulo", QDate(1900, 1, 1), "1900-01-01T00:00:00.000-03:00" },
        { "UTC", QDate(1982, 4, 1), "1982-04-01T00:00:00.000Z" },
        { "UTC", QDate(1900, 1, 1), "1900-01-01T00:00:00.000Z" },
    };
    // The expected text for day number 0, which is 30 December 1899. A zone added to the table
    // above needs a row here as well, or its zero date goes unchecked.
    const struct {
        const char* Zone;
        const char* ArchivingText;
    } zero[] = {
        { "Europe/Moscow", "1899-12-30T00:00:00.000+03:00" },
        { "Asia/Yekaterinburg", "1899-12-30T00:00:00.000+05:00" },
        { "America/Sao_Paulo", "1899-12-30T00:00:00.000-03:00" },
        { "UTC", "1899-12-30T00:00:00.000Z" },
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(std::string(c.Zone) + " " + c.BirthText);
        // Set before the day is converted below: which midnights exist, and with what offset, is
        // decided at that conversion.
        TZoneScope zone(c.Zone);
        // Qt follows the zone (the days must be built under it, too).
        ASSERT_EQ(QTimeZone::systemTimeZoneId(), QByteArray(c.Zone));
        TPersonData p;
        // A whole day of the request model as the adapter sends it.
        p.BirthDate = QDateTimeFromDateTime(DateOf(EncodeDate(c.Birth.year(), c.Birth.month(), c.Birth.day())));
        p.DocumentIssueDate = p.BirthDate;
        // Zero is a date that has been set, not an absent one, so it must appear in the message.
        p.ArchivingTimeStamp = QDateTimeFromDateTime(0);
        const std::string xml = TSoapWriter("AddPerson").Add("PersonData", &p).ToString();
        EXPECT_EQ(Element(xml, "BirthDate"), c.BirthText);
        EXPECT_EQ(Element(xml, "DocumentIssueDate"), c.BirthText);
        for (const auto& z : zero) {
            if (std::string(z.Zone) == c.Zone) {
                EXPECT_EQ(Element(xml, "ArchivingTimeStamp"), z.ArchivingText);
            }
        }
    }
}

// A zone-less date-time from the server is only passed on: it goes back as it
// came, wall clock and no zone, even one the local clock skipped; meanwhile its
// moment is the local clock's (the first time after the gap). The server's zero
// date with its own offset keeps its moment.
TEST(SoapDates, ZonelessTimeGoesBackAsItCame)
{
    TZoneScope zone("Europe/Moscow");
    // The rest of the test rests on this gap: 00:00 on that day has to be an invalid local time.
    // Fatal, since the expectations below mean nothing if the zone is not in force.
    ASSERT_FALSE(QDateTime(QDate(1982, 4, 1), QTime(0, 0)).isValid()) << "Qt does not follow TZ";
    // The values cover a time inside the gap, the zero date without and with an offset, a skipped
    // midnight, and an ordinary time with a fraction.
    const TPersonData p = ReadPerson("<BirthDate>1982-04-01T00:30:15</BirthDate>"
                                     "<DocumentIssueDate>1899-12-30T00:00:00</DocumentIssueDate>"
                                     "<DocumentEndingDate>1899-12-30T00:00:00+03:00</DocumentEndingDate>"
                                     "<ArchivingTimeStamp>1982-04-01T00:00:00</ArchivingTimeStamp>"
                                     "<ChangeTime>2021-03-15T08:30:00.250</ChangeTime>");
    ASSERT_TRUE(p.ArchivingTimeStamp && p.ArchivingTimeStamp->isValid());
    // Used as a moment, the skipped 00:00 becomes 01:00, yet the same field is written below as
    // 00:00. The value therefore has to keep the original wall clock as well as a usable moment.
    EXPECT_EQ(p.ArchivingTimeStamp->toLocalTime(), QDateTime(QDate(1982, 4, 1), QTime(1, 0)));
    ASSERT_TRUE(p.ChangeTime.has_value());
    EXPECT_EQ(*p.ChangeTime, QDateTime(QDate(2021, 3, 15), QTime(8, 30, 0, 250)));
    const std::string xml = TSoapWriter("AddPersonCar").Add("Person", &p).Add("Token", QStringLiteral("t")).ToString();
    // No offset at the end, since none came in. Only the milliseconds are filled up, so the form
    // is normalized while the time stays the same.
    EXPECT_EQ(Element(xml, "ArchivingTimeStamp"), "1982-04-01T00:00:00.000");
    EXPECT_EQ(Element(xml, "BirthDate"), "1982-04-01T00:30:15.000");
    EXPECT_EQ(Element(xml, "DocumentIssueDate"), "1899-12-30T00:00:00.000");
    // The one value that arrived with an offset keeps it, while the same date and time without one
    // stays bare in DocumentIssueDate.
    EXPECT_EQ(Element(xml, "DocumentEndingDate"), "1899-12-30T00:00:00.000+03:00");
    EXPECT_EQ(Element(xml, "ChangeTime"), "2021-03-15T08:30:00.250");
}

// A set value the message cannot carry is an error, never left out silently.
TEST(SoapDates, UnrepresentableValueIsAnError)
{
    TPersonData p;
    // This sets the optional to an invalid date-time, which is different from leaving it unset: an
    // unset field would be no error.
    p.DocumentEndingDate = QDateTime();
    // ToString is not called, so the error has to come from Add itself, while the field name is
    // still known for the message.
    const TCaught caught = Catch([&] { TSoapWriter("AddPerson").Add("PersonData", &p); });
    EXPECT_EQ(caught.ClassName, QStringLiteral("ESoapRequestError"));
    EXPECT_TRUE(caught.Message.contains(QStringLiteral("DocumentEndingDate"))) << caught.Message.toStdString();

    // The far ends of the calendar are written, not refused.
    TZoneScope zone("UTC");
    // Years outside four digits keep their full form: 10000 takes five digits, and the year before
    // 1 is written as a sign with four digits.
    EXPECT_EQ(FormatXsdDateTime(QDateTime(QDate(10000, 1, 1), QTime(0, 0), Qt::UTC)), "10000-01-01T00:00:00.000Z");
    EXPECT_EQ(FormatXsdDateTime(QDateTime(QDate(-1, 12, 31), QTime(21, 0), Qt::UTC)), "-0001-12-31T21:00:00.000Z");
}

// Characters XML 1.0 does not allow would fault the call at the server: they are
// left out of the text; everything else arrives as it was.
TEST(SoapWriter, TextLeavesOutWhatXmlForbids)
{
    TPersonData p;
    // To be dropped: the controls 0x01 and 0x0B, the noncharacters FFFE and FFFF, and the two
    // surrogates D800 and DC00, which stand apart and form no pair. To be kept: the tab, the emoji
    // made of a proper surrogate pair, 0x7F, 0x85 and FFFD. Testing single UTF-16 units would not
    // do, as the emoji consists of surrogates too.
    p.LastName = QStringLiteral("И\x01в\tа\x0B") + QChar(0xFFFE) + QChar(0xFFFF) + QChar(0xD800) + QStringLiteral("н")
        + QChar(0xDC00) + QStringLiteral("ов") + QString::fromUcs4(U"\U0001F600") + QChar(0x7F) + QChar(0x85)
        + QChar(0xFFFD);
    // Nothing but a forbidden character, so the field ends up empty and must still give a readable
    // message.
    p.FirstName = QStringLiteral("\x1F");
    const std::string xml = TSoapWriter("AddPerson").Add("PersonData", &p).ToString();
    // XML 1.0 forbids these characters as numeric references as well, so escaping them would not
    // help. The kept ones are expected to be written directly too.
    EXPECT_EQ(xml.find("&#"), std::string::npos) << xml;
    const auto back = TSoapReader(xml).Param<std::optional<TPersonData>>("PersonData");
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->LastName,
        QStringLiteral("Ив\tанов") + QString::fromUcs4(U"\U0001F600") + QChar(0x7F) + QChar(0x85) + QChar(0xFFFD));
    EXPECT_EQ(back->FirstName, QString());
}
