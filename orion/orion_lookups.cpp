/*
 * Finds companies, departments and positions by name on the access-control server and creates
 * those that are absent. The TOrion methods fill in a new record and hand it, with a search and a
 * create call, to one shared routine that decides between a found and a new record. The company
 * lookup is a free function that takes its token as a parameter, so TOrionSession can use it for
 * the parent company while still logging in. A null result means a refusal, already logged, or a
 * create that returned no record.
 */
#include "orion/orion_lookups.h"
#include "common/log_manager.h"
#include "common/zayavka.h"
#include "orion/orion.h"
#include "orion/orion_session.h"

#include <functional>

using namespace NS_IOrionPro;

namespace
{

// The log texts of one lookup family.
struct TLookupTexts {
    QString SearchRefused; // + name + " - " + service error text
    QString SeveralFound; // + name
    QString Created; // + name + " в СКУД"
    QString CreateRefused; // + service error text
};

// Search by name; take the first record the server lists; create the record
// when there is none. Channel exceptions pass to the caller.
template <typename Record, typename Search, typename Create>
std::unique_ptr<Record> FindOrCreate(TLogManager* log, const std::function<bool()>& refused, const QString& name,
    const TLookupTexts& texts, Search search, Create create, const Record& newRecord)
{
    const auto found = search(name);
    if (!found.Success) {
        // refused() has to run before the line is written, because its result is the line's
        // attention flag. TOrion passes its own Refused() here; the log-in passes a function that
        // returns false and reports the incident itself.
        const bool attention = refused();
        log->WriteToLog(
            texts.SearchRefused + name + QStringLiteral(" - ") + ServiceErrorText(found.ServiceError), attention);
        return nullptr;
    }
    // Only an empty list from a successful search leads on to the create. A refused search has
    // already returned, so it can't add a second copy of a record it failed to see.
    if (!found.OperationResult.isEmpty()) {
        if (found.OperationResult.size() > 1)
            log->WriteToLog(texts.SeveralFound + name, false);
        return std::make_unique<Record>(found.OperationResult.first());
    }
    const auto created = create(&newRecord);
    if (created.Success) {
        log->WriteToLog(texts.Created + name + QStringLiteral(" в СКУД"), false);
        // A successful create without a record leaves the caller without one.
        return created.OperationResult ? std::make_unique<Record>(*created.OperationResult) : nullptr;
    }
    const bool attention = refused();
    log->WriteToLog(texts.CreateRefused + ServiceErrorText(created.ServiceError), attention);
    return nullptr;
}

const TLookupTexts COMPANY_TEXTS {
    QStringLiteral("Ошибка получения списка организаций из СКУД по запросу "),
    QStringLiteral("Найдено более одной организации с наименованием "),
    QStringLiteral("Добавили организацию "),
    QStringLiteral("Ошибка добавления организации в СКУД - "),
};
const TLookupTexts DEPARTMENT_TEXTS {
    QStringLiteral("Ошибка получения списка подразделений из СКУД по запросу "),
    QStringLiteral("Найдено более одного подразделения с наименованием "),
    QStringLiteral("Добавили подразделение "),
    QStringLiteral("Ошибка добавления подразделения в СКУД - "),
};
const TLookupTexts POSITION_TEXTS {
    QStringLiteral("Ошибка получения списка должностей из СКУД по запросу "),
    QStringLiteral("Найдено более одной должности с наименованием "),
    QStringLiteral("Добавили должность "),
    QStringLiteral("Ошибка добавления должности в СКУД - "),
};

// The visitor's organisation as the server knows it, with the taxpayer number when configured.
QString SkudOrgName(const TVisitor* visitor, bool addInn)
{
    // With the name "Vega" and the number "123" the result is "Vega - 123". The same text is
    // searched for and stored, so another format here would no longer be the name that earlier
    // records were created under.
    return addInn ? visitor->OrgName + QStringLiteral(" - ") + visitor->OrgInn : visitor->OrgName;
}

} // namespace

std::unique_ptr<TCompany> FindOrCreateCompany(
    IOrionPro& soap, TLogManager* log, const QString& token, const QString& name, const std::function<bool()>& refused)
{
    TCompany company;
    company.Name = name;
    // The lambdas hold the token by reference, which works because both run before this call
    // returns.
    return FindOrCreate<TCompany>(
        log, refused, name, COMPANY_TEXTS, [&](const QString& n) { return soap.SearchCompany(n, token); },
        [&](const TCompany* c) { return soap.CreateCompany(c, token); }, company);
}

std::unique_ptr<TCompany> TOrion::GetCompanyFromSkudByName(const QString& name)
{
    return FindOrCreateCompany(m_soap, LogManager, AuthToken(), name, [this] { return Refused(); });
}

std::unique_ptr<TCompany> TOrion::GetCompanyFromSkud(TVisitor* visitor)
{
    return GetCompanyFromSkudByName(SkudOrgName(visitor, m_addInnToSkudOrg));
}

std::unique_ptr<TDepartment> TOrion::GetDepartmentFromSkud(TVisitor* visitor)
{
    const QString name = SkudOrgName(visitor, m_addInnToSkudOrg);
    TDepartment department;
    department.Name = name;
    // The log-in fills the parent company only when departments stand in for companies, and
    // FillOrganisation calls this method only in that mode.
    department.CompanyId = m_session.ParentCompany().Id;
    return FindOrCreate<TDepartment>(
        LogManager, [this] { return Refused(); }, name, DEPARTMENT_TEXTS,
        [&](const QString& n) { return m_soap.SearchDepartment(n, AuthToken()); },
        [&](const TDepartment* d) { return m_soap.CreateDepartment(d, AuthToken()); }, department);
}

std::unique_ptr<TPosition> TOrion::GetPositionFromSkud(TVisitor* visitor)
{
    TPosition position;
    position.Name = visitor->Position;
    return FindOrCreate<TPosition>(
        LogManager, [this] { return Refused(); }, visitor->Position, POSITION_TEXTS,
        [&](const QString& n) { return m_soap.SearchPosition(n, AuthToken()); },
        [&](const TPosition* p) { return m_soap.CreatePosition(p, AuthToken()); }, position);
}
