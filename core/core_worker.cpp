#include "core/core_worker.h"

#include "common/gateway_settings.h"
#include "common/incidents.h"
#include "common/log_manager.h"
#include "common/request_journal.h"
#include "core/gateway_config.h"
#include "core/request_pipeline.h"
#include "core/session.h"
#include "intake/inbox_scanner.h"
#include "intake/mailbox_intake.h"
#include "platform/app_paths.h"
#include "platform/errors.h"
#include "platform/interrupt.h"
#include "platform/settings_file.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTime>
#include <QTimer>

#include <filesystem>

namespace
{

// How often the core's message loop shows it is alive.
constexpr int HEARTBEAT_MS = 1000;
constexpr int LOG_RETENTION_MS = 24 * 3600 * 1000;
constexpr int FILE_READ_MS = 1000;
constexpr int MAILBOX_BACKLOG_MS = 1000;
// The status line goes out at most this often: a backlog changes it with every
// request, and each change wakes the thread that shows it.
constexpr int STATUS_GAP_MS = 250;

// Request files in the inbox, counted as the folder intake finds them (links not followed).
int CountRequestFiles(const QString& folder)
{
    namespace fs = std::filesystem;
    int count = 0;
    std::error_code ec;
    fs::recursive_directory_iterator it(fs::path(QFile::encodeName(folder).toStdString()), ec);
    for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
        std::error_code statError;
        if (fs::is_regular_file(it->symlink_status(statError)) && !statError
            && QString::fromStdString(it->path().extension().string())
                    .compare(QStringLiteral(".xml"), Qt::CaseInsensitive)
                == 0)
            ++count;
    }
    return count;
}

QTimer* NewTimer(QObject* owner, int intervalMs)
{
    auto* timer = new QTimer(owner);
    timer->setInterval(intervalMs);
    return timer;
}

QString Now()
{
    return QTime::currentTime().toString(QStringLiteral("HH:mm:ss"));
}

} // namespace

TCoreWorker::TCoreWorker(const TCoreParts& parts, QObject* parent)
    : QObject(parent)
    , m_parts(parts)
{
    m_session = new TSession(m_parts.Session, m_parts.Log, m_parts.Config.Orion.LoginRetryDelay * 1000, this);
    connect(m_session, &TSession::StateChanged, this, [this] { OnSessionChanged(); });
    m_pipeline = new TRequestPipeline(m_parts.Log, m_parts.Adapter, m_parts.Incidents, &m_parts.Journal, this);
    connect(m_pipeline, &TRequestPipeline::Finished, this, &TCoreWorker::Finished);
    BuildIntakes();
    BuildTimers();
    const TGatewaySettings& settings = m_parts.Config.Gateway;
    m_statusFiles = std::make_unique<TGatewayStatusFiles>(TGatewayStatus::StatusFileIn(settings.StatePath),
        TGatewayStatus::MetricsFileIn(settings.StatePath, settings.MetricsFile));
    m_figures.Pid = QCoreApplication::applicationPid();
    m_figures.Started = QDateTime::currentDateTime();
    m_figures.ConnectionSince = m_figures.Started;
}

TCoreWorker::~TCoreWorker() = default;

void TCoreWorker::BuildIntakes()
{
    const TMailboxSettings& imap = m_parts.Config.Mailbox;
    if (!imap.Enabled)
        return;
    const TGatewaySettings& settings = m_parts.Config.Gateway;
    m_mailbox = std::make_unique<TMailboxIntake>(
        &m_parts.Log, [this](TRequestInput& input) { return m_pipeline->Process(input); }, imap,
        m_parts.Config.DataPath, settings.NeedToSaveFiles);
    m_mailbox->RetryPath = settings.Path;
    m_mailbox->StatePath = settings.StatePath + QStringLiteral("/imap-unfetched.txt");
    m_mailbox->Interrupt = &m_parts.Interrupt;
    m_mailbox->Journal = &m_parts.Journal;
    m_mailbox->Incidents = &m_parts.Incidents;
    m_mailbox->MaxMessageBytes = qint64(settings.MaxRequestMb) * MEBIBYTE;
}

void TCoreWorker::BuildTimers()
{
    m_fileReadTimer = NewTimer(this, FILE_READ_MS);
    m_imapTimer = NewTimer(this, MailboxIntervalMs());
    m_heartbeatTimer = NewTimer(this, HEARTBEAT_MS);
    m_logRetentionTimer = NewTimer(this, LOG_RETENTION_MS);
    m_statusTimer = NewTimer(this, STATUS_GAP_MS);
    m_statusTimer->setSingleShot(true);
    connect(m_statusTimer, &QTimer::timeout, this, [this] { EmitStatus(); });
    connect(m_logRetentionTimer, &QTimer::timeout, this, [this] { RemoveOldEntries(); });
    connect(m_fileReadTimer, &QTimer::timeout, this, [this] { Guarded([this] { FileReadTimerTimer(); }); });
    connect(m_imapTimer, &QTimer::timeout, this, [this] { Guarded([this] { ImapTimerTimer(); }); });
    connect(m_heartbeatTimer, &QTimer::timeout, this, [this] {
        m_parts.Interrupt.Beat();
        // A change held back by the files' one-second gap goes out here.
        WriteStatusFiles();
    });
}

void TCoreWorker::Run()
{
    Guarded([this] { Start(); });
}

void TCoreWorker::Start()
{
    // The connection line starts empty; "Открыть..." stays off until the log-in.
    Q_EMIT ConnectionChanged(false, QString());
    UpdateStatusLine();
    m_parts.Interrupt.Beat();
    m_heartbeatTimer->start();
    LogSettingsFindings();
    m_parts.Journal.CountInterrupted();
    m_parts.Journal.CloseMissingFiles();
    // Old log files and journal entries go at start and once a day.
    if (m_parts.Config.Gateway.LogKeepDays > 0 || m_parts.Config.Gateway.JournalKeepDays > 0) {
        RemoveOldEntries();
        m_logRetentionTimer->start();
    }
    m_session->Start();
    if (m_mailbox)
        m_imapTimer->start();
    // The inbox folder is scanned every second.
    m_fileReadTimer->start();
    Q_EMIT Started();
}

void TCoreWorker::Shutdown()
{
    for (QTimer* timer : { m_fileReadTimer, m_imapTimer, m_heartbeatTimer, m_logRetentionTimer, m_statusTimer })
        timer->stop();
    EmitStatus();
    m_session->Stop();
    m_figures.Pid = 0;
    m_figures.Connected = false;
    WriteStatusFiles(true);
}

void TCoreWorker::RemoveOldEntries()
{
    if (m_parts.Config.Gateway.LogKeepDays > 0)
        m_parts.Log.RemoveOldLogs(m_parts.Config.Gateway.LogKeepDays);
    m_parts.Journal.Prune(m_parts.Config.Gateway.JournalKeepDays);
}

void TCoreWorker::LogSettingsFindings()
{
    const TSettingsFile ini;
    const TSettingsCheck check = CheckSettings(ini, SettingsReaders);
    for (const TSettingsFinding& finding : check.Findings)
        m_parts.Log.WriteToLog(QStringLiteral("Настройки: ") + finding.Text, finding.Error);
    if (m_parts.Config.MailOff())
        m_parts.Log.WriteToLog(QStringLiteral("Почтовые уведомления отключены: не задан [mail] host"), false);
}

void TCoreWorker::OpenFile(const QString& path)
{
    Guarded([&] { Open(path); });
}

void TCoreWorker::Open(const QString& path)
{
    if (m_parts.Interrupt.Requested())
        return;
    TRequestInput input;
    input.Source.Kind = TJournalSource::TKind::Manual;
    input.Source.Text = QStringLiteral("открыта вручную ") + QDir::toNativeSeparators(path);
    input.Source.Path = QFileInfo(path).absoluteFilePath();
    input.FileName = path;
    input.Announce = true;
    // The chosen file stays where it is: choosing it again registers it again.
    // Read as the inbox reads: a FIFO or device is never waited on.
    const qint64 maxBytes = qint64(m_parts.Config.Gateway.MaxRequestMb) * MEBIBYTE;
    const TChosenFile file = ReadChosenFile(path, maxBytes, input.Bytes);
    if (file.Result == TChosenFile::TResult::NotRegular)
        input.ReadError = QStringLiteral("не обычный файл (канал, устройство, папка)");
    else if (file.Result == TChosenFile::TResult::TooLarge)
        input.ReadError = RequestTooLargeText(file.Size, maxBytes);
    else if (file.Result == TChosenFile::TResult::Failed)
        input.ReadError = file.Error;
    input.Reread = [path, maxBytes] {
        QByteArray again;
        ReadChosenFile(path, maxBytes, again);
        return again;
    };
    const TRequestReport report = m_pipeline->Process(input);
    m_session->CheckToken();
    if (report.Result.HasVerdict()) {
        Q_EMIT OpenFinished(report.Result.IsDone());
        return;
    }
    // No verdict: the error goes to the error display, as any error of a step.
    ReportUnhandled(EError(report.Result.Error(), QStringLiteral("Exception"), report.Result.Kind()));
}

void TCoreWorker::FileReadTimerTimer()
{
    if (!m_session->EverConnected())
        return;
    // A request refused for its token, with the new log-in failed too: the
    // files wait while the session tries again.
    if (!m_session->TokenGood()) {
        m_session->CheckToken();
        return;
    }
    if (!m_scanner) {
        const TGatewaySettings& settings = m_parts.Config.Gateway;
        m_scanner = std::make_unique<TInboxScanner>(
            &m_parts.Log, [this](TRequestInput& input) { return m_pipeline->Process(input); }, settings.Path);
        m_scanner->RetryHours = settings.RetryHours;
        m_scanner->MaxRequestBytes = qint64(settings.MaxRequestMb) * MEBIBYTE;
        m_scanner->SetFailedPath(settings.FailedPath);
        m_scanner->Interrupt = &m_parts.Interrupt;
        m_scanner->Journal = &m_parts.Journal;
        m_scanner->RetryScheduled = [this](const QString& source, int, std::chrono::milliseconds delay) {
            Q_EMIT RequestWaiting(
                source, QTime::currentTime().addMSecs(int(delay.count())).toString(QStringLiteral("HH:mm:ss")));
        };
    }
    m_scanner->Tick();
    m_session->CheckToken();
    UpdateStatusLine();
    // The next tick counts from now: a long tick would otherwise leave this
    // timer overdue first in line again, ahead of the token renewal and the mailbox.
    if (!m_parts.Interrupt.Requested())
        m_fileReadTimer->start();
}

int TCoreWorker::MailboxIntervalMs() const
{
    return qMax(1000, m_parts.Config.Mailbox.IntervalSeconds * 1000);
}

void TCoreWorker::ImapTimerTimer()
{
    if (!m_session->EverConnected())
        return;
    m_session->CheckToken();
    m_mailbox->Tick(m_session->TokenGood());
    // A poll that stopped at its time budget comes back soon, once the inbox folder had its turn.
    const int interval = m_mailbox->MoreWaiting() ? MAILBOX_BACKLOG_MS : MailboxIntervalMs();
    if (m_imapTimer->interval() != interval)
        m_imapTimer->setInterval(interval);
    m_session->CheckToken();
    UpdateStatusLine();
}

void TCoreWorker::Finished(const TRequestReport& report)
{
    Q_EMIT RequestFinished(Now(), report.Source, report.AppNo, report.Visitors, report.Verdict);
    if (!report.Result.HasVerdict())
        return;
    m_status.Executed(report.Visitors, report.Result.IsDone());
    UpdateStatusLine();
}

void TCoreWorker::UpdateStatusLine()
{
    // The folder intake knows its files once it runs; before that the folder is counted.
    if (m_scanner) {
        m_status.Waiting = m_scanner->WaitingCount();
        m_status.BackingOff = m_scanner->BackingOffCount();
    } else {
        m_status.Waiting = CountRequestFiles(m_parts.Config.Gateway.Path);
    }
    m_status.LastAttentionLine = m_parts.Log.LastAttentionLine();
    m_status.LogUnwritable = m_parts.Log.LogUnwritable();
    m_statusText = m_status.Text();
    if (m_statusText != m_emittedStatus) {
        if (!m_statusEmitted.isValid() || m_statusEmitted.elapsed() >= STATUS_GAP_MS)
            EmitStatus();
        else if (!m_statusTimer->isActive())
            m_statusTimer->start();
    }
    WriteStatusFiles();
}

void TCoreWorker::EmitStatus()
{
    if (m_statusText == m_emittedStatus)
        return;
    m_emittedStatus = m_statusText;
    m_statusEmitted.start();
    Q_EMIT StatusChanged(m_statusText, m_status.LastAttentionLine);
}

void TCoreWorker::OnSessionChanged()
{
    const QString label = TSession::Label(m_session->State());
    Q_EMIT ConnectionChanged(m_session->EverConnected(), label);
    const bool connected = m_session->State() == TSession::TState::Connected;
    if (connected != m_figures.Connected)
        m_figures.ConnectionSince = QDateTime::currentDateTime();
    m_figures.Connected = connected;
    m_figures.Connection = label;
    WriteStatusFiles();
}

void TCoreWorker::WriteStatusFiles(bool force)
{
    // The figures are counted in the journal: only when the files are due, not per request.
    if (!m_statusFiles->Due(force))
        return;
    if (const qint64 changes = m_parts.Journal.Changes(); changes != m_journalChanges) {
        m_journalChanges = changes;
        m_parts.Journal.Figures(m_figures.Journal);
    }
    m_figures.InboxFiles = m_status.Waiting;
    m_figures.Incidents = m_parts.Incidents.OpenCount();
    m_figures.LogUnwritable = m_status.LogUnwritable;
    const bool written = m_statusFiles->Update(m_figures, force);
    // One line per spell of failures, not one a second.
    if (!written && !m_statusWriteFailing)
        m_parts.Log.WriteToLog(QStringLiteral("Не удалось записать файл состояния ")
                + TGatewayStatus::StatusFileIn(m_parts.Config.Gateway.StatePath) + QStringLiteral(" или ")
                + m_statusFiles->MetricsFile(),
            false);
    m_statusWriteFailing = !written;
}

void TCoreWorker::Guarded(const std::function<void()>& step)
{
    try {
        step();
    } catch (const std::exception& e) {
        ReportUnhandled(e);
    } catch (...) {
        ReportUnhandled(EError(QString(), QStringLiteral("Exception")));
    }
}

void TCoreWorker::ReportUnhandled(const std::exception& e)
{
    if (Unhandled) {
        Unhandled(e);
        return;
    }
    m_parts.Log.WriteToLog(QStringLiteral("Необработанная ошибка - ") + ExceptionText(e), true);
}
