// A fetch cut in the middle of the message body: the real Dovecot has marked
// the message read, the running pass-gateway never got it. The next poll (also
// one after a restart) must make it unread again and register the request,
// exactly once. A small relay
// between the gateway and Dovecot cuts the first message body it carries.
#include "tests/mail/dovecot_harness.h"
#include "tests/support/dump_records.h"
#include "tests/support/gateway_install.h"
#include "tests/support/loopback_socket.h"
#include "tests/support/standin_process.h"
#include "tests/support/test_support.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

// Relays one connection at a time from a loopback port to target. The first
// message body that passes (a "BODY[] {n}" literal) is cut after a few bytes
// and both sides are closed; after that, connections are refused (accepted and
// closed at once) until Release(), then relayed whole.
class TCuttingRelay
{
public:
    TCuttingRelay(const char* targetHost, quint16 targetPort)
    {
        m_target.sin_family = AF_INET;
        m_target.sin_port = htons(targetPort);
        ::inet_pton(AF_INET, targetHost, &m_target.sin_addr);
    }
    quint16 Port() const { return quint16(m_server.Port()); }
    bool Cut() const { return m_cut.load(); }
    void Release() { m_released = true; }

private:
    void Talk(int client)
    {
        if (m_cut && !m_released)
            return;
        const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(server, reinterpret_cast<const sockaddr*>(&m_target), sizeof m_target) == 0)
            Relay(client, server);
        ::close(server);
    }

    static bool SendAll(int fd, const char* data, qsizetype size)
    {
        while (size > 0) {
            const ssize_t n = ::write(fd, data, size_t(size));
            if (n <= 0)
                return false;
            data += n;
            size -= n;
        }
        return true;
    }

    void Relay(int client, int server)
    {
        QByteArray fromServer; // everything the server said on this connection
        qsizetype forwarded = 0;
        while (!m_server.Stopped()) {
            pollfd p[2] = { { client, POLLIN, 0 }, { server, POLLIN, 0 } };
            if (::poll(p, 2, 50) <= 0)
                continue;
            char buffer[16384];
            if (p[0].revents) {
                const ssize_t n = ::read(client, buffer, sizeof buffer);
                if (n <= 0 || !SendAll(server, buffer, n))
                    return;
            }
            if (p[1].revents) {
                const ssize_t n = ::read(server, buffer, sizeof buffer);
                if (n <= 0)
                    return;
                fromServer.append(buffer, n);
                qsizetype end = fromServer.size();
                const qsizetype body = m_cut ? -1 : fromServer.indexOf("BODY[] {");
                const qsizetype literal = body < 0 ? -1 : fromServer.indexOf("}\r\n", body);
                if (literal >= 0)
                    end = qMin(end, literal + 3 + 20);
                if (!SendAll(client, fromServer.constData() + forwarded, end - forwarded))
                    return;
                forwarded = end;
                if (literal >= 0) {
                    m_cut = true;
                    return;
                }
            }
        }
    }

    sockaddr_in m_target {};
    std::atomic<bool> m_cut { false };
    std::atomic<bool> m_released { false };
    // Last: it stops serving before the members above go.
    TLoopbackServer m_server { [this](int fd) { Talk(fd); } };
};

// A mailbox with one request, a relay that cuts its first fetch, the stand-in
// and a gateway polling every second through the relay; SetUp returns once the
// cut fetch has ended a poll.
class MailCut : public ::testing::Test
{
protected:
    const QString User = QStringLiteral("mailcut");
    const QString Password = QStringLiteral("Mail-Cut-Pw-5");
    TDovecot Server;
    std::unique_ptr<TCuttingRelay> Relay;
    std::unique_ptr<TStandinProcess> Standin;
    std::unique_ptr<TGatewayInstall> Gateway;

    void SetUp() override
    {
        ASSERT_TRUE(Server.Running()) << Server.Error().toStdString();
        Server.AddUser(User, Password);
        const QByteArray request = ReadAll(SourcePath(QStringLiteral("samples/requests/entrepreneur_car.xml")));
        ASSERT_TRUE(Server.Append(User, Password,
            { { TestMessage(
                "XML application", { { "application/xml", "attachment; filename=\"c.xml\"", request } }) } }))
            << Server.Error().toStdString();
        // 127.0.0.2 offers no STARTTLS: the relay sees the dialogue in clear.
        Relay = std::make_unique<TCuttingRelay>("127.0.0.2", Server.ImapPort());
        ASSERT_NE(Relay->Port(), 0);

        Standin = std::make_unique<TStandinProcess>(StandinArgs());
        ASSERT_TRUE(Standin->IsRunning());
        Gateway = std::make_unique<TGatewayInstall>(
            Standin->WsdlUrl(), MailboxIni(Relay->Port(), User, Password, QStringLiteral("interval=1\ntimeout=2\n")));
        ASSERT_TRUE(Gateway->Start());

        ASSERT_TRUE(WaitUntil([&] { return Relay->Cut(); }, 30000)) << Gateway->LogText();
        ASSERT_TRUE(
            WaitUntil([&] { return Gateway->Logged(QStringLiteral("Ошибка получения списка писем - ")); }, 10000))
            << Gateway->LogText();
        // The server took the fetch and marked the message read; nothing was registered.
        EXPECT_TRUE(Server.Seen(User, Password, 1));
        EXPECT_FALSE(Gateway->Logged(QStringLiteral("Обрабатываем сообщение ")));
    }

    // Releases the relay, waits for the message to be restored and registered,
    // lets a few more polls pass and checks it was handled exactly once.
    void ExpectHandledOnce()
    {
        Relay->Release();
        ASSERT_TRUE(WaitUntil(
            [&] { return Gateway->Logged(QStringLiteral("Обрабатываем сообщение \"XML application\", полученное ")); },
            30000))
            << Gateway->LogText();
        EXPECT_TRUE(Gateway->Logged(
            QStringLiteral("Сообщение (UID 1) не было получено полностью и снова помечено как непрочитанное")))
            << Gateway->LogText();
        QString dump;
        EXPECT_TRUE(WaitUntil(
            [&] {
                dump = Standin->Dump();
                return !DumpRecordsOf(dump, QStringLiteral("Person")).isEmpty();
            },
            30000, 500))
            << Gateway->LogText();
        // A few more polls: the message is read now and is not handled again.
        QThread::msleep(3000);
        Gateway->Kill();
        dump = Standin->Dump();
        const QList<TDumpRecord> persons = DumpRecordsOf(dump, QStringLiteral("Person"));
        ASSERT_EQ(persons.size(), 1) << dump.toStdString();
        EXPECT_EQ(persons[0].Fields.value(QStringLiteral("ExternalId")), QStringLiteral("SMP-300301"));
        EXPECT_TRUE(Server.Seen(User, Password, 1));
        EXPECT_EQ(Gateway->LogLines().filter(QRegularExpression(QStringLiteral("^Обрабатываем сообщение "))).size(), 1)
            << Gateway->LogText();
        // Nothing is left to restore on a later start.
        EXPECT_FALSE(QFileInfo::exists(Gateway->Path(QStringLiteral("state/imap-unfetched.txt"))));
    }
};

TEST_F(MailCut, MessageWhoseFetchWasCutIsHandledOnceOnALaterPoll)
{
    ExpectHandledOnce();
}

// The gateway is killed before its next poll: the message's UID survives the
// restart and the new run restores and handles it.
TEST_F(MailCut, MessageWhoseFetchWasCutIsHandledAfterARestart)
{
    Gateway->Kill();
    EXPECT_TRUE(QFileInfo::exists(Gateway->Path(QStringLiteral("state/imap-unfetched.txt"))));
    ASSERT_TRUE(Gateway->Start());
    ExpectHandledOnce();
}

} // namespace
