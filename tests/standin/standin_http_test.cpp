// skud-standin over real HTTP on loopback: envelopes posted by hand (or written
// with the codec's writer), answers read back with the codec's reader.

#include "orion/password_digest.h"
#include "orion/soap_codec.h"
#include "standin/record_xml.h"
#include "standin/standin_options.h"
#include "tests/support/standin_process.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>
#include <httplib.h>

#include <functional>

using namespace NS_IOrionPro;
namespace Soap = NS_IOrionPro::Soap;

namespace
{

const QString USER = QStringLiteral("оператор");
// Six Cyrillic letters and then -1. The log-in test builds its question-mark variant with exactly
// six marks, so a change here must be followed there.
const QString PASSWORD = QStringLiteral("секрет-1");

// Status stays 0 when no HTTP answer arrived, which no real status can be confused with.
struct THttpAnswer {
    int Status = 0;
    std::string Body;
};

// Sends one envelope over a new client and checks nothing itself, so tests can use it for faults
// and malformed bodies as well. An empty action leaves the SOAPAction header out altogether.
THttpAnswer PostSoap(int port, const std::string& body, const std::string& action)
{
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(5);
    // A server that hangs ends the wait after 20 seconds, and the caller sees status 0 instead of
    // a test that never finishes.
    client.set_read_timeout(20);
    httplib::Headers headers;
    if (!action.empty())
        headers.emplace("SOAPAction", action);
    auto res = client.Post("/soap/IOrionPro", headers, body, "text/xml; charset=utf-8");
    return res ? THttpAnswer { res->status, res->body } : THttpAnswer {};
}

// Calls one operation with parameters written by fill; the answer must be a 200 result.
template <class R>
R Call(
    const TStandinProcess& standin, const char* op,
    const std::function<void(Soap::TSoapWriter&)>& fill = [](Soap::TSoapWriter&) {})
{
    // The same op names the request element, the SOAPAction header and the response to read, so
    // the three always agree. A test that needs them to differ has to use PostSoap.
    Soap::TSoapWriter writer(op);
    fill(writer);
    const THttpAnswer answer = PostSoap(standin.Port(), writer.ToString(), Soap::SoapAction(op));
    // A refusal by the service also comes with status 200 and Success false, so it passes here and
    // is left to the caller. The check is not an ASSERT because those macros cannot be used in a
    // function that returns a value.
    EXPECT_EQ(answer.Status, 200) << op << ": " << answer.Body;
    return Soap::ReadResponse<R>(answer.Body, op);
}

// Sends the digest of PASSWORD and returns the token. A refusal is recorded as a failure but does
// not stop the caller, so callers that depend on the token should check it, as the fixture does.
QString Login(const TStandinProcess& standin)
{
    const auto r = Call<TOperationResultString>(standin, "GetLoginToken",
        [](Soap::TSoapWriter& w) { w.Add("Login", USER).Add("Md5Passw", OrionPasswordDigest(PASSWORD)); });
    EXPECT_TRUE(r.Success) << ServiceErrorText(r.ServiceError).toStdString();
    return r.OperationResult;
}

// Gives a missing error a text of its own, so a comparison with an expected code fails readably
// instead of dereferencing an empty optional.
QString ErrorCode(const std::optional<TServiceError>& error)
{
    return error ? error->ErrorCode : QStringLiteral("<no error>");
}

// Tests rely on these values and their order: Pass is listed before Note, and the one seeded car
// is written as number;model;color and comes first in GetCars.
QStringList StandardArgs()
{
    return { "--user", USER, "--password", PASSWORD, "--custom-fields", "Pass,Note", "--seed-car",
        "A001AA;Газель;белый" };
}

// Gives the fields non-default values so that a lost or swapped one shows up in a comparison; the
// numeric ones run from 1 to 9, with only Sex repeating the 1. Id is left for the server to
// assign. The external identifier is a parameter because the server refuses a second person with
// the same non-empty one.
TPersonData FullPerson(const QString& externalId)
{
    const QDateTime day(QDate(1990, 2, 1), QTime(0, 0));
    TPersonData p;
    p.LastName = "Иванов";
    p.FirstName = "Иван";
    p.MiddleName = "Иванович";
    p.BirthDate = day;
    p.Company = "АО \"Морвен\"";
    // The angle brackets and the ampersand must be escaped in the request and again in the answer,
    // or the XML would break.
    p.Department = "ООО <Ромашка> & Ко";
    p.Position = "Водитель";
    p.CompanyId = 1;
    p.DepartmentId = 2;
    p.PositionId = 3;
    p.TabNum = "T-1";
    p.Phone = "+7 900 000-00-00";
    p.HomePhone = "22-22";
    p.Address = "г. Мурманск";
    // The bytes run from 0 to 255 and then from 0 to 43, so every byte value occurs, zero
    // included, and a photo handled as text would not come back intact.
    for (int i = 0; i < 300; ++i)
        p.Photo.append(char(i & 0xFF));
    p.AccessLevelId = 4;
    p.Status = 5;
    p.ContactIdIndex = 6;
    p.IsLockedDayCrossing = true;
    p.IsFreeShedule = true;
    p.ExternalId = externalId;
    p.AdditionalExternalId = "add-" + externalId;
    p.IsInArchive = true;
    p.DocumentType = 7;
    p.DocumentSerials = "4501";
    p.DocumentNumber = "123456";
    p.DocumentIssueDate = day.addYears(20);
    p.DocumentEndingDate = QDateTime(QDate(2099, 12, 31), QTime(0, 0));
    p.DocumentIsser = "ОВД";
    p.DocumentIsserCode = "510-001";
    p.Sex = 1;
    p.Birthplace = "Кола";
    p.EmailList = "a@example.org";
    // Day zero of Delphi's TDateTime, well before 1970: dates that early have to survive the round
    // trip as well.
    p.ArchivingTimeStamp = QDateTime(QDate(1899, 12, 30), QTime(0, 0));
    p.IsInBlackList = true;
    p.IsDismissed = true;
    p.BlackListComment = "нет";
    // The 123 milliseconds are there so that the time has a fraction to carry.
    p.ChangeTime = QDateTime(QDate(2024, 5, 6), QTime(7, 8, 9, 123));
    p.Itn = "510000000000";
    p.DismissedComment = "уволен";
    p.RoomId = 8;
    p.ExitGroupId = 9;
    p.ExitGroup = "Выход";
    return p;
}

// Returns the record as the server stored it, with its new Id. If the answer holds no record, a
// default person is returned, so the caller's later checks fail without an empty optional being
// read.
TPersonData AddPerson(const TStandinProcess& standin, const QString& token, const TPersonData& person)
{
    const auto r = Call<TOperationResultPersonData>(
        standin, "AddPerson", [&](Soap::TSoapWriter& w) { w.Add("PersonData", &person).Add("Token", token); });
    EXPECT_TRUE(r.Success) << ServiceErrorText(r.ServiceError).toStdString();
    return r.OperationResult.value_or(TPersonData());
}

class StandinHttp : public ::testing::Test
{
protected:
    TStandinProcess Standin { StandardArgs() };
    QString Token;

    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running, so the tests can use Standin
        // and Token without checking them again.
        ASSERT_TRUE(Standin.IsRunning());
        Token = Login(Standin);
        ASSERT_FALSE(Token.isEmpty());
    }
};

TEST_F(StandinHttp, WsdlNamesItsOwnEndpointAndTheOperations)
{
    httplib::Client client("127.0.0.1", Standin.Port());
    auto res = client.Get("/wsdl/IOrionPro");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(res->body.c_str()));
    const pugi::xml_node defs = doc.document_element();
    // pugixml returns an empty node when a lookup finds nothing and accepts further calls on it. A
    // missing service or port therefore ends as an empty address and a failed comparison, not a
    // crash.
    const pugi::xml_node port = defs.find_child_by_attribute("service", "name", "IOrionProservice")
                                    .find_child_by_attribute("port", "name", "IOrionProPort");
    EXPECT_EQ(QString::fromUtf8(port.child("soap:address").attribute("location").value()), Standin.SoapUrl());

    QStringList actions;
    // pugixml does not resolve namespaces, so soap:operation is matched as literal text, and the
    // WSDL has to use exactly that prefix.
    for (const pugi::xml_node op : defs.child("binding").children("operation"))
        actions << QString::fromUtf8(op.child("soap:operation").attribute("soapAction").value());
    // The exact count notices an operation that is added or lost, which the two samples below
    // would not.
    EXPECT_EQ(actions.size(), 17);
    EXPECT_TRUE(actions.contains("urn:OrionProIntf-IOrionPro#GetPersons"));
    EXPECT_TRUE(actions.contains("urn:OrionProIntf-IOrionPro#AddPersonCar"));
}

TEST_F(StandinHttp, LogInNeedsTheRightDigestAndEveryCallAGoodToken)
{
    struct TCase {
        QString Login;
        QString Md5;
        bool Success;
    };
    const TCase cases[] = {
        { USER, OrionPasswordDigest(PASSWORD), true },
        { USER, OrionPasswordDigest(PASSWORD).toLower(), true },
        { USER, OrionPasswordDigest(QString(6, QLatin1Char('?')) + "-1"),
            true }, // what the gateway sends for the Cyrillic letters
        { USER, OrionPasswordDigest("секрет-2"), false },
        { "другой", OrionPasswordDigest(PASSWORD), false },
        { USER, "", false },
    };
    for (const TCase& c : cases) {
        const auto r = Call<TOperationResultString>(
            Standin, "GetLoginToken", [&](Soap::TSoapWriter& w) { w.Add("Login", c.Login).Add("Md5Passw", c.Md5); });
        EXPECT_EQ(r.Success, c.Success) << c.Login.toStdString() << " " << c.Md5.toStdString();
        // A token is present exactly when the log-in succeeded.
        EXPECT_EQ(r.OperationResult.isEmpty(), !c.Success);
        if (!c.Success) {
            EXPECT_EQ(ErrorCode(r.ServiceError), "InvalidCredentials");
        }
    }

    // The same call is made with the session's token and with two others. Both of those must give
    // InvalidToken, in a normal result and not as a fault.
    for (const QString& token : { Token, QString("0123456789ABCDEF"), QString() }) {
        const auto r
            = Call<TOperationResultCars>(Standin, "GetCars", [&](Soap::TSoapWriter& w) { w.Add("Token", token); });
        EXPECT_EQ(r.Success, token == Token);
        if (token != Token) {
            EXPECT_EQ(ErrorCode(r.ServiceError), "InvalidToken");
        }
    }
}

TEST(StandinTokens, ExpireAfterTheirLifetimeUnlessRenewed)
{
    // With a lifetime of 2 seconds, the renewal at about 1.3 s moves the end to about 3.3 s. The
    // call at about 2.6 s then works only because of the renewal, and the one at about 4.8 s comes
    // too late.
    TStandinProcess standin(StandardArgs() + QStringList { "--token-lifetime", "2" });
    ASSERT_TRUE(standin.IsRunning());
    const QString token = Login(standin);
    auto extend = [&] {
        return Call<TOperationResultString>(
            standin, "ExtendTokenExpiration", [&](Soap::TSoapWriter& w) { w.Add("Token", token); });
    };
    auto cars = [&] {
        return Call<TOperationResultCars>(standin, "GetCars", [&](Soap::TSoapWriter& w) {
            w.Add("Token", token);
        }).Success;
    };

    QThread::msleep(1300);
    const auto renewed = extend();
    EXPECT_TRUE(renewed.Success);
    // Renewal returns the same token, so a client can go on using the one it holds.
    EXPECT_EQ(renewed.OperationResult, token);
    QThread::msleep(1300); // past the first lifetime, within the renewed one
    EXPECT_TRUE(cars());
    // Longer than a whole lifetime, so the token would be out of date even if the successful
    // GetCars just before had renewed it.
    QThread::msleep(2200);
    EXPECT_FALSE(cars());
    // A token that has run out cannot be renewed; the client has to log in again.
    EXPECT_EQ(ErrorCode(extend().ServiceError), "InvalidToken");
}

// Each body as it came, refused ones included: a benchmark posts them again.
TEST(StandinRecord, KeepsEveryRequestBodyWithItsOperation)
{
    QTemporaryDir dir;
    const QString file = dir.filePath("calls.rec");
    TStandinProcess standin(StandardArgs() + QStringList { "--record", file });
    ASSERT_TRUE(standin.IsRunning());
    Soap::TSoapWriter login("GetLoginToken");
    login.Add("Login", USER).Add("Md5Passw", OrionPasswordDigest(PASSWORD));
    // The exact text is kept because the recording is compared byte for byte at the end.
    const std::string first = login.ToString();
    ASSERT_EQ(PostSoap(standin.Port(), first, Soap::SoapAction("GetLoginToken")).Status, 200);
    // This body names no operation, so it is recorded under a dash. It is answered with status 500
    // and still has to appear in the file.
    const std::string second = "<not soap/>";
    EXPECT_EQ(PostSoap(standin.Port(), second, "").Status, 500);

    QFile recorded(file);
    ASSERT_TRUE(recorded.open(QIODevice::ReadOnly));
    // A record is the operation, a space, the body's length in bytes, a line feed and then the
    // body with nothing after it. Only the length tells where a body ends: the second record is "-
    // 11", a line feed and the 11 bytes of <not soap/>. The server is still running here, so both
    // records must already be in the file.
    EXPECT_EQ(recorded.readAll().toStdString(),
        "GetLoginToken " + std::to_string(first.size()) + "\n" + first + "- " + std::to_string(second.size()) + "\n"
            + second);
}

TEST_F(StandinHttp, OrganisationRecordsAreFoundByExactNameInCreationOrder)
{
    // Op is a parameter, but the answer is always read as a list of companies, so this helper
    // suits SearchCompany only.
    auto search = [&](const char* op, const QString& name) {
        return Call<TOperationResultCompanies>(
            Standin, op, [&](Soap::TSoapWriter& w) { w.Add("Name", name).Add("Token", Token); });
    };
    EXPECT_TRUE(search("SearchCompany", "ООО Ромашка").OperationResult.isEmpty());
    QList<int> ids;
    // Two companies may share a name. The address tells them apart, and their Ids are kept in
    // creation order for the comparison below.
    for (const char* address : { "Мурманск", "Кола" }) {
        const TCompany company { 0, "ООО Ромашка", address, "", 2 };
        const auto r = Call<TOperationResultCompany>(
            Standin, "CreateCompany", [&](Soap::TSoapWriter& w) { w.Add("Company", &company).Add("Token", Token); });
        ASSERT_TRUE(r.Success && r.OperationResult);
        ids << r.OperationResult->Id;
    }
    const auto found = search("SearchCompany", "ООО Ромашка");
    ASSERT_TRUE(found.Success);
    ASSERT_EQ(found.OperationResult.size(), 2);
    EXPECT_EQ(found.OperationResult[0].Id, ids[0]);
    EXPECT_EQ(found.OperationResult[1].Id, ids[1]);
    EXPECT_NE(ids[0], ids[1]);
    EXPECT_EQ(found.OperationResult[1].Address, "Кола");
    EXPECT_EQ(found.OperationResult[1].CompanyType, 2);
    // The search neither ignores letter case nor trims: lower case finds nothing, and neither does
    // the same name with a blank at the end.
    EXPECT_TRUE(search("SearchCompany", "ооо ромашка").OperationResult.isEmpty());
    EXPECT_TRUE(search("SearchCompany", "ООО Ромашка ").OperationResult.isEmpty());

    const TDepartment department { 0, "Склад", "", 7, 0 };
    const auto created = Call<TOperationResultDepartment>(Standin, "CreateDepartment",
        [&](Soap::TSoapWriter& w) { w.Add("Department", &department).Add("Token", Token); });
    ASSERT_TRUE(created.Success && created.OperationResult);
    const auto departments = Call<TOperationResultDepartments>(Standin, "SearchDepartment",
        [&](Soap::TSoapWriter& w) { w.Add("Name", QString("Склад")).Add("Token", Token); });
    ASSERT_EQ(departments.OperationResult.size(), 1);
    EXPECT_EQ(departments.OperationResult[0].Id, created.OperationResult->Id);
    EXPECT_EQ(departments.OperationResult[0].CompanyId, 7);

    const TPosition position { 0, "" }; // an empty name is a name like any other
    const auto pos = Call<TOperationResultPosition>(
        Standin, "CreatePosition", [&](Soap::TSoapWriter& w) { w.Add("Position", &position).Add("Token", Token); });
    ASSERT_TRUE(pos.Success && pos.OperationResult);
    const auto positions = Call<TOperationResultPositions>(
        Standin, "SearchPosition", [&](Soap::TSoapWriter& w) { w.Add("Name", QString()).Add("Token", Token); });
    ASSERT_EQ(positions.OperationResult.size(), 1);
    EXPECT_EQ(positions.OperationResult[0].Id, pos.OperationResult->Id);

    // The cast gives the null pointer a record type, so that Add knows what is being left out. The
    // answer is a normal result with an error code, not a fault.
    const auto nil = Call<TOperationResultCompany>(Standin, "CreateCompany",
        [&](Soap::TSoapWriter& w) { w.Add("Company", static_cast<const TCompany*>(nullptr)).Add("Token", Token); });
    EXPECT_FALSE(nil.Success);
    EXPECT_EQ(ErrorCode(nil.ServiceError), "ArgumentNull");
}

TEST_F(StandinHttp, PersonKeepsAllFieldsAndIsFoundByExternalId)
{
    const TPersonData sent = FullPerson("V-1");
    const TPersonData stored = AddPerson(Standin, Token, sent);
    EXPECT_GT(stored.Id, 0);
    TPersonData expected = sent;
    // The Id is the one field the server fills in; everything else must come back as sent.
    expected.Id = stored.Id;
    EXPECT_EQ(RecordToXml(stored), RecordToXml(expected));

    auto byId = [&](const QString& id, bool withoutPhoto) {
        return Call<TOperationResultPersonData>(Standin, "GetPersonByExternalId", [&](Soap::TSoapWriter& w) {
            w.Add("ExternalId", id).Add("WithoutPhoto", withoutPhoto).Add("Token", Token);
        });
    };
    const auto found = byId("V-1", false);
    ASSERT_TRUE(found.Success && found.OperationResult);
    EXPECT_EQ(RecordToXml(*found.OperationResult), RecordToXml(expected));
    // Asking for no photo empties that field only in the answer: the call just above returned it
    // in full.
    EXPECT_TRUE(byId("V-1", true).OperationResult->Photo.isEmpty());

    // Not finding anyone is a success with neither record nor error. V-1 exists, so v-1 shows that
    // letter case counts.
    for (const QString& unknown : { QString("V-2"), QString("v-1"), QString() }) {
        const auto none = byId(unknown, false);
        EXPECT_TRUE(none.Success) << unknown.toStdString();
        EXPECT_FALSE(none.OperationResult) << unknown.toStdString();
        EXPECT_FALSE(none.ServiceError) << unknown.toStdString();
    }

    // The same record is sent again. V-1 is already taken, so it is refused and no second person
    // appears.
    const auto duplicate = Call<TOperationResultPersonData>(
        Standin, "AddPerson", [&](Soap::TSoapWriter& w) { w.Add("PersonData", &sent).Add("Token", Token); });
    EXPECT_FALSE(duplicate.Success);
    EXPECT_EQ(ErrorCode(duplicate.ServiceError), "DuplicateExternalId");
    // Persons without an identifier are not duplicates of each other.
    AddPerson(Standin, Token, FullPerson(""));
    AddPerson(Standin, Token, FullPerson(""));
}

// An XML reader turns a raw CR into LF: the answers must carry it as a reference.
TEST_F(StandinHttp, CarriageReturnsComeBackAsSent)
{
    // Three placements are covered: CR followed by LF, a CR alone inside the text, and a CR as the
    // very last character, where trimming would lose it.
    TPersonData sent = FullPerson("CR-1");
    sent.Address = "Мурманск\r\nул. Ленина, 1";
    sent.BlackListComment = "одна\rстрока";
    sent.DismissedComment = "две\nстроки\r";
    const TPersonData added = AddPerson(Standin, Token, sent);
    const auto found = Call<TOperationResultPersonData>(Standin, "GetPersonByExternalId", [&](Soap::TSoapWriter& w) {
        w.Add("ExternalId", sent.ExternalId).Add("WithoutPhoto", true).Add("Token", Token);
    });
    ASSERT_TRUE(found.Success && found.OperationResult);
    // The answer to AddPerson and the later lookup are written separately, so both are checked.
    // Fields are compared one by one because the lookup was made without the photo and the full
    // records would differ.
    for (const TPersonData& back : { added, *found.OperationResult }) {
        EXPECT_EQ(back.Address, sent.Address);
        EXPECT_EQ(back.BlackListComment, sent.BlackListComment);
        EXPECT_EQ(back.DismissedComment, sent.DismissedComment);
    }
}

TEST_F(StandinHttp, GetPersonsMatchesEveryFilterEntryExactly)
{
    // The first and third persons differ only in the external identifier, so a filter that matches
    // one matches both. The second differs from them in having no middle name.
    TPersonData ivanov = FullPerson("P1");
    TPersonData noMiddle = FullPerson("P2");
    noMiddle.MiddleName.clear();
    TPersonData twin = FullPerson("P3");
    const int idIvanov = AddPerson(Standin, Token, ivanov).Id;
    const int idNoMiddle = AddPerson(Standin, Token, noMiddle).Id;
    const int idTwin = AddPerson(Standin, Token, twin).Id;

    auto filter = [](const QString& middle, const QString& birth, const QString& number) {
        return QStringList { "LastName=Иванов", "FirstName=Иван", "MiddleName=" + middle, "BirthDate=" + birth,
            "DocumentNumber=" + number, "DocumentSerials=4501" };
    };
    // Ids holds the expected persons in creation order. They are known only at run time, which is
    // why the cases are built after the three persons are added.
    struct TCase {
        const char* Name;
        QStringList Filter;
        int Offset;
        int Count;
        QList<int> Ids;
    };
    // An empty MiddleName is a condition and not a gap: with the other five entries unchanged it
    // finds only the second person. A count of 0 means no limit, while offset 1 with count 1 takes
    // just the second of the three.
    const TCase cases[] = {
        { "all six entries", filter("Иванович", "01.02.1990", "123456"), 0, 0, { idIvanov, idTwin } },
        { "empty patronymic", filter("", "01.02.1990", "123456"), 0, 0, { idNoMiddle } },
        { "other birth date", filter("Иванович", "02.02.1990", "123456"), 0, 0, {} },
        { "blank after number", filter("Иванович", "01.02.1990", "123456 "), 0, 0, {} },
        { "one entry", { "LastName=Иванов" }, 0, 0, { idIvanov, idNoMiddle, idTwin } },
        { "letter case", { "LastName=иванов" }, 0, 0, {} },
        { "no filter", {}, 0, 0, { idIvanov, idNoMiddle, idTwin } },
        { "offset and count", {}, 1, 1, { idNoMiddle } },
    };
    for (const TCase& c : cases) {
        const auto r = Call<TOperationResultPersons>(Standin, "GetPersons", [&](Soap::TSoapWriter& w) {
            w.Add("WithoutPhoto", true)
                .Add("Offset", c.Offset)
                .Add("Count", c.Count)
                .Add("Filter", c.Filter)
                .Add("IsEmployees", true)
                .Add("IsVisitors", true)
                .Add("Token", Token);
        });
        ASSERT_TRUE(r.Success) << c.Name;
        QList<int> ids;
        for (const TPersonData& p : r.OperationResult) {
            ids << p.Id;
            EXPECT_TRUE(p.Photo.isEmpty()) << c.Name;
        }
        EXPECT_EQ(ids, c.Ids) << c.Name;
    }

    // An entry that cannot be applied, whether for its unknown name or its missing equals sign,
    // makes the whole call fail. Skipping it would return more persons than were asked for.
    for (const QString& bad : { QString("Bogus=1"), QString("LastName") }) {
        const auto r = Call<TOperationResultPersons>(Standin, "GetPersons", [&](Soap::TSoapWriter& w) {
            w.Add("WithoutPhoto", true).Add("Offset", 0).Add("Count", 0).Add("Filter", QStringList { bad });
            w.Add("IsEmployees", true).Add("IsVisitors", true).Add("Token", Token);
        });
        EXPECT_FALSE(r.Success) << bad.toStdString();
        EXPECT_EQ(ErrorCode(r.ServiceError), "BadFilter");
    }
}

TEST_F(StandinHttp, CustomFieldsAreListedForEveryPersonAndSetByNameOrId)
{
    const int person = AddPerson(Standin, Token, FullPerson("C1")).Id;
    auto list = [&](int id) {
        return Call<TOperationResultPersonCustomFields>(
            Standin, "GetPersonCustomFields", [&](Soap::TSoapWriter& w) { w.Add("PersonId", id).Add("Token", Token); });
    };
    // Takes a pointer so that a test can also send no field at all.
    auto set = [&](int id, const TPersonCustomField* field) {
        return Call<TOperationResultPersonCustomField>(Standin, "SetPersonCustomFieldValue",
            [&](Soap::TSoapWriter& w) { w.Add("PersonId", id).Add("Field", field).Add("Token", Token); });
    };

    // A new person already has both configured fields, in the order of the command line and
    // without values.
    const auto fresh = list(person);
    ASSERT_TRUE(fresh.Success);
    ASSERT_EQ(fresh.OperationResult.size(), 2);
    EXPECT_EQ(fresh.OperationResult[0].Name, "Pass");
    EXPECT_EQ(fresh.OperationResult[1].Name, "Note");
    EXPECT_TRUE(fresh.OperationResult[0].Value.isEmpty());

    // With Id 0 the field is found by its name; the next one is found by its Id. Both ways must
    // reach the intended field, which the second listing confirms.
    const TPersonCustomField byName { 0, "Note", "примечание" };
    const auto written = set(person, &byName);
    ASSERT_TRUE(written.Success && written.OperationResult);
    EXPECT_EQ(written.OperationResult->Id, fresh.OperationResult[1].Id);
    const TPersonCustomField byId { fresh.OperationResult[0].Id, "", "77" };
    EXPECT_TRUE(set(person, &byId).Success);

    const auto after = list(person);
    EXPECT_EQ(after.OperationResult[0].Value, "77");
    EXPECT_EQ(after.OperationResult[1].Value, "примечание");
    // Another person's fields are untouched.
    EXPECT_TRUE(list(AddPerson(Standin, Token, FullPerson("C2")).Id).OperationResult[0].Value.isEmpty());

    // Field names are compared with letter case: Pass exists, pass does not.
    const TPersonCustomField wrongCase { 0, "pass", "1" };
    EXPECT_EQ(ErrorCode(set(person, &wrongCase).ServiceError), "UnknownCustomField");
    EXPECT_EQ(ErrorCode(set(person, nullptr).ServiceError), "ArgumentNull");
    // No person here has the Id 999. The field itself is a valid one, so NotFound can only refer
    // to the person.
    EXPECT_EQ(ErrorCode(set(999, &byName).ServiceError), "NotFound");
    EXPECT_EQ(ErrorCode(list(999).ServiceError), "NotFound");
}

TEST_F(StandinHttp, CarsAreListedAndALinkIsMadeOnce)
{
    const TPersonData person = AddPerson(Standin, Token, FullPerson("K1"));
    const TCarData car { 0, "КАМАЗ", "синий", "В777ВВ51", 0, "" };
    const auto added = Call<TOperationResultCar>(
        Standin, "AddCar", [&](Soap::TSoapWriter& w) { w.Add("Car", &car).Add("Token", Token); });
    ASSERT_TRUE(added.Success && added.OperationResult);

    const auto cars
        = Call<TOperationResultCars>(Standin, "GetCars", [&](Soap::TSoapWriter& w) { w.Add("Token", Token); });
    // The seeded car and the one just added.
    ASSERT_EQ(cars.OperationResult.size(), 2);
    EXPECT_EQ(cars.OperationResult[0].Number, "A001AA"); // the seeded one comes first
    EXPECT_EQ(cars.OperationResult[0].Model, "Газель");
    EXPECT_EQ(cars.OperationResult[1].Id, added.OperationResult->Id);
    EXPECT_EQ(cars.OperationResult[1].Color, "синий");

    auto link = [&](const TCarData* c, const TPersonData* p) {
        return Call<TOperationResultCar>(Standin, "AddPersonCar",
            [&](Soap::TSoapWriter& w) { w.Add("Car", c).Add("Person", p).Add("Token", Token); });
    };
    // Making the same link twice succeeds both times, and the dump below must still show it once.
    // A client may therefore repeat the call without checking first.
    EXPECT_TRUE(link(&*added.OperationResult, &person).Success);
    EXPECT_TRUE(link(&*added.OperationResult, &person).Success);
    EXPECT_EQ(ErrorCode(link(nullptr, &person).ServiceError), "ArgumentNull");
    // The person is a real one, so the error concerns the car, which is looked up by Id.
    const TCarData unknown { 999, "", "", "X", 0, "" };
    EXPECT_EQ(ErrorCode(link(&unknown, &person).ServiceError), "NotFound");

    const QString dump = Standin.Dump();
    EXPECT_EQ(dump.count("PersonCar "), 1) << dump.toStdString();
    EXPECT_TRUE(dump.contains(QString("PersonCar %1 %2\n").arg(person.Id).arg(added.OperationResult->Id)));
}

TEST_F(StandinHttp, DumpShowsSetFieldsCustomValuesAndCars)
{
    TPersonData p;
    p.LastName = "Петров";
    p.ExternalId = "D1";
    p.Photo = "abc";
    p.IsFreeShedule = true;
    p.BirthDate = QDateTime(QDate(1985, 3, 4), QTime(0, 0));
    p.Address = "Мурманск,\nул. Портовая"; // one line per field in the dump
    const int id = AddPerson(Standin, Token, p).Id;
    const TPersonCustomField pass { 0, "Pass", "77" };
    Call<TOperationResultPersonCustomField>(Standin, "SetPersonCustomFieldValue",
        [&](Soap::TSoapWriter& w) { w.Add("PersonId", id).Add("Field", &pass).Add("Token", Token); });

    const QString dump = Standin.Dump();
    // Cuts the dump at this person's heading, so that the checks below, above all the two for
    // absent text, do not look at what stands before it.
    const QString person = dump.mid(dump.indexOf(QString("Person %1\n").arg(id)));
    // BirthDate follows LastName directly, which shows that the first and middle names, never set
    // here, are left out and not printed empty.
    EXPECT_TRUE(
        person.startsWith(QString("Person %1\n  LastName: Петров\n  BirthDate: 1985-03-04T00:00:00.000").arg(id)))
        << dump.toStdString();
    EXPECT_TRUE(person.contains("  Photo: 3 bytes\n"));
    EXPECT_TRUE(person.contains("  IsFreeShedule: true\n"));
    EXPECT_TRUE(person.contains("  Address: Мурманск,\\nул. Портовая\n"));
    EXPECT_TRUE(person.contains("  ExternalId: D1\n"));
    EXPECT_TRUE(person.contains("  Custom Pass: 77\n"));
    EXPECT_FALSE(person.contains("Status:")); // 0 is not set
    // Note is configured for every person but has no value here, so the dump does not mention it.
    EXPECT_FALSE(person.contains("Custom Note"));
    EXPECT_TRUE(dump.contains("Car 1\n  Model: Газель\n  Color: белый\n  Number: A001AA\n")) << dump.toStdString();
}

TEST(StandinControl, RefusalsFaultsAndDelaysFollowTheRules)
{
    // The rule reads operation=code:description, and both parts come back in the ServiceError.
    TStandinProcess standin(StandardArgs() + QStringList { "--fail", "GetCars=E1:нет машин" });
    ASSERT_TRUE(standin.IsRunning());
    const QString token = Login(standin);
    auto cars = [&] {
        return Call<TOperationResultCars>(standin, "GetCars", [&](Soap::TSoapWriter& w) { w.Add("Token", token); });
    };
    const auto refused = cars();
    EXPECT_FALSE(refused.Success);
    ASSERT_TRUE(refused.ServiceError);
    EXPECT_EQ(refused.ServiceError->ErrorCode, "E1");
    EXPECT_EQ(refused.ServiceError->Description, "нет машин");

    // One control request may carry several rules, one to a line.
    ASSERT_TRUE(standin.Control("--fault AddCar=500\n--fault GetServiceInfo=200\n--delay SearchCompany=300"));
    // A fault can come with status 200 as well as 500, so a client has to look into the body and
    // not only at the status. The envelopes carry no parameters, because the rule answers in place
    // of the operation.
    for (const auto& [op, status] : { std::pair { "AddCar", 500 }, std::pair { "GetServiceInfo", 200 } }) {
        Soap::TSoapWriter w(op);
        const THttpAnswer a = PostSoap(standin.Port(), w.ToString(), Soap::SoapAction(op));
        EXPECT_EQ(a.Status, status) << op;
        QString fault;
        EXPECT_TRUE(Soap::TSoapReader(a.Body).IsFault(&fault)) << a.Body;
        EXPECT_TRUE(fault.contains(op)) << fault.toStdString();
    }
    QElapsedTimer timer;
    timer.start();
    EXPECT_TRUE(Call<TOperationResultCompanies>(standin, "SearchCompany", [&](Soap::TSoapWriter& w) {
        w.Add("Name", QString("x")).Add("Token", token);
    }).Success);
    // Only the lower bound is checked, since the time above 300 ms depends on the machine.
    EXPECT_GE(timer.elapsed(), 300);

    // The reset also lifts the GetCars rule given on the command line, not just those switched on
    // later: the call that was refused at the start now succeeds.
    ASSERT_TRUE(standin.ResetControl());
    EXPECT_TRUE(cars().Success);
    // Refused and faulted calls are counted like successful ones, while control requests are not
    // in the list.
    EXPECT_EQ(standin.Calls(),
        QStringList({ "GetLoginToken", "GetCars", "AddCar", "GetServiceInfo", "SearchCompany", "GetCars" }));
    standin.ClearCalls();
    EXPECT_TRUE(standin.Calls().isEmpty());

    httplib::Client client("127.0.0.1", standin.Port());
    auto bad = client.Post("/control", "--fault AddCar=404", "text/plain");
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 400);
}

TEST(StandinEnvelope, BadRequestsGetAFaultWithStatus500)
{
    TStandinProcess standin(StandardArgs());
    ASSERT_TRUE(standin.IsRunning());
    // The envelope is split around the body's content, so that a case can replace just the
    // operation and stay well formed elsewhere.
    const std::string head
        = R"(<?xml version="1.0"?><e:Envelope xmlns:e="http://schemas.xmlsoap.org/soap/envelope/"><e:Body>)";
    const std::string tail = "</e:Body></e:Envelope>";
    struct TCase {
        const char* Name;
        std::string Body;
        std::string Action;
        const char* FaultText;
    };
    // None of these cases logs in. In the last one the token x would not be valid either, yet the
    // answer is a fault and not an InvalidToken result, so the malformed 12a is rejected before
    // the token counts.
    const TCase cases[] = {
        { "not XML", "GetCars please", "", "Bad SOAP envelope" },
        { "no envelope", "<GetCars/>", "", "Bad SOAP envelope" },
        { "empty body", head + tail, "", "Bad SOAP envelope" },
        { "unknown operation", head + R"(<m:DeletePerson xmlns:m="urn:OrionProIntf-IOrionPro"/>)" + tail, "",
            "Unknown operation DeletePerson" },
        { "action of another operation", head + R"(<m:GetCars xmlns:m="urn:OrionProIntf-IOrionPro"/>)" + tail,
            Soap::SoapAction("AddCar"), "does not match" },
        { "malformed integer",
            head
                + R"(<m:GetPersonCustomFields xmlns:m="urn:OrionProIntf-IOrionPro"><PersonId>12a</PersonId>)"
                  R"(<Token>x</Token></m:GetPersonCustomFields>)"
                + tail,
            "", "" },
    };
    for (const TCase& c : cases) {
        const THttpAnswer a = PostSoap(standin.Port(), c.Body, c.Action);
        EXPECT_EQ(a.Status, 500) << c.Name;
        QString fault;
        // Even when the request was not XML, the answer must be an envelope the codec can read as
        // a fault.
        EXPECT_TRUE(Soap::TSoapReader(a.Body).IsFault(&fault)) << c.Name << ": " << a.Body;
        EXPECT_TRUE(fault.contains(QString::fromUtf8(c.FaultText))) << c.Name << ": " << fault.toStdString();
    }
}

TEST_F(StandinHttp, ReadsRequestsWithOtherPrefixesUntypedValuesAndReferences)
{
    // A client may name its prefixes freely, leave out xsi:type and send records by reference.
    const std::string body
        = R"(<?xml version="1.0" encoding="utf-8"?>)"
          R"(<soap:Envelope xmlns:soap="http://schemas.xmlsoap.org/soap/envelope/" xmlns:q="urn:OrionProIntf-IOrionPro")"
          R"( xmlns:t="urn:OrionProIntf"><soap:Body><q:CreateCompany><Company href="#c1"/><Token>)"
        + Token.toStdString()
        + R"(</Token></q:CreateCompany><t:TCompany id="c1"><Id>0</Id><Name>ООО &quot;Север&quot;</Name>)"
          R"(<CompanyType>3</CompanyType></t:TCompany></soap:Body></soap:Envelope>)";
    // The action is sent in quotes here, and the server has to match it with the operation all the
    // same. In the body, Company holds only a reference to c1, which stands after the operation,
    // so it can be resolved only once the whole Body has been read. The record leaves out the
    // address, which must not be an error.
    const THttpAnswer a = PostSoap(Standin.Port(), body, "\"urn:OrionProIntf-IOrionPro#CreateCompany\"");
    ASSERT_EQ(a.Status, 200) << a.Body;
    const auto created = Soap::ReadResponse<TOperationResultCompany>(a.Body, "CreateCompany");
    ASSERT_TRUE(created.Success && created.OperationResult) << a.Body;
    // The name was sent with its quotes as entities and must come back as plain text.
    EXPECT_EQ(created.OperationResult->Name, "ООО \"Север\"");
    EXPECT_EQ(created.OperationResult->CompanyType, 3);
}

TEST(StandinStyles, MultiReferenceAnswersCarryTheSameRecords)
{
    TPersonData person = FullPerson("S1");
    QString inlineAnswer;
    for (const char* style : { "inline", "multiref-sibling", "multiref-inside" }) {
        SCOPED_TRACE(style);
        // A new server for each style keeps this person the only one, so S1 is never a duplicate
        // and the list below has one item.
        TStandinProcess standin(StandardArgs() + QStringList { "--style", style, "--wrap-base64" });
        ASSERT_TRUE(standin.IsRunning());
        const QString token = Login(standin);
        AddPerson(standin, token, person);

        Soap::TSoapWriter w("GetPersons");
        w.Add("WithoutPhoto", false).Add("Offset", 0).Add("Count", 0).Add("Filter", QStringList());
        w.Add("IsEmployees", true).Add("IsVisitors", true).Add("Token", token);
        const THttpAnswer a = PostSoap(standin.Port(), w.ToString(), Soap::SoapAction("GetPersons"));
        ASSERT_EQ(a.Status, 200);
        const auto r = Soap::ReadResponse<TOperationResultPersons>(a.Body, "GetPersons");
        ASSERT_EQ(r.OperationResult.size(), 1);
        TPersonData expected = person;
        // The Id is taken from the answer, so this comparison covers everything except the Id.
        expected.Id = r.OperationResult[0].Id;
        EXPECT_EQ(RecordToXml(r.OperationResult[0]), RecordToXml(expected));

        // The photo (300 bytes: 400 Base64 characters) comes in wrapped lines.
        EXPECT_NE(a.Body.find("\r\n"), std::string::npos);
        // ReadResponse gives the same record for every layout, so the layout itself has to be
        // checked on the raw XML.
        const Soap::TSoapReader reader(a.Body);
        const pugi::xml_node response = reader.FirstBodyElement();
        // The element is found by its name without the prefix, so the check does not depend on the
        // prefix the server writes.
        const pugi::xml_node ret = response.find_child([](pugi::xml_node n) { return Soap::LocalName(n) == "return"; });
        int bodyElements = 0;
        // Counts the elements directly under Body; text and other nodes add 0.
        for (pugi::xml_node n = reader.Body().first_child(); n; n = n.next_sibling())
            bodyElements += n.type() == pugi::node_element;
        if (std::string(style) == "inline") {
            EXPECT_FALSE(ret.attribute("href"));
            EXPECT_EQ(bodyElements, 1);
        } else {
            EXPECT_STREQ(ret.attribute("href").value(), "#1");
            // return -> result record, the array, its one item: three referenced elements
            EXPECT_EQ(bodyElements, std::string(style) == "multiref-sibling" ? 4 : 1);
            // In the inside layout at least one referenced element comes before return, so a
            // reader cannot take the first child of the response for the result.
            EXPECT_EQ(ret.previous_sibling() ? 1 : 0, std::string(style) == "multiref-inside" ? 1 : 0);
        }
    }
}

} // namespace
