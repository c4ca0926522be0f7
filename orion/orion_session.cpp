#include "orion/orion_session.h"

#include "common/incidents.h"
#include "common/log_manager.h"
#include "orion/orion_lookups.h"
#include "orion/password_digest.h"
#include "platform/errors.h"

using namespace NS_IOrionPro;

namespace
{

// The token is a credential: the log shows only enough of it to tell two
// log-ins apart.
QString MaskedToken(const QString& token)
{
    const QString head = token.size() >= 16 ? token.left(4) : QString();
    return head + QStringLiteral("... (%1 симв.)").arg(token.size());
}

} // namespace

TOrionSession::TOrionSession(IOrionPro& soap, const TOrionSettings& settings, TLogManager& log, TIncidents& incidents)
    : m_soap(soap)
    , m_settings(settings)
    , m_log(log)
    , m_incidents(incidents)
{ }

void TOrionSession::LogInFailed(const QString& line)
{
    // Every failed log-in is part of the connection's incident.
    m_log.WriteToLog(line, m_incidents.Failed(TIncidentCause::Connection));
}

bool TOrionSession::Auth()
{
    m_tokenGood = false;
    try {
        if (!LogIn())
            return false;
    } catch (const std::exception& e) {
        // A stop abandoning the log-in is nobody's incident.
        const bool stopped = ExceptionKind(e) == TErrorKind::Aborted;
        m_log.WriteToLog(QStringLiteral("Ошибка подключения к сервису СКУД через SOAP - ") + ExceptionText(e),
            !stopped && m_incidents.Failed(TIncidentCause::Connection));
        return false;
    }
    m_tokenGood = true;
    m_incidents.Works(TIncidentCause::Connection);
    return true;
}

bool TOrionSession::LogIn()
{
    // Which server the calls go to, once per log-in: a moved or unreachable
    // endpoint shows in the log before the first call fails.
    if (Rebind)
        m_log.WriteToLog(Rebind(), false);
    const TOperationResultServiceInfo info = m_soap.GetServiceInfo();
    if (!info.Success) {
        const TServiceError error = info.ServiceError.value_or(TServiceError());
        LogInFailed(QStringLiteral("Ошибка подключения к СКУД - код ошибки: ") + error.ErrorCode
            + QStringLiteral(", описание ошибки: ") + error.Description + QStringLiteral(", подробно: ")
            + error.InnerExceptionMessage);
        return false;
    }
    m_log.WriteToLog(
        QStringLiteral("Версия СКУД: ") + (info.OperationResult ? info.OperationResult->ServiceVersion : QString()),
        false);
    m_log.WriteToLog(QStringLiteral("Пользователь: ") + m_settings.Username, false);

    QString digest;
    try {
        digest = OrionPasswordDigest(m_settings.Password);
    } catch (const std::exception& e) {
        m_log.WriteToLog(QStringLiteral("Ошибка получения хэша MD5 - ") + ExceptionMessage(e), true);
    }
    const TOperationResultString login = m_soap.GetLoginToken(m_settings.Username, digest);
    if (!login.Success) {
        LogInFailed(QStringLiteral("Ошибка подключения к СКУД - ") + ServiceErrorText(login.ServiceError));
        return false;
    }
    m_token = login.OperationResult;
    m_log.WriteToLog(QStringLiteral("Токен авторизации: ") + MaskedToken(m_token), false);

    if (m_settings.UseDepartmensAsCompanies) {
        std::unique_ptr<TCompany> parent
            = FindOrCreateCompany(m_soap, &m_log, m_token, m_settings.ParentCompanyName, [] { return false; });
        if (!parent) {
            LogInFailed(QStringLiteral("Не удалось определить родительскую организацию для добавления подразделений"));
            return false;
        }
        m_parentCompany = *parent;
    }
    return true;
}

bool TOrionSession::ExtendTokenExpiration()
{
    if (m_token.isEmpty())
        return true;
    try {
        const TOperationResultString result = m_soap.ExtendTokenExpiration(m_token);
        m_tokenGood = result.Success;
        if (result.Success) {
            m_incidents.Works(TIncidentCause::Renewal);
            m_incidents.Works(TIncidentCause::Connection);
            return true;
        }
        // A refusal is what a server restarted meanwhile says: the new log-in mends it.
        m_log.WriteToLog(
            QStringLiteral("Ошибка продления токена авторизации - ") + ServiceErrorText(result.ServiceError), false);
        return false;
    } catch (const std::exception& e) {
        m_log.WriteToLog(QStringLiteral("Ошибка продления токена авторизации - ") + ExceptionText(e),
            m_incidents.Failed(IncidentCauseOf(ExceptionKind(e), true)));
        // Unknown whether the server still takes it: requests wait for the next renewal or log-in.
        m_tokenGood = false;
        return false;
    }
}
