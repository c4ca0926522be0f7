#pragma once

#include <QThread>

class TMainForm;
class TOrion;

// The log-in to the access-control server, on a thread of its own so the
// window keeps running meanwhile: one Auth call, whose outcome is handed to the
// main thread (label, ReadyToWork, "Открыть..." button). The thread never
// touches the window itself; nothing waits for it, and the object deletes
// itself once the thread has ended. If the window is gone by then, the
// hand-off is dropped.
class TInitThread final : public QThread
{
    Q_OBJECT
public:
    // A thread created suspended waits for MainForm and Orion to be set and
    // for Start; one created running takes the globals of those names.
    explicit TInitThread(bool createSuspended);

    // Starts a thread created suspended.
    void Start();

    TMainForm* MainForm = nullptr;
    TOrion* Orion = nullptr;

Q_SIGNALS:
    // Emitted on the log-in thread; delivered queued to the window.
    void AuthFinished(bool success);

protected:
    void run() override { Execute(); }
    void Execute();
};
