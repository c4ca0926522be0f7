/*
 * Turns the outcome of a pass request into a final verdict or a retry with a reach. Failed()
 * classifies the exception, RetryScopeOf maps that kind to a scope, and Retry() stores both with
 * the error text. RequestRefusal stands apart: it yields only the reason text, in the form
 * Refused() takes.
 */
#include "common/request_result.h"

#include "common/log_manager.h"
#include "common/zayavka.h"
#include "platform/date_time.h"

TRetryScope RetryScopeOf(TErrorKind kind)
{
    // There is no default label, so compilers that warn about unhandled enumerators will point
    // here when a kind is added; until it is listed, it falls through to Request.
    switch (kind) {
    case TErrorKind::Transport:
    case TErrorKind::Wsdl:
    case TErrorKind::Aborted:
        return TRetryScope::Connection;
    case TErrorKind::NoToken:
    case TErrorKind::TokenRefused:
        return TRetryScope::Token;
    case TErrorKind::Fault:
    case TErrorKind::Request:
    case TErrorKind::Response:
    case TErrorKind::Data:
    case TErrorKind::File:
    case TErrorKind::Settings:
    case TErrorKind::Other:
        break;
    }
    return TRetryScope::Request;
}

TRequestResult::TRequestResult(TVerdict verdict, TRetryScope scope, const QString& text, TErrorKind kind)
    : m_verdict(verdict)
    , m_scope(scope)
    , m_text(text)
    , m_kind(kind)
{ }

TRequestResult TRequestResult::Done()
{
    // Scope and kind are fixed, so any two Done results compare equal.
    return TRequestResult(TVerdict::Done, TRetryScope::Request, QString());
}

TRequestResult TRequestResult::Refused(const QString& reason)
{
    return TRequestResult(TVerdict::Refused, TRetryScope::Request, reason);
}

TRequestResult TRequestResult::Retry(TRetryScope scope, const QString& error, TErrorKind kind)
{
    return TRequestResult(TVerdict::Retry, scope, error, kind);
}

TRequestResult TRequestResult::Failed(const std::exception& e)
{
    const TErrorKind kind = ExceptionKind(e);
    return Retry(RetryScopeOf(kind), ExceptionText(e), kind);
}

std::optional<QString> RequestRefusal(const TZayavka& zayavka, const QString& allowTimeType, TLogManager& log)
{
    QString refusal;
    // Checked before the date, so a request failing both tests is refused for its type.
    if (allowTimeType != QStringLiteral("all") && allowTimeType != zayavka.TimeType)
        refusal = QStringLiteral("Заявки с типом пропуска \"") + zayavka.PassType
            + QStringLiteral("\" в СКУД не передаются");
    else if (zayavka.PeriodTo < Today())
        refusal = QStringLiteral("Срок действия заявки (") + FormatDDMMYYYY(zayavka.PeriodTo)
            + QStringLiteral(") истек - в СКУД заявку не передаем");
    else
        return std::nullopt;
    log.WriteToLog(refusal, false);
    return refusal;
}
