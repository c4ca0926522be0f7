// pass-gateway --service as a service manager runs it: no display, the notify
// protocol on a socket of the test's own, the status line on standard output,
// a clean stop on SIGTERM, and the operator's settings file left as it was.
#include "tests/support/dump_records.h"
#include "tests/support/gateway_install.h"
#include "tests/support/notify_socket.h"
#include "tests/support/standin_process.h"
#include "tests/support/test_support.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <csignal>

#include <sys/stat.h>

#include <gtest/gtest.h>

namespace
{

TEST(ServiceMode, RegistersTheSamplesHeadlessAndStopsCleanly)
{
    TStandinProcess standin(StandinArgs());
    ASSERT_TRUE(standin.IsRunning());
    TGatewayInstall gateway(standin.WsdlUrl());
    const QStringList samples = QDir(SourcePath(QStringLiteral("samples/requests")))
                                    .entryList({ QStringLiteral("*.xml") }, QDir::Files, QDir::Name);
    ASSERT_EQ(samples.size(), 4);
    for (const QString& name : samples)
        gateway.DropSample(name, name.toUtf8().constData());
    const QByteArray settingsBefore = ReadAll(gateway.Path(QStringLiteral("pass-gateway.ini")));

    QTemporaryDir socketDir;
    const QString socketPath = socketDir.filePath(QStringLiteral("notify"));
    TNotifySocket socket(socketPath);
    ASSERT_TRUE(socket.IsOpen());
    QStringList messages;
    const auto received = [&](const QString& start) {
        messages << socket.Take();
        return std::any_of(messages.begin(), messages.end(), [&](const QString& m) { return m.startsWith(start); });
    };
    // Started with a umask that would leave everything world-writable.
    const mode_t callerUmask = ::umask(0);
    const bool started = gateway.StartService({ { QStringLiteral("NOTIFY_SOCKET"), socketPath },
        { QStringLiteral("WATCHDOG_USEC"), QStringLiteral("2000000") } });
    ::umask(callerUmask);
    ASSERT_TRUE(started);

    ASSERT_TRUE(WaitUntil([&] { return received(QStringLiteral("READY=1")); }, 20000)) << gateway.LogText();
    ASSERT_TRUE(WaitUntil([&] { return QDir(gateway.Inbox()).isEmpty(); }, 60000)) << gateway.LogText();
    ASSERT_TRUE(
        WaitUntil([&] { return gateway.StdoutText().contains(QStringLiteral("Заявок: 4, посетителей: 7")); }, 10000))
        << gateway.StdoutText().toStdString();
    EXPECT_TRUE(gateway.StdoutText().contains(QStringLiteral("Подключено")));
    EXPECT_TRUE(WaitUntil([&] { return received(QStringLiteral("WATCHDOG=1")); }, 5000));
    EXPECT_TRUE(received(QStringLiteral("STATUS=Подключено | Заявок: 4, посетителей: 7")))
        << messages.join(u'\n').toStdString();
    EXPECT_EQ(DumpRecordsOf(standin.Dump(), QStringLiteral("Person")).size(), 7);

    ASSERT_TRUE(gateway.StopsCleanly());
    EXPECT_TRUE(received(QStringLiteral("STOPPING=1")));
    EXPECT_EQ(ReadAll(gateway.Path(QStringLiteral("pass-gateway.ini"))), settingsBefore) << "no [form], no change";

    // The log starts with the version, and what the gateway made is 0640 / 0750.
    const QStringList lines = gateway.LogLines();
    ASSERT_FALSE(lines.isEmpty());
    EXPECT_EQ(lines.first(), QStringLiteral("Запуск pass-gateway ") + QStringLiteral(PG_VERSION));
    const auto modeOf = [](const QString& path) {
        struct stat st { };
        return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode & 07777 : 0xFFFF;
    };
    EXPECT_EQ(modeOf(gateway.Path(QStringLiteral("logs"))), 0750u);
    const QDir logs(gateway.Path(QStringLiteral("logs")));
    for (const QString& name : logs.entryList(QDir::Files))
        EXPECT_EQ(modeOf(logs.filePath(name)), 0640u) << name.toStdString();
}

TEST(ServiceMode, WithoutADisplayTheWindowModeSaysHowToRunHeadless)
{
    TGatewayInstall gateway(QStringLiteral("http://127.0.0.1:9/wsdl/IOrionPro"));
    ASSERT_TRUE(gateway.Launch({}, {}, true));
    ASSERT_TRUE(gateway.WaitForExit(10000));
    EXPECT_TRUE(gateway.ExitedNormally());
    EXPECT_EQ(gateway.ExitCode(), 2);
    EXPECT_TRUE(gateway.StderrText().contains(QStringLiteral("pass-gateway --service")))
        << gateway.StderrText().toStdString();
}

// "<device>-<inode>" of an installation's inbox folder.
QString InboxIdentity(const TGatewayInstall& install)
{
    struct stat st { };
    ::stat(QFile::encodeName(install.Inbox()).constData(), &st);
    return QString::number(quint64(st.st_dev)) + u'-' + QString::number(quint64(st.st_ino));
}

struct TRun {
    int Code = -1;
    QString Err;
};

// The executable of an installation, run to its end (at most 10 s).
TRun RunGateway(const QString& folder, const QStringList& arguments)
{
    QProcess process;
    process.setWorkingDirectory(folder);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    process.setProcessEnvironment(env);
    process.start(folder + QStringLiteral("/pass-gateway"), arguments);
    if (!process.waitForFinished(10000)) {
        process.kill();
        process.waitForFinished();
        return TRun {};
    }
    return TRun { process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
        QString::fromLocal8Bit(process.readAllStandardError()) };
}

// A second gateway on the same installation (its state folder), also with the
// inbox given through a link, refuses to start, in either mode, and leaves no
// trace; a killed first one leaves no stale lock.
TEST(ServiceMode, SecondGatewayOnTheSameStateOrInboxRefusesToStart)
{
    const QString wsdl = QStringLiteral("http://127.0.0.1:9/wsdl/IOrionPro");
    TGatewayInstall first(wsdl);
    ASSERT_TRUE(first.StartService());
    ASSERT_TRUE(
        WaitUntil([&] { return QFileInfo::exists(first.Path(QStringLiteral("state/pass-gateway.lock"))); }, 10000));
    QThread::msleep(300);
    const QStringList logsBefore = QDir(first.Path(QStringLiteral("logs"))).entryList(QDir::Files);

    for (const QStringList& arguments : { QStringList { QStringLiteral("--service") }, QStringList() }) {
        SCOPED_TRACE(arguments.isEmpty() ? "window" : "service");
        const TRun same = RunGateway(first.Path(QStringLiteral(".")), arguments);
        EXPECT_EQ(same.Code, 1);
        EXPECT_TRUE(same.Err.contains(QStringLiteral("Шлюз уже запущен с папкой состояния ")
            + QDir::cleanPath(first.Path(QStringLiteral("state")))))
            << same.Err.toStdString();
    }
    EXPECT_EQ(QDir(first.Path(QStringLiteral("logs"))).entryList(QDir::Files), logsBefore) << "no log of its own";

    // The inbox's lock is in the state folder, named after the folder, not its path.
    EXPECT_TRUE(QFileInfo::exists(first.Path(QStringLiteral("state/inbox-") + InboxIdentity(first) + ".lock")));
    TGatewayInstall other(wsdl,
        QStringLiteral("[settings]\npath=%1\nstate_path=%2\n")
            .arg(first.Path(QStringLiteral("inbox-link")), first.Path(QStringLiteral("state"))));
    ASSERT_TRUE(QFile::link(first.Inbox(), first.Path(QStringLiteral("inbox-link"))));
    const TRun sameInbox = RunGateway(other.Path(QStringLiteral(".")), { QStringLiteral("--service") });
    EXPECT_EQ(sameInbox.Code, 1);
    EXPECT_TRUE(sameInbox.Err.contains(QStringLiteral("Шлюз уже запущен с папкой "))) << sameInbox.Err.toStdString();

    first.Kill();
    ASSERT_TRUE(other.StartService());
    QThread::msleep(1500);
    EXPECT_TRUE(other.IsRunning()) << other.StderrText().toStdString();
}

// A lock that cannot be taken at all (a folder stands where its file goes)
// would let a second gateway in: the start is refused as for a running one.
TEST(ServiceMode, LockThatCannotBeTakenStopsTheStart)
{
    for (const QString& lockFile : { QStringLiteral("pass-gateway.lock"), QStringLiteral("inbox-%1.lock") }) {
        SCOPED_TRACE(lockFile.toStdString());
        TGatewayInstall install(QStringLiteral("http://127.0.0.1:9/wsdl/IOrionPro"));
        const QString lock = install.Path(QStringLiteral("state/") + lockFile.arg(InboxIdentity(install)));
        ASSERT_TRUE(QDir().mkpath(lock));
        const TRun run = RunGateway(install.Path(QStringLiteral(".")), { QStringLiteral("--service") });
        EXPECT_EQ(run.Code, 1);
        EXPECT_TRUE(run.Err.contains(
            QStringLiteral("Не удалось заблокировать папку ") + QDir::cleanPath(QFileInfo(lock).absolutePath())))
            << run.Err.toStdString();
        EXPECT_FALSE(QFileInfo::exists(install.Path(QStringLiteral("logs")))) << "nothing is written";
    }
}

} // namespace
