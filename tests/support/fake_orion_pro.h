#pragma once

#include "orion/IOrionPro.h"

#include <QHash>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <optional>
#include <utility>

// The access-control service in the test's own process, for the adapter's
// tests: a small store that answers as the server would (search after create
// finds the record), and a script per operation that makes a call refuse,
// fault, answer without its result or lose the connection instead. Every call
// is recorded in order with the token it carried.
class TFakeOrionPro : public NS_IOrionPro::IOrionPro
{
public:
    // What one call does.
    struct TOutcome {
        enum class TKind {
            Answer, // the store answers
            Refuse, // Success false with Error
            NoResult, // Success true without OperationResult
            Throw, // the channel throws EError(Message, ClassName)
        };
        TKind Kind = TKind::Answer;
        NS_IOrionPro::TServiceError Error;
        QString ClassName;
        QString Message;
    };
    static TOutcome Answer();
    static TOutcome Refusal(const QString& code, const QString& description, const QString& inner = QString());
    static TOutcome NoResult();
    // A SOAP fault (ESoapFault).
    static TOutcome Fault(const QString& message = QStringLiteral("Internal Server Error"));
    // The connection cut (ESOAPHTTPException, a transport error).
    static TOutcome Cut(const QString& message = QStringLiteral("Connection reset by peer"));
    // Any other error of the channel, by its class name (ESoapResponseError, EAborted, ...).
    static TOutcome Throw(const QString& className, const QString& message);

    // The next `times` calls of the operation take this outcome, before any
    // standing rule; outcomes queue in the order they are given.
    void Queue(const QString& operation, const TOutcome& outcome, int times = 1);
    // Every call of the operation takes this outcome once its queue is empty.
    void Always(const QString& operation, const TOutcome& outcome);
    // Every operation answers from the store again.
    void ResetScripts();

    struct TCall {
        QString Operation;
        QString Token; // empty for the calls that carry none
        QString Detail; // what was asked for: a name, an identifier, the filter, a field...
        bool operator==(const TCall&) const = default;
    };
    const QList<TCall>& Calls() const { return m_calls; }
    QStringList CallNames() const;
    void ClearCalls() { m_calls.clear(); }

    // The server's side. Ids are handed out from one counter.
    struct TStore {
        QString ServiceVersion = QStringLiteral("3.1.0");
        QString Login; // the log-in name it takes
        QString PasswordDigest; // the digest it takes; empty: any
        QStringList Tokens; // tokens it takes
        QList<NS_IOrionPro::TCompany> Companies;
        QList<NS_IOrionPro::TDepartment> Departments;
        QList<NS_IOrionPro::TPosition> Positions;
        QList<NS_IOrionPro::TPersonData> Persons;
        QStringList CustomFieldNames; // every person has these
        QMap<int, QMap<QString, QString>> CustomValues; // person Id -> field name -> value
        QList<NS_IOrionPro::TCarData> Cars;
        QList<std::pair<int, int>> PersonCars; // person Id, car Id
        int LastId = 1000;
    };
    TStore Store;

    int SeedCompany(const QString& name);
    int SeedDepartment(const QString& name, int companyId = 0);
    int SeedPosition(const QString& name);
    int SeedPerson(NS_IOrionPro::TPersonData person);
    int SeedCar(const QString& number);
    const NS_IOrionPro::TPersonData* FindPerson(const QString& externalId) const;
    // As after a restart: no token given so far is taken any more.
    void ForgetTokens() { Store.Tokens.clear(); }

    // What it answers for a token it does not take.
    static const NS_IOrionPro::TServiceError UNKNOWN_TOKEN;

    NS_IOrionPro::TOperationResultServiceInfo GetServiceInfo() override;
    NS_IOrionPro::TOperationResultString GetLoginToken(const QString& Login, const QString& Md5Passw) override;
    NS_IOrionPro::TOperationResultString ExtendTokenExpiration(const QString& Token) override;
    NS_IOrionPro::TOperationResultCompanies SearchCompany(const QString& Name, const QString& Token) override;
    NS_IOrionPro::TOperationResultCompany CreateCompany(
        const NS_IOrionPro::TCompany* Company, const QString& Token) override;
    NS_IOrionPro::TOperationResultDepartments SearchDepartment(const QString& Name, const QString& Token) override;
    NS_IOrionPro::TOperationResultDepartment CreateDepartment(
        const NS_IOrionPro::TDepartment* Department, const QString& Token) override;
    NS_IOrionPro::TOperationResultPositions SearchPosition(const QString& Name, const QString& Token) override;
    NS_IOrionPro::TOperationResultPosition CreatePosition(
        const NS_IOrionPro::TPosition* Position, const QString& Token) override;
    NS_IOrionPro::TOperationResultPersonData GetPersonByExternalId(
        const QString& ExternalId, bool WithoutPhoto, const QString& Token) override;
    NS_IOrionPro::TOperationResultPersons GetPersons(bool WithoutPhoto, int Offset, int Count,
        const NS_IOrionPro::TStrings& Filter, bool IsEmployees, bool IsVisitors, const QString& Token) override;
    NS_IOrionPro::TOperationResultPersonData AddPerson(
        const NS_IOrionPro::TPersonData* PersonData, const QString& Token) override;
    NS_IOrionPro::TOperationResultPersonCustomFields GetPersonCustomFields(int PersonId, const QString& Token) override;
    NS_IOrionPro::TOperationResultPersonCustomField SetPersonCustomFieldValue(
        int PersonId, const NS_IOrionPro::TPersonCustomField* Field, const QString& Token) override;
    NS_IOrionPro::TOperationResultCars GetCars(const QString& Token) override;
    NS_IOrionPro::TOperationResultCar AddCar(const NS_IOrionPro::TCarData* Car, const QString& Token) override;
    NS_IOrionPro::TOperationResultCar AddPersonCar(
        const NS_IOrionPro::TCarData* Car, const NS_IOrionPro::TPersonData* Person, const QString& Token) override;

private:
    struct TScript {
        QList<TOutcome> Queued;
        std::optional<TOutcome> Standing;
    };

    // Records the call, then answers as the operation's script says; the
    // store's answer (answer()) only when the script leaves it to the store
    // and the token, when the call carries one, is taken.
    template <typename Result, typename TStoreAnswer>
    Result Call(
        const QString& operation, const std::optional<QString>& token, const QString& detail, TStoreAnswer answer);
    TOutcome Next(const QString& operation);
    TScript& ScriptOf(const QString& operation);

    QHash<QString, TScript> m_scripts;
    QList<TCall> m_calls;
    int m_tokensIssued = 0;
};
