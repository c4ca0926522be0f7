// The request journal of the whole program against what happens to its files:
// a request file replaced while the gateway was stopped, a request that kills
// the gateway again and again, a journal lost while it runs or broken before a start.
#include "tests/support/gateway_install.h"
#include "tests/support/standin_process.h"
#include "tests/support/test_support.h"

#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace
{

const QString SHORT_BOUNDS = QStringLiteral("[orion]\nconnect_timeout=2\ntimeout=2\nlogin_retry_delay=1\n");

ino_t InodeOf(const QString& path)
{
    struct stat st = {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_ino : 0;
}

// With the gateway stopped, a waiting request is replaced by another under
// its name: the new one is its own request from attempt 1, the old one is closed.
TEST(Journal, RequestReplacedWhileTheGatewayIsStoppedIsCountedFromItsFirstAttempt)
{
    // Every car fails: the first request (with a car) waits; its replacement has none.
    TStandinProcess standin(StandinArgs() + QStringList { QStringLiteral("--fault"), QStringLiteral("GetCars=500") });
    ASSERT_TRUE(standin.IsRunning());
    for (const bool sameInode : { true, false }) {
        SCOPED_TRACE(sameInode ? "rewritten in place" : "removed and written anew");
        TGatewayInstall gateway(standin.WsdlUrl(), SHORT_BOUNDS);
        gateway.DropSample(QStringLiteral("a.xml"), "entrepreneur_car.xml");
        ASSERT_TRUE(gateway.StartService());
        ASSERT_TRUE(WaitUntil(
            [&] { return gateway.Logged(QStringLiteral("a.xml - Заявка не обработана, попытка 1 - ")); }, 20000))
            << gateway.LogText();
        gateway.Kill();

        const QString file = gateway.InboxFile(QStringLiteral("a.xml"));
        const ino_t before = InodeOf(file);
        const QByteArray crew = ReadAll(SourcePath(QStringLiteral("samples/requests/crew_change_foreign.xml")));
        if (!sameInode) {
            ASSERT_TRUE(QFile::remove(file));
        }
        QFile replaced(file);
        ASSERT_TRUE(replaced.open(QIODevice::WriteOnly | QIODevice::Truncate));
        replaced.write(crew);
        replaced.close();
        if (sameInode) {
            ASSERT_EQ(InodeOf(file), before);
        }

        ASSERT_TRUE(gateway.StartService());
        ASSERT_TRUE(WaitUntil([&] { return !gateway.InboxHas(QStringLiteral("a.xml")); }, 20000)) << gateway.LogText();
        EXPECT_TRUE(gateway.Logged(QStringLiteral("Заявка № ЗП-2024-000342 от ")));
        EXPECT_FALSE(gateway.Logged(QStringLiteral("a.xml - Заявка не обработана, попытка 2"))) << gateway.LogText();
        gateway.Kill();

        const auto waiting = gateway.RunCommand({ QStringLiteral("--journal"), QStringLiteral("--waiting") });
        EXPECT_EQ(waiting.Code, 0) << waiting.Err.toStdString();
        EXPECT_TRUE(waiting.Out.endsWith(QStringLiteral("Заявок: 0\n"))) << waiting.Out.toStdString();
        const auto old = gateway.RunCommand({ QStringLiteral("--journal"), QStringLiteral("ЗП-2024-000509") });
        EXPECT_TRUE(old.Out.contains(QStringLiteral("файл заменен"))) << old.Out.toStdString();
    }
}

// A request in hand when the process died counts a failed attempt at the next
// start; after the third such death its file goes to failed/ unexecuted.
TEST(Journal, RequestThatKillsTheGatewayThreeTimesIsMovedToTheFailedFolder)
{
    // GetCars never answers: each run is killed with the request in hand.
    TStandinProcess standin(StandinArgs() + QStringList { QStringLiteral("--stall"), QStringLiteral("GetCars") });
    ASSERT_TRUE(standin.IsRunning());
    TGatewayInstall gateway(standin.WsdlUrl(), QStringLiteral("[orion]\nlogin_retry_delay=1\n"));
    gateway.DropSample(QStringLiteral("poison.xml"), "entrepreneur_car.xml");
    const QString started = QStringLiteral("Заявка № ЗП-2024-000509 от ");
    for (int run = 1; run <= 3; ++run) {
        SCOPED_TRACE(run);
        const auto starts = [&] { return gateway.LogLines().filter(started).size(); };
        const qsizetype before = starts();
        ASSERT_TRUE(gateway.StartService());
        ASSERT_TRUE(WaitUntil([&] { return starts() > before; }, 20000)) << gateway.LogText();
        gateway.Kill();
    }
    ASSERT_TRUE(gateway.StartService());
    const QString failed = gateway.Path(QStringLiteral("failed/poison.xml"));
    ASSERT_TRUE(WaitUntil([&] { return QFileInfo::exists(failed); }, 20000)) << gateway.LogText();
    EXPECT_FALSE(gateway.InboxHas(QStringLiteral("poison.xml")));
    EXPECT_TRUE(
        gateway.Logged(QStringLiteral("poison.xml - Заявка не обработана, попытка 3 - Работа шлюза прервалась")))
        << gateway.LogText();
    EXPECT_TRUE(gateway.Logged(QStringLiteral("poison.xml - Заявка трижды прервала работу шлюза, файл перенесен из ")))
        << gateway.LogText();
    EXPECT_EQ(gateway.LogLines().filter(started).size(), 3) << "not run a fourth time";
}

// The journal deleted while the gateway runs, then a journal that is not a
// database at the next start: each is said, and every request from then on is in the journal.
TEST(Journal, LostOrBrokenJournalIsSaidAndTheNextRequestsAreInAFreshOne)
{
    TStandinProcess standin(StandinArgs());
    ASSERT_TRUE(standin.IsRunning());
    TGatewayInstall gateway(standin.WsdlUrl(), SHORT_BOUNDS);
    const QString journal = gateway.Path(QStringLiteral("state/journal.sqlite"));
    const auto inJournal = [&](const QString& text) {
        return gateway.RunCommand({ QStringLiteral("--journal"), text }).Out.contains(QStringLiteral("Заявок: 1"));
    };
    ASSERT_TRUE(gateway.StartService());
    gateway.DropSample(QStringLiteral("a.xml"), "crew_change_foreign.xml");
    ASSERT_TRUE(WaitUntil([&] { return !gateway.InboxHas(QStringLiteral("a.xml")); }, 20000)) << gateway.LogText();
    ASSERT_TRUE(QFile::remove(journal));
    gateway.DropSample(QStringLiteral("b.xml"), "entrepreneur_car.xml");
    ASSERT_TRUE(WaitUntil([&] { return !gateway.InboxHas(QStringLiteral("b.xml")); }, 20000)) << gateway.LogText();
    EXPECT_TRUE(gateway.Logged(
        QStringLiteral("Журнал заявок ") + journal + QStringLiteral(" пропал или заменен - открыт новый журнал")))
        << gateway.LogText();
    EXPECT_TRUE(inJournal(QStringLiteral("b.xml")));
    gateway.Kill();

    QFile junk(journal);
    ASSERT_TRUE(junk.open(QIODevice::WriteOnly | QIODevice::Truncate));
    junk.write(QByteArray(4096, 'x'));
    junk.close();
    QFile::remove(journal + QStringLiteral("-wal"));
    ASSERT_TRUE(gateway.StartService());
    gateway.DropSample(QStringLiteral("c.xml"), "customs_special_vehicle.xml");
    ASSERT_TRUE(WaitUntil([&] { return !gateway.InboxHas(QStringLiteral("c.xml")); }, 20000)) << gateway.LogText();
    EXPECT_TRUE(
        gateway.Logged(QStringLiteral("Журнал заявок ") + journal + QStringLiteral(" поврежден - перенесен в ")))
        << gateway.LogText();
    EXPECT_FALSE(gateway.Logged(QStringLiteral("Журнал заявок ") + journal + QStringLiteral(" не открывается")));
    EXPECT_TRUE(inJournal(QStringLiteral("c.xml")));
    gateway.Kill();
}

} // namespace
