#pragma once

#include "intake/request_input.h"
#include "mail/imap_client.h"

#include <QList>
#include <QMap>
#include <QSet>
#include <QString>

#include <functional>
#include <optional>

class TLogManager;
class TIncidents;
class TInterrupt;
class TRequestJournal;
struct TMimePart;

// Requests mailed to an IMAP mailbox: each tick logs in, fetches every unread
// message whose subject contains "XML application" (which marks it read), hands
// an XML attachment that is the message's first part to the request reader and
// the adapter, and logs out. No display needed: the window only calls Tick.
// A request the adapter leaves without a verdict (Retry) is written into
// RetryPath, the inbox folder, under a unique name: the folder intake then
// retries it like any other file; when even that copy cannot be written, the
// message is marked unread again on the next poll. A message whose fetch failed (stall, cut
// connection) is already marked read by the server but was never handled: its
// UID is kept (in StatePath too, so a restart does not forget it), and the next
// tick marks it unread again before searching. The UID of the message in hand
// is kept there from before its fetch to its verdict: after a run that ended
// meanwhile, the first poll makes it unread again; a message in hand at three
// such ends is left unread and no longer fetched.
class TMailboxIntake
{
public:
    // imap: the mailbox's connection ([imap], see TMailboxSettings); dataPath and
    // needToSaveFiles: where and whether attachments are saved ([settings]).
    // process: the request pipeline, which reads and registers each attachment.
    TMailboxIntake(TLogManager* logManager, TRequestProcessor process, const TImapSettings& imap,
        const QString& dataPath, bool needToSaveFiles);
    TMailboxIntake(const TMailboxIntake&) = delete;
    TMailboxIntake& operator=(const TMailboxIntake&) = delete;

    // One mailbox poll; does nothing unless readyToWork, or while a poll is running.
    void Tick(bool readyToWork);
    // Whether the latest poll stopped at PollBudgetMs with matching messages left.
    bool MoreWaiting() const { return m_more; }
    // A poll takes no further message once it has run this long.
    qint64 PollBudgetMs = 2000;

    // Called after each message (tests use it to act between two messages); unset by default.
    std::function<void()> ProcessMessages;
    // Once a stop is requested here, no further message is started and the
    // transfer in flight is abandoned. Null: none.
    const TInterrupt* Interrupt = nullptr;

    // Where every mailed request is recorded (one handed over to the inbox goes
    // on there as a file of its own). Null: none.
    TRequestJournal* Journal = nullptr;

    TLogManager* LogManager = nullptr;
    TRequestProcessor Process;
    // One alert per mailbox outage, and a line when it works again. Null: every failure alerts.
    TIncidents* Incidents = nullptr;
    QString DataPath;
    // The inbox folder; empty: a request without a verdict ends the tick, as before.
    QString RetryPath;
    // Where the UIDs of messages whose fetch broke off are kept between runs;
    // empty: in memory only.
    QString StatePath;
    bool NeedToSaveFiles = true;
    // A message larger than this (its size asked before the fetch) is left
    // unread, with one attention line; 0: no bound.
    qint64 MaxMessageBytes = 0;
    // Connection settings, as handed in.
    TImapSettings Imap;
    // Receives the IMAP dialogue (credentials masked); unset: see TImapClient.
    std::function<void(const QString& line)> Trace;

private:
    // What the handling of a message, or of one of its parts, leaves to the poll.
    struct TMailStep {
        enum class TNext {
            NextPart, // the examination of the message goes on with its next part
            NextMessage, // the message is done
            EndTick, // the poll ends: Error is logged as "Ошибка получения списка писем - ..."
        };
        TNext Next = TNext::NextMessage;
        QString Error;
        // A request without a verdict that could not be handed over to the inbox
        // either: the message is to be marked unread again.
        bool KeepUnread = false;
        // Whether the poll's end needs attention, when a request (not the mailbox) ended it.
        std::optional<bool> Attention;
    };

    // The poll on a connection logged in: false when it ended on an error (logged).
    bool Poll(TImapClient& client);
    void Disconnect(TImapClient& client);
    TMailStep HandleMessage(TImapClient& client, quint32 uid);
    // Left unread for its size (asked before the fetch), with one line; true then.
    bool TooLarge(quint32 uid, qint64 size);
    // Left unread for its size already (in this UID validity).
    bool KnownTooLarge(quint32 uidValidity, quint32 uid);
    void TooLargeLine(quint32 uid, const QString& size);
    // The fetch stopped at MaxMessageBytes: the message is made unread again, with the same line.
    TMailStep LeftForSize(TImapClient& client, quint32 uid);
    // The fetch and the handling of a message recorded as in hand.
    TMailStep FetchAndHandle(TImapClient& client, quint32 uid);
    TMailStep HandleFetched(TImapClient& client, quint32 uid, const QByteArray& raw);
    // One plain line for a message expunged by another client since the search.
    void Vanished(quint32 uid);
    // Marks the messages whose fetch failed unread again; throws on a connection
    // failure (the rest are kept for the next tick).
    void RestoreUnfetched(TImapClient& client);
    // Remembers a message to be marked unread on the next poll; notSaved: its
    // request could not be handed over to the inbox (else its fetch broke off).
    void KeepUnread(quint32 uid, quint32 uidValidity, bool notSaved);
    // One attention line for a kept UID dropped because the mailbox's UID validity changed.
    void ForgetUnfetched(quint32 uid);
    // Kept UIDs of another UID validity are forgotten (those to restore with a line each).
    void AdoptValidity(quint32 uidValidity);
    // A message in hand when the previous run ended: restored, and counted.
    void Crashed(quint32 uid);
    // The line of a message marked unread again.
    QString RestoredLine(quint32 uid) const;
    // "user@host:port": the mailbox the kept UIDs belong to.
    QByteArray MailboxName() const;
    // Reads StatePath once, on the first poll.
    void LoadUnfetched();
    // Writes the remembered UIDs to StatePath (the file goes when there are none).
    void SaveUnfetched();
    // The attachment saved into DataPath (or read from memory when that fails)
    // and sent through the pipeline.
    TMailStep HandleAttachment(const TMimePart& part);
    // The attachment's bytes through the pipeline; fileName names it in the reader's lines.
    TMailStep Execute(const TMimePart& part, const QString& fileName, bool inMemory);
    // Hands a request without a verdict to the folder intake (NextMessage); the
    // poll ends without RetryPath; when the copy cannot be written the message
    // is kept unread.
    TMailStep HandOver(const TMimePart& part, const TRequestReport& report, bool inMemory);
    void Log(const QString& text, bool attention);
    // A failure of the mailbox: whether its line needs attention (a new incident).
    bool MailboxFailed(const std::exception& e) const;
    bool MailboxFailed() const;
    // "письма UID <uid> (<Message-ID>), вложение <name>": the request's source in its lines.
    QString SourceOf(const TMimePart& part) const;

    bool m_busy = false;
    QString m_source; // "письма UID <uid> (<Message-ID>)" of the message in hand
    quint32 m_uid = 0; // of the message in hand
    QString m_messageId;
    bool m_stateLoaded = false;
    QList<quint32> m_unfetched; // UIDs of messages marked read by a fetch that did not complete
    quint32 m_unfetchedValidity = 0; // the mailbox's UID validity they belong to
    QMap<quint32, int> m_fetchFailures; // UID -> failed fetches in a row
    QSet<quint32> m_notSaved; // of m_unfetched: fetched, but the request could not be handed over
    QSet<quint32> m_crashed; // of m_unfetched: in hand when a run ended
    quint32 m_inHand = 0; // the message between its fetch and its verdict (0: none)
    QMap<quint32, int> m_deaths; // UID -> runs that ended while it was in hand, until its verdict
    QSet<quint32> m_poison; // left unread for good after too many such ends
    bool m_more = false;
    QSet<quint32> m_tooLarge; // UIDs left unread for their size: not asked again
    quint32 m_tooLargeValidity = 0;
};
