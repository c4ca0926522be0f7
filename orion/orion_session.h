#pragma once

#include "orion/IOrionPro.h"
#include "orion/orion_settings.h"

#include <QString>

#include <functional>

class TIncidents;
class TLogManager;

// The adapter's side of the session with the access-control server: service
// information, the log-in token and its renewal, and the parent company that
// departments are created under. Writes the log-in's lines; a failure of the
// log-in is the connection's incident, a failing renewal the renewal's.
//
// Multi-threading note: used on the core's thread only.
class TOrionSession
{
public:
    TOrionSession(
        NS_IOrionPro::IOrionPro& soap, const TOrionSettings& settings, TLogManager& log, TIncidents& incidents);

    // Called before every log-in: reads where the calls go again and returns
    // the line saying so; unset: nothing is read or logged.
    std::function<QString()> Rebind;

    bool Auth();
    // Renews the token: true when the server took it (or there is none yet);
    // false when it refused it or the call failed (logged), with TokenGood()
    // false. Never logs in again itself: that is the caller's decision.
    bool ExtendTokenExpiration();
    int GetTokenLifeTime() const { return m_settings.TokenLifeTime; }

    // A token from the last log-in or renewal that the server took; false
    // before the first log-in and after a failed renewal, until a log-in succeeds.
    bool TokenGood() const { return m_tokenGood; }
    // A request found the server no longer takes the token: nothing is sent until the next log-in.
    void TokenRefused() { m_tokenGood = false; }
    const QString& AuthToken() const { return m_token; }
    const NS_IOrionPro::TCompany& ParentCompany() const { return m_parentCompany; }
    const TOrionSettings& Settings() const { return m_settings; }

private:
    // The log-in's calls; errors of the channel leave it.
    bool LogIn();
    void LogInFailed(const QString& line);

    NS_IOrionPro::IOrionPro& m_soap;
    const TOrionSettings m_settings;
    TLogManager& m_log;
    TIncidents& m_incidents;
    QString m_token;
    bool m_tokenGood = false;
    NS_IOrionPro::TCompany m_parentCompany;
};
