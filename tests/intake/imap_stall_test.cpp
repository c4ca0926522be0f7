// Bounded waits of the IMAP client and the mailbox tick against a scripted
// IMAP peer on 127.0.0.1 that stalls at a chosen point: the greeting, the
// log-in, a command's answer or in the middle of a message body; and against
// a port that cannot be reached. Every call must give up within its bound
// with EImapError, and the tick must log its line.
#include "common/log_manager.h"
#include "common/skud.h"
#include "common/zayavka.h"
#include "intake/mailbox_intake.h"
#include "mail/imap_client.h"
#include "mail/mail_settings.h"
#include "platform/errors.h"
#include "platform/settings_file.h"
#include "tests/mail/dovecot_harness.h"
#include "tests/support/loopback_socket.h"
#include "tests/support/test_pipeline.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include <unistd.h>

namespace
{

// Where the peer stops answering. MidBodyOnce: only the first fetch stalls.
enum class TStall { None, Greeting, Login, Search, MidBody, MidBodyOnce };

// A minimal IMAP server for one connection at a time, speaking just enough for
// curl: greeting, CAPABILITY, LOGIN, SELECT, SEARCH, FETCH, LOGOUT, and UID
// SEARCH, UID FETCH (RFC822.SIZE or the body), UID STORE for its one message (sequence number 1, UID 7),
// whose read flag it keeps across connections like a real server: a fetch sets
// it as soon as the command arrives. At its stall point it keeps the connection
// open and says nothing more.
class TScriptedImapPeer
{
public:
    TScriptedImapPeer(TStall stall, int greetingDelayMs = 0)
        : m_stall(stall)
        , m_greetingDelayMs(greetingDelayMs)
    { }
    quint16 Port() const { return quint16(m_server.Port()); }
    bool Seen() const { return m_seen.load(); }
    int Fetches() const { return m_fetches.load(); }
    QByteArray Message = QByteArray(4000, 'x');
    // When set, a second message (sequence number 2, UID 8) that is always delivered whole.
    QByteArray Second;

private:
    bool Stopped() const { return m_server.Stopped(); }
    bool WaitReadable(int fd) const { return m_server.WaitReadable(fd); }

    void Send(int fd, const QByteArray& text) { (void)!::write(fd, text.constData(), size_t(text.size())); }

    // Holds the connection open without a word until the client leaves or the peer stops.
    void Stall(int fd)
    {
        char buffer[256];
        while (WaitReadable(fd))
            if (::read(fd, buffer, sizeof buffer) <= 0)
                return;
    }

    void Talk(int fd)
    {
        if (m_stall == TStall::Greeting)
            return Stall(fd);
        for (int waited = 0; waited < m_greetingDelayMs && !Stopped(); waited += 10)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        Send(fd, "* OK scripted peer ready\r\n");
        QByteArray pending;
        while (WaitReadable(fd)) {
            char buffer[1024];
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0)
                return;
            pending.append(buffer, n);
            qsizetype end;
            while ((end = pending.indexOf("\r\n")) >= 0) {
                const QByteArray line = pending.left(end);
                pending.remove(0, end + 2);
                const QByteArray tag = line.split(' ').value(0);
                const QByteArray command = line.split(' ').value(1).toUpper();
                if (command == "CAPABILITY") {
                    Send(fd, "* CAPABILITY IMAP4rev1\r\n" + tag + " OK done\r\n");
                } else if (command == "LOGIN") {
                    if (m_stall == TStall::Login)
                        return Stall(fd);
                    Send(fd, tag + " OK logged in\r\n");
                } else if (command == "SELECT" || command == "EXAMINE") {
                    Send(fd, "* 1 EXISTS\r\n* OK [UIDVALIDITY 7] ok\r\n" + tag + " OK [READ-WRITE] selected\r\n");
                } else if (command == "SEARCH") {
                    if (m_stall == TStall::Search)
                        return Stall(fd);
                    Send(fd, "* SEARCH 1\r\n" + tag + " OK done\r\n");
                } else if (command == "FETCH") {
                    // A literal of 4000 bytes announced, 100 of them sent.
                    Send(fd, "* 1 FETCH (BODY[] {4000}\r\n" + QByteArray(100, 'x'));
                    return Stall(fd);
                } else if (command == "UID") {
                    const QByteArray sub = line.split(' ').value(2).toUpper();
                    if (sub == "SEARCH") {
                        if (m_stall == TStall::Search)
                            return Stall(fd);
                        const bool unseenOnly = line.toUpper().contains("UNSEEN");
                        QByteArray found = "* SEARCH";
                        if (!(unseenOnly && m_seen))
                            found += " 7";
                        if (!Second.isEmpty() && !(unseenOnly && m_secondSeen))
                            found += " 8";
                        Send(fd, found + "\r\n" + tag + " OK done\r\n");
                    } else if (sub == "FETCH" && line.toUpper().contains("RFC822.SIZE")) {
                        // The size leaves the message unread, as on a real server.
                        const bool second = line.split(' ').value(3) == "8";
                        Send(fd,
                            (second ? "* 2 FETCH (UID 8 RFC822.SIZE " + QByteArray::number(Second.size())
                                    : "* 1 FETCH (UID 7 RFC822.SIZE " + QByteArray::number(Message.size()))
                                + ")\r\n" + tag + " OK done\r\n");
                    } else if (sub == "FETCH" && line.split(' ').value(3) == "8") {
                        m_secondSeen = true;
                        Send(fd,
                            "* 2 FETCH (UID 8 BODY[] {" + QByteArray::number(Second.size()) + "}\r\n" + Second + ")\r\n"
                                + tag + " OK done\r\n");
                    } else if (sub == "FETCH") {
                        m_seen = true;
                        if (m_stall == TStall::MidBody || (m_stall == TStall::MidBodyOnce && m_fetches == 0)) {
                            ++m_fetches;
                            Send(fd,
                                "* 1 FETCH (UID 7 BODY[] {" + QByteArray::number(Message.size()) + "}\r\n"
                                    + Message.left(100));
                            return Stall(fd);
                        }
                        ++m_fetches;
                        Send(fd,
                            "* 1 FETCH (UID 7 BODY[] {" + QByteArray::number(Message.size()) + "}\r\n" + Message
                                + ")\r\n" + tag + " OK done\r\n");
                    } else if (sub == "STORE") {
                        if (line.contains("-FLAGS") && line.contains("\\Seen"))
                            m_seen = false;
                        Send(fd, tag + " OK done\r\n");
                    } else {
                        Send(fd, tag + " BAD unknown\r\n");
                    }
                } else if (command == "LOGOUT") {
                    Send(fd, "* BYE\r\n" + tag + " OK bye\r\n");
                    return;
                } else {
                    Send(fd, tag + " OK\r\n");
                }
            }
        }
    }

    TStall m_stall;
    int m_greetingDelayMs;
    std::atomic<bool> m_seen { false };
    std::atomic<bool> m_secondSeen { false };
    std::atomic<int> m_fetches { 0 };
    // Last: it stops serving before the members above go.
    TLoopbackServer m_server { [this](int fd) { Talk(fd); } };
};

const int CONNECT_MS = 1000;
const int TIMEOUT_MS = 2000;

std::unique_ptr<TImapClient> Client(quint16 port)
{
    auto c = std::make_unique<TImapClient>();
    c->Host = QStringLiteral("127.0.0.1");
    c->Port = port;
    c->Username = QStringLiteral("user");
    c->Password = QStringLiteral("pw");
    c->ConnectTimeoutMs = CONNECT_MS;
    c->TimeoutMs = TIMEOUT_MS;
    c->Trace = [](const QString&) {};
    return c;
}

struct TStallCase {
    const char* Name;
    TStall Stall;
    // What the client is asked to do, up to the call that must give up.
    std::function<void(TImapClient&)> Steps;
    int MinMs; // the call must not give up before its bound...
    int MaxMs; // ...and must give up soon after it
    TImapTlsMode Tls = TImapTlsMode::NoTLSSupport;
};

void SearchAll(TImapClient& c)
{
    QList<int> numbers;
    c.Search(QStringLiteral("INBOX"), QStringLiteral("ALL"), &numbers);
}

TEST(ImapStall, EveryWaitGivesUpWithinItsBound)
{
    const TStallCase cases[] = {
        { "greeting never comes", TStall::Greeting, [](TImapClient& c) { c.Connect(); }, TIMEOUT_MS - 200,
            CONNECT_MS + TIMEOUT_MS + 1500 },
        { "TLS set-up never answered", TStall::Greeting, [](TImapClient& c) { c.Connect(); }, TIMEOUT_MS - 200,
            TIMEOUT_MS + 1500, TImapTlsMode::ImplicitTLS },
        { "LOGIN never answered", TStall::Login, [](TImapClient& c) { c.Connect(); }, TIMEOUT_MS - 200,
            TIMEOUT_MS + 1500 },
        { "SEARCH never answered", TStall::Search,
            [](TImapClient& c) {
                c.Connect();
                SearchAll(c);
            },
            TIMEOUT_MS - 200, TIMEOUT_MS + 1500 },
        { "body stops midway", TStall::MidBody,
            [](TImapClient& c) {
                c.Connect();
                QByteArray message;
                c.Fetch(QStringLiteral("INBOX"), 1, &message);
            },
            TIMEOUT_MS - 200, TIMEOUT_MS + 1500 },
    };
    for (const TStallCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TScriptedImapPeer peer(c.Stall);
        auto client = Client(peer.Port());
        client->Tls = c.Tls;
        QElapsedTimer timer;
        timer.start();
        const TCaught caught = Catch([&] { c.Steps(*client); });
        const qint64 elapsed = timer.elapsed();
        EXPECT_EQ(caught.ClassName, QStringLiteral("EImapError")) << caught.Message.toStdString();
        EXPECT_TRUE(caught.Message.contains(QStringLiteral("Истекло время ожидания ответа сервера IMAP")))
            << caught.Message.toStdString();
        EXPECT_GE(elapsed, c.MinMs);
        EXPECT_LE(elapsed, c.MaxMs);
    }
}

// The short bound for reaching the server does not cut a server that is slow to greet.
TEST(ImapStall, SlowGreetingWithinTheStallBoundWorks)
{
    TScriptedImapPeer peer(TStall::None, CONNECT_MS + 500);
    auto client = Client(peer.Port());
    ASSERT_NO_THROW(client->Connect());
    QList<int> numbers;
    EXPECT_TRUE(client->Search(QStringLiteral("INBOX"), QStringLiteral("ALL"), &numbers));
    EXPECT_EQ(numbers, QList<int> { 1 });
    EXPECT_NO_THROW(client->Disconnect());
}

TEST(ImapStall, UnreachableServerGivesUpAfterTheConnectBound)
{
    TUnreachablePort port;
    auto client = Client(port.Port());
    QElapsedTimer timer;
    timer.start();
    const TCaught caught = Catch([&] { client->Connect(); });
    const qint64 elapsed = timer.elapsed();
    EXPECT_EQ(caught.ClassName, QStringLiteral("EImapError"));
    EXPECT_TRUE(caught.Message.contains(QStringLiteral("Превышено время ожидания соединения с 127.0.0.1:")))
        << caught.Message.toStdString();
    EXPECT_GE(elapsed, CONNECT_MS - 100);
    EXPECT_LE(elapsed, CONNECT_MS + 1000);
}

class TNoSkud : public TSkud
{
public:
    using TSkud::TSkud;
    TRequestResult Execute(TZayavka* zayavka) override
    {
        ++Executed;
        AppNos << zayavka->AppNo;
        return TRequestResult::Done();
    }
    int Executed = 0;
    QStringList AppNos;
};

void EnsureApplication()
{
    StartTestApplication("imap_stall_test");
}

// The mailbox intake as the window builds it, from a settings file naming the
// peer's port and [imap] timeout in seconds; its log captured, its trace silenced.
struct TPeerIntake {
    TPeerIntake(quint16 port, int timeoutSeconds)
        : Install(QStringLiteral("[imap]\nenabled=1\nhost=127.0.0.1\nport=%1\nusername=u\npassword=p\ntimeout=%2\n")
                      .arg(port)
                      .arg(timeoutSeconds))
    {
        Intake.Trace = [](const QString&) {};
    }
    TTestInstall Install;
    TLogManager Log;
    TLogCapture Capture { Log };
    TNoSkud Skud { &Log };
    TTestPipeline Pipe { Log, Skud };
    QTemporaryDir Data;
    TMailboxIntake Intake { &Log, Pipe.Processor(), TMailboxSettings::Read(TSettingsFile()), Data.path(), false };
};

// The mailbox tick with [imap] timeout from the settings file: it returns
// within the bound and logs the line of the step that stalled.
TEST(ImapStall, MailboxTickLogsTheStallAndReturns)
{
    EnsureApplication();

    const struct {
        const char* Name;
        TStall Stall;
        QString Line;
    } cases[] = {
        { "log-in", TStall::Login, QStringLiteral("Ошибка соединения с почтовым ящиком - ") },
        { "fetch", TStall::MidBody, QStringLiteral("Ошибка получения списка писем - ") },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TScriptedImapPeer peer(c.Stall);
        TPeerIntake mailbox(peer.Port(), 2);
        TMailboxIntake& intake = mailbox.Intake;
        EXPECT_EQ(intake.Imap.TimeoutMs, 2000);
        QElapsedTimer timer;
        timer.start();
        intake.Tick(true);
        EXPECT_LE(timer.elapsed(), 2000 + 2500);
        const QList<TLoggedLine> lines = mailbox.Capture.Lines();
        ASSERT_FALSE(lines.isEmpty());
        const TLoggedLine last = lines.last();
        EXPECT_TRUE(last.Attention);
        EXPECT_TRUE(last.Text.startsWith(c.Line)) << last.Text.toStdString();
        EXPECT_TRUE(last.Text.endsWith(QStringLiteral(" (EImapError)"))) << last.Text.toStdString();
        EXPECT_EQ(mailbox.Skud.Executed, 0);
    }
}

QByteArray MailedRequest(const QString& appNo)
{
    return TestMessage("XML application",
        { { "application/xml", "attachment; filename=\"s.xml\"",
            QStringLiteral("<Zayavka><AppNo>%1</AppNo><PeriodOf>2025-06-01</PeriodOf><PeriodTo>2099-12-31</"
                           "PeriodTo><Visitors><Visitor><LastName>Иванов</LastName><FirstName>Иван</FirstName>"
                           "<DateOfBirth>1980-01-02</DateOfBirth></Visitor></Visitors></Zayavka>")
                .arg(appNo)
                .toUtf8() } });
}

// A message whose fetch always stalls is tried again on every tick, but after
// its second failure it goes behind the others, which are then handled.
TEST(ImapStall, MessageThatAlwaysStallsDoesNotHoldUpTheNext)
{
    EnsureApplication();
    TScriptedImapPeer peer(TStall::MidBody);
    peer.Message = MailedRequest(QStringLiteral("S-1"));
    peer.Second = MailedRequest(QStringLiteral("S-2"));
    TPeerIntake mailbox(peer.Port(), 1);
    TMailboxIntake& intake = mailbox.Intake;
    const TNoSkud& skud = mailbox.Skud;
    for (int tick = 0; tick < 4; ++tick)
        intake.Tick(true);
    EXPECT_EQ(skud.AppNos, QStringList { QStringLiteral("S-2") });
    EXPECT_EQ(peer.Fetches(), 4);
}

// A fetch that stalls mid-body has marked the message read on the server
// without delivering it: the next tick marks it unread again and handles it,
// once; the tick after that finds nothing.
TEST(ImapStall, MessageWhoseFetchStalledIsHandledOnTheNextTick)
{
    EnsureApplication();
    TScriptedImapPeer peer(TStall::MidBodyOnce);
    peer.Message = MailedRequest(QStringLiteral("S-1"));
    TPeerIntake mailbox(peer.Port(), 1);
    TMailboxIntake& intake = mailbox.Intake;
    const TNoSkud& skud = mailbox.Skud;
    const TLogCapture& capture = mailbox.Capture;

    intake.Tick(true);
    EXPECT_TRUE(peer.Seen());
    EXPECT_EQ(skud.Executed, 0);
    ASSERT_FALSE(capture.Lines().isEmpty());
    EXPECT_TRUE(capture.Lines().last().Text.startsWith(QStringLiteral("Ошибка получения списка писем - ")));

    const qsizetype before = capture.Lines().size();
    intake.Tick(true);
    EXPECT_EQ(skud.AppNos, QStringList { QStringLiteral("S-1") });
    EXPECT_EQ(peer.Fetches(), 2);
    EXPECT_TRUE(peer.Seen());
    const QList<TLoggedLine> lines = capture.Lines().mid(before);
    ASSERT_GE(lines.size(), 2);
    EXPECT_EQ(lines[0].Text,
        QStringLiteral("Сообщение (UID 7) не было получено полностью и снова помечено как непрочитанное"));
    EXPECT_FALSE(lines[0].Attention);
    EXPECT_TRUE(lines[1].Text.startsWith(QStringLiteral("Обрабатываем сообщение \"XML application\"")))
        << lines[1].Text.toStdString();

    intake.Tick(true);
    EXPECT_EQ(skud.Executed, 1);
    EXPECT_EQ(peer.Fetches(), 2);
}

} // namespace
