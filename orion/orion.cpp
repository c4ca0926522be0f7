/*
 * Builds the adapter around collaborators it only refers to, so the interface, session, incidents
 * and field catalogue must outlive it; the token and service settings are asked of the session at
 * each use.
 */
#include "orion/orion.h"

#include "common/gateway_settings.h"
#include "orion/orion_session.h"

TOrion::TOrion(TLogManager* logManager, NS_IOrionPro::IOrionPro& soap, TOrionSession& session,
    const TGatewaySettings& gateway, TIncidents& incidents, const TAdditionalFields* fields)
    : TSkud(logManager)
    , m_soap(soap)
    , m_session(session)
    , m_incidents(incidents)
    , m_fields(fields)
    , m_addInnToSkudOrg(gateway.AddInnToSkudOrg)
    , m_allowTimeType(gateway.AllowTimeType)
{ }

TOrion::~TOrion() = default;

const QString& TOrion::AuthToken() const
{
    return m_session.AuthToken();
}

const TOrionSettings& TOrion::Settings() const
{
    return m_session.Settings();
}
