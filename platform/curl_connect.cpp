/*
 * Connects TCP sockets on behalf of a libcurl handle, under its own time bound and cancel flag,
 * and runs transfers through the multi interface so that they can be dropped when cancelled or
 * silent. Install has to come before the transfer, since it hooks in the callbacks that open and
 * close sockets. TCurlActivity ties the two halves together: the callbacks record the socket
 * there, traffic renews its time stamp, and PerformBounded reads both to decide when to give up
 * and what to shut down.
 */
#include "platform/curl_connect.h"

#include "platform/curl_handle.h"

#include <curl/curl.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

// Used for error texts. IPv6 addresses get brackets to keep the port apart, as in [::1]:993.
QString AddressText(const sockaddr* address)
{
    char host[INET6_ADDRSTRLEN] = {};
    if (address->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(address);
        inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
        return QStringLiteral("%1:%2").arg(QString::fromLatin1(host)).arg(ntohs(in->sin_port));
    }
    if (address->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
        inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
        return QStringLiteral("[%1]:%2").arg(QString::fromLatin1(host)).arg(ntohs(in6->sin6_port));
    }
    return QStringLiteral("?");
}

curl_socket_t OpenConnected(void* self, curlsocktype purpose, curl_sockaddr* address)
{
    auto* c = static_cast<TCurlTcpConnect*>(self);
    // Non-blocking, so that connect returns at once and the wait happens in poll, where it can be
    // bounded and cancelled.
    const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, address->protocol);
    // A socket for another purpose goes back unconnected; AlreadyConnected then answers OK for it,
    // and curl goes on as usual.
    if (fd < 0 || purpose != CURLSOCKTYPE_IPCXN)
        return fd < 0 ? CURL_SOCKET_BAD : fd;
    const QString peer = AddressText(&address->addr);
    auto fail = [&](const QString& error) {
        c->Error = error;
        ::close(fd);
        return CURL_SOCKET_BAD;
    };
    if (::connect(fd, &address->addr, address->addrlen) != 0) {
        if (errno != EINPROGRESS)
            return fail(
                QStringLiteral("Не удалось соединиться с %1: %2").arg(peer, QString::fromLocal8Bit(strerror(errno))));
        // The deadline is fixed before the loop, so slices and interrupted polls do not extend it:
        // with TimeoutMs 1000, a silent peer costs about ten polls of up to 100 ms.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(c->TimeoutMs);
        for (;;) {
            if (c->Cancel && c->Cancel->load())
                return fail(QStringLiteral("Соединение с %1 прервано").arg(peer));
            const auto left
                = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                      .count();
            if (left <= 0)
                return fail(
                    QStringLiteral("Превышено время ожидания соединения с %1 (%2 мс)").arg(peer).arg(c->TimeoutMs));
            // Short slices so that a cancel is noticed promptly.
            pollfd p { fd, POLLOUT, 0 };
            const int ready = ::poll(&p, 1, int(qMin<qint64>(left, 100)));
            if (ready < 0 && errno != EINTR)
                return fail(QString::fromLocal8Bit(strerror(errno)));
            if (ready > 0)
                break;
        }
        // Writable only means that the attempt has ended. SO_ERROR tells how: 0 for connected,
        // otherwise the errno value, such as ECONNREFUSED.
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
            error = errno;
        if (error != 0)
            return fail(
                QStringLiteral("Не удалось соединиться с %1: %2").arg(peer, QString::fromLocal8Bit(strerror(error))));
    }
    // Clears what an earlier failed address may have left, since curl can try several addresses of
    // a host in turn.
    c->Error.clear();
    if (c->Activity) {
        c->Activity->Touch();
        c->Activity->Socket = fd;
    }
    return fd;
}

int CloseSocket(void* self, curl_socket_t fd)
{
    auto* c = static_cast<TCurlTcpConnect*>(self);
    // Forgotten before the close, because the system may reuse the number and PerformBounded would
    // then shut down an unrelated descriptor. The comparison keeps a newer socket's entry when an
    // older one is closed.
    if (c->Activity && c->Activity->Socket == fd)
        c->Activity->Socket = -1;
    return ::close(fd);
}

int AlreadyConnected(void*, curl_socket_t, curlsocktype purpose)
{
    // Keeps curl from calling connect again on a socket that OpenConnected has already connected.
    return purpose == CURLSOCKTYPE_IPCXN ? CURL_SOCKOPT_ALREADY_CONNECTED : CURL_SOCKOPT_OK;
}

} // namespace

void TCurlTcpConnect::Install(CURL* curl)
{
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, &OpenConnected);
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(curl, CURLOPT_SOCKOPTFUNCTION, &AlreadyConnected);
    curl_easy_setopt(curl, CURLOPT_SOCKOPTDATA, nullptr);
    curl_easy_setopt(curl, CURLOPT_CLOSESOCKETFUNCTION, &CloseSocket);
    curl_easy_setopt(curl, CURLOPT_CLOSESOCKETDATA, this);
}

// Takes the type code of curl's debug callback. Curl's own informational text falls to the default
// branch, so its chatter does not postpone the silence time-out.
void TCurlActivity::Saw(int curlInfoType)
{
    switch (curlInfoType) {
    case CURLINFO_HEADER_IN:
    case CURLINFO_HEADER_OUT:
    case CURLINFO_DATA_IN:
    case CURLINFO_DATA_OUT:
    case CURLINFO_SSL_DATA_IN:
    case CURLINFO_SSL_DATA_OUT:
        Touch();
        break;
    default:
        break;
    }
}

namespace
{

int AbortWhenCancelled(void* cancel, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    // A non-zero answer makes curl end the transfer with CURLE_ABORTED_BY_CALLBACK.
    return static_cast<const std::atomic<bool>*>(cancel)->load() ? 1 : 0;
}

} // namespace

int PerformBounded(CURLM* sharedMulti, CURL* curl, const std::atomic<bool>* cancel, TCurlActivity* activity,
    bool* silent, const std::function<void()>& beat)
{
    if (silent)
        *silent = false;
    // Silence is counted from the start of this transfer, so idle time since the previous one does
    // not count against it.
    if (activity)
        activity->Touch();
    if (cancel) {
        // curl blocks inside a few steps (the end-of-data answer of SMTP): the
        // progress callback covers those, the loop below every other wait.
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &AbortWhenCancelled);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(cancel));
    }
    // Stays null when a shared multi is given, so the caller's multi is not cleaned up here. An
    // own multi is freed on return, after the handle has been removed from it.
    TCurlMultiHandle ownMulti(sharedMulti ? nullptr : curl_multi_init());
    CURLM* multi = sharedMulti ? sharedMulti : ownMulti.get();
    if (!multi)
        return CURLE_OUT_OF_MEMORY;
    curl_multi_add_handle(multi, curl);
    // This start value is what a cancel returns; silence, a finished transfer or a multi failure
    // replaces it.
    CURLcode result = CURLE_ABORTED_BY_CALLBACK;
    int running = 1;
    bool stopping = false;
    auto stopDeadline = std::chrono::steady_clock::now();
    for (;;) {
        if (beat)
            beat();
        // Checked only until the first reason to stop, so a cancel that comes after a silence
        // time-out does not change the result.
        if (!stopping) {
            if (cancel && cancel->load()) {
                stopping = true;
            } else if (activity && activity->Silent()) {
                stopping = true;
                result = CURLE_OPERATION_TIMEDOUT;
                if (silent)
                    *silent = true;
            }
            if (stopping) {
                // A dead socket makes curl fail at once, without a goodbye to wait for.
                if (activity && activity->Socket >= 0)
                    ::shutdown(activity->Socket, SHUT_RDWR);
                // Curl gets two more seconds of turns to notice the shutdown and finish by itself;
                // after that the loop ends regardless.
                stopDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
            }
        } else if (std::chrono::steady_clock::now() > stopDeadline) {
            break;
        }
        if (curl_multi_perform(multi, &running) != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            break;
        }
        if (!running) {
            int left = 0;
            // Once stopping, curl's own error is merely a consequence of the shutdown, so it must
            // not overwrite the reason already in result. Messages about other handles of a shared
            // multi are skipped.
            while (CURLMsg* message = curl_multi_info_read(multi, &left))
                if (!stopping && message->msg == CURLMSG_DONE && message->easy_handle == curl)
                    result = message->data.result;
            break;
        }
        // Returns early on socket activity and otherwise after 100 ms, so cancel, silence and beat
        // get their turn even when nothing arrives.
        curl_multi_poll(multi, nullptr, 0, 100, nullptr);
    }
    // Removed before it finished, the connection is closed as dead: no goodbye to wait for.
    curl_multi_remove_handle(multi, curl);
    return result;
}

void SetBackupTimeouts(CURL* curl, int connectTimeoutMs, int timeoutMs)
{
    // Rounds up to whole seconds and adds one: 30000 ms gives 31 s, and 1500 ms gives 3 s.
    const long backupSeconds = long((timeoutMs + 999) / 1000) + 1;
    // For example, 1000 ms to connect and 30000 ms of silence give 32000 ms.
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, long(connectTimeoutMs) + long(timeoutMs) + 1000L);
    curl_easy_setopt(curl, CURLOPT_SERVER_RESPONSE_TIMEOUT, backupSeconds);
    // Together with the next option, this ends a transfer that averages under one byte per second
    // for backupSeconds.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, backupSeconds);
    curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
}
