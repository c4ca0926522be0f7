#include "common/additional_fields.h"
#include "common/incidents.h"
#include "common/log_manager.h"
#include "common/zayavka.h"
#include "orion/orion.h"
#include "orion/orion_session.h"
#include "platform/error_names.h"
#include "platform/errors.h"

using namespace NS_IOrionPro;

TRequestResult TOrion::Execute(TZayavka* zayavka)
{
    if (!zayavka)
        return TRequestResult::Refused(QStringLiteral("Нет заявки"));
    // Nothing is sent without a token the server took: the request waits.
    if (AuthToken().isEmpty() || !m_session.TokenGood())
        return TRequestResult::Failed(EError(QStringLiteral("Нет действующего токена авторизации СКУД"), E_NO_TOKEN));
    if (const std::optional<QString> refusal = RequestRefusal(*zayavka, m_allowTimeType, *LogManager))
        return TRequestResult::Refused(*refusal);

    TCall call;
    call.Zayavka = zayavka;
    m_call = &call;
    struct TCallEnd {
        TCall*& Call;
        ~TCallEnd() { Call = nullptr; }
    } callEnd { m_call };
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
    for (TVisitor* visitor : std::as_const(zayavka->Visitors)) {
        if (!visitor)
            continue;
        // The token is gone: nothing more goes through until the new log-in.
        if (!m_call->TokenRefusal.isEmpty())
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
        visitor->Outcome = lookup.Added ? QStringLiteral("added") : QStringLiteral("found");
        visitor->ServerPersonId = person->Id;
        if (WriteCustomFields(visitor, *person))
            LinkVehicles(visitor, *person);
    }
    return TokenRefusal();
}

bool TOrion::WriteCustomFields(TVisitor* visitor, const TPersonData& person)
{
    const TOperationResultPersonCustomFields fields = m_soap.GetPersonCustomFields(person.Id, AuthToken());
    if (!fields.Success) {
        const bool attention = Refused();
        LogManager->WriteToLog(QStringLiteral("Ошибка получения списка дополнительных полей посетителя из СКУД - ")
                + ServiceErrorText(fields.ServiceError),
            attention);
        return false;
    }
    const QStringList values
        = m_fields ? m_fields->GetValues(visitor, nullptr, QStringLiteral("staff")) : QStringList();
    bool allWritten = true;
    for (TPersonCustomField field : fields.OperationResult) {
        for (const QString& line : values) {
            const qsizetype eq = line.indexOf(u'=');
            const QString name = eq < 0 ? line : line.left(eq);
            if (name != field.Name)
                continue;
            field.Value = eq < 0 ? QString() : line.mid(eq + 1);
            const TOperationResultPersonCustomField written
                = m_soap.SetPersonCustomFieldValue(person.Id, &field, AuthToken());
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
    return true;
}

void TOrion::LinkVehicles(TVisitor* visitor, const TPersonData& person)
{
    for (qsizetype i = visitor->Transports.size() - 1; i >= 0; --i) {
        TTransport* transport = visitor->Transports[i];
        if (!transport)
            continue;
        LogManager->WriteToLog(QStringLiteral("Транспортное средство: ") + transport->Number, false);
        const std::unique_ptr<TCarData> car = GetTransportFromSkud(transport);
        // The link is asked for even without a car record; the server then refuses it.
        const TOperationResultCar linked = m_soap.AddPersonCar(car.get(), &person, AuthToken());
        if (linked.Success) {
            LogManager->WriteToLog(QStringLiteral("Успешно добавили транспортное средство в СКУД"), false);
            continue;
        }
        const bool attention = Refused();
        LogManager->WriteToLog(QStringLiteral("Ошибка добавления связи транспортного средства с посетителем в СКУД - ")
                + ServiceErrorText(linked.ServiceError),
            attention);
    }
}

TRequestResult TOrion::TokenRefusal()
{
    // A refusal is a verdict on the request's data only while the token is
    // good; a server that has forgotten the token refuses everything.
    if (m_call->TokenRefusal.isEmpty())
        return TRequestResult::Done();
    LogManager->WriteToLog(QStringLiteral("Сервер СКУД не принял токен авторизации - ") + m_call->TokenRefusal
            + QStringLiteral(", авторизуемся заново"),
        false);
    // The session logs in again; until then nothing is sent.
    m_session.TokenRefused();
    return TRequestResult::Failed(
        EError(QStringLiteral("Запросы отклонены из-за токена авторизации"), E_TOKEN_REFUSED));
}

bool TOrion::Refused()
{
    // Outside a request (no call in hand) a refusal is simply news.
    if (!m_call)
        return true;
    if (!m_call->TokenChecked) {
        m_call->TokenChecked = true;
        const TOperationResultString check = m_soap.ExtendTokenExpiration(AuthToken());
        if (!check.Success) {
            // The error text ends in a blank when the server gives no inner message.
            QString refusal = ServiceErrorText(check.ServiceError);
            if (refusal.endsWith(u' '))
                refusal.chop(1);
            m_call->TokenRefusal = refusal.isEmpty() ? QStringLiteral("?") : refusal;
        }
    }
    return m_call->TokenRefusal.isEmpty();
}
