// The real executable stopped by a signal: the request in hand finishes, the
// window's close handling runs (geometry written), one line is logged, and the
// exit status is 0; a second signal ends a stop that waits.
#include "tests/support/dump_records.h"
#include "tests/support/gateway_install.h"
#include "tests/support/standin_process.h"
#include "tests/support/test_support.h"

#include <QRegularExpression>
#include <QThread>

#include <csignal>

#include <gtest/gtest.h>

namespace
{

QString StopLine(const char* name)
{
    return QStringLiteral("Получен сигнал завершения работы (%1), работа программы завершается")
        .arg(QLatin1String(name));
}

void ExpectCleanStop(TGatewayInstall& gateway, const char* name)
{
    ASSERT_TRUE(gateway.WaitForExit(30000)) << name << '\n' << gateway.LogText();
    EXPECT_TRUE(gateway.ExitedNormally()) << name;
    EXPECT_EQ(gateway.ExitCode(), 0) << name;
    EXPECT_TRUE(gateway.Logged(StopLine(name))) << gateway.LogText();
    // The close handling wrote the window's geometry.
    const QString ini = gateway.SettingsText();
    EXPECT_TRUE(ini.contains(QStringLiteral("[form]"))) << ini.toStdString();
    EXPECT_TRUE(ini.contains(QRegularExpression(QStringLiteral("width\\s*=\\s*384")))) << ini.toStdString();
}

TEST(SignalStop, IdleGatewayStopsCleanlyOnEachStopSignal)
{
    TStandinProcess standin(StandinArgs());
    ASSERT_TRUE(standin.IsRunning());
    const std::pair<int, const char*> stopSignals[]
        = { { SIGTERM, "SIGTERM" }, { SIGINT, "SIGINT" }, { SIGHUP, "SIGHUP" } };
    for (const auto& [number, name] : stopSignals) {
        TGatewayInstall gateway(standin.WsdlUrl());
        ASSERT_TRUE(gateway.Start());
        ASSERT_TRUE(WaitUntil([&] { return gateway.Logged(QStringLiteral("Токен авторизации: ")); }, 30000))
            << gateway.LogText();
        QThread::msleep(1500); // a few idle ticks
        ASSERT_TRUE(gateway.Signal(number));
        ExpectCleanStop(gateway, name);
        EXPECT_FALSE(gateway.Logged(QStringLiteral("Необработанная ошибка"))) << gateway.LogText();
    }
}

// The geometry written at a stop is the geometry restored at the next start:
// start, SIGTERM, start, SIGTERM leaves the same four numbers.
TEST(SignalStop, GeometryKeptAcrossStopsBySignal)
{
    TStandinProcess standin(StandinArgs());
    ASSERT_TRUE(standin.IsRunning());
    TGatewayInstall gateway(standin.WsdlUrl());
    const QRegularExpression formKeys(QStringLiteral("(?m)^(left|top|width|height)=(-?\\d+)\\r?$"));
    const auto geometry = [&] {
        QStringList keys;
        for (auto it = formKeys.globalMatch(gateway.SettingsText()); it.hasNext();)
            keys << it.next().captured(0).trimmed();
        keys.sort();
        return keys;
    };
    const auto logIns = [&] { return gateway.LogLines().filter(QStringLiteral("Токен авторизации: ")).size(); };
    QStringList seen[2];
    for (QStringList& keys : seen) {
        const qsizetype before = logIns();
        ASSERT_TRUE(gateway.Start());
        ASSERT_TRUE(WaitUntil([&] { return logIns() > before; }, 30000)) << gateway.LogText();
        ASSERT_TRUE(gateway.Signal(SIGTERM));
        ExpectCleanStop(gateway, "SIGTERM");
        keys = geometry();
    }
    EXPECT_EQ(seen[0].size(), 4) << gateway.SettingsText().toStdString();
    EXPECT_EQ(seen[0], seen[1]) << gateway.SettingsText().toStdString();
}

// Stopped while the server is adding the first of two persons: the request
// goes on to its end, so it is registered once and its file is gone.
TEST(SignalStop, RequestInHandFinishesBeforeTheStop)
{
    TStandinProcess standin(
        StandinArgs() + QStringList { QStringLiteral("--delay"), QStringLiteral("AddPerson=1500") });
    ASSERT_TRUE(standin.IsRunning());
    TGatewayInstall gateway(standin.WsdlUrl());
    gateway.DropSample(QStringLiteral("a.xml"), "one_time_truck_with_trailer.xml");
    ASSERT_TRUE(gateway.Start());
    ASSERT_TRUE(WaitUntil([&] { return standin.Calls().contains(QStringLiteral("AddPerson")); }, 30000))
        << gateway.LogText();
    ASSERT_TRUE(gateway.Signal(SIGTERM));
    ExpectCleanStop(gateway, "SIGTERM");

    const QString dump = standin.Dump();
    const bool registered = DumpRecordsOf(dump, QStringLiteral("Person")).size() == 2
        && DumpRecordsOf(dump, QStringLiteral("PersonCar")).size() == 1;
    EXPECT_TRUE(registered) << dump.toStdString();
    // The file goes only with a registered request, and the stop line comes after the request's last line.
    EXPECT_EQ(gateway.InboxHas(QStringLiteral("a.xml")), !registered);
    const QStringList lines = gateway.LogLines();
    const auto stop
        = std::find_if(lines.begin(), lines.end(), [](const QString& l) { return l.startsWith(StopLine("SIGTERM")); });
    EXPECT_TRUE(std::none_of(stop, lines.end(), [](const QString& l) {
        return l.startsWith(QStringLiteral("Транспортное средство"));
    })) << gateway.LogText();
    EXPECT_EQ(standin.Calls().count(QStringLiteral("AddPerson")), 2);
}

TEST(SignalStop, StopDuringTheLogInWaitsForIt)
{
    TStandinProcess standin(
        StandinArgs() + QStringList { QStringLiteral("--delay"), QStringLiteral("GetLoginToken=2000") });
    ASSERT_TRUE(standin.IsRunning());
    TGatewayInstall gateway(standin.WsdlUrl());
    gateway.DropSample(QStringLiteral("a.xml"), "entrepreneur_car.xml");
    ASSERT_TRUE(gateway.Start());
    ASSERT_TRUE(WaitUntil([&] { return standin.Calls().contains(QStringLiteral("GetLoginToken")); }, 30000))
        << gateway.LogText();
    ASSERT_TRUE(gateway.Signal(SIGTERM));
    ExpectCleanStop(gateway, "SIGTERM");
    // No work started after the signal.
    EXPECT_TRUE(gateway.InboxHas(QStringLiteral("a.xml")));
    EXPECT_FALSE(standin.Calls().contains(QStringLiteral("AddPerson")));
}

TEST(SignalStop, SecondSignalEndsAWaitingStopAtOnce)
{
    TStandinProcess standin(
        StandinArgs() + QStringList { QStringLiteral("--delay"), QStringLiteral("GetLoginToken=20000") });
    ASSERT_TRUE(standin.IsRunning());
    TGatewayInstall gateway(standin.WsdlUrl());
    ASSERT_TRUE(gateway.Start());
    ASSERT_TRUE(WaitUntil([&] { return standin.Calls().contains(QStringLiteral("GetLoginToken")); }, 30000))
        << gateway.LogText();
    ASSERT_TRUE(gateway.Signal(SIGTERM));
    ASSERT_TRUE(WaitUntil([&] { return gateway.Logged(StopLine("SIGTERM")); }, 10000)) << gateway.LogText();
    EXPECT_TRUE(gateway.IsRunning()); // waiting for the log-in
    ASSERT_TRUE(gateway.Signal(SIGTERM));
    ASSERT_TRUE(gateway.WaitForExit(3000));
    EXPECT_EQ(gateway.ExitCode(), 128 + SIGTERM);
}

} // namespace
