#pragma once

#include "platform/errors.h"

#include <QString>

#include <exception>
#include <optional>

class TLogManager;
class TZayavka;

// What became of a request: a verdict (done, or refused as a whole) lets it go;
// without one it is to be tried again.
enum class TVerdict { Done, Refused, Retry };

// How far the error of a Retry reaches.
enum class TRetryScope {
    Request, // this request only: the next ones may go through
    Connection, // the connection: the next requests would fail the same way, the intake ends its round
    Token, // the login token: nothing goes through until the session has logged in again
};

// The scope of a Retry for an error of this kind: no server reached, no
// service description or a call abandoned reach the connection; a missing or
// refused token the token; a fault, an unreadable answer and anything else
// only the request.
TRetryScope RetryScopeOf(TErrorKind kind);

// The one result of TSkud::Execute.
class TRequestResult
{
public:
    static TRequestResult Done();
    // reason: what the request was refused for (the text logged).
    static TRequestResult Refused(const QString& reason);
    // error: the error as the intakes log it, "message (EClassName)".
    // kind: what failed, for the incident it belongs to.
    static TRequestResult Retry(TRetryScope scope, const QString& error, TErrorKind kind = TErrorKind::Other);
    // A Retry for the error: its scope from the error's kind, its text ExceptionText(e).
    static TRequestResult Failed(const std::exception& e);

    TVerdict Verdict() const { return m_verdict; }
    bool IsDone() const { return m_verdict == TVerdict::Done; }
    bool IsRefused() const { return m_verdict == TVerdict::Refused; }
    bool IsRetry() const { return m_verdict == TVerdict::Retry; }
    // Done or Refused: the request may go.
    bool HasVerdict() const { return m_verdict != TVerdict::Retry; }
    // A Retry whose error reaches beyond this request (Connection or Token scope).
    bool EndsRound() const { return IsRetry() && m_scope != TRetryScope::Request; }

    // Retry: how far its error reaches; Request for a verdict.
    TRetryScope Scope() const { return m_scope; }
    // Refused: the reason; empty otherwise.
    QString Reason() const { return IsRefused() ? m_text : QString(); }
    // Retry: the error text; empty otherwise.
    QString Error() const { return IsRetry() ? m_text : QString(); }
    // Retry: the kind of its error.
    TErrorKind Kind() const { return m_kind; }

    bool operator==(const TRequestResult&) const = default;

private:
    TRequestResult(TVerdict verdict, TRetryScope scope, const QString& text, TErrorKind kind = TErrorKind::Other);

    TVerdict m_verdict;
    TRetryScope m_scope;
    QString m_text;
    TErrorKind m_kind;
};

// The request's own checks, before anything is sent: the pass type against
// [settings] allow_time_type ("all": every type) and the validity date. Logs
// the refusal and returns its text; nullopt when the request may go.
std::optional<QString> RequestRefusal(const TZayavka& zayavka, const QString& allowTimeType, TLogManager& log);
