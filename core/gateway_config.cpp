/*
 * Gathers the settings the core starts with from one settings file into a single value, and
 * refuses a file that reports a read error.
 */
#include "core/gateway_config.h"

#include "platform/error_names.h"
#include "platform/errors.h"
#include "platform/settings_file.h"

#include <QDir>

TGatewayConfig TGatewayConfig::Read(const TSettingsFile& ini)
{
    if (!ini.ReadError().isEmpty())
        throw EError(
            QStringLiteral("Файл настроек не читается: ") + ini.FileName() + QStringLiteral(" - ") + ini.ReadError(),
            E_INI_FILE_EXCEPTION);
    TGatewayConfig config;
    config.Gateway = TGatewaySettings::Read(ini);
    config.Orion = TOrionSettings::Read(ini);
    config.Mailbox = TMailboxSettings::Read(ini);
    config.Log = TLogSettings::Read(ini);
    // Fixed from the working directory at this moment; a later change of directory does not move
    // it.
    config.DataPath = QDir::currentPath() + QStringLiteral("/data");
    return config;
}
