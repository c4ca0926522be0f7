#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

class TSmtpClient;

// Which file the log last wrote and its length then: a file replaced or changed by
// someone else since is rewritten whole.
struct TLogFileState {
    qint64 Device = -1;
    qint64 Inode = -1;
    qint64 Size = -1;
};

// The gateway's one log: every line goes to memory and to the current file,
// which after each line holds the whole list; files rotate by size; a line written with the
// attention flag mails the latest block of the log to the technicians.
// Safe to call from any thread.
class TLogManager
{
public:
    // toFile false: lines stay in memory (and reach the listener); no log
    // folder, no file, no mail (for commands that must leave no trace).
    explicit TLogManager(bool toFile = true);
    ~TLogManager();
    TLogManager(const TLogManager&) = delete;
    TLogManager& operator=(const TLogManager&) = delete;

    // Appends one line; attention also sends the notification mail. Never throws.
    void WriteToLog(const QString& text, bool attention);
    // The newest block of log lines, for mail bodies.
    QString GetLastLog();
    // Opens the current log file with the desktop's default action.
    void OpenLogFile();
    // Sends one notification mail (throttled); true when the server took it.
    bool SendByMail(const QString& subject, const QStringList* attachments, bool technical);

    // Snapshot of the lines of the current file, and its path (for the window and tests).
    QStringList Lines();
    QString CurrentLogFileName();

    // Called by every WriteToLog (empty text included) with the cleaned text and
    // the attention flag, once the line is in the log and before its mail is
    // sent, outside the log lock. Lets tests see attention flags in log order.
    using TListener = std::function<void(const QString& text, bool attention)>;
    void SetListener(TListener listener);

    // The newest line written with the attention flag, with its time stamp; empty before the first.
    QString LastAttentionLine();

private:
    void InitSMTP();
    QString NewLogFileName();
    // Helpers below expect m_logMutex to be held.
    void AppendLine(const QString& line);
    bool RotationDue() const;
    void SaveLogFile(bool rotating);
    void AppendError(const QString& prefix, const QString& message);

    std::unique_ptr<TSmtpClient> IdSMTP;
    TListener m_listener;
    QStringList LogStringList;
    QString LogFileName;
    QString MailFrom;
    QString TerminalShortName;
    bool UpToBrake = false;
    QString IniFileName;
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

    // Guards LogStringList, LogFileName, the file and the listener.
    std::recursive_mutex m_logMutex;
    // Only one thread mails at a time.
    std::mutex m_mailMutex;
    // Burst throttle of SendByMail, for the life of the process.
    bool m_throttleStarted = false;
    std::chrono::steady_clock::time_point m_previousMailCall;
    int m_burstCounter = 0;
};
