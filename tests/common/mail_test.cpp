// Mail notification against a real SMTP server (aiosmtpd) on 127.0.0.1 with
// implicit TLS, a certificate issued by a throw-away CA, and AUTH.
#include "common/log_manager.h"
#include "platform/settings_file.h"
#include "tests/support/loopback_socket.h"
#include "tests/support/smtp_server.h"
#include "tests/support/test_support.h"

#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

// Taken from the test server itself, so that the settings written by TMailIni and the login the
// tests expect cannot drift apart.
const QString USER = TSmtpServer::USER;
const QString PASSWORD = TSmtpServer::PASSWORD;
// The three line starts tell the stages of a mail apart: connecting, sending and saying goodbye.
// The error text follows the dash, so Failures compares only the start and then checks that
// something comes after it.
const QString CONNECTION_LINE = QStringLiteral("Ошибка соединения с сервером SMTP - ");
const QString SEND_LINE = QStringLiteral("Ошибка отправки сообщения по электронной почте - ");
const QString DISCONNECT_LINE = QStringLiteral("Ошибка разрыва связи с сервером SMTP - ");

// Settings for one test. The defaults describe a mail that can be delivered once Port and CaFile
// are known, which Mail::Ini() fills in; a test then changes only the fields it is about and hands
// Text() to TTestInstall before the log manager reads its settings.
struct TMailIni {
    QString Host = QStringLiteral("127.0.0.1");
    QString Port;
    QString Username = USER;
    QString Password = PASSWORD;
    // A null string leaves the mailfrom key out altogether, while an empty but non-null one would
    // write "mailfrom=" with no value. Timeout makes no such difference.
    QString MailFrom;
    QString CaFile;
    QString Tech = QStringLiteral("a@example.org");
    QString Pass;
    QString ShortName = QStringLiteral("Морвен");
    QString Timeout; // [mail] timeout, seconds; empty: absent

    // The optional keys share %8, each bringing its own line end, so they land inside [mail] just
    // before [terminal] and leave no blank line when absent. All nine values go through one arg()
    // call, which substitutes them in a single pass: a percent sign inside a value is not taken
    // for a placeholder. The inner arg() calls finish before that.
    QString Text() const
    {
        return QStringLiteral("[mail]\nhost=%1\nport=%2\nusername=%3\npassword=%4\nca_file=%5\ntech_recipients=%6\n"
                              "pass_recipients=%7\n%8[terminal]\nshort_name=%9\n")
            .arg(Host, Port, Username, Password, CaFile, Tech, Pass,
                (MailFrom.isNull() ? QString() : QStringLiteral("mailfrom=%1\n").arg(MailFrom))
                    + (Timeout.isEmpty() ? QString() : QStringLiteral("timeout=%1\n").arg(Timeout)),
                ShortName);
    }
};

// Message bytes travel through the JSON as base64, since a JSON string holds Unicode text and
// could not carry a windows-1251 body or an attachment unchanged. A missing value turns into an
// empty array, so a wrong key shows up as a failed comparison.
QByteArray Bytes(const QJsonValue& base64)
{
    return QByteArray::fromBase64(base64.toString().toLatin1());
}

// An element that is not a string becomes an empty string instead of being skipped, so the length
// and order of the array still count in a comparison.
QStringList Texts(const QJsonArray& array)
{
    QStringList out;
    for (const auto& v : array)
        out << v.toString();
    return out;
}

// Fixture for the tests that need a working SMTP server. One server is started for the whole suite
// and emptied before each test, so what Received() returns belongs to the current test. A test
// normally takes Ini(), changes it, installs it, builds its own TLogManager from it, logs, waits
// for the mail to settle and only then looks at the server and the captured lines.
class Mail : public ::testing::Test
{
protected:
    // A server that fails to start is deleted and the pointer put back to null, which SetUp turns
    // into a failure of each test instead of a crash.
    static void SetUpTestSuite()
    {
        InitTestLibraries();
        s_server = new TSmtpServer;
        if (!s_server->Start()) {
            delete s_server;
            s_server = nullptr;
        }
    }
    static void TearDownTestSuite()
    {
        delete s_server;
        s_server = nullptr;
    }
    void SetUp() override
    {
        // A fatal failure here keeps the test body from running, so the bodies may use s_server
        // without checking it.
        ASSERT_NE(s_server, nullptr);
        s_server->Clear();
    }
    // The port and the CA file belong to the running server, so they are asked for each time
    // instead of being constants.
    TMailIni Ini() const
    {
        TMailIni ini;
        ini.Port = QString::number(s_server->Port());
        ini.CaFile = s_server->CaFile();
        return ini;
    }
    static void ExpectNoPassword(const TLogCapture& capture)
    {
        for (const auto& line : capture.Lines())
            EXPECT_FALSE(line.Text.contains(PASSWORD)) << line.Text.toStdString();
    }

    static TSmtpServer* s_server;
};
TSmtpServer* Mail::s_server = nullptr;

TEST_F(Mail, AttentionLineMailsTheLatestBlock)
{
    TMailIni ini = Ini();
    // With the server on port 40000 the file says 105536, and 105536 - 65536 gives 40000 again.
    ini.Port = QString::number(65536 + s_server->Port()); // a 16-bit port: the high bits are dropped
    // One bare address and one with a display name: the envelope must carry just the two
    // addresses, while the To header keeps the name.
    ini.Tech = QStringLiteral("a@example.org, Иван Петров <b@example.org>");
    TTestInstall install(ini.Text());
    TLogManager log(TLogSettings::Read(TSettingsFile()));
    TLogCapture capture(log);

    log.WriteToLog(QStringLiteral("старый блок"), false);
    // The empty line closes the block before it. The body pattern further down is anchored at both
    // ends, so "старый блок" getting into the mail would fail it.
    log.WriteToLog(QString(), false);
    log.WriteToLog(QStringLiteral("строка один"), false);
    log.WriteToLog(QStringLiteral("ошибка сервера"), true);
    // Mail goes out in the background, so the captured lines and the server's messages are
    // complete only after this wait. The same holds for the other tests that log an attention
    // line.
    ASSERT_TRUE(log.WaitMailIdle(30000));

    EXPECT_EQ(capture.Lines(),
        (QList<TLoggedLine> {
            { "старый блок", false }, { "", false }, { "строка один", false }, { "ошибка сервера", true } }))
        << "a delivered mail logs nothing";
    const auto received = s_server->Received();
    ASSERT_EQ(received.size(), 1);
    const QJsonObject m = received[0];
    EXPECT_EQ(m["login"].toString(), USER);
    EXPECT_EQ(m["mail_from"].toString(), USER);
    EXPECT_EQ(Texts(m["rcpt_tos"].toArray()), (QStringList { "a@example.org", "b@example.org" }));
    EXPECT_EQ(m["subject"].toString(), QStringLiteral("Морвен - требует внимания"));
    EXPECT_EQ(m["from"].toString(), QStringLiteral("Quorvane <gw@example.org>"));
    EXPECT_TRUE(m["to"].toString().contains(QStringLiteral("Иван Петров <b@example.org>")))
        << m["to"].toString().toStdString();
    EXPECT_FALSE(m["date"].toString().isEmpty());
    EXPECT_FALSE(m["message_id"].toString().isEmpty());
    const QByteArray raw = Bytes(m["raw_b64"]);
    // Each CR LF pair contains one LF, so equal counts mean that no LF stands without its CR.
    EXPECT_EQ(raw.count('\n'), raw.count("\r\n")) << "every line ends in CR LF";

    const QJsonArray parts = m["parts"].toArray();
    ASSERT_EQ(parts.size(), 1);
    EXPECT_EQ(parts[0]["content_type"].toString(), QStringLiteral("text/plain"));
    EXPECT_EQ(parts[0]["charset"].toString(), QStringLiteral("windows-1251"));
    QStringDecoder cp1251("windows-1251");
    const QString body = cp1251.decode(Bytes(parts[0]["data_b64"]));
    // Nothing was logged after the attention line, so the current block is still the one that was
    // mailed.
    EXPECT_EQ(body, log.GetLastLog());
    EXPECT_TRUE(body.contains(QRegularExpression(
        QStringLiteral("^\\d\\d\\.\\d\\d\\.\\d{4} \\d\\d:\\d\\d:\\d\\d строка один\r\n\\d\\d\\.\\d\\d\\.\\d{4} "
                       "\\d\\d:\\d\\d:\\d\\d ошибка сервера\r\n$"))))
        << body.toStdString();
}

TEST_F(Mail, WithoutUserNameSenderIsMailFrom)
{
    TMailIni ini = Ini();
    // Clearing the user name takes away both the log-in and the default sender; mailfrom then has
    // to supply the envelope sender and the address in the From header.
    ini.Username.clear();
    ini.MailFrom = QStringLiteral("robot@example.org");
    TTestInstall install(ini.Text());
    TLogManager log(TLogSettings::Read(TSettingsFile()));
    log.WriteToLog(QStringLiteral("ошибка"), true);
    ASSERT_TRUE(log.WaitMailIdle(30000));

    const auto received = s_server->Received();
    ASSERT_EQ(received.size(), 1);
    EXPECT_TRUE(received[0]["login"].isNull()) << "no user name: no AUTH";
    EXPECT_EQ(received[0]["mail_from"].toString(), QStringLiteral("robot@example.org"));
    EXPECT_EQ(received[0]["from"].toString(), QStringLiteral("Quorvane <robot@example.org>"));
}

// Connection failures (before the log-in) are logged once per attempt, two
// attempts; from the log-in on they are send failures, one attempt. None has the
// attention flag, none carries the password, no mail arrives.
TEST_F(Mail, Failures)
{
    const QString connection = CONNECTION_LINE;
    const struct {
        const char* name;
        std::function<void(TMailIni&)> change;
        // An empty string here stands for an empty log line, not for "anything": a send failure is
        // preceded by one, a connection failure is not. An empty list means that the attention
        // line stays alone.
        QStringList expectedPrefixes; // lines logged after the attention line
    } cases[] = {
        { "certificate from another CA", [](TMailIni& i) { i.CaFile = s_server->OtherCaFile(); },
            { connection, connection } },
        { "server down", [](TMailIni& i) { i.Port = QString::number(FreeLoopbackPort()); },
            { connection, connection } },
        { "login refused", [](TMailIni& i) { i.Password = QStringLiteral("wrong-password"); }, { "", SEND_LINE } },
        { "recipient refused", [](TMailIni& i) { i.Tech = QStringLiteral("refused@example.org"); }, { "", SEND_LINE } },
        { "no recipients", [](TMailIni& i) { i.Tech.clear(); }, { "", SEND_LINE } },
        { "mail off", [](TMailIni& i) { i.Host.clear(); }, {} },
    };
    // Each case gets its own install and log manager, so failures and throttle counts do not carry
    // over. The server is not emptied between cases, which is fine because no case may deliver a
    // mail.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TMailIni ini = Ini();
        c.change(ini);
        TTestInstall install(ini.Text());
        TLogManager log(TLogSettings::Read(TSettingsFile()));
        TLogCapture capture(log);
        log.WriteToLog(QStringLiteral("сбой"), true);
        ASSERT_TRUE(log.WaitMailIdle(30000));

        const auto lines = capture.Lines();
        // Fatal, because the loop below indexes by the expected count. "server down" needs 1 + 2 =
        // 3 lines, "mail off" just 1.
        ASSERT_EQ(lines.size(), 1 + c.expectedPrefixes.size()) << capture.Texts().join(u'\n').toStdString();
        EXPECT_EQ(lines[0], (TLoggedLine { "сбой", true }));
        for (int i = 0; i < c.expectedPrefixes.size(); ++i) {
            const TLoggedLine& l = lines[1 + i];
            EXPECT_FALSE(l.Attention);
            // startsWith() is true for any text when the prefix is empty, so an expected empty
            // line needs the separate isEmpty() check.
            EXPECT_TRUE(c.expectedPrefixes[i].isEmpty() ? l.Text.isEmpty() : l.Text.startsWith(c.expectedPrefixes[i]))
                << l.Text.toStdString();
            EXPECT_TRUE(c.expectedPrefixes[i].isEmpty() || l.Text.size() > c.expectedPrefixes[i].size())
                << "the error message follows: " << l.Text.toStdString();
        }
        ExpectNoPassword(capture);
        EXPECT_TRUE(s_server->Received().isEmpty());
    }
}

// A mail the server took stays delivered when the goodbye fails: the failure is
// a line of its own, after the send, without attention.
TEST_F(Mail, FailedGoodbyeAfterADeliveredMailIsOneLine)
{
    TMailIni ini = Ini();
    // The server takes mail for this recipient as usual and then answers QUIT with 421, which puts
    // the failure after the delivery.
    ini.Tech = QStringLiteral("quitfails@example.org");
    TTestInstall install(ini.Text());
    TLogManager log(TLogSettings::Read(TSettingsFile()));
    TLogCapture capture(log);
    log.WriteToLog(QStringLiteral("сбой"), true);
    ASSERT_TRUE(log.WaitMailIdle(30000));

    // The whole list is compared, so a second attempt or an additional send error would fail the
    // test as well.
    EXPECT_EQ(capture.Lines(),
        (QList<TLoggedLine> { { "сбой", true },
            { DISCONNECT_LINE + QStringLiteral("ответ на QUIT: 421 4.3.2 goodbye refused"), false } }))
        << capture.Texts().join(u'\n').toStdString();
    EXPECT_EQ(s_server->Received().size(), 1);
}

TEST_F(Mail, BurstOfSevenSendsFourThenOneSummaryThenNothing)
{
    TTestInstall install(Ini().Text());
    TLogManager log(TLogSettings::Read(TSettingsFile()));
    TLogCapture capture(log);
    // Alerts 1 to 4 each get a mail, alert 5 is replaced by the summary, and 6 and 7 send nothing:
    // seven log lines, five mails.
    for (int i = 1; i <= 7; ++i)
        log.WriteToLog(QStringLiteral("ошибка %1").arg(i), true);
    ASSERT_TRUE(log.WaitMailIdle(30000));

    QStringList subjects;
    for (const auto& m : s_server->Received())
        subjects << m["subject"].toString();
    const QString attention = QStringLiteral("Морвен - требует внимания");
    EXPECT_EQ(subjects,
        (QStringList {
            attention, attention, attention, attention, QStringLiteral("Морвен - Множественные ошибки в сервисе") }));
    EXPECT_EQ(capture.Lines().size(), 7) << "throttled mails log nothing";
}

// Alerts far enough apart to pass the burst rule meet the hourly cap: the ones
// beyond it are counted, and one summary mail says how many when the hour ends,
// whether or not another alert comes; the next hour starts afresh.
TEST_F(Mail, HourlyCapHoldsBackAlertsAndSummarisesThemWhenTheHourEnds)
{
    // The key is put in front of the [terminal] heading so that it ends up as the last entry of
    // [mail].
    TTestInstall install(
        Ini().Text().replace(QStringLiteral("[terminal]"), QStringLiteral("alerts_per_hour=3\n[terminal]")));
    TLogManager log(TLogSettings::Read(TSettingsFile()));
    const auto start = std::chrono::steady_clock::now();
    // Atomic because the log manager also reads the clock away from this thread: the summary below
    // is sent without any further log call.
    std::atomic<int> seconds { 0 };
    // The injected clock moves only when the test adds to seconds, so an hour can pass without
    // waiting for it.
    log.SetClock([&] { return start + std::chrono::seconds(seconds.load()); });
    const auto subjects = [&] {
        QStringList list;
        for (const auto& m : s_server->Received())
            list << m["subject"].toString();
        return list;
    };
    for (int i = 1; i <= 6; ++i) {
        // The alerts fall at 11, 22, 33, 44, 55 and 66 seconds. That spacing keeps the burst rule
        // out of play, so the cap of 3 alone decides: the first three are mailed and the last
        // three counted.
        seconds += 11;
        log.WriteToLog(QStringLiteral("ошибка %1").arg(i), true);
    }
    ASSERT_TRUE(log.WaitMailIdle(30000));
    const QString attention = QStringLiteral("Морвен - требует внимания");
    EXPECT_EQ(subjects(), QStringList({ attention, attention, attention }));

    // The clock now shows 3666 seconds, a full hour after the last alert and more than that after
    // the first.
    seconds += 3600;
    const QString summary = QStringLiteral("Морвен - Превышен предел писем в час");
    // Nothing is logged here, so the summary has to come by itself. The loop polls for it for up
    // to ten seconds of real time, which QElapsedTimer measures independently of the injected
    // clock.
    QElapsedTimer waited;
    waited.start();
    while (subjects().size() < 4 && waited.elapsed() < 10000)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(subjects().size(), 4) << subjects().join(u'|').toStdString();
    EXPECT_EQ(subjects().last(), summary);
    const QJsonArray parts = s_server->Received().last()["parts"].toArray();
    ASSERT_EQ(parts.size(), 1);
    const QString body = QStringDecoder("windows-1251").decode(Bytes(parts[0].toObject()["data_b64"]));
    // The first 3 is the number held back, 6 alerts less 3 mailed; the second is the configured
    // cap.
    EXPECT_TRUE(body.contains(QStringLiteral("не отправлено писем о неполадках: 3 (предел - 3 писем в час")))
        << body.toStdString();

    // An ordinary attention mail for this alert shows that neither the old count nor the held-back
    // state lives on into the new hour.
    log.WriteToLog(QStringLiteral("ошибка в новом часе"), true);
    ASSERT_TRUE(log.WaitMailIdle(30000));
    EXPECT_EQ(subjects(), QStringList({ attention, attention, attention, summary, attention }));
}

// The news that an incident is over gets through a burst with the usual subject,
// whether the burst has just reached its summary or is already being dropped,
// and leaves the throttle where it was: the alert after it is still dropped.
TEST_F(Mail, RecoveryMailPassesTheBurstThrottleAndLeavesItAsItWas)
{
    TTestInstall install(Ini().Text());
    const QString attention = QStringLiteral("Морвен - требует внимания");
    const QString summary = QStringLiteral("Морвен - Множественные ошибки в сервисе");
    // With 5 alerts the last one has just produced the summary; with 6 the last one has already
    // been dropped. Both rounds must end with the same six mails.
    for (const int alerts : { 5, 6 }) {
        SCOPED_TRACE(alerts);
        // The server outlives the round, so the mails of the first would otherwise be counted in
        // the second. The throttle starts afresh with the new log manager.
        s_server->Clear();
        TLogManager log(TLogSettings::Read(TSettingsFile()));
        TLogCapture capture(log);
        for (int i = 1; i <= alerts; ++i)
            log.WriteToLog(QStringLiteral("ошибка %1").arg(i), true);
        log.WriteRecoveryToLog(QStringLiteral("связь восстановлена"));
        log.WriteToLog(QStringLiteral("ошибка после"), true);
        ASSERT_TRUE(log.WaitMailIdle(30000));

        // The alerts take indexes 0 to alerts - 1, so the recovery line is at index alerts. It
        // carries the attention flag like an alert.
        EXPECT_EQ(capture.Lines()[alerts], (TLoggedLine { "связь восстановлена", true }));
        const auto received = s_server->Received();
        QStringList subjects;
        for (const auto& m : received)
            subjects << m["subject"].toString();
        // Four alerts, the summary and the recovery mail. "ошибка после" would show up as a
        // seventh subject if the recovery had reset the throttle.
        EXPECT_EQ(subjects.join(u'|').toStdString(),
            QStringList({ attention, attention, attention, attention, summary, attention }).join(u'|').toStdString());
        ASSERT_EQ(received.size(), 6);
        const QJsonArray parts = received.last()["parts"].toArray();
        ASSERT_EQ(parts.size(), 1);
        const QString body = QStringDecoder("windows-1251").decode(Bytes(parts[0].toObject()["data_b64"]));
        EXPECT_TRUE(body.endsWith(QStringLiteral(" связь восстановлена\r\n"))) << body.toStdString();
        // The last alert had no ordinary mail of its own, yet its line is in the block that the
        // recovery mail carries.
        EXPECT_TRUE(body.contains(QStringLiteral(" ошибка %1\r\n").arg(alerts))) << body.toStdString();
    }
}

// The mail carries the log block as it was when the attention line was
// written, though it goes out later and more lines came meanwhile.
TEST_F(Mail, BodyIsTheBlockOfTheAttentionLine)
{
    TTestInstall install(Ini().Text());
    TLogManager log(TLogSettings::Read(TSettingsFile()));
    log.WriteToLog(QStringLiteral("строка до"), false);
    log.WriteToLog(QStringLiteral("ошибка сервера"), true);
    // These lines join the same block while the mail may still be waiting. If the body were read
    // at sending time, it would end with one of them and not with the attention line.
    for (int i = 0; i < 20; ++i)
        log.WriteToLog(QStringLiteral("строка после %1").arg(i), false);
    ASSERT_TRUE(log.WaitMailIdle(30000));

    const auto received = s_server->Received();
    ASSERT_EQ(received.size(), 1);
    QStringDecoder cp1251("windows-1251");
    const QJsonArray parts = received[0]["parts"].toArray();
    ASSERT_EQ(parts.size(), 1);
    const QString body = cp1251.decode(Bytes(parts[0].toObject()["data_b64"]));
    EXPECT_TRUE(body.endsWith(QStringLiteral(" ошибка сервера\r\n"))) << body.toStdString();
    EXPECT_TRUE(body.contains(QStringLiteral(" строка до\r\n"))) << body.toStdString();
}

// A server that takes the connection and never says a word: the writer never
// waits for it, the mails are tried in the background within the [mail]
// timeout each, and the throttle counts the mails asked for.
TEST_F(Mail, SilentServerNeverHoldsUpTheWriter)
{
    TLoopbackSocket silent(true);
    TMailIni ini = Ini();
    ini.Port = QString::number(silent.Port());
    // Short enough for all the attempts to run out within the test: five mails, two attempts each,
    // one second per attempt, so about ten seconds against the 60 allowed below.
    ini.Timeout = QStringLiteral("1");
    TTestInstall install(ini.Text());
    TLogManager log(TLogSettings::Read(TSettingsFile()));
    TLogCapture capture(log);

    QElapsedTimer timer;
    timer.start();
    for (int i = 1; i <= 7; ++i) {
        log.WriteToLog(QStringLiteral("сбой %1").arg(i), true);
        for (int j = 0; j < 10; ++j)
            log.WriteToLog(QStringLiteral("заявка %1.%2").arg(i).arg(j), false);
    }
    // The loop writes 7 * 11 = 77 lines, so even a single wait for the server would break this
    // limit.
    EXPECT_LT(timer.elapsed(), 1000) << "one attempt against this server alone takes a second";

    ASSERT_TRUE(log.WaitMailIdle(60000));
    QStringList mailLines;
    // Failure lines come from the background and may fall between any two lines of the writer, so
    // they are picked out by their text and not by position.
    for (const TLoggedLine& line : capture.Lines()) {
        if (line.Text.startsWith(QStringLiteral("сбой ")) || line.Text.startsWith(QStringLiteral("заявка ")))
            continue;
        EXPECT_FALSE(line.Attention) << line.Text.toStdString();
        mailLines << line.Text;
    }
    // Five mails pass the throttle (four and the summary), two attempts each.
    ASSERT_EQ(mailLines.size(), 10) << mailLines.join(u'\n').toStdString();
    for (const QString& line : mailLines)
        EXPECT_TRUE(line.startsWith(CONNECTION_LINE + QStringLiteral("Истекло время ожидания ответа сервера SMTP")))
            << line.toStdString();
}

// A send stuck on a silent server does not hold up the end of the program.
TEST_F(Mail, StoppingWhileTheServerIsSilentDoesNotHang)
{
    TLoopbackSocket silent(true);
    TMailIni ini = Ini();
    ini.Port = QString::number(silent.Port());
    // Far longer than the limit checked at the end, so a destructor that waited for the attempt to
    // time out would be noticed.
    ini.Timeout = QStringLiteral("60");
    TTestInstall install(ini.Text());
    QElapsedTimer timer;
    {
        TLogManager log(TLogSettings::Read(TSettingsFile()));
        log.WriteToLog(QStringLiteral("сбой"), true);
        // Started as the last step of the scope, so what is measured is the destruction of the log
        // manager at the closing brace.
        timer.start();
    }
    EXPECT_LT(timer.elapsed(), 6000);
}

TEST_F(Mail, NonTechnicalMailWithAttachments)
{
    TMailIni ini = Ini();
    // Both recipient lists are filled, so the envelope shows which one was used: the false passed
    // to SendByMail chooses pass_recipients over tech_recipients.
    ini.Pass = QStringLiteral("pass@example.org");
    TTestInstall install(ini.Text());
    const QByteArray xml("<?xml version=\"1.0\"?><zayavka/>\r\n");
    install.WriteFile(QStringLiteral("заявка.xml"), xml);
    TLogManager log(TLogSettings::Read(TSettingsFile()));
    TLogCapture capture(log);
    log.WriteToLog(QStringLiteral("заявка принята"), false);

    // One usable file between two kinds of bad entry, a null path and a file that does not exist.
    // Neither stops the mail: the call still returns true, a single log line results, and the
    // message has two parts, the text and the one real file.
    const QStringList attachments { install.Path(QStringLiteral("заявка.xml")), QString(),
        install.Path(QStringLiteral("missing.xml")) };
    // The result comes straight from the call, so no WaitMailIdle() is needed before the server is
    // looked at.
    EXPECT_TRUE(log.SendByMail(QStringLiteral("Заявка"), &attachments, false));

    EXPECT_EQ(capture.Texts(), (QStringList { "заявка принята", "IdAttachmentFile == NULL" }));
    const auto received = s_server->Received();
    ASSERT_EQ(received.size(), 1);
    EXPECT_EQ(Texts(received[0]["rcpt_tos"].toArray()), QStringList { "pass@example.org" });
    EXPECT_EQ(received[0]["subject"].toString(), QStringLiteral("Морвен - Заявка"));
    const QJsonArray parts = received[0]["parts"].toArray();
    ASSERT_EQ(parts.size(), 2);
    EXPECT_EQ(parts[0]["content_type"].toString(), QStringLiteral("text/plain"));
    EXPECT_EQ(parts[1]["filename"].toString(), QStringLiteral("заявка.xml"));
    // The bytes must come back unchanged, including the CR LF at the end of the file.
    EXPECT_EQ(Bytes(parts[1]["data_b64"]), xml);
}

// The child of ExitWithASendInFlightEndsPromptly: like the program, it leaves
// its log manager to the end of the process, with a send still in flight.
TEST(MailExit, Child)
{
    // The variable is both the switch and the port of the parent's silent socket. In an ordinary
    // run it is unset and the test skips itself.
    const QString port = qEnvironmentVariable("PG_MAIL_EXIT_CHILD_PORT");
    if (port.isEmpty())
        GTEST_SKIP() << "runs only as the child of ExitWithASendInFlightEndsPromptly";
    InitTestLibraries();
    // Held by statics, as the program holds its log manager in a global: not a leak.
    static TTestInstall* install
        = new TTestInstall(QStringLiteral("[mail]\nhost=127.0.0.1\nport=%1\nusername=u@example.org\npassword=p\n"
                                          "tech_recipients=a@example.org\ntimeout=60\n")
                               .arg(port));
    (void)install;
    static TLogManager* log = new TLogManager(TLogSettings::Read(TSettingsFile()));
    log->WriteToLog(QStringLiteral("сбой"), true);
    // Gives the background send time to connect and get stuck, so that the exit really meets a
    // send in flight.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Runs exit handlers and the destructors of static objects, but the statics here are plain
    // pointers, so the log manager's destructor is not called. This is the difference from
    // StoppingWhileTheServerIsSilentDoesNotHang.
    std::exit(0);
}

TEST(MailExit, ExitWithASendInFlightEndsPromptly)
{
    TLoopbackSocket silent(true);
    QProcess child;
    // Starts from the parent's environment and adds one variable, so the child otherwise runs
    // under the same conditions as this process.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("PG_MAIL_EXIT_CHILD_PORT"), QString::number(silent.Port()));
    child.setProcessEnvironment(env);
    // Puts both output streams into what readAll() returns, so the message for a bad exit code
    // shows all that the child printed.
    child.setProcessChannelMode(QProcess::MergedChannels);
    QElapsedTimer timer;
    timer.start();
    // Runs this same test binary again, limited by the filter to the child test.
    child.start(QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath(),
        { QStringLiteral("--gtest_filter=MailExit.Child") });
    // Well below the child's mail timeout of 60 seconds, so an exit that waits for the send fails
    // here.
    ASSERT_TRUE(child.waitForFinished(20000)) << "the exit hangs on the silent server";
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(child.exitCode(), 0) << child.readAll().toStdString();
    // Covers the whole life of the child, including its start-up and the 300 ms sleep, hence more
    // generous than a bare exit would need.
    EXPECT_LT(timer.elapsed(), 8000);
}

} // namespace
