// "pass-gateway --journal" asked while the gateway runs against skud-standin:
// a registered request is found by a visitor's name in any letter case, with
// its number, source and the person's id in the server; one moved to the
// failed folder is listed by --failed.
#include "common/log_manager.h"
#include "common/request_journal.h"
#include "common/request_result.h"
#include "common/zayavka.h"
#include "tests/support/gateway_install.h"
#include "tests/support/standin_process.h"
#include "tests/support/test_support.h"

#include <QDir>
#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

#include <functional>

namespace
{

using TRun = TGatewayInstall::TCommandRun;

// Puts "--journal" in front of the arguments, so an empty list asks for the journal without a
// filter.
TRun Journal(const TGatewayInstall& gateway, const QStringList& arguments)
{
    return gateway.RunCommand(QStringList { QStringLiteral("--journal") } + arguments);
}

// Both requests are brought to their ends before the journal is asked. The counts in the table
// rely on exactly these two entries, so one more dropped sample changes them.
TEST(JournalCommand, FindsRegisteredAndFailedRequestsWhileTheGatewayRuns)
{
    // Only the request with a car asks for the car list: it never gets a verdict.
    TStandinProcess standin(StandinArgs() + QStringList { QStringLiteral("--fault"), QStringLiteral("GetCars=500") });
    ASSERT_TRUE(standin.IsRunning());
    // 0.001 hours is 3.6 seconds, so the request whose GetCars keeps failing runs out of time
    // within the test. The same figure stands in the expected text "за 0.001 ч": change both
    // together.
    TGatewayInstall gateway(standin.WsdlUrl(),
        QStringLiteral("[orion]\nconnect_timeout=2\ntimeout=2\nlogin_retry_delay=1\n[settings]\nretry_hours=0.001\n"));
    gateway.DropSample(QStringLiteral("cars/bad.xml"), "entrepreneur_car.xml");
    gateway.DropSample(QStringLiteral("crew/good.xml"), "crew_change_foreign.xml");
    ASSERT_TRUE(gateway.StartService());
    // Both waits must end before the table runs: a request not yet failed or registered could
    // still be waiting, and the "--waiting" row expects 0.
    ASSERT_TRUE(
        WaitUntil([&] { return QFileInfo::exists(gateway.Path(QStringLiteral("failed/cars/bad.xml"))); }, 60000))
        << gateway.LogText();
    ASSERT_TRUE(WaitUntil([&] { return !gateway.InboxHas(QStringLiteral("crew/good.xml")); }, 30000))
        << gateway.LogText();
    // The commands below have to read the journal beside a live gateway, not after its exit; the
    // last check of the test shows that they did not stop it.
    ASSERT_TRUE(gateway.IsRunning());

    // One query a row: texts the output must hold, texts it must not, and the total, which is
    // checked even where both lists are empty.
    const struct {
        QStringList arguments;
        QStringList shown;
        QStringList absent;
        int count;
        const char* why;
    } cases[] = {
        { { QStringLiteral("шЕВЧЕНКО") },
            { QStringLiteral("Заявка № ЗП-2024-000342 из crew/good.xml: зарегистрирована"), QStringLiteral("Шевченко"),
                QStringLiteral("внешний id SMP-200203"), QStringLiteral(", id в СКУД "),
                QStringLiteral(": добавлен в СКУД") },
            { QStringLiteral("bad.xml") }, 1, "a Cyrillic name in another letter case" },
        { { QStringLiteral("--failed") },
            { QStringLiteral(
                  "Заявка № ЗП-2024-000509 из cars/bad.xml: не обработана - Заявка не обработана за 0.001 ч"),
                QStringLiteral("последняя ошибка: Forced fault of GetCars"), QStringLiteral("Иванов") },
            { QStringLiteral("good.xml") }, 1, "moved to the failed folder" },
        { { QStringLiteral("smp-300301") }, { QStringLiteral("cars/bad.xml") }, {}, 1, "an external id" },
        { { QStringLiteral("зп-2024") }, {}, {}, 2, "part of the request numbers" },
        { { QStringLiteral("--waiting") }, {}, {}, 0, "nothing waits any more" },
        { { QStringLiteral("--since"), QDate::currentDate().toString(Qt::ISODate) }, {}, {}, 2, "received today" },
        { { QStringLiteral("--since"), QStringLiteral("2999-01-01") }, {}, {}, 0, "nothing from the future" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const TRun run = Journal(gateway, c.arguments);
        EXPECT_EQ(run.Code, 0) << run.Out.toStdString();
        // The total has to end the output. A query that finds nothing still exits with 0 and
        // prints a total of 0.
        EXPECT_TRUE(run.Out.endsWith(QStringLiteral("Заявок: %1\n").arg(c.count))) << run.Out.toStdString();
        for (const QString& text : c.shown)
            EXPECT_TRUE(run.Out.contains(text)) << text.toStdString() << '\n' << run.Out.toStdString();
        for (const QString& text : c.absent)
            EXPECT_FALSE(run.Out.contains(text)) << text.toStdString() << '\n' << run.Out.toStdString();
    }
    // The newest first: the inbox is walked in name order, cars/ before crew/.
    const TRun all = Journal(gateway, {});
    EXPECT_LT(all.Out.indexOf(QStringLiteral("crew/good.xml")), all.Out.indexOf(QStringLiteral("cars/bad.xml")))
        << all.Out.toStdString();
    // Arguments the command does not accept give code 2, unlike an empty result: here an unknown
    // option, then a date that is not in the ISO form of "2999-01-01".
    EXPECT_EQ(Journal(gateway, { QStringLiteral("--bogus") }).Code, 2);
    EXPECT_EQ(Journal(gateway, { QStringLiteral("--since"), QStringLiteral("15.12.2026") }).Code, 2);
    EXPECT_TRUE(gateway.IsRunning());
}

// The journal as the gateway writes it, without a server: one request per
// number with the end it came to.
class TJournalWriter
{
public:
    explicit TJournalWriter(const QString& file)
        : m_journal(nullptr, file)
    { }
    // A new inbox request of that number (inode: its file's), ended with result.
    qint64 Request(const QString& appNo, quint64 inode, const TRequestResult& result)
    {
        // Text and path come from the number, so a second call with the same number and inode
        // describes the same file arriving again, as when a failed request is put back.
        TJournalSource source;
        source.Text = appNo + QStringLiteral(".xml");
        source.Path = QStringLiteral("/srv/in/") + source.Text;
        source.Inode = inode;
        // Begin comes first because its id ties the later calls to this entry. The result then
        // sets the state: Done is listed as registered, Retry as waiting with attempt 1.
        const qint64 id = m_journal.Begin(source).Id;
        TZayavka zayavka(&m_log);
        zayavka.AppNo = appNo;
        m_journal.Attempted(id, &zayavka, result);
        return id;
    }
    // Takes the id that Request returned, so the entry already has its attempt when it is closed
    // as failed.
    void Failed(qint64 id)
    {
        m_journal.Close(id, TJournalState::Failed, QStringLiteral("Заявка не обработана за 24 ч"));
    }

private:
    TLogManager m_log { false };
    TRequestJournal m_journal;
};

// --failed and --waiting go by each request's state now; every text leaves
// without control characters.
TEST(JournalCommand, FiltersShowTheCurrentStateAndTextsArePrintable)
{
    TGatewayInstall gateway(QStringLiteral("http://127.0.0.1:9/wsdl/IOrionPro"));
    ASSERT_TRUE(QDir().mkpath(gateway.Path(QStringLiteral("state"))));
    {
        // The block destroys the writer before the command is run on the same file.
        TJournalWriter journal(gateway.Path(QStringLiteral("state/journal.sqlite")));
        // The error text carries an escape sequence and a line break; printed raw, it would drive
        // the terminal and start a line of its own with "подделка".
        const TRequestResult fault = TRequestResult::Retry(
            TRetryScope::Request, QStringLiteral("Сбой\x1b[2J\nподделка (ESoapFault)"), TErrorKind::Fault);
        // Failed, put back into the inbox, registered since.
        journal.Failed(journal.Request(QStringLiteral("ЗП-1"), 1, fault));
        // This second entry for ЗП-1 makes its state registered, so the older failed entry must no
        // longer come up under --failed.
        journal.Request(QStringLiteral("ЗП-1"), 1, TRequestResult::Done());
        // Failed and left in the failed folder.
        journal.Failed(journal.Request(QStringLiteral("ЗП-2\x1b[31m"), 2, fault));
        // Failed, put back and waiting again.
        journal.Failed(journal.Request(QStringLiteral("ЗП-3"), 3, fault));
        journal.Request(QStringLiteral("ЗП-3"), 3, fault);
    }
    // Five entries were written: two for ЗП-1, one for ЗП-2, two for ЗП-3. Without a filter all 5
    // are listed, while each filter leaves 1. In "ЗП-2[31m" only the escape character is gone; the
    // printable rest of the sequence stays.
    const struct {
        QStringList arguments;
        QStringList shown;
        int count;
    } cases[] = {
        { { QStringLiteral("--failed") }, { QStringLiteral("Заявка № ЗП-2[31m из ") }, 1 },
        { { QStringLiteral("--waiting") }, { QStringLiteral("Заявка № ЗП-3 из ЗП-3.xml: ожидает, попытка 1") }, 1 },
        { {}, { QStringLiteral("Заявка № ЗП-1 из ЗП-1.xml: зарегистрирована") }, 5 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.join(u' ').toStdString());
        const TRun run = Journal(gateway, c.arguments);
        EXPECT_EQ(run.Code, 0) << run.Err.toStdString();
        EXPECT_TRUE(run.Out.endsWith(QStringLiteral("Заявок: %1\n").arg(c.count))) << run.Out.toStdString();
        for (const QString& text : c.shown)
            EXPECT_TRUE(run.Out.contains(text)) << text.toStdString() << '\n' << run.Out.toStdString();
        EXPECT_FALSE(run.Out.contains(QChar(0x1b))) << run.Out.toStdString();
        EXPECT_FALSE(run.Out.contains(QStringLiteral("\nподделка"))) << "no line is forged";
    }
}

// Settings or a journal that cannot be read is an error on standard error,
// never an empty journal; a journal not created yet is one.
TEST(JournalCommand, UnreadableSettingsOrJournalFailLoudly)
{
    // Each row damages a new installation through spoil, then gives the expected exit code and the
    // start of the error text. The first row changes nothing and is the one that succeeds.
    const struct {
        const char* name;
        std::function<bool(const TGatewayInstall&)> spoil;
        int code;
        QString err;
    } cases[] = {
        { "no journal yet", [](const TGatewayInstall&) { return true; }, 0, QString() },
        { "the settings file is a folder",
            [](const TGatewayInstall& g) {
                // The file has to go first, as a folder cannot be made under a name already taken.
                return QFile::remove(g.Path(QStringLiteral("pass-gateway.ini")))
                    && QDir().mkpath(g.Path(QStringLiteral("pass-gateway.ini")));
            },
            2, QStringLiteral("Файл настроек ") },
        { "a folder at the journal's path",
            [](const TGatewayInstall& g) { return QDir().mkpath(g.Path(QStringLiteral("state/journal.sqlite"))); }, 2,
            QStringLiteral("Журнал заявок ") },
        { "the journal is not a database",
            [](const TGatewayInstall& g) {
                QDir().mkpath(g.Path(QStringLiteral("state")));
                QFile f(g.Path(QStringLiteral("state/journal.sqlite")));
                // The file object is local to the lambda, so it is closed and its buffer written
                // out before the command reads the file.
                return f.open(QIODevice::WriteOnly) && f.write(QByteArray(4096, 'x')) == 4096;
            },
            2, QStringLiteral("Журнал заявок ") },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TGatewayInstall gateway(QStringLiteral("http://127.0.0.1:9/wsdl/IOrionPro"));
        ASSERT_TRUE(c.spoil(gateway));
        const TRun run = Journal(gateway, { QStringLiteral("--failed") });
        EXPECT_EQ(run.Code, c.code) << run.Out.toStdString() << run.Err.toStdString();
        if (c.code == 0) {
            EXPECT_EQ(run.Out, QStringLiteral("Заявок: 0\n"));
            continue;
        }
        EXPECT_TRUE(run.Err.startsWith(c.err) && run.Err.contains(QStringLiteral(" не читается - ")))
            << run.Err.toStdString();
        // Without a total, a failed read cannot pass for a journal with 0 requests.
        EXPECT_FALSE(run.Out.contains(QStringLiteral("Заявок:"))) << run.Out.toStdString();
    }
}

} // namespace
