#include "common/incidents.h"

#include "common/log_manager.h"

TIncidents::TIncidents(TLogManager* logManager)
    : m_log(logManager)
{ }

bool TIncidents::Alert(TRetryScope scope, const QString& error, const QString& previous)
{
    const std::lock_guard lock(m_mutex);
    if (scope == TRetryScope::Connection) {
        if (m_connectionError.isEmpty())
            m_connectionSince = TClock::now();
        const bool news = error != m_connectionError;
        m_connectionError = error.isEmpty() ? QStringLiteral("?") : error;
        return news;
    }
    // A token the server stopped taking is mended by the new log-in that
    // follows at once; only a failing log-in is news, and it says so itself.
    if (scope == TRetryScope::Token)
        return false;
    const bool news = error != previous && error != m_requestError;
    m_requestError = error;
    return news;
}

void TIncidents::ConnectionBack()
{
    std::chrono::seconds down {};
    {
        const std::lock_guard lock(m_mutex);
        if (m_connectionError.isEmpty())
            return;
        m_connectionError.clear();
        down = std::chrono::duration_cast<std::chrono::seconds>(TClock::now() - m_connectionSince);
    }
    if (m_log)
        m_log->WriteToLog(QStringLiteral("Связь с сервером СКУД восстановлена после ") + Duration(down), true);
}

bool TIncidents::ConnectionDown() const
{
    const std::lock_guard lock(m_mutex);
    return !m_connectionError.isEmpty();
}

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
