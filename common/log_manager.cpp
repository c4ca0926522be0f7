#include "common/log_manager.h"
#include "common/gateway_settings.h"
#include "common/text.h"

#include "mail/notification_mail.h"
#include "mail/smtp_client.h"
#include "platform/app_paths.h"
#include "platform/date_time.h"
#include "platform/errors.h"
#include "platform/file_io.h"
#include "platform/settings_file.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QUuid>

#include <cstdlib>
#include <set>
#include <utility>

#include <cstdio>

namespace
{

const int MAX_LOG_LINES = 10000;
const qint64 MAX_LOG_CHARS = 1000000;
const int LAST_LOG_LINES = 21;
const int LAST_LOG_CHARS = 2000;
const QByteArray UTF8_BOM("\xEF\xBB\xBF", 3);
const QByteArray LINE_END("\r\n", 2);
// Attention mails waiting for a slow mail server; beyond this they are dropped.
const size_t MAIL_QUEUE_LIMIT = 10;
// At exit, queued mails get this long before the one in flight is cancelled.
const int MAIL_EXIT_GRACE_MS = 2000;

QString Stamp()
{
    return FormatLogTimestamp(QDateTime::currentDateTime());
}

// One line per call: line breaks become spaces and other control characters
// but tab are left out (PrintableText), doubled spaces are halved once (left to
// right), blanks trimmed at both ends.
QString CleanText(QString text)
{
    text = PrintableText(std::move(text));
    text.replace(QStringLiteral("  "), QStringLiteral(" "));
    return TrimBlanks(std::move(text));
}

bool IsBreakLine(const QString& line)
{
    for (QChar c : line)
        if (!IsBlankOrControl(c))
            return false;
    return true;
}

// Replaces the file's content. Written over the old bytes and then cut to
// length, not truncated first: ext4 forces a file that was truncated to zero
// out to disk on close, which would cost a disk write per log line.
bool WriteWholeFile(const QString& path, const QByteArray& bytes, TLogFileState* state, QString* error = nullptr)
{
    QFile file(path);
    const auto fail = [&] {
        if (error)
            *error = file.errorString();
        return false;
    };
    if (!file.open(QIODevice::ReadWrite))
        return fail();
    if (file.write(bytes) != bytes.size() || !file.flush() || !file.resize(bytes.size()))
        return fail();
    if (state) {
        // Unknown identity: the next line finds no match and writes the whole file again.
        TFileIdentity id;
        *state = IdentifyOpenFile(file, id) ? TLogFileState { qint64(id.Device), qint64(id.Inode), bytes.size() }
                                            : TLogFileState();
    }
    return true;
}

// Writes tail at offset into the file that WriteWholeFile or this function left as
// state describes; false, with nothing written, when the file at path is another file
// or has another length by now (replaced, cut or grown by someone else).
bool WriteFileTail(const QString& path, qint64 offset, const QByteArray& tail, TLogFileState* state)
{
    if (state->Inode < 0
        || !WriteIntoSameFile(path, offset, tail, { dev_t(state->Device), ino_t(state->Inode), off_t(state->Size) }))
        return false;
    // The tail ends where the old content ended or beyond: nothing to cut.
    state->Size = offset + tail.size();
    return true;
}

// A file a failed write created and left empty says nothing: it goes.
void RemoveIfEmpty(const QString& path)
{
    const QFileInfo info(path);
    if (info.isFile() && !info.isSymLink() && info.size() == 0)
        QFile::remove(path);
}

// "<name without extension><md5 of a new GUID>.log": one name per log file, made at its first failed save.
QString FallbackFileName(const QString& logFileName)
{
    const QFileInfo info(logFileName);
    const QString suffix = info.suffix().isEmpty() ? QString() : u'.' + info.suffix();
    const QString stem = logFileName.left(logFileName.size() - suffix.size());
    const QByteArray guid = QUuid::createUuid().toString(QUuid::WithBraces).toUpper().toUtf8();
    return stem + QString::fromLatin1(QCryptographicHash::hash(guid, QCryptographicHash::Md5).toHex()) + suffix;
}

} // namespace

namespace
{

// Log managers whose mail worker must stop before the process exits: the
// program never destroys its log manager, and a worker still inside a send
// while the libraries' statics go away would crash the exit.
std::mutex& LiveLogManagersMutex()
{
    static std::mutex mutex;
    return mutex;
}
std::set<TLogManager*>& LiveLogManagers()
{
    static std::set<TLogManager*> managers;
    return managers;
}

} // namespace

TLogSettings TLogSettings::Read(const TSettingsFile& ini)
{
    TLogSettings s;
    s.Mail = TMailSettings::Read(ini);
    s.UpToBreak = TSetupSettings::Read(ini).UpToBreak;
    s.TerminalShortName = TTerminalSettings::Read(ini).ShortName;
    s.SettingsFileName = ini.FileName();
    return s;
}

TLogManager::TLogManager(bool toFile)
    : TLogManager(TLogSettings(), toFile)
{ }

TLogManager::TLogManager(const TLogSettings& settings, bool toFile)
    : m_toFile(toFile)
{
    IniFileName = settings.SettingsFileName;
    UpToBrake = settings.UpToBreak;
    TerminalShortName = settings.TerminalShortName;
    if (!m_toFile)
        return;
    InitSMTP(settings.Mail);
    LogFileName = NewLogFileName();
    std::lock_guard lock(LiveLogManagersMutex());
    // The registry exists before the hook is registered, so it outlives the hook.
    std::set<TLogManager*>& live = LiveLogManagers();
    static const bool exitHook = (std::atexit(&TLogManager::StopAllMailWorkers), true);
    (void)exitHook;
    live.insert(this);
}

TLogManager::~TLogManager()
{
    {
        std::lock_guard lock(LiveLogManagersMutex());
        LiveLogManagers().erase(this);
    }
    StopMailWorker(MAIL_EXIT_GRACE_MS);
}

void TLogManager::StopAllMailWorkers()
{
    std::lock_guard lock(LiveLogManagersMutex());
    for (TLogManager* manager : LiveLogManagers())
        manager->StopMailWorker(MAIL_EXIT_GRACE_MS);
}

void TLogManager::InitSMTP(const TMailSettings& mail)
{
    auto client = std::make_unique<TSmtpClient>();
    client->Host = mail.Host;
    client->Port = mail.Port;
    client->Username = mail.Username;
    client->Password = mail.Password;
    client->CaFile = mail.CaFile;
    client->TimeoutMs = mail.TimeoutSeconds * 1000;
    client->ConnectTimeoutMs = qMin(10000, client->TimeoutMs);
    client->Cancel = &m_cancelMail;
    m_alertsPerHour = mail.AlertsPerHour;
    MailFrom = mail.MailFrom;
    m_techRecipients = mail.TechRecipients;
    m_passRecipients = mail.PassRecipients;
    IdSMTP = std::move(client);
}

QString TLogManager::NewLogFileName()
{
    const QString dir = ExecutableDir() + QStringLiteral("logs");
    if (!QFileInfo(dir).isDir())
        QDir().mkdir(dir);
    static const QRegularExpression exe(QStringLiteral("\\.exe"), QRegularExpression::CaseInsensitiveOption);
    const QString program = ExecutableFileName().remove(exe);
    const QString stem = dir + QDir::separator()
        + QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd_hh.mm.ss")) + u'_' + program;
    // Two names made within one second (a rotation right after start, or two
    // quick rotations) would otherwise overwrite a finished file.
    QString name = stem + QStringLiteral(".log");
    for (int n = 2; name == LogFileName || QFileInfo::exists(name); ++n)
        name = stem + u'_' + QString::number(n) + QStringLiteral(".log");
    return name;
}

int TLogManager::RemoveOldLogs(int keepDays)
{
    if (keepDays <= 0 || !m_toFile)
        return 0;
    const QString dir = ExecutableDir() + QStringLiteral("logs");
    const QDateTime limit = QDateTime::currentDateTime().addDays(-keepDays);
    QString current;
    {
        std::lock_guard lock(m_logMutex);
        current = QFileInfo(LogFileName).absoluteFilePath();
    }
    int removed = 0;
    QStringList failed;
    const QFileInfoList files = QDir(dir).entryInfoList({ QStringLiteral("*.log") }, QDir::Files);
    for (const QFileInfo& file : files) {
        if (file.absoluteFilePath() == current || file.lastModified() >= limit)
            continue;
        if (QFile::remove(file.filePath()))
            ++removed;
        else
            failed << file.fileName();
    }
    if (removed > 0)
        WriteToLog(QStringLiteral("Удалены файлы журнала старше %1 дн.: %2").arg(keepDays).arg(removed), false);
    if (!failed.isEmpty())
        WriteToLog(
            QStringLiteral("Не удалось удалить старые файлы журнала: ") + failed.join(QStringLiteral(", ")), true);
    return removed;
}

void TLogManager::AppendLine(const QString& line)
{
    LogStringList.append(line);
    m_encoded += line.toUtf8();
    m_encoded += "\r\n";
    m_textLength += line.size() + 2;
}

bool TLogManager::RotationDue() const
{
    return LogStringList.size() > MAX_LOG_LINES || m_textLength > MAX_LOG_CHARS;
}

void TLogManager::AppendError(const QString& prefix, const QString& message)
{
    try {
        AppendLine(Stamp() + u' ' + prefix + message);
    } catch (...) { }
}

void TLogManager::SaveLogFile(bool rotating)
{
    // The file is the list plus one empty line, and the closing line when the list is full.
    QByteArray ending = LINE_END;
    if (rotating)
        ending += (Stamp() + QStringLiteral(" Закрываем текущий лог, открываем новый")).toUtf8() + LINE_END;

    // The file as last written holds the first m_savedBytes of m_encoded and the empty
    // line: only the lines since then and the new ending are written, over that empty line.
    if (m_savedBytes >= 0 && m_savedBytes <= m_encoded.size()) {
        const qint64 offset = UTF8_BOM.size() + m_savedBytes;
        const QByteArray tail = m_encoded.mid(m_savedBytes) + ending;
        if (WriteFileTail(LogFileName, offset, tail, &m_fileState)) {
            m_savedBytes = rotating ? -1 : m_encoded.size();
            return;
        }
    }

    // Whole file: the first line of a file, and after any failed or foreign write.
    m_savedBytes = -1;
    QByteArray bytes;
    bytes.reserve(UTF8_BOM.size() + m_encoded.size() + ending.size());
    bytes += UTF8_BOM;
    bytes += m_encoded;
    bytes += ending;
    QString error;
    if (WriteWholeFile(LogFileName, bytes, &m_fileState, &error)) {
        m_savedBytes = rotating ? -1 : m_encoded.size();
        SetWritable(true, QString());
        return;
    }
    RemoveIfEmpty(LogFileName);
    // One fallback file per log file, rewritten whole like the log itself: a
    // full disk must not fill the folder with a file per line.
    if (m_fallbackFileName.isEmpty())
        m_fallbackFileName = FallbackFileName(LogFileName);
    if (WriteWholeFile(m_fallbackFileName, bytes, nullptr)) {
        SetWritable(true, QString());
        return;
    }
    RemoveIfEmpty(m_fallbackFileName);
    SetWritable(false, error);
}

void TLogManager::SetWritable(bool writable, const QString& error)
{
    if (m_unwritable.exchange(!writable) == !writable || writable)
        return;
    // Once per spell: the log itself cannot say it.
    std::fprintf(stderr, "%s\n",
        (QStringLiteral("Журнал не записывается: ") + LogFileName + QStringLiteral(" - ") + error)
            .toLocal8Bit()
            .constData());
    std::fflush(stderr);
}

bool TLogManager::LogUnwritable() const
{
    return m_unwritable;
}

void TLogManager::WriteToLog(const QString& text, bool attention)
{
    WriteLine(text, attention, false);
}

void TLogManager::WriteRecoveryToLog(const QString& text)
{
    WriteLine(text, true, true);
}

void TLogManager::WriteLine(const QString& text, bool attention, bool recovery)
{
    try {
        bool written = false;
        QString cleaned;
        QString excerpt;
        TListener listener;
        {
            std::lock_guard lock(m_logMutex);
            listener = m_listener;
            if (text.isEmpty()) {
                // Marks a block boundary; reaches the file with the next line.
                AppendLine(QString());
            } else {
                try {
                    cleaned = CleanText(text);
                    AppendLine(Stamp() + u' ' + cleaned);
                    if (attention) {
                        m_lastAttentionLine = LogStringList.constLast();
                        // The mail carries the log as it is now, whenever it goes out.
                        excerpt = GetLastLog();
                    }
                } catch (...) { }
                written = m_toFile;
            }
        }
        // Before the mail, so listeners see lines in log order (the mail logs its own).
        if (listener) {
            try {
                listener(cleaned, attention);
            } catch (...) { }
        }
        if (written) {
            if (attention)
                QueueAttentionMail(excerpt, recovery);
            std::lock_guard lock(m_logMutex);
            const bool rotating = RotationDue();
            SaveLogFile(rotating);
            if (rotating) {
                try {
                    LogStringList.clear();
                    m_encoded.clear();
                    m_textLength = 0;
                    LogFileName = NewLogFileName();
                    m_fallbackFileName.clear();
                } catch (const std::exception& e) {
                    AppendError(QStringLiteral("Ошибка при обращении к LogStringList - "), ExceptionMessage(e));
                }
            }
        }
    } catch (const std::exception& e) {
        std::lock_guard lock(m_logMutex);
        AppendError(QStringLiteral("Глобальная ошибка WriteToLog - "), ExceptionMessage(e));
    } catch (...) {
        std::lock_guard lock(m_logMutex);
        AppendError(QStringLiteral("Глобальная ошибка WriteToLog - "), QString());
    }
}

QString TLogManager::GetLastLog()
{
    std::lock_guard lock(m_logMutex);
    QStringList taken;
    for (qsizetype i = LogStringList.size() - 1; i >= 0; --i) {
        const QString& line = LogStringList[i];
        if (IsBreakLine(line))
            break;
        taken.prepend(line);
        if (!UpToBrake && taken.size() >= LAST_LOG_LINES)
            break;
    }
    QString result;
    for (const QString& line : taken)
        result += line + QStringLiteral("\r\n");
    if (result.size() > LAST_LOG_CHARS)
        result = result.right(LAST_LOG_CHARS);
    return result;
}

void TLogManager::OpenLogFile()
{
    QString fileName;
    TFileOpener opener;
    {
        std::lock_guard lock(m_logMutex);
        fileName = LogFileName;
        opener = m_fileOpener;
    }
    // Core code has no window of its own; without one there is no desktop to ask.
    if (!opener || !QFileInfo::exists(fileName))
        return;
    opener(fileName);
}

void TLogManager::SetFileOpener(TFileOpener opener)
{
    std::lock_guard lock(m_logMutex);
    m_fileOpener = std::move(opener);
}

QStringList TLogManager::Lines()
{
    std::lock_guard lock(m_logMutex);
    return LogStringList;
}

QString TLogManager::CurrentLogFileName()
{
    std::lock_guard lock(m_logMutex);
    return LogFileName;
}

QString TLogManager::LastAttentionLine()
{
    std::lock_guard lock(m_logMutex);
    return m_lastAttentionLine;
}

void TLogManager::SetListener(TListener listener)
{
    std::lock_guard lock(m_logMutex);
    m_listener = std::move(listener);
}

void TLogManager::SetClock(TClock clock)
{
    std::lock_guard lock(m_throttleMutex);
    m_clock = std::move(clock);
}

QString TLogManager::EndHourIfOver(std::chrono::steady_clock::time_point now)
{
    if (!m_hourStarted || now - m_hourStart < std::chrono::hours(1))
        return {};
    m_hourStarted = false;
    m_hourMails = 0;
    m_summaryDue = false;
    const int heldBack = std::exchange(m_hourHeldBack, 0);
    if (heldBack == 0)
        return {};
    return QStringLiteral("За час с %1 не отправлено писем о неполадках: %2 (предел - %3 писем в час, [mail] "
                          "alerts_per_hour). Что случилось, смотрите в журнале.")
        .arg(m_hourStartShown.toString(QStringLiteral("dd.MM.yyyy hh:mm:ss")))
        .arg(heldBack)
        .arg(m_alertsPerHour);
}

bool TLogManager::ThrottleAllows(QString* subject, bool technical, QString* summary)
{
    // Burst throttle: technical mails less than 10 s apart count up; the
    // fifth says there are many errors, later ones are dropped. Counted when a
    // mail is asked for, not when the server has taken it. Within it, an hourly
    // cap: a bad file every 11 s escapes the burst rule, not the cap.
    std::lock_guard lock(m_throttleMutex);
    const auto now = m_clock ? m_clock() : std::chrono::steady_clock::now();
    *summary = EndHourIfOver(now);
    if (!m_throttleStarted) {
        m_previousMailCall = now;
        m_throttleStarted = true;
    }
    if (technical)
        ++m_burstCounter;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - m_previousMailCall).count();
    m_previousMailCall = now;
    if (seconds > 10)
        m_burstCounter = 1;
    else if (technical && m_burstCounter == 5)
        *subject = QStringLiteral("Множественные ошибки в сервисе");
    else if (technical && m_burstCounter > 5)
        return false;
    if (!technical)
        return true;
    if (!m_hourStarted) {
        m_hourStarted = true;
        m_hourStart = now;
        m_hourStartShown = QDateTime::currentDateTime();
    }
    if (m_hourMails < m_alertsPerHour) {
        ++m_hourMails;
        return true;
    }
    ++m_hourHeldBack;
    m_summaryDue = true;
    return false;
}

void TLogManager::QueueHourSummary(const QString& summary)
{
    if (summary.isEmpty())
        return;
    TMailJob job;
    job.Subject = QStringLiteral("Превышен предел писем в час");
    job.Body = summary + QStringLiteral("\r\n");
    if (!PushMail(std::move(job)))
        WriteToLog(QStringLiteral("Письмо не отправлено: очередь писем переполнена"), false);
}

// False when the queue is full; a stopped worker takes nothing and that is no failure.
bool TLogManager::PushMail(TMailJob job)
{
    std::lock_guard lock(m_queueMutex);
    if (m_stopMail)
        return true;
    if (m_mailQueue.size() >= MAIL_QUEUE_LIMIT)
        return false;
    m_mailQueue.push_back(std::move(job));
    if (!m_mailThread.joinable())
        m_mailThread = std::thread(&TLogManager::MailWorker, this);
    m_queueChanged.notify_all();
    return true;
}

void TLogManager::QueueAttentionMail(const QString& excerpt, bool recovery)
{
    if (!IdSMTP || IdSMTP->Host.isEmpty())
        return;
    TMailJob job;
    job.Subject = QStringLiteral("требует внимания");
    // A recovery neither passes through the throttle nor moves it (not even the time of
    // the previous mail): the alerts around it are throttled as if it had not been sent.
    QString summary;
    const bool allowed = recovery || ThrottleAllows(&job.Subject, true, &summary);
    QueueHourSummary(summary);
    if (!allowed) {
        // The worker sends the hour's summary when the hour ends, even if no alert follows.
        std::lock_guard lock(m_queueMutex);
        m_queueChanged.notify_all();
        return;
    }
    job.Body = excerpt;
    if (!PushMail(std::move(job)))
        WriteToLog(QStringLiteral("Письмо не отправлено: очередь писем переполнена"), false);
}

void TLogManager::MailWorker()
{
    std::unique_lock lock(m_queueMutex);
    for (;;) {
        m_queueChanged.wait(lock, [this] { return m_stopMail || !m_mailQueue.empty() || m_summaryDue; });
        if (m_stopMail)
            break;
        if (m_mailQueue.empty()) {
            // Only the hour's summary waits, for the hour to end.
            lock.unlock();
            QString summary;
            {
                std::lock_guard throttleLock(m_throttleMutex);
                summary = EndHourIfOver(m_clock ? m_clock() : std::chrono::steady_clock::now());
            }
            QueueHourSummary(summary);
            lock.lock();
            if (m_mailQueue.empty() && !m_stopMail)
                m_queueChanged.wait_for(lock, std::chrono::seconds(1));
            continue;
        }
        const TMailJob job = std::move(m_mailQueue.front());
        m_mailQueue.pop_front();
        m_mailBusy = true;
        lock.unlock();
        try {
            std::lock_guard mailLock(m_mailMutex);
            DeliverMail(job);
        } catch (...) { }
        lock.lock();
        m_mailBusy = false;
        m_queueChanged.notify_all();
    }
    m_mailWorkerDone = true;
    m_queueChanged.notify_all();
}

bool TLogManager::WaitMailIdle(int timeoutMs)
{
    std::unique_lock lock(m_queueMutex);
    return m_queueChanged.wait_for(
        lock, std::chrono::milliseconds(timeoutMs), [this] { return m_mailQueue.empty() && !m_mailBusy; });
}

void TLogManager::StopMail(int graceMs)
{
    StopMailWorker(graceMs);
}

void TLogManager::StopMailWorker(int graceMs)
{
    std::unique_lock lock(m_queueMutex);
    if (!m_mailThread.joinable())
        return;
    m_queueChanged.wait_for(
        lock, std::chrono::milliseconds(graceMs), [this] { return m_mailQueue.empty() && !m_mailBusy; });
    m_stopMail = true;
    m_cancelMail = true;
    m_mailQueue.clear();
    m_queueChanged.notify_all();
    // Every wait of a send gives up on the cancel within about a second.
    const bool done = m_queueChanged.wait_for(lock, std::chrono::seconds(5), [this] { return m_mailWorkerDone; });
    lock.unlock();
    if (done)
        m_mailThread.join();
    else
        m_mailThread.detach();
}

bool TLogManager::SendByMail(const QString& subject, const QStringList* attachments, bool technical)
{
    if (!IdSMTP || IdSMTP->Host.isEmpty())
        return false;
    TMailJob job;
    job.Subject = subject;
    QString summary;
    const bool allowed = ThrottleAllows(&job.Subject, technical, &summary);
    QueueHourSummary(summary);
    if (!allowed)
        return false;
    if (attachments)
        job.Attachments = *attachments;
    job.Technical = technical;
    job.LiveBody = true;
    std::lock_guard mailLock(m_mailMutex);
    return DeliverMail(job);
}

bool TLogManager::DeliverMail(const TMailJob& job)
{
    const bool technical = job.Technical;
    QString recipients = technical ? m_techRecipients : m_passRecipients;
    if (!IniFileName.isEmpty()) {
        const TMailSettings now = TMailSettings::Read(TSettingsFile(IniFileName));
        recipients = technical ? now.TechRecipients : now.PassRecipients;
    }

    TNotificationMail mail;
    mail.FromName = QStringLiteral("Quorvane");
    mail.FromAddress = IdSMTP->Username.isEmpty() ? MailFrom : IdSMTP->Username;
    mail.Recipients = recipients;
    const QStringList envelopeRecipients = ParseAddressList(recipients);
    mail.Subject = PrintableText(TerminalShortName + QStringLiteral(" - ") + job.Subject);
    mail.Attachments = job.Attachments;
    mail.Body = job.Body;

    QStringList unreadable;
    TSmtpClient::TResult result;
    if (envelopeRecipients.isEmpty()) {
        // curl would not refuse a mail without recipients; it would run a HELP command and report success.
        result = { TSmtpClient::TStage::Sending, QStringLiteral("no recipients"), {} };
    } else {
        for (int attempt = 1; attempt <= 2; ++attempt) {
            // A connection failure before the second attempt is itself in the log block a live body carries.
            if (job.LiveBody)
                mail.Body = GetLastLog();
            unreadable.clear();
            const QByteArray message = BuildNotificationMail(mail, &unreadable);
            result = IdSMTP->Send(mail.FromAddress, envelopeRecipients, message);
            // Stopping at exit: nothing more to say in a log nobody will read.
            if (m_cancelMail)
                return false;
            if (result.Stage != TSmtpClient::TStage::Connecting)
                break;
            WriteToLog(QStringLiteral("Ошибка соединения с сервером SMTP - ") + result.Error, false);
        }
        if (result.Stage == TSmtpClient::TStage::Connecting)
            return false;
    }
    for (int i = 0; i < unreadable.size(); ++i)
        WriteToLog(QStringLiteral("IdAttachmentFile == NULL"), false);
    if (result.Stage == TSmtpClient::TStage::Sending) {
        WriteToLog(QString(), false);
        WriteToLog(QStringLiteral("Ошибка отправки сообщения по электронной почте - ") + result.Error, false);
        return false;
    }
    if (!result.DisconnectError.isEmpty())
        WriteToLog(QStringLiteral("Ошибка разрыва связи с сервером SMTP - ") + result.DisconnectError, false);
    return true;
}
