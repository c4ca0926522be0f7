#include "core/gateway.h"

#include "common/additional_fields.h"
#include "common/incidents.h"
#include "common/log_manager.h"
#include "common/request_journal.h"
#include "core/core_worker.h"
#include "core/gateway_config.h"
#include "core/stop_budget.h"
#include "orion/orion.h"
#include "orion/orion_channel.h"
#include "orion/orion_session.h"
#include "platform/app_paths.h"
#include "platform/settings_file.h"
#include "platform/signal_stop.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>

TGateway::TGateway(TEcho echo, QObject* parent)
    : QObject(parent)
    , m_echo(std::move(echo))
    , m_config(std::make_unique<TGatewayConfig>(TGatewayConfig::Read(TSettingsFile())))
    , m_mailGraceMs(CLOSE_MAIL_GRACE_MS)
{
    // Lines for the log, once it exists.
    QStringList startLines;
    const bool stateIsNew = PrepareFolders(startLines);

    // The log manager first: everything after it may log.
    m_log = std::make_unique<TLogManager>(m_config->Log);
    m_log->SetListener([this](const QString&, bool attention) {
        if (!attention)
            return;
        const QString line = m_log->LastAttentionLine();
        if (m_echo)
            m_echo(line);
        Q_EMIT AttentionLine(line);
    });
    // Tells two builds apart in a log an operator sends in.
    m_log->WriteToLog(QStringLiteral("Запуск pass-gateway ") + QCoreApplication::applicationVersion(), false);
    for (const QString& line : std::as_const(startLines))
        m_log->WriteToLog(line, true);

    m_incidents = std::make_unique<TIncidents>(m_log.get());
    m_journal = std::make_unique<TRequestJournal>(m_log.get(), TRequestJournal::FileIn(m_config->Gateway.StatePath));
    m_channel = std::make_unique<TOrionChannel>(m_config->Orion, &m_interrupt);
    m_fields = std::make_unique<TAdditionalFields>(m_log.get());
    m_session = std::make_unique<TOrionSession>(m_channel->Soap(), m_config->Orion, *m_log, *m_incidents);
    m_session->Rebind = [this] { return m_channel->Rebind(); };
    m_adapter = std::make_unique<TOrion>(
        m_log.get(), m_channel->Soap(), *m_session, m_config->Gateway, *m_incidents, m_fields.get());
    if (m_config->Mailbox.Enabled)
        MoveOldMailboxState(stateIsNew);
    BuildWorker();
}

bool TGateway::PrepareFolders(QStringList& startLines)
{
    QString& statePath = m_config->Gateway.StatePath;
    const QString& inPath = m_config->Gateway.Path;
    // A mailed attachment must never land on a state file.
    if (const QString usable = StateFolder(statePath, m_config->DataPath); usable != statePath) {
        startLines << QStringLiteral("Папка состояния ") + statePath
                + QStringLiteral(" совпадает с папкой вложений - используем ") + usable;
        statePath = usable;
    }
    const bool stateIsNew = !QFileInfo(statePath).isDir();
    // Without the folder there is no lock: a second gateway could share the state.
    if (stateIsNew && !QDir().mkpath(statePath))
        throw EFolderNotLocked(QStringLiteral("Не удалось создать папку состояния ") + statePath
            + QStringLiteral(" - шлюз не запускается"));
    // The inbox folder, created when missing (one level only); a missing folder
    // is reported by the folder intake on each tick.
    if (!QFileInfo(inPath).isDir())
        QDir().mkdir(inPath);

    // Before anything is written: a second gateway leaves no trace.
    const auto lock = [&](TProcessLock& processLock, const QString& file, const QString& refusal) {
        if (processLock.Acquire(QDir(statePath).filePath(file)))
            return;
        if (processLock.HeldElsewhere())
            throw EAlreadyRunning(refusal + QStringLiteral(" - второй экземпляр не запускается"));
        // Unlocked, nothing would keep a second gateway off the same folder.
        throw EFolderNotLocked(QStringLiteral("Не удалось заблокировать папку ") + statePath + QStringLiteral(" - ")
            + processLock.Error() + QStringLiteral(" - шлюз не запускается"));
    };
    lock(m_stateLock, QStringLiteral("pass-gateway.lock"),
        QStringLiteral("Шлюз уже запущен с папкой состояния ") + statePath);
    // The inbox's lock lives with the state, where upload accounts cannot hold
    // or replace it; named after the folder itself, so any spelling of its path
    // (a link, a relative path) meets the same lock.
    if (const QString identity = FolderIdentity(inPath); !identity.isEmpty())
        lock(m_inboxLock, QStringLiteral("inbox-") + identity + QStringLiteral(".lock"),
            QStringLiteral("Шлюз уже запущен с папкой входящих ") + inPath);
    return stateIsNew;
}

void TGateway::MoveOldMailboxState(bool stateIsNew)
{
    // Kept in the data folder before the state had one of its own: taken
    // over once, at the first start with the state folder.
    const QString old = m_adapter->DataPath + QStringLiteral("/imap-unfetched.txt");
    const QString now = m_config->Gateway.StatePath + QStringLiteral("/imap-unfetched.txt");
    if (stateIsNew && QFileInfo(old).isFile() && !QFileInfo::exists(now) && !QFile::rename(old, now))
        m_log->WriteToLog(QStringLiteral("Не удалось перенести файл ") + old + QStringLiteral(" в ") + now, true);
}

void TGateway::BuildWorker()
{
    m_context = new TCoreContext();
    m_worker = new TCoreWorker(
        TCoreParts { *m_config, *m_log, *m_journal, *m_incidents, *m_session, *m_adapter, m_interrupt }, m_context);
    // Forwarded as they are emitted, on the core's thread.
    connect(m_worker, &TCoreWorker::Started, this, &TGateway::Started, Qt::DirectConnection);
    connect(m_worker, &TCoreWorker::ConnectionChanged, this, &TGateway::ConnectionChanged, Qt::DirectConnection);
    connect(m_worker, &TCoreWorker::StatusChanged, this, &TGateway::StatusChanged, Qt::DirectConnection);
    connect(m_worker, &TCoreWorker::OpenFinished, this, &TGateway::OpenFinished, Qt::DirectConnection);
    connect(m_worker, &TCoreWorker::RequestFinished, this, &TGateway::RequestFinished, Qt::DirectConnection);
    connect(m_worker, &TCoreWorker::RequestWaiting, this, &TGateway::RequestWaiting, Qt::DirectConnection);
    m_thread.setObjectName(QStringLiteral("gateway-core"));
    m_context->moveToThread(&m_thread);
    // The context and the worker go with the thread's last events.
    connect(&m_thread, &QThread::finished, m_context, &QObject::deleteLater);
}

TGateway::~TGateway()
{
    Stop(m_mailGraceMs);
    m_thread.wait();
    (void)m_thread.Joined();
    // A core never started never ran the thread that would delete its context.
    if (!m_started)
        delete m_context;
    m_log->SetListener(nullptr);
    m_log->StopMail(m_mailGraceMs);
    // The parts the core's thread used go only once it has ended, users first.
    m_adapter.reset();
    m_session.reset();
    m_fields.reset();
    m_channel.reset();
    m_journal.reset();
    m_incidents.reset();
    m_log.reset();
}

const QString& TGateway::InPath() const
{
    return m_config->Gateway.Path;
}

void TGateway::SetHeartbeat(std::function<void()> beat)
{
    m_interrupt.SetHeartbeat(std::move(beat));
}

void TGateway::SetUnhandledErrorHandler(std::function<void(const std::exception&)> handler)
{
    m_worker->Unhandled = std::move(handler);
}

void TGateway::SetSettingsReaders(QList<TSettingsReader> readers)
{
    m_worker->SettingsReaders = std::move(readers);
}

void TGateway::Start()
{
    if (m_started)
        return;
    m_started = true;
    m_thread.start();
    m_context->Post([this] { m_worker->Run(); });
}

void TGateway::Stop()
{
    Stop(m_mailGraceMs);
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
    m_context->Post([this] {
        m_worker->Shutdown();
        m_thread.quit();
    });
}

void TGateway::StopOnSignal(int signalNumber)
{
    if (m_interrupt.Requested())
        return;
    const QString line = QStringLiteral("Получен сигнал завершения работы (") + TSignalStop::SignalName(signalNumber)
        + QStringLiteral("), работа программы завершается");
    m_log->WriteToLog(line, false);
    // A stop is no alert, but whoever watches standard error learns of it.
    if (m_echo)
        m_echo(line);
    Stop(STOP_MAIL_GRACE_MS);
}

bool TGateway::Wait(int timeoutMs)
{
    if (!m_started)
        return true;
    return m_thread.wait(QDeadlineTimer(timeoutMs)) && m_thread.Joined();
}

void TGateway::OpenFile(const QString& path)
{
    m_context->Post([this, path] { m_worker->OpenFile(path); });
}

void TGateway::RunOnCoreThread(std::function<void()> step)
{
    m_context->Post(std::move(step));
}

void TGateway::OpenLog()
{
    m_log->OpenLogFile();
}
