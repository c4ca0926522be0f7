#pragma once

#include <QThread>

class TOrion;

// The log-in to the access-control server, on a thread of its own so the
// window keeps running meanwhile: one Auth call, whose outcome is reported
// through AuthFinished; the window connects it (queued, with itself as
// context) and shows the outcome on the main thread (label, ReadyToWork,
// "Открыть..." button). The thread knows no window; nothing waits for it, and
// the object deletes itself once the thread has ended.
class TInitThread final : public QThread
{
    Q_OBJECT
public:
    // A thread created suspended waits for Orion to be set, for AuthFinished
    // to be connected and for Start; one created running takes the global
    // adapter of that name.
    explicit TInitThread(bool createSuspended);

    // Starts a thread created suspended.
    void Start();

    TOrion* Orion = nullptr;

Q_SIGNALS:
    // Emitted on the log-in thread with the outcome of the log-in.
    void AuthFinished(bool success);

protected:
    void run() override { Execute(); }
    void Execute();
};
