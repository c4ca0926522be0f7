#pragma once

#include "common/skud.h"
#include "orion/IOrionPro.h"
#include "orion/orion_settings.h"

#include <QString>

#include <memory>
#include <optional>

class TAdditionalFields;
class TIncidents;
class TOrionSession;
struct TGatewaySettings;
class TVisitor;
class TTransport;

// The adapter for the IOrionPro service, registering one request at a time:
// organisation lookups, person matching, custom fields and vehicles, over the
// interface and session it is handed. What it knows of a request lives only
// for the call.
class TOrion : public TSkud
{
public:
    // AddInnToSkudOrg and AllowTimeType come from [settings]; fields: the
    // catalogue of additional fields (null: none are written).
    TOrion(TLogManager* logManager, NS_IOrionPro::IOrionPro& soap, TOrionSession& session,
        const TGatewaySettings& gateway, TIncidents& incidents, const TAdditionalFields* fields);
    ~TOrion() override;

    // Done or Refused (by the request's own checks): the request got its verdict
    // and may be deleted. Retry when there is none: no good token (Token scope),
    // no connection or a time-out (Connection), a SOAP fault or an unreadable
    // answer (Request), or refusals that turned out to be a token refusal: the
    // session's token is then marked not good (Token scope) and the caller logs
    // in again. Each visitor's Outcome says whether it was added, found or refused.
    TRequestResult Execute(TZayavka* zayavka) override;

private:
    friend class TOrionTestAccess;

    // The state of the request in hand.
    struct TCall {
        const TZayavka* Zayavka = nullptr;
        // Whether the token was checked after a refusal, and the server's
        // answer when it no longer took the token.
        bool TokenChecked = false;
        QString TokenRefusal;
    };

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
    // GetPersonDataFromSkud without its guard: errors of the calls leave it.
    TPersonLookup FindOrAddPerson(TVisitor* visitor);
    // The person with the visitor's names, birth date and document; refused
    // set when the server refused the search (logged).
    std::unique_ptr<NS_IOrionPro::TPersonData> FindByPersonalData(TVisitor* visitor, bool& refused);
    // The server refused a call for this visitor: its outcome and line.
    void VisitorRefused(TVisitor* visitor, const QString& why);
    // The person's organisation (or department under the parent company) and position.
    void FillOrganisation(NS_IOrionPro::TPersonData& person, TVisitor* visitor);
    // Execute's server calls, visitor by visitor; errors of the calls leave it.
    TRequestResult ExecuteVisitors(TZayavka* zayavka);
    // One visitor's custom fields; false when they could not be read (logged).
    bool WriteCustomFields(TVisitor* visitor, const NS_IOrionPro::TPersonData& person);
    void LinkVehicles(TVisitor* visitor, const NS_IOrionPro::TPersonData& person);
    std::unique_ptr<NS_IOrionPro::TPersonData> ExtractPersonData(TVisitor* visitor);
    std::unique_ptr<NS_IOrionPro::TCarData> GetTransportFromSkud(TTransport* transport);
    // A call the server answered with Success false; whether the line of that
    // refusal needs attention. A server that has forgotten the token refuses
    // everything: the first refusal of a request asks whether the token is
    // still taken, and while it is not, the refusals are no news (the new
    // log-in that follows is).
    bool Refused();
    // Done, or the Retry of a token the server refused within the request (with its line).
    TRequestResult TokenRefusal();
    const QString& AuthToken() const;
    const TOrionSettings& Settings() const;

    NS_IOrionPro::IOrionPro& m_soap;
    TOrionSession& m_session;
    TIncidents& m_incidents;
    const TAdditionalFields* m_fields = nullptr;
    const bool m_addInnToSkudOrg;
    const QString m_allowTimeType;
    // Set only while Execute runs.
    TCall* m_call = nullptr;
};
