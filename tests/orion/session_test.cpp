// The session with the access-control server: log-in, parent company, token
// renewal, and the incidents their failures open and close.
#include "platform/error_names.h"
#include "tests/orion/adapter_fixture.h"

#include <functional>

namespace adapter_test
{
namespace
{

using TCall = TFakeOrionPro::TCall;

// The recovery line states the length of the outage, so comparing it whole works only while no
// counted time passes between the failure and the recovery.
const QString RECOVERED = QStringLiteral("Связь с сервером СКУД восстановлена после 0 с");

class SessionTest : public AdapterFixture
{ };

// The two log-ins differ in one step. The first search finds nothing, so a company is created; the
// second search finds that company, so CreateCompany is missing from its calls and the Id stays
// the same.
TEST_F(SessionTest, LogInFindsOrCreatesTheParentCompany)
{
    ASSERT_TRUE(Session->Auth());
    const auto lines = Lines();
    // A hard stop, since the lines are indexed below and a shorter list would be read past its
    // end.
    ASSERT_EQ(lines.size(), 4) << Texts().join("\n").toStdString();
    EXPECT_EQ(lines[0], (TLoggedLine { "Версия СКУД: 3.1.0", false }));
    EXPECT_EQ(lines[1], (TLoggedLine { "Пользователь: gate", false }));
    // Only the beginning can be compared, because the token differs from one log-in to the next.
    EXPECT_TRUE(lines[2].Text.startsWith("Токен авторизации: ")) << lines[2].Text.toStdString();
    EXPECT_FALSE(lines[2].Attention);
    EXPECT_EQ(lines[3], (TLoggedLine { "Добавили организацию " + PARENT_COMPANY + " в СКУД", false }));
    const QString token = Session->AuthToken();
    // An empty token has to stop the test here: every string contains the empty string, so the
    // credential check below would fail for the wrong reason.
    ASSERT_FALSE(token.isEmpty());
    EXPECT_FALSE(lines[2].Text.contains(token)) << "the token itself is a credential";
    EXPECT_TRUE(Session->TokenGood());
    EXPECT_NE(Session->ParentCompany().Id, 0);
    EXPECT_EQ(Session->ParentCompany().Name, PARENT_COMPANY);
    // the log-in's calls carry no token, the rest carry the new one
    EXPECT_EQ(Fake.Calls(),
        (QList<TCall> { { "GetServiceInfo", "", "" }, { "GetLoginToken", "", USER_NAME },
            { "SearchCompany", token, PARENT_COMPANY }, { "CreateCompany", token, PARENT_COMPANY } }));

    // the next log-in says first where the calls go, finds the company and takes a new token
    const int parentId = Session->ParentCompany().Id;
    // The hook captures this local by reference, so it must not be called once the test body has
    // ended. The text it returns is expected as the first line of the log-in.
    int rebinds = 0;
    Session->Rebind = [&] {
        ++rebinds;
        return QStringLiteral("Адрес сервиса СКУД: http://skud/soap (из документа WSDL)");
    };
    // Both records are emptied, otherwise the first log-in's lines and calls would be counted with
    // those of the second.
    Capture->Clear();
    Fake.ClearCalls();
    ASSERT_TRUE(Session->Auth());
    EXPECT_EQ(rebinds, 1);
    // value(0) yields a default line when the log is empty, so the comparison fails instead of
    // reading outside the list.
    EXPECT_EQ(Lines().value(0), (TLoggedLine { "Адрес сервиса СКУД: http://skud/soap (из документа WSDL)", false }));
    // Still four: the address line has come in and the line about adding the company has gone.
    EXPECT_EQ(Texts().size(), 4);
    EXPECT_EQ(Session->ParentCompany().Id, parentId);
    EXPECT_NE(Session->AuthToken(), token);
    EXPECT_EQ(Calls(), (QStringList { "GetServiceInfo", "GetLoginToken", "SearchCompany" }));
}

TEST_F(SessionTest, OrganisationsModeLogInLeavesOrganisationsAlone)
{
    // The setting is changed before Build(), so that the session under test is made with it.
    OrionSettings.UseDepartmensAsCompanies = false;
    Build();
    ASSERT_TRUE(Session->Auth());
    // Version, user and token remain; with no parent company to look for, the fourth line and both
    // company calls drop out.
    EXPECT_EQ(Texts().size(), 3);
    EXPECT_EQ(Session->ParentCompany().Id, 0);
    EXPECT_EQ(Session->ParentCompany().Name, "");
    EXPECT_EQ(Calls(), (QStringList { "GetServiceInfo", "GetLoginToken" }));
}

TEST_F(SessionTest, ServiceInfoWithoutARecordStillLogsIn)
{
    // A queued outcome serves one call of the named operation, after which the fake answers by
    // itself again. Here the log-in has to go on past an answer that holds no version.
    Fake.Queue("GetServiceInfo", TFakeOrionPro::NoResult());
    ASSERT_TRUE(Session->Auth());
    // "Версия СКУД: " with nothing after it; the log trims the trailing blank
    EXPECT_EQ(Lines().value(0), (TLoggedLine { "Версия СКУД:", false }));
    EXPECT_EQ(Lines().value(1), (TLoggedLine { "Пользователь: gate", false }));
}

TEST_F(SessionTest, LogInFailures)
{
    struct Case {
        // With no operation named nothing is queued, and the fake itself rejects the log-in.
        QString Operation; // empty: the password is wrong
        TFakeOrionPro::TOutcome Outcome;
        // The last lines of the log-in: only the log-in's own failure line
        // carries the connection incident's attention.
        QList<TLoggedLine> Tail;
        // True when the failure comes after GetLoginToken has succeeded. The session then keeps
        // the token it received, yet the log-in as a whole has failed and TokenGood() must still
        // be false.
        bool TokenHeld;
    };
    using F = TFakeOrionPro;
    const QString soap = QStringLiteral("Ошибка подключения к сервису СКУД через SOAP - ");
    // The rows cover each call of the log-in. A refusal is reported with the server's text and
    // code, a thrown failure with the exception's class in parentheses. Where the company cannot
    // be determined, the refusal itself is a plain line and the closing line takes the attention.
    const QList<Case> cases = {
        { "GetServiceInfo", F::Refusal("E1", "Нет базы"),
            { { "Ошибка подключения к СКУД - код ошибки: E1, описание ошибки: Нет базы, подробно:", true } }, false },
        { "GetServiceInfo", F::Refusal("E1", "Нет базы", "диск отключен"),
            { { "Ошибка подключения к СКУД - код ошибки: E1, описание ошибки: Нет базы, подробно: диск отключен",
                true } },
            false },
        { "GetLoginToken", F::Refusal("E2", "Неверный пароль"),
            { { "Ошибка подключения к СКУД - Неверный пароль (код ошибки: E2)", true } }, false },
        { "", F::Answer(),
            { { "Ошибка подключения к СКУД - Неверное имя пользователя или пароль (код ошибки: LoginFailed)", true } },
            false },
        { "SearchCompany", F::Refusal("E3", "Поиск запрещен"),
            { { "Ошибка получения списка организаций из СКУД по запросу " + PARENT_COMPANY
                      + " - Поиск запрещен (код ошибки: E3)",
                  false },
                { "Не удалось определить родительскую организацию для добавления подразделений", true } },
            true },
        { "CreateCompany", F::Refusal("E4", "Нет прав"),
            { { "Ошибка добавления организации в СКУД - Нет прав (код ошибки: E4)", false },
                { "Не удалось определить родительскую организацию для добавления подразделений", true } },
            true },
        { "GetServiceInfo", F::Cut("Connection refused"),
            { { soap + "Connection refused (ESOAPHTTPException)", true } }, false },
        { "GetLoginToken", F::Fault("Internal Server Error"), { { soap + "Internal Server Error (ESoapFault)", true } },
            false },
        { "SearchCompany", F::Fault("Internal Server Error"), { { soap + "Internal Server Error (ESoapFault)", true } },
            true },
        // a stop abandoning the log-in is nobody's incident
        { "GetLoginToken", F::Throw(E_ABORTED, "Остановлено"), { { soap + "Остановлено (EAborted)", false } }, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Tail.last().Text.toStdString());
        // Each case its own incidents: the same failure again would be no news.
        OrionSettings.Password = c.Operation.isEmpty() ? "wrong" : USER_PASSWORD;
        // The session must be new as well as the incidents: the SearchCompany fault leaves a token
        // behind, while the row after it expects none.
        Build();
        Fake.ResetScripts();
        // The CreateCompany row depends on the search finding nothing. It works because no row
        // ever completes a log-in and so none leaves a company behind.
        if (!c.Operation.isEmpty())
            Fake.Queue(c.Operation, c.Outcome);
        EXPECT_FALSE(Session->Auth());
        const auto lines = Lines();
        // The tail is counted from the end: with five lines and a tail of two, mid(3) compares the
        // last two. A log shorter than the tail stops the test before the subtraction goes
        // negative.
        ASSERT_GE(lines.size(), c.Tail.size());
        EXPECT_EQ(lines.mid(lines.size() - c.Tail.size()), c.Tail);
        // Holding a token and having a good one are checked apart, since a failure in the company
        // steps gives the first without the second.
        EXPECT_EQ(!Session->AuthToken().isEmpty(), c.TokenHeld);
        EXPECT_FALSE(Session->TokenGood());
        EXPECT_EQ(Session->ParentCompany().Id, 0); // the placeholder stays
    }
}

TEST_F(SessionTest, FailedLogInsAreOneIncidentEndedByTheNextLogIn)
{
    // a stop opens nothing: the failure after it is still news
    Fake.Queue("GetServiceInfo", TFakeOrionPro::Throw(E_ABORTED, "Остановлено"));
    // The two GetServiceInfo outcomes are used in order by the first two log-ins. Both end before
    // GetLoginToken, so the refusal queued for it waits for the third.
    Fake.Queue("GetServiceInfo", TFakeOrionPro::Cut());
    Fake.Queue("GetLoginToken", TFakeOrionPro::Refusal("E2", "Неверный пароль"));
    EXPECT_FALSE(Session->Auth());
    EXPECT_FALSE(Session->Auth());
    EXPECT_FALSE(Session->Auth());
    // Three failures give one attention line, that of the second log-in. The stop before it opened
    // nothing, and the refusal after it falls into the incident already open, although its
    // operation and text are different.
    EXPECT_EQ(Capture->AttentionLines(),
        (QList<TLoggedLine> {
            { "Ошибка подключения к сервису СКУД через SOAP - Connection reset by peer (ESOAPHTTPException)",
                true } }));
    EXPECT_EQ(Lines().last(), (TLoggedLine { "Ошибка подключения к СКУД - Неверный пароль (код ошибки: E2)", false }));

    Capture->Clear();
    ASSERT_TRUE(Session->Auth());
    // Recovery is announced as the last line, when the whole log-in has succeeded, and it carries
    // attention just as the opening failure did.
    EXPECT_EQ(Lines().last(), (TLoggedLine { RECOVERED, true }));
    EXPECT_EQ(Capture->AttentionLines().size(), 1);

    // over: the next failure is news again, and a good log-in without one says nothing of recovery
    Capture->Clear();
    ASSERT_TRUE(Session->Auth());
    EXPECT_TRUE(Capture->AttentionLines().isEmpty());
    Fake.Queue("GetServiceInfo", TFakeOrionPro::Cut());
    EXPECT_FALSE(Session->Auth());
    EXPECT_EQ(Capture->AttentionLines().size(), 1);
}

// Renewal works on the token already held. The session reports the outcome and marks the token
// good or not, but it does not log in by itself, so the caller must do that after a false result.
TEST_F(SessionTest, RenewalKeepsTheTokenOrReportsTheRefusalWithoutLoggingIn)
{
    // LogIn() has to leave the log and the recorded calls empty, because the comparisons below
    // expect nothing but the renewal.
    LogIn();
    const QString token = Session->AuthToken();
    EXPECT_TRUE(Session->ExtendTokenExpiration());
    EXPECT_EQ(Session->AuthToken(), token);
    EXPECT_TRUE(Session->TokenGood());
    EXPECT_TRUE(Lines().isEmpty());
    EXPECT_EQ(Fake.Calls(), (QList<TCall> { { "ExtendTokenExpiration", token, "" } }));

    // refused: one plain line, the token is not good, and the log-in is the caller's
    Fake.ClearCalls();
    Fake.Queue("ExtendTokenExpiration", TFakeOrionPro::Refusal("Expired", "Токен истек"));
    EXPECT_FALSE(Session->ExtendTokenExpiration());
    EXPECT_EQ(Lines(), Clear({ "Ошибка продления токена авторизации - Токен истек (код ошибки: Expired)" }));
    EXPECT_FALSE(Session->TokenGood());
    // The refused token is still stored. A caller has to ask TokenGood(), as a non-empty
    // AuthToken() does not show that the token is usable.
    EXPECT_EQ(Session->AuthToken(), token);
    EXPECT_EQ(Calls(), QStringList { "ExtendTokenExpiration" });

    // a server restarted meanwhile has forgotten it: the same, and a new log-in mends it
    Fake.ForgetTokens();
    Capture->Clear();
    // This refusal comes from the fake's own knowledge of tokens and not from a queued outcome. It
    // also shows that a token already marked as not good is still sent for renewal.
    EXPECT_FALSE(Session->ExtendTokenExpiration());
    EXPECT_EQ(Lines(), Clear({ "Ошибка продления токена авторизации - Неизвестный токен (код ошибки: InvalidToken)" }));
    ASSERT_TRUE(Session->Auth());
    EXPECT_TRUE(Session->TokenGood());
    EXPECT_NE(Session->AuthToken(), token);
    // The new token is one the server knows, so renewal works again with no further preparation.
    EXPECT_TRUE(Session->ExtendTokenExpiration());
}

// A renewal that fails (rather than being refused) opens an incident: one
// attention line, then silence, then one recovery line when a renewal works.
TEST_F(SessionTest, FailingRenewalsAreOneIncident)
{
    const struct {
        TFakeOrionPro::TOutcome Outcome;
        QString Line;
    } cases[] = {
        { TFakeOrionPro::Fault("Internal Server Error"),
            "Ошибка продления токена авторизации - Internal Server Error (ESoapFault)" },
        { TFakeOrionPro::Cut("Operation timed out"),
            "Ошибка продления токена авторизации - Operation timed out (ESOAPHTTPException)" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Line.toStdString());
        Build();
        Fake.ResetScripts();
        LogIn();
        // Two renewals have to fail in the same way. Always() repeats its outcome until the
        // scripts are reset, whereas Queue() would serve only the first.
        Fake.Always("ExtendTokenExpiration", c.Outcome);
        EXPECT_FALSE(Session->ExtendTokenExpiration());
        EXPECT_FALSE(Session->TokenGood());
        EXPECT_FALSE(Session->ExtendTokenExpiration());
        // The same text appears twice, and only the first carries attention: the second renewal
        // finds the incident open.
        EXPECT_EQ(Lines(), (QList<TLoggedLine> { { c.Line, true }, { c.Line, false } }));

        // Only the script is lifted. The session is not rebuilt, so the incident is still open and
        // its token is still known to the server.
        Fake.ResetScripts();
        Capture->Clear();
        // A successful renewal both closes the incident and makes the token good again, without a
        // log-in.
        EXPECT_TRUE(Session->ExtendTokenExpiration());
        EXPECT_TRUE(Session->TokenGood());
        EXPECT_EQ(Lines(), (QList<TLoggedLine> { { RECOVERED, true } }));
        Capture->Clear();
        // With the incident closed, a further success must not announce the recovery a second
        // time.
        EXPECT_TRUE(Session->ExtendTokenExpiration());
        EXPECT_TRUE(Lines().isEmpty());
    }
}

// The paths that might print a secret are walked first: two good log-ins, a refused renewal, a
// renewal fault and a rejected password. The file is then searched once for all of the secrets.
TEST_F(SessionTest, SecretsNeverReachTheLogFile)
{
    ASSERT_TRUE(Session->Auth());
    const QString firstToken = Session->AuthToken();
    Fake.Queue("ExtendTokenExpiration", TFakeOrionPro::Refusal("Expired", "Токен истек"));
    ASSERT_FALSE(Session->ExtendTokenExpiration());
    ASSERT_TRUE(Session->Auth());
    const QString secondToken = Session->AuthToken();
    Fake.Queue("ExtendTokenExpiration", TFakeOrionPro::Fault());
    EXPECT_FALSE(Session->ExtendTokenExpiration());
    OrionSettings.Password = "another-secret-ё";
    // A second session writes to the same log, so its rejected password is looked for in the same
    // file.
    TOrionSession other(Fake, OrionSettings, *Log, *Incidents);
    EXPECT_FALSE(other.Auth());

    const QString file = QString::fromUtf8(ReadAll(Log->CurrentLogFileName()));
    // These two lines must be present first, since the searches for absent text would also succeed
    // on an empty file.
    ASSERT_TRUE(file.contains("Токен авторизации: "));
    ASSERT_TRUE(file.contains("Неверное имя пользователя или пароль"));
    EXPECT_FALSE(file.contains(firstToken));
    EXPECT_FALSE(file.contains(secondToken));
    EXPECT_FALSE(file.contains(USER_PASSWORD));
    // Only the ASCII part is searched for, so a leak is found even if the last letter was written
    // in another encoding.
    EXPECT_FALSE(file.contains("another-secret"));
    // The digest needs a search of its own, as looking for the password would not find it.
    EXPECT_FALSE(file.contains(OrionPasswordDigest(USER_PASSWORD)));
    EXPECT_FALSE(file.contains(OrionPasswordDigest("another-secret-ё")));
}

} // namespace
} // namespace adapter_test
