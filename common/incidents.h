#pragma once

#include "common/request_result.h"

#include <QString>

#include <chrono>
#include <mutex>

class TLogManager;

// One alert per incident: an error that is already known is logged without
// attention, so an outage mails the technicians once, not once per try.
// Errors of the connection (log-in, renewal, requests that could not reach the
// server) form one incident until the connection works again, which is
// announced with attention so the technicians learn the incident is over. A
// token refused is never news by itself (the log-in that follows is). Any
// other error of a request is news unless it is the one the request's previous
// attempt ended with, or the last one alerted. A different error is a new incident.
//
// Multi-threading note: safe from any thread.
class TIncidents
{
public:
    explicit TIncidents(TLogManager* logManager);

    // Whether a line about this error needs attention; remembers it.
    // previous: the error of the same request's previous attempt (empty: none).
    bool Alert(TRetryScope scope, const QString& error, const QString& previous = QString());
    // The connection works: ends a connection incident with the line
    // "Связь с сервером СКУД восстановлена после <duration>" (attention).
    void ConnectionBack();
    bool ConnectionDown() const;

    // "2 ч 5 мин", "3 мин 20 с", "15 с".
    static QString Duration(std::chrono::seconds duration);

private:
    using TClock = std::chrono::steady_clock;
    TLogManager* m_log = nullptr;
    mutable std::mutex m_mutex;
    QString m_connectionError; // empty: the connection works
    TClock::time_point m_connectionSince;
    QString m_requestError; // the last request error alerted
};
