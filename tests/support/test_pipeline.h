#pragma once

#include "common/incidents.h"
#include "core/request_pipeline.h"

// The request pipeline over a test adapter, for tests of an intake alone.
class TTestPipeline
{
public:
    TTestPipeline(TLogManager& log, TSkud& adapter, TRequestJournal* journal = nullptr)
        : Incidents(&log)
        , Pipeline(log, adapter, Incidents, journal)
    { }
    TRequestProcessor Processor()
    {
        return [this](TRequestInput& input) { return Pipeline.Process(input); };
    }

    TIncidents Incidents;
    TRequestPipeline Pipeline;
};
