// The gateway killed (SIGKILL) at random moments while it works through a
// mailbox of requests against a real Dovecot, and started again each time:
// every visitor is registered exactly once and no message is left read
// without a verdict. The server marks a message read at its fetch, so a kill
// between the fetch and the verdict is what this is about.
#include "tests/mail/dovecot_harness.h"
#include "tests/support/dump_records.h"
#include "tests/support/gateway_install.h"
#include "tests/support/standin_process.h"
#include "tests/support/test_support.h"

#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSet>

#include <gtest/gtest.h>

namespace
{

constexpr int REQUESTS = 30;
constexpr int KILLS = 6;

// A request of one visitor of its own (external id, surname, document), without a car.
QByteArray Request(int n)
{
    QString xml = QString::fromUtf8(ReadAll(SourcePath(QStringLiteral("samples/requests/entrepreneur_car.xml"))));
    const qsizetype from = xml.indexOf(QStringLiteral("<Transports>"));
    const qsizetype to = xml.indexOf(QStringLiteral("</Transports>"));
    xml.remove(from, to + 13 - from);
    QString suffix;
    for (QChar digit : QString::number(n))
        suffix += QChar(u'а' + digit.digitValue());
    xml.replace(QStringLiteral("SMP-300301"), QStringLiteral("MC-%1").arg(n));
    xml.replace(
        QStringLiteral("<LastName>Иванов</LastName>"), QStringLiteral("<LastName>Иванов%1</LastName>").arg(suffix));
    xml.replace(QStringLiteral("4104 987654"), QStringLiteral("4104 9%1").arg(n, 5, 10, QChar(u'0')));
    xml.replace(QStringLiteral("ЗП-2024-000509"), QStringLiteral("ЗП-MC-%1").arg(n));
    return xml.toUtf8();
}

int CountLines(const QStringList& lines, const QRegularExpression& pattern)
{
    return int(lines.filter(pattern).size());
}

TEST(MailCrash, KilledAtRandomMomentsEveryVisitorIsRegisteredOnceAndNoMessageIsLeftReadWithoutAVerdict)
{
    const QString user = QStringLiteral("mailcrash");
    const QString password = QStringLiteral("Mail-Crash-Pw-7");
    TDovecot server;
    ASSERT_TRUE(server.Running()) << server.Error().toStdString();
    server.AddUser(user, password);
    QList<TDovecot::TAppend> messages;
    for (int n = 1; n <= REQUESTS; ++n)
        messages.append({ TestMessage("XML application",
            { { "application/xml", "attachment; filename=\"r" + QByteArray::number(n) + ".xml\"", Request(n) } }) });
    ASSERT_TRUE(server.Append(user, password, messages)) << server.Error().toStdString();

    TStandinProcess standin(StandinArgs() + QStringList { QStringLiteral("--delay"), QStringLiteral("AddPerson=150") });
    ASSERT_TRUE(standin.IsRunning());
    TGatewayInstall gateway(
        standin.WsdlUrl(), MailboxIni(server.ImapPort(), user, password, QStringLiteral("interval=1\ntimeout=5\n")));

    const QRegularExpression verdict(QStringLiteral("^Заявка № .* из письма UID .*: (за|не за)регистрирована"));
    const quint32 seed = QRandomGenerator::global()->generate();
    SCOPED_TRACE(seed);
    QRandomGenerator random(seed);
    for (int kill = 0; kill < KILLS; ++kill) {
        ASSERT_TRUE(gateway.Start());
        // Each run registers something before its end, so no message is in hand
        // at three kills in a row; then the kill comes at any moment of the next
        // messages (each AddPerson takes 150 ms).
        const int verdicts = CountLines(gateway.LogLines(), verdict);
        ASSERT_TRUE(WaitUntil([&] { return CountLines(gateway.LogLines(), verdict) > verdicts; }, 15000, 20))
            << gateway.LogText();
        QThread::msleep(random.bounded(400));
        gateway.Kill();
    }

    ASSERT_TRUE(gateway.Start());
    QString dump;
    EXPECT_TRUE(WaitUntil(
        [&] {
            dump = standin.Dump();
            return DumpRecordsOf(dump, QStringLiteral("Person")).size() >= REQUESTS;
        },
        30000, 500))
        << gateway.LogText();
    // A few more polls: nothing is handled twice.
    QThread::msleep(2500);
    gateway.Kill();

    dump = standin.Dump();
    QSet<QString> ids;
    for (const TDumpRecord& person : DumpRecordsOf(dump, QStringLiteral("Person"))) {
        const QString id = person.Fields.value(QStringLiteral("ExternalId"));
        EXPECT_FALSE(ids.contains(id)) << "registered twice: " << id.toStdString();
        ids.insert(id);
    }
    EXPECT_EQ(ids.size(), REQUESTS) << dump.toStdString();
    const QMap<int, QString> flags = server.Flags(user, password);
    ASSERT_EQ(flags.size(), REQUESTS);
    for (auto it = flags.cbegin(); it != flags.cend(); ++it)
        EXPECT_TRUE(it.value().contains(QStringLiteral("\\Seen"))) << "message " << it.key();
    const QStringList lines = gateway.LogLines();
    // Some kill came while a message was in hand (the fetch line written, no verdict yet).
    EXPECT_GE(CountLines(lines,
                  QRegularExpression(QStringLiteral(
                      "^Сообщение \\(UID [0-9]+\\) обрабатывалось, когда работа программы прервалась, и снова "
                      "помечено как непрочитанное$"))),
        1)
        << gateway.LogText();
    EXPECT_EQ(CountLines(lines, QRegularExpression(QStringLiteral("больше не обрабатывается"))), 0)
        << gateway.LogText();
    EXPECT_FALSE(QFileInfo::exists(gateway.Path(QStringLiteral("state/imap-unfetched.txt"))));
}

} // namespace
