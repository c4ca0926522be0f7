/*
 * Finds a visitor's record on the access-control server, or adds one when the searches give none.
 * GetPersonDataFromSkud wraps FindOrAddPerson and turns its exceptions into a retry result.
 * FindOrAddPerson asks by external id, then, if the settings allow it, by personal data, and last
 * builds and adds a new record. A refusal by the server is marked on the visitor and ends the
 * work, while an exception leaves the visitor unmarked so that the request can come again.
 */
#include "common/incidents.h"
#include "common/log_manager.h"
#include "common/text.h"
#include "common/zayavka.h"
#include "orion/orion.h"
#include "orion/orion_session.h"
#include "platform/date_time.h"
#include "platform/errors.h"

#include <QDateTime>

using namespace NS_IOrionPro;

namespace
{

// A calendar day of the request model as a date-time at 00:00 local time.
TXSDateTime DayValue(TDateTime value)
{
    return QDateTimeFromDateTime(DateOf(value));
}

// Each entry is one "field=value" condition. Series and number come from the same getters that
// ExtractPersonData stores, so the search and the stored record use the same form of the document.
TStrings PersonalDataFilter(const TVisitor* visitor)
{
    return {
        QStringLiteral("LastName=") + visitor->LastName,
        QStringLiteral("FirstName=") + visitor->FirstName,
        QStringLiteral("MiddleName=") + visitor->MiddleName,
        QStringLiteral("BirthDate=") + FormatDDMMYYYY(visitor->DateOfBirth),
        QStringLiteral("DocumentNumber=") + visitor->GetDocumentNumber(),
        QStringLiteral("DocumentSerials=") + visitor->GetDocumentSeries(),
    };
}

} // namespace

// The catch covers the whole chain, including the organisation and position lookups made while a
// new record is built. A refusal comes back without a retry result, an exception with one.
TOrion::TPersonLookup TOrion::GetPersonDataFromSkud(TVisitor* visitor)
{
    try {
        return FindOrAddPerson(visitor);
    } catch (const std::exception& e) {
        const TRequestResult retry = TRequestResult::Failed(e);
        // One alert per incident: an outage, or this request failing again, is no news.
        const bool attention = m_incidents.Failed(
            IncidentCauseOf(ExceptionKind(e)), visitor->Zayavka ? visitor->Zayavka->Source : QString());
        LogManager->WriteToLog(
            QStringLiteral("Ошибка поиска посетителя по идентификатору Quorvane - ") + ExceptionText(e), attention);
        // The visitor is not done: the request is tried again later.
        return { nullptr, retry };
    }
}

// Refused() runs first because its answer is the attention flag of the log line. The visitor gets
// the trimmed text, the log the text as it was built.
void TOrion::VisitorRefused(TVisitor* visitor, const QString& why)
{
    const bool attention = Refused();
    visitor->Outcome = QStringLiteral("refused");
    visitor->OutcomeWhy = why.trimmed();
    LogManager->WriteToLog(why, attention);
}

TOrion::TPersonLookup TOrion::FindOrAddPerson(TVisitor* visitor)
{
    // The external id is the visitor's own Id, which ExtractPersonData puts into each new record,
    // so a visitor added earlier can be found by it.
    const TOperationResultPersonData byId = m_soap.GetPersonByExternalId(visitor->Id, false, AuthToken());
    if (!byId.Success) {
        VisitorRefused(
            visitor, QStringLiteral("Ошибка поиска посетителя в СКУД - ") + ServiceErrorText(byId.ServiceError));
        return {};
    }
    // Success without a record means that the id is not known, and the search goes on.
    if (byId.OperationResult)
        return { std::make_unique<TPersonData>(*byId.OperationResult), std::nullopt };
    if (!Settings().SearchPersonalDataOnlyByExternalId) {
        // A null from FindByPersonalData has two meanings, and this flag tells them apart. After a
        // refusal the method must stop, or it would add a person who may already be there.
        bool refused = false;
        std::unique_ptr<TPersonData> found = FindByPersonalData(visitor, refused);
        if (refused || found)
            return { std::move(found), std::nullopt };
    }

    // Built only after the searches came up empty, because the building itself calls the server
    // and can create a company, department or position.
    const std::unique_ptr<TPersonData> person = ExtractPersonData(visitor);
    const TOperationResultPersonData added = m_soap.AddPerson(person.get(), AuthToken());
    if (!added.Success) {
        VisitorRefused(
            visitor, QStringLiteral("Ошибка добавления посетителя в СКУД - ") + ServiceErrorText(added.ServiceError));
        return {};
    }
    LogManager->WriteToLog(QStringLiteral("Успешно добавили посетителя в СКУД"), false);
    // Without the stored record the person's Id is unknown; the local one is never handed out.
    if (!added.OperationResult)
        return {};
    // The last value is true only on this path, so a newly added person can be told from one that
    // was found.
    return { std::make_unique<TPersonData>(*added.OperationResult), std::nullopt, true };
}

// refused is written only when the server refuses, so the caller has to pass it in as false.
std::unique_ptr<TPersonData> TOrion::FindByPersonalData(TVisitor* visitor, bool& refused)
{
    const TOperationResultPersons found
        = m_soap.GetPersons(true, 0, 0, PersonalDataFilter(visitor), true, true, AuthToken());
    if (!found.Success) {
        refused = true;
        VisitorRefused(visitor,
            QStringLiteral("Ошибка получения списка посетителей из СКУД - ") + ServiceErrorText(found.ServiceError));
        return nullptr;
    }
    // Several matches are logged but don't stop the request: the first record is used below.
    if (found.OperationResult.size() > 1) {
        const QString who = TrimBlanks(visitor->LastName + u' ' + visitor->FirstName + u' ' + visitor->MiddleName + u' '
            + FormatDDMMYYYY(visitor->DateOfBirth) + u' ' + visitor->DocumentNo);
        LogManager->WriteToLog(QStringLiteral("В СКУД найдено более одного посетителя с заданными ФИО, датой "
                                              "рождения, серией и номером документа - ")
                + who,
            false);
    }
    if (found.OperationResult.isEmpty())
        return nullptr;
    LogManager->WriteToLog(
        QStringLiteral("Поскольку посетитель уже присуствует в СКУД, повторно его не передаем"), false);
    return std::make_unique<TPersonData>(found.OperationResult.first());
}

std::unique_ptr<TPersonData> TOrion::ExtractPersonData(TVisitor* visitor)
{
    auto person = std::make_unique<TPersonData>();
    person->LastName = visitor->LastName;
    person->FirstName = visitor->FirstName;
    person->MiddleName = visitor->MiddleName;
    person->Address = visitor->Address;
    person->BirthDate = DayValue(visitor->DateOfBirth);

    // This calls the server. A channel exception from it leaves the method before the person is
    // sent, so a retry starts with no half-added person.
    FillOrganisation(*person, visitor);

    person->Id = 0;
    person->TabNum.clear();
    person->Phone = visitor->Phone;
    person->HomePhone.clear();
    person->Photo = PhotoBase64ToByteArray(QString::fromUtf8(visitor->Photo));
    person->AccessLevelId = 0;
    person->Status = 5;
    person->ContactIdIndex = 0;
    person->IsLockedDayCrossing = false;
    person->IsFreeShedule = true;
    person->ExternalId = visitor->Id;
    person->AdditionalExternalId.clear();
    person->IsInArchive = false;
    person->DocumentType = 0;
    person->DocumentSerials = visitor->GetDocumentSeries();
    person->DocumentNumber = visitor->GetDocumentNumber();
    person->DocumentIssueDate = DayValue(visitor->DateOfIssue);
    // ZeroDate marks a document without an expiry date, and such a visitor is sent with
    // 31.12.2099. Without a Zayavka there is no ZeroDate to compare with, so the date goes as it
    // is.
    const bool expiryMissing = visitor->Zayavka && visitor->DateOfExpire == visitor->Zayavka->ZeroDate;
    person->DocumentEndingDate = DayValue(expiryMissing ? EncodeDate(2099, 12, 31) : visitor->DateOfExpire);
    person->DocumentIsser = visitor->Authority;
    person->DocumentIsserCode = visitor->AuthorityCode;
    person->Sex = 0;
    person->Birthplace = visitor->PlaceOfBirth;
    person->EmailList = visitor->Email;
    person->ArchivingTimeStamp = QDateTimeFromDateTime(0);
    person->IsInBlackList = false;
    person->IsDismissed = false;
    person->BlackListComment.clear();
    person->ChangeTime = QDateTime::currentDateTime();
    person->Itn.clear();
    person->DismissedComment.clear();
    person->RoomId = 0;
    person->ExitGroupId = 0;
    person->ExitGroup.clear();
    return person;
}

// Either the visitor's organisation becomes a department of the one parent company, or it is a
// company of its own. A lookup that gives null is no error at this level: the fields it would have
// filled are left alone and the person is still built.
void TOrion::FillOrganisation(TPersonData& person, TVisitor* visitor)
{
    if (Settings().UseDepartmensAsCompanies) {
        // The log-in has already found or created the parent company, so no call is needed for it
        // here.
        person.CompanyId = m_session.ParentCompany().Id;
        person.Company = m_session.ParentCompany().Name;
        if (const std::unique_ptr<TDepartment> department = GetDepartmentFromSkud(visitor)) {
            person.DepartmentId = department->Id;
            person.Department = department->Name;
        }
    } else {
        if (const std::unique_ptr<TCompany> company = GetCompanyFromSkud(visitor)) {
            person.CompanyId = company->Id;
            person.Company = company->Name;
        }
        person.DepartmentId = 0;
        person.Department.clear();
    }
    if (const std::unique_ptr<TPosition> position = GetPositionFromSkud(visitor)) {
        person.PositionId = position->Id;
        person.Position = position->Name;
    }
}
