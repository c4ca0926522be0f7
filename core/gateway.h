#pragma once

#include "core/core_context.h"
#include "core/settings_check.h"
#include "platform/errors.h"
#include "platform/interrupt.h"
#include "platform/process_lock.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <exception>
#include <functional>
#include <memory>

class TAdditionalFields;
class TCoreWorker;
class TIncidents;
class TLogManager;
class TOrion;
class TOrionChannel;
class TOrionSession;
class TRequestJournal;
struct TGatewayConfig;

// The gateway must not start, for a reason the operator mends: the message
// alone goes to standard error (and, on a desktop, to a window), exit code 1.
class EStartRefused : public EError
{
protected:
    EStartRefused(const QString& message, const QString& name)
        : EError(message, name, TErrorKind::Other)
    { }
};

// A second gateway on the same state folder or the same inbox: it must not start.
class EAlreadyRunning : public EStartRefused
{
public:
    explicit EAlreadyRunning(const QString& message)
        : EStartRefused(message, QStringLiteral("EAlreadyRunning"))
    { }
};

// The lock of the state folder or the inbox cannot be taken at all (the file
// cannot be opened or created): nothing would keep a second gateway off them.
class EFolderNotLocked : public EStartRefused
{
public:
    explicit EFolderNotLocked(const QString& message)
        : EStartRefused(message, QStringLiteral("EFolderNotLocked"))
    { }
};

// The gateway without its window, as the one place its parts are made and
// wired: the settings are read once, then the log manager, the request
// journal, the incidents, the SOAP channel, the session and the adapter are
// made here and handed to the core's worker, which runs the session, the
// request pipeline, both intakes and their timers on one thread of its own,
// one call at a time. Calls to the servers block that thread, never the
// caller's. The core reports through signals and takes commands (open a file,
// open the log, stop).
//
// Multi-threading note: the object itself lives on the thread that made it,
// and its public functions are called from there (Stop also from any thread).
// Signals are emitted on the core's thread: connect with an object of another
// thread as context (queued). The echo is called on whichever thread writes.
class TGateway : public QObject
{
    Q_OBJECT
public:
    // Called at once, on the writing thread, with every line that needs
    // attention (time stamp included) and the stop's line: standard error of
    // the service sees them even while no event loop runs.
    using TEcho = std::function<void(const QString& line)>;

    // Reads the settings, takes the locks of the state folder and the inbox
    // (EAlreadyRunning when another gateway holds one, EFolderNotLocked when one
    // cannot be taken at all: nothing is written then)
    // and makes the parts; throws when they cannot be made. Nothing runs before Start.
    explicit TGateway(TEcho echo = {}, QObject* parent = nullptr);
    // Stops the core and waits for its thread to end.
    ~TGateway() override;

    // Starts the core's thread: the first log-in, then the timers. Started is
    // emitted once everything is armed.
    void Start();
    // From any thread: no new request or message starts, the call in flight is
    // abandoned at once (its request stays without a verdict), and the core's
    // thread ends. Mails still queued get mailGraceMs to go out once the thread has ended.
    void Stop(int mailGraceMs);
    void Stop();
    // A stop signal: the line "Получен сигнал завершения работы (<name>), работа
    // программы завершается", then Stop with the stop's short grace for mails.
    void StopOnSignal(int signalNumber);
    // Waits for the core's thread to end; false when it did not within timeoutMs.
    bool Wait(int timeoutMs);

    // Registers one request file chosen by hand, on the core's thread; the file
    // stays where it is. OpenFinished tells a verdict; without one the error
    // goes to the unhandled-error handler.
    void OpenFile(const QString& path);
    // Opens the current log file with the opener handed to the log manager.
    void OpenLog();

    TLogManager* LogManager() const { return m_log.get(); }
    const QString& InPath() const;
    // Called on the core's thread while it is alive: from its message loop
    // every second, and from inside every transfer. Set before Start.
    void SetHeartbeat(std::function<void()> beat);
    // Where errors that escape a step of the core go (the window shows them);
    // unset: the line "Необработанная ошибка - ..." is logged with attention. Set before Start.
    void SetUnhandledErrorHandler(std::function<void(const std::exception&)> handler);
    // Readers of the layers above (the window's [form]) whose keys the settings
    // check at start counts as known. Set before Start.
    void SetSettingsReaders(QList<TSettingsReader> readers);
    // An object living on the core's thread (for tests that act there).
    QObject* CoreContext() const { return m_context; }
    // Runs a step on the core's thread, after what is queued there (tests act there with it).
    void RunOnCoreThread(std::function<void()> step);

Q_SIGNALS:
    void Started();
    // readyToWork: the first log-in succeeded once; label: the connection line.
    void ConnectionChanged(bool readyToWork, const QString& label);
    // The status line changed; tooltip: the newest attention line in full.
    void StatusChanged(const QString& text, const QString& tooltip);
    // A line that needs attention was logged (with its time stamp).
    void AttentionLine(const QString& line);
    // The verdict of OpenFile: true when the request was registered.
    void OpenFinished(bool ok);
    // An attempt at a request ended, with a verdict or not (the window's table):
    // time "HH:mm:ss", the source as in its log lines, the request number, its
    // visitors, and the verdict as its line says it.
    void RequestFinished(
        const QString& time, const QString& source, const QString& appNo, int visitors, const QString& verdict);
    // A request of the inbox without a verdict is tried again at nextTry ("HH:mm:ss").
    void RequestWaiting(const QString& source, const QString& nextTry);

private:
    // Where the state goes, the inbox, and the locks of both; true when the state folder is new.
    bool PrepareFolders(QStringList& startLines);
    // A mailbox state file left in the data folder by an older version moves to the state folder.
    void MoveOldMailboxState(bool stateIsNew);
    // The worker and the thread's context, moved to the core's thread.
    void BuildWorker();

    TInterrupt m_interrupt;
    TEcho m_echo;
    std::unique_ptr<TGatewayConfig> m_config;
    std::unique_ptr<TLogManager> m_log;
    std::unique_ptr<TIncidents> m_incidents;
    std::unique_ptr<TRequestJournal> m_journal;
    std::unique_ptr<TOrionChannel> m_channel;
    std::unique_ptr<TAdditionalFields> m_fields;
    std::unique_ptr<TOrionSession> m_session;
    std::unique_ptr<TOrion> m_adapter;
    // Held for the process's life: one gateway per state folder and per inbox.
    TProcessLock m_stateLock;
    TProcessLock m_inboxLock;

    TCoreThread m_thread;
    // Lives on the core's thread; parent of the worker.
    TCoreContext* m_context = nullptr;
    TCoreWorker* m_worker = nullptr;
    bool m_started = false;
    int m_mailGraceMs = 0;
};
