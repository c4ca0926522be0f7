// The adapter's settings and password digest; nothing here talks to a server.
#include "common/additional_fields.h"
#include "common/gateway_settings.h"
#include "common/log_manager.h"
#include "orion/orion.h"
#include "orion/password_digest.h"
#include "platform/settings_file.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

namespace
{

// The adapter as the gateway builds it, from the installation's settings file.
std::unique_ptr<TOrion> OrionFromSettingsFile(TLogManager& log)
{
    const TSettingsFile ini;
    return std::make_unique<TOrion>(&log, TOrionSettings::Read(ini), TGatewaySettings::Read(ini));
}

TEST(OrionDigest, KnownDigests)
{
    const QList<std::pair<QString, QString>> cases = {
        { "", "D41D8CD98F00B204E9800998ECF8427E" }, { "password", "5F4DCC3B5AA765D61D8327DEB882CF99" },
        { "пароль", "DF64DC2EB4A0B85091DD31EB4923EAAC" }, // six characters above U+007F: "??????"
        { "pässword", "C0060859E24D230671220D23E4B22CB7" }, // "p?ssword"
        { "pёssword", "C0060859E24D230671220D23E4B22CB7" },
        { "Secret-1" + QString::fromUtf8("\xF0\x9F\x94\x91"), "C35D623F05C6714FA5A5B7C013647F11" }, // two UTF-16 units
    };
    for (const auto& [password, digest] : cases)
        EXPECT_EQ(OrionPasswordDigest(password), digest) << password.toStdString();
}

TEST(OrionSettings, DefaultsWithoutASettingsFile)
{
    TTestInstall install { QString() };
    TLogManager log;
    TLogCapture capture(log);
    const auto made = OrionFromSettingsFile(log);
    TOrion& orion = *made;
    EXPECT_EQ(orion.Username, "");
    EXPECT_EQ(orion.Password, "");
    EXPECT_EQ(orion.GetTokenLifeTime(), 300);
    EXPECT_FALSE(orion.SearchPersonalDataOnlyByExternalId);
    EXPECT_FALSE(orion.AddInnToSkudOrg);
    EXPECT_TRUE(orion.UseDepartmensAsCompanies);
    EXPECT_EQ(orion.ParentCompanyName, "АО \"Морвен\"");
    EXPECT_EQ(orion.AllowTimeType, "all");
    EXPECT_EQ(orion.WSDLStr, "http://127.0.0.1:8090/wsdl/IOrionPro");
    EXPECT_EQ(orion.ConnectTimeout, 30);
    EXPECT_EQ(orion.Timeout, 60);
    EXPECT_FALSE(orion.TokenGood());
    EXPECT_TRUE(orion.AuthToken.isEmpty());
    EXPECT_FALSE(orion.OrionSoap);
    ASSERT_NE(orion.HTTPRIO, nullptr);
    ASSERT_NE(orion.ParentCompany, nullptr);
    EXPECT_EQ(orion.ParentCompany->Id, 0);
    EXPECT_EQ(orion.ParentCompany->Name, "");
    ASSERT_NE(orion.AdditionalFields, nullptr);
    EXPECT_EQ(capture.Texts().value(0), "AdditionalFieldsFileName: " + install.Path("additional_fields.xml"));
    EXPECT_TRUE(orion.DataPath.endsWith("data"));
    // no token yet: renewal sends nothing and succeeds
    EXPECT_TRUE(orion.ExtendTokenExpiration());
}

TEST(OrionSettings, ValuesFromTheirSections)
{
    TTestInstall install(R"([ORION]
Username=gate
password=p@ss=word
token_life_time=1200
search_personal_data_only_by_external_id=2
def_wsdl=http://127.0.0.1:1/wsdl/IOrionPro
parent_company_name=Parent Co
use_departmens_as_companies=0
connect_timeout=7
timeout=9
[settings]
add_inn_to_skud_org=1
allow_time_type=one
)");
    TLogManager log;
    const auto made = OrionFromSettingsFile(log);
    TOrion& orion = *made;
    EXPECT_EQ(orion.Username, "gate");
    EXPECT_EQ(orion.Password, "p@ss=word");
    EXPECT_EQ(orion.GetTokenLifeTime(), 1200);
    EXPECT_TRUE(orion.SearchPersonalDataOnlyByExternalId);
    EXPECT_TRUE(orion.AddInnToSkudOrg);
    EXPECT_FALSE(orion.UseDepartmensAsCompanies);
    EXPECT_EQ(orion.ParentCompanyName, "Parent Co");
    EXPECT_EQ(orion.AllowTimeType, "one");
    EXPECT_EQ(orion.WSDLStr, "http://127.0.0.1:1/wsdl/IOrionPro");
    EXPECT_EQ(orion.ConnectTimeout, 7);
    EXPECT_EQ(orion.Timeout, 9);
}

TEST(OrionSettings, BooleansThatAreNotIntegersKeepTheirDefaults)
{
    TTestInstall install("[orion]\nuse_departmens_as_companies=no\nsearch_personal_data_only_by_external_id=yes\n"
                         "token_life_time=abc\n[settings]\nadd_inn_to_skud_org=true\n");
    TLogManager log;
    const auto made = OrionFromSettingsFile(log);
    TOrion& orion = *made;
    EXPECT_TRUE(orion.UseDepartmensAsCompanies);
    EXPECT_FALSE(orion.SearchPersonalDataOnlyByExternalId);
    EXPECT_FALSE(orion.AddInnToSkudOrg);
    EXPECT_EQ(orion.GetTokenLifeTime(), 300);
}

} // namespace
