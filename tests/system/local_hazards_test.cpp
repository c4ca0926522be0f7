// The whole program beside local peers that misbehave: a service manager's
// socket that never reads, and an upload account holding a lock file in the
// inbox. Neither keeps requests from being registered nor the stop from ending.
#include "tests/support/dump_records.h"
#include "tests/support/gateway_install.h"
#include "tests/support/notify_socket.h"
#include "tests/support/standin_process.h"
#include "tests/support/test_support.h"

#include <QTemporaryDir>
#include <QThread>

#include <csignal>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace
{

// Its queue fills after about ten messages; the pings and status lines that
// follow are dropped, never waited for.
TEST(LocalHazards, DeafNotifySocketHoldsNeitherTheCoreNorTheStop)
{
    TStandinProcess standin(StandinArgs());
    ASSERT_TRUE(standin.IsRunning());
    TGatewayInstall gateway(standin.WsdlUrl());
    QTemporaryDir socketDir;
    const QString socketPath = socketDir.filePath(QStringLiteral("notify"));
    const TNotifySocket deaf(socketPath);
    ASSERT_TRUE(deaf.IsOpen());
    ASSERT_TRUE(gateway.StartService({ { QStringLiteral("NOTIFY_SOCKET"), socketPath },
        { QStringLiteral("WATCHDOG_USEC"), QStringLiteral("400000") } }));
    ASSERT_TRUE(WaitUntil([&] { return gateway.Logged(QStringLiteral("Токен авторизации: ")); }, 30000))
        << gateway.LogText();
    QThread::msleep(2000); // pings every 100 ms: the queue is full by now

    gateway.DropSample(QStringLiteral("a.xml"), "entrepreneur_car.xml");
    ASSERT_TRUE(WaitUntil([&] { return !gateway.InboxHas(QStringLiteral("a.xml")); }, 30000)) << gateway.LogText();
    EXPECT_FALSE(DumpRecordsOf(standin.Dump(), QStringLiteral("Person")).isEmpty());
    EXPECT_TRUE(gateway.StopsCleanly());
}

// Upload accounts write into the inbox: a lock file there, held by another
// process, is not the gateway's.
TEST(LocalHazards, LockHeldInTheInboxByAnotherProcessDoesNotStopTheStart)
{
    TStandinProcess standin(StandinArgs());
    ASSERT_TRUE(standin.IsRunning());
    TGatewayInstall gateway(standin.WsdlUrl());
    const QByteArray lockPath = QFile::encodeName(gateway.InboxFile(QStringLiteral(".pass-gateway.lock")));
    const int fd = ::open(lockPath.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    gateway.DropSample(QStringLiteral("a.xml"), "entrepreneur_car.xml");

    ASSERT_TRUE(gateway.StartService());
    ASSERT_TRUE(WaitUntil([&] { return !gateway.InboxHas(QStringLiteral("a.xml")); }, 30000))
        << gateway.LogText() << gateway.StderrText().toStdString();
    EXPECT_FALSE(DumpRecordsOf(standin.Dump(), QStringLiteral("Person")).isEmpty());
    EXPECT_TRUE(gateway.StopsCleanly());
    ::close(fd);
}

} // namespace
