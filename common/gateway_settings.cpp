/*
 * Turns sections of the settings file into plain structs and works out the folders the gateway
 * uses. Each Read supplies the defaults and, for numbers, the bounds, and TGatewaySettings::Read
 * fills the request limits too. Path and FailedPath stay as written until InboxFolder and
 * FailedFolder resolve them, while StatePath is already absolute when Read returns. The folder
 * functions work on path text and create nothing on disk.
 */
#include "common/gateway_settings.h"

#include "platform/app_paths.h"
#include "platform/listed_file.h"
#include "platform/settings_file.h"

#include <QDir>

TGatewaySettings TGatewaySettings::Read(const TSettingsFile& ini)
{
    const QString section = QStringLiteral("settings");
    TGatewaySettings s;
    s.Path = ini.ReadString(section, QStringLiteral("path"), QDir::currentPath() + QStringLiteral("/in"));
    s.NeedToSaveFiles = ini.ReadBool(section, QStringLiteral("need_to_save_files"), true);
    s.AddInnToSkudOrg = ini.ReadBool(section, QStringLiteral("add_inn_to_skud_org"), false);
    s.RetryHours = ini.ReadNumber(section, QStringLiteral("retry_hours"), 24, 0, 1e6);
    // An absent or empty key leaves the struct's own default, "failed", in place.
    const QString failed = ini.ReadString(section, QStringLiteral("failed_path"), QString());
    if (!failed.isEmpty())
        s.FailedPath = failed;
    s.AllowTimeType = ini.ReadString(section, QStringLiteral("allow_time_type"), QStringLiteral("all"));
    s.LogKeepDays = ini.ReadInteger(section, QStringLiteral("log_keep_days"), 0, 0, 36500);
    s.JournalKeepDays = ini.ReadInteger(section, QStringLiteral("journal_keep_days"), 0, 0, 36500);
    const QString state = ini.ReadString(section, QStringLiteral("state_path"), QString()).trimmed();
    // An absolute path passes through absoluteFilePath unchanged; a relative one is joined to the
    // executable's folder. A value of blanks only is empty after the trim and counts as absent.
    s.StatePath
        = QDir::cleanPath(QDir(ExecutableDir()).absoluteFilePath(state.isEmpty() ? QStringLiteral("state") : state));
    s.MetricsFile = ini.ReadString(section, QStringLiteral("metrics_file"), QString()).trimmed();
    // The member's current value serves as the default, so that number is written once, in the
    // struct.
    s.MaxRequestMb
        = ini.ReadInteger(section, QStringLiteral("max_request_mb"), s.MaxRequestMb, 1, MAX_REQUEST_MB_BOUND);
    s.Limits = TRequestLimits::Read(ini);
    return s;
}

TRequestLimits TRequestLimits::Read(const TSettingsFile& ini)
{
    const QString section = QStringLiteral("settings");
    TRequestLimits s;
    s.MaxVisitors = ini.ReadInteger(section, QStringLiteral("max_visitors"), s.MaxVisitors, 1, 100000);
    s.MaxVehicles = ini.ReadInteger(section, QStringLiteral("max_vehicles"), s.MaxVehicles, 1, 1000);
    s.MaxFieldLength = ini.ReadInteger(section, QStringLiteral("max_field_length"), s.MaxFieldLength, 10, 100000);
    return s;
}

// The working directory is taken at the moment of the call, so a later change of it would give
// another folder for the same setting.
QString InboxFolder(const QString& path)
{
    return QDir::cleanPath(QDir::current().absoluteFilePath(path));
}

QString FailedFolder(const QString& inboxPath, const QString& failedPath)
{
    const QString inbox = InboxFolder(inboxPath);
    const QString failed = QDir::cleanPath(
        QDir::current().absoluteFilePath(failedPath.isEmpty() ? QStringLiteral("failed") : failedPath));
    // The slash keeps siblings apart: with inbox "/srv/in", "/srv/in2" is outside, while
    // "/srv/in/failed" is inside and becomes "/srv/in-failed". An inbox of "/" already ends with
    // one.
    const bool inside = failed == inbox || failed.startsWith(inbox.endsWith(u'/') ? inbox : inbox + u'/');
    return inside ? inbox + QStringLiteral("-failed") : failed;
}

QString StateFolder(const QString& statePath, const QString& dataPath)
{
    const QString state = QDir::cleanPath(statePath);
    // Both sides are cleaned first, so "data/" and "data" count as the same folder. Only an equal
    // path is replaced, not a folder below it.
    for (const QString& data : { dataPath, ExecutableDir() + QStringLiteral("data") })
        if (QDir::cleanPath(data) == state)
            return QDir::cleanPath(ExecutableDir() + QStringLiteral("state"));
    return state;
}

// With a bound of 32 MiB, a file one byte larger is reported as 33 against 32.
QString RequestTooLargeText(qint64 bytes, qint64 maxBytes)
{
    // Whole MiB, rounded up: a file just above the bound never shows as equal to it.
    const auto mb = [](qint64 n) { return QString::number((n + MEBIBYTE - 1) / MEBIBYTE); };
    return QStringLiteral("Заявка слишком велика: ") + mb(bytes) + QStringLiteral(" МБ, предел ") + mb(maxBytes)
        + QStringLiteral(" МБ");
}

TTerminalSettings TTerminalSettings::Read(const TSettingsFile& ini)
{
    const QString section = QStringLiteral("terminal");
    TTerminalSettings s;
    s.ShortName = ini.ReadString(section, QStringLiteral("short_name"), QString());
    // The same key is read twice with different defaults: when it is absent, ShortName is empty
    // but the window title still has a name.
    s.CaptionName = ini.ReadString(section, QStringLiteral("short_name"), s.CaptionName);
    s.Inn = ini.ReadString(section, QStringLiteral("inn"), QString());
    return s;
}

TSetupSettings TSetupSettings::Read(const TSettingsFile& ini)
{
    TSetupSettings s;
    s.UpToBreak = ini.ReadBool(QStringLiteral("setup"), QStringLiteral("up_to_break"), false);
    return s;
}

TZayavkaSettings TZayavkaSettings::Read(const TSettingsFile& ini)
{
    const QString section = QStringLiteral("zayavka");
    TZayavkaSettings s;
    // The defaults here repeat the struct's initialisers, so change both together.
    s.NormalizeOrgName = ini.ReadBool(section, QStringLiteral("normalize_org_name"), false);
    s.DeleteOrgNameQuotes = ini.ReadBool(section, QStringLiteral("delete_org_name_quotes"), true);
    s.VisitorOrgToTerminal = ini.ReadBool(section, QStringLiteral("visitor_org_to_terminal"), false);
    s.VisitorOrgFromZayavka = ini.ReadBool(section, QStringLiteral("visitor_org_from_zayavka"), false);
    return s;
}
