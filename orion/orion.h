#pragma once

#include "common/skud.h"
#include "orion/IOrionPro.h"
#include "orion/orion_settings.h"

#include <QString>

#include <atomic>
#include <exception>
#include <memory>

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
    bool ExtendTokenExpiration();
    // True: the request got its verdict and may be deleted (false: refused as a
    // whole by its own checks). Throws when there is no verdict - no connection,
    // a time-out, a SOAP fault, no good token, or a refusal that turned out to
    // be a token refusal - and the request is to be tried again later.
    bool Execute(TZayavka* zayavka) override;
    bool IsConnectionError(const std::exception& e) const override;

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
    std::unique_ptr<NS_IOrionPro::TPersonData> GetPersonDataFromSkud(TVisitor* visitor);
    std::unique_ptr<NS_IOrionPro::TPersonData> ExtractPersonData(TVisitor* visitor);
    std::unique_ptr<NS_IOrionPro::TCarData> GetTransportFromSkud(TTransport* transport);
    // Counts a call the server answered with Success false.
    void Refused() { ++m_refusals; }

    std::atomic<bool> m_tokenGood { false };
    int m_refusals = 0;
    // The error GetPersonDataFromSkud caught and logged; Execute raises it again.
    std::exception_ptr m_personError;
};
