#include "platform/service_notify.h"

#include <QByteArray>

#include <cstdlib>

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

void TServiceNotifier::Send(const QByteArray& state)
{
    if (m_enabled)
        sd_notify(0, state.constData());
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
