#pragma once

#include <QString>

#include <atomic>

typedef void CURL;

// Bounds the TCP connect of a libcurl handle by itself. For the mail protocols
// CURLOPT_CONNECTTIMEOUT covers the whole set-up (TCP, TLS, greeting,
// STARTTLS), so it cannot give "reach the server quickly" and "the server may
// take its time to greet" at once; with this the handle connects its sockets
// here and curl takes them as already connected.
class TCurlTcpConnect
{
public:
    int TimeoutMs = 1000;
    // When set, a connect in progress gives up as soon as it turns true.
    const std::atomic<bool>* Cancel = nullptr;
    // Why the latest connect failed (empty when it did not): clearer than curl's generic text.
    QString Error;

    // Installs the socket callbacks on curl; this object must outlive every transfer of the handle.
    void Install(CURL* curl);
};

// curl_easy_perform that gives up (CURLE_ABORTED_BY_CALLBACK) soon after *cancel
// turns true, whatever the transfer is waiting for; plain curl_easy_perform without cancel.
int PerformCancellable(CURL* curl, const std::atomic<bool>* cancel);
