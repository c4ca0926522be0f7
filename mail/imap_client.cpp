#include "mail/imap_client.h"

#include "platform/curl_connect.h"
#include "platform/curl_handle.h"
#include "platform/error_names.h"
#include "platform/errors.h"
#include "platform/interrupt.h"
#include "platform/trace.h"

#include <QMap>
#include <QRegularExpression>
#include <QStringList>
#include <QUrl>

#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>

namespace
{

[[noreturn]] void Fail(const QString& message)
{
    throw EError(message, E_IMAP_ERROR);
}

// curl learned to send the LOGIN command on request ("AUTH=+LOGIN") in 8.2.0;
// older versions always pick SASL when the server offers a mechanism they know.
bool CurlHasLoginOption()
{
    return curl_version_info(CURLVERSION_NOW)->version_num >= 0x080200;
}

// An IMAP quoted string carries 7-bit characters only and no line breaks;
// anything else needs a literal, which curl cannot send for us.
bool FitsQuotedString(const QString& text)
{
    for (QChar c : text)
        if (c.unicode() == 0 || c.unicode() >= 0x80 || c == u'\r' || c == u'\n')
            return false;
    return true;
}

QString Quoted(const QString& text)
{
    QString out = QStringLiteral("\"");
    for (QChar c : text) {
        if (c == u'\\' || c == u'"')
            out += u'\\';
        out += c;
    }
    return out + u'"';
}

// "A001 LOGIN ..." and friends: the tag curl puts in front of each command.
const QRegularExpression TAGGED_LINE(QStringLiteral("^([A-Z][0-9]{3,}) +(\\S+)(.*)$"));
// The answer to SELECT names the mailbox's UID validity: UIDs kept from an
// earlier connection mean the same messages only while it stays the same.
const QRegularExpression UIDVALIDITY_LINE(
    QStringLiteral("^\\* OK \\[UIDVALIDITY ([0-9]+)\\]"), QRegularExpression::CaseInsensitiveOption);

std::function<void(const QString&)> EnvironmentTrace()
{
    if (!TraceEnabled(u"imap"))
        return {};
    return [](const QString& line) { std::fprintf(stderr, "imap: %s\n", line.toLocal8Bit().constData()); };
}

} // namespace

TImapTlsMode ImapTlsModeFromName(const QString& name)
{
    if (name == QStringLiteral("ImplicitTLS"))
        return TImapTlsMode::ImplicitTLS;
    if (name == QStringLiteral("ExplicitTLS"))
        return TImapTlsMode::ExplicitTLS;
    if (name == QStringLiteral("RequireTLS"))
        return TImapTlsMode::RequireTLS;
    return TImapTlsMode::NoTLSSupport;
}

struct TImapClient::Impl {
    TCurlHandle Curl;
    // Holds the connection between transfers (the handle's own pool when it ran curl_easy_perform).
    TCurlMultiHandle Multi;
    char ErrorBuffer[CURL_ERROR_SIZE] = {};
    QByteArray Body;
    QMap<QString, QString> Commands; // tag -> command word, for this transfer
    QString Refusal; // the first command the server refused in this transfer, with its answer
    QString RefusedCommand;
    bool Authenticated = false;
    // curl closes the connection after every failed transfer.
    bool Open = false;
    QByteArray LoginCommand; // below curl 8.2 only
    TCurlTcpConnect Tcp;
    TCurlActivity Activity;
    bool Silent = false; // the latest transfer was given up for silence
    quint32 UidValidity = 0; // of the mailbox selected last on this connection
    bool FetchSent = false; // the latest UID FETCH went out on the logged-in connection
    qint64 BodyLimit = 0; // bytes a transfer may deliver (0: no bound)
    bool Overflow = false; // the latest transfer went past BodyLimit
    qint64 Arrived = 0; // bytes the latest transfer delivered, those past the bound included
    bool FetchOverflow = false; // of the latest UID FETCH, kept across the log-in that follows it
    qint64 FetchArrived = 0;
    bool ExplicitTls = false; // tls=ExplicitTLS: a refused upgrade names the setting
    std::function<void(const QString&)> Trace;
    const TInterrupt* Interrupt = nullptr;

    ~Impl() { Close(); }

    // Sends LOGOUT on a connection still open.
    void Close()
    {
        Curl.reset();
        Multi.reset();
    }

    static size_t Write(char* data, size_t size, size_t count, void* self)
    {
        auto* d = static_cast<Impl*>(self);
        const qsizetype n = qsizetype(size * count);
        d->Arrived += n;
        // A short count ends the transfer: a stated size may lie, the bytes do not.
        if (d->BodyLimit > 0 && d->Body.size() + n > d->BodyLimit) {
            d->Overflow = true;
            return 0;
        }
        d->Body.append(data, n);
        return size * count;
    }

    static int Debug(CURL*, curl_infotype type, char* data, size_t size, void* self)
    {
        static_cast<Impl*>(self)->OnDebug(type, QByteArray(data, qsizetype(size)));
        return 0;
    }

    void OnDebug(curl_infotype type, const QByteArray& data)
    {
        Activity.Saw(type);
        switch (type) {
        case CURLINFO_TEXT:
            TraceLines(QStringLiteral("* "), QString::fromUtf8(data));
            break;
        case CURLINFO_HEADER_IN:
            for (const QString& line : QString::fromUtf8(data).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts)) {
                const auto m = TAGGED_LINE.match(line);
                const QString status = m.captured(2).toUpper();
                if (m.hasMatch() && Refusal.isEmpty()
                    && (status == QStringLiteral("NO") || status == QStringLiteral("BAD"))) {
                    RefusedCommand = Commands.value(m.captured(1));
                    Refusal = (m.captured(2) + m.captured(3)).trimmed();
                }
                const auto validity = UIDVALIDITY_LINE.match(line);
                if (validity.hasMatch())
                    UidValidity = validity.captured(1).toUInt();
                TraceLines(QStringLiteral("S: "), line);
            }
            break;
        case CURLINFO_HEADER_OUT:
            for (const QString& line : QString::fromUtf8(data).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts))
                TraceLines(QStringLiteral("C: "), MaskedCommand(line));
            break;
        case CURLINFO_DATA_IN:
            TraceLines(QStringLiteral("S: "), QStringLiteral("[%1 bytes]").arg(data.size()));
            break;
        default:
            break;
        }
    }

    // Hides credentials: the arguments of LOGIN and AUTHENTICATE, and the SASL
    // answers that follow AUTHENTICATE (untagged lines from the client).
    QString MaskedCommand(const QString& line)
    {
        const auto m = TAGGED_LINE.match(line);
        if (!m.hasMatch())
            return QStringLiteral("***");
        const QString command = m.captured(2).toUpper();
        Commands.insert(m.captured(1), command);
        if (command == QStringLiteral("LOGIN") || command == QStringLiteral("AUTHENTICATE"))
            return m.captured(1) + u' ' + m.captured(2) + QStringLiteral(" ***");
        return line;
    }

    void TraceLines(const QString& prefix, const QString& text)
    {
        if (!Trace)
            return;
        for (const QString& line : text.split(u'\n', Qt::SkipEmptyParts)) {
            const QString trimmed = line.trimmed();
            if (!trimmed.isEmpty())
                Trace(prefix + trimmed);
        }
    }

    // One transfer on the handle's connection.
    CURLcode Perform(const QString& url, const QByteArray& customRequest, bool forbidReuse)
    {
        Body.clear();
        Overflow = false;
        Arrived = 0;
        Commands.clear();
        Refusal.clear();
        RefusedCommand.clear();
        ErrorBuffer[0] = 0;
        Tcp.Error.clear();
        const QByteArray urlBytes = url.toUtf8();
        curl_easy_setopt(Curl.get(), CURLOPT_URL, urlBytes.constData());
        curl_easy_setopt(
            Curl.get(), CURLOPT_CUSTOMREQUEST, customRequest.isEmpty() ? nullptr : customRequest.constData());
        curl_easy_setopt(Curl.get(), CURLOPT_FORBID_REUSE, forbidReuse ? 1L : 0L);
        const auto code = CURLcode(PerformBounded(Multi.get(), Curl.get(), Interrupt ? Interrupt->Flag() : nullptr,
            &Activity, &Silent, Interrupt ? std::function<void()>([this] { Interrupt->Beat(); }) : nullptr));
        // The custom request holds the password below curl 8.2: do not leave it in the handle.
        curl_easy_setopt(Curl.get(), CURLOPT_CUSTOMREQUEST, nullptr);
        Open = code == CURLE_OK && !forbidReuse;
        return code;
    }

    // A refused command is reported as the server answered it; anything else in curl's own words.
    QString ErrorText(CURLcode code) const
    {
        if (!Refusal.isEmpty() && !RefusedCommand.isEmpty())
            return QStringLiteral("Сервер IMAP отклонил команду %1: %2").arg(RefusedCommand, Refusal);
        if (!Tcp.Error.isEmpty())
            return Tcp.Error;
        if (code == CURLE_USE_SSL_FAILED && ExplicitTls)
            return QStringLiteral("Сервер IMAP не предлагает STARTTLS, вход без шифрования не выполняется (пароль "
                                  "ушел бы открытым текстом); для соединения без шифрования укажите "
                                  "tls=NoTLSSupport в разделе [imap]");
        if (code == CURLE_ABORTED_BY_CALLBACK && Interrupt && Interrupt->Requested())
            return QStringLiteral("Обращение к серверу IMAP прервано: программа завершает работу");
        const QString text
            = ErrorBuffer[0] ? QString::fromUtf8(ErrorBuffer) : QString::fromUtf8(curl_easy_strerror(code));
        if (Silent)
            return QStringLiteral("Истекло время ожидания ответа сервера IMAP (%1 мс без данных)")
                .arg(Activity.TimeoutMs);
        if (code == CURLE_OPERATION_TIMEDOUT)
            return QStringLiteral("Истекло время ожидания ответа сервера IMAP: %1").arg(text);
        return text;
    }

    bool NewConnection() const
    {
        long connects = 0;
        curl_easy_getinfo(Curl.get(), CURLINFO_NUM_CONNECTS, &connects);
        return connects > 0;
    }

    // After the log-in every transfer must run on the logged-in connection: a new
    // one (curl reconnects when the server dropped the old one) is not logged in.
    void CheckSameConnection()
    {
        if (NewConnection()) {
            Authenticated = false;
            Fail(QStringLiteral("Соединение с сервером IMAP было разорвано"));
        }
    }

    // Logs in on a new connection; without a user name on the handle curl
    // connects (and upgrades) without logging in, and LOGIN is our own command.
    void LogIn(const QString& serverUrl)
    {
        Authenticated = false;
        const CURLcode code = Perform(serverUrl, LoginCommand.isEmpty() ? QByteArray("NOOP") : LoginCommand, false);
        if (code != CURLE_OK)
            Fail(ErrorText(code));
        Authenticated = true;
    }

    // A failed transfer closed the connection: log in again for the next one.
    void Reopen(const QString& serverUrl)
    {
        if (!Open)
            LogIn(serverUrl);
    }
    void RequireSession() const
    {
        if (!Authenticated)
            Fail(QStringLiteral("Нет соединения с сервером IMAP"));
    }

    // The end of a mailbox command: a refusal by the server (refused) keeps the
    // session usable and answers false; any other failure ends it with an error.
    bool Finish(CURLcode code, bool refused, const QString& serverUrl)
    {
        CheckSameConnection();
        if (code != CURLE_OK && refused) {
            Reopen(serverUrl);
            return false;
        }
        if (code != CURLE_OK)
            Fail(ErrorText(code));
        return true;
    }
};

TImapClient::TImapClient()
    : m_impl(std::make_unique<Impl>())
{ }

TImapClient::~TImapClient() = default;

bool TImapClient::Authenticated() const
{
    return m_impl->Authenticated;
}

namespace
{

QString HostForUrl(const QString& host)
{
    // Operators type host names and addresses; anything that could change the
    // meaning of the URL (path, query, user part, blanks) is refused.
    static const QRegularExpression valid(QStringLiteral("^[A-Za-z0-9._-]+$"));
    static const QRegularExpression ipv6(QStringLiteral("^\\[?[0-9A-Fa-f:.]+\\]?$"));
    if (valid.match(host).hasMatch())
        return host;
    if (host.contains(u':') && ipv6.match(host).hasMatch())
        return host.startsWith(u'[') ? host : u'[' + host + u']';
    Fail(QStringLiteral("Недопустимое имя сервера IMAP \"%1\"").arg(host));
}

QString ServerUrl(const TImapClient& c)
{
    const QString scheme = c.Tls == TImapTlsMode::ImplicitTLS ? QStringLiteral("imaps") : QStringLiteral("imap");
    return QStringLiteral("%1://%2:%3/").arg(scheme, HostForUrl(c.Host)).arg(c.Port);
}

QString MailboxUrl(const TImapClient& c, const QString& mailbox)
{
    return ServerUrl(c) + QString::fromLatin1(QUrl::toPercentEncoding(mailbox));
}

} // namespace

void TImapClient::Connect()
{
    Impl& d = *m_impl;
    d.Close();
    d.Authenticated = false;
    d.UidValidity = 0;
    if (!FitsQuotedString(Username) || !FitsQuotedString(Password))
        Fail(QStringLiteral("Имя пользователя или пароль IMAP содержат переводы строк или символы вне ASCII: "
                            "такие данные команда LOGIN здесь не передает"));
    const QString baseUrl = ServerUrl(*this);

    d.Trace = Trace ? Trace : EnvironmentTrace();
    d.Interrupt = Interrupt;
    d.Tcp.Cancel = Interrupt ? Interrupt->Flag() : nullptr;
    d.Curl.reset(curl_easy_init());
    d.Multi.reset(curl_multi_init());
    if (!d.Curl || !d.Multi)
        Fail(QStringLiteral("curl_easy_init failed"));
    CURL* curl = d.Curl.get();
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "imap,imaps");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, d.ErrorBuffer);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Impl::Write);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &d);
    // The dialogue is always watched: it gives the server's answer to a refused command.
    curl_easy_setopt(curl, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(curl, CURLOPT_DEBUGFUNCTION, &Impl::Debug);
    curl_easy_setopt(curl, CURLOPT_DEBUGDATA, &d);
    // curl's connect time-out spans TCP, TLS, greeting and STARTTLS here: the
    // TCP part gets its own short bound, the set-up as a whole the longer one.
    d.Tcp.TimeoutMs = ConnectTimeoutMs;
    d.Tcp.Activity = &d.Activity;
    d.Tcp.Install(curl);
    // Silence (TLS set-up, greeting, each command's answer with our own LOGIN,
    // a body that stops coming) is watched per transfer to the millisecond;
    // curl's own bounds, a second later, back that up where curl blocks by itself.
    d.Activity.TimeoutMs = TimeoutMs;
    SetBackupTimeouts(curl, ConnectTimeoutMs, TimeoutMs);
    // ExplicitTLS never falls back to a plain log-in either: the password would
    // go out in clear on every poll. A plain connection is NoTLSSupport, chosen.
    const bool startTls = Tls == TImapTlsMode::ExplicitTLS || Tls == TImapTlsMode::RequireTLS;
    curl_easy_setopt(curl, CURLOPT_USE_SSL, startTls ? long(CURLUSESSL_ALL) : long(CURLUSESSL_NONE));
    d.ExplicitTls = Tls == TImapTlsMode::ExplicitTLS;
    if (!CaFile.isEmpty())
        curl_easy_setopt(curl, CURLOPT_CAINFO, CaFile.toLocal8Bit().constData());

    if (CurlHasLoginOption()) {
        curl_easy_setopt(curl, CURLOPT_USERNAME, Username.toUtf8().constData());
        curl_easy_setopt(curl, CURLOPT_PASSWORD, Password.toUtf8().constData());
        curl_easy_setopt(curl, CURLOPT_LOGIN_OPTIONS, "AUTH=+LOGIN");
        d.LoginCommand.clear();
    } else {
        d.LoginCommand = QStringLiteral("LOGIN %1 %2").arg(Quoted(Username), Quoted(Password)).toUtf8();
    }
    d.LogIn(baseUrl);
}

namespace
{

// The numbers of the untagged "* SEARCH" lines of an answer.
template <typename T> void ParseSearchLines(const QByteArray& body, QList<T>* numbers)
{
    for (const QString& line : QString::fromLatin1(body).split(u'\n')) {
        const QStringList words = line.trimmed().split(u' ', Qt::SkipEmptyParts);
        if (words.size() < 2 || words[0] != QStringLiteral("*") || words[1].toUpper() != QStringLiteral("SEARCH"))
            continue;
        for (qsizetype i = 2; i < words.size(); ++i) {
            bool ok = false;
            const qulonglong n = words[i].toULongLong(&ok);
            if (ok && n > 0 && n <= 0xFFFFFFFFull)
                numbers->append(T(n));
        }
    }
}

} // namespace

bool TImapClient::Search(const QString& mailbox, const QString& criteria, QList<int>* numbers)
{
    Impl& d = *m_impl;
    numbers->clear();
    d.RequireSession();
    const QString url = MailboxUrl(*this, mailbox) + u'?' + QString::fromLatin1(QUrl::toPercentEncoding(criteria));
    const CURLcode code = d.Perform(url, QByteArray(), false);
    if (!d.Finish(code, d.RefusedCommand == QStringLiteral("SEARCH"), ServerUrl(*this)))
        return false;
    ParseSearchLines(d.Body, numbers);
    return true;
}

bool TImapClient::Fetch(const QString& mailbox, int number, QByteArray* message)
{
    Impl& d = *m_impl;
    message->clear();
    d.RequireSession();
    const CURLcode code
        = d.Perform(MailboxUrl(*this, mailbox) + QStringLiteral("/;MAILINDEX=%1").arg(number), QByteArray(), false);
    if (!d.Finish(code, d.RefusedCommand == QStringLiteral("FETCH"), ServerUrl(*this)))
        return false;
    *message = d.Body;
    return true;
}

bool TImapClient::SearchUids(const QString& mailbox, const QString& criteria, QList<quint32>* uids)
{
    Impl& d = *m_impl;
    uids->clear();
    d.RequireSession();
    // Our own command on the mailbox URL: curl selects the mailbox first and
    // hands the untagged answer lines to us.
    const CURLcode code = d.Perform(MailboxUrl(*this, mailbox), "UID SEARCH " + criteria.toUtf8(), false);
    if (!d.Finish(code, d.RefusedCommand == QStringLiteral("UID"), ServerUrl(*this)))
        return false;
    ParseSearchLines(d.Body, uids);
    return true;
}

bool TImapClient::FetchUid(const QString& mailbox, quint32 uid, QByteArray* message)
{
    Impl& d = *m_impl;
    message->clear();
    d.RequireSession();
    d.FetchSent = false;
    d.FetchOverflow = false;
    d.FetchArrived = 0;
    d.BodyLimit = MaxFetchBytes;
    const CURLcode code
        = d.Perform(MailboxUrl(*this, mailbox) + QStringLiteral("/;UID=%1").arg(uid), QByteArray(), false);
    d.BodyLimit = 0;
    d.FetchSent = !d.NewConnection() && d.Commands.values().contains(QStringLiteral("UID"));
    d.FetchOverflow = d.Overflow;
    d.FetchArrived = d.Arrived;
    if (d.FetchOverflow) {
        // curl closed the connection in the middle of the literal.
        d.Body.clear();
        d.CheckSameConnection();
        d.Reopen(ServerUrl(*this));
        return false;
    }
    // A UID the mailbox no longer holds gets an empty answer, which curl reports as "not found".
    const bool refused
        = d.RefusedCommand == QStringLiteral("UID") || (code == CURLE_REMOTE_FILE_NOT_FOUND && !d.Silent);
    if (!d.Finish(code, refused, ServerUrl(*this)))
        return false;
    *message = d.Body;
    return true;
}

bool TImapClient::SizeUid(const QString& mailbox, quint32 uid, qint64* size)
{
    Impl& d = *m_impl;
    *size = 0;
    d.RequireSession();
    const CURLcode code
        = d.Perform(MailboxUrl(*this, mailbox), QStringLiteral("UID FETCH %1 RFC822.SIZE").arg(uid).toUtf8(), false);
    if (!d.Finish(code, d.RefusedCommand == QStringLiteral("UID"), ServerUrl(*this)))
        return false;
    // "* 3 FETCH (UID 7 RFC822.SIZE 1234)": nothing at all for a UID that is gone.
    static const QRegularExpression sizeItem(
        QStringLiteral("RFC822\\.SIZE ([0-9]{1,18})"), QRegularExpression::CaseInsensitiveOption);
    const auto m = sizeItem.match(QString::fromLatin1(d.Body));
    if (!m.hasMatch())
        return false;
    *size = m.captured(1).toLongLong();
    return true;
}

bool TImapClient::FetchSent() const
{
    return m_impl->FetchSent;
}

bool TImapClient::FetchTooLarge() const
{
    return m_impl->FetchOverflow;
}

qint64 TImapClient::FetchedBytes() const
{
    return m_impl->FetchArrived;
}

quint32 TImapClient::UidValidity() const
{
    return m_impl->UidValidity;
}

bool TImapClient::MarkUnread(const QString& mailbox, quint32 uid, quint32 uidValidity)
{
    Impl& d = *m_impl;
    d.RequireSession();
    if (uidValidity != 0) {
        // curl selects the mailbox before our command: the answer tells whether the UID still holds.
        const CURLcode selected = d.Perform(MailboxUrl(*this, mailbox), "NOOP", false);
        d.CheckSameConnection();
        if (selected != CURLE_OK)
            Fail(d.ErrorText(selected));
        if (d.UidValidity != 0 && d.UidValidity != uidValidity)
            return false;
    }
    const CURLcode code = d.Perform(
        MailboxUrl(*this, mailbox), QStringLiteral("UID STORE %1 -FLAGS.SILENT (\\Seen)").arg(uid).toUtf8(), false);
    return d.Finish(code, d.RefusedCommand == QStringLiteral("UID"), ServerUrl(*this));
}

void TImapClient::Disconnect()
{
    Impl& d = *m_impl;
    d.Authenticated = false;
    if (!d.Curl)
        return;
    QString error;
    if (d.Open) {
        // With reuse forbidden curl closes the connection at the end of this
        // transfer, and closing an IMAP connection sends LOGOUT.
        const CURLcode code = d.Perform(ServerUrl(*this), QByteArray("NOOP"), true);
        if (code != CURLE_OK)
            error = d.ErrorText(code);
        else if (d.NewConnection())
            error = QStringLiteral("Соединение с сервером IMAP было разорвано");
    }
    d.Close();
    if (!error.isEmpty())
        Fail(error);
}
