/*
 * Plays the server side of the Orion Pro interface in memory, so that client code can be tested
 * without a network. Each operation goes through Call, which logs it, takes the next scripted
 * outcome for it and, only if that outcome is a plain answer and the token is known, runs the
 * operation's lambda on Store. Scripts can make an operation refuse, throw or succeed without a
 * result, and then Store is left untouched. Tests prepare Store with the Seed methods or directly,
 * and read the log and Store afterwards.
 */
#include "tests/support/fake_orion_pro.h"

#include "platform/error_names.h"
#include "platform/errors.h"

#include <algorithm>
#include <stdexcept>

using namespace NS_IOrionPro;

namespace
{

// A script for an operation the interface does not have is a typo in a test.
const QStringList OPERATIONS = {
    QStringLiteral("GetServiceInfo"),
    QStringLiteral("GetLoginToken"),
    QStringLiteral("ExtendTokenExpiration"),
    QStringLiteral("SearchCompany"),
    QStringLiteral("CreateCompany"),
    QStringLiteral("SearchDepartment"),
    QStringLiteral("CreateDepartment"),
    QStringLiteral("SearchPosition"),
    QStringLiteral("CreatePosition"),
    QStringLiteral("GetPersonByExternalId"),
    QStringLiteral("GetPersons"),
    QStringLiteral("AddPerson"),
    QStringLiteral("GetPersonCustomFields"),
    QStringLiteral("SetPersonCustomFieldValue"),
    QStringLiteral("GetCars"),
    QStringLiteral("AddCar"),
    QStringLiteral("AddPersonCar"),
};

// Result comes first among the template parameters because it cannot be deduced and is named by
// the caller, while Value follows from the argument. ServiceError keeps its default.
template <typename Result, typename Value> Result Ok(const Value& value)
{
    Result result;
    result.Success = true;
    result.OperationResult = value;
    return result;
}

template <typename Result> Result Refused(const TServiceError& error)
{
    Result result;
    result.Success = false;
    result.ServiceError = error;
    return result;
}

// A record the server creates: the one given (or an empty one) with a new id, stored.
template <typename Result, typename Record> Result Created(QList<Record>& records, const Record* given, int& lastId)
{
    // The copy keeps the caller's record unchanged, and an Id set by the caller is overwritten.
    // Names are not compared, so creating the same name twice stores two records, and a search
    // then returns both.
    Record record = given ? *given : Record();
    record.Id = ++lastId;
    records.append(record);
    return Ok<Result>(record);
}

// The records of a list whose Name is exactly name.
template <typename Record> QList<Record> Named(const QList<Record>& records, const QString& name)
{
    QList<Record> found;
    for (const Record& r : records)
        if (r.Name == name)
            found.append(r);
    return found;
}

// One "Key=Value" entry of a personal-data filter against a person; keys it
// does not know match every person.
bool Matches(const TPersonData& person, const QString& entry)
{
    // Cuts at the first "=", so a value may contain more of them. Without any "=", eq is -1 and
    // both key and value become the whole entry.
    const qsizetype eq = entry.indexOf(u'=');
    const QString key = entry.left(eq);
    const QString value = entry.mid(eq + 1);
    if (key == QStringLiteral("LastName"))
        return person.LastName == value;
    if (key == QStringLiteral("FirstName"))
        return person.FirstName == value;
    if (key == QStringLiteral("MiddleName"))
        return person.MiddleName == value;
    // The date is compared as text in day.month.year form with leading zeros, such as
    // "05.03.1990". A person with no date or an invalid one matches no BirthDate entry, not even
    // an empty one.
    if (key == QStringLiteral("BirthDate"))
        return person.BirthDate && person.BirthDate->isValid()
            && person.BirthDate->date().toString(QStringLiteral("dd.MM.yyyy")) == value;
    if (key == QStringLiteral("DocumentNumber"))
        return person.DocumentNumber == value;
    if (key == QStringLiteral("DocumentSerials"))
        return person.DocumentSerials == value;
    return true;
}

} // namespace

// Given by Call when an operation that needs a token gets one that is not in Store.Tokens.
const TServiceError TFakeOrionPro::UNKNOWN_TOKEN {
    QStringLiteral("InvalidToken"),
    QStringLiteral("Неизвестный токен"),
    QString(),
};

// A default outcome is the plain answer from Store. Queue it to let some calls through before or
// between scripted failures.
TFakeOrionPro::TOutcome TFakeOrionPro::Answer()
{
    return {};
}

TFakeOrionPro::TOutcome TFakeOrionPro::Refusal(const QString& code, const QString& description, const QString& inner)
{
    TOutcome o;
    o.Kind = TOutcome::TKind::Refuse;
    o.Error = { code, description, inner };
    return o;
}

// Reports success but leaves OperationResult at its default, for testing how a caller copes with a
// success that carries nothing.
TFakeOrionPro::TOutcome TFakeOrionPro::NoResult()
{
    TOutcome o;
    o.Kind = TOutcome::TKind::NoResult;
    return o;
}

// Fault and Cut both make the call throw and differ only in the error class: a SOAP fault here, an
// HTTP failure in Cut. The kind of the error is derived from that class name when it is thrown.
TFakeOrionPro::TOutcome TFakeOrionPro::Fault(const QString& message)
{
    return Throw(E_SOAP_FAULT, message);
}

TFakeOrionPro::TOutcome TFakeOrionPro::Cut(const QString& message)
{
    return Throw(E_SOAP_HTTP_EXCEPTION, message);
}

TFakeOrionPro::TOutcome TFakeOrionPro::Throw(const QString& className, const QString& message)
{
    TOutcome o;
    o.Kind = TOutcome::TKind::Throw;
    o.ClassName = className;
    o.Message = message;
    return o;
}

// Creates an empty script at the first use of a name. Next comes through here as well, so a new
// operation has to be added to OPERATIONS before Call can serve it.
TFakeOrionPro::TScript& TFakeOrionPro::ScriptOf(const QString& operation)
{
    if (!OPERATIONS.contains(operation))
        throw std::invalid_argument("TFakeOrionPro: no operation " + operation.toStdString());
    return m_scripts[operation];
}

// Appends behind what is already queued, and each entry serves one call. A count of zero or less
// adds nothing, though the operation name is still checked.
void TFakeOrionPro::Queue(const QString& operation, const TOutcome& outcome, int times)
{
    TScript& script = ScriptOf(operation);
    for (int i = 0; i < times; ++i)
        script.Queued.append(outcome);
}

// Replaces the earlier standing outcome but leaves the queue alone, so queued outcomes are still
// used up first, whichever was set first.
void TFakeOrionPro::Always(const QString& operation, const TOutcome& outcome)
{
    ScriptOf(operation).Standing = outcome;
}

// Drops queued and standing outcomes for all operations, which then answer from Store again. The
// call log and Store keep their contents.
void TFakeOrionPro::ResetScripts()
{
    m_scripts.clear();
}

// Queued outcomes go first, in order, then the standing one, then a plain answer. With Always set
// to a refusal and two Answer() entries queued, the first two calls reach Store and each later one
// is refused.
TFakeOrionPro::TOutcome TFakeOrionPro::Next(const QString& operation)
{
    TScript& script = ScriptOf(operation);
    if (!script.Queued.isEmpty())
        return script.Queued.takeFirst();
    return script.Standing.value_or(Answer());
}

QStringList TFakeOrionPro::CallNames() const
{
    QStringList names;
    for (const TCall& call : m_calls)
        names.append(call.Operation);
    return names;
}

// The shared path of all operations. A token of std::nullopt marks an operation that needs none;
// it is logged as an empty string and the token check is skipped. The answer lambda runs before
// Call returns, so it may capture the operation's arguments by reference.
template <typename Result, typename TStoreAnswer>
Result TFakeOrionPro::Call(
    const QString& operation, const std::optional<QString>& token, const QString& detail, TStoreAnswer answer)
{
    // Logged before the outcome is known, so calls that throw or are refused appear in the log
    // too.
    m_calls.append({ operation, token.value_or(QString()), detail });
    const TOutcome outcome = Next(operation);
    switch (outcome.Kind) {
    case TOutcome::TKind::Throw:
        throw EError(outcome.Message, outcome.ClassName, ErrorKindOfClass(outcome.ClassName));
    case TOutcome::TKind::Refuse:
        return Refused<Result>(outcome.Error);
    case TOutcome::TKind::NoResult: {
        Result result;
        result.Success = true;
        return result;
    }
    case TOutcome::TKind::Answer:
        break;
    }
    // Checked after the script, so a scripted refusal or exception wins even when the token is
    // unknown. A queued plain answer is used up even if the call is then refused here.
    if (token && !Store.Tokens.contains(*token))
        return Refused<Result>(UNKNOWN_TOKEN);
    return answer();
}

// ---- seeding ----------------------------------------------------------------------

int TFakeOrionPro::SeedCompany(const QString& name)
{
    TCompany c;
    // One counter numbers the records of all kinds, so a company and a car never get the same id
    // from it, and a test that mixes them up is noticed. Seeding bypasses Call: it needs no token,
    // is not logged and ignores scripts.
    c.Id = ++Store.LastId;
    c.Name = name;
    Store.Companies.append(c);
    return c.Id;
}

int TFakeOrionPro::SeedDepartment(const QString& name, int companyId)
{
    TDepartment d;
    d.Id = ++Store.LastId;
    d.Name = name;
    d.CompanyId = companyId;
    Store.Departments.append(d);
    return d.Id;
}

int TFakeOrionPro::SeedPosition(const QString& name)
{
    TPosition p;
    p.Id = ++Store.LastId;
    p.Name = name;
    Store.Positions.append(p);
    return p.Id;
}

// Taken by value, so the caller's person does not learn the new id; use the returned one.
int TFakeOrionPro::SeedPerson(TPersonData person)
{
    person.Id = ++Store.LastId;
    Store.Persons.append(person);
    return person.Id;
}

int TFakeOrionPro::SeedCar(const QString& number)
{
    TCarData car;
    car.Id = ++Store.LastId;
    car.Number = number;
    Store.Cars.append(car);
    return car.Id;
}

// Returns the earliest stored match, or null if there is none. The pointer leads into
// Store.Persons, so adding a person may invalidate it; copy the record if it is needed longer.
const TPersonData* TFakeOrionPro::FindPerson(const QString& externalId) const
{
    for (const TPersonData& p : Store.Persons)
        if (p.ExternalId == externalId)
            return &p;
    return nullptr;
}

// ---- the operations ---------------------------------------------------------------

TOperationResultServiceInfo TFakeOrionPro::GetServiceInfo()
{
    return Call<TOperationResultServiceInfo>(QStringLiteral("GetServiceInfo"), std::nullopt, QString(), [&] {
        TServiceInfo info;
        info.ServiceVersion = Store.ServiceVersion;
        return Ok<TOperationResultServiceInfo>(info);
    });
}

TOperationResultString TFakeOrionPro::GetLoginToken(const QString& Login, const QString& Md5Passw)
{
    return Call<TOperationResultString>(QStringLiteral("GetLoginToken"), std::nullopt, Login, [&] {
        // The login name has to match in any case, but an empty Store.PasswordDigest accepts every
        // password. Otherwise the digest is compared exactly, letter case included.
        if (Login != Store.Login || (!Store.PasswordDigest.isEmpty() && Md5Passw != Store.PasswordDigest))
            return Refused<TOperationResultString>(
                { QStringLiteral("LoginFailed"), QStringLiteral("Неверное имя пользователя или пароль"), QString() });
        // The counter makes each token different and grows only on a successful login. Earlier
        // tokens stay in the list, so a new login does not end the old ones; a test removes a
        // token from Store.Tokens to make it expire.
        const QString token = QStringLiteral("fake-token-%1-5f2c9a7e41d0").arg(++m_tokensIssued);
        Store.Tokens.append(token);
        return Ok<TOperationResultString>(token);
    });
}

// Returns the same token and changes nothing, as tokens here have no lifetime. Call has already
// refused an unknown one.
TOperationResultString TFakeOrionPro::ExtendTokenExpiration(const QString& Token)
{
    return Call<TOperationResultString>(
        QStringLiteral("ExtendTokenExpiration"), Token, QString(), [&] { return Ok<TOperationResultString>(Token); });
}

TOperationResultCompanies TFakeOrionPro::SearchCompany(const QString& Name, const QString& Token)
{
    return Call<TOperationResultCompanies>(QStringLiteral("SearchCompany"), Token, Name,
        [&] { return Ok<TOperationResultCompanies>(Named(Store.Companies, Name)); });
}

// The company may be null: the log then shows an empty name, and an empty record is stored with a
// new id.
TOperationResultCompany TFakeOrionPro::CreateCompany(const TCompany* Company, const QString& Token)
{
    return Call<TOperationResultCompany>(QStringLiteral("CreateCompany"), Token, Company ? Company->Name : QString(),
        [&] { return Created<TOperationResultCompany>(Store.Companies, Company, Store.LastId); });
}

TOperationResultDepartments TFakeOrionPro::SearchDepartment(const QString& Name, const QString& Token)
{
    return Call<TOperationResultDepartments>(QStringLiteral("SearchDepartment"), Token, Name,
        [&] { return Ok<TOperationResultDepartments>(Named(Store.Departments, Name)); });
}

TOperationResultDepartment TFakeOrionPro::CreateDepartment(const TDepartment* Department, const QString& Token)
{
    return Call<TOperationResultDepartment>(QStringLiteral("CreateDepartment"), Token,
        Department ? Department->Name : QString(),
        [&] { return Created<TOperationResultDepartment>(Store.Departments, Department, Store.LastId); });
}

TOperationResultPositions TFakeOrionPro::SearchPosition(const QString& Name, const QString& Token)
{
    return Call<TOperationResultPositions>(QStringLiteral("SearchPosition"), Token, Name,
        [&] { return Ok<TOperationResultPositions>(Named(Store.Positions, Name)); });
}

TOperationResultPosition TFakeOrionPro::CreatePosition(const TPosition* Position, const QString& Token)
{
    return Call<TOperationResultPosition>(QStringLiteral("CreatePosition"), Token,
        Position ? Position->Name : QString(),
        [&] { return Created<TOperationResultPosition>(Store.Positions, Position, Store.LastId); });
}

TOperationResultPersonData TFakeOrionPro::GetPersonByExternalId(
    const QString& ExternalId, bool /*WithoutPhoto*/, const QString& Token)
{
    return Call<TOperationResultPersonData>(QStringLiteral("GetPersonByExternalId"), Token, ExternalId, [&] {
        // Nobody with that identifier: success without a record.
        TOperationResultPersonData result;
        result.Success = true;
        if (const TPersonData* p = FindPerson(ExternalId))
            result.OperationResult = *p;
        return result;
    });
}

// Paging and the employee and visitor flags are ignored, so every match comes back at once. The
// filter is logged as one string joined with ";".
TOperationResultPersons TFakeOrionPro::GetPersons(bool /*WithoutPhoto*/, int /*Offset*/, int /*Count*/,
    const TStrings& Filter, bool /*IsEmployees*/, bool /*IsVisitors*/, const QString& Token)
{
    return Call<TOperationResultPersons>(QStringLiteral("GetPersons"), Token, Filter.join(u';'), [&] {
        TPersons found;
        // A person must satisfy all entries. An empty filter therefore returns everybody.
        for (const TPersonData& p : Store.Persons)
            if (std::all_of(Filter.begin(), Filter.end(), [&](const QString& e) { return Matches(p, e); }))
                found.append(p);
        return Ok<TOperationResultPersons>(found);
    });
}

TOperationResultPersonData TFakeOrionPro::AddPerson(const TPersonData* PersonData, const QString& Token)
{
    return Call<TOperationResultPersonData>(
        QStringLiteral("AddPerson"), Token, PersonData ? PersonData->ExternalId : QString(), [&] {
            TPersonData p = PersonData ? *PersonData : TPersonData();
            p.Id = ++Store.LastId;
            Store.Persons.append(p);
            return Ok<TOperationResultPersonData>(p);
        });
}

TOperationResultPersonCustomFields TFakeOrionPro::GetPersonCustomFields(int PersonId, const QString& Token)
{
    return Call<TOperationResultPersonCustomFields>(
        QStringLiteral("GetPersonCustomFields"), Token, QString::number(PersonId), [&] {
            TPersonCustomFields fields;
            // Field ids are positions counted from 1, so reordering CustomFieldNames renumbers
            // them. The value() lookups insert nothing: an unknown person gets every field with an
            // empty value.
            for (qsizetype i = 0; i < Store.CustomFieldNames.size(); ++i) {
                const QString& name = Store.CustomFieldNames[i];
                fields.append({ int(i) + 1, name, Store.CustomValues.value(PersonId).value(name) });
            }
            return Ok<TOperationResultPersonCustomFields>(fields);
        });
}

TOperationResultPersonCustomField TFakeOrionPro::SetPersonCustomFieldValue(
    int PersonId, const TPersonCustomField* Field, const QString& Token)
{
    // Built before Call, so a null field must be handled here as well as in the lambda.
    const QString detail = Field ? Field->Name + u'=' + Field->Value : QString();
    return Call<TOperationResultPersonCustomField>(QStringLiteral("SetPersonCustomFieldValue"), Token, detail, [&] {
        // The field is found by its name alone; the id it carries is not looked at. The person is
        // not checked either, so a value can be stored for an id that no person has.
        if (!Field || !Store.CustomFieldNames.contains(Field->Name))
            return Refused<TOperationResultPersonCustomField>(
                { QStringLiteral("NoField"), QStringLiteral("Нет такого поля"), QString() });
        Store.CustomValues[PersonId][Field->Name] = Field->Value;
        return Ok<TOperationResultPersonCustomField>(*Field);
    });
}

TOperationResultCars TFakeOrionPro::GetCars(const QString& Token)
{
    return Call<TOperationResultCars>(
        QStringLiteral("GetCars"), Token, QString(), [&] { return Ok<TOperationResultCars>(Store.Cars); });
}

TOperationResultCar TFakeOrionPro::AddCar(const TCarData* Car, const QString& Token)
{
    return Call<TOperationResultCar>(QStringLiteral("AddCar"), Token, Car ? Car->Number : QString(), [&] {
        TCarData car = Car ? *Car : TCarData();
        car.Id = ++Store.LastId;
        Store.Cars.append(car);
        return Ok<TOperationResultCar>(car);
    });
}

TOperationResultCar TFakeOrionPro::AddPersonCar(const TCarData* Car, const TPersonData* Person, const QString& Token)
{
    // Logged as car number, then person, such as "A1/E1", with "-" for a null record.
    const QString detail = (Car ? Car->Number : QStringLiteral("-")) + u'/' + (Person ? Person->ExternalId : "-");
    return Call<TOperationResultCar>(QStringLiteral("AddPersonCar"), Token, detail, [&] {
        if (!Car || !Person)
            return Refused<TOperationResultCar>(
                { QStringLiteral("NoRecord"), QStringLiteral("Нет транспортного средства или посетителя"), QString() });
        // The pair holds the person first and the car second, the reverse of the argument order.
        // Only the two ids are used, and they are not looked up in Store.
        const std::pair<int, int> link { Person->Id, Car->Id };
        // Linking the same pair again succeeds without a second entry, so a repeated call leaves
        // one link.
        if (!Store.PersonCars.contains(link))
            Store.PersonCars.append(link);
        TOperationResultCar result;
        result.Success = true;
        return result;
    });
}
