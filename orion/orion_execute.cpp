#include "common/additional_fields.h"
#include "common/log_manager.h"
#include "common/zayavka.h"
#include "orion/orion.h"
#include "platform/date_time.h"
#include "platform/error_names.h"
#include "platform/errors.h"

using namespace NS_IOrionPro;

namespace
{

// "Заявка № <AppNo> от <date> из <source>": what the request's lines start with,
// so the request number or the source finds both of them.
QString RequestTitle(const TZayavka& zayavka)
{
    QString title = QStringLiteral("Заявка № ") + zayavka.AppNo;
    if (zayavka.AppDate != 0)
        title += QStringLiteral(" от ") + FormatDDMMYYYY(zayavka.AppDate);
    if (!zayavka.Source.isEmpty())
        title += QStringLiteral(" из ") + zayavka.Source;
    return title;
}

} // namespace

TRequestResult TOrion::Execute(TZayavka* zayavka)
{
    if (!zayavka)
        return TRequestResult::Refused(QStringLiteral("Нет заявки"));
    // One line before the first call and one with the verdict, neither with
    // attention of its own: the errors on the way have their lines.
    const QString title = RequestTitle(*zayavka);
    LogManager->WriteToLog(title + QStringLiteral(": посетителей ") + QString::number(zayavka->Visitors.size()), false);
    m_added = 0;
    m_found = 0;
    const TRequestResult result = ExecuteRequest(zayavka);
    QString verdict;
    switch (result.Verdict()) {
    case TVerdict::Done: {
        verdict = QStringLiteral("зарегистрирована (%1 новых, %2 найдено").arg(m_added).arg(m_found);
        const qsizetype missed = zayavka->Visitors.size() - m_added - m_found;
        if (missed > 0)
            verdict += QStringLiteral(", не передано %1").arg(missed);
        verdict += u')';
        break;
    }
    case TVerdict::Refused:
        verdict = QStringLiteral("отклонена - ") + result.Reason();
        break;
    case TVerdict::Retry:
        verdict = QStringLiteral("не обработана, попытка %1 - ").arg(zayavka->Attempt) + result.Error();
        break;
    }
    LogManager->WriteToLog(title + QStringLiteral(": ") + verdict, false);
    // A verdict needs the server (or none of it): a connection that failed works again.
    if (result.HasVerdict())
        Incidents.ConnectionBack();
    return result;
}

TRequestResult TOrion::ExecuteRequest(TZayavka* zayavka)
{
    // Nothing is sent without a token the server took: the request waits.
    if (AuthToken.isEmpty() || !m_tokenGood)
        return TRequestResult::Failed(EError(QStringLiteral("Нет действующего токена авторизации СКУД"), E_NO_TOKEN));
    if (const std::optional<QString> refusal = RequestRefusal(*zayavka, AllowTimeType, *LogManager))
        return TRequestResult::Refused(*refusal);

    // An error of a call ends the request without a verdict; everything held
    // here is released on the way out.
    try {
        return ExecuteVisitors(zayavka);
    } catch (const std::exception& e) {
        return TRequestResult::Failed(e);
    }
}

TRequestResult TOrion::ExecuteVisitors(TZayavka* zayavka)
{
    m_tokenChecked = false;
    m_tokenRefusal.clear();
    for (TVisitor* visitor : std::as_const(zayavka->Visitors)) {
        if (!visitor)
            continue;
        // The token is gone: nothing more goes through until the new log-in.
        if (!m_tokenRefusal.isEmpty())
            break;
        bool fioLogged = false;
        zayavka->OutputFIO(visitor, fioLogged);
        LogManager->WriteToLog(
            QStringLiteral("Организация: ") + visitor->OrgName + QStringLiteral(" (ИНН: ") + visitor->OrgInn + u')',
            false);

        TPersonLookup lookup = GetPersonDataFromSkud(visitor);
        if (lookup.Retry)
            return *lookup.Retry;
        const std::unique_ptr<TPersonData> person = std::move(lookup.Person);
        if (!person)
            continue;
        if (lookup.Added)
            ++m_added;
        else
            ++m_found;
        visitor->Outcome = lookup.Added ? QStringLiteral("added") : QStringLiteral("found");
        visitor->ServerPersonId = person->Id;

        const TOperationResultPersonCustomFields fields = OrionSoap->GetPersonCustomFields(person->Id, AuthToken);
        if (!fields.Success) {
            const bool attention = Refused();
            LogManager->WriteToLog(QStringLiteral("Ошибка получения списка дополнительных полей посетителя из СКУД - ")
                    + ServiceErrorText(fields.ServiceError),
                attention);
            continue;
        }

        const QStringList values
            = AdditionalFields ? AdditionalFields->GetValues(visitor, nullptr, QStringLiteral("staff")) : QStringList();
        bool allWritten = true;
        for (TPersonCustomField field : fields.OperationResult) {
            for (const QString& line : values) {
                const qsizetype eq = line.indexOf(u'=');
                const QString name = eq < 0 ? line : line.left(eq);
                if (name != field.Name)
                    continue;
                field.Value = eq < 0 ? QString() : line.mid(eq + 1);
                const TOperationResultPersonCustomField written
                    = OrionSoap->SetPersonCustomFieldValue(person->Id, &field, AuthToken);
                if (!written.Success) {
                    const bool attention = Refused();
                    LogManager->WriteToLog(QStringLiteral("Ошибка записи значения ") + field.Value
                            + QStringLiteral(" в дополнительное поле ") + field.Name + QStringLiteral(" в СКУД - ")
                            + ServiceErrorText(written.ServiceError),
                        attention);
                    allWritten = false;
                }
            }
        }
        if (allWritten)
            LogManager->WriteToLog(QStringLiteral("Успешно добавили все дополнительные поля в СКУД"), false);

        for (qsizetype i = visitor->Transports.size() - 1; i >= 0; --i) {
            TTransport* transport = visitor->Transports[i];
            if (!transport)
                continue;
            LogManager->WriteToLog(QStringLiteral("Транспортное средство: ") + transport->Number, false);
            const std::unique_ptr<TCarData> car = GetTransportFromSkud(transport);
            // The link is asked for even without a car record; the server then refuses it.
            const TOperationResultCar linked = OrionSoap->AddPersonCar(car.get(), person.get(), AuthToken);
            if (linked.Success)
                LogManager->WriteToLog(QStringLiteral("Успешно добавили транспортное средство в СКУД"), false);
            else {
                const bool attention = Refused();
                LogManager->WriteToLog(QStringLiteral("Ошибка добавления связи транспортного средства с посетителем в "
                                                      "СКУД - ")
                        + ServiceErrorText(linked.ServiceError),
                    attention);
            }
        }
    }

    return TokenRefusal();
}

TRequestResult TOrion::TokenRefusal()
{
    // A refusal is a verdict on the request's data only while the token is
    // good; a server that has forgotten the token refuses everything.
    if (m_tokenRefusal.isEmpty())
        return TRequestResult::Done();
    LogManager->WriteToLog(QStringLiteral("Сервер СКУД не принял токен авторизации - ") + m_tokenRefusal
            + QStringLiteral(", авторизуемся заново"),
        false);
    // The session logs in again; until then nothing is sent.
    m_tokenGood = false;
    return TRequestResult::Failed(
        EError(QStringLiteral("Запросы отклонены из-за токена авторизации"), E_TOKEN_REFUSED));
}

bool TOrion::Refused()
{
    ++m_refusals;
    if (!m_tokenChecked) {
        m_tokenChecked = true;
        const TOperationResultString check = OrionSoap->ExtendTokenExpiration(AuthToken);
        if (!check.Success) {
            // The error text ends in a blank when the server gives no inner message.
            m_tokenRefusal = ServiceErrorText(check.ServiceError);
            if (m_tokenRefusal.endsWith(u' '))
                m_tokenRefusal.chop(1);
            if (m_tokenRefusal.isEmpty())
                m_tokenRefusal = QStringLiteral("?");
        }
    }
    return m_tokenRefusal.isEmpty();
}
