#pragma once

#include <QObject>
#include <QString>

class QSocketNotifier;

// Turns SIGTERM, SIGINT and SIGHUP into a call on the main thread with the
// self-pipe pattern: the handler only writes the signal number to a socket,
// and a notifier in the message loop reads it and emits Received. The first
// signal asks for a clean stop; a second one ends the process at once
// (status 128 + signal number), for a stop that takes too long.
// One instance per process.
class TSignalStop : public QObject
{
    Q_OBJECT
public:
    explicit TSignalStop(QObject* parent = nullptr);
    ~TSignalStop() override;

    // "SIGTERM", "SIGINT", "SIGHUP", or the number.
    static QString SignalName(int signalNumber);
    // Ends the process with status 0 after ms unless it has ended by then: a
    // stop must not wait on whatever is still stuck (every log line is already
    // in its file). Call once a stop has begun.
    static void ExitWithin(int ms);

Q_SIGNALS:
    void Received(int signalNumber);

private:
    void ReadSignal();

    QSocketNotifier* m_notifier = nullptr;
};
