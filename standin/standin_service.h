#pragma once

#include "orion/IOrionPro.h"

#include <QString>

class TStandinStore;

// The behaviour of the 17 operations on the store, on typed records.
// Every operation but GetServiceInfo and GetLoginToken first checks the token.
// Not thread-safe: the server serialises the calls.
class TStandinService
{
public:
    TStandinService(TStandinStore& store, int tokenLifetimeSeconds);

    NS_IOrionPro::TOperationResultServiceInfo GetServiceInfo();
    NS_IOrionPro::TOperationResultString GetLoginToken(const QString& Login, const QString& Md5Passw);
    NS_IOrionPro::TOperationResultString ExtendTokenExpiration(const QString& Token);
    NS_IOrionPro::TOperationResultCompanies SearchCompany(const QString& Name, const QString& Token);
    NS_IOrionPro::TOperationResultCompany CreateCompany(const NS_IOrionPro::TCompany* Company, const QString& Token);
    NS_IOrionPro::TOperationResultDepartments SearchDepartment(const QString& Name, const QString& Token);
    NS_IOrionPro::TOperationResultDepartment CreateDepartment(
        const NS_IOrionPro::TDepartment* Department, const QString& Token);
    NS_IOrionPro::TOperationResultPositions SearchPosition(const QString& Name, const QString& Token);
    NS_IOrionPro::TOperationResultPosition CreatePosition(
        const NS_IOrionPro::TPosition* Position, const QString& Token);
    NS_IOrionPro::TOperationResultPersonData GetPersonByExternalId(
        const QString& ExternalId, bool WithoutPhoto, const QString& Token);
    NS_IOrionPro::TOperationResultPersons GetPersons(bool WithoutPhoto, int Offset, int Count,
        const NS_IOrionPro::TStrings& Filter, bool IsEmployees, bool IsVisitors, const QString& Token);
    NS_IOrionPro::TOperationResultPersonData AddPerson(
        const NS_IOrionPro::TPersonData* PersonData, const QString& Token);
    NS_IOrionPro::TOperationResultPersonCustomFields GetPersonCustomFields(int PersonId, const QString& Token);
    NS_IOrionPro::TOperationResultPersonCustomField SetPersonCustomFieldValue(
        int PersonId, const NS_IOrionPro::TPersonCustomField* Field, const QString& Token);
    NS_IOrionPro::TOperationResultCars GetCars(const QString& Token);
    NS_IOrionPro::TOperationResultCar AddCar(const NS_IOrionPro::TCarData* Car, const QString& Token);
    NS_IOrionPro::TOperationResultCar AddPersonCar(
        const NS_IOrionPro::TCarData* Car, const NS_IOrionPro::TPersonData* Person, const QString& Token);

    // The error a refused call carries.
    static NS_IOrionPro::TServiceError Error(const QString& code, const QString& description);

private:
    // Empty when the token is good; otherwise the error to answer with.
    std::optional<NS_IOrionPro::TServiceError> CheckToken(const QString& token);

    TStandinStore& m_store;
    int m_tokenLifetime;
};

// The person's text for a filter field ("LastName", "BirthDate" as DD.MM.YYYY, ...);
// nullopt for a field the filter does not know.
std::optional<QString> PersonFilterValue(const NS_IOrionPro::TPersonData& person, const QString& field);
