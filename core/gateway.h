#pragma once

#include "core/core_context.h"
#include "core/settings_check.h"
#include "core/status_line.h"
#include "platform/errors.h"
#include "platform/interrupt.h"
#include "platform/process_lock.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <exception>
#include <functional>
#include <memory>

class QTimer;
class TInboxScanner;
class TLogManager;
class TMailboxIntake;
struct TMailboxSettings;
class TOrion;
class TRequestJournal;
class TSession;
class TRequestResult;
class TZayavka;

// A second gateway on the same state folder or the same inbox: it must not start.
class EAlreadyRunning : public EError
{
public:
    explicit EAlreadyRunning(const QString& message)
        : EError(message, QStringLiteral("EAlreadyRunning"), TErrorKind::Other)
    { }
};

// The gateway without its window: the log manager, the access-control adapter,
// the log-in and token upkeep, both intakes and their timers, and the request
// in hand. Everything runs on one worker thread of its own, one call at a
// time; calls to the servers block that thread, never the caller's. The core
// reports through signals and takes commands (open a file, open the log, stop).
//
// Multi-threading note: the object itself lives on the thread that made it,
// and its public functions are called from there (Stop also from any thread).
// The parts it owns are used only on the core's thread once Start was called;
// the log manager is safe from any thread. Signals are emitted on the core's
// thread: connect with an object of another thread as context (queued).
class TGateway : public QObject
{
    Q_OBJECT
public:
    // Reads the settings, takes the locks of the state folder and the inbox
    // (EAlreadyRunning when another gateway holds one: nothing is written then)
    // and makes the log manager and the adapter; throws when they cannot be
    // made. Nothing runs before Start.
    explicit TGateway(QObject* parent = nullptr);
    // Stops the core and waits for its thread to end.
    ~TGateway() override;

    // Starts the core's thread: the first log-in, then the timers. Started is
    // emitted once everything is armed.
    void Start();
    // From any thread: no new request or message starts, the call in flight is
    // abandoned at once (its request stays without a verdict), and the core's
    // thread ends. Mails still queued get mailGraceMs to go out once the thread has ended.
    void Stop(int mailGraceMs = 2000);
    // A stop signal: the line "Получен сигнал завершения работы (<name>), работа
    // программы завершается", then Stop with a short grace for mails, so the
    // process ends within 3 s.
    void StopOnSignal(int signalNumber);
    // Waits for the core's thread to end; false when it did not within timeoutMs.
    bool Wait(int timeoutMs);

    // Registers one request file chosen by hand, on the core's thread; the file
    // stays where it is. OpenFinished tells the outcome.
    void OpenFile(const QString& path);
    // Opens the current log file with the opener handed to the log manager.
    void OpenLog();

    TLogManager* LogManager() const { return m_log.get(); }
    const QString& InPath() const { return m_inPath; }
    // Called on the core's thread while it is alive: from its message loop
    // every second, and from inside every transfer. Set before Start.
    void SetHeartbeat(std::function<void()> beat);
    // Where errors that escape a step of the core go (the window shows them);
    // unset: the line "Необработанная ошибка - ..." is logged with attention. Set before Start.
    void SetUnhandledErrorHandler(std::function<void(const std::exception&)> handler);
    // Readers of the layers above (the window's [form]) whose keys the settings
    // check at start counts as known. Set before Start.
    void SetSettingsReaders(QList<TSettingsReader> readers) { m_settingsReaders = std::move(readers); }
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
    // The outcome of OpenFile: true when the request got its verdict and every visitor went through.
    void OpenFinished(bool ok);
    // An attempt at a request ended, with a verdict or not (the window's table):
    // time "HH:mm:ss", the source as in its log lines, the request number, its
    // visitors, and "зарегистрирована", "отклонена - <reason>" or "не
    // обработана, попытка <n> - <error>".
    void RequestFinished(
        const QString& time, const QString& source, const QString& appNo, int visitors, const QString& verdict);
    // A request of the inbox without a verdict is tried again at nextTry ("HH:mm:ss").
    void RequestWaiting(const QString& source, const QString& nextTry);

private:
    // Where the state goes, the inbox, and the locks of both; true when the state folder is new.
    bool PrepareFolders(QStringList& startLines);
    void BuildMailbox(const TMailboxSettings& imap, bool needToSaveFiles, bool stateIsNew);
    // The thread's context with the session and the timers, moved to the core's thread.
    void BuildContext(int firstRetryDelayMs, int imapIntervalMs);
    void Run();
    void Shutdown();
    void FileReadTimerTimer();
    void ImapTimerTimer();
    bool ExecuteOpenedFile(const QString& path);
    void UpdateStatusLine();
    // Log files and journal entries older than their keep_days.
    void RemoveOldEntries();
    // The settings check's findings, once at start (errors with attention).
    void LogSettingsFindings();
    void OnSessionChanged();
    // Runs one step of the core; an error escaping it goes to the unhandled-error handler.
    void Guarded(const std::function<void()>& step);
    void Executed(const TZayavka* zayavka, const TRequestResult& result);

    TInterrupt m_interrupt;
    std::unique_ptr<TLogManager> m_log;
    std::unique_ptr<TOrion> m_orion;
    std::unique_ptr<TRequestJournal> m_journal;
    std::unique_ptr<TInboxScanner> m_scanner;
    std::unique_ptr<TMailboxIntake> m_mailbox;
    std::function<void(const std::exception&)> m_unhandled;
    std::function<void()> m_heartbeat;
    QList<TSettingsReader> m_settingsReaders;

    // Settings read at construction.
    QString m_inPath;
    QString m_dataPath;
    double m_retryHours = 24;
    QString m_failedPath;
    int m_logKeepDays = 0;
    int m_journalKeepDays = 0;
    qint64 m_maxRequestBytes = 0;
    QString m_statePath;
    // Held for the process's life: one gateway per state folder and per inbox.
    TProcessLock m_stateLock;
    TProcessLock m_inboxLock;

    TCoreThread m_thread;
    // Lives on the core's thread; parent of the session and the timers.
    TCoreContext* m_context = nullptr;
    TSession* m_session = nullptr;
    QTimer* m_fileReadTimer = nullptr;
    QTimer* m_imapTimer = nullptr;
    QTimer* m_heartbeatTimer = nullptr;
    // Old log files and journal entries go once a day.
    QTimer* m_logRetentionTimer = nullptr;
    TStatusLine m_status;
    QString m_statusText;
    bool m_started = false;
    int m_mailGraceMs = 2000;
};
