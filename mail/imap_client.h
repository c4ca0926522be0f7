#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <functional>
#include <memory>

class TInterrupt;

// How the IMAP connection uses TLS.
enum class TImapTlsMode {
    NoTLSSupport, // plain
    ImplicitTLS, // TLS from the first byte (imaps)
    ExplicitTLS, // plain, upgraded with STARTTLS; without it no log-in (the error names NoTLSSupport)
    RequireTLS, // plain, upgraded with STARTTLS; fails when the server does not offer it
};
// The mode named by a settings value, compared case-sensitively; any other value is NoTLSSupport.
TImapTlsMode ImapTlsModeFromName(const QString& name);

// Where the IMAP server is and how to reach it: what the settings file names
// and the client connects with.
struct TImapSettings {
    QString Host;
    quint16 Port = 993;
    QString Username;
    QString Password;
    TImapTlsMode Tls = TImapTlsMode::NoTLSSupport;
    QString CaFile; // PEM file of trusted CA certificates; empty: the system's trusted roots
    int ConnectTimeoutMs = 1000; // reaching the server (TCP connect)
    // Every later wait: TLS set-up, the greeting, each command's answer (LOGIN
    // included), and a message body in which no byte moved for this long.
    int TimeoutMs = 30000;
};

// One IMAP session: one libcurl handle, one connection, logged in with the
// IMAP LOGIN command. Every failure is thrown as EError of class "EImapError"
// whose message holds curl's text and, when the server refused a command, the
// server's answer. The server certificate and host name are always verified
// (system roots, or CaFile when set). The password never reaches a trace or a
// message. Set PASS_GATEWAY_TRACE=imap to trace the dialogue on stderr.
class TImapClient : public TImapSettings
{
public:
    TImapClient();
    ~TImapClient(); // closes the connection (LOGOUT) if it is still open
    TImapClient(const TImapClient&) = delete;
    TImapClient& operator=(const TImapClient&) = delete;

    // Receives every line of the dialogue (credentials masked). Unset: stderr when
    // PASS_GATEWAY_TRACE names "imap", else nowhere.
    std::function<void(const QString& line)> Trace;
    // A stop requested here abandons the transfer in flight at once (the
    // command fails as after a cut connection); transfers call its heartbeat.
    const TInterrupt* Interrupt = nullptr;

    // Connects and logs in. User names and passwords that would need an IMAP
    // literal (line breaks, non-ASCII characters) are refused before connecting.
    void Connect();
    bool Authenticated() const;

    // Sequence numbers of the messages in mailbox that match an IMAP SEARCH
    // criteria text, in the server's order. False when the server refused the
    // search itself; throws when the mailbox cannot be selected or the connection fails.
    bool Search(const QString& mailbox, const QString& criteria, QList<int>* numbers);
    // The whole message with this sequence number, fetched without peeking, so
    // the server marks it read. False (and no bytes) when the server has no such message.
    // curl 7.88 fetches with BODY[] only (no BODY.PEEK[]): a fetch always marks the message read.
    bool Fetch(const QString& mailbox, int number, QByteArray* message);
    // The same by unique identifiers (UID SEARCH, UID FETCH): a UID stays the
    // message's own while other messages come and go, so it can be kept between connections.
    bool SearchUids(const QString& mailbox, const QString& criteria, QList<quint32>* uids);
    bool FetchUid(const QString& mailbox, quint32 uid, QByteArray* message);
    // The size the server gives for the message with this UID (UID FETCH ...
    // RFC822.SIZE, which leaves it unread). False when the server has no such message.
    bool SizeUid(const QString& mailbox, quint32 uid, qint64* size);
    // Whether the latest FetchUid sent its command to the server: a fetch that
    // then failed may have marked the message read.
    bool FetchSent() const;
    // FetchUid stops taking a message once more than this many bytes of it
    // have arrived, whatever size the server stated; 0: no bound.
    qint64 MaxFetchBytes = 0;
    // Whether the latest FetchUid stopped at MaxFetchBytes: it then answers false
    // (no bytes), the connection is logged in anew, and the server has marked
    // the message read. FetchedBytes: how many had arrived.
    bool FetchTooLarge() const;
    qint64 FetchedBytes() const;
    // The UID validity of the mailbox selected last (0: none known).
    quint32 UidValidity() const;
    // Removes the read flag of the message with this UID. False when the server
    // refused, or when uidValidity (0: not checked) is no longer the mailbox's:
    // the UID may then name another message.
    bool MarkUnread(const QString& mailbox, quint32 uid, quint32 uidValidity = 0);
    // Logs out and closes the connection.
    void Disconnect();

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};
