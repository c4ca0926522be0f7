#pragma once

#include "mail/mail_settings.h"

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

class TSettingsFile;
class TSmtpClient;

// What the log takes from the settings file at start.
struct TLogSettings {
    TMailSettings Mail; // [mail]
    bool UpToBreak = false; // [setup] up_to_break
    QString TerminalShortName; // [terminal] short_name: the first part of mail subjects
    // Where the recipients are read anew for every mail, so a change takes
    // effect with the next one; empty: Mail's recipients are used.
    QString SettingsFileName;

    // The three sections from the file; SettingsFileName is the file's name.
    static TLogSettings Read(const TSettingsFile& ini);
};

// Which file the log last wrote and its length then: a file replaced or changed by
// someone else since is rewritten whole.
struct TLogFileState {
    qint64 Device = -1;
    qint64 Inode = -1;
    qint64 Size = -1;
};

// The gateway's one log: every line goes to memory and to the current file,
// which after each line holds the whole list; files rotate by size; a line written with the
// attention flag mails the latest block of the log to the technicians. The
// mail goes out on a worker thread of its own, so a slow or silent mail server
// never holds up the writer. Safe to call from any thread.
class TLogManager
{
public:
    // toFile false: lines stay in memory (and reach the listener); no log
    // folder, no file, no mail (for commands that must leave no trace).
    explicit TLogManager(const TLogSettings& settings, bool toFile = true);
    // The default settings: no mail.
    explicit TLogManager(bool toFile = true);
    ~TLogManager();
    TLogManager(const TLogManager&) = delete;
    TLogManager& operator=(const TLogManager&) = delete;

    // Appends one line; attention also sends the notification mail. Never throws.
    void WriteToLog(const QString& text, bool attention);
    // Writes the line as WriteToLog(text, true) does (the listener sees attention, it becomes the
    // newest attention line, its notification mail goes out), except that its mail is never
    // dropped or renamed by the burst throttle and does not count towards a burst: the news that
    // an incident is over must reach the technicians.
    void WriteRecoveryToLog(const QString& text);
    // The newest block of log lines, for mail bodies.
    QString GetLastLog();
    // Opens the current log file with the opener the window set (the desktop's
    // default action); nothing happens without an opener or before the file exists.
    void OpenLogFile();
    // The log knows no desktop: whoever has one hands it the way to open a file.
    using TFileOpener = std::function<void(const QString& fileName)>;
    void SetFileOpener(TFileOpener opener);
    // Sends one notification mail (throttled) and waits for it; true when the server took it.
    bool SendByMail(const QString& subject, const QStringList* attachments, bool technical);
    // Waits until every queued attention mail has been tried (and its lines
    // logged); false when that took longer than timeoutMs.
    bool WaitMailIdle(int timeoutMs);
    // Gives queued attention mails graceMs to go out, then cancels the send in
    // flight and stops the mail worker; later attention lines are only logged.
    // For a stop that must not wait on the mail server (the destructor allows 2 s).
    void StopMail(int graceMs);

    // Removes the log files (*.log in the log folder) last written more than
    // keepDays days ago, never the current one, with the line "Удалены файлы
    // журнала старше N дн.: K" when any went; nothing when keepDays is 0 or less.
    // Returns how many were removed.
    int RemoveOldLogs(int keepDays);

    // Snapshot of the lines of the current file, and its path (for the window and tests).
    QStringList Lines();
    QString CurrentLogFileName();

    // Called by every WriteToLog (empty text included) with the cleaned text and
    // the attention flag, once the line is in the log and before its mail is
    // sent, outside the log lock. Lets tests see attention flags in log order.
    using TListener = std::function<void(const QString& text, bool attention)>;
    void SetListener(TListener listener);

    // The clock of the mail throttles; tests move it on.
    using TClock = std::function<std::chrono::steady_clock::time_point()>;
    void SetClock(TClock clock);

    // The newest line written with the attention flag, with its time stamp; empty before the first.
    QString LastAttentionLine();
    // Neither the log file nor its fallback file took the latest line (a full
    // disk): the lines live in memory only until a save works again.
    bool LogUnwritable() const;

private:
    struct TMailJob {
        QString Subject;
        QString Body; // the log block when the mail was asked for
        QStringList Attachments;
        bool Technical = true;
        bool LiveBody = false; // take the log block at each attempt instead (SendByMail)
    };
    void WriteLine(const QString& text, bool attention, bool recovery);
    // summary: the text of the hour's summary mail when an hour with mails held back just ended.
    bool ThrottleAllows(QString* subject, bool technical, QString* summary);
    // Expects m_throttleMutex to be held.
    QString EndHourIfOver(std::chrono::steady_clock::time_point now);
    void QueueHourSummary(const QString& summary);
    bool PushMail(TMailJob job);
    // recovery: past the burst throttle, which it leaves as it was.
    void QueueAttentionMail(const QString& excerpt, bool recovery);
    bool DeliverMail(const TMailJob& job);
    void MailWorker();
    void StopMailWorker(int graceMs);
    static void StopAllMailWorkers();

    void InitSMTP(const TMailSettings& mail);
    QString NewLogFileName();
    // Helpers below expect m_logMutex to be held.
    void AppendLine(const QString& line);
    bool RotationDue() const;
    void SaveLogFile(bool rotating);
    void AppendError(const QString& prefix, const QString& message);
    // Notes whether the latest save reached a file; the first failure of a spell goes to standard error.
    void SetWritable(bool writable, const QString& error);

    std::unique_ptr<TSmtpClient> IdSMTP;
    TListener m_listener;
    TFileOpener m_fileOpener;
    QStringList LogStringList;
    QString LogFileName;
    QString MailFrom;
    QString TerminalShortName;
    bool UpToBrake = false;
    QString IniFileName;
    QString m_techRecipients;
    QString m_passRecipients;
    bool m_toFile = true;
    QString m_lastAttentionLine;

    // LogStringList as it goes to the file (UTF-8, CR LF after each line), and
    // the length of its text in characters: a line costs one file write, not a re-encoding of the list.
    QByteArray m_encoded;
    qint64 m_textLength = 0;
    // How much of m_encoded the current file holds (followed by its empty line), or -1
    // when the file is to be written whole: not yet written, or the last write failed.
    qint64 m_savedBytes = -1;
    TLogFileState m_fileState;
    // The one fallback file of the current log file; empty until a save fails.
    QString m_fallbackFileName;
    std::atomic<bool> m_unwritable { false };

    // Guards LogStringList, LogFileName, the file and the listener.
    std::recursive_mutex m_logMutex;
    // Only one thread mails at a time.
    std::mutex m_mailMutex;
    // Attention mails waiting for the worker, and the worker's state.
    std::mutex m_queueMutex;
    std::condition_variable m_queueChanged;
    std::deque<TMailJob> m_mailQueue;
    bool m_mailBusy = false;
    bool m_stopMail = false;
    bool m_mailWorkerDone = false;
    std::atomic<bool> m_cancelMail { false };
    std::thread m_mailThread;
    // Burst throttle of the notification mails, for the life of the process.
    std::mutex m_throttleMutex;
    bool m_throttleStarted = false;
    std::chrono::steady_clock::time_point m_previousMailCall;
    int m_burstCounter = 0;
    TClock m_clock;
    // Hourly cap of the technical mails: the hour starts with its first mail.
    int m_alertsPerHour = 20;
    bool m_hourStarted = false;
    std::chrono::steady_clock::time_point m_hourStart;
    QDateTime m_hourStartShown;
    int m_hourMails = 0;
    int m_hourHeldBack = 0;
    std::atomic<bool> m_summaryDue { false };
};
