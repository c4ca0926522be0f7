#pragma once

#include <QObject>
#include <QString>

class QTimer;
class TLogManager;
class TOrionSession;

// The session with the access-control server, as one small state machine:
// log in at start; renew the token before it expires; any failed renewal
// (refused, SOAP fault, transport error, time-out) and a token the server
// stopped taking lead to a new log-in; a failed log-in is tried again after a
// growing delay (the first one doubling up to 5 minutes), never given up. The
// intakes take requests only while the session is Connected with a good token.
//
// Multi-threading note: lives on the core's thread; every call, its timers and
// the adapter's calls run there, one at a time.
class TSession : public QObject
{
    Q_OBJECT
public:
    enum class TState {
        Idle, // before the first log-in, and after Stop
        LoggingIn,
        Connected,
        WaitingToRetry, // a log-in failed: the next one is scheduled
    };

    TSession(TOrionSession& orion, TLogManager& log, int firstRetryDelayMs, QObject* parent = nullptr);

    // The first log-in, as soon as the core's message loop runs.
    void Start();
    // No log-in or renewal from now on.
    void Stop();

    TState State() const { return m_state; }
    // Requests may be sent: connected, with a token the server took.
    bool TokenGood() const;
    // The first log-in succeeded once (the manual open is allowed from then on).
    bool EverConnected() const { return m_everConnected; }
    // After a request: a token the server stopped taking is replaced by a new log-in at once.
    void CheckToken();
    // How often the token is renewed while connected: its lifetime, a second
    // early when the lifetime allows it; zero: never.
    qint64 RenewalPeriodMs() const { return m_renewalPeriodMs; }
    // The label text of the state: "Идет подключение к серверу...", "Подключено", "Ошибка подключения".
    static QString Label(TState state);

    QTimer* InitTimer = nullptr;
    QTimer* ExtendTokenExpirationTimer = nullptr;

Q_SIGNALS:
    void StateChanged(TSession::TState state);

private:
    void InitTimerTimer();
    void ExtendTokenExpirationTimerTimer();
    void LogIn();
    void SetState(TState state);
    int NextRetryDelayMs();

    TOrionSession& m_orion;
    TLogManager& m_log;
    TState m_state = TState::Idle;
    bool m_everConnected = false;
    const int m_firstRetryDelayMs;
    int m_retryDelayMs;
    qint64 m_renewalPeriodMs = 0;
};
