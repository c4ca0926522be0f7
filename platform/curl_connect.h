#pragma once

#include <QString>

#include <atomic>
#include <chrono>
#include <functional>

typedef void CURL;
typedef void CURLM;

// Bounds the TCP connect of a libcurl handle by itself. For the mail protocols
// CURLOPT_CONNECTTIMEOUT covers the whole set-up (TCP, TLS, greeting,
// STARTTLS), so it cannot give "reach the server quickly" and "the server may
// take its time to greet" at once; with this the handle connects its sockets
// here and curl takes them as already connected.
// When a byte last moved on a transfer. A transfer silent for longer than
// TimeoutMs is given up by PerformBounded, which shuts its socket down first:
// curl's own per-answer time-out, or taking the handle away mid-transfer,
// would end the exchange politely (LOGOUT, QUIT, the end of the message) and
// wait for that answer as long again.
struct TCurlActivity {
    int TimeoutMs = 30000;
    std::chrono::steady_clock::time_point Last = std::chrono::steady_clock::now();
    int Socket = -1; // the connection's socket, when TCurlTcpConnect made it
    void Touch() { Last = std::chrono::steady_clock::now(); }
    // Call from the handle's debug callback: bytes in or out count as movement.
    void Saw(int curlInfoType);
    bool Silent() const { return std::chrono::steady_clock::now() - Last > std::chrono::milliseconds(TimeoutMs); }
};

class TCurlTcpConnect
{
public:
    int TimeoutMs = 1000;
    // When set, a connect in progress gives up as soon as it turns true.
    const std::atomic<bool>* Cancel = nullptr;
    // Why the latest connect failed (empty when it did not): clearer than curl's generic text.
    QString Error;
    // Touched when a socket is connected: the silence bound starts there.
    TCurlActivity* Activity = nullptr;

    // Installs the socket callbacks on curl; this object must outlive every transfer of the handle.
    void Install(CURL* curl);
};

// curl's own time bounds for a mail transfer: the whole set-up may take the TCP
// bound plus the silence bound, and every later wait the silence bound, each a
// second later than PerformBounded gives up, so they only back it up where curl
// blocks by itself. Also keeps an idle connection's peer checked (TCP keep-alive).
void SetBackupTimeouts(CURL* curl, int connectTimeoutMs, int timeoutMs);

// curl_easy_perform that gives up soon after *cancel turns true
// (CURLE_ABORTED_BY_CALLBACK), or when activity has been silent too long
// (CURLE_OPERATION_TIMEDOUT, *silent set), dropping the connection without a
// goodbye. multi keeps the connection for the handle's next transfer (null: a
// multi handle for this transfer only). The other pointers may be null.
// beat, when set, is called on each turn of the loop (a few times a second).
int PerformBounded(CURLM* multi, CURL* curl, const std::atomic<bool>* cancel, TCurlActivity* activity, bool* silent,
    const std::function<void()>& beat = {});
