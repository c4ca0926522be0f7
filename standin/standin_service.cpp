/*
 * Carries out the operations on the store and wraps each outcome in a result with a Success flag.
 * Apart from GetServiceInfo and GetLoginToken, an operation first passes its token to CheckToken,
 * then checks its arguments, and only then touches records. A failed check returns at once through
 * Refused, so nothing has been written by then. GetLoginToken issues the token the others need,
 * and ExtendTokenExpiration prolongs it. Several operations make more than one store call and take
 * no lock of their own, so callers must let in one operation at a time, as the server does with
 * its service mutex.
 */
#include "standin/standin_service.h"

#include "standin/standin_store.h"

#include <QDateTime>

using namespace NS_IOrionPro;

namespace
{

const QString ERR_ARGUMENT = QStringLiteral("ArgumentNull");
const QString ERR_NOT_FOUND = QStringLiteral("NotFound");

// Counted from the UTC epoch, so token expiry doesn't shift with the local time zone.
qint64 NowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

// Works for any result type with Success and ServiceError. OperationResult keeps its default
// value, so a refusal carries no data.
template <class R> R Refused(const TServiceError& error)
{
    R result;
    result.Success = false;
    result.ServiceError = error;
    return result;
}

TServiceError MissingArgument(const char* name)
{
    return TStandinService::Error(ERR_ARGUMENT, QStringLiteral("Не задан параметр %1").arg(QLatin1String(name)));
}

TServiceError NotFound(const char* what, int id)
{
    return TStandinService::Error(
        ERR_NOT_FOUND, QStringLiteral("%1 с Id %2 не найден").arg(QLatin1String(what)).arg(id));
}

} // namespace

TStandinService::TStandinService(TStandinStore& store, int tokenLifetimeSeconds)
    : m_store(store)
    , m_tokenLifetime(tokenLifetimeSeconds)
{ }

// Also used by the server for forced refusals, which therefore have the same shape as real ones.
// The third field is left empty.
TServiceError TStandinService::Error(const QString& code, const QString& description)
{
    return TServiceError { code, description, QString() };
}

// An empty optional means the token is good, so callers read "if (auto error = ...)" as "refused".
// An empty token is refused without asking the store, and an unknown one gets the same answer as
// an expired one.
std::optional<TServiceError> TStandinService::CheckToken(const QString& token)
{
    if (!token.isEmpty() && m_store.TokenValid(token, NowMs()))
        return std::nullopt;
    return Error(QStringLiteral("InvalidToken"), QStringLiteral("Токен авторизации недействителен или истёк"));
}

// Asks for no token, so a client can call it before logging in. The time in the answer is taken at
// each call.
TOperationResultServiceInfo TStandinService::GetServiceInfo()
{
    TOperationResultServiceInfo result;
    result.Success = true;
    result.OperationResult = TServiceInfo { QStringLiteral("1.0.0"), QStringLiteral("1.0.0"),
        QStringLiteral("skud-standin"), QStringLiteral("1"), QDateTime::currentDateTime() };
    return result;
}

TOperationResultString TStandinService::GetLoginToken(const QString& Login, const QString& Md5Passw)
{
    // The password argument goes to the store as received, with no hashing here. One refusal
    // covers whatever made the check fail, so the client isn't told whether the name or the
    // password was wrong.
    if (!m_store.CheckUser(Login, Md5Passw))
        return Refused<TOperationResultString>(
            Error(QStringLiteral("InvalidCredentials"), QStringLiteral("Неверное имя пользователя или пароль")));
    TOperationResultString result;
    result.Success = true;
    // The lifetime is widened before multiplying: 900 seconds gives 900000 ms, but as a plain int
    // anything above 2147483 seconds would overflow.
    result.OperationResult = m_store.NewToken(Login, NowMs() + qint64(m_tokenLifetime) * 1000);
    return result;
}

TOperationResultString TStandinService::ExtendTokenExpiration(const QString& Token)
{
    // Only a token that is still valid can be extended; after expiry the client has to log in
    // again.
    if (auto error = CheckToken(Token))
        return Refused<TOperationResultString>(*error);
    // The new term counts from now and isn't added to the old one. With a lifetime of 900 seconds,
    // a token with 600 left has 900 afterwards, not 1500. The token text itself stays the same.
    m_store.SetTokenExpiry(Token, NowMs() + qint64(m_tokenLifetime) * 1000);
    TOperationResultString result;
    result.Success = true;
    result.OperationResult = Token;
    return result;
}

TOperationResultCompanies TStandinService::SearchCompany(const QString& Name, const QString& Token)
{
    if (auto error = CheckToken(Token))
        return Refused<TOperationResultCompanies>(*error);
    TOperationResultCompanies result;
    result.Success = true;
    // Finding nothing is no error: the answer is still a success, with an empty list.
    result.OperationResult = m_store.CompaniesByName(Name);
    return result;
}

TOperationResultCompany TStandinService::CreateCompany(const TCompany* Company, const QString& Token)
{
    if (auto error = CheckToken(Token))
        return Refused<TOperationResultCompany>(*error);
    // The token is checked first, so a call with a bad token and no company reports InvalidToken,
    // not ArgumentNull.
    if (!Company)
        return Refused<TOperationResultCompany>(MissingArgument("Company"));
    TOperationResultCompany result;
    result.Success = true;
    // The answer is the record as the store returns it, not the request echoed back.
    result.OperationResult = m_store.AddCompany(*Company);
    return result;
}

TOperationResultDepartments TStandinService::SearchDepartment(const QString& Name, const QString& Token)
{
    if (auto error = CheckToken(Token))
        return Refused<TOperationResultDepartments>(*error);
    TOperationResultDepartments result;
    result.Success = true;
    result.OperationResult = m_store.DepartmentsByName(Name);
    return result;
}

TOperationResultDepartment TStandinService::CreateDepartment(const TDepartment* Department, const QString& Token)
{
    if (auto error = CheckToken(Token))
        return Refused<TOperationResultDepartment>(*error);
    // Must come before the store call below, which dereferences the pointer.
    if (!Department)
        return Refused<TOperationResultDepartment>(MissingArgument("Department"));
    TOperationResultDepartment result;
    result.Success = true;
    result.OperationResult = m_store.AddDepartment(*Department);
    return result;
}

TOperationResultPositions TStandinService::SearchPosition(const QString& Name, const QString& Token)
{
    if (auto error = CheckToken(Token))
        return Refused<TOperationResultPositions>(*error);
    TOperationResultPositions result;
    result.Success = true;
    result.OperationResult = m_store.PositionsByName(Name);
    return result;
}

TOperationResultPosition TStandinService::CreatePosition(const TPosition* Position, const QString& Token)
{
    if (auto error = CheckToken(Token))
        return Refused<TOperationResultPosition>(*error);
    if (!Position)
        return Refused<TOperationResultPosition>(MissingArgument("Position"));
    TOperationResultPosition result;
    result.Success = true;
    result.OperationResult = m_store.AddPosition(*Position);
    return result;
}

// An unknown identifier is answered with success and no person, unlike the operations that take a
// person's Id, which refuse with NotFound. Callers have to look at OperationResult, not only at
// Success.
TOperationResultPersonData TStandinService::GetPersonByExternalId(
    const QString& ExternalId, bool WithoutPhoto, const QString& Token)
{
    if (auto error = CheckToken(Token))
        return Refused<TOperationResultPersonData>(*error);
    TOperationResultPersonData result;
    result.Success = true;
    // An empty identifier names nobody: empty ones are not unique.
    if (!ExternalId.isEmpty())
        result.OperationResult = m_store.PersonByExternalId(ExternalId);
    if (result.OperationResult && WithoutPhoto)
        result.OperationResult->Photo.clear();
    return result;
}

// Tells two cases apart: no value at all means the field name is unknown, while an empty string
// means a known field that isn't filled in. GetPersons relies on this to reject bad filters.
std::optional<QString> PersonFilterValue(const TPersonData& person, const QString& field)
{
    if (field == QLatin1String("LastName"))
        return person.LastName;
    if (field == QLatin1String("FirstName"))
        return person.FirstName;
    if (field == QLatin1String("MiddleName"))
        return person.MiddleName;
    // Dates are compared as text, so the filter must have leading zeros: "05.03.1990" can match,
    // "5.3.1990" can't. A person without a birth date yields an empty string and is found by
    // "BirthDate=".
    if (field == QLatin1String("BirthDate"))
        return person.BirthDate ? person.BirthDate->toString(QStringLiteral("dd.MM.yyyy")) : QString();
    if (field == QLatin1String("DocumentNumber"))
        return person.DocumentNumber;
    if (field == QLatin1String("DocumentSerials"))
        return person.DocumentSerials;
    if (field == QLatin1String("ExternalId"))
        return person.ExternalId;
    if (field == QLatin1String("TabNum"))
        return person.TabNum;
    return std::nullopt;
}

// Checks the whole filter and the paging numbers before reading any person, then takes candidates
// from the index or the full list, tests each against all conditions and cuts out the requested
// page.
TOperationResultPersons TStandinService::GetPersons(bool WithoutPhoto, int Offset, int Count, const TStrings& Filter,
    bool IsEmployees, bool IsVisitors, const QString& Token)
{
    Q_UNUSED(IsEmployees);
    Q_UNUSED(IsVisitors);
    if (auto error = CheckToken(Token))
        return Refused<TOperationResultPersons>(*error);
    QList<QPair<QString, QString>> conditions;
    for (const QString& entry : Filter) {
        // Split at the first "=", so the value may hold more of them: "LastName=A=B" looks for
        // "A=B" in LastName.
        const qsizetype eq = entry.indexOf(QLatin1Char('='));
        const QString field = eq < 0 ? entry : entry.left(eq);
        // The empty person serves only to test the field name. Since unknown names are refused
        // here, the dereference in the matching loop below has a value each time.
        if (eq < 0 || !PersonFilterValue(TPersonData(), field))
            return Refused<TOperationResultPersons>(
                Error(QStringLiteral("BadFilter"), QStringLiteral("Неверный элемент фильтра: %1").arg(entry)));
        conditions.append({ field, entry.mid(eq + 1) });
    }
    if (Offset < 0 || Count < 0)
        return Refused<TOperationResultPersons>(
            Error(QStringLiteral("BadArgument"), QStringLiteral("Offset и Count не могут быть отрицательными")));

    TOperationResultPersons result;
    result.Success = true;
    // With the four indexed fields in the filter (as the gateway's personal-data
    // search has them), only the persons the index finds need the check below.
    const auto wanted = [&](const char* field) -> const QString* {
        // Returns a pointer into conditions, so that list must not change while the four pointers
        // are in use. If a field is given twice, the first value goes to the index, but the loop
        // below still tests both.
        for (const auto& [name, value] : conditions)
            if (name == QLatin1String(field))
                return &value;
        return nullptr;
    };
    const QString* lastName = wanted("LastName");
    const QString* firstName = wanted("FirstName");
    const QString* middleName = wanted("MiddleName");
    const QString* documentNumber = wanted("DocumentNumber");
    // The index is used only with all four fields present; a filter on LastName alone goes through
    // the full list.
    QList<TPersonData> candidates = lastName && firstName && middleName && documentNumber
        ? m_store.PersonsByName(*lastName, *firstName, *middleName, *documentNumber)
        : m_store.Persons();
    int skipped = 0;
    for (TPersonData& person : candidates) {
        bool matches = true;
        // Conditions are joined by "and", with exact, case-sensitive comparison. An empty filter
        // matches everyone.
        for (const auto& [field, value] : conditions)
            matches = matches && *PersonFilterValue(person, field) == value;
        // The counter moves only for persons that match, because the right side isn't evaluated
        // otherwise. With Offset 2 and Count 3, the first two matches are passed over and the
        // third, fourth and fifth are returned.
        if (!matches || skipped++ < Offset)
            continue;
        // Done only for persons that go into the answer, after the matching.
        if (WithoutPhoto)
            person.Photo.clear();
        result.OperationResult.append(person);
        // Count 0 means no limit.
        if (Count > 0 && result.OperationResult.size() >= Count)
            break;
    }
    return result;
}

TOperationResultPersonData TStandinService::AddPerson(const TPersonData* PersonData, const QString& Token)
{
    if (auto error = CheckToken(Token))
        return Refused<TOperationResultPersonData>(*error);
    if (!PersonData)
        return Refused<TOperationResultPersonData>(MissingArgument("PersonData"));
    // Persons without an external identifier may be added freely; a filled one must be new,
    // because GetPersonByExternalId looks for a single person. The look-up and the insert are
    // separate store calls, so no other operation may run between them.
    if (!PersonData->ExternalId.isEmpty() && m_store.PersonByExternalId(PersonData->ExternalId))
        return Refused<TOperationResultPersonData>(Error(QStringLiteral("DuplicateExternalId"),
            QStringLiteral("Сотрудник с внешним идентификатором %1 уже существует").arg(PersonData->ExternalId)));
    TOperationResultPersonData result;
    result.Success = true;
    result.OperationResult = m_store.AddPerson(*PersonData);
    return result;
}

TOperationResultPersonCustomFields TStandinService::GetPersonCustomFields(int PersonId, const QString& Token)
{
    if (auto error = CheckToken(Token))
        return Refused<TOperationResultPersonCustomFields>(*error);
    // Separates an unknown person, who is refused, from a known one whose list is simply returned.
    if (!m_store.PersonById(PersonId))
        return Refused<TOperationResultPersonCustomFields>(NotFound("Сотрудник", PersonId));
    TOperationResultPersonCustomFields result;
    result.Success = true;
    result.OperationResult = m_store.PersonCustomFields(PersonId);
    return result;
}

TOperationResultPersonCustomField TStandinService::SetPersonCustomFieldValue(
    int PersonId, const TPersonCustomField* Field, const QString& Token)
{
    if (auto error = CheckToken(Token))
        return Refused<TOperationResultPersonCustomField>(*error);
    if (!Field)
        return Refused<TOperationResultPersonCustomField>(MissingArgument("Field"));
    if (!m_store.PersonById(PersonId))
        return Refused<TOperationResultPersonCustomField>(NotFound("Сотрудник", PersonId));
    // The name decides; the Id is used only when no field has that name.
    std::optional<TPersonCustomField> target;
    // Two passes, so that a name match late in the list still beats an Id match early in it. With
    // fields 1 "A" and 2 "B", a request with Id 1 and name "B" sets field 2. Within a pass the
    // first match wins.
    const QList<TPersonCustomField> fields = m_store.PersonCustomFields(PersonId);
    for (const TPersonCustomField& f : fields)
        if (!target && f.Name == Field->Name)
            target = f;
    // Id 0 counts as not given.
    for (const TPersonCustomField& f : fields)
        if (!target && Field->Id != 0 && f.Id == Field->Id)
            target = f;
    if (!target)
        return Refused<TOperationResultPersonCustomField>(Error(QStringLiteral("UnknownCustomField"),
            QStringLiteral("Дополнительное поле %1 не найдено").arg(Field->Name)));
    // Written under the Id of the field that was found, since the Id in the request may be 0 or
    // belong to another field.
    m_store.SetCustomValue(PersonId, target->Id, Field->Value);
    // The list was read before the write, so target still holds the old value and is brought up to
    // date for the answer.
    target->Value = Field->Value;
    TOperationResultPersonCustomField result;
    result.Success = true;
    result.OperationResult = target;
    return result;
}

TOperationResultCars TStandinService::GetCars(const QString& Token)
{
    if (auto error = CheckToken(Token))
        return Refused<TOperationResultCars>(*error);
    TOperationResultCars result;
    result.Success = true;
    // The whole list in one answer; unlike GetPersons there is no filter or paging.
    result.OperationResult = m_store.Cars();
    return result;
}

TOperationResultCar TStandinService::AddCar(const TCarData* Car, const QString& Token)
{
    if (auto error = CheckToken(Token))
        return Refused<TOperationResultCar>(*error);
    if (!Car)
        return Refused<TOperationResultCar>(MissingArgument("Car"));
    TOperationResultCar result;
    result.Success = true;
    result.OperationResult = m_store.AddCar(*Car);
    return result;
}

// Links a car and a person that both exist already and creates neither. Only the Ids of the two
// arguments are used; their other fields are ignored.
TOperationResultCar TStandinService::AddPersonCar(const TCarData* Car, const TPersonData* Person, const QString& Token)
{
    if (auto error = CheckToken(Token))
        return Refused<TOperationResultCar>(*error);
    if (!Car)
        return Refused<TOperationResultCar>(MissingArgument("Car"));
    if (!Person)
        return Refused<TOperationResultCar>(MissingArgument("Person"));
    // The car is looked up before the person, so when both are unknown the refusal is about the
    // car.
    const std::optional<TCarData> car = m_store.CarById(Car->Id);
    if (!car)
        return Refused<TOperationResultCar>(NotFound("Транспортное средство", Car->Id));
    if (!m_store.PersonById(Person->Id))
        return Refused<TOperationResultCar>(NotFound("Сотрудник", Person->Id));
    m_store.LinkPersonCar(Person->Id, car->Id);
    TOperationResultCar result;
    result.Success = true;
    // The answer holds the stored car as read before the link was made, not the one the client
    // sent.
    result.OperationResult = car;
    return result;
}
