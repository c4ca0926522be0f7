// A request mailed while the access-control server is down: the message is
// read, the request lands in the inbox folder and is registered once the
// server is back. Real Dovecot, real pass-gateway, real skud-standin.
#include "tests/mail/dovecot_harness.h"
#include "tests/support/dump_records.h"
#include "tests/support/gateway_install.h"
#include "tests/support/standin_process.h"
#include "tests/support/test_support.h"

#include <QDir>

#include <sys/stat.h>

#include <gtest/gtest.h>

namespace
{

TEST(MailRetry, MailedRequestWithoutAVerdictIsRetriedFromTheInbox)
{
    TDovecot server;
    ASSERT_TRUE(server.Running()) << server.Error().toStdString();
    const QString user = QStringLiteral("mailretry");
    const QString password = QStringLiteral("Mail-Retry-Pw-3");
    server.AddUser(user, password);

    TStandinProcess standin(StandinArgs());
    ASSERT_TRUE(standin.IsRunning());
    const QString imap = QStringLiteral("[orion]\nconnect_timeout=2\ntimeout=2\nlogin_retry_delay=1\n"
                                        "[imap]\nenabled=1\ninterval=1\nhost=127.0.0.1\nport=%1\nusername=%2\n"
                                        "password=%3\n[settings]\nneed_to_save_files=0\n")
                             .arg(server.ImapPort())
                             .arg(user, password);
    TGatewayInstall gateway(standin.WsdlUrl(), imap);
    ASSERT_TRUE(gateway.Start());
    // The log-in ends with the parent company (created in a fresh store): only then is the token good.
    ASSERT_TRUE(WaitUntil([&] { return gateway.Logged(QStringLiteral("Добавили организацию ")); }, 30000))
        << gateway.LogText();

    standin.Stop();
    const QByteArray request = ReadAll(SourcePath(QStringLiteral("samples/requests/entrepreneur_car.xml")));
    ASSERT_TRUE(server.Append(user, password,
        { { TestMessage("XML application", { { "application/xml", "attachment; filename=\"z.xml\"", request } }) } }))
        << server.Error().toStdString();

    ASSERT_TRUE(
        WaitUntil([&] { return gateway.Logged(QStringLiteral("z.xml - Заявка из письма не обработана - ")); }, 30000))
        << gateway.LogText();
    EXPECT_TRUE(server.Seen(user, password, 1));
    const QStringList waiting = QDir(gateway.Inbox()).entryList({ QStringLiteral("mail-*.xml") }, QDir::Files);
    ASSERT_EQ(waiting.size(), 1) << gateway.LogText();
    EXPECT_EQ(ReadAll(gateway.InboxFile(waiting[0])), request);
    // The inbox is the upload accounts' folder: the mail's copy is the service's alone.
    struct stat st { };
    ASSERT_EQ(::stat(QFile::encodeName(gateway.InboxFile(waiting[0])).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    ASSERT_TRUE(standin.Start());
    EXPECT_TRUE(WaitUntil([&] { return !gateway.InboxHas(waiting[0]); }, 60000)) << gateway.LogText();
    gateway.Kill();
    const QString dump = standin.Dump();
    const QList<TDumpRecord> persons = DumpRecordsOf(dump, QStringLiteral("Person"));
    ASSERT_EQ(persons.size(), 1) << dump.toStdString();
    EXPECT_EQ(persons[0].Fields.value(QStringLiteral("ExternalId")), QStringLiteral("SMP-300301"));
}

} // namespace
