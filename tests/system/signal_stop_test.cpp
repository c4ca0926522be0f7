// The real executable stopped by a signal: no new request starts, the call in
// flight is abandoned, the window's close handling runs (geometry written),
// one line is logged, and the exit status is 0 within 3 s whatever the server
// does; a second signal ends the process at once.
#include "tests/support/dump_records.h"
#include "tests/support/gateway_install.h"
#include "tests/support/loopback_socket.h"
#include "tests/support/smtp_server.h"
#include "tests/support/standin_process.h"
#include "tests/support/test_support.h"

#include <QDir>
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

void ExpectCleanStop(TGatewayInstall& gateway, const char* name, int withinMs = 30000)
{
    ASSERT_TRUE(gateway.EndsCleanly(withinMs)) << name;
    EXPECT_TRUE(gateway.Logged(StopLine(name))) << gateway.LogText();
    // The close handling wrote the window's geometry.
    const QString ini = gateway.SettingsText();
    EXPECT_TRUE(ini.contains(QStringLiteral("[form]"))) << ini.toStdString();
    EXPECT_TRUE(ini.contains(QRegularExpression(QStringLiteral("width\\s*=\\s*640")))) << ini.toStdString();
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

// Stopped while the server takes its time over adding a person: the call is
// abandoned at once, the request keeps its file, and the next run completes
// it without a duplicate.
TEST(SignalStop, CallInFlightIsAbandonedAndTheNextRunCompletesTheRequest)
{
    TStandinProcess standin(
        StandinArgs() + QStringList { QStringLiteral("--delay"), QStringLiteral("AddPerson=20000") });
    ASSERT_TRUE(standin.IsRunning());
    TGatewayInstall gateway(standin.WsdlUrl());
    gateway.DropSample(QStringLiteral("a.xml"), "one_time_truck_with_trailer.xml");
    ASSERT_TRUE(gateway.Start());
    ASSERT_TRUE(WaitUntil([&] { return standin.Calls().contains(QStringLiteral("AddPerson")); }, 30000))
        << gateway.LogText();
    ASSERT_TRUE(gateway.Signal(SIGTERM));
    ExpectCleanStop(gateway, "SIGTERM", 3000);
    EXPECT_TRUE(gateway.InboxHas(QStringLiteral("a.xml"))) << "no verdict: the file stays";

    ASSERT_TRUE(standin.ResetControl());
    ASSERT_TRUE(gateway.Start());
    ASSERT_TRUE(WaitUntil([&] { return !gateway.InboxHas(QStringLiteral("a.xml")); }, 30000)) << gateway.LogText();
    ASSERT_TRUE(gateway.Signal(SIGTERM));
    ExpectCleanStop(gateway, "SIGTERM", 3000);
    const QString dump = standin.Dump();
    EXPECT_EQ(DumpRecordsOf(dump, QStringLiteral("Person")).size(), 2) << dump.toStdString();
    EXPECT_EQ(DumpRecordsOf(dump, QStringLiteral("PersonCar")).size(), 1) << dump.toStdString();
}

// A stop is no fault: SIGTERM during a call to a healthy but slow server,
// with mail on, mails nothing. In --service the stop's line reaches standard
// error, and so does an attention line written while the core is built (the
// journal is not a database), though no event loop is there to print it.
TEST(SignalStop, StopDuringACallMailsNothingAndIsToldOnStandardError)
{
    TSmtpServer smtp;
    ASSERT_TRUE(smtp.Start());
    TStandinProcess standin(
        StandinArgs() + QStringList { QStringLiteral("--delay"), QStringLiteral("AddPerson=20000") });
    ASSERT_TRUE(standin.IsRunning());
    TGatewayInstall gateway(standin.WsdlUrl());
    QFile ini(gateway.Path(QStringLiteral("pass-gateway.ini")));
    ASSERT_TRUE(ini.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ini.write((QStringLiteral("[orion]\nusername=admin\npassword=secret\ndef_wsdl=%1\nparent_company_name=ООО Тест\n")
                   .arg(standin.WsdlUrl())
        + smtp.SettingsLines())
                  .toUtf8());
    ini.close();
    QDir().mkpath(gateway.Path(QStringLiteral("state")));
    QFile journal(gateway.Path(QStringLiteral("state/journal.sqlite")));
    ASSERT_TRUE(journal.open(QIODevice::WriteOnly));
    journal.write(QByteArray(4096, 'x'));
    journal.close();

    gateway.DropSample(QStringLiteral("a.xml"), "one_time_truck_with_trailer.xml");
    ASSERT_TRUE(gateway.StartService());
    ASSERT_TRUE(WaitUntil([&] { return standin.Calls().contains(QStringLiteral("AddPerson")); }, 30000))
        << gateway.LogText();
    EXPECT_TRUE(gateway.StderrText().contains(QStringLiteral("Журнал заявок "))) << gateway.StderrText().toStdString();
    // The journal's mail is the start's; the stop must add none.
    WaitUntil([&] { return !smtp.Received().isEmpty(); }, 10000);
    smtp.Clear();
    ASSERT_TRUE(gateway.StopsCleanly());
    EXPECT_TRUE(gateway.StderrText().contains(StopLine("SIGTERM"))) << gateway.StderrText().toStdString();
    EXPECT_FALSE(gateway.Logged(QStringLiteral("Необработанная ошибка"))) << gateway.LogText();
    QThread::msleep(1500);
    EXPECT_TRUE(smtp.Received().isEmpty()) << gateway.LogText();
    EXPECT_TRUE(gateway.InboxHas(QStringLiteral("a.xml"))) << "no verdict: the file stays";
}

// A peer that takes the connection and then never answers, or answers without end.
class TMisbehavingServer
{
public:
    explicit TMisbehavingServer(bool endless)
        : m_server([this, endless](int fd) { Talk(fd, endless); })
    { }
    QString WsdlUrl() const { return QStringLiteral("http://127.0.0.1:%1/wsdl/IOrionPro").arg(m_server.Port()); }
    bool IsRunning() const { return m_server.Port() > 0; }

private:
    void Talk(int fd, bool endless)
    {
        if (!m_server.WaitReadable(fd))
            return;
        char request[4096];
        [[maybe_unused]] const ssize_t n = ::recv(fd, request, sizeof request, 0);
        if (!endless) {
            while (m_server.WaitReadable(fd))
                if (::recv(fd, request, sizeof request, 0) <= 0)
                    return;
            return;
        }
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n\r\n<definitions>";
        if (::send(fd, head.data(), head.size(), MSG_NOSIGNAL) < 0)
            return;
        const std::string chunk(16384, ' ');
        while (!m_server.Stopped())
            if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0)
                return;
    }

    TLoopbackServer m_server;
};

TEST(SignalStop, StopsWithinThreeSecondsWhateverTheServerDoes)
{
    for (const bool endless : { true, false }) {
        SCOPED_TRACE(endless ? "an endless answer" : "no answer");
        TMisbehavingServer server(endless);
        ASSERT_TRUE(server.IsRunning());
        TGatewayInstall gateway(server.WsdlUrl());
        ASSERT_TRUE(gateway.Start());
        QThread::msleep(2000); // the log-in is in its call by now
        ASSERT_TRUE(gateway.StopsCleanly());
        EXPECT_TRUE(gateway.Logged(StopLine("SIGTERM"))) << gateway.LogText();
    }
}

// 3 s into a backlog of 300 requests: the stop finishes at most the request in
// hand, within 3 s.
TEST(SignalStop, BacklogTakesNoNewRequestAfterTheStop)
{
    // 30 ms per request at least, so the backlog outlasts the wait on a fast machine.
    TStandinProcess standin(
        StandinArgs() + QStringList { QStringLiteral("--delay"), QStringLiteral("GetPersonByExternalId=30") });
    ASSERT_TRUE(standin.IsRunning());
    TGatewayInstall gateway(standin.WsdlUrl());
    for (int i = 0; i < 300; ++i)
        gateway.DropSample(QStringLiteral("r%1.xml").arg(i, 3, 10, QChar(u'0')), "entrepreneur_car.xml");
    const auto waiting
        = [&] { return QDir(gateway.Inbox()).entryList({ QStringLiteral("*.xml") }, QDir::Files).size(); };
    ASSERT_TRUE(gateway.Start());
    ASSERT_TRUE(WaitUntil([&] { return waiting() < 300; }, 30000)) << gateway.LogText();
    QThread::msleep(3000);
    const qsizetype before = waiting();
    ASSERT_GT(before, 0) << "the backlog outlasts the test's wait";
    ASSERT_TRUE(gateway.StopsCleanly());
    // One request may be in hand at the signal, and one more may have ended in
    // the instant between counting and signalling.
    EXPECT_LE(before - waiting(), 2);
}

TEST(SignalStop, StopDuringTheLogInAbandonsIt)
{
    TStandinProcess standin(
        StandinArgs() + QStringList { QStringLiteral("--delay"), QStringLiteral("GetLoginToken=20000") });
    ASSERT_TRUE(standin.IsRunning());
    TGatewayInstall gateway(standin.WsdlUrl());
    gateway.DropSample(QStringLiteral("a.xml"), "entrepreneur_car.xml");
    ASSERT_TRUE(gateway.Start());
    ASSERT_TRUE(WaitUntil([&] { return standin.Calls().contains(QStringLiteral("GetLoginToken")); }, 30000))
        << gateway.LogText();
    ASSERT_TRUE(gateway.Signal(SIGTERM));
    ExpectCleanStop(gateway, "SIGTERM", 3000);
    // No work started after the signal.
    EXPECT_TRUE(gateway.InboxHas(QStringLiteral("a.xml")));
    EXPECT_FALSE(standin.Calls().contains(QStringLiteral("AddPerson")));
}

// A second signal during a stop ends the process at once with 128 + its number.
TEST(SignalStop, SecondSignalEndsTheProcessAtOnce)
{
    TStandinProcess standin(
        StandinArgs() + QStringList { QStringLiteral("--delay"), QStringLiteral("GetLoginToken=20000") });
    ASSERT_TRUE(standin.IsRunning());
    TGatewayInstall gateway(standin.WsdlUrl());
    ASSERT_TRUE(gateway.Start());
    ASSERT_TRUE(WaitUntil([&] { return standin.Calls().contains(QStringLiteral("GetLoginToken")); }, 30000))
        << gateway.LogText();
    ASSERT_TRUE(gateway.Signal(SIGTERM));
    ASSERT_TRUE(gateway.Signal(SIGINT));
    ASSERT_TRUE(gateway.WaitForExit(3000));
    // Two signals pending at once are delivered lowest number first: either may be the second.
    EXPECT_TRUE(gateway.ExitCode() == 128 + SIGINT || gateway.ExitCode() == 128 + SIGTERM) << gateway.ExitCode();
}

} // namespace
