/*
 * Remembers which failures are already known, so that a lasting outage is reported as new only
 * once. Failed returns true when it opens an incident, and Works closes it. For causes other than
 * Request, Works also logs how long the outage lasted. Both containers are guarded by one mutex.
 */
#include "common/incidents.h"

#include "common/log_manager.h"

namespace
{

// Requests remembered with an incident of their own at most: the oldest is
// forgotten first (at worst it alerts once more).
constexpr qsizetype MAX_REQUEST_INCIDENTS = 10000;

QString RecoveryLine(TIncidentCause cause)
{
    return cause == TIncidentCause::Mailbox ? QStringLiteral("Связь с почтовым ящиком восстановлена после ")
                                            : QStringLiteral("Связь с сервером СКУД восстановлена после ");
}

} // namespace

// The renewal flag matters only for kinds not listed: a transport error during a renewal is still
// a Connection incident.
TIncidentCause IncidentCauseOf(TErrorKind kind, bool renewal)
{
    switch (kind) {
    case TErrorKind::Transport:
    case TErrorKind::Wsdl:
        return TIncidentCause::Connection;
    case TErrorKind::Aborted:
    case TErrorKind::NoToken:
    case TErrorKind::TokenRefused:
        return TIncidentCause::None;
    default:
        return renewal ? TIncidentCause::Renewal : TIncidentCause::Request;
    }
}

TIncidents::TIncidents(TLogManager* logManager)
    : m_log(logManager)
{ }

bool TIncidents::Failed(TIncidentCause cause, const QString& request)
{
    const std::lock_guard lock(m_mutex);
    switch (cause) {
    case TIncidentCause::None:
        return false;
    case TIncidentCause::Request:
        if (m_requests.contains(request))
            return false;
        if (m_requests.size() >= MAX_REQUEST_INCIDENTS) {
            // The values are rising serial numbers, so the smallest marks the request whose
            // incident was opened first. A repeated failure does not renew its number.
            auto oldest = std::min_element(m_requests.begin(), m_requests.end());
            m_requests.erase(oldest);
        }
        m_requests.insert(request, ++m_requestSerial);
        return true;
    default:
        // A repeat keeps the first start time, so the recovery line covers the whole outage.
        if (m_open.contains(cause))
            return false;
        m_open.insert(cause, TClock::now());
        return true;
    }
}

void TIncidents::Works(TIncidentCause cause, const QString& request)
{
    std::chrono::seconds down {};
    {
        // Lookup and removal share one lock, so of two threads reporting recovery only one logs
        // it. The block ends before the log is written, which keeps the mutex free meanwhile.
        const std::lock_guard lock(m_mutex);
        if (cause == TIncidentCause::Request) {
            m_requests.remove(request);
            return;
        }
        const auto open = m_open.constFind(cause);
        if (open == m_open.constEnd())
            return;
        down = std::chrono::duration_cast<std::chrono::seconds>(TClock::now() - *open);
        m_open.remove(cause);
    }
    if (m_log)
        m_log->WriteRecoveryToLog(RecoveryLine(cause) + Duration(down));
}

bool TIncidents::IsOpen(TIncidentCause cause) const
{
    const std::lock_guard lock(m_mutex);
    return m_open.contains(cause);
}

// Shows the two largest units and drops the rest: 3725 s gives "1 ч 2 мин", 125 s gives "2 мин 5
// с". A negative duration counts as 0.
QString TIncidents::Duration(std::chrono::seconds duration)
{
    const qint64 total = qMax<qint64>(0, duration.count());
    const qint64 hours = total / 3600;
    const qint64 minutes = total % 3600 / 60;
    const qint64 seconds = total % 60;
    if (hours > 0)
        return QStringLiteral("%1 ч %2 мин").arg(hours).arg(minutes);
    if (minutes > 0)
        return QStringLiteral("%1 мин %2 с").arg(minutes).arg(seconds);
    return QStringLiteral("%1 с").arg(seconds);
}

int TIncidents::OpenCount() const
{
    std::lock_guard lock(m_mutex);
    return int(m_open.size() + m_requests.size());
}
