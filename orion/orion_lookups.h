#pragma once

#include "orion/IOrionPro.h"

#include <QString>

#include <functional>
#include <memory>

class TLogManager;

// The organisation of that name in the server, created when there is none;
// none when the server refused a call (logged with the attention refused()
// decides). Channel errors pass to the caller.
std::unique_ptr<NS_IOrionPro::TCompany> FindOrCreateCompany(NS_IOrionPro::IOrionPro& soap, TLogManager* log,
    const QString& token, const QString& name, const std::function<bool()>& refused);
