#pragma once

#include "common/request_result.h"

#include <QDate>
#include <QDateTime>
#include <QList>
#include <QMap>
#include <QString>

#include <functional>

class TLogManager;
class TZayavka;
struct sqlite3;

// Where a request came from: enough to find the same request again on its next
// attempt, in this run or after a restart.
struct TJournalSource {
    enum class TKind { Inbox, Mail, Manual };
    TKind Kind = TKind::Inbox;
    // As the request's lines name it: the path inside the inbox, "письма UID ...", "открыта вручную ...".
    QString Text;
    // Inbox: the file's full path and identity; manual: the file chosen.
    QString Path;
    quint64 Device = 0;
    quint64 Inode = 0;
    // Inbox: what tells one content from another under the same name: the
    // size and modification time (ns) seen, and the SHA-256 (hex) of the bytes
    // read; Size -1 and Digest empty when not known (the file could not be read).
    qint64 Size = -1;
    qint64 ModifiedNs = 0;
    QString Digest;
    // Mail: the mailbox ("user@host:port"), the message's UID and Message-ID.
    QString Mailbox;
    qint64 Uid = 0;
    QString MessageId;
};

// What the journal knows of a request's earlier attempts.
struct TJournalAttempts {
    qint64 Id = 0; // 0: the journal is not open
    int Attempts = 0; // attempts that ended without a verdict
    QDateTime FirstFailure; // invalid: none yet
    QString LastError;
    // Runs of the gateway that ended while this request was in hand.
    int Deaths = 0;
};

// The state of a request in the journal. Stored by name: the names never change.
enum class TJournalState {
    Waiting, // no verdict yet, to be tried again
    Done, // registered
    Refused, // refused as a whole
    Failed, // moved to the failed-requests folder without a verdict
    HandedOver, // a mailed request handed to the inbox folder for its retries
    Gone, // its file left the inbox without a verdict of ours
};

// The journal's figures for monitoring: requests by their state now, the
// oldest still waiting and the newest registered.
struct TJournalFigures {
    QMap<TJournalState, qint64> Requests;
    QDateTime OldestWaiting; // received; invalid: none waits
    QDateTime LastDone; // finished; invalid: none yet
    bool operator==(const TJournalFigures&) const = default;
};

// One request as the journal shows it.
struct TJournalRequest {
    struct TVisitor {
        QString LastName, FirstName, MiddleName;
        QString BirthDate; // dd.MM.yyyy, empty when unknown
        QString ExternalId;
        qint64 PersonId = 0; // in the server; 0: none
        QString Outcome; // "found", "added", "refused", "" (not reached)
        QString Why;
        QString Vehicles; // numbers, comma-separated
    };
    qint64 Id = 0;
    QString Kind; // "inbox", "mail", "manual"
    QString Source;
    QString Path;
    QString Mailbox;
    qint64 Uid = 0;
    QString MessageId;
    QString AppNo;
    QDateTime Received;
    QDateTime Finished; // invalid while waiting
    int Attempts = 0;
    QDateTime FirstFailure;
    QString LastError;
    TJournalState State = TJournalState::Waiting;
    QString Why; // the refusal's reason, or why it left without a verdict
    QList<TVisitor> Visitors;
};

// The request journal: every request with its source, attempts and verdict,
// and every visitor with what became of them in the server, in one SQLite file
// in the state folder. Written in transactions, in WAL mode so that it can be
// read (pass-gateway --journal) while the gateway writes. A journal that cannot
// be opened or written logs one line and records nothing: it never stops a request.
//
// Multi-threading note: one object per thread; several processes may share the file.
class TRequestJournal
{
public:
    // Opens (creating when missing) the journal for writing; log may be null.
    TRequestJournal(TLogManager* log, const QString& fileName);
    ~TRequestJournal();
    TRequestJournal(const TRequestJournal&) = delete;
    TRequestJournal& operator=(const TRequestJournal&) = delete;

    // "<statePath>/journal.sqlite".
    static QString FileIn(const QString& statePath);

    bool IsOpen() const { return m_db != nullptr; }

    // The request of this source still waiting for its verdict (an inbox file
    // of the same path and content, a mail of the same mailbox, UID and
    // attachment), or a new one; a request opened by hand is always a new one.
    // Other waiting rows of the same inbox path belonged to a file replaced
    // since: they are closed ("файл заменен"). The request is marked in hand
    // until Attempted or Close, so a run that dies on it is known at the next start.
    TJournalAttempts Begin(const TJournalSource& source);
    // An attempt ended: the request's number and visitors as they came out;
    // a Retry counts an attempt (the first one sets the first failure time).
    void Attempted(qint64 id, const TZayavka* zayavka, const TRequestResult& result);
    // The request leaves without a verdict of the server (Failed, HandedOver, Gone), or
    // was refused before it could be read (Refused).
    void Close(qint64 id, TJournalState state, const QString& why);
    // The waiting requests that were in hand when the previous run ended count
    // a failed attempt and a death each, with a line; called at start.
    void CountInterrupted();
    // Closes as Gone the waiting inbox requests whose file is no longer there
    // (removed while the gateway was not running); called at start.
    void CloseMissingFiles();
    // Removes the requests received more than keepDays days ago; 0 keeps all.
    void Prune(int keepDays);

    struct TQuery {
        QString Text; // matched in names, AppNo, external ids, sources; any letter case
        QDate Since; // received on or after this day; invalid: any
        bool Failed = false;
        bool Waiting = false;
        int Limit = 0; // 0: all
    };
    // Opens the journal read-only and finds the matching requests, newest first.
    // False (and error) when the file cannot be read; a missing file has no requests.
    static bool Find(const QString& fileName, const TQuery& query, QList<TJournalRequest>& found, QString& error);

    static QString StateName(TJournalState state);

    // The error of an attempt cut short by the end of the process.
    static const QString INTERRUPTED;

    // The figures as stored now; false when the journal is not open or cannot be read.
    bool Figures(TJournalFigures& figures) const;
    // Grows with every change this object made: the figures are asked again only after one.
    qint64 Changes() const;

private:
    // Opens m_fileName; one that is not a database is moved aside first.
    bool Open();
    // Whether the file held open is still the one at the path, whole, with its WAL.
    bool StillThere();
    // The file held open was lost: a fresh journal from here on.
    void Reopen();
    // Runs the step in a transaction; a failure is logged once (until a write works again).
    bool Write(const char* what, const std::function<bool()>& step);
    void Failure(const QString& text);

    TLogManager* m_log = nullptr;
    QString m_fileName;
    sqlite3* m_db = nullptr;
    bool m_failing = false;
    // The open file and its WAL as they were found at the path; the smallest
    // size the file may have without having been cut.
    quint64 m_device = 0, m_inode = 0, m_walDevice = 0, m_walInode = 0;
    qint64 m_size = 0;
    // The highest id handed out: a fresh journal goes on above it, so an id
    // of the lost one never names another request.
    qint64 m_lastId = 0;
};
