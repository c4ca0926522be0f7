// A mailbox backlog shares the core's thread with the inbox folder: with 2000
// unread requests in a real Dovecot, a file dropped into the inbox is still
// registered within seconds, long before the backlog is through.
#include "tests/mail/dovecot_harness.h"
#include "tests/support/gateway_install.h"
#include "tests/support/standin_process.h"
#include "tests/support/test_support.h"

#include <QElapsedTimer>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <cstdio>

namespace
{

constexpr int BACKLOG = 2000;

TEST(MailBacklog, FileDroppedIntoTheInboxIsRegisteredWithinTenSecondsWhileTheMailboxHasABacklog)
{
    const QString user = QStringLiteral("mailbacklog");
    const QString password = QStringLiteral("Mail-Backlog-Pw-2");
    TDovecot server;
    ASSERT_TRUE(server.Running()) << server.Error().toStdString();
    server.AddUser(user, password);
    // One visitor in every message: after the first, each is found, not added.
    const QByteArray request = ReadAll(SourcePath(QStringLiteral("samples/requests/entrepreneur_car.xml")));
    const QByteArray message
        = TestMessage("XML application", { { "application/xml", "attachment; filename=\"r.xml\"", request } });
    ASSERT_TRUE(server.Append(user, password, { { message } })) << server.Error().toStdString();
    ASSERT_TRUE(server.Deliver(user, QList<QByteArray>(BACKLOG - 1, message))) << server.Error().toStdString();

    TStandinProcess standin(StandinArgs());
    ASSERT_TRUE(standin.IsRunning());
    TGatewayInstall gateway(
        standin.WsdlUrl(), MailboxIni(server.ImapPort(), user, password, QStringLiteral("interval=5\n")));
    ASSERT_TRUE(gateway.Start());
    const QRegularExpression fetched(QStringLiteral("^Обрабатываем сообщение "));
    ASSERT_TRUE(WaitUntil([&] { return gateway.LogLines().filter(fetched).size() >= 20; }, 30000)) << gateway.LogText();

    gateway.DropSample(QStringLiteral("late.xml"), "customs_special_vehicle.xml");
    QElapsedTimer clock;
    clock.start();
    EXPECT_TRUE(WaitUntil([&] { return !gateway.InboxHas(QStringLiteral("late.xml")); }, 10000, 50));
    const qint64 waited = clock.elapsed();
    const QStringList lines = gateway.LogLines();
    gateway.Kill();
    EXPECT_LT(waited, 10000);
    EXPECT_EQ(lines.filter(QRegularExpression(QStringLiteral("из late\\.xml: .*зарегистрирована"))).size(), 1)
        << lines.join(u'\n').toStdString();
    // The backlog was not through meanwhile: the file did not just wait for it.
    EXPECT_LT(lines.filter(fetched).size(), BACKLOG);
    std::printf("registered after %lld ms, %lld of %d messages handled by then\n", static_cast<long long>(waited),
        static_cast<long long>(lines.filter(fetched).size()), BACKLOG);
}

} // namespace
