// The running gateway stopped by SIGTERM in the middle of a mailbox poll: the
// intake lets window messages run between mails, so the signal is seen inside
// the poll; the poll ends first, then the gateway stops cleanly.
#include "tests/imap/dovecot_harness.h"
#include "tests/support/dump_records.h"
#include "tests/support/gateway_install.h"
#include "tests/support/standin_process.h"
#include "tests/support/test_support.h"

#include <csignal>

#include <gtest/gtest.h>

namespace
{

TEST(MailStop, PollInProgressEndsBeforeTheStop)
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
    TGatewayInstall gateway(standin.WsdlUrl(),
        QStringLiteral("[imap]\nenabled=1\ninterval=1\nhost=127.0.0.2\nport=%1\nusername=%2\npassword=%3\n"
                       "[settings]\nneed_to_save_files=0\n")
            .arg(server.ImapPort())
            .arg(user, password));
    ASSERT_TRUE(gateway.Start());
    ASSERT_TRUE(WaitUntil([&] { return standin.Calls().contains(QStringLiteral("AddPerson")); }, 30000))
        << gateway.LogText();
    ASSERT_TRUE(gateway.Signal(SIGTERM));

    ASSERT_TRUE(gateway.WaitForExit(60000)) << gateway.LogText();
    EXPECT_TRUE(gateway.ExitedNormally());
    EXPECT_EQ(gateway.ExitCode(), 0);
    const QStringList lines = gateway.LogLines();
    const QString stop = QStringLiteral("Получен сигнал завершения работы (SIGTERM), работа программы завершается");
    const auto stopAt = std::find_if(lines.begin(), lines.end(), [&](const QString& l) { return l.startsWith(stop); });
    ASSERT_NE(stopAt, lines.end()) << gateway.LogText();
    // The poll went on to its last mail, and nothing started after it.
    EXPECT_EQ(DumpRecordsOf(standin.Dump(), QStringLiteral("Person")).size(), 3) << gateway.LogText();
    EXPECT_TRUE(server.Seen(user, password, 2));
    EXPECT_EQ(lines.filter(QStringLiteral("Обрабатываем сообщение")).size(), 2) << gateway.LogText();
    EXPECT_TRUE(gateway.SettingsText().contains(QStringLiteral("[form]")));
}

} // namespace
