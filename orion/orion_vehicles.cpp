/*
 * Finds a vehicle by its number in the full list the server returns, or adds it. A null result
 * means a logged refusal or an addition that returned no record; exceptions pass to the caller.
 */
#include "common/log_manager.h"
#include "common/text.h"
#include "common/zayavka.h"
#include "orion/orion.h"

using namespace NS_IOrionPro;

std::unique_ptr<TCarData> TOrion::GetTransportFromSkud(TTransport* transport)
{
    const TOperationResultCars cars = m_soap.GetCars(AuthToken());
    if (!cars.Success) {
        const bool attention = Refused();
        LogManager->WriteToLog(QStringLiteral("Ошибка получения списка транспортных средств из СКУД - ")
                + ServiceErrorText(cars.ServiceError),
            attention);
        return nullptr;
    }
    for (const TCarData& car : cars.OperationResult) {
        // The comparison is exact, so a difference in case or spacing makes it another vehicle.
        if (car.Number == transport->Number) {
            LogManager->WriteToLog(QStringLiteral("Поскольку транспортное средство ") + transport->Number
                    + QStringLiteral(" уже присуствует в СКУД, повторно его не передаем"),
                false);
            return std::make_unique<TCarData>(car);
        }
    }

    TCarData car;
    // Mark and model share one field; trimming drops the joining space when either is empty.
    car.Model = TrimBlanks(transport->Mark + u' ' + transport->Model);
    car.Color = transport->Color;
    car.Number = transport->Number;
    const TOperationResultCar added = m_soap.AddCar(&car, AuthToken());
    if (added.Success)
        return added.OperationResult ? std::make_unique<TCarData>(*added.OperationResult) : nullptr;
    const bool attention = Refused();
    LogManager->WriteToLog(
        QStringLiteral("Ошибка добавления транспортного средства в СКУД - ") + ServiceErrorText(added.ServiceError),
        attention);
    return nullptr;
}
