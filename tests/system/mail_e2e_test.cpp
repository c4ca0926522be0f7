// A request mailed to a real Dovecot, fetched by the running pass-gateway and
// registered in a skud-standin process.
#include "tests/mail/dovecot_harness.h"
#include "tests/support/dump_records.h"
#include "tests/support/gateway_install.h"
#include "tests/support/standin_process.h"
#include "tests/support/test_support.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QSet>

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>

namespace
{

struct TMailCase {
    const char* Name;
    const char* Tls; // [imap] tls
    const char* Host; // 127.0.0.2 offers no STARTTLS; the certificate names 127.0.0.1
    // Must agree with Tls: an ImplicitTLS client starts its handshake on connecting, so it needs
    // the IMAPS port.
    bool ImplicitPort;
    bool NeedToSaveFiles;
    const char* Sample; // under samples/requests
    // Must not be empty: the first id is also the journal's search key.
    QStringList VisitorIds;
};

// Found by argument-dependent lookup, so it has to stay in the namespace of TMailCase; without it
// GoogleTest prints a failing case as raw bytes.
void PrintTo(const TMailCase& c, std::ostream* os)
{
    *os << c.Name;
}

const TMailCase CASES[] = {
    { "PlainSavedToDataFolder", "NoTLSSupport", "127.0.0.2", false, true, "one_time_truck_with_trailer.xml",
        { "SMP-100101", "SMP-100102" } },
    { "ImplicitTlsReadInMemory", "ImplicitTLS", "127.0.0.1", true, false, "crew_change_foreign.xml",
        { "SMP-200201", "SMP-200202", "SMP-200203" } },
};

const QString PASSWORD = QStringLiteral("Mail-E2e-Pw-7");
const QByteArray ATTACHMENT = "zayavka.xml";

class MailE2eTest : public TDovecotSuite<::testing::TestWithParam<TMailCase>>
{ };

// Being a set, the result ignores the order of the dump and holds a repeated id once.
QSet<QString> PersonExternalIds(const QString& dump)
{
    QSet<QString> ids;
    for (const TDumpRecord& person : DumpRecordsOf(dump, QStringLiteral("Person")))
        ids.insert(person.Fields.value(QStringLiteral("ExternalId")));
    return ids;
}

TEST_P(MailE2eTest, MailedRequestIsRegisteredAndItsMessageMarkedRead)
{
    const TMailCase& c = GetParam();
    ASSERT_TRUE(Server->Running()) << Server->Error().toStdString();
    // An account for each case, such as "implicittlsreadinmemory", keeps one message in each
    // mailbox, so the UID 1 looked for below holds even if cases share a server.
    const QString user = QString::fromLatin1(c.Name).toLower();
    Server->AddUser(user, PASSWORD);
    const QByteArray request = ReadAll(SourcePath(QStringLiteral("samples/requests/") + QLatin1String(c.Sample)));
    ASSERT_FALSE(request.isEmpty());
    ASSERT_TRUE(Server->Append(user, PASSWORD,
        { { TestMessage(
            "XML application", { { "application/xml", "attachment; filename=\"" + ATTACHMENT + "\"", request } }) } }))
        << Server->Error().toStdString();
    // Without this the read mark checked at the end would prove nothing.
    ASSERT_FALSE(Server->Seen(user, PASSWORD, 1));

    TStandinProcess standin(StandinArgs());
    ASSERT_TRUE(standin.IsRunning());
    QString imap = QStringLiteral("[imap]\nenabled=1\ninterval=1\nhost=%1\nport=%2\nusername=%3\npassword=%4\ntls=%5\n")
                       .arg(QLatin1String(c.Host))
                       .arg(c.ImplicitPort ? Server->ImapsPort() : Server->ImapPort())
                       .arg(user, PASSWORD, QLatin1String(c.Tls));
    // Appended before [settings] opens, since the key has to land in the [imap] section.
    if (QString::fromLatin1(c.Tls) != QStringLiteral("NoTLSSupport"))
        imap += QStringLiteral("ca_file=%1\n").arg(Server->CaFile());
    imap += QStringLiteral("[settings]\nneed_to_save_files=%1\n").arg(c.NeedToSaveFiles ? 1 : 0);
    TGatewayInstall gateway(standin.WsdlUrl(), imap);
    const QString dataFile = gateway.Path(QStringLiteral("data/") + QString::fromLatin1(ATTACHMENT));
    if (c.NeedToSaveFiles)
        QDir().mkpath(gateway.Path(QStringLiteral("data")));
    ASSERT_TRUE(gateway.Start());

    const QSet<QString> expected(c.VisitorIds.begin(), c.VisitorIds.end());
    QString dump;
    // All expected ids must be there: two of the three crew members keep the wait going, while
    // extra ids do not matter. The last dump stays in the outer variable for the failure message.
    const bool registered = WaitUntil(
        [&] {
            dump = standin.Dump();
            return PersonExternalIds(dump).contains(expected);
        },
        30000, 500);
    EXPECT_TRUE(registered) << "dump:\n"
                            << dump.toStdString() << "\ngateway log:\n"
                            << gateway.LogText() << "\nstand-in log:\n"
                            << standin.LogText().toStdString();
    EXPECT_TRUE(gateway.IsRunning());
    EXPECT_TRUE(Server->Seen(user, PASSWORD, 1)) << Server->Error().toStdString();
    EXPECT_TRUE(gateway.Logged(QStringLiteral("Обрабатываем сообщение \"XML application\", полученное ")))
        << gateway.LogText();
    // The request's lines ("Заявка № ... из письма UID 1 (...), вложение ...") name the message it came from.
    const auto requestLine = [&](const QString& end) {
        const QString source = QStringLiteral(" из письма UID 1 (");
        // The ending must follow the file name directly: the first call below looks for "),
        // вложение zayavka.xml: зарегистрирована (".
        const QString attachment = QStringLiteral("), вложение ") + QString::fromLatin1(ATTACHMENT) + end;
        const QStringList lines = gateway.LogLines();
        return std::any_of(lines.begin(), lines.end(), [&](const QString& line) {
            return line.startsWith(QStringLiteral("Заявка № ")) && line.contains(source) && line.contains(attachment);
        });
    };
    EXPECT_TRUE(WaitUntil([&] { return requestLine(QStringLiteral(": зарегистрирована (")); }, 10000))
        << gateway.LogText();
    EXPECT_TRUE(requestLine(QStringLiteral(": посетителей "))) << gateway.LogText();
    const QStringList lines = gateway.LogLines();
    // A failed poll followed by a good one would still register the request, so success alone does
    // not rule these out.
    for (const char* failure : { "Ошибка соединения с почтовым ящиком", "Соединение с почтовым ящиком не установлено",
             "Ошибка получения списка писем", "Ошибка чтения файла в поток", "Ошибка сохранения файла на диск" })
        EXPECT_FALSE(lines.join(u'\n').contains(QString::fromUtf8(failure))) << gateway.LogText();
    if (c.NeedToSaveFiles)
        EXPECT_EQ(ReadAll(dataFile), request);
    else
        EXPECT_FALSE(QFileInfo::exists(dataFile));

    // The journal knows the request by the mail it came in, with the person's id in the server.
    QProcess journal;
    // The gateway is still running, so this second process reads the journal beside it.
    journal.setWorkingDirectory(gateway.Path(QStringLiteral(".")));
    journal.start(gateway.Path(QStringLiteral("pass-gateway")), { QStringLiteral("--journal"), c.VisitorIds.first() });
    ASSERT_TRUE(journal.waitForFinished(30000));
    const QString found = QString::fromUtf8(journal.readAllStandardOutput());
    EXPECT_EQ(journal.exitCode(), 0) << found.toStdString();
    EXPECT_TRUE(found.contains(QStringLiteral(" из письма UID 1 ("))) << found.toStdString();
    EXPECT_TRUE(found.contains(QStringLiteral("ящик ") + user + u'@')) << found.toStdString();
    // The line break pins the verdict to the end of its line, unlike in the log, where a bracket
    // follows.
    EXPECT_TRUE(found.contains(QStringLiteral(": зарегистрирована\n"))) << found.toStdString();
    EXPECT_TRUE(found.contains(QStringLiteral(", id в СКУД "))) << found.toStdString();
}

// The row's name becomes the test's suffix, as in Tls/MailE2eTest.<test>/PlainSavedToDataFolder,
// so names must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Tls, MailE2eTest, ::testing::ValuesIn(CASES), [](const auto& info) { return std::string(info.param.Name); });

} // namespace
