#pragma once

// The access-control server's SOAP service IOrionPro, as the gateway calls it:
// the record types (namespace "urn:OrionProIntf"), the 17 operations the gateway
// uses (namespace "urn:OrionProIntf-IOrionPro") and the factory that binds the
// typed interface to a channel. Field order in every record is the wire order.

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

class THTTPRIO;

namespace NS_IOrionPro
{

// xsd:dateTime; absent when not set.
using TXSDateTime = std::optional<QDateTime>;

struct TServiceError {
    QString ErrorCode;
    QString Description;
    QString InnerExceptionMessage;
};

struct TServiceInfo {
    QString ServiceVersion;
    QString SoftwareVersion;
    QString SoftwareName;
    QString DatabaseVersion;
    TXSDateTime ServerTime;
};

struct TCompany {
    int Id = 0;
    QString Name;
    QString Address;
    QString Phone;
    int CompanyType = 0;
};

struct TDepartment {
    int Id = 0;
    QString Name;
    QString Description;
    int CompanyId = 0;
    int AccessLevelId = 0;
};

struct TPosition {
    int Id = 0;
    QString Name;
};

struct TCarData {
    int Id = 0;
    QString Model;
    QString Color;
    QString Number;
    int UserIndex = 0;
    QString Vin;
};

struct TPersonCustomField {
    int Id = 0;
    QString Name;
    QString Value;
};

struct TPersonData {
    int Id = 0;
    QString LastName;
    QString FirstName;
    QString MiddleName;
    TXSDateTime BirthDate;
    QString Company;
    QString Department;
    QString Position;
    int CompanyId = 0;
    int DepartmentId = 0;
    int PositionId = 0;
    QString TabNum;
    QString Phone;
    QString HomePhone;
    QString Address;
    QByteArray Photo;
    int AccessLevelId = 0;
    int Status = 0;
    int ContactIdIndex = 0;
    bool IsLockedDayCrossing = false;
    bool IsFreeShedule = false;
    QString ExternalId;
    QString AdditionalExternalId;
    bool IsInArchive = false;
    int DocumentType = 0;
    QString DocumentSerials;
    QString DocumentNumber;
    TXSDateTime DocumentIssueDate;
    TXSDateTime DocumentEndingDate;
    QString DocumentIsser;
    QString DocumentIsserCode;
    int Sex = 0;
    QString Birthplace;
    QString EmailList;
    TXSDateTime ArchivingTimeStamp;
    bool IsInBlackList = false;
    bool IsDismissed = false;
    QString BlackListComment;
    TXSDateTime ChangeTime;
    QString Itn;
    QString DismissedComment;
    int RoomId = 0;
    int ExitGroupId = 0;
    QString ExitGroup;
};

using TStrings = QStringList;
using TPersons = QList<TPersonData>;
using TCompanies = QList<TCompany>;
using TDepartments = QList<TDepartment>;
using TPositions = QList<TPosition>;
using TCars = QList<TCarData>;
using TPersonCustomFields = QList<TPersonCustomField>;

// Result records. A record payload is absent (nullopt) when the service sent none;
// a list payload that was absent reads as an empty list.
struct TOperationResultServiceInfo {
    bool Success = false;
    std::optional<TServiceInfo> OperationResult; // comes before the error part on the wire
    std::optional<TServiceError> ServiceError;
};
struct TOperationResultString {
    bool Success = false;
    std::optional<TServiceError> ServiceError;
    QString OperationResult;
};
struct TOperationResultCompanies {
    bool Success = false;
    std::optional<TServiceError> ServiceError;
    TCompanies OperationResult;
};
struct TOperationResultCompany {
    bool Success = false;
    std::optional<TServiceError> ServiceError;
    std::optional<TCompany> OperationResult;
};
struct TOperationResultDepartments {
    bool Success = false;
    std::optional<TServiceError> ServiceError;
    TDepartments OperationResult;
};
struct TOperationResultDepartment {
    bool Success = false;
    std::optional<TServiceError> ServiceError;
    std::optional<TDepartment> OperationResult;
};
struct TOperationResultPositions {
    bool Success = false;
    std::optional<TServiceError> ServiceError;
    TPositions OperationResult;
};
struct TOperationResultPosition {
    bool Success = false;
    std::optional<TServiceError> ServiceError;
    std::optional<TPosition> OperationResult;
};
struct TOperationResultPersonData {
    bool Success = false;
    std::optional<TServiceError> ServiceError;
    std::optional<TPersonData> OperationResult;
};
struct TOperationResultPersons {
    bool Success = false;
    std::optional<TServiceError> ServiceError;
    TPersons OperationResult;
};
struct TOperationResultPersonCustomFields {
    bool Success = false;
    std::optional<TServiceError> ServiceError;
    TPersonCustomFields OperationResult;
};
struct TOperationResultPersonCustomField {
    bool Success = false;
    std::optional<TServiceError> ServiceError;
    std::optional<TPersonCustomField> OperationResult;
};
struct TOperationResultCars {
    bool Success = false;
    std::optional<TServiceError> ServiceError;
    TCars OperationResult;
};
struct TOperationResultCar {
    bool Success = false;
    std::optional<TServiceError> ServiceError;
    std::optional<TCarData> OperationResult;
};

// The typed service interface. Every call blocks until the response is read.
// A failure of the channel (connection, HTTP, unreadable WSDL or response,
// SOAP fault) throws EError; a failure the service reports is an explicit
// Success false. An answer without "return" or Success, or with Success true
// but without the OperationResult its caller goes on with (every one but
// GetServiceInfo, ExtendTokenExpiration, GetPersonByExternalId,
// SetPersonCustomFieldValue and AddPersonCar), is unreadable: EError "ESoapResponseError".
// Record parameters are pointers: null is sent as an absent (nil) record.
class IOrionPro
{
public:
    virtual ~IOrionPro() = default;

    virtual TOperationResultServiceInfo GetServiceInfo() = 0;
    virtual TOperationResultString GetLoginToken(const QString& Login, const QString& Md5Passw) = 0;
    virtual TOperationResultString ExtendTokenExpiration(const QString& Token) = 0;
    virtual TOperationResultCompanies SearchCompany(const QString& Name, const QString& Token) = 0;
    virtual TOperationResultCompany CreateCompany(const TCompany* Company, const QString& Token) = 0;
    virtual TOperationResultDepartments SearchDepartment(const QString& Name, const QString& Token) = 0;
    virtual TOperationResultDepartment CreateDepartment(const TDepartment* Department, const QString& Token) = 0;
    virtual TOperationResultPositions SearchPosition(const QString& Name, const QString& Token) = 0;
    virtual TOperationResultPosition CreatePosition(const TPosition* Position, const QString& Token) = 0;
    virtual TOperationResultPersonData GetPersonByExternalId(
        const QString& ExternalId, bool WithoutPhoto, const QString& Token)
        = 0;
    virtual TOperationResultPersons GetPersons(bool WithoutPhoto, int Offset, int Count, const TStrings& Filter,
        bool IsEmployees, bool IsVisitors, const QString& Token)
        = 0;
    virtual TOperationResultPersonData AddPerson(const TPersonData* PersonData, const QString& Token) = 0;
    virtual TOperationResultPersonCustomFields GetPersonCustomFields(int PersonId, const QString& Token) = 0;
    virtual TOperationResultPersonCustomField SetPersonCustomFieldValue(
        int PersonId, const TPersonCustomField* Field, const QString& Token)
        = 0;
    virtual TOperationResultCars GetCars(const QString& Token) = 0;
    virtual TOperationResultCar AddCar(const TCarData* Car, const QString& Token) = 0;
    virtual TOperationResultCar AddPersonCar(const TCarData* Car, const TPersonData* Person, const QString& Token) = 0;
};

using IOrionProPtr = std::shared_ptr<IOrionPro>;

// Where the service describes itself when the settings file names no other
// place ([orion] def_wsdl).
inline const QString DEFAULT_WSDL_URL = QStringLiteral("http://127.0.0.1:8090/wsdl/IOrionPro");

// Binds the typed interface to a channel: the service's WSDL document at wsdl
// (an HTTP(S) URL, a file:// URL or a local path), and the calls go to the
// address it names, or to endpointUrl when that is not empty (the WSDL is then
// not read). A null channel makes one that the interface owns.
IOrionProPtr GetIOrionPro(const QString& wsdl, THTTPRIO* HTTPRIO = nullptr, const QString& endpointUrl = QString());

// The service error text of log lines: Description, " (код ошибки: ", ErrorCode, ") ",
// InnerExceptionMessage; an absent error counts as three empty fields.
QString ServiceErrorText(const std::optional<TServiceError>& error);

} // namespace NS_IOrionPro
