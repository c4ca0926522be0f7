#include "orion/orion_settings.h"

#include "orion/IOrionPro.h"
#include "platform/settings_file.h"

#include <QtGlobal>

TOrionSettings::TOrionSettings()
    : DefWsdl(NS_IOrionPro::DEFAULT_WSDL_URL)
{ }

TOrionSettings TOrionSettings::Read(const TSettingsFile& ini)
{
    const QString orion = QStringLiteral("orion");
    TOrionSettings s;
    s.Username = ini.ReadString(orion, QStringLiteral("username"), QString(), TSettingsFile::KeySite);
    s.Password = ini.ReadString(
        orion, QStringLiteral("password"), QString(), TSettingsFile::KeySite | TSettingsFile::KeySecret);
    s.TokenLifeTime = ini.ReadInteger(orion, QStringLiteral("token_life_time"), s.TokenLifeTime);
    s.SearchPersonalDataOnlyByExternalId
        = ini.ReadBool(orion, QStringLiteral("search_personal_data_only_by_external_id"), false);
    s.DefWsdl = ini.ReadString(orion, QStringLiteral("def_wsdl"), s.DefWsdl, TSettingsFile::KeySite);
    // def_url, which settings files of existing installations carry with its
    // loopback default, is not read: it would send every call of such an
    // installation to this machine. endpoint_url overrides the WSDL's address
    // for a WSDL that names one this machine cannot reach.
    s.EndpointUrl = ini.ReadString(orion, QStringLiteral("endpoint_url"), QString()).trimmed();
    // Zero would mean no bound at all to curl.
    s.ConnectTimeout = ini.ReadInteger(orion, QStringLiteral("connect_timeout"), s.ConnectTimeout, 1, 3600);
    s.Timeout = ini.ReadInteger(orion, QStringLiteral("timeout"), s.Timeout, 1, 3600);
    s.CallTimeout = ini.ReadInteger(orion, QStringLiteral("call_timeout"), s.CallTimeout, 1, 86400);
    s.MaxAnswerMb = ini.ReadInteger(orion, QStringLiteral("max_answer_mb"), s.MaxAnswerMb, 1, 4096);
    s.ParentCompanyName
        = ini.ReadString(orion, QStringLiteral("parent_company_name"), s.ParentCompanyName, TSettingsFile::KeySite);
    s.UseDepartmensAsCompanies = ini.ReadBool(orion, QStringLiteral("use_departmens_as_companies"), true);
    s.LoginRetryDelay = ini.ReadInteger(orion, QStringLiteral("login_retry_delay"), 30, 1, 3600);
    return s;
}
