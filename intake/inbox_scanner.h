#pragma once

#include "intake/request_input.h"
#include "platform/listed_file.h"

#include <QString>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <vector>

class TLogManager;
class TInterrupt;
class TRequestJournal;

// The inbox-folder intake, one tick at a time: every "*.xml" file (any letter
// case) in the folder and its subfolders is read as a request and executed on
// the adapter. A file is taken only once its size and modification time have
// stayed the same since the previous tick, so a file still being written
// waits. Symbolic links are not followed. No display needed: the window only
// calls Tick.
//
// Each file is opened without following a link and without blocking, checked
// to be the regular file that was listed (device, inode) and read from that
// descriptor: anything else under its name is skipped with a line and looked
// at again on a later tick.
//
// A file leaves the inbox only with a verdict: it is deleted when it was read
// and the adapter gave a verdict; a document the reader refused, and a file
// larger than MaxRequestBytes (not read), are moved into FailedPath, never
// deleted. A document whose text ends early in a file changed within
// WriteSettleSeconds is taken for one still being written: it waits, with no
// line and no attempt. A file that cannot be
// opened or read (permission, I/O) has no verdict. When the adapter
// answers Retry instead, the file stays and is tried again after a growing delay (5 s,
// doubling, at most 5 minutes), except a refused or missing token, which is
// due again at once, on the first tick after the session logged in again; after RetryHours without a verdict it is
// moved into FailedPath; the attempts and the first failure are kept in the Journal, so they outlive a restart. Before
// deleting, the file is checked to be the one that was read (device, inode, size, modification time).
// A file is the same request in the Journal only while its content is the same
// (size, modification time, digest of the bytes read); a file whose request was
// in hand when three runs of the gateway ended is moved into FailedPath unexecuted.
class TInboxScanner
{
public:
    // process: the request pipeline, which reads and registers what the scanner found.
    TInboxScanner(TLogManager* logManager, TRequestProcessor process, const QString& inPath);
    TInboxScanner(const TInboxScanner&) = delete;
    TInboxScanner& operator=(const TInboxScanner&) = delete;

    // One pass over the folder, handling files for at most about TickBudgetMs;
    // the rest wait for the next tick. A Retry of a request leaves that file
    // for a later try and the tick goes on; a Retry of the connection or the
    // token scope ends the tick.
    void Tick();

    // Request files seen on the last tick, waiting to be handled (those in back-off included).
    int WaitingCount() const { return m_waiting; }
    // Request files that failed and wait for their next try.
    int BackingOffCount() const;
    // Requests that got their verdict and were deleted, since start.
    int HandledCount() const { return m_handled; }
    // Requests moved into the failed-requests folder, since start.
    int FailedCount() const { return m_failed; }

    TLogManager* LogManager = nullptr;
    TRequestProcessor Process;
    QString InPath;
    // Once a stop is requested here, no further file is started. Null: none.
    const TInterrupt* Interrupt = nullptr;
    // Where every request and attempt is recorded; a waiting request's attempts
    // and first failure are taken from there, so RetryHours counts from the
    // first failure across restarts. Null: none.
    TRequestJournal* Journal = nullptr;
    // Told when a file without a verdict is set to be tried again: its source
    // (the path inside the inbox, as in its lines), the attempt that failed and
    // the delay before the next. Unset: nobody is told.
    std::function<void(const QString& source, int attempt, std::chrono::milliseconds delay)> RetryScheduled;
    // Where files without a verdict for RetryHours go; relative paths are
    // taken from the working folder. A folder inside the inbox is not used (see
    // SetFailedPath).
    QString FailedPath;
    double RetryHours = 24;
    int TickBudgetMs = 10000;
    int FirstRetryDelayMs = 5000;
    int MaxRetryDelayMs = 300000;
    qint64 MaxRequestBytes = 32 * MEBIBYTE;
    int WriteSettleSeconds = 30;

    // Sets FailedPath; a folder inside the inbox (which is walked) is replaced
    // by a sibling of the inbox, with an attention line.
    void SetFailedPath(const QString& path);

private:
    using TClock = std::chrono::steady_clock;
    using TFileState = TFileIdentity;
    using TStates = std::map<std::filesystem::path, TFileState>;
    struct TRetry {
        int Attempts = 0;
        // The attempts the back-off grows with: a refused or missing token is
        // not one, the new log-in mends it.
        int Faults = 0;
        TClock::time_point First;
        TClock::time_point Next;
        TFileState State;
        QString LastError; // of the latest try
        qint64 JournalId = 0;
    };

    // Files in walk order with their state; false (and the message) when the
    // inbox itself could not be listed. Unreadable subfolders are skipped with a line.
    bool List(std::vector<std::pair<std::filesystem::path, TFileState>>& files, QString& error);
    // False when the tick is to end (a Retry beyond this request: the connection or the token).
    bool HandleFile(const std::filesystem::path& path, const TFileState& state);
    // The file's bytes (or why they could not be read) through the pipeline;
    // false as HandleFile; verdict (when given) tells whether it got one.
    bool Execute(const std::filesystem::path& path, const TFileState& state, const QString& readError, QByteArray bytes,
        TListedFile* file, bool* verdict);
    // Something else stands under the name now: left for its own turn.
    void Changed(const std::filesystem::path& path);
    // Larger than MaxRequestBytes: moved aside unread.
    void TooLarge(const std::filesystem::path& path, const TFileState& state, qint64 size);
    // Moved into FailedPath without being executed; when it cannot be moved, it
    // stays and counts an attempt without a verdict for this reason.
    void SetAside(const std::filesystem::path& path, const TFileState& state, qint64 journalId, const QString& why);
    // The document ends early and the file changed lately: its writer is not done.
    bool StillBeingWritten(const TFileIdentity& identity, const QByteArray& bytes) const;
    // Refused by the reader: moved aside with the data, or tried again when it cannot be moved.
    void Unreadable(const std::filesystem::path& path, const TFileState& state, const TRequestReport& report);
    // Deleted after its verdict, when it is still the file that was read.
    void Dispose(const std::filesystem::path& path, const TFileIdentity& before);
    // digest: of the bytes read, empty when they could not be read.
    TJournalSource JournalSource(
        const std::filesystem::path& path, const TFileState& state, const QString& digest = QString()) const;
    // The file's request in the journal (Id 0: none), marked in hand; its
    // attempts known there, from an earlier run too, become this run's.
    TJournalAttempts JournalBegin(
        const std::filesystem::path& path, const TFileState& state, const TJournalSource& source);
    // A request without a verdict: logged with its error text, tried again later or moved out.
    void Failed(
        const std::filesystem::path& path, const TFileState& state, const TRequestReport& report, qint64 journalId);
    // The delay before the next try after this many faults of the server or the request.
    std::chrono::milliseconds BackOff(int faults) const;
    // why: the line's reason, before ", файл перенесен из ...".
    bool MoveToFailed(const std::filesystem::path& path, const QString& why, qint64 journalId, bool attention = true);
    // Something other than the listed regular file stands under the name now.
    void Skip(const std::filesystem::path& path);

    // What the previous tick saw.
    TStates m_seen;
    std::map<std::filesystem::path, TRetry> m_retry;
    // Subfolders already reported unreadable, so the line is not repeated every tick.
    std::set<std::filesystem::path> m_unreadable;
    int m_waiting = 0;
    int m_handled = 0;
    int m_failed = 0;
};
