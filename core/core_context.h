#pragma once

#include <QObject>
#include <QThread>

#include <atomic>

#include <deque>
#include <functional>
#include <mutex>

// The object that lives on the core's thread: parent of the core's timers and
// the way other threads hand it work. Post queues a step under a mutex of our
// own and wakes the thread with a queued call; the step runs on the core's
// thread, in order. The hand-over goes through the mutex rather than through a
// functor carried in Qt's event (whose lock is invisible to ThreadSanitizer),
// so the thread checker sees the order of the two threads.
//
// Multi-threading note: Post is safe from any thread; RunPosted runs on the
// thread the object lives on.
class TCoreContext : public QObject
{
    Q_OBJECT
public:
    void Post(std::function<void()> step);

    Q_INVOKABLE void RunPosted();

private:
    std::mutex m_mutex; // guards m_steps
    std::deque<std::function<void()>> m_steps;
};

// The core's thread. Its end is published through an atomic of our own as
// well: QThread::wait orders the two threads through a lock that
// ThreadSanitizer cannot see, so whoever destroys what the thread used after
// waiting calls Joined() first.
class TCoreThread : public QThread
{
public:
    // After wait() returned true: makes the thread's work visible here too.
    bool Joined() const { return m_ended.load(std::memory_order_acquire); }

protected:
    void run() override
    {
        exec();
        m_ended.store(true, std::memory_order_release);
    }

private:
    std::atomic<bool> m_ended { false };
};
