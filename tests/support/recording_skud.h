#pragma once

#include "common/skud.h"
#include "common/zayavka.h"
#include "platform/errors.h"

#include <QString>
#include <QStringList>

#include <functional>

// An access-control adapter that records the request numbers it is given and
// fails on demand: every call with a connection error, or one request number
// with a SOAP fault. Only the connection error counts as one.
class TRecordingSkud : public TSkud
{
public:
    using TSkud::TSkud;
    bool Execute(TZayavka* zayavka) override
    {
        Executed << zayavka->AppNo;
        if (OnExecute)
            OnExecute();
        if (ThrowOnExecute)
            throw EError(QStringLiteral("Connection refused"), QStringLiteral("ESOAPHTTPException"));
        if (zayavka->AppNo == FaultAppNo)
            throw EError(FaultMessage, QStringLiteral("ESoapFault"));
        return true;
    }
    bool IsConnectionError(const std::exception& e) const override
    {
        return ExceptionClassName(e) == QStringLiteral("ESOAPHTTPException");
    }

    QStringList Executed;
    bool ThrowOnExecute = false;
    QString FaultAppNo;
    QString FaultMessage = QStringLiteral("Forced fault");
    std::function<void()> OnExecute;
};
