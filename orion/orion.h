#pragma once

#include "common/skud.h"
#include "orion/IOrionPro.h"

#include <QString>

#include <memory>

class TAdditionalFields;
class TVisitor;
class TTransport;

// The adapter for the IOrionPro service: log-in and token upkeep, organisation
// lookups, person matching, vehicles and the execution of a whole request.
class TOrion : public TSkud {
public:
    explicit TOrion(TLogManager* logManager);
    ~TOrion() override;

    bool Auth();
    int GetTokenLifeTime() const;
    bool ExtendTokenExpiration();
    bool Execute(TZayavka* zayavka) override;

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
    NS_IOrionPro::IOrionProPtr OrionSoap;
    THTTPRIO* HTTPRIO = nullptr;

private:
    friend class TOrionTestAccess;

    std::unique_ptr<NS_IOrionPro::TCompany> GetCompanyFromSkudByName(const QString& name);
    std::unique_ptr<NS_IOrionPro::TCompany> GetCompanyFromSkud(TVisitor* visitor);
    std::unique_ptr<NS_IOrionPro::TDepartment> GetDepartmentFromSkud(TVisitor* visitor);
    std::unique_ptr<NS_IOrionPro::TPosition> GetPositionFromSkud(TVisitor* visitor);
    std::unique_ptr<NS_IOrionPro::TPersonData> GetPersonDataFromSkud(TVisitor* visitor);
    std::unique_ptr<NS_IOrionPro::TPersonData> ExtractPersonData(TVisitor* visitor);
    std::unique_ptr<NS_IOrionPro::TCarData> GetTransportFromSkud(TTransport* transport);
};

// The password digest the server expects: characters above U+007F become "?",
// MD5 of the bytes, 32 upper-case hexadecimal digits.
QString OrionPasswordDigest(const QString& password);
