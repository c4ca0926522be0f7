#pragma once

#include "platform/error_names.h"

#include <QString>

#include <functional>
#include <memory>
#include <string>
#include <vector>

class TInterrupt;

// One HTTP answer: status code, reason phrase of the status line, body bytes.
struct THttpResponse {
    long Status = 0;
    std::string Reason;
    std::string Body;
};

// Blocking HTTP over libcurl: the calling thread waits for the answer and no
// event loop runs meanwhile. One easy handle per client, so the connection is
// kept alive between requests, with TCP keep-alive on. Every wait is bounded:
// reaching the server by the connect time-out, and a transfer fails once no
// byte has moved for the stall time-out; when set, an overall time-out caps a
// call that keeps trickling, and a size limit cuts an answer that never ends.
// Not for concurrent use; different threads may use it one after another.
class THttpClient
{
public:
    // errorClass names the EError class of transport failures.
    explicit THttpClient(const QString& errorClass = E_HTTP_ERROR);
    ~THttpClient();
    THttpClient(const THttpClient&) = delete;
    THttpClient& operator=(const THttpClient&) = delete;

    // Any status is an answer; a failure to get one (refused connection, broken
    // transfer, time-out, bad URL) throws EError with libcurl's error text and the URL.
    THttpResponse Get(const std::string& url);
    THttpResponse Post(const std::string& url, const std::string& body, const std::vector<std::string>& headers);

    // Seconds; values below 1 are taken as 1. Defaults: 30 to connect, 60 without a byte.
    void SetTimeouts(int connectSeconds, int stallSeconds);
    int ConnectTimeout() const;
    int StallTimeout() const;
    // The whole call, in seconds, and the answer body, in bytes; 0 (the default)
    // is no limit. Past either the call fails with EError of the client's class.
    void SetLimits(int callSeconds, qint64 maxBodyBytes);

    // A stop requested on interrupt abandons the call in flight at once (EError
    // of class EAborted) and refuses new ones; transfers call its heartbeat.
    // Null: none. The object must outlive the client's calls.
    void SetInterrupt(const TInterrupt* interrupt);

    // Connection and header trace (never bodies) goes to this sink, one line per
    // call; lines carrying an Authorization or Cookie header are masked. Empty: off.
    using TTraceSink = std::function<void(const std::string& line)>;
    void SetTrace(TTraceSink sink);

private:
    THttpResponse Perform(const std::string& url);

    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// The URL as it may appear in a message: user name and password removed.
QString DisplayUrl(const std::string& url);
