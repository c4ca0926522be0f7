#pragma once

#include "orion/IOrionPro.h"

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

struct sqlite3;

// The stand-in's SQLite database. Records are kept in their wire form (the
// element the service would send), beside the columns that are searched.
// Every statement is prepared; no SQL text is built from input.
// Not thread-safe: the server serialises the calls.
class TStandinStore
{
public:
    TStandinStore() = default;
    ~TStandinStore();
    TStandinStore(const TStandinStore&) = delete;
    TStandinStore& operator=(const TStandinStore&) = delete;

    // Opens (and on first use creates) the database; false with the reason.
    bool Open(const QString& path, QString* error);
    // Runs work in one transaction (start-up seeding).
    void Batch(const std::function<void()>& work);

    // Users and login tokens. Digests are compared without regard to letter case.
    void SetUser(const QString& name, const QString& md5Digest);
    bool CheckUser(const QString& name, const QString& md5Digest);
    QString NewToken(const QString& user, qint64 expiresMs);
    // True when the token exists and has not expired at nowMs.
    bool TokenValid(const QString& token, qint64 nowMs);
    void SetTokenExpiry(const QString& token, qint64 expiresMs);
    // Drops every token, as a restarted server does.
    void ForgetTokens();

    QList<NS_IOrionPro::TCompany> CompaniesByName(const QString& name);
    NS_IOrionPro::TCompany AddCompany(NS_IOrionPro::TCompany company);
    QList<NS_IOrionPro::TDepartment> DepartmentsByName(const QString& name);
    NS_IOrionPro::TDepartment AddDepartment(NS_IOrionPro::TDepartment department);
    QList<NS_IOrionPro::TPosition> PositionsByName(const QString& name);
    NS_IOrionPro::TPosition AddPosition(NS_IOrionPro::TPosition position);

    std::optional<NS_IOrionPro::TPersonData> PersonByExternalId(const QString& externalId);
    std::optional<NS_IOrionPro::TPersonData> PersonById(int id);
    QList<NS_IOrionPro::TPersonData> Persons();
    // Persons whose four fields equal these exactly, in Id order (an indexed search).
    QList<NS_IOrionPro::TPersonData> PersonsByName(
        const QString& lastName, const QString& firstName, const QString& middleName, const QString& documentNumber);
    NS_IOrionPro::TPersonData AddPerson(NS_IOrionPro::TPersonData person);

    // Adds the definitions that are missing; existing ones keep their Id and values.
    void DefineCustomFields(const QStringList& names);
    // Every defined field with the person's value (empty when never set), in Id order.
    QList<NS_IOrionPro::TPersonCustomField> PersonCustomFields(int personId);
    void SetCustomValue(int personId, int fieldId, const QString& value);

    QList<NS_IOrionPro::TCarData> Cars();
    std::optional<NS_IOrionPro::TCarData> CarById(int id);
    NS_IOrionPro::TCarData AddCar(NS_IOrionPro::TCarData car);
    // A link that exists already stays one link.
    void LinkPersonCar(int personId, int carId);
    QList<QPair<int, int>> PersonCars(); // (person Id, car Id)

    enum class EKind { Company, Department, Position, Person, Car };
    // Stored wire forms in Id order, for the dump: (Id, element text).
    QList<QPair<int, QString>> RawRecords(EKind kind);

private:
    bool Exec(const char* sql, QString* error);
    bool AddPersonalColumns(QString* error);

    sqlite3* m_db = nullptr;
};
