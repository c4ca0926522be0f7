// The core without a window, in process against skud-standin: the session
// state machine, the intakes waiting for a good token, the manual open on the
// core's thread, a stop that does not wait on the server, and the watchdog.
#include "common/gateway_settings.h"
#include "common/incidents.h"
#include "common/log_manager.h"
#include "core/gateway.h"
#include "core/session.h"
#include "orion/orion_channel.h"
#include "orion/orion_session.h"
#include "orion/orion_settings.h"
#include "platform/errors.h"
#include "platform/service_notify.h"
#include "platform/settings_file.h"
#include "tests/support/loopback_socket.h"
#include "tests/support/notify_socket.h"
#include "tests/support/standin_process.h"
#include "tests/support/test_support.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>

namespace
{

const QString CONNECTING = QStringLiteral("Идет подключение к серверу...");
const QString CONNECTED = QStringLiteral("Подключено");
const QString FAILED = QStringLiteral("Ошибка подключения");

const QStringList STANDIN_USER { QStringLiteral("--user"), QStringLiteral("admin"), QStringLiteral("--password"),
    QStringLiteral("secret") };

// Runs the caller's event loop (the core's signals arrive queued) until the condition holds.
bool WaitUntil(const std::function<bool()>& condition, int ms)
{
    // The condition is tested before the deadline, so one that already holds succeeds whatever the
    // time allowed. It runs on the caller's thread between rounds of event handling, and several
    // queued signals may be delivered in one round.
    QDeadlineTimer deadline(ms);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}

// The extra text lands inside [orion], straight before the [mail] header, so each line in it must
// end with a line break, as in "login_retry_delay=1\n". Without it the header would become part of
// the last value.
QString Settings(const QString& wsdl, const QString& orionExtra = QString())
{
    return QStringLiteral("[orion]\nusername=admin\npassword=secret\ndef_wsdl=%1\n%2[mail]\nhost=\n")
        .arg(wsdl, orionExtra);
}

QString ClosedPortWsdl(const TLoopbackSocket& closed)
{
    return QStringLiteral("http://127.0.0.1:%1/wsdl/IOrionPro").arg(closed.Port());
}

// Runs a gateway on a thread of its own while the test's thread pumps events and looks on. Build()
// makes a fresh install, gateway and log capture, and records the connection labels; tests that
// loop over cases call it once for each case. Signals reach the test only while it pumps events,
// so a plain sleep leaves m_labels and m_ready as they were.
class Core : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { StartTestApplication("core_gateway_test"); }

    void SetUp() override
    {
        m_previousDir = QDir::currentPath();
        // The tests run inside a temporary folder. TearDown goes back before m_workDir is
        // destroyed, so the folder is not the current one when it is removed.
        ASSERT_TRUE(QDir::setCurrent(m_workDir.path()));
    }
    void TearDown() override
    {
        // The gateway goes before the install whose folders it works in.
        Release();
        m_install.reset();
        QDir::setCurrent(m_previousDir);
    }

    TGateway& Build(const QString& iniText)
    {
        // The capture is attached to the gateway's log manager, so it goes first. The old install
        // must be gone before the new one is made: assigning over it would build the new one
        // first, and the old one's destructor would then forget the path just set.
        m_capture.reset();
        m_gateway.reset();
        m_install.reset(); // its destructor forgets the executable path
        m_install = std::make_unique<TTestInstall>(iniText);
        m_gateway = std::make_unique<TGateway>();
        m_labels.clear();
        m_ready = false;
        m_capture = std::make_unique<TLogCapture>(*m_gateway->LogManager());
        // With m_receiver as the context the lambda runs on the test's thread, so the labels and
        // the flag need no lock. A label equal to the last one is not added again, which lets
        // tests compare the whole sequence; m_ready follows every signal.
        QObject::connect(m_gateway.get(), &TGateway::ConnectionChanged, &m_receiver, [this](bool ready, QString label) {
            m_ready = ready;
            if (m_labels.isEmpty() || m_labels.last() != label)
                m_labels << label;
        });
        return *m_gateway;
    }
    void Release()
    {
        m_capture.reset();
        m_gateway.reset();
    }

    // Looks at the newest label only. A label replaced within the same round of events is missed,
    // so this suits states that last.
    bool WaitForLabel(const QString& label, int ms = 20000)
    {
        return WaitUntil([&] { return !m_labels.isEmpty() && m_labels.last() == label; }, ms);
    }
    QString InboxFile(const QString& name) const { return m_gateway->InPath() + u'/' + name; }
    // Needs Build() first, since the inbox path comes from the gateway. QFile::copy does not
    // overwrite, so a name still lying in the inbox keeps its old file.
    void DropRequest(const QString& name) const
    {
        QFile::copy(SourcePath(QStringLiteral("samples/requests/entrepreneur_car.xml")), InboxFile(name));
    }
    bool WaitForInboxEmpty(const QString& name, int ms = 20000)
    {
        return WaitUntil([&] { return !QFileInfo::exists(InboxFile(name)); }, ms);
    }
    // Text for failure messages; empty once Release() has dropped the capture.
    std::string Log() const { return m_capture ? m_capture->Texts().join(u'\n').toStdString() : std::string(); }

    QTemporaryDir m_workDir;
    QString m_previousDir;
    // Declared in order of dependence: members are destroyed in reverse, so the capture goes
    // before the gateway and the gateway before the install.
    std::unique_ptr<TTestInstall> m_install;
    std::unique_ptr<TGateway> m_gateway;
    std::unique_ptr<TLogCapture> m_capture;
    QObject m_receiver;
    QStringList m_labels;
    bool m_ready = false;
};

TEST_F(Core, LogsInBeforeTheInboxIsRead)
{
    // The delay stretches the log-in, so the "connecting" state lasts long enough to see that the
    // file is still waiting.
    TStandinProcess standin(
        STANDIN_USER + QStringList { QStringLiteral("--delay"), QStringLiteral("GetServiceInfo=1500") });
    ASSERT_TRUE(standin.IsRunning());
    TGateway& gateway = Build(Settings(standin.WsdlUrl()));
    bool started = false;
    QObject::connect(&gateway, &TGateway::Started, &m_receiver, [&] { started = true; });
    // Dropped before the start, so the file is there from the core's first moment and only the
    // missing log-in holds it back.
    DropRequest(QStringLiteral("a.xml"));
    gateway.Start();

    ASSERT_TRUE(WaitForLabel(CONNECTING, 5000)) << m_labels.join(u',').toStdString();
    EXPECT_TRUE(started);
    EXPECT_FALSE(m_ready);
    EXPECT_TRUE(QFileInfo::exists(InboxFile(QStringLiteral("a.xml")))) << "no intake before the log-in";
    ASSERT_TRUE(WaitForLabel(CONNECTED)) << m_labels.join(u',').toStdString();
    EXPECT_TRUE(m_ready);
    // The first signal carries an empty label. It is recorded because the list is empty at that
    // point, whatever the label says.
    EXPECT_EQ(m_labels, (QStringList { QString(), CONNECTING, CONNECTED }));
    EXPECT_TRUE(WaitForInboxEmpty(QStringLiteral("a.xml"))) << Log();
}

TEST_F(Core, FailedLogInIsTriedAgainAfterAGrowingDelay)
{
    const TLoopbackSocket closed(false); // nothing listens on its port
    ASSERT_GT(closed.Port(), 0);
    // With a first delay of 1 s the growth shows quickly: the first failure announces 1 s and the
    // next one 2 s.
    TGateway& gateway = Build(Settings(ClosedPortWsdl(closed), QStringLiteral("login_retry_delay=1\n")));
    DropRequest(QStringLiteral("a.xml"));
    gateway.Start();

    ASSERT_TRUE(WaitUntil(
        [&] { return m_capture->Texts().contains(QStringLiteral("Повторная попытка подключения к СКУД через 2 с")); },
        10000))
        << Log();
    EXPECT_TRUE(m_capture->Texts().contains(QStringLiteral("Повторная попытка подключения к СКУД через 1 с")));
    // The log line can be seen before the queued signal of the same failure has been delivered, so
    // the labels get a wait of their own.
    ASSERT_TRUE(WaitUntil([&] { return m_labels.size() >= 5; }, 5000));
    EXPECT_EQ(m_labels.mid(0, 5), (QStringList { QString(), CONNECTING, FAILED, CONNECTING, FAILED }));
    EXPECT_FALSE(m_ready);
    EXPECT_TRUE(QFileInfo::exists(InboxFile(QStringLiteral("a.xml"))));
}

// However a renewal fails, a new log-in follows and the waiting requests go on;
// a failed new log-in is retried on the log-in schedule and the inbox waits.
TEST_F(Core, AnyFailedRenewalLeadsToANewLogIn)
{
    // The control text holds one command a line, so the last case makes both the renewal and the
    // new log-in fail.
    const struct {
        const char* name;
        const char* control;
        bool logInFails;
    } cases[] = {
        { "refused", "--fail ExtendTokenExpiration=E1:token expired", false },
        { "SOAP fault at HTTP 500", "--fault ExtendTokenExpiration=500", false },
        { "SOAP fault at HTTP 200", "--fault ExtendTokenExpiration=200", false },
        { "connection dropped", "--drop ExtendTokenExpiration", false },
        { "no answer", "--stall ExtendTokenExpiration", false },
        { "refused, and the new log-in too",
            "--fail ExtendTokenExpiration=E1:token expired\n--fail GetLoginToken=E2:denied", true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TStandinProcess standin(STANDIN_USER);
        ASSERT_TRUE(standin.IsRunning());
        // A one-second token brings the renewal on at once, and the one-second timeout lets the
        // stalled case fail within the wait below.
        TGateway& gateway
            = Build(Settings(standin.WsdlUrl(), QStringLiteral("token_life_time=1\nlogin_retry_delay=1\ntimeout=1\n")));
        gateway.Start();
        ASSERT_TRUE(WaitForLabel(CONNECTED)) << Log();
        // The failure is switched on only after the first log-in has succeeded; the last case
        // would otherwise never get connected.
        ASSERT_TRUE(standin.Control(QString::fromUtf8(c.control)));
        standin.ClearCalls();

        // ClearCalls dropped the first log-in, so both calls counted here come after it. The
        // renewal keeps failing until ResetControl, so the log-ins go on.
        ASSERT_TRUE(WaitUntil([&] { return standin.Calls().count(QStringLiteral("GetLoginToken")) >= 2; }, 20000))
            << Log();
        EXPECT_TRUE(m_capture->Texts().contains(QStringLiteral("Авторизуемся заново"))) << Log();
        if (c.logInFails) {
            ASSERT_TRUE(WaitForLabel(FAILED)) << Log();
            DropRequest(QStringLiteral("a.xml"));
            // Longer than the one-second retry delay, so the file is seen to wait through more
            // than the moment of the failure. Only this thread sleeps; the core goes on working.
            QThread::msleep(1500);
            QCoreApplication::processEvents();
            EXPECT_TRUE(QFileInfo::exists(InboxFile(QStringLiteral("a.xml")))) << "no good token: the file waits";
            // The request was not even begun: no person was looked up for it.
            EXPECT_FALSE(standin.Calls().contains(QStringLiteral("GetPersonByExternalId")));
            // Nothing restarts the gateway here; it has to connect again through its own retries.
            ASSERT_TRUE(standin.ResetControl());
            ASSERT_TRUE(WaitForLabel(CONNECTED, 20000)) << Log();
        } else {
            ASSERT_TRUE(standin.ResetControl());
            DropRequest(QStringLiteral("a.xml"));
        }
        EXPECT_TRUE(WaitForInboxEmpty(QStringLiteral("a.xml"))) << Log();
        Release();
    }
}

TEST(Session, RenewalPeriodFollowsTheTokenLifetime)
{
    StartTestApplication("core_gateway_test");
    const struct {
        int lifeTime;
        // Up to 1000 s these cases use the whole lifetime, so 300 s gives 300000 ms. Above that
        // one second is taken off: 1001 gives 1000 s and 1200 gives 1199 s. Zero stays zero.
        qint64 period;
    } cases[] = { { 300, 300000 }, { 1000, 1000000 }, { 1001, 1000000 }, { 1200, 1199000 }, { 0, 0 } };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lifeTime);
        // The install comes first because TSettingsFile() below finds its ini through the
        // executable path set here.
        const TTestInstall install(QStringLiteral("[orion]\ntoken_life_time=%1\n[mail]\nhost=\n").arg(c.lifeTime));
        TLogManager log(false);
        TIncidents incidents(&log);
        TOrionChannel channel(TOrionSettings::Read(TSettingsFile()), nullptr);
        TOrionSession orion(channel.Soap(), TOrionSettings::Read(TSettingsFile()), log, incidents);
        const TSession session(orion, log, 1000);
        EXPECT_EQ(session.RenewalPeriodMs(), c.period);
    }
}

// A stop abandons the call in flight at once, whatever the server does; the
// request it belonged to keeps its file.
TEST_F(Core, StopNeverWaitsOnTheServer)
{
    // The second field is the server call left unanswered. GetServiceInfo belongs to the log-in,
    // so that case stops a core that has not yet connected.
    const struct {
        const char* name;
        const char* stalled;
        const char* request;
    } cases[] = {
        { "during a request", "AddPerson", "a.xml" },
        { "during the log-in", "GetServiceInfo", "a.xml" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TStandinProcess standin(STANDIN_USER + QStringList { QStringLiteral("--stall"), QString::fromUtf8(c.stalled) });
        ASSERT_TRUE(standin.IsRunning());
        TGateway& gateway = Build(Settings(standin.WsdlUrl()));
        DropRequest(QString::fromUtf8(c.request));
        gateway.Start();
        ASSERT_TRUE(WaitUntil([&] { return standin.Calls().contains(QString::fromUtf8(c.stalled)); }, 20000)) << Log();
        QThread::msleep(300);
        // Started before Stop(), so a Stop() that itself blocked would show in the elapsed time
        // even if Wait() then returned at once.
        QElapsedTimer stop;
        stop.start();
        gateway.Stop();
        EXPECT_TRUE(gateway.Wait(3000)) << "the core's thread ended";
        EXPECT_LT(stop.elapsed(), 3000);
        EXPECT_TRUE(QFileInfo::exists(InboxFile(QString::fromUtf8(c.request)))) << "no verdict: the file stays";
        Release();
    }
}

TEST_F(Core, ManualOpenRunsOnTheCoreThreadAndLeavesTheFile)
{
    TStandinProcess standin(STANDIN_USER);
    ASSERT_TRUE(standin.IsRunning());
    TGateway& gateway = Build(Settings(standin.WsdlUrl()));
    gateway.Start();
    ASSERT_TRUE(WaitForLabel(CONNECTED)) << Log();

    // The files lie in the work folder and not in the inbox, so only OpenFile can bring them in.
    const QString good = QDir(m_workDir.path()).filePath(QStringLiteral("good.xml"));
    QFile::copy(SourcePath(QStringLiteral("samples/requests/entrepreneur_car.xml")), good);
    const QString bad = QDir(m_workDir.path()).filePath(QStringLiteral("bad.xml"));
    QFile f(bad);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // The tags are left unclosed, so this is not well-formed XML and the opening must report
    // false.
    f.write("<Zayavka><Visitors>");
    f.close();

    QList<bool> results;
    QObject::connect(&gateway, &TGateway::OpenFinished, &m_receiver, [&](bool ok) { results << ok; });
    // All three are asked for without waiting. The results must come in the same order, and the
    // bad file in the middle must not stop the good one after it.
    for (const QString& path : { good, bad, good })
        gateway.OpenFile(path);
    ASSERT_TRUE(WaitUntil([&] { return results.size() == 3; }, 20000)) << Log();
    EXPECT_EQ(results, (QList<bool> { true, false, true }));
    EXPECT_TRUE(QFileInfo::exists(good)) << "the chosen file stays";
    // Each opening has its start and verdict lines naming the chosen path.
    const QString source = QStringLiteral(" из открыта вручную ") + QDir::toNativeSeparators(good);
    const QString text = m_capture->Texts().join(u'\n');
    // Two, because the good file was opened twice; the bad one has another path and is not
    // counted.
    EXPECT_EQ(text.count(source + QStringLiteral(": посетителей 1")), 2) << Log();
    EXPECT_EQ(text.count(source + QStringLiteral(": зарегистрирована (")), 2) << Log();
}

// A request opened by hand that gets no verdict (the server faults) is no
// "ERROR": its error goes to the error display, as any error of a step.
TEST_F(Core, ManualOpenWithoutAVerdictGoesToTheErrorDisplay)
{
    TStandinProcess standin(STANDIN_USER + QStringList { QStringLiteral("--fault"), QStringLiteral("GetCars=500") });
    ASSERT_TRUE(standin.IsRunning());
    TGateway& gateway = Build(Settings(standin.WsdlUrl()));
    QStringList shown;
    std::mutex shownMutex;
    // The handler may run on another thread while the test polls the list, so every access to it
    // below takes the lock.
    gateway.SetUnhandledErrorHandler([&](const std::exception& e) {
        const std::lock_guard lock(shownMutex);
        shown << ExceptionText(e);
    });
    QList<bool> results;
    QObject::connect(&gateway, &TGateway::OpenFinished, &m_receiver, [&](bool ok) { results << ok; });
    gateway.Start();
    ASSERT_TRUE(WaitForLabel(CONNECTED)) << Log();
    const QString car = QDir(m_workDir.path()).filePath(QStringLiteral("car.xml"));
    QFile::copy(SourcePath(QStringLiteral("samples/requests/entrepreneur_car.xml")), car);
    gateway.OpenFile(car);
    ASSERT_TRUE(WaitUntil(
        [&] {
            const std::lock_guard lock(shownMutex);
            return !shown.isEmpty();
        },
        20000))
        << Log();
    // Delivers an OpenFinished that might still be queued. Without this the emptiness check could
    // pass merely because the signal had not arrived yet.
    QCoreApplication::processEvents();
    EXPECT_TRUE(results.isEmpty()) << "no verdict, no OK or ERROR";
    const std::lock_guard lock(shownMutex);
    EXPECT_TRUE(shown[0].contains(QStringLiteral("ESoapFault"))) << shown[0].toStdString();
}

// Pings come from the core's own thread only: while that thread is held, none arrives.
TEST_F(Core, WatchdogIsFedOnlyWhileTheCoreThreadRuns)
{
    QTemporaryDir socketDir;
    const QString socketPath = socketDir.filePath(QStringLiteral("notify"));
    TNotifySocket socket(socketPath);
    ASSERT_TRUE(socket.IsOpen());
    qputenv("NOTIFY_SOCKET", QFile::encodeName(socketPath));
    // The value is in microseconds, so 400000 is the 400 ms checked below. WATCHDOG_PID is removed
    // because one naming another process would tell this one that the watchdog is not meant for
    // it.
    qputenv("WATCHDOG_USEC", "400000");
    qunsetenv("WATCHDOG_PID");
    TServiceNotifier notifier;
    // A destructor clears the variables even when an ASSERT leaves the test early, so later tests
    // in this process do not inherit them.
    struct TUnset {
        ~TUnset()
        {
            qunsetenv("NOTIFY_SOCKET");
            qunsetenv("WATCHDOG_USEC");
        }
    } unset;
    ASSERT_TRUE(notifier.Enabled());
    ASSERT_EQ(notifier.WatchdogInterval().count(), 400);

    const TLoopbackSocket closed(false);
    // No server answers here, so the pings must come without a log-in.
    TGateway& gateway = Build(Settings(ClosedPortWsdl(closed)));
    gateway.SetHeartbeat([&notifier] { notifier.Watchdog(); });
    gateway.Start();
    // Take() also removes what has arrived, so each call judges only the messages since the one
    // before.
    const auto pinged
        = [&](int ms) { return WaitUntil([&] { return socket.Take().contains(QStringLiteral("WATCHDOG=1")); }, ms); };
    ASSERT_TRUE(pinged(3000));

    std::atomic<bool> held { false };
    gateway.RunOnCoreThread([&] {
        held = true;
        // Blocks the core's thread for longer than the 2000 ms watched below, so the whole check
        // falls inside the hold.
        QThread::msleep(2500);
        held = false;
    });
    ASSERT_TRUE(WaitUntil([&] { return held.load(); }, 5000));
    // Drops the pings sent before the hold began; they would be mistaken for pings sent during it.
    socket.Take();
    // Five intervals of 400 ms: a ping sent from another thread would have shown by now.
    QThread::msleep(2000);
    EXPECT_FALSE(socket.Take().contains(QStringLiteral("WATCHDOG=1"))) << "a held core does not ping";
    ASSERT_TRUE(WaitUntil([&] { return !held.load(); }, 5000));
    EXPECT_TRUE(pinged(3000)) << "pings come back with the core";
}

} // namespace
