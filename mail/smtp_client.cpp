#include "mail/smtp_client.h"

#include "platform/curl_connect.h"
#include "platform/curl_handle.h"
#include "platform/trace.h"

#include <curl/curl.h>

#include <cstdio>
#include <cstring>
#include <memory>

namespace
{

struct TUpload {
    const QByteArray* Data = nullptr;
    qsizetype Position = 0;
};

size_t ReadMessage(char* buffer, size_t size, size_t count, void* user)
{
    auto* upload = static_cast<TUpload*>(user);
    const qsizetype left = upload->Data->size() - upload->Position;
    const qsizetype chunk = qMin(left, qsizetype(size * count));
    std::memcpy(buffer, upload->Data->constData() + upload->Position, size_t(chunk));
    upload->Position += chunk;
    return size_t(chunk);
}

// What the debug callback learns about the dialogue.
struct TDialogue {
    bool Trace = false;
    // The log-in belongs to sending, as with a mail client that authenticates
    // while it sends: a refused AUTH is a send failure, not worth a second connection.
    bool AuthSent = false;
    bool MailFromSent = false;
    // Between "AUTH" and the server's final reply, every line we send carries credentials.
    bool InAuth = false;
    bool QuitSent = false;
    QByteArray QuitReply; // the server's first line after QUIT

    TCurlActivity Activity;
};

void TraceLine(const char* direction, const QByteArray& text)
{
    std::fprintf(stderr, "smtp %s %s\n", direction, text.trimmed().constData());
}

int OnDebug(CURL*, curl_infotype type, char* data, size_t size, void* user)
{
    auto* dialogue = static_cast<TDialogue*>(user);
    const QByteArray text(data, qsizetype(size));
    dialogue->Activity.Saw(type);
    switch (type) {
    case CURLINFO_HEADER_OUT:
        if (text.startsWith("MAIL FROM"))
            dialogue->MailFromSent = true;
        if (text.startsWith("QUIT"))
            dialogue->QuitSent = true;
        if (text.startsWith("AUTH ")) {
            dialogue->InAuth = true;
            dialogue->AuthSent = true;
        }
        if (dialogue->Trace) {
            if (!dialogue->InAuth)
                TraceLine(">", text);
            else if (text.startsWith("AUTH "))
                TraceLine(">", "AUTH " + text.mid(5).trimmed().split(' ').value(0) + " ****");
            else
                TraceLine(">", "****");
        }
        break;
    case CURLINFO_HEADER_IN:
        // 334 asks for more credentials; any other code ends the exchange.
        if (dialogue->InAuth && !text.startsWith("334"))
            dialogue->InAuth = false;
        if (dialogue->QuitSent && dialogue->QuitReply.isEmpty())
            dialogue->QuitReply = text.trimmed();
        if (dialogue->Trace)
            TraceLine("<", text);
        break;
    case CURLINFO_TEXT:
        if (dialogue->Trace)
            TraceLine("*", text);
        break;
    default:
        break;
    }
    return 0;
}

QByteArray Angle(const QString& address)
{
    return "<" + address.toUtf8() + ">";
}

} // namespace

TSmtpClient::TResult TSmtpClient::Send(
    const QString& from, const QStringList& recipients, const QByteArray& message) const
{
    const TCurlHandle curl(curl_easy_init());
    if (!curl)
        return { TStage::Connecting, QStringLiteral("curl_easy_init failed"), {} };

    TCurlSlist rcpt;
    for (const QString& r : recipients)
        rcpt.Append(Angle(r).constData());

    QString host = Host;
    if (host.contains(u':') && !host.startsWith(u'['))
        host = u'[' + host + u']';
    const QByteArray url = "smtps://" + host.toUtf8() + ":" + QByteArray::number(Port);
    const QByteArray mailFrom = Angle(from);
    const QByteArray user = Username.toUtf8();
    const QByteArray password = Password.toUtf8();
    const QByteArray caFile = CaFile.toLocal8Bit();

    TUpload upload { &message, 0 };
    TDialogue dialogue;
    dialogue.Trace = TraceEnabled(u"smtp");
    char errorBuffer[CURL_ERROR_SIZE] = {};

    CURL* h = curl.get();
    curl_easy_setopt(h, CURLOPT_URL, url.constData());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
    // curl's connect time-out spans TCP, TLS, greeting, EHLO and AUTH: the TCP
    // part gets its own bound, and every later wait the silence bound, watched
    // here to the millisecond; curl's own bounds, a second later, only back
    // that up for the steps where curl blocks by itself.
    dialogue.Activity.TimeoutMs = TimeoutMs;
    TCurlTcpConnect tcp;
    tcp.TimeoutMs = ConnectTimeoutMs;
    tcp.Cancel = Cancel;
    tcp.Activity = &dialogue.Activity;
    tcp.Install(h);
    SetBackupTimeouts(h, ConnectTimeoutMs, TimeoutMs);
    if (!caFile.isEmpty())
        curl_easy_setopt(h, CURLOPT_CAINFO, caFile.constData());
    if (!user.isEmpty()) {
        curl_easy_setopt(h, CURLOPT_USERNAME, user.constData());
        curl_easy_setopt(h, CURLOPT_PASSWORD, password.constData());
    }
    curl_easy_setopt(h, CURLOPT_MAIL_FROM, mailFrom.constData());
    curl_easy_setopt(h, CURLOPT_MAIL_RCPT, rcpt.get());
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, ReadMessage);
    curl_easy_setopt(h, CURLOPT_READDATA, &upload);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, curl_off_t(message.size()));
    // The debug callback is how we tell connection failures from send failures;
    // curl calls it only in verbose mode. It prints nothing unless tracing is on.
    curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, OnDebug);
    curl_easy_setopt(h, CURLOPT_DEBUGDATA, &dialogue);
    // Each mail has a connection of its own, closed within the transfer: so the
    // goodbye (QUIT) and its answer pass the debug callback too.
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);

    bool silent = false;
    const auto code = CURLcode(PerformBounded(nullptr, h, Cancel, &dialogue.Activity, &silent));
    if (code == CURLE_OK) {
        TResult sent;
        if (!dialogue.QuitSent)
            sent.DisconnectError = QStringLiteral("команда QUIT не отправлена");
        else if (dialogue.QuitReply.isEmpty())
            sent.DisconnectError = QStringLiteral("нет ответа на QUIT");
        else if (!dialogue.QuitReply.startsWith("221"))
            sent.DisconnectError = QStringLiteral("ответ на QUIT: ") + QString::fromUtf8(dialogue.QuitReply);
        return sent;
    }
    QString error = errorBuffer[0] ? QString::fromUtf8(errorBuffer) : QString::fromUtf8(curl_easy_strerror(code));
    if (!tcp.Error.isEmpty())
        error = tcp.Error;
    else if (silent)
        error = QStringLiteral("Истекло время ожидания ответа сервера SMTP (%1 мс без данных)").arg(TimeoutMs);
    else if (code == CURLE_OPERATION_TIMEDOUT)
        error = QStringLiteral("Истекло время ожидания ответа сервера SMTP: %1").arg(error);
    else if (code == CURLE_ABORTED_BY_CALLBACK)
        error = QStringLiteral("Отправка прервана");
    return { dialogue.AuthSent || dialogue.MailFromSent ? TStage::Sending : TStage::Connecting, error, {} };
}
