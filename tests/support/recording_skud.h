#pragma once

#include "common/skud.h"
#include "common/zayavka.h"
#include "platform/error_names.h"
#include "platform/errors.h"
#include "tests/support/test_pipeline.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

// An access-control adapter that records the request numbers it is given and
// fails on demand: every call with a connection error, or one request number
// with a SOAP fault, each a Retry of the scope its error has.
class TRecordingSkud : public TSkud
{
public:
    explicit TRecordingSkud(TLogManager* log)
        : TSkud(log)
        , Pipe(*log, *this)
    { }
    // The pipeline the intake under test hands its requests to.
    TRequestProcessor Processor() { return Pipe.Processor(); }
    TRequestResult Execute(TZayavka* zayavka) override
    {
        Executed << zayavka->AppNo;
        Sources << zayavka->Source;
        Attempts << zayavka->Attempt;
        if (OnExecute)
            OnExecute();
        if (ConnectionDown)
            return TRequestResult::Failed(EError(QStringLiteral("Connection refused"), E_SOAP_HTTP_EXCEPTION));
        if (zayavka->AppNo == FaultAppNo)
            return TRequestResult::Failed(EError(FaultMessage, E_SOAP_FAULT));
        return Answer.value_or(TRequestResult::Done());
    }

    QStringList Executed;
    // Each request's source and attempt number, as the intake set them.
    QStringList Sources;
    QList<int> Attempts;
    bool ConnectionDown = false;
    QString FaultAppNo;
    QString FaultMessage = QStringLiteral("Forced fault");
    // The answer to every other request; unset: Done.
    std::optional<TRequestResult> Answer;
    std::function<void()> OnExecute;
    TTestPipeline Pipe;
};
