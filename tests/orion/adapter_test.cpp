// The adapter against the stand-in access-control server over real HTTP:
// log-in and renewal, lookups, persons, vehicles and whole requests.
#include "common/additional_fields.h"
#include "common/gateway_settings.h"
#include "common/log_manager.h"
#include "common/zayavka.h"
#include "orion/orion.h"
#include "orion/password_digest.h"
#include "platform/date_time.h"
#include "platform/errors.h"
#include "platform/settings_file.h"
#include "tests/support/dump_records.h"
#include "tests/support/standin_process.h"
#include "tests/support/test_support.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QMap>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

using namespace NS_IOrionPro;

// Readable failure messages for Qt strings.
void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}

// Lets a test run one step of the registrar without a whole request. The returned record belongs
// to the caller, and null means that the step produced none.
class TOrionTestAccess
{
public:
    static std::unique_ptr<TCompany> CompanyByName(TOrion& o, const QString& name)
    {
        return o.GetCompanyFromSkudByName(name);
    }
    static std::unique_ptr<TCompany> Company(TOrion& o, TVisitor* v) { return o.GetCompanyFromSkud(v); }
    static std::unique_ptr<TDepartment> Department(TOrion& o, TVisitor* v) { return o.GetDepartmentFromSkud(v); }
    static std::unique_ptr<TPosition> Position(TOrion& o, TVisitor* v) { return o.GetPositionFromSkud(v); }
    // Drops the Retry part, so a null person here may mean a refusal or a failed call. Tests that
    // need to tell them apart use Lookup.
    static std::unique_ptr<TPersonData> Person(TOrion& o, TVisitor* v) { return o.GetPersonDataFromSkud(v).Person; }
    // The person and the Retry of a failed call.
    static auto Lookup(TOrion& o, TVisitor* v) { return o.GetPersonDataFromSkud(v); }
    static std::unique_ptr<TPersonData> Extract(TOrion& o, TVisitor* v) { return o.ExtractPersonData(v); }
    static std::unique_ptr<TCarData> Car(TOrion& o, TTransport* t) { return o.GetTransportFromSkud(t); }
};

namespace
{

using A = TOrionTestAccess;

// Given both to the server on its command line and to the adapter in its settings file, so a
// default log-in is accepted.
const QString USER_NAME = QStringLiteral("gate");
// Characters above U+007F are sent as "?"; the stand-in stores the same digest.
const QString USER_PASSWORD = QStringLiteral("Pa$$-wörd-секрет");
// Start() writes no setting with this name, so the tests expect it as the adapter's own default
// for the parent company.
const QString PARENT_COMPANY = QStringLiteral("АО \"Морвен\"");

// Expected value for plain lines, with the attention flag off. Comparing whole TLoggedLine lists
// checks the text, the order and the flag together.
QList<TLoggedLine> Clear(const QStringList& texts)
{
    QList<TLoggedLine> out;
    for (const QString& t : texts)
        out.append({ t, false });
    return out;
}

// One stand-in server, one installation pointing at it, the log and the adapter.
class AdapterTest : public ::testing::Test
{
protected:
    // Declared first, so that even without TearDown() the server would be destroyed after the
    // adapter that calls it.
    std::unique_ptr<TStandinProcess> Standin;
    std::unique_ptr<TTestInstall> Install;
    std::unique_ptr<TLogManager> Log;
    std::unique_ptr<TLogCapture> Capture;
    std::unique_ptr<TOrion> Orion;

    // Starts the server with the extra arguments and builds the adapter with the extra settings.
    void Start(const QStringList& standinArgs = {}, const QString& orionIni = {}, const QString& settingsIni = {},
        const QByteArray& fieldsXml = {})
    {
        // The adapter goes before the server it talks to. The old server is then released before
        // the new one is constructed, since a plain assignment would start the second process
        // while the first was still running.
        StopAdapter();
        Standin.reset();
        Standin = std::make_unique<TStandinProcess>(
            QStringList { "--user", USER_NAME, "--password", USER_PASSWORD } + standinArgs);
        // An exception and not an assertion: a fatal assertion would return from this helper only,
        // and the test would go on with a null Orion.
        if (!Standin->IsRunning())
            throw std::runtime_error("skud-standin did not start");
        StartAdapter(Standin->WsdlUrl(), orionIni, settingsIni, fieldsXml);
    }

    // Used on its own when the adapter must point at some other address. It leaves Standin alone,
    // so a server that is already running keeps its records and its list of calls.
    void StartAdapter(const QString& wsdl, const QString& orionIni = {}, const QString& settingsIni = {},
        const QByteArray& fieldsXml = {})
    {
        StopAdapter();
        // orionIni lands in the [orion] section and settingsIni in [settings], so an option passed
        // in the wrong argument ends up in the wrong section. All five values go through one arg()
        // call, which replaces them in a single pass: a "%1" inside a value is not taken for a
        // placeholder.
        Install = std::make_unique<TTestInstall>(QStringLiteral("[orion]\nusername=%1\npassword=%2\ndef_wsdl=%3\n%4\n"
                                                                "[settings]\n%5\n")
                                                     .arg(USER_NAME, USER_PASSWORD, wsdl, orionIni, settingsIni));
        if (!fieldsXml.isEmpty())
            Install->WriteFile("additional_fields.xml", fieldsXml);
        Log = std::make_unique<TLogManager>();
        // The settings object is given no path, so the installation must be in place before it is
        // made. Both settings structures are read from this one object.
        const TSettingsFile ini;
        Orion = std::make_unique<TOrion>(Log.get(), TOrionSettings::Read(ini), TGatewaySettings::Read(ini));
        Capture = std::make_unique<TLogCapture>(*Log);
    }

    // In this order: the capture listens to the log, the installation outlives the log.
    void StopAdapter()
    {
        Capture.reset();
        Orion.reset();
        Log.reset();
        Install.reset();
    }

    void TearDown() override
    {
        // One test also calls this directly between two rounds. Resetting an empty pointer does
        // nothing, so the later call by GoogleTest is harmless.
        StopAdapter();
        Standin.reset();
    }

    // Logs in and forgets what that logged and called.
    void LogIn()
    {
        // On failure this returns from the helper only, and the calling test continues. Clearing
        // lines and calls afterwards lets a test compare exact lists that hold nothing of the
        // log-in.
        ASSERT_TRUE(Orion->Auth()) << Capture->Texts().join("\n").toStdString();
        Capture->Clear();
        Standin->ClearCalls();
    }

    QList<TLoggedLine> Lines() const { return Capture->Lines(); }
    QStringList Texts() const { return Capture->Texts(); }
    // Asks the server anew at each call. A dump kept in a variable does not show what later
    // requests add.
    TStandinDump Dump() const { return TStandinDump::Parse(Standin->Dump()); }
    // One string may hold several options, one per line. An option acts on repeated calls of its
    // operation and not just the next one, so tests call ResetControl() before they expect normal
    // answers again.
    void Control(const QString& options) { ASSERT_TRUE(Standin->Control(options)) << options.toStdString(); }

    // A request valid until next year, with no visitors yet.
    std::unique_ptr<TZayavka> NewRequest()
    {
        auto z = std::make_unique<TZayavka>(Log.get());
        z->PassType = "Разовый";
        z->TimeType = "one";
        z->AppNo = "77";
        z->PeriodOf = Today();
        z->PeriodTo = Today() + 365;
        return z;
    }

    // The defaults describe one fixed person, so a test changes only what it is about. Visitors
    // made with different identifiers but the same last name share their personal data, and the
    // search by personal data then finds one for the other. The document "45 06 123456" is sent as
    // series "4506" and number "123456".
    TVisitor* AddVisitor(TZayavka& z, const QString& id, const QString& lastName)
    {
        auto* v = new TVisitor(Log.get(), &z);
        v->Id = id;
        v->LastName = lastName;
        v->FirstName = "Иван";
        v->MiddleName = "Петрович";
        v->DateOfBirth = EncodeDate(1980, 5, 17);
        v->CodeofState = "643";
        v->DocumentNo = "45 06 123456";
        v->DateOfIssue = EncodeDate(2005, 6, 1);
        // The zero date means that no expiry was given; the person record then gets 31.12.2099.
        v->DateOfExpire = z.ZeroDate;
        v->OrgName = "ООО Ромашка";
        v->OrgInn = "7701234567";
        v->Position = "Стропальщик";
        return v;
    }

    TTransport* AddVehicle(
        TVisitor* v, const QString& number, const QString& mark = "КАМАЗ", const QString& model = "5490")
    {
        auto* t = new TTransport(Log.get(), v);
        t->Number = number;
        t->Mark = mark;
        t->Model = model;
        t->Color = "синий";
        // The order of appending matters to tests that compare calls, because the registrar works
        // through a visitor's vehicles from the last to the first.
        v->Transports.append(t);
        return t;
    }
};

// The parameter is an expression: quoted text and names of values joined by "+". For request 77
// and a visitor called Иванов it gives "№ 77 Иванов". The id has to equal the name of a custom
// field on the server, so tests using it start the server with a field called "Пропуск".
const QByteArray ONE_FIELD = R"(<fields>
  <field><id>Пропуск</id><target>staff</target><param>'№ ' + zayavka_app_no + ' ' + visitor_last_name</param></field>
</fields>)";

// ---- log-in and renewal ---------------------------------------------------------

TEST_F(AdapterTest, LogInFindsOrCreatesTheParentCompany)
{
    // By default, visitors' organisations are kept as departments, and these need a parent
    // company. The server starts with no companies, so this log-in searches for the parent, finds
    // nothing and creates it, which accounts for the fifth line and the fourth call.
    Start();
    ASSERT_TRUE(Orion->Auth());
    const auto lines = Lines();
    ASSERT_EQ(lines.size(), 5) << Texts().join("\n").toStdString();
    EXPECT_EQ(lines[0], (TLoggedLine { "Адрес сервиса СКУД: " + Standin->SoapUrl() + " (из документа WSDL)", false }));
    EXPECT_EQ(lines[1], (TLoggedLine { "Версия СКУД: 1.0.0", false }));
    EXPECT_EQ(lines[2], (TLoggedLine { "Пользователь: gate", false }));
    // Only the beginning is compared, because the token is new at each log-in and the line does
    // not show it in full.
    EXPECT_TRUE(lines[3].Text.startsWith("Токен авторизации: ")) << lines[3].Text.toStdString();
    EXPECT_FALSE(lines[3].Attention);
    EXPECT_EQ(lines[4], (TLoggedLine { "Добавили организацию " + PARENT_COMPANY + " в СКУД", false }));
    EXPECT_FALSE(Orion->AuthToken.isEmpty());
    // Zero is the Id of the placeholder that stands there until a parent company is known.
    EXPECT_NE(Orion->ParentCompany->Id, 0);
    EXPECT_EQ(Orion->ParentCompany->Name, PARENT_COMPANY);
    EXPECT_EQ(Standin->Calls(), (QStringList { "GetServiceInfo", "GetLoginToken", "SearchCompany", "CreateCompany" }));

    // the second log-in finds it and takes a new token
    const QString firstToken = Orion->AuthToken;
    const int parentId = Orion->ParentCompany->Id;
    Capture->Clear();
    Standin->ClearCalls();
    ASSERT_TRUE(Orion->Auth());
    // One line less than before: the company is found this time, so there is no line about adding
    // it and no CreateCompany call.
    EXPECT_EQ(Texts().size(), 4);
    EXPECT_EQ(Orion->ParentCompany->Id, parentId);
    EXPECT_NE(Orion->AuthToken, firstToken);
    EXPECT_EQ(Standin->Calls(), (QStringList { "GetServiceInfo", "GetLoginToken", "SearchCompany" }));
}

// When organisations are kept as companies, no parent is needed and the log-in ends after the
// token. ParentCompany is then still an object and not null: a placeholder with Id 0 and an empty
// name.
TEST_F(AdapterTest, OrganisationsModeLogInLeavesOrganisationsAlone)
{
    Start({}, "use_departmens_as_companies=0");
    ASSERT_TRUE(Orion->Auth());
    EXPECT_EQ(Texts().size(), 4);
    EXPECT_EQ(Orion->ParentCompany->Id, 0);
    EXPECT_EQ(Orion->ParentCompany->Name, "");
    EXPECT_EQ(Standin->Calls(), (QStringList { "GetServiceInfo", "GetLoginToken" }));
}

TEST_F(AdapterTest, LogInRefusals)
{
    struct Case {
        QString Control;
        QList<TLoggedLine> Tail; // the last lines of the log-in
        // The token is taken before the parent company is looked up. A refusal in the company step
        // therefore makes Auth() return false while AuthToken is already filled, so a non-empty
        // token alone does not mean that the log-in succeeded.
        bool TokenHeld;
    };
    // The cases follow the order of the calls in a log-in, each stopping it one step further on.
    // None of them creates the company, so the server still has none when the CreateCompany case
    // needs the search to come back empty.
    const QList<Case> cases = {
        { "--fail GetServiceInfo=E1:Нет базы",
            { { "Ошибка подключения к СКУД - код ошибки: E1, описание ошибки: Нет базы, подробно:", true } }, false },
        { "--fail GetLoginToken=E2:Неверный пароль",
            { { "Ошибка подключения к СКУД - Неверный пароль (код ошибки: E2)", true } }, false },
        { "--fail SearchCompany=E3:Поиск запрещен",
            { { "Ошибка получения списка организаций из СКУД по запросу " + PARENT_COMPANY
                      + " - Поиск запрещен (код ошибки: E3)",
                  true },
                { "Не удалось определить родительскую организацию для добавления подразделений", true } },
            true },
        { "--fail CreateCompany=E4:Нет прав",
            { { "Ошибка добавления организации в СКУД - Нет прав (код ошибки: E4)", true },
                { "Не удалось определить родительскую организацию для добавления подразделений", true } },
            true },
    };
    Start();
    for (const Case& c : cases) {
        // Without this, a token from an earlier case would be mistaken for one taken in this case.
        Orion->AuthToken.clear();
        // Each case its own incident: the same failure again would be no news.
        Orion->Incidents.ConnectionBack();
        Standin->ResetControl();
        Control(c.Control);
        Capture->Clear();
        EXPECT_FALSE(Orion->Auth()) << c.Control.toStdString();
        const auto lines = Lines();
        // How many lines come before the refusal depends on how far the log-in got, so only the
        // tail is compared. The size is checked first because the position passed to mid() would
        // otherwise be negative.
        ASSERT_GE(lines.size(), c.Tail.size());
        EXPECT_EQ(lines.mid(lines.size() - c.Tail.size()), c.Tail) << c.Control.toStdString();
        EXPECT_EQ(!Orion->AuthToken.isEmpty(), c.TokenHeld) << c.Control.toStdString();
        EXPECT_EQ(Orion->ParentCompany->Id, 0); // the placeholder stays
    }
}

TEST_F(AdapterTest, WrongPasswordIsRefusedByTheServer)
{
    Start();
    // Changed in the adapter alone, after the start; the server keeps the right password. The
    // refusal is thus the server's own answer and not one set up through Control().
    Orion->Password = "wrong";
    EXPECT_FALSE(Orion->Auth());
    // The address, the version and the user name come first, since the service information is read
    // before the password is checked.
    ASSERT_EQ(Texts().size(), 4);
    EXPECT_TRUE(Lines()[3].Attention);
    EXPECT_TRUE(Texts()[3].startsWith("Ошибка подключения к СКУД - ")) << Texts()[3].toStdString();
}

TEST_F(AdapterTest, ChannelFailuresDuringLogIn)
{
    // nothing listens any more at the port of a server that has stopped
    int closedPort = 0;
    {
        // This server is started only to learn a port number. It stops at the end of the block,
        // leaving a port where a connection is refused.
        TStandinProcess gone;
        ASSERT_TRUE(gone.IsRunning());
        closedPort = gone.Port();
    }
    StartAdapter(QStringLiteral("http://127.0.0.1:%1/wsdl/IOrionPro").arg(closedPort));
    EXPECT_FALSE(Orion->Auth());
    // The address is taken from the WSDL. When that cannot be fetched there is no address to
    // report, so the error is the only line.
    ASSERT_EQ(Lines().size(), 1);
    EXPECT_TRUE(Lines()[0].Attention);
    EXPECT_TRUE(Texts()[0].startsWith("Ошибка подключения к сервису СКУД через SOAP - ")) << Texts()[0].toStdString();
    EXPECT_TRUE(Texts()[0].endsWith(")"));

    // a SOAP fault in the middle of the log-in
    Start({ "--fault", "GetLoginToken=500" });
    // GetServiceInfo has already been answered here, so three ordinary lines come before the
    // error. A fault is an exception in the adapter and is reported as a connection error with its
    // class name at the end, unlike a refusal, which carries the server's error code.
    EXPECT_FALSE(Orion->Auth());
    const auto lines = Lines();
    ASSERT_EQ(lines.size(), 4);
    EXPECT_TRUE(lines[3].Attention);
    EXPECT_TRUE(lines[3].Text.startsWith("Ошибка подключения к сервису СКУД через SOAP - "));
    EXPECT_TRUE(lines[3].Text.endsWith("(ESoapFault)")) << lines[3].Text.toStdString();
}

// A settings file carried over from an existing installation keeps working:
// its def_url (the loopback default) is ignored, endpoint_url overrides the
// WSDL's address, and each log-in says where the calls go.
TEST_F(AdapterTest, EndpointFromTheWsdlOrEndpointUrl)
{
    // Nothing is expected to listen at this port, so if def_url were used for the calls, the
    // log-in below would fail.
    const QString deadSoap = QStringLiteral("http://127.0.0.1:%1/soap/IOrionPro").arg(FreeLoopbackPort());
    Start({}, "def_url=" + deadSoap);
    ASSERT_TRUE(Orion->Auth()) << Texts().join("\n").toStdString();
    EXPECT_EQ(
        Lines()[0], (TLoggedLine { "Адрес сервиса СКУД: " + Standin->SoapUrl() + " (из документа WSDL)", false }));

    // A WSDL that names an address this machine cannot reach.
    const QString deadWsdl = QStringLiteral("http://127.0.0.1:%1/wsdl/IOrionPro").arg(FreeLoopbackPort());
    // Only the adapter is rebuilt; the server from the first half keeps running and its address is
    // still valid. The log-in can succeed only if the calls do not depend on reading this WSDL.
    StartAdapter(deadWsdl, "endpoint_url=" + Standin->SoapUrl());
    Standin->ClearCalls();
    ASSERT_TRUE(Orion->Auth()) << Texts().join("\n").toStdString();
    ASSERT_TRUE(Orion->Auth());
    const QStringList texts = Texts();
    // Two log-ins give two such lines: the address is reported each time and not just at the first
    // use.
    EXPECT_EQ(texts.count("Адрес сервиса СКУД: " + Standin->SoapUrl() + " (из настройки endpoint_url)"), 2)
        << texts.join("\n").toStdString();
    EXPECT_EQ(Standin->Calls().count("GetServiceInfo"), 2);
}

TEST_F(AdapterTest, RenewalKeepsTheTokenOrReportsTheRefusalWithoutLoggingIn)
{
    Start();
    LogIn();
    const QString token = Orion->AuthToken;
    // A successful renewal prolongs the same token and writes nothing to the log.
    EXPECT_TRUE(Orion->ExtendTokenExpiration());
    EXPECT_EQ(Orion->AuthToken, token);
    EXPECT_TRUE(Orion->TokenGood());
    EXPECT_TRUE(Lines().isEmpty());
    EXPECT_EQ(Standin->Calls(), QStringList { "ExtendTokenExpiration" });

    // refused: one plain line, the token is not good, and the log-in is the caller's
    Standin->ClearCalls();
    Control("--fail ExtendTokenExpiration=Expired:Токен истек");
    EXPECT_FALSE(Orion->ExtendTokenExpiration());
    // The line is plain because a refused renewal is followed by a new log-in, which the caller
    // starts. Only a call that fails, as further down, gets the attention flag.
    EXPECT_EQ(Lines(), Clear({ "Ошибка продления токена авторизации - Токен истек (код ошибки: Expired)" }));
    EXPECT_FALSE(Orion->TokenGood());
    // The old value is still there although TokenGood() is false. Code that wants to know whether
    // requests can be sent has to ask TokenGood() and not look for an empty AuthToken.
    EXPECT_EQ(Orion->AuthToken, token);
    EXPECT_EQ(Standin->Calls(), QStringList { "ExtendTokenExpiration" });
    // Renewals are still being refused at this point. A log-in does not use that call, so it
    // succeeds and brings a different token.
    ASSERT_TRUE(Orion->Auth());
    EXPECT_TRUE(Orion->TokenGood());
    EXPECT_NE(Orion->AuthToken, token);

    // the call failed: an attention line, the token is not good either
    Standin->ResetControl();
    Control("--fault ExtendTokenExpiration=500");
    Capture->Clear();
    EXPECT_FALSE(Orion->ExtendTokenExpiration());
    EXPECT_FALSE(Orion->TokenGood());
    ASSERT_EQ(Lines().size(), 1);
    EXPECT_TRUE(Lines()[0].Attention);
    EXPECT_TRUE(Texts()[0].startsWith("Ошибка продления токена авторизации - "));
    EXPECT_TRUE(Texts()[0].endsWith("(ESoapFault)"));
}

// Goes through the paths that handle credentials: a log-in, a refused renewal, a second log-in, a
// failed renewal and a log-in with a wrong password. Only then is the log file searched, so the
// lines of each of these are covered.
TEST_F(AdapterTest, SecretsNeverReachTheLogFile)
{
    Start();
    ASSERT_TRUE(Orion->Auth());
    const QString firstToken = Orion->AuthToken;
    Control("--fail ExtendTokenExpiration=Expired:Токен истек");
    ASSERT_FALSE(Orion->ExtendTokenExpiration()); // logs the refusal
    ASSERT_TRUE(Orion->Auth());
    Standin->ResetControl();
    Control("--fault ExtendTokenExpiration=500");
    EXPECT_FALSE(Orion->ExtendTokenExpiration());
    Orion->Password = "another-secret-ё";
    EXPECT_FALSE(Orion->Auth());

    const QString file = QString::fromUtf8(ReadAll(Log->CurrentLogFileName()));
    // Makes sure the file has the lines in question; the negative checks below would also pass on
    // an empty file.
    ASSERT_TRUE(file.contains("Токен авторизации: "));
    EXPECT_FALSE(file.contains(firstToken));
    // An empty string is contained in any text, so this check also needs AuthToken to be still
    // filled after the refused log-in above.
    EXPECT_FALSE(file.contains(Orion->AuthToken));
    EXPECT_FALSE(file.contains(USER_PASSWORD));
    // Only the ASCII part is searched for, so the secret would also be found if its last letter
    // had been replaced on the way.
    EXPECT_FALSE(file.contains("another-secret"));
    // The digest is what the log-in sends in place of the password, so it must stay out of the
    // file as well.
    EXPECT_FALSE(file.contains(OrionPasswordDigest(USER_PASSWORD)));
    EXPECT_FALSE(file.contains(OrionPasswordDigest("another-secret-ё")));
}

// ---- organisation, department and position lookups -------------------------------

TEST_F(AdapterTest, LookupsFindCreateAndReportRefusals)
{
    // A "Found" name exists once, a "Twin" name twice, and the "New" and "Other" names not at all.
    // The number after the semicolon of a department is the Id of the company it belongs to.
    Start({ "--seed-company", "Found Co", "--seed-company", "Twin Co", "--seed-company", "Twin Co", "--seed-department",
        "Found Dept;999", "--seed-position", "Found Pos", "--seed-position", "Twin Pos", "--seed-position", "Twin Pos",
        "--seed-department", "Twin Dept", "--seed-department", "Twin Dept" });
    LogIn();
    auto z = NewRequest();
    TVisitor* v = AddVisitor(*z, "V1", "Иванов");

    enum class EKind { Company, Department, Position };
    struct Case {
        EKind Kind;
        QString Name;
        QString Control;
        bool Found;
        QList<TLoggedLine> Expected;
    };
    const QString err = " - Отказ (код ошибки: X)";
    // For each kind of record the cases are: found once, created, found twice, search refused and
    // creation refused. A single match is silent, and a double one gives a plain line and still
    // returns a record. The "Other" names can be used twice because neither refusal leaves a
    // record behind.
    const QList<Case> cases = {
        { EKind::Company, "Found Co", "", true, {} },
        { EKind::Company, "New Co", "", true, Clear({ "Добавили организацию New Co в СКУД" }) },
        { EKind::Company, "Twin Co", "", true, Clear({ "Найдено более одной организации с наименованием Twin Co" }) },
        { EKind::Company, "Other Co", "--fail SearchCompany=X:Отказ", false,
            { { "Ошибка получения списка организаций из СКУД по запросу Other Co" + err, true } } },
        { EKind::Company, "Other Co", "--fail CreateCompany=X:Отказ", false,
            { { "Ошибка добавления организации в СКУД - Отказ (код ошибки: X)", true } } },
        { EKind::Department, "Found Dept", "", true, {} },
        { EKind::Department, "New Dept", "", true, Clear({ "Добавили подразделение New Dept в СКУД" }) },
        { EKind::Department, "Twin Dept", "", true,
            Clear({ "Найдено более одного подразделения с наименованием Twin Dept" }) },
        { EKind::Department, "Other Dept", "--fail SearchDepartment=X:Отказ", false,
            { { "Ошибка получения списка подразделений из СКУД по запросу Other Dept" + err, true } } },
        { EKind::Department, "Other Dept", "--fail CreateDepartment=X:Отказ", false,
            { { "Ошибка добавления подразделения в СКУД - Отказ (код ошибки: X)", true } } },
        { EKind::Position, "Found Pos", "", true, {} },
        { EKind::Position, "New Pos", "", true, Clear({ "Добавили должность New Pos в СКУД" }) },
        { EKind::Position, "Twin Pos", "", true, Clear({ "Найдено более одной должности с наименованием Twin Pos" }) },
        { EKind::Position, "", "", true, Clear({ "Добавили должность в СКУД" }) }, // an empty name is created too
        { EKind::Position, "Other Pos", "--fail SearchPosition=X:Отказ", false,
            { { "Ошибка получения списка должностей из СКУД по запросу Other Pos" + err, true } } },
        { EKind::Position, "Other Pos", "--fail CreatePosition=X:Отказ", false,
            { { "Ошибка добавления должности в СКУД - Отказ (код ошибки: X)", true } } },
    };
    for (const Case& c : cases) {
        const std::string label = c.Name.toStdString() + " " + c.Control.toStdString();
        // Takes away the refusal set for the case before, which would otherwise still apply to
        // this one.
        Standin->ResetControl();
        if (!c.Control.isEmpty())
            Control(c.Control);
        Capture->Clear();
        // Companies and departments are both looked up by OrgName, positions by Position. Setting
        // both fields lets one table serve the three kinds.
        v->OrgName = c.Name;
        v->Position = c.Name;
        QString gotName;
        int gotId = 0;
        bool got = false;
        // The three lookups return unrelated record types, so their results are copied into common
        // variables and checked in one place below.
        if (c.Kind == EKind::Company) {
            if (auto r = A::Company(*Orion, v)) {
                got = true;
                gotName = r->Name;
                gotId = r->Id;
            }
        } else if (c.Kind == EKind::Department) {
            if (auto r = A::Department(*Orion, v)) {
                got = true;
                gotName = r->Name;
                gotId = r->Id;
            }
        } else if (auto r = A::Position(*Orion, v)) {
            got = true;
            gotName = r->Name;
            gotId = r->Id;
        }
        EXPECT_EQ(got, c.Found) << label;
        if (got) {
            EXPECT_EQ(gotName, c.Name) << label;
            // A record that was just created must come back with the Id the server gave it,
            // because the person record refers to it by that Id.
            EXPECT_NE(gotId, 0) << label;
        }
        // The whole list is compared, so an extra line fails the case too; a record found once
        // must log nothing.
        EXPECT_EQ(Lines(), c.Expected) << label;
    }
}

TEST_F(AdapterTest, DepartmentsCarryTheParentCompanyAndAnyFoundOneIsUsed)
{
    // The number is the Id of a company other than the parent.
    Start({ "--seed-department", "Чужой отдел;12345" });
    LogIn();
    auto z = NewRequest();
    TVisitor* v = AddVisitor(*z, "V1", "Иванов");
    auto created = A::Department(*Orion, v);
    ASSERT_TRUE(created);
    // A department created by the adapter is placed under the parent company that the log-in found
    // or created.
    EXPECT_EQ(created->CompanyId, Orion->ParentCompany->Id);
    v->OrgName = "Чужой отдел"; // under another company, found all the same
    auto found = A::Department(*Orion, v);
    ASSERT_TRUE(found);
    // The search goes by name alone. The record is returned as the server has it, with its own
    // company Id and not the parent's.
    EXPECT_EQ(found->CompanyId, 12345);
}

TEST_F(AdapterTest, TaxpayerNumberJoinsTheOrganisationNameWhenConfigured)
{
    // This option belongs to the [settings] section, hence the third argument. It turns the name
    // into "name - number", for companies and departments alike.
    Start({}, {}, "add_inn_to_skud_org=1");
    LogIn();
    auto z = NewRequest();
    TVisitor* v = AddVisitor(*z, "V1", "Иванов");
    EXPECT_EQ(A::Company(*Orion, v)->Name, "ООО Ромашка - 7701234567");
    EXPECT_EQ(A::Department(*Orion, v)->Name, "ООО Ромашка - 7701234567");
    EXPECT_EQ(A::Position(*Orion, v)->Name, "Стропальщик"); // never with the number
    v->OrgInn.clear();
    // An empty number does not switch the suffix off: the separator stays, with its trailing
    // space.
    EXPECT_EQ(A::Company(*Orion, v)->Name, "ООО Ромашка - ");
    // The record's name ends with a space, yet the last line here has a single space before "в
    // СКУД". Log texts therefore cannot be used to check the exact name of a record.
    EXPECT_EQ(Texts(),
        (QStringList { "Добавили организацию ООО Ромашка - 7701234567 в СКУД",
            "Добавили подразделение ООО Ромашка - 7701234567 в СКУД", "Добавили должность Стропальщик в СКУД",
            "Добавили организацию ООО Ромашка - в СКУД" }));
}

// ---- persons --------------------------------------------------------------------------

TEST_F(AdapterTest, PersonFoundByIdentifierIsTakenSilently)
{
    // The fields are last, first and middle name, birth date, document number, document series and
    // external identifier. The number comes before the series, the other way round than in the
    // visitor's document.
    Start({ "--seed-person", "Иванов;Иван;Петрович;17.05.1980;123456;4506;V1" });
    LogIn();
    auto z = NewRequest();
    TVisitor* v = AddVisitor(*z, "V1", "Иванов");
    auto person = A::Person(*Orion, v);
    ASSERT_TRUE(person);
    EXPECT_EQ(person->ExternalId, "V1");
    EXPECT_TRUE(Lines().isEmpty());
    // A match by identifier ends the lookup: there is no search by personal data, and no
    // department or position is touched.
    EXPECT_EQ(Standin->Calls(), QStringList { "GetPersonByExternalId" });
}

TEST_F(AdapterTest, PersonFoundByPersonalData)
{
    // The first person has no middle name. The other two are equal in all but their identifiers,
    // which makes the second search ambiguous.
    Start({ "--seed-person", "Иванов;Иван;;17.05.1980;123456;4506;OTHER-1", "--seed-person",
        "Петров;Иван;Петрович;17.05.1980;123456;4506;OTHER-2", "--seed-person",
        "Петров;Иван;Петрович;17.05.1980;123456;4506;OTHER-3" });
    LogIn();
    auto z = NewRequest();
    TVisitor* v = AddVisitor(*z, "V1", "Иванов");
    v->MiddleName.clear(); // the filter then carries "MiddleName=" with nothing after it

    auto person = A::Person(*Orion, v);
    ASSERT_TRUE(person);
    // The record comes back with the identifier it has on the server. It is not changed to V1, so
    // the next lookup of this visitor takes the same two calls again.
    EXPECT_EQ(person->ExternalId, "OTHER-1");
    EXPECT_EQ(Lines(), Clear({ "Поскольку посетитель уже присуствует в СКУД, повторно его не передаем" }));
    EXPECT_EQ(Standin->Calls(), (QStringList { "GetPersonByExternalId", "GetPersons" }));

    // two matches: the duplicate line names the visitor, then the first match is used
    Capture->Clear();
    v->LastName = "Петров";
    v->MiddleName = "Петрович";
    person = A::Person(*Orion, v);
    ASSERT_TRUE(person);
    // When several persons match, the first one listed is taken, and the line about the duplicate
    // is the only sign of it.
    EXPECT_EQ(person->ExternalId, "OTHER-2");
    EXPECT_EQ(Lines(),
        Clear({ "В СКУД найдено более одного посетителя с заданными ФИО, датой рождения, серией и "
                "номером документа - Петров Иван Петрович 17.05.1980 45 06 123456",
            "Поскольку посетитель уже присуствует в СКУД, повторно его не передаем" }));
}

TEST_F(AdapterTest, PersonAddedWhenUnknown)
{
    // The person on the server would match by personal data, so if the option were ignored, this
    // test would end with OTHER-1 and no AddPerson call.
    Start({ "--seed-person", "Иванов;Иван;Петрович;17.05.1980;123456;4506;OTHER-1" },
        "search_personal_data_only_by_external_id=1");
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
    // GetPersons is missing, as the option demands. The department and the position are settled
    // before AddPerson because the person record carries their Ids.
    EXPECT_EQ(Standin->Calls(),
        (QStringList { "GetPersonByExternalId", "SearchDepartment", "CreateDepartment", "SearchPosition",
            "CreatePosition", "AddPerson" }));
}

// Moscow had no midnight on 1 April 1982 (clocks went from 00:00 to 01:00): a
// visitor born that day is stored with the birth date, and the same person under
// another identifier is found again by personal data instead of being added twice.
TEST_F(AdapterTest, BirthDateOnADayWithoutMidnightIsStoredAndFoundAgain)
{
    TZoneScope zone("Europe/Moscow"); // before the stand-in starts: it runs in the same zone
    // If the system had no data for this zone, midnight would exist on that day and the test would
    // prove nothing.
    ASSERT_FALSE(QDateTime(QDate(1982, 4, 1), QTime(0, 0)).isValid()) << "the zone is not in force";
    Start();
    LogIn();
    auto z = NewRequest();
    // Each call adds one more visitor to the same request, alike in everything but the identifier.
    const auto visitor = [&](const QString& id) {
        TVisitor* v = AddVisitor(*z, id, "Иванов");
        v->DateOfBirth = EncodeDate(1982, 4, 1);
        v->DateOfIssue = EncodeDate(1983, 4, 1);
        return v;
    };
    const auto added = A::Person(*Orion, visitor("V1"));
    ASSERT_TRUE(added) << Texts().join("\n").toStdString();
    ASSERT_TRUE(added->BirthDate.has_value());
    EXPECT_EQ(added->BirthDate->date(), QDate(1982, 4, 1));
    const auto stored = Dump().Find("Person", "ExternalId", "V1");
    ASSERT_TRUE(stored);
    // The day is sent as its first existing moment, 01:00, with the offset then in force. An
    // invalid time would lose the birth date, and the later search would not match.
    EXPECT_EQ(stored->Fields.value("BirthDate"), "1982-04-01T01:00:00.000+04:00");
    EXPECT_EQ(stored->Fields.value("DocumentIssueDate"), "1983-04-01T01:00:00.000+04:00");
    EXPECT_EQ(stored->Fields.value("ArchivingTimeStamp"), "1899-12-30T00:00:00.000+03:00");

    Capture->Clear();
    Standin->ClearCalls();
    // V2 is unknown as an identifier, so the lookup goes on to personal data. It succeeds only if
    // the birth date in the search is formed the same way as the stored one.
    const auto found = A::Person(*Orion, visitor("V2"));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->Id, added->Id);
    EXPECT_EQ(Lines(), Clear({ "Поскольку посетитель уже присуствует в СКУД, повторно его не передаем" }));
    EXPECT_EQ(Standin->Calls(), (QStringList { "GetPersonByExternalId", "GetPersons" }));
    EXPECT_EQ(Dump().Of("Person").size(), 1);
}

TEST_F(AdapterTest, PersonRefusalsAndExceptions)
{
    struct Case {
        QString Control;
        TLoggedLine Last;
    };
    // One refusal for each call that can end the lookup: by identifier, by personal data and the
    // adding itself. None of them stores a person, so the next case again starts with an unknown
    // visitor.
    const QList<Case> cases = {
        { "--fail GetPersonByExternalId=X:Отказ", { "Ошибка поиска посетителя в СКУД - Отказ (код ошибки: X)", true } },
        { "--fail GetPersons=X:Отказ",
            { "Ошибка получения списка посетителей из СКУД - Отказ (код ошибки: X)", true } },
        { "--fail AddPerson=X:Отказ", { "Ошибка добавления посетителя в СКУД - Отказ (код ошибки: X)", true } },
    };
    Start();
    LogIn();
    auto z = NewRequest();
    TVisitor* v = AddVisitor(*z, "V1", "Иванов");
    for (const Case& c : cases) {
        Standin->ResetControl();
        Control(c.Control);
        Capture->Clear();
        const auto lookup = A::Lookup(*Orion, v);
        EXPECT_FALSE(lookup.Person) << c.Control.toStdString();
        // The server answered, so asking again would bring the same answer. Retry is kept for
        // calls that gave no usable answer.
        EXPECT_FALSE(lookup.Retry) << "a refusal is no error of the call";
        ASSERT_FALSE(Lines().isEmpty());
        EXPECT_EQ(Lines().last(), c.Last);
    }
    // an exception anywhere, the lookups included, gives null, the exception line and a Retry
    for (const QString op : { "AddPerson", "SearchPosition", "GetPersonByExternalId" }) {
        // SearchPosition is called while the new person's record is being put together, so this
        // also covers an exception raised inside a nested lookup. The exception does not leave
        // GetPersonDataFromSkud; it comes back in Retry.
        Standin->ResetControl();
        Control("--fault " + op + "=500");
        Capture->Clear();
        const auto lookup = A::Lookup(*Orion, v);
        EXPECT_FALSE(lookup.Person) << op.toStdString();
        ASSERT_TRUE(lookup.Retry) << op.toStdString();
        EXPECT_EQ(lookup.Retry->Scope(), TRetryScope::Request);
        EXPECT_TRUE(lookup.Retry->Error().endsWith("(ESoapFault)"));
        ASSERT_FALSE(Lines().isEmpty());
        EXPECT_TRUE(Lines().last().Attention);
        EXPECT_TRUE(Texts().last().startsWith("Ошибка поиска посетителя по идентификатору Quorvane - "))
            << Texts().last().toStdString();
        EXPECT_TRUE(Texts().last().endsWith("(ESoapFault)"));
    }
    // None of the six lookups, refused or failed, may leave a person on the server.
    EXPECT_TRUE(Dump().Of("Person").isEmpty());
}

TEST_F(AdapterTest, NewPersonRecordFieldByField)
{
    Start();
    LogIn();
    auto z = NewRequest();
    TVisitor* v = AddVisitor(*z, "V1", "Иванов");
    v->Phone = "+7 900";
    v->Address = "Мурманск";
    v->Email = "a@b.c";
    v->PlaceOfBirth = "Тула";
    v->Authority = "ОВД";
    v->AuthorityCode = "510-001";
    // The photo arrives as a data URL. The part up to the comma is not image data and must not
    // reach the decoder; what remains decodes to "ABC".
    v->Photo = "data:image/jpeg;base64,QUJD";

    // One second of slack here and another at the upper bound allow for rounding of the time
    // stamp.
    const QDateTime before = QDateTime::currentDateTime().addSecs(-1);
    auto p = A::Extract(*Orion, v);
    ASSERT_TRUE(p);
    // Extract only fills the record. The person is not sent, so it has no Id yet, but the
    // department and the position have been created on the server and do have theirs.
    EXPECT_EQ(p->Id, 0);
    EXPECT_EQ(p->LastName, "Иванов");
    EXPECT_EQ(p->FirstName, "Иван");
    EXPECT_EQ(p->MiddleName, "Петрович");
    EXPECT_EQ(p->BirthDate, QDateTime(QDate(1980, 5, 17), QTime(0, 0)));
    // In this mode the company is the parent, and the visitor's own organisation appears as the
    // department.
    EXPECT_EQ(p->CompanyId, Orion->ParentCompany->Id);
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
    // "45 06 123456" is cut into these two fields, with the space inside the series removed.
    EXPECT_EQ(p->DocumentSerials, "4506");
    EXPECT_EQ(p->DocumentNumber, "123456");
    EXPECT_EQ(p->DocumentIssueDate, QDateTime(QDate(2005, 6, 1), QTime(0, 0)));
    EXPECT_EQ(p->DocumentEndingDate, QDateTime(QDate(2099, 12, 31), QTime(0, 0))); // expiry not given
    EXPECT_EQ(p->DocumentIsser, "ОВД");
    EXPECT_EQ(p->DocumentIsserCode, "510-001");
    EXPECT_EQ(p->Birthplace, "Тула");
    EXPECT_EQ(p->EmailList, "a@b.c");
    EXPECT_EQ(p->ArchivingTimeStamp, QDateTime(QDate(1899, 12, 30), QTime(0, 0)));
    ASSERT_TRUE(p->ChangeTime);
    EXPECT_GE(*p->ChangeTime, before);
    EXPECT_LE(*p->ChangeTime, QDateTime::currentDateTime().addSecs(1));
    EXPECT_EQ(p->Sex, 0);
    EXPECT_TRUE(p->TabNum.isEmpty() && p->HomePhone.isEmpty() && p->Itn.isEmpty() && p->ExitGroup.isEmpty());

    v->DateOfExpire = EncodeDate(2031, 2, 3);
    v->Photo = "not base64!";
    Capture->Clear();
    p = A::Extract(*Orion, v);
    // A real expiry date is passed on, in place of the distant date used when none was given.
    EXPECT_EQ(p->DocumentEndingDate, QDateTime(QDate(2031, 2, 3), QTime(0, 0)));
    // A photo that cannot be decoded does not stop the registration. The record is still returned,
    // with an empty photo, and the line with the attention flag reports the loss.
    EXPECT_TRUE(p->Photo.isEmpty());
    ASSERT_EQ(Lines().size(), 1); // department and position are found now; then the photo line
    EXPECT_TRUE(Lines()[0].Text.startsWith("Ошибка преобразования фотографии посетителя из Base64 в поток - "));
    EXPECT_TRUE(Lines()[0].Attention);
}

TEST_F(AdapterTest, NewPersonInOrganisationsMode)
{
    Start({}, "use_departmens_as_companies=0");
    LogIn();
    auto z = NewRequest();
    TVisitor* v = AddVisitor(*z, "V1", "Иванов");
    auto p = A::Extract(*Orion, v);
    ASSERT_TRUE(p);
    // The counterpart of the default mode: the visitor's organisation becomes the company, and the
    // department stays empty with Id 0.
    EXPECT_NE(p->CompanyId, 0);
    EXPECT_EQ(p->Company, "ООО Ромашка");
    EXPECT_EQ(p->DepartmentId, 0);
    EXPECT_EQ(p->Department, "");
    EXPECT_EQ(
        Texts(), (QStringList { "Добавили организацию ООО Ромашка в СКУД", "Добавили должность Стропальщик в СКУД" }));
}

TEST_F(AdapterTest, DepartmentFailureStillGivesTheParentCompany)
{
    Start();
    LogIn();
    // Set after the log-in, so the parent company is already known when the department search is
    // refused.
    Control("--fail SearchDepartment=X:Отказ");
    auto z = NewRequest();
    TVisitor* v = AddVisitor(*z, "V1", "Иванов");
    // A refused department is not a reason to turn the visitor away. The person is added all the
    // same, under the parent company and without a department, whereas a call that fails in a
    // nested lookup stops the adding.
    auto person = A::Person(*Orion, v);
    ASSERT_TRUE(person);
    const auto stored = Dump().Find("Person", "ExternalId", "V1");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->Fields.value("CompanyId"), QString::number(Orion->ParentCompany->Id));
    EXPECT_EQ(stored->Fields.value("Company"), PARENT_COMPANY);
    EXPECT_FALSE(stored->Fields.contains("DepartmentId"));
}

// ---- vehicles ------------------------------------------------------------------------------

TEST_F(AdapterTest, VehiclesFoundAddedAndRefused)
{
    Start({ "--seed-car", "А001АА51" });
    LogIn();
    auto z = NewRequest();
    TVisitor* v = AddVisitor(*z, "V1", "Иванов");

    // The plate number alone decides whether a vehicle is known.
    auto car = A::Car(*Orion, AddVehicle(v, "А001АА51"));
    ASSERT_TRUE(car);
    EXPECT_EQ(car->Number, "А001АА51");
    EXPECT_EQ(Lines(),
        Clear({ "Поскольку транспортное средство А001АА51 уже присуствует в СКУД, повторно его не передаем" }));
    EXPECT_EQ(Standin->Calls(), QStringList { "GetCars" });

    struct Case {
        QString Number, Mark, Model, StoredModel;
    };
    // The stored model is the mark and the model joined by a space and trimmed: "ГАЗ" and "3302"
    // give "ГАЗ 3302", while " " and " Газель " give "Газель". With both empty the model is empty,
    // and the vehicle is added nevertheless.
    const QList<Case> added = {
        { "а001аа51", "ГАЗ", "3302", "ГАЗ 3302" }, // another letter case is another vehicle
        { "В002ВВ51", "ГАЗ", "", "ГАЗ" },
        { "С003СС51", "", "", "" },
        { "Е004ЕЕ51", " ", " Газель ", "Газель" },
    };
    for (const Case& c : added) {
        Capture->Clear();
        TTransport* t = AddVehicle(v, c.Number, c.Mark, c.Model);
        t->Type = "Грузовой";
        t->Owner = "Владелец";
        car = A::Car(*Orion, t);
        ASSERT_TRUE(car) << c.Number.toStdString();
        EXPECT_NE(car->Id, 0);
        EXPECT_EQ(car->Number, c.Number);
        EXPECT_EQ(car->Model, c.StoredModel) << c.Number.toStdString();
        EXPECT_EQ(car->Color, "синий");
        // Adding a vehicle is silent at this step. The success line seen in whole requests is
        // written by Execute, once the vehicle is linked to the person.
        EXPECT_TRUE(Lines().isEmpty());
    }

    // The number is new, so the search finds nothing and the refusal comes from the adding; the
    // step returns null.
    Control("--fail AddCar=X:Отказ");
    Capture->Clear();
    EXPECT_FALSE(A::Car(*Orion, AddVehicle(v, "К005КК51")));
    EXPECT_EQ(Lines(),
        (QList<TLoggedLine> { { "Ошибка добавления транспортного средства в СКУД - Отказ (код ошибки: X)", true } }));

    // The list is asked for first, so a refusal here ends the step before any attempt to add the
    // vehicle.
    Control("--fail GetCars=Y:Нет списка");
    Capture->Clear();
    EXPECT_FALSE(A::Car(*Orion, AddVehicle(v, "К005КК51")));
    EXPECT_EQ(Lines(),
        (QList<TLoggedLine> {
            { "Ошибка получения списка транспортных средств из СКУД - Нет списка (код ошибки: Y)", true } }));

    Standin->ResetControl();
    Control("--fault GetCars=500");
    // Unlike the person lookup, this step lets the exception through. Execute is the one that
    // turns it into a Retry, so other callers of the step need a handler of their own.
    EXPECT_THROW(A::Car(*Orion, AddVehicle(v, "К005КК51")), EError); // not caught here
}

// ---- whole requests -------------------------------------------------------------------------------

TEST_F(AdapterTest, NewVisitorWithOneFieldAndAKnownVehicleLogsTheExpectedLines)
{
    // The server knows two custom fields and the configuration fills one of them, so the other
    // must stay unset below.
    Start({ "--custom-fields", "Пропуск,Прочее", "--seed-car", "А001АА51" }, {}, {}, ONE_FIELD);
    LogIn();
    auto z = NewRequest();
    TVisitor* v = AddVisitor(*z, "V1", "Иванов");
    AddVehicle(v, "А001АА51");
    // Done also covers requests in which single visitors were refused, so the lines are compared
    // as well. Their order shows the path: person, custom fields, vehicles, then the summary.
    ASSERT_EQ(Orion->Execute(z.get()), TRequestResult::Done());
    EXPECT_EQ(Lines(),
        Clear({ "Заявка № 77: посетителей 1", "Иванов Иван Петрович", "Организация: ООО Ромашка (ИНН: 7701234567)",
            "Добавили подразделение ООО Ромашка в СКУД", "Добавили должность Стропальщик в СКУД",
            "Успешно добавили посетителя в СКУД", "Успешно добавили все дополнительные поля в СКУД",
            "Транспортное средство: А001АА51",
            "Поскольку транспортное средство А001АА51 уже присуствует в СКУД, повторно его не "
            "передаем",
            "Успешно добавили транспортное средство в СКУД", "Заявка № 77: зарегистрирована (1 новых, 0 найдено)" }));
    const TStandinDump dump = Dump();
    const auto person = dump.Find("Person", "ExternalId", "V1");
    ASSERT_TRUE(person);
    EXPECT_EQ(person->Fields.value("Custom Пропуск"), "№ 77 Иванов");
    EXPECT_FALSE(person->Fields.contains("Custom Прочее"));
    const auto car = dump.Find("Car", "Number", "А001АА51");
    ASSERT_TRUE(car);
    // A vehicle that was already on the server is still linked to the new person; only the adding
    // is skipped.
    EXPECT_EQ(dump.PersonCars, (QList<std::pair<int, int>> { { person->Id, car->Id } }));
}

TEST_F(AdapterTest, ServiceCallsForOneVisitor)
{
    // vehicles last first, each new to the server
    const QStringList fieldsAndCars { "GetPersonCustomFields", "SetPersonCustomFieldValue", "GetCars", "AddCar",
        "AddPersonCar", "GetCars", "AddCar", "AddPersonCar", "GetCars", "AddCar", "AddPersonCar" };
    // Both modes run against a server of their own. They differ only in the two calls that find
    // and create the organisation.
    for (const bool departments : { true, false }) {
        Start({ "--custom-fields", "Пропуск" }, departments ? "" : "use_departmens_as_companies=0", {}, ONE_FIELD);
        LogIn();
        auto z = NewRequest();
        TVisitor* v = AddVisitor(*z, "V1", "Иванов");
        AddVehicle(v, "А001АА51");
        AddVehicle(v, "В002ВВ51");
        AddVehicle(v, "С003СС51");
        ASSERT_EQ(Orion->Execute(z.get()), TRequestResult::Done());
        const QStringList organisation = departments ? QStringList { "SearchDepartment", "CreateDepartment" }
                                                     : QStringList { "SearchCompany", "CreateCompany" };
        const QStringList expected = QStringList { "GetPersonByExternalId", "GetPersons" } + organisation
            + QStringList { "SearchPosition", "CreatePosition", "AddPerson" } + fieldsAndCars;
        EXPECT_EQ(Standin->Calls(), expected) << departments;
        const QStringList texts = Texts();
        // Three vehicles with two lines each, plus the summary, make the last seven lines. The
        // vehicle appended last comes first.
        EXPECT_EQ(texts.mid(texts.size() - 7),
            (QStringList { "Транспортное средство: С003СС51", "Успешно добавили транспортное средство в СКУД",
                "Транспортное средство: В002ВВ51", "Успешно добавили транспортное средство в СКУД",
                "Транспортное средство: А001АА51", "Успешно добавили транспортное средство в СКУД",
                "Заявка № 77: зарегистрирована (1 новых, 0 найдено)" }));

        // the same visitor again: found by its identifier, every vehicle found
        Standin->ClearCalls();
        // Running a request twice must not create anything twice. The person is found by
        // identifier, so there is no department, position or AddPerson call, while the custom
        // field is written and the vehicles are linked again.
        ASSERT_EQ(Orion->Execute(z.get()), TRequestResult::Done());
        EXPECT_EQ(Standin->Calls(),
            (QStringList { "GetPersonByExternalId", "GetPersonCustomFields", "SetPersonCustomFieldValue", "GetCars",
                "AddPersonCar", "GetCars", "AddPersonCar", "GetCars", "AddPersonCar" }))
            << departments;
        // The request was made with a pointer to the log, so it has to go before TearDown()
        // destroys that log.
        z.reset();
        TearDown();
    }
}

TEST_F(AdapterTest, RequestsRefusedAsAWhole)
{
    // There is deliberately no LogIn() here: the first part needs an adapter that has no token.
    Start();
    auto z = NewRequest();
    AddVisitor(*z, "V1", "Иванов");

    // before the first log-in nothing is sent; the request waits, with its two lines
    Standin->ClearCalls();
    // Without a good token the request gets no verdict. The Token scope says that a log-in is what
    // it waits for, as opposed to Request or Connection.
    EXPECT_EQ(Orion->Execute(z.get()),
        TRequestResult::Retry(TRetryScope::Token, "Нет действующего токена авторизации СКУД (ENoToken)"));
    EXPECT_EQ(Lines(),
        Clear({ "Заявка № 77: посетителей 1",
            "Заявка № 77: не обработана, попытка 1 - Нет действующего токена авторизации СКУД (ENoToken)" }));
    EXPECT_TRUE(Standin->Calls().isEmpty());
    LogIn();

    // The filter compares TimeType, while the message names PassType. Both are changed here, so
    // the text matches the type that is refused.
    Orion->AllowTimeType = "one";
    z->PassType = "Постоянный";
    z->TimeType = "permanent";
    EXPECT_EQ(Orion->Execute(z.get()),
        TRequestResult::Refused("Заявки с типом пропуска \"Постоянный\" в СКУД не передаются"));
    EXPECT_EQ(Lines(),
        Clear({ "Заявка № 77: посетителей 1", "Заявки с типом пропуска \"Постоянный\" в СКУД не передаются",
            "Заявка № 77: отклонена - Заявки с типом пропуска \"Постоянный\" в СКУД не передаются" }));

    // The type is now allowed, so the request gets as far as the check of its period.
    Orion->AllowTimeType = "permanent";
    Capture->Clear();
    z->PeriodTo = Today() - 1;
    const QString expired
        = "Срок действия заявки (" + FormatDDMMYYYY(Today() - 1) + ") истек - в СКУД заявку не передаем";
    EXPECT_EQ(Orion->Execute(z.get()), TRequestResult::Refused(expired));
    EXPECT_EQ(Lines(), Clear({ "Заявка № 77: посетителей 1", expired, "Заявка № 77: отклонена - " + expired }));
    Capture->Clear();
    // Zero is day 30.12.1899 in this date format. A missing end date therefore counts as long
    // expired, and the request is refused, not treated as unlimited.
    z->PeriodTo = 0; // an empty or broken PeriodTo
    EXPECT_TRUE(Orion->Execute(z.get()).IsRefused());
    const QString broken = "Срок действия заявки (30.12.1899) истек - в СКУД заявку не передаем";
    EXPECT_EQ(Lines(), Clear({ "Заявка № 77: посетителей 1", broken, "Заявка № 77: отклонена - " + broken }));
    // Calls were last cleared by LogIn(), so this covers all three refusals: they are decided from
    // the request alone, without asking the server.
    EXPECT_TRUE(Standin->Calls().isEmpty());

    // valid until today is still valid; a request without visitors is taken with its two lines only
    Capture->Clear();
    Orion->AllowTimeType = "all";
    // The last day of the period counts as valid; only yesterday or earlier is expired.
    z->PeriodTo = Today();
    auto empty = NewRequest();
    empty->PeriodTo = Today();
    EXPECT_EQ(Orion->Execute(empty.get()), TRequestResult::Done());
    EXPECT_EQ(Lines(), Clear({ "Заявка № 77: посетителей 0", "Заявка № 77: зарегистрирована (0 новых, 0 найдено)" }));
    EXPECT_EQ(Orion->Execute(z.get()), TRequestResult::Done());
    EXPECT_FALSE(Lines().isEmpty());
}

TEST_F(AdapterTest, VisitorLevelRefusalsLetTheRequestGoOn)
{
    // Two configured fields, so that it can be seen whether a refused write of the first keeps the
    // second from being tried.
    Start({ "--custom-fields", "Пропуск,Фамилия" }, {}, {}, R"(<fields>
  <field><id>Пропуск</id><target>staff</target><param>'№ ' + zayavka_app_no</param></field>
  <field><id>Фамилия</id><target>staff</target><param>visitor_last_name</param></field>
</fields>)");
    LogIn();

    // custom fields cannot be read: no fields, no vehicles, the next visitor goes on
    Control("--fail GetPersonCustomFields=X:Отказ");
    auto z = NewRequest();
    AddVehicle(AddVisitor(*z, "V1", "Иванов"), "А001АА51");
    AddVisitor(*z, "V2", "Петров");
    // The result is Done although neither visitor was completed: a refusal is the server's answer
    // about one visitor and does not hold up the request.
    ASSERT_EQ(Orion->Execute(z.get()), TRequestResult::Done());
    QStringList texts = Texts();
    EXPECT_EQ(
        texts.count("Ошибка получения списка дополнительных полей посетителя из СКУД - Отказ (код ошибки: X)"), 2);
    EXPECT_TRUE(texts.contains("Петров Иван Петрович"));
    // Vehicles come after the custom fields, and a refused field list ends the visitor before
    // them.
    EXPECT_FALSE(texts.contains("Транспортное средство: А001АА51"));
    EXPECT_FALSE(Standin->Calls().contains("GetCars"));

    // one field write refused: both fields tried, no success line, vehicles still linked
    Standin->ResetControl();
    Control("--fail SetPersonCustomFieldValue=Y:Нельзя");
    Capture->Clear();
    // The persons were added in the first run and are now found by identifier, so this run gets as
    // far as writing the fields.
    ASSERT_EQ(Orion->Execute(z.get()), TRequestResult::Done());
    const auto lines = Lines();
    EXPECT_TRUE(lines.contains(TLoggedLine {
        "Ошибка записи значения № 77 в дополнительное поле Пропуск в СКУД - Нельзя (код ошибки: Y)", true }));
    EXPECT_TRUE(lines.contains(TLoggedLine {
        "Ошибка записи значения Иванов в дополнительное поле Фамилия в СКУД - Нельзя (код ошибки: Y)", true }));
    // This line promises that all the fields were written, so one refused write is enough to
    // withhold it. The vehicles do not depend on it and go on.
    EXPECT_FALSE(Texts().contains("Успешно добавили все дополнительные поля в СКУД"));
    EXPECT_TRUE(Texts().contains("Успешно добавили транспортное средство в СКУД"));

    // the link refused; and without a car record the link is still asked for
    Standin->ResetControl();
    Control("--fail AddPersonCar=Z:Связь запрещена");
    Capture->Clear();
    ASSERT_EQ(Orion->Execute(z.get()), TRequestResult::Done());
    EXPECT_TRUE(Lines().contains(TLoggedLine {
        "Ошибка добавления связи транспортного средства с посетителем в СКУД - Связь запрещена (код ошибки: Z)",
        true }));
    Standin->ResetControl();
    Control("--fail GetCars=W:Нет");
    Standin->ClearCalls();
    Capture->Clear();
    // With the vehicle list refused there is no record to link, yet AddPersonCar is still sent.
    // The server refuses it, which explains the second error line directly after the first.
    ASSERT_EQ(Orion->Execute(z.get()), TRequestResult::Done());
    EXPECT_TRUE(Standin->Calls().contains("AddPersonCar"));
    texts = Texts();
    const qsizetype carLine
        = texts.indexOf("Ошибка получения списка транспортных средств из СКУД - Нет (код ошибки: W)");
    ASSERT_GE(carLine, 0);
    EXPECT_TRUE(
        texts.value(carLine + 1).startsWith("Ошибка добавления связи транспортного средства с посетителем в СКУД - "));

    // the person neither found nor added: the next visitor still goes on
    Standin->ResetControl();
    Control("--fail GetPersonByExternalId=Q:Нет");
    Capture->Clear();
    ASSERT_EQ(Orion->Execute(z.get()), TRequestResult::Done());
    // One line per visitor: the refusal for V1 does not keep V2 from being looked up.
    EXPECT_EQ(Texts().count("Ошибка поиска посетителя в СКУД - Нет (код ошибки: Q)"), 2);
}

TEST_F(AdapterTest, CustomFieldNamesAreComparedCaseSensitively)
{
    // "pass" differs from the server's "Pass" only in case and must not match. "Note" is
    // configured twice to show what happens with a repeated id.
    Start({ "--custom-fields", "Pass,Note" }, {}, {}, R"(<fields>
  <field><id>pass</id><target>staff</target><param>'lower'</param></field>
  <field><id>Note</id><target>staff</target><param>'first'</param></field>
  <field><id>Note</id><target>staff</target><param>'second'</param></field>
</fields>)");
    LogIn();
    auto z = NewRequest();
    AddVisitor(*z, "V1", "Иванов");
    ASSERT_EQ(Orion->Execute(z.get()), TRequestResult::Done());
    // "Note" matches two lines and is written once per line, in line order
    EXPECT_EQ(Standin->Calls().count("SetPersonCustomFieldValue"), 2);
    const auto person = Dump().Find("Person", "ExternalId", "V1");
    ASSERT_TRUE(person);
    EXPECT_FALSE(person->Fields.contains("Custom Pass"));
    // Both values are sent, and the later one overwrites the earlier, so the last of several
    // entries with the same id wins.
    EXPECT_EQ(person->Fields.value("Custom Note"), "second");
}

TEST_F(AdapterTest, AFailedCallStopsTheRemainingVisitorsWithoutAVerdict)
{
    Start();
    LogIn();
    // The first visitor has no vehicle and never gets to this call; the second is the one that
    // runs into it.
    Control("--fault GetCars=500");
    auto z = NewRequest();
    AddVisitor(*z, "V1", "Первый");
    AddVehicle(AddVisitor(*z, "V2", "Второй"), "А001АА51");
    AddVisitor(*z, "V3", "Третий");
    const TRequestResult result = Orion->Execute(z.get());
    // A failed call says nothing about the visitors, so there is no verdict and the whole request
    // is to be sent again. Repeating it is harmless for the first visitor, who is then found by
    // identifier.
    EXPECT_EQ(result.Verdict(), TVerdict::Retry);
    EXPECT_EQ(result.Scope(), TRetryScope::Request);
    EXPECT_TRUE(result.Error().endsWith("(ESoapFault)")) << result.Error().toStdString();
    const QStringList texts = Texts();
    EXPECT_TRUE(texts.contains("Первый Иван Петрович"));
    EXPECT_TRUE(texts.contains("Транспортное средство: А001АА51"));
    EXPECT_FALSE(texts.contains("Третий Иван Петрович"));
    // Two lookups for three visitors: the third is not started after the failure.
    EXPECT_EQ(Standin->Calls().count("GetPersonByExternalId"), 2);
}

TEST_F(AdapterTest, FailedCallsComeBackAsARetryOfTheirScope)
{
    // The scope follows from how the call failed. A SOAP fault is an answer, whether its HTTP
    // status is 500 or 200, so the trouble is with this request. A dropped connection gives no
    // answer at all and concerns the connection as a whole.
    const struct {
        const char* control;
        TRetryScope scope;
        const char* className;
    } cases[] = {
        { "--fault GetCars=500", TRetryScope::Request, "(ESoapFault)" },
        { "--fault GetPersonByExternalId=200", TRetryScope::Request, "(ESoapFault)" },
        { "--drop GetCars", TRetryScope::Connection, "(ESOAPHTTPException)" },
        { "--drop GetPersonByExternalId", TRetryScope::Connection, "(ESOAPHTTPException)" },
    };
    Start();
    LogIn();
    auto z = NewRequest();
    AddVehicle(AddVisitor(*z, "V1", "Иванов"), "А001АА51");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.control);
        Standin->ResetControl();
        Control(c.control);
        // The same request is used for all the cases. Once the first has added the person, the
        // later ones find it by identifier and still reach the call that is made to fail.
        const TRequestResult result = Orion->Execute(z.get());
        EXPECT_EQ(result.Verdict(), TVerdict::Retry);
        EXPECT_EQ(result.Scope(), c.scope);
        EXPECT_TRUE(result.Error().endsWith(c.className)) << result.Error().toStdString();
        EXPECT_TRUE(Orion->TokenGood()) << "an error of a call says nothing about the token";
    }

    // the server gone
    Standin.reset();
    // The log-in was never withdrawn and the token still counts as good, so the calls are
    // attempted and fail at the connection.
    const TRequestResult result = Orion->Execute(z.get());
    EXPECT_EQ(result.Scope(), TRetryScope::Connection) << result.Error().toStdString();
}

// An answer without what the call must return is no verdict: the request is
// tried again, and once the server answers properly each visitor is there once,
// with its custom field.
TEST_F(AdapterTest, AnswersWithoutWhatTheCallNeedsLeaveTheRequestWithoutAVerdict)
{
    // Operation is the call whose answer is cut, and Element is the part left out of it. "return"
    // stands for the whole result, the other two for parts within it.
    const struct {
        const char* Operation;
        const char* Element;
    } cases[] = {
        { "GetPersonByExternalId", "return" },
        { "GetPersonByExternalId", "Success" },
        { "AddPerson", "Success" },
        { "AddPerson", "OperationResult" },
        { "GetPersonCustomFields", "Success" },
        { "GetPersonCustomFields", "OperationResult" },
        { "SearchDepartment", "OperationResult" },
        { "CreatePosition", "OperationResult" },
    };
    Start({ "--custom-fields", "Пропуск" }, {}, {}, ONE_FIELD);
    LogIn();
    // Numbers the rounds. It makes the names, identifiers and positions of a round its own: round
    // 3 has visitors "V3-1" and "V3-2", the last name "Первый3" and the position "Должность 3".
    int n = 0;
    for (const auto& c : cases) {
        const QString omitted = QStringLiteral("%1=%2").arg(c.Operation, c.Element);
        SCOPED_TRACE(omitted.toStdString());
        auto z = NewRequest();
        z->AppNo = QString::number(++n);
        // names and a position of their own: AddPerson and CreatePosition are called each time
        for (const QString& who : { QStringLiteral("1 Первый"), QStringLiteral("2 Второй") })
            AddVisitor(*z, QStringLiteral("V%1-%2").arg(n).arg(who.left(1)), who.mid(2) + QString::number(n))->Position
                = QStringLiteral("Должность %1").arg(n);
        Control("--omit " + omitted);
        const TRequestResult result = Orion->Execute(z.get());
        // The error names the call and the missing element. Treating the gap as an empty or
        // negative answer could skip a visitor or register one twice.
        EXPECT_EQ(result,
            TRequestResult::Retry(TRetryScope::Request,
                QStringLiteral("Ответ сервера СКУД на %1 не содержит %2 (ESoapResponseError)")
                    .arg(c.Operation, c.Element)));
        EXPECT_TRUE(Orion->TokenGood());
        // Ends the omission for this operation only, so that the second run gets full answers.
        Control("--omit " + QString::fromLatin1(c.Operation) + "=-");
        // The server may have carried out the call although its answer was incomplete. The second
        // run then finds by identifier or by name what the first one left, and adds only what is
        // missing.
        EXPECT_EQ(Orion->Execute(z.get()), TRequestResult::Done()) << Texts().join("\n").toStdString();
    }
    const TStandinDump dump = Dump();
    // Two visitors in each of the eight rounds make sixteen persons; a larger number would mean
    // that a repeated request had added someone again.
    EXPECT_EQ(dump.Of("Person").size(), 2 * n);
    for (int i = 1; i <= n; ++i)
        for (const char* who : { "1 Первый", "2 Второй" }) {
            const QString suffix = QString::fromUtf8(who);
            const auto person = dump.Find("Person", "ExternalId", QStringLiteral("V%1-%2").arg(i).arg(suffix.left(1)));
            ASSERT_TRUE(person) << i << " " << who;
            EXPECT_EQ(person->Fields.value("Custom Пропуск"),
                "№ " + QString::number(i) + ' ' + suffix.mid(2) + QString::number(i));
        }
    // The visitors of all rounds share one organisation, hence a single department, while each
    // round has a position of its own.
    EXPECT_EQ(dump.Of("Department").size(), 1);
    EXPECT_EQ(dump.Of("Position").size(), n);
}

TEST_F(AdapterTest, RefusalsWithARefusedTokenLeaveTheRequestForANewLogIn)
{
    Start();
    LogIn();
    // Two options in one string: the lookup is refused, and so is the renewal. The registrar uses
    // the renewal to find out whether the token is behind a refusal.
    Control("--fail GetPersonByExternalId=Q:Нет\n--fail ExtendTokenExpiration=T:Неизвестный токен");
    auto z = NewRequest();
    AddVisitor(*z, "V1", "Иванов");
    AddVisitor(*z, "V2", "Петров"); // never sent: the token is gone
    // Not Done, unlike the same refusal with a good token: here the answer says nothing about the
    // visitor, so the request has to wait for a new log-in.
    EXPECT_EQ(Orion->Execute(z.get()),
        TRequestResult::Retry(TRetryScope::Token, "Запросы отклонены из-за токена авторизации (ETokenRefused)"));
    // The refusal is the token's, not the request's: no news, no mail.
    const QList<TLoggedLine> lines = Lines();
    ASSERT_GE(lines.size(), 3);
    // The refusal line has its attention flag off, while the person lookup alone logs such a line
    // with the flag on. The line can only be written once the renewal has shown whose fault the
    // refusal is.
    EXPECT_EQ(lines.mid(lines.size() - 3),
        (QList<TLoggedLine> { { "Ошибка поиска посетителя в СКУД - Нет (код ошибки: Q)", false },
            { "Сервер СКУД не принял токен авторизации - Неизвестный токен (код ошибки: T), авторизуемся заново",
                false },
            { "Заявка № 77: не обработана, попытка 1 - Запросы отклонены из-за токена авторизации (ETokenRefused)",
                false } }))
        << Texts().join("\n").toStdString();
    // the log-in is the session's: nothing more is sent until then
    EXPECT_EQ(Standin->Calls(), (QStringList { "GetPersonByExternalId", "ExtendTokenExpiration" }));
    EXPECT_FALSE(Orion->TokenGood());
    Standin->ClearCalls();
    // With the token marked as not good, the request is handed back at once without a call. Only a
    // log-in changes that.
    EXPECT_EQ(Orion->Execute(z.get()).Scope(), TRetryScope::Token);
    EXPECT_TRUE(Standin->Calls().isEmpty());

    Standin->ResetControl();
    LogIn();
    EXPECT_EQ(Orion->Execute(z.get()), TRequestResult::Done());
}

TEST_F(AdapterTest, SampleRequestLeavesPersonsFieldsAndLinks)
{
    // The person on the server has no middle name and is known as KNOWN-1, so the third visitor
    // below can be matched by personal data only.
    Start({ "--custom-fields", "Пропуск,Транспорт,Документ", "--seed-person",
              "Сидоров;Олег;;01.02.1970;654321;4507;KNOWN-1", "--seed-car", "Е777ЕЕ51" },
        {}, {}, R"(<fields>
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
    // With this state code and document number the split differs from the other visitors:
    // "C01X00T47" becomes series "C0" and number "1X00T47".
    b->CodeofState = "276";
    b->DocumentNo = "C01X00T47";
    TVisitor* c = AddVisitor(*z, "S-3", "Сидоров");
    c->FirstName = "Олег";
    c->MiddleName.clear();
    c->DateOfBirth = EncodeDate(1970, 2, 1);
    // Written with one space instead of two, it must still give series "4507" and number "654321",
    // or the person on the server is not matched.
    c->DocumentNo = "4507 654321";
    AddVehicle(c, "А001АА51");
    ASSERT_EQ(Orion->Execute(z.get()), TRequestResult::Done());

    const TStandinDump dump = Dump();
    // One person was there from the start and two were added.
    EXPECT_EQ(dump.Of("Person").size(), 3); // the third visitor was matched by personal data
    const auto pa = dump.Find("Person", "ExternalId", "S-1");
    const auto pb = dump.Find("Person", "ExternalId", "S-2");
    const auto pc = dump.Find("Person", "ExternalId", "KNOWN-1");
    ASSERT_TRUE(pa && pb && pc);
    const QString until = FormatDDMMYYYY(z->PeriodTo);
    EXPECT_EQ(pa->Fields.value("Custom Пропуск"), "№ 77 до " + until);
    EXPECT_EQ(pa->Fields.value("Custom Транспорт"), "А001АА51 Е777ЕЕ51");
    EXPECT_EQ(pa->Fields.value("Custom Документ"), "4506 123456");
    EXPECT_EQ(pb->Fields.value("Custom Документ"), "C0 1X00T47");
    // Without vehicles the expression leaves only the space between two empty numbers, and the
    // person ends up without this field. With one vehicle, as for the third visitor, the value is
    // the bare number with no trailing space.
    EXPECT_FALSE(pb->Fields.contains("Custom Транспорт"));
    EXPECT_EQ(pc->Fields.value("Custom Транспорт"), "А001АА51");
    EXPECT_EQ(pb->Fields.value("DocumentSerials"), "C0");

    const auto car1 = dump.Find("Car", "Number", "А001АА51");
    const auto car2 = dump.Find("Car", "Number", "Е777ЕЕ51");
    ASSERT_TRUE(car1 && car2);
    EXPECT_EQ(dump.Of("Car").size(), 2); // А001АА51 added once, found for the third visitor
    // Links are made from a visitor's last vehicle to the first, so both lists are sorted and only
    // the set of pairs is compared.
    auto links = dump.PersonCars;
    std::sort(links.begin(), links.end());
    // The first visitor has both vehicles and the third shares one of them: three links over two
    // vehicle records.
    QList<std::pair<int, int>> expected { { pa->Id, car1->Id }, { pa->Id, car2->Id }, { pc->Id, car1->Id } };
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(links, expected);
}

} // namespace

namespace
{

// The demo set: every sample request with the sample field configuration.
TEST_F(AdapterTest, SampleFilesRegisterCleanly)
{
    // These names have to equal the ids in the sample configuration, case included. A field
    // renamed in only one of the two places would stay unwritten.
    const QString fields = "Организация,Документ,Заявка,Срок действия,Транспорт 1,Транспорт 2,Суда";
    Start({ "--custom-fields", fields }, {}, {}, ReadAll(SourcePath("samples/additional_fields.xml")));
    // Confirms that the configuration was really loaded; without any fields the requests would run
    // with nothing to write.
    ASSERT_EQ(Orion->AdditionalFields->FieldsList.size(), 7);
    LogIn();
    const QDir dir(SourcePath("samples/requests"));
    const QStringList files = dir.entryList({ "*.xml" }, QDir::Files, QDir::Name);
    // An empty or misplaced directory would otherwise let the loop below pass without testing a
    // single request.
    ASSERT_FALSE(files.isEmpty());
    int visitors = 0;
    for (const QString& file : files) {
        TZayavka z(Log.get());
        ASSERT_TRUE(z.LoadFromFile(dir.filePath(file), false)) << file.toStdString();
        // Adds up the visitors of all files for the comparison with the number of persons stored.
        visitors += int(z.Visitors.size());
        EXPECT_EQ(Orion->Execute(&z), TRequestResult::Done()) << file.toStdString();
    }
    // Done does not rule out refusals of single visitors, so the log is searched for attention
    // lines as well.
    for (const TLoggedLine& line : Lines())
        EXPECT_FALSE(line.Attention) << line.Text.toStdString();
    const TStandinDump dump = Dump();
    const auto persons = dump.Of("Person");
    // Holds only while each visitor in the samples is a different person. A sample that repeats an
    // identifier or the same personal data would be matched to an existing record and make this
    // number smaller.
    EXPECT_EQ(persons.size(), visitors);
    for (const TDumpRecord& person : persons) {
        EXPECT_FALSE(person.Fields.value("Custom Заявка").isEmpty()) << person.Fields.value("LastName").toStdString();
        EXPECT_FALSE(person.Fields.value("Custom Документ").isEmpty());
        EXPECT_FALSE(person.Fields.value("Custom Срок действия").isEmpty());
    }
    EXPECT_FALSE(dump.PersonCars.isEmpty());
}

} // namespace
