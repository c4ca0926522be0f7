// The running gateway stopped by SIGTERM in the middle of a mailbox poll: the
// call in flight is abandoned, the request of that mail is kept in the inbox
// for a retry, the next mail is not started (it stays unread), and the
// gateway stops cleanly within 3 s.
#include "tests/mail/dovecot_harness.h"
#include "tests/support/dump_records.h"
#include "tests/support/gateway_install.h"
#include "tests/support/standin_process.h"
#include "tests/support/test_support.h"

#include <QDir>

#include <csignal>

#include <gtest/gtest.h>

namespace
{

TEST(MailStop, PollInProgressStopsAtOnceAndLosesNothing)
{
    TDovecot server;
    ASSERT_TRUE(server.Running()) << server.Error().toStdString();
    const QString user = QStringLiteral("stopper");
    const QString password = QStringLiteral("Stop-Pw-3");
    server.AddUser(user, password);
    QList<TDovecot::TAppend> mails;
    for (const char* sample : { "one_time_truck_with_trailer.xml", "entrepreneur_car.xml" })
        mails << TDovecot::TAppend { TestMessage("XML application",
            { { "application/xml", "attachment; filename=\"zayavka.xml\"",
                ReadAll(SourcePath(QStringLiteral("samples/requests/") + QLatin1String(sample))) } }) };
    ASSERT_TRUE(server.Append(user, password, mails)) << server.Error().toStdString();

    TStandinProcess standin(
        StandinArgs() + QStringList { QStringLiteral("--delay"), QStringLiteral("AddPerson=1000") });
    ASSERT_TRUE(standin.IsRunning());
    TGatewayInstall gateway(
        standin.WsdlUrl(), MailboxIni(server.ImapPort(), user, password, QStringLiteral("interval=1\n"), "127.0.0.2"));
    ASSERT_TRUE(gateway.Start());
    ASSERT_TRUE(WaitUntil([&] { return standin.Calls().contains(QStringLiteral("AddPerson")); }, 30000))
        << gateway.LogText();
    ASSERT_TRUE(gateway.Signal(SIGTERM));

    ASSERT_TRUE(gateway.EndsCleanly());
    const QStringList lines = gateway.LogLines();
    const QString stop = QStringLiteral("Получен сигнал завершения работы (SIGTERM), работа программы завершается");
    const auto stopAt = std::find_if(lines.begin(), lines.end(), [&](const QString& l) { return l.startsWith(stop); });
    ASSERT_NE(stopAt, lines.end()) << gateway.LogText();
    // The mail in hand left its request in the inbox; the next one was not started.
    EXPECT_EQ(lines.filter(QStringLiteral("Обрабатываем сообщение")).size(), 1) << gateway.LogText();
    EXPECT_EQ(QDir(gateway.Inbox()).entryList({ QStringLiteral("mail-*.xml") }, QDir::Files).size(), 1)
        << gateway.LogText();
    EXPECT_FALSE(server.Seen(user, password, 2));
    EXPECT_TRUE(gateway.SettingsText().contains(QStringLiteral("[form]")));
}

} // namespace
