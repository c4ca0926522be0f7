#include "core/gateway.h"

#include "common/gateway_settings.h"
#include "common/log_manager.h"
#include "common/request_journal.h"
#include "common/request_result.h"
#include "common/zayavka.h"
#include "core/core_context.h"
#include "core/session.h"
#include "intake/inbox_scanner.h"
#include "intake/mailbox_intake.h"
#include "mail/mail_settings.h"
#include "orion/THTTPRIO.h"
#include "orion/orion.h"
#include "orion/orion_settings.h"
#include "platform/app_paths.h"
#include "platform/error_names.h"
#include "platform/errors.h"
#include "platform/listed_file.h"
#include "platform/settings_file.h"
#include "platform/signal_stop.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTime>
#include <QTimer>

#include <climits>
#include <cstdio>
#include <filesystem>

namespace
{

// How often the core's message loop shows it is alive.
constexpr int HEARTBEAT_MS = 1000;
constexpr int LOG_RETENTION_MS = 24 * 3600 * 1000;
// What queued attention mails get after a stop signal: the whole stop has 3 s.
constexpr int SIGNAL_MAIL_GRACE_MS = 500;

// The adapter with a hook where each request's execution returns, for the
// status line and the window's table of requests.
class TWatchedOrion final : public TOrion
{
public:
    using TOrion::TOrion;
    TRequestResult Execute(TZayavka* zayavka) override
    {
        const TRequestResult result = TOrion::Execute(zayavka);
        if (Executed)
            Executed(zayavka, result);
        return result;
    }
    std::function<void(const TZayavka*, const TRequestResult&)> Executed;
};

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

} // namespace

TGateway::TGateway(QObject* parent)
    : QObject(parent)
{
    const TSettingsFile ini;
    // Defaults in place of the site's settings would look healthy and do nothing right.
    if (!ini.ReadError().isEmpty())
        throw EError(
            QStringLiteral("Файл настроек не читается: ") + ini.FileName() + QStringLiteral(" - ") + ini.ReadError(),
            E_INI_FILE_EXCEPTION);
    const TGatewaySettings settings = TGatewaySettings::Read(ini);
    const TOrionSettings orionSettings = TOrionSettings::Read(ini);
    const TMailboxSettings imap = TMailboxSettings::Read(ini);

    m_inPath = settings.Path;
    // The folder for saved requests and attachments; not created here.
    m_dataPath = QDir::currentPath() + QStringLiteral("/data");
    m_statePath = settings.StatePath;
    // Lines for the log, once it exists.
    QStringList startLines;
    const bool stateIsNew = PrepareFolders(startLines);

    // The log manager first: everything after it may log.
    m_log = std::make_unique<TLogManager>(TLogSettings::Read(ini));
    m_log->SetListener([this](const QString&, bool attention) {
        if (attention)
            Q_EMIT AttentionLine(m_log->LastAttentionLine());
    });
    // Tells two builds apart in a log an operator sends in.
    m_log->WriteToLog(QStringLiteral("Запуск pass-gateway ") + QCoreApplication::applicationVersion(), false);
    for (const QString& line : std::as_const(startLines))
        m_log->WriteToLog(line, true);

    m_retryHours = settings.RetryHours;
    m_failedPath = settings.FailedPath;
    m_logKeepDays = settings.LogKeepDays;
    m_journalKeepDays = settings.JournalKeepDays;
    m_journal = std::make_unique<TRequestJournal>(m_log.get(), TRequestJournal::FileIn(m_statePath));
    m_maxRequestBytes = qint64(settings.MaxRequestMb) * MEBIBYTE;

    auto orion = std::make_unique<TWatchedOrion>(m_log.get(), orionSettings, settings);
    orion->Executed = [this](const TZayavka* zayavka, const TRequestResult& result) { Executed(zayavka, result); };
    orion->HTTPRIO->SetInterrupt(&m_interrupt);
    m_orion = std::move(orion);
    if (imap.Enabled)
        BuildMailbox(imap, settings.NeedToSaveFiles, stateIsNew);
    BuildContext(orionSettings.LoginRetryDelay * 1000, imap.IntervalSeconds * 1000);
}

bool TGateway::PrepareFolders(QStringList& startLines)
{
    // A mailed attachment must never land on a state file.
    const QString stateDefault = QDir::cleanPath(ExecutableDir() + QStringLiteral("state"));
    for (const QString& data : { m_dataPath, ExecutableDir() + QStringLiteral("data") })
        if (QDir::cleanPath(data) == m_statePath) {
            startLines << QStringLiteral("Папка состояния ") + m_statePath
                    + QStringLiteral(" совпадает с папкой вложений - используем ") + stateDefault;
            m_statePath = stateDefault;
        }
    const bool stateIsNew = !QFileInfo(m_statePath).isDir();
    if (stateIsNew && !QDir().mkpath(m_statePath))
        startLines << QStringLiteral("Не удалось создать папку состояния ") + m_statePath;
    // The inbox folder, created when missing (one level only); a missing folder
    // is reported by the folder intake on each tick.
    if (!QFileInfo(m_inPath).isDir())
        QDir().mkdir(m_inPath);

    // Before anything is written: a second gateway leaves no trace.
    const auto lock
        = [&](TProcessLock& processLock, const QString& folder, const QString& file, const QString& refusal) {
              if (!QFileInfo(folder).isDir())
                  return;
              if (processLock.Acquire(QDir(folder).filePath(file)))
                  return;
              if (processLock.HeldElsewhere())
                  throw EAlreadyRunning(refusal + folder + QStringLiteral(" - второй экземпляр не запускается"));
              startLines << QStringLiteral("Не удалось заблокировать папку ") + folder + QStringLiteral(" - ")
                      + processLock.Error();
          };
    lock(m_stateLock, m_statePath, QStringLiteral("pass-gateway.lock"),
        QStringLiteral("Шлюз уже запущен с папкой состояния "));
    lock(m_inboxLock, m_inPath, QStringLiteral(".pass-gateway.lock"),
        QStringLiteral("Шлюз уже запущен с папкой входящих "));
    return stateIsNew;
}

void TGateway::BuildMailbox(const TMailboxSettings& imap, bool needToSaveFiles, bool stateIsNew)
{
    m_mailbox = std::make_unique<TMailboxIntake>(m_log.get(), m_orion.get(), imap, m_dataPath, needToSaveFiles);
    m_mailbox->RetryPath = m_inPath;
    m_mailbox->StatePath = m_statePath + QStringLiteral("/imap-unfetched.txt");
    // Kept in the data folder before the state had one of its own: taken
    // over once, at the first start with the state folder.
    const QString old = m_orion->DataPath + QStringLiteral("/imap-unfetched.txt");
    if (stateIsNew && QFileInfo(old).isFile() && !QFileInfo::exists(m_mailbox->StatePath)
        && !QFile::rename(old, m_mailbox->StatePath))
        m_log->WriteToLog(
            QStringLiteral("Не удалось перенести файл ") + old + QStringLiteral(" в ") + m_mailbox->StatePath, true);
    m_mailbox->Interrupt = &m_interrupt;
    m_mailbox->Journal = m_journal.get();
    m_mailbox->MaxMessageBytes = m_maxRequestBytes;
}

void TGateway::BuildContext(int firstRetryDelayMs, int imapIntervalMs)
{
    m_context = new TCoreContext();
    m_session = new TSession(*m_orion, *m_log, firstRetryDelayMs, m_context);
    connect(m_session, &TSession::StateChanged, m_context, [this] { OnSessionChanged(); });
    m_fileReadTimer = NewTimer(m_context, 1000);
    m_imapTimer = NewTimer(m_context, qMax(1000, imapIntervalMs));
    m_heartbeatTimer = NewTimer(m_context, HEARTBEAT_MS);
    m_logRetentionTimer = NewTimer(m_context, LOG_RETENTION_MS);
    connect(m_logRetentionTimer, &QTimer::timeout, m_context, [this] { RemoveOldEntries(); });
    connect(m_fileReadTimer, &QTimer::timeout, m_context, [this] { Guarded([this] { FileReadTimerTimer(); }); });
    connect(m_imapTimer, &QTimer::timeout, m_context, [this] { Guarded([this] { ImapTimerTimer(); }); });
    connect(m_heartbeatTimer, &QTimer::timeout, m_context, [this] { m_interrupt.Beat(); });
    m_thread.setObjectName(QStringLiteral("gateway-core"));
    m_context->moveToThread(&m_thread);
    // The context and its children go with the thread's last events.
    connect(&m_thread, &QThread::finished, m_context, &QObject::deleteLater);
}

TGateway::~TGateway()
{
    Stop();
    m_thread.wait();
    (void)m_thread.Joined();
    // A core never started never ran the thread that would delete its context.
    if (!m_started)
        delete m_context;
    m_log->SetListener(nullptr);
    m_log->StopMail(m_mailGraceMs);
    // The parts the core's thread used go only once it has ended.
    m_mailbox.reset();
    m_scanner.reset();
    m_journal.reset();
    m_orion.reset();
    m_log.reset();
}

void TGateway::SetHeartbeat(std::function<void()> beat)
{
    m_heartbeat = std::move(beat);
}

void TGateway::SetUnhandledErrorHandler(std::function<void(const std::exception&)> handler)
{
    m_unhandled = std::move(handler);
}

void TGateway::Start()
{
    if (m_started)
        return;
    m_started = true;
    m_interrupt.SetHeartbeat(m_heartbeat);
    m_thread.start();
    m_context->Post([this] { Guarded([this] { Run(); }); });
}

void TGateway::Run()
{
    // The connection line starts empty; "Открыть..." stays off until the log-in.
    Q_EMIT ConnectionChanged(false, QString());
    UpdateStatusLine();
    m_interrupt.Beat();
    m_heartbeatTimer->start();
    LogSettingsFindings();
    m_journal->CloseMissingFiles();
    // Old log files and journal entries go at start and once a day.
    if (m_logKeepDays > 0 || m_journalKeepDays > 0) {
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

void TGateway::RemoveOldEntries()
{
    if (m_logKeepDays > 0)
        m_log->RemoveOldLogs(m_logKeepDays);
    m_journal->Prune(m_journalKeepDays);
}

void TGateway::LogSettingsFindings()
{
    const TSettingsFile ini;
    const TSettingsCheck check = CheckSettings(ini, m_settingsReaders);
    for (const TSettingsFinding& finding : check.Findings)
        m_log->WriteToLog(QStringLiteral("Настройки: ") + finding.Text, finding.Error);
    if (TMailSettings::Read(ini).Host.isEmpty())
        m_log->WriteToLog(QStringLiteral("Почтовые уведомления отключены: не задан [mail] host"), false);
}

void TGateway::Stop(int mailGraceMs)
{
    if (m_interrupt.Requested())
        return;
    m_mailGraceMs = mailGraceMs;
    // The call in flight gives up at once; the core takes no new work once its
    // loop runs again.
    m_interrupt.Request();
    if (!m_started || !m_thread.isRunning())
        return;
    m_context->Post([this] { Shutdown(); });
}

void TGateway::StopOnSignal(int signalNumber)
{
    if (m_interrupt.Requested())
        return;
    m_log->WriteToLog(QStringLiteral("Получен сигнал завершения работы (") + TSignalStop::SignalName(signalNumber)
            + QStringLiteral("), работа программы завершается"),
        false);
    Stop(SIGNAL_MAIL_GRACE_MS);
}

void TGateway::Shutdown()
{
    for (QTimer* timer : { m_fileReadTimer, m_imapTimer, m_heartbeatTimer, m_logRetentionTimer })
        timer->stop();
    m_session->Stop();
    m_thread.quit();
}

bool TGateway::Wait(int timeoutMs)
{
    if (!m_started)
        return true;
    return m_thread.wait(QDeadlineTimer(timeoutMs)) && m_thread.Joined();
}

void TGateway::OpenFile(const QString& path)
{
    m_context->Post([this, path] {
        bool ok = false;
        Guarded([&] { ok = ExecuteOpenedFile(path); });
        Q_EMIT OpenFinished(ok);
    });
}

void TGateway::RunOnCoreThread(std::function<void()> step)
{
    m_context->Post(std::move(step));
}

bool TGateway::ExecuteOpenedFile(const QString& path)
{
    if (m_interrupt.Requested())
        return false;
    // The chosen file stays where it is: choosing it again registers it again.
    const auto zayavka = std::make_unique<TZayavka>(m_log.get());
    zayavka->Source = QStringLiteral("открыта вручную ") + QDir::toNativeSeparators(path);
    TJournalSource source;
    source.Kind = TJournalSource::TKind::Manual;
    source.Text = zayavka->Source;
    source.Path = QFileInfo(path).absoluteFilePath();
    const qint64 journalId = m_journal->Begin(source).Id;
    if (!zayavka->LoadFromFile(path, true)) {
        m_journal->Attempted(
            journalId, zayavka.get(), TRequestResult::Refused(QStringLiteral("Ошибка загрузки данных из XML")));
        return false;
    }
    const TRequestResult result = m_orion->Execute(zayavka.get());
    m_journal->Attempted(journalId, zayavka.get(), result);
    // No verdict: the operator sees the error as an unhandled one.
    if (result.IsRetry())
        m_log->WriteToLog(QStringLiteral("Необработанная ошибка - ") + result.Error(), true);
    m_session->CheckToken();
    return result.IsDone();
}

void TGateway::OpenLog()
{
    m_log->OpenLogFile();
}

void TGateway::FileReadTimerTimer()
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
        m_scanner = std::make_unique<TInboxScanner>(m_log.get(), m_orion.get(), m_inPath);
        m_scanner->RetryHours = m_retryHours;
        m_scanner->MaxRequestBytes = m_maxRequestBytes;
        m_scanner->SetFailedPath(m_failedPath);
        m_scanner->Interrupt = &m_interrupt;
        m_scanner->Journal = m_journal.get();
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
    if (!m_interrupt.Requested())
        m_fileReadTimer->start();
}

void TGateway::ImapTimerTimer()
{
    if (!m_session->EverConnected())
        return;
    m_session->CheckToken();
    m_mailbox->Tick(m_session->TokenGood());
    m_session->CheckToken();
    UpdateStatusLine();
}

void TGateway::Executed(const TZayavka* zayavka, const TRequestResult& result)
{
    const int visitors = zayavka ? int(zayavka->Visitors.size()) : 0;
    QString verdict;
    switch (result.Verdict()) {
    case TVerdict::Done:
        verdict = QStringLiteral("зарегистрирована");
        break;
    case TVerdict::Refused:
        verdict = QStringLiteral("отклонена - ") + result.Reason();
        break;
    case TVerdict::Retry:
        verdict = QStringLiteral("не обработана, попытка %1 - ").arg(zayavka ? zayavka->Attempt : 1) + result.Error();
        break;
    }
    Q_EMIT RequestFinished(QTime::currentTime().toString(QStringLiteral("HH:mm:ss")),
        zayavka ? zayavka->Source : QString(), zayavka ? zayavka->AppNo : QString(), visitors, verdict);
    if (!result.HasVerdict())
        return;
    m_status.Executed(visitors, result.IsDone());
    UpdateStatusLine();
}

void TGateway::UpdateStatusLine()
{
    // The folder intake knows its files once it runs; before that the folder is counted.
    if (m_scanner) {
        m_status.Waiting = m_scanner->WaitingCount();
        m_status.BackingOff = m_scanner->BackingOffCount();
    } else {
        m_status.Waiting = CountRequestFiles(m_inPath);
    }
    m_status.LastAttentionLine = m_log->LastAttentionLine();
    m_status.LogUnwritable = m_log->LogUnwritable();
    const QString text = m_status.Text();
    if (text != m_statusText) {
        m_statusText = text;
        Q_EMIT StatusChanged(text, m_status.LastAttentionLine);
    }
}

void TGateway::OnSessionChanged()
{
    Q_EMIT ConnectionChanged(m_session->EverConnected(), TSession::Label(m_session->State()));
}

void TGateway::Guarded(const std::function<void()>& step)
{
    try {
        step();
        return;
    } catch (const std::exception& e) {
        if (m_unhandled) {
            m_unhandled(e);
            return;
        }
        m_log->WriteToLog(QStringLiteral("Необработанная ошибка - ") + ExceptionText(e), true);
    } catch (...) {
        const EError unknown(QString(), QStringLiteral("Exception"));
        if (m_unhandled) {
            m_unhandled(unknown);
            return;
        }
        m_log->WriteToLog(QStringLiteral("Необработанная ошибка - ") + ExceptionText(unknown), true);
    }
}
