#include "core/session.h"

#include "common/log_manager.h"
#include "orion/orion_session.h"

#include <QTimer>

#include <climits>

namespace
{

// The longest delay between log-in tries, unless the first one is longer.
constexpr int MAX_RETRY_DELAY_MS = 300000;

// A timer runs with a positive period only: a zero period would fire on every
// pass of the message loop. Periods beyond the timer's range are cut to it.
void ArmTimer(QTimer* timer, qint64 periodMs)
{
    if (periodMs <= 0) {
        timer->stop();
        return;
    }
    timer->start(int(qMin<qint64>(periodMs, INT_MAX)));
}

} // namespace

TSession::TSession(TOrionSession& orion, TLogManager& log, int firstRetryDelayMs, QObject* parent)
    : QObject(parent)
    , InitTimer(new QTimer(this))
    , ExtendTokenExpirationTimer(new QTimer(this))
    , m_orion(orion)
    , m_log(log)
    , m_firstRetryDelayMs(qMax(1, firstRetryDelayMs))
    , m_retryDelayMs(m_firstRetryDelayMs)
{
    InitTimer->setSingleShot(true);
    connect(InitTimer, &QTimer::timeout, this, &TSession::InitTimerTimer);
    connect(ExtendTokenExpirationTimer, &QTimer::timeout, this, &TSession::ExtendTokenExpirationTimerTimer);
    // The token is renewed a second early when its lifetime allows it.
    const int lifeTime = m_orion.GetTokenLifeTime();
    m_renewalPeriodMs = qint64(lifeTime) * 1000;
    if (lifeTime > 1000)
        m_renewalPeriodMs -= 1000;
}

void TSession::Start()
{
    InitTimer->start(0);
}

void TSession::Stop()
{
    InitTimer->stop();
    ExtendTokenExpirationTimer->stop();
    m_state = TState::Idle;
}

bool TSession::TokenGood() const
{
    return m_state == TState::Connected && m_orion.TokenGood();
}

QString TSession::Label(TState state)
{
    switch (state) {
    case TState::LoggingIn:
        return QStringLiteral("Идет подключение к серверу...");
    case TState::Connected:
        return QStringLiteral("Подключено");
    case TState::WaitingToRetry:
        return QStringLiteral("Ошибка подключения");
    case TState::Idle:
        break;
    }
    return QString();
}

void TSession::SetState(TState state)
{
    m_state = state;
    Q_EMIT StateChanged(state);
}

int TSession::NextRetryDelayMs()
{
    const int delay = m_retryDelayMs;
    m_retryDelayMs = qMin(m_retryDelayMs * 2, qMax(MAX_RETRY_DELAY_MS, m_firstRetryDelayMs));
    return delay;
}

void TSession::InitTimerTimer()
{
    LogIn();
}

void TSession::LogIn()
{
    ExtendTokenExpirationTimer->stop();
    SetState(TState::LoggingIn);
    if (m_orion.Auth()) {
        m_everConnected = true;
        m_retryDelayMs = m_firstRetryDelayMs;
        SetState(TState::Connected);
        ArmTimer(ExtendTokenExpirationTimer, m_renewalPeriodMs);
        return;
    }
    // Nobody is there to restart the gateway: the log-in is tried again.
    SetState(TState::WaitingToRetry);
    const int delay = NextRetryDelayMs();
    m_log.WriteToLog(QStringLiteral("Повторная попытка подключения к СКУД через %1 с").arg(delay / 1000), false);
    InitTimer->start(delay);
}

void TSession::ExtendTokenExpirationTimerTimer()
{
    if (m_state != TState::Connected)
        return;
    if (m_orion.ExtendTokenExpiration() && m_orion.TokenGood())
        return;
    // Refused, a fault, no answer: whether the server still takes the token is
    // unknown, and a new log-in is the one way to a token it does take.
    m_log.WriteToLog(QStringLiteral("Авторизуемся заново"), false);
    LogIn();
}

void TSession::CheckToken()
{
    if (m_state == TState::Connected && !m_orion.TokenGood())
        LogIn();
}
