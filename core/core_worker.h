#pragma once

#include "core/gateway_status.h"
#include "core/settings_check.h"
#include "core/status_line.h"
#include "intake/request_input.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>

#include <exception>
#include <functional>
#include <memory>

class QTimer;
class TIncidents;
class TInboxScanner;
class TInterrupt;
class TLogManager;
class TMailboxIntake;
class TOrionSession;
class TRequestJournal;
class TRequestPipeline;
class TSession;
class TSkud;
struct TGatewayConfig;

// What the core's worker is handed: built by the gateway, outliving the worker.
struct TCoreParts {
    const TGatewayConfig& Config;
    TLogManager& Log;
    TRequestJournal& Journal;
    TIncidents& Incidents;
    TOrionSession& Session;
    TSkud& Adapter;
    TInterrupt& Interrupt;
};

// The core's work, on the core's thread: the session with the server, the
// request pipeline, both intakes and the timers that drive them. Made on the
// gateway's thread and moved to the core's before anything runs; from then on
// every function runs there.
class TCoreWorker : public QObject
{
    Q_OBJECT
public:
    TCoreWorker(const TCoreParts& parts, QObject* parent = nullptr);
    ~TCoreWorker() override;

    // The first log-in, then the timers; Started once everything is armed.
    void Run();
    // No new request or message starts; the session and timers stop.
    void Shutdown();
    // Registers one request file chosen by hand; the file stays where it is.
    void OpenFile(const QString& path);

    // Where errors that escape a step go (the window shows them); unset: the
    // line "Необработанная ошибка - ..." is logged with attention.
    std::function<void(const std::exception&)> Unhandled;
    // Readers of the layers above whose keys the settings check counts as known.
    QList<TSettingsReader> SettingsReaders;

Q_SIGNALS:
    void Started();
    void ConnectionChanged(bool readyToWork, const QString& label);
    void StatusChanged(const QString& text, const QString& tooltip);
    void OpenFinished(bool ok);
    void RequestFinished(
        const QString& time, const QString& source, const QString& appNo, int visitors, const QString& verdict);
    void RequestWaiting(const QString& source, const QString& nextTry);

private:
    void Start();
    void Open(const QString& path);
    void BuildIntakes();
    void BuildTimers();
    void FileReadTimerTimer();
    void ImapTimerTimer();
    int MailboxIntervalMs() const;
    void Finished(const TRequestReport& report);
    void UpdateStatusLine();
    void RemoveOldEntries();
    void LogSettingsFindings();
    void OnSessionChanged();
    // The status and metrics files, when the figures changed.
    void WriteStatusFiles(bool force = false);
    // Sends the status line out when it differs from the last one sent.
    void EmitStatus();
    // Runs one step; an error escaping it goes to Unhandled.
    void Guarded(const std::function<void()>& step);
    void ReportUnhandled(const std::exception& e);

    TCoreParts m_parts;
    TSession* m_session = nullptr;
    TRequestPipeline* m_pipeline = nullptr;
    std::unique_ptr<TInboxScanner> m_scanner;
    std::unique_ptr<TMailboxIntake> m_mailbox;
    QTimer* m_fileReadTimer = nullptr;
    QTimer* m_imapTimer = nullptr;
    QTimer* m_heartbeatTimer = nullptr;
    // Old log files and journal entries go once a day.
    QTimer* m_logRetentionTimer = nullptr;
    TStatusLine m_status;
    QString m_statusText;
    // The status line as last sent out, and when: changes in between wait on m_statusTimer.
    QString m_emittedStatus;
    QElapsedTimer m_statusEmitted;
    QTimer* m_statusTimer = nullptr;
    TGatewayStatus m_figures;
    std::unique_ptr<TGatewayStatusFiles> m_statusFiles;
    // The journal's change count when its figures were last read.
    qint64 m_journalChanges = -1;
    bool m_statusWriteFailing = false;
};
