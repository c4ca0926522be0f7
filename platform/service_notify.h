#pragma once

#include <QString>

#include <atomic>
#include <chrono>

// The service manager's notify protocol (systemd's sd_notify): start-up done,
// a status line, stopping, and watchdog pings. Without NOTIFY_SOCKET in the
// environment (not started by a service manager) every call does nothing. A
// message the manager's queue cannot take at once is dropped, never waited for.
//
// Multi-threading note: every call is safe from any thread; who calls Watchdog
// is the caller's choice (the gateway pings only from its core's own thread).
class TServiceNotifier
{
public:
    TServiceNotifier();

    bool Enabled() const { return m_enabled; }
    // The watchdog interval the manager asks for; zero when it asks for none.
    std::chrono::milliseconds WatchdogInterval() const { return m_watchdog; }

    void Ready();
    void Status(const QString& text);
    void Stopping();
    // One ping, sent at most every quarter of the watchdog interval however often this is called.
    void Watchdog();

private:
    void Send(const QByteArray& state);

    bool m_enabled = false;
    std::chrono::milliseconds m_watchdog { 0 };
    std::atomic<std::chrono::steady_clock::rep> m_lastPing { 0 };
};
