#pragma once

#include <atomic>
#include <functional>

// Lets the thread that owns blocking network calls be asked, from any thread,
// to give them up: the stop sets the flag, and the clients' transfer loops and
// progress callbacks (libcurl calls those about once a second even while
// nothing moves) read it and end the transfer at once. It also carries that
// thread's sign of life, which the clients call from inside a long transfer,
// so a call that is still moving does not look like a hung thread.
//
// Multi-threading note: Request and Requested are safe from any thread; the
// heartbeat is set before the owning thread starts its calls and is only ever
// called on that thread.
class TInterrupt
{
public:
    void Request() noexcept { m_requested.store(true); }
    bool Requested() const noexcept { return m_requested.load(); }
    // For the transfer loops that take a plain flag.
    const std::atomic<bool>* Flag() const noexcept { return &m_requested; }

    void SetHeartbeat(std::function<void()> beat) { m_beat = std::move(beat); }
    void Beat() const
    {
        if (m_beat)
            m_beat();
    }

private:
    std::atomic<bool> m_requested { false };
    std::function<void()> m_beat;
};
