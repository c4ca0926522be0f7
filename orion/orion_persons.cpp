#include "common/log_manager.h"
#include "common/text.h"
#include "common/zayavka.h"
#include "common/incidents.h"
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

TOrion::TPersonLookup TOrion::GetPersonDataFromSkud(TVisitor* visitor)
{
    try {
        const TOperationResultPersonData byId = m_soap.GetPersonByExternalId(visitor->Id, false, AuthToken());
        if (!byId.Success) {
            const bool attention = Refused();
            visitor->Outcome = QStringLiteral("refused");
            visitor->OutcomeWhy
                = QStringLiteral("Ошибка поиска посетителя в СКУД - ") + ServiceErrorText(byId.ServiceError);
            LogManager->WriteToLog(visitor->OutcomeWhy, attention);
            return {};
        }
        if (byId.OperationResult)
            return { std::make_unique<TPersonData>(*byId.OperationResult), std::nullopt };

        if (!Settings().SearchPersonalDataOnlyByExternalId) {
            const TOperationResultPersons found
                = m_soap.GetPersons(true, 0, 0, PersonalDataFilter(visitor), true, true, AuthToken());
            if (!found.Success) {
                const bool attention = Refused();
                visitor->Outcome = QStringLiteral("refused");
                visitor->OutcomeWhy = QStringLiteral("Ошибка получения списка посетителей из СКУД - ")
                    + ServiceErrorText(found.ServiceError);
                LogManager->WriteToLog(visitor->OutcomeWhy, attention);
                return {};
            }
            if (found.OperationResult.size() > 1) {
                const QString who = TrimBlanks(visitor->LastName + u' ' + visitor->FirstName + u' '
                    + visitor->MiddleName + u' ' + FormatDDMMYYYY(visitor->DateOfBirth) + u' ' + visitor->DocumentNo);
                LogManager->WriteToLog(QStringLiteral("В СКУД найдено более одного посетителя с заданными ФИО, датой "
                                                      "рождения, серией и номером документа - ")
                        + who,
                    false);
            }
            if (!found.OperationResult.isEmpty()) {
                LogManager->WriteToLog(
                    QStringLiteral("Поскольку посетитель уже присуствует в СКУД, повторно его не передаем"), false);
                return { std::make_unique<TPersonData>(found.OperationResult.first()), std::nullopt };
            }
        }

        const std::unique_ptr<TPersonData> person = ExtractPersonData(visitor);
        const TOperationResultPersonData added = m_soap.AddPerson(person.get(), AuthToken());
        if (!added.Success) {
            const bool attention = Refused();
            visitor->Outcome = QStringLiteral("refused");
            visitor->OutcomeWhy
                = QStringLiteral("Ошибка добавления посетителя в СКУД - ") + ServiceErrorText(added.ServiceError);
            LogManager->WriteToLog(visitor->OutcomeWhy, attention);
            return {};
        }
        LogManager->WriteToLog(QStringLiteral("Успешно добавили посетителя в СКУД"), false);
        // Without the stored record the person's Id is unknown; the local one is never handed out.
        if (!added.OperationResult)
            return {};
        return { std::make_unique<TPersonData>(*added.OperationResult), std::nullopt, true };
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

std::unique_ptr<TPersonData> TOrion::ExtractPersonData(TVisitor* visitor)
{
    auto person = std::make_unique<TPersonData>();
    person->LastName = visitor->LastName;
    person->FirstName = visitor->FirstName;
    person->MiddleName = visitor->MiddleName;
    person->Address = visitor->Address;
    person->BirthDate = DayValue(visitor->DateOfBirth);

    if (Settings().UseDepartmensAsCompanies) {
        person->CompanyId = m_session.ParentCompany().Id;
        person->Company = m_session.ParentCompany().Name;
        if (const std::unique_ptr<TDepartment> department = GetDepartmentFromSkud(visitor)) {
            person->DepartmentId = department->Id;
            person->Department = department->Name;
        }
    } else {
        if (const std::unique_ptr<TCompany> company = GetCompanyFromSkud(visitor)) {
            person->CompanyId = company->Id;
            person->Company = company->Name;
        }
        person->DepartmentId = 0;
        person->Department.clear();
    }
    if (const std::unique_ptr<TPosition> position = GetPositionFromSkud(visitor)) {
        person->PositionId = position->Id;
        person->Position = position->Name;
    }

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
