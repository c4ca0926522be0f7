// A fetch cut in the middle of the message body: the real Dovecot has marked
// the message read, the running pass-gateway never got it. The next poll must
// make it unread again and register the request, exactly once. A small relay
// between the gateway and Dovecot cuts the first message body it carries.
#include "tests/imap/dovecot_harness.h"
#include "tests/support/dump_records.h"
#include "tests/support/gateway_install.h"
#include "tests/support/loopback_socket.h"
#include "tests/support/standin_process.h"
#include "tests/support/test_support.h"

#include <QRegularExpression>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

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
        int port = 0;
        m_listen = ListenOnLoopback(4, &port);
        if (m_listen < 0)
            return;
        m_port = quint16(port);
        m_thread = std::thread([this] { Serve(); });
    }
    ~TCuttingRelay()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        ::close(m_listen);
    }
    quint16 Port() const { return m_port; }
    bool Cut() const { return m_cut.load(); }
    void Release() { m_released = true; }

private:
    void Serve()
    {
        while (!m_stop) {
            pollfd p { m_listen, POLLIN, 0 };
            if (::poll(&p, 1, 50) <= 0)
                continue;
            const int client = ::accept(m_listen, nullptr, nullptr);
            if (client < 0)
                continue;
            if (m_cut && !m_released) {
                ::close(client);
                continue;
            }
            const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (::connect(server, reinterpret_cast<const sockaddr*>(&m_target), sizeof m_target) == 0)
                Relay(client, server);
            ::close(server);
            ::close(client);
        }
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
        while (!m_stop) {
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
    int m_listen = -1;
    quint16 m_port = 0;
    std::atomic<bool> m_stop { false };
    std::atomic<bool> m_cut { false };
    std::atomic<bool> m_released { false };
    std::thread m_thread;
};

TEST(MailCut, MessageWhoseFetchWasCutIsHandledOnceOnALaterPoll)
{
    TDovecot server;
    ASSERT_TRUE(server.Running()) << server.Error().toStdString();
    const QString user = QStringLiteral("mailcut");
    const QString password = QStringLiteral("Mail-Cut-Pw-5");
    server.AddUser(user, password);
    const QByteArray request = ReadAll(SourcePath(QStringLiteral("samples/requests/entrepreneur_car.xml")));
    ASSERT_TRUE(server.Append(user, password,
        { { TestMessage("XML application", { { "application/xml", "attachment; filename=\"c.xml\"", request } }) } }))
        << server.Error().toStdString();
    // 127.0.0.2 offers no STARTTLS: the relay sees the dialogue in clear.
    TCuttingRelay relay("127.0.0.2", server.ImapPort());
    ASSERT_NE(relay.Port(), 0);

    TStandinProcess standin(StandinArgs());
    ASSERT_TRUE(standin.IsRunning());
    const QString imap = QStringLiteral("[imap]\nenabled=1\ninterval=1\ntimeout=2\nhost=127.0.0.1\nport=%1\n"
                                        "username=%2\npassword=%3\n[settings]\nneed_to_save_files=0\n")
                             .arg(relay.Port())
                             .arg(user, password);
    TGateway gateway(standin.WsdlUrl(), imap);
    ASSERT_TRUE(gateway.Start());

    ASSERT_TRUE(WaitUntil([&] { return relay.Cut(); }, 30000)) << gateway.LogText();
    ASSERT_TRUE(WaitUntil([&] { return gateway.Logged(QStringLiteral("Ошибка получения списка писем - ")); }, 10000))
        << gateway.LogText();
    // The server took the fetch and marked the message read; nothing was registered.
    EXPECT_TRUE(server.Seen(user, password, 1));
    EXPECT_FALSE(gateway.Logged(QStringLiteral("Обрабатываем сообщение ")));
    relay.Release();

    ASSERT_TRUE(WaitUntil(
        [&] { return gateway.Logged(QStringLiteral("Обрабатываем сообщение \"XML application\", полученное ")); },
        30000))
        << gateway.LogText();
    EXPECT_TRUE(gateway.Logged(
        QStringLiteral("Сообщение (UID 1) не было получено полностью и снова помечено как непрочитанное")))
        << gateway.LogText();
    QString dump;
    EXPECT_TRUE(WaitUntil(
        [&] {
            dump = standin.Dump();
            return !DumpRecordsOf(dump, QStringLiteral("Person")).isEmpty();
        },
        30000, 500))
        << gateway.LogText();
    // A few more polls: the message is read now and is not handled again.
    QThread::msleep(3000);
    gateway.Kill();
    dump = standin.Dump();
    const QList<TDumpRecord> persons = DumpRecordsOf(dump, QStringLiteral("Person"));
    ASSERT_EQ(persons.size(), 1) << dump.toStdString();
    EXPECT_EQ(persons[0].Fields.value(QStringLiteral("ExternalId")), QStringLiteral("SMP-300301"));
    EXPECT_TRUE(server.Seen(user, password, 1));
    EXPECT_EQ(gateway.LogLines().filter(QRegularExpression(QStringLiteral("^Обрабатываем сообщение "))).size(), 1)
        << gateway.LogText();
}

} // namespace
