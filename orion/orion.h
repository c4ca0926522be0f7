#pragma once

#include "common/skud.h"
#include "orion/IOrionPro.h"
#include "orion/orion_settings.h"

#include <QString>

#include <atomic>
#include <memory>
#include <optional>

class TAdditionalFields;
struct TGatewaySettings;
class TVisitor;
class TTransport;

// The adapter for the IOrionPro service: log-in and token upkeep, organisation
// lookups, person matching, vehicles and the execution of a whole request.
class TOrion : public TSkud
{
public:
    // The server and log-in from [orion]; AddInnToSkudOrg and AllowTimeType from [settings].
    TOrion(TLogManager* logManager, const TOrionSettings& settings, const TGatewaySettings& gateway);
    ~TOrion() override;

    bool Auth();
    int GetTokenLifeTime() const;
    // Renews the token: true when the server took it (or there is none yet);
    // false when it refused it or the call failed (logged), with TokenGood()
    // false. Never logs in again itself: that is the caller's decision.
    bool ExtendTokenExpiration();
    // Done or Refused (by the request's own checks): the request got its verdict
    // and may be deleted. Retry when there is none: no good token (Token scope),
    // no connection or a time-out (Connection), a SOAP fault or an unreadable
    // answer (Request), or refusals that turned out to be a token refusal: the
    // token is then marked not good (Token scope) and the caller logs in again.
    TRequestResult Execute(TZayavka* zayavka) override;

    // A token from the last log-in or renewal that the server took; false
    // before the first log-in and after a failed renewal, until a log-in succeeds.
    bool TokenGood() const { return m_tokenGood; }

    TAdditionalFields* AdditionalFields = nullptr;
    NS_IOrionPro::TCompany* ParentCompany = nullptr;
    QString Username;
    QString Password;
    QString AuthToken;
    int TokenLifeTime = 300;
    bool SearchPersonalDataOnlyByExternalId = false;
    bool AddInnToSkudOrg = false;
    bool UseDepartmensAsCompanies = true;
    QString ParentCompanyName;
    QString AllowTimeType;
    QString WSDLStr;
    // [orion] endpoint_url: when not empty, calls go here instead of the WSDL's address.
    QString EndpointUrl;
    NS_IOrionPro::IOrionProPtr OrionSoap;
    THTTPRIO* HTTPRIO = nullptr;
    // Visitors added to the server since start (found ones not counted).
    int PersonsAdded = 0;
    // Seconds: [orion] connect_timeout and [orion] timeout.
    int ConnectTimeout = 30;
    int Timeout = 60;

private:
    friend class TOrionTestAccess;

    std::unique_ptr<NS_IOrionPro::TCompany> GetCompanyFromSkudByName(const QString& name);
    std::unique_ptr<NS_IOrionPro::TCompany> GetCompanyFromSkud(TVisitor* visitor);
    std::unique_ptr<NS_IOrionPro::TDepartment> GetDepartmentFromSkud(TVisitor* visitor);
    std::unique_ptr<NS_IOrionPro::TPosition> GetPositionFromSkud(TVisitor* visitor);
    // The person found or added; none when the server refused a call (logged).
    // Retry set when a call failed (logged): the visitor is not done.
    struct TPersonLookup {
        std::unique_ptr<NS_IOrionPro::TPersonData> Person;
        std::optional<TRequestResult> Retry;
        bool Added = false; // Person was added now, not found
    };
    TPersonLookup GetPersonDataFromSkud(TVisitor* visitor);
    // Execute without its request lines.
    TRequestResult ExecuteRequest(TZayavka* zayavka);
    // Execute's server calls, visitor by visitor; errors of the calls leave it.
    TRequestResult ExecuteVisitors(TZayavka* zayavka);
    std::unique_ptr<NS_IOrionPro::TPersonData> ExtractPersonData(TVisitor* visitor);
    std::unique_ptr<NS_IOrionPro::TCarData> GetTransportFromSkud(TTransport* transport);
    // Whether the line of a failed log-in needs attention (a new incident).
    bool LogInFailed(const QString& error);
    // Counts a call the server answered with Success false; whether the line of
    // that refusal needs attention. A server that has forgotten the token
    // refuses everything: the first refusal of a request asks whether the token
    // is still taken, and while it is not, the refusals are no news (the new
    // log-in that follows is).
    bool Refused();
    // Done, or the Retry of a token the server refused within the request (with its line).
    TRequestResult TokenRefusal();

    std::atomic<bool> m_tokenGood { false };
    int m_refusals = 0;
    // Within the request in hand: whether the token was checked after a
    // refusal, and the server's answer when it no longer took the token.
    bool m_tokenChecked = false;
    QString m_tokenRefusal;
    // Visitors of the request in hand added to the server, and found there.
    int m_added = 0;
    int m_found = 0;
};
