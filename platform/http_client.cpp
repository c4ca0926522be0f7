#include "platform/http_client.h"

#include "platform/curl_handle.h"
#include "platform/error_names.h"
#include "platform/errors.h"
#include "platform/interrupt.h"

#include <QUrl>

#include <curl/curl.h>

#include <cctype>
#include <chrono>

namespace
{

// Where the answer goes while it arrives.
struct TBodySink {
    THttpResponse Response;
    qint64 MaxBytes = 0; // 0: no limit
    bool TooLarge = false;
};

} // namespace

struct THttpClient::Impl {
    TCurlHandle Curl;
    // Runs the calls that may be interrupted and keeps their connection between
    // calls; after Curl, so it goes first.
    TCurlMultiHandle Multi;
    QString ErrorClass;
    char ErrorBuffer[CURL_ERROR_SIZE] = {};
    TBodySink Sink;
    TTraceSink Trace;
    long ConnectSeconds = 30;
    long StallSeconds = 60;
    long CallSeconds = 0;
    const TInterrupt* Interrupt = nullptr;
};

namespace
{

size_t OnBody(char* data, size_t size, size_t count, void* user)
{
    auto* sink = static_cast<TBodySink*>(user);
    const size_t n = size * count;
    // Taking less than given ends the transfer: an answer without end never
    // grows past the limit.
    if (sink->MaxBytes > 0 && qint64(sink->Response.Body.size() + n) > sink->MaxBytes) {
        sink->TooLarge = true;
        return 0;
    }
    sink->Response.Body.append(data, n);
    return n;
}

// Keeps the reason phrase of the last status line (after a "100 Continue" the final one).
size_t OnHeader(char* data, size_t size, size_t count, void* user)
{
    const size_t n = size * count;
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
            line.remove_suffix(1);
        const size_t first = line.find(' ');
        const size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
        auto* response = static_cast<THttpResponse*>(user);
        response->Reason = second == std::string_view::npos ? std::string() : std::string(line.substr(second + 1));
    }
    return n;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix)
{
    if (text.size() < prefix.size())
        return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    return true;
}

int OnDebug(CURL*, curl_infotype type, char* data, size_t size, void* user)
{
    const char* mark = nullptr;
    switch (type) {
    case CURLINFO_TEXT:
        mark = "* ";
        break;
    case CURLINFO_HEADER_IN:
        mark = "< ";
        break;
    case CURLINFO_HEADER_OUT:
        mark = "> ";
        break;
    default:
        return 0; // bodies are traced by the caller, which knows what to mask
    }
    auto* sink = static_cast<THttpClient::TTraceSink*>(user);
    std::string_view text(data, size);
    while (!text.empty()) {
        const size_t eol = text.find('\n');
        std::string_view line = text.substr(0, eol);
        text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
        while (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (line.empty())
            continue;
        std::string out = mark;
        if (StartsWithNoCase(line, "authorization:") || StartsWithNoCase(line, "proxy-authorization:")
            || StartsWithNoCase(line, "cookie:") || StartsWithNoCase(line, "set-cookie:")) {
            out += line.substr(0, line.find(':') + 1);
            out += " ***";
        } else {
            out += line;
        }
        (*sink)(out);
    }
    return 0;
}

// Runs on the calling thread about once a second, also while nothing moves.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    const auto* interrupt = static_cast<const TInterrupt*>(user);
    interrupt->Beat();
    return interrupt->Requested() ? 1 : 0;
}

// curl_easy_perform, but given up within about 100 ms of an interrupt: curl's
// own loop looks at the progress callback only about once a second while the
// server is silent. A transfer taken away unfinished closes its connection
// without a goodbye (HTTP has none to wait for).
CURLcode PerformInterruptible(CURLM* multi, CURL* curl, const TInterrupt& interrupt)
{
    constexpr int TURN_MS = 100;
    if (curl_multi_add_handle(multi, curl) != CURLM_OK)
        return CURLE_FAILED_INIT;
    CURLcode result = CURLE_ABORTED_BY_CALLBACK;
    for (int running = 1; !interrupt.Requested();) {
        if (curl_multi_perform(multi, &running) != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            break;
        }
        if (running == 0) {
            int left = 0;
            while (CURLMsg* message = curl_multi_info_read(multi, &left))
                if (message->msg == CURLMSG_DONE && message->easy_handle == curl)
                    result = message->data.result;
            break;
        }
        curl_multi_poll(multi, nullptr, 0, TURN_MS, nullptr);
    }
    curl_multi_remove_handle(multi, curl);
    return result;
}

EError Aborted(const std::string& url)
{
    return EError(QStringLiteral("Обращение к серверу прервано: программа завершает работу - URL: ") + DisplayUrl(url),
        E_ABORTED);
}

} // namespace

QString DisplayUrl(const std::string& url)
{
    const QUrl parsed(QString::fromStdString(url));
    return parsed.isValid() ? parsed.toDisplayString(QUrl::RemoveUserInfo) : QString::fromStdString(url);
}

THttpClient::THttpClient(const QString& errorClass)
    : m_impl(std::make_unique<Impl>())
{
    m_impl->ErrorClass = errorClass;
    m_impl->Curl.reset(curl_easy_init());
    if (!m_impl->Curl)
        throw EError(QStringLiteral("Не удалось создать соединение libcurl"), errorClass);
}

THttpClient::~THttpClient() = default;

void THttpClient::SetTrace(TTraceSink sink)
{
    m_impl->Trace = std::move(sink);
}

void THttpClient::SetInterrupt(const TInterrupt* interrupt)
{
    m_impl->Interrupt = interrupt;
}

void THttpClient::SetTimeouts(int connectSeconds, int stallSeconds)
{
    m_impl->ConnectSeconds = qMax(1, connectSeconds);
    m_impl->StallSeconds = qMax(1, stallSeconds);
}

int THttpClient::ConnectTimeout() const
{
    return int(m_impl->ConnectSeconds);
}

int THttpClient::StallTimeout() const
{
    return int(m_impl->StallSeconds);
}

void THttpClient::SetLimits(int callSeconds, qint64 maxBodyBytes)
{
    m_impl->CallSeconds = qMax(0, callSeconds);
    m_impl->Sink.MaxBytes = qMax<qint64>(0, maxBodyBytes);
}

THttpResponse THttpClient::Get(const std::string& url)
{
    CURL* curl = m_impl->Curl.get();
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    return Perform(url);
}

THttpResponse THttpClient::Post(
    const std::string& url, const std::string& body, const std::vector<std::string>& headers)
{
    CURL* curl = m_impl->Curl.get();
    TCurlSlist list;
    for (const std::string& h : headers)
        list.Append(h.c_str());
    // Without this curl waits for "100 Continue" before sending a larger body (a photo).
    list.Append("Expect:");
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list.get());
    THttpResponse response = Perform(url);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, nullptr);
    return response;
}

THttpResponse THttpClient::Perform(const std::string& url)
{
    CURL* curl = m_impl->Curl.get();
    const TInterrupt* interrupt = m_impl->Interrupt;
    if (interrupt && interrupt->Requested())
        throw Aborted(url);
    m_impl->Sink.Response = THttpResponse();
    m_impl->Sink.TooLarge = false;
    m_impl->ErrorBuffer[0] = '\0';
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, m_impl->ErrorBuffer);
    // The call may run on a thread other than main: no signals for DNS time-outs.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // libcurl waits for ever by default: a server that accepts and never answers
    // would hold the caller for good. A stall bound, not an overall one, so a
    // large answer that keeps arriving completes.
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, m_impl->ConnectSeconds);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, m_impl->StallSeconds);
    // On top of it an overall bound, so a trickle of a byte now and then cannot
    // hold the call for ever.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, m_impl->CallSeconds);
    // An announced length over the limit is refused before the body comes.
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(m_impl->Sink.MaxBytes));
    // A connection whose peer vanished without a word is noticed while idle.
    curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(curl, CURLOPT_TCP_KEEPIDLE, 30L);
    curl_easy_setopt(curl, CURLOPT_TCP_KEEPINTVL, 15L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &m_impl->Sink);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &m_impl->Sink.Response);
    if (m_impl->Trace) {
        curl_easy_setopt(curl, CURLOPT_DEBUGFUNCTION, OnDebug);
        curl_easy_setopt(curl, CURLOPT_DEBUGDATA, &m_impl->Trace);
        curl_easy_setopt(curl, CURLOPT_VERBOSE, 1L);
    } else {
        curl_easy_setopt(curl, CURLOPT_VERBOSE, 0L);
    }

    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, interrupt ? 0L : 1L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, interrupt ? &OnProgress : nullptr);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, const_cast<TInterrupt*>(interrupt));

    // Measured here to tell the overall bound from the stall bound. curl keeps
    // time by a clock of its own (CLOCK_MONOTONIC_RAW on Linux) that runs apart
    // from steady_clock while NTP slews it, so within 1 % of the bound counts.
    const auto started = std::chrono::steady_clock::now();
    if (interrupt && !m_impl->Multi)
        m_impl->Multi.reset(curl_multi_init());
    const CURLcode code = interrupt && m_impl->Multi ? PerformInterruptible(m_impl->Multi.get(), curl, *interrupt)
                                                     : curl_easy_perform(curl);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    if (code == CURLE_ABORTED_BY_CALLBACK && interrupt && interrupt->Requested())
        throw Aborted(url);
    if (code != CURLE_OK) {
        const char* text = m_impl->ErrorBuffer[0] ? m_impl->ErrorBuffer : curl_easy_strerror(code);
        QString message = QString::fromUtf8(text).trimmed();
        if ((code == CURLE_WRITE_ERROR && m_impl->Sink.TooLarge) || code == CURLE_FILESIZE_EXCEEDED)
            message
                = QStringLiteral("Ответ сервера больше предела %1 МБ").arg(double(m_impl->Sink.MaxBytes) / 1048576.0);
        else if (code == CURLE_OPERATION_TIMEDOUT && m_impl->CallSeconds > 0
            && elapsed * 100 >= std::chrono::seconds(m_impl->CallSeconds) * 99)
            message = QStringLiteral("Истекло общее время обращения к серверу (%1 с): %2")
                          .arg(m_impl->CallSeconds)
                          .arg(message);
        else if (code == CURLE_OPERATION_TIMEDOUT)
            message = QStringLiteral("Истекло время ожидания сервера (соединение - %1 с, без данных - %2 с): %3")
                          .arg(m_impl->ConnectSeconds)
                          .arg(m_impl->StallSeconds)
                          .arg(message);
        throw EError(message + QStringLiteral(" - URL: ") + DisplayUrl(url), m_impl->ErrorClass);
    }
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &m_impl->Sink.Response.Status);
    return std::move(m_impl->Sink.Response);
}
