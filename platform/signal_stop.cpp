/*
 * Carries a stop signal from a handler, where hardly any call is allowed, into ordinary Qt code.
 * The handler writes the signal number as one byte to g_sockets[0]; the notifier on g_sockets[1]
 * then runs ReadSignal, which emits it. The sockets and the received flag are file-level because a
 * signal handler has no object to reach them through.
 */
#include "platform/signal_stop.h"

#include <QSocketNotifier>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace
{

constexpr int STOP_SIGNALS[] = { SIGTERM, SIGINT, SIGHUP };

int g_sockets[2] = { -1, -1 };
// Two signals may arrive at once on two threads: one exchange decides which is the second.
std::atomic<int> g_received { 0 };
static_assert(std::atomic<int>::is_always_lock_free, "used from a signal handler");

// Only async-signal-safe calls here: a lock-free atomic, write and _exit.
extern "C" void OnStopSignal(int signalNumber)
{
    // The flag is not set back to 0, so even a late second signal ends the process: SIGINT, number
    // 2, gives status 130.
    if (g_received.exchange(signalNumber) != 0)
        _exit(128 + signalNumber);
    // write may change errno, which the interrupted code may be about to test.
    const int savedErrno = errno;
    const unsigned char byte = static_cast<unsigned char>(signalNumber);
    [[maybe_unused]] const ssize_t n = write(g_sockets[0], &byte, 1);
    errno = savedErrno;
}

} // namespace

TSignalStop::TSignalStop(QObject* parent)
    : QObject(parent)
{
    // Non-blocking ends keep the handler from hanging on a full buffer and let the read loop end.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, g_sockets) != 0)
        return;
    m_notifier = new QSocketNotifier(g_sockets[1], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &TSignalStop::ReadSignal);

    struct sigaction action = {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    // Calls interrupted by the signal go on; the stop abandons them its own way.
    action.sa_flags = SA_RESTART;
    for (const int signalNumber : STOP_SIGNALS)
        sigaction(signalNumber, &action, nullptr);
}

TSignalStop::~TSignalStop()
{
    // Default handling returns before the sockets close, so a later signal does not write to a
    // closed descriptor.
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (const int signalNumber : STOP_SIGNALS)
        sigaction(signalNumber, &action, nullptr);
    delete m_notifier;
    for (int& fd : g_sockets) {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
}

QString TSignalStop::SignalName(int signalNumber)
{
    switch (signalNumber) {
    case SIGTERM:
        return QStringLiteral("SIGTERM");
    case SIGINT:
        return QStringLiteral("SIGINT");
    case SIGHUP:
        return QStringLiteral("SIGHUP");
    default:
        return QString::number(signalNumber);
    }
}

void TSignalStop::ExitWithin(int ms)
{
    std::thread([ms] {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        // _exit skips the normal flushing of stdio buffers, so it is done here.
        std::fflush(nullptr);
        _exit(0);
    }).detach();
}

void TSignalStop::ReadSignal()
{
    unsigned char byte = 0;
    while (read(g_sockets[1], &byte, 1) == 1)
        Q_EMIT Received(byte);
}
