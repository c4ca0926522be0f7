#include "platform/service_notify.h"

#include <QByteArray>

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <systemd/sd-daemon.h>

TServiceNotifier::TServiceNotifier()
{
    const char* socket = std::getenv("NOTIFY_SOCKET");
    m_enabled = socket && *socket;
    uint64_t usec = 0;
    // Also checks WATCHDOG_PID: a watchdog meant for another process is not ours to feed.
    if (m_enabled && sd_watchdog_enabled(0, &usec) > 0)
        m_watchdog = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::microseconds(usec));
}

// sd_notify waits while the manager's queue is full; a manager that stops reading
// would then hold the core and the stop. Each message goes out without waiting
// instead, and one the queue cannot take is dropped: the next status or ping
// says the same again.
void TServiceNotifier::Send(const QByteArray& state)
{
    if (!m_enabled)
        return;
    const char* path = std::getenv("NOTIFY_SOCKET");
    if (!path || (path[0] != '/' && path[0] != '@')) {
        sd_notify(0, state.constData()); // other address kinds (vsock) are the library's to reach
        return;
    }
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    const size_t length = std::strlen(path);
    if (length >= sizeof address.sun_path)
        return;
    std::memcpy(address.sun_path, path, length);
    if (path[0] == '@')
        address.sun_path[0] = '\0'; // an abstract socket
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return;
    const auto size = socklen_t(offsetof(sockaddr_un, sun_path) + length + (path[0] == '@' ? 0 : 1));
    ::sendto(fd, state.constData(), size_t(state.size()), MSG_DONTWAIT | MSG_NOSIGNAL,
        reinterpret_cast<const sockaddr*>(&address), size);
    ::close(fd);
}

void TServiceNotifier::Ready()
{
    Send("READY=1");
}

void TServiceNotifier::Status(const QString& text)
{
    // One line: the protocol separates its assignments with line breaks.
    QString line = text;
    line.replace(u'\n', u' ').replace(u'\r', u' ');
    Send("STATUS=" + line.toUtf8());
}

void TServiceNotifier::Stopping()
{
    Send("STOPPING=1");
}

void TServiceNotifier::Watchdog()
{
    if (!m_enabled || m_watchdog.count() <= 0)
        return;
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    const auto gap = std::chrono::duration_cast<std::chrono::steady_clock::duration>(m_watchdog / 4).count();
    auto last = m_lastPing.load();
    if (last != 0 && now - last < gap)
        return;
    if (!m_lastPing.compare_exchange_strong(last, now))
        return;
    Send("WATCHDOG=1");
}
