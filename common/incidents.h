#pragma once

#include "platform/errors.h"

#include <QMap>
#include <QString>

#include <chrono>
#include <mutex>

class TLogManager;

// What failed, which is what an incident is about (never the wording of the error).
enum class TIncidentCause {
    None, // no incident: a stop abandoned the call, or the token was refused (the new log-in says more)
    Connection, // the access-control server not reached, timing out, or the log-in failing
    Renewal, // the server failing to renew the login token
    Request, // one request failing for its own sake: its key names it
    Mailbox, // the mailbox not reached or not answering
};

// The cause of an error met while talking to the access-control server:
// transport and service description errors are the connection's; a stop or a
// token problem is none; anything else is the request's (or, during a
// renewal, the renewal's).
TIncidentCause IncidentCauseOf(TErrorKind kind, bool renewal = false);

// One alert per incident. The first failure of a cause opens its incident
// and its line carries attention (one mail); further failures of the same
// cause are written without attention; when the thing that failed works again
// the incident ends with one recovery line, which is mailed as well. Request
// incidents are keyed by the request (its source) and end silently with the
// request's verdict.
//
// Multi-threading note: safe from any thread.
class TIncidents
{
public:
    explicit TIncidents(TLogManager* logManager);

    // A failure of cause; true when it opens an incident (its line needs attention).
    bool Failed(TIncidentCause cause, const QString& request = QString());
    // The thing that failed works: a connection, renewal or mailbox incident
    // ends with its recovery line; a request's is forgotten.
    void Works(TIncidentCause cause, const QString& request = QString());
    bool IsOpen(TIncidentCause cause) const;
    // Incidents open now, those of single requests included.
    int OpenCount() const;

    // "2 ч 5 мин", "3 мин 20 с", "15 с".
    static QString Duration(std::chrono::seconds duration);

private:
    using TClock = std::chrono::steady_clock;
    TLogManager* m_log = nullptr;
    mutable std::mutex m_mutex;
    // Open incidents by cause, with the moment each began.
    QMap<TIncidentCause, TClock::time_point> m_open;
    // Requests with an open incident of their own; bounded, the oldest go first.
    QMap<QString, qint64> m_requests;
    qint64 m_requestSerial = 0;
};
