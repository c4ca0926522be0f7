// The adapter's settings and password digest; nothing here talks to a server.
#include "common/gateway_settings.h"
#include "common/incidents.h"
#include "common/log_manager.h"
#include "orion/orion_session.h"
#include "orion/orion_settings.h"
#include "orion/password_digest.h"
#include "platform/settings_file.h"
#include "tests/support/fake_orion_pro.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

namespace
{

// The settings as the gateway reads them from the installation's settings file.
struct TReadSettings {
    TOrionSettings Orion;
    TGatewaySettings Gateway;
};
// Both structures are read from one settings file object that is given no path, so a test creates
// its TTestInstall before calling this and keeps it alive meanwhile.
TReadSettings ReadSettingsFile()
{
    const TSettingsFile ini;
    return { TOrionSettings::Read(ini), TGatewaySettings::Read(ini) };
}

// Digests are compared as uppercase hex text, so a change of letter case fails too. ä and ё share
// one digest because each becomes the same "?" before hashing. The last password is ten UTF-16
// units long: eight for "Secret-1" and two for the final character.
TEST(OrionDigest, KnownDigests)
{
    const QList<std::pair<QString, QString>> cases = {
        { "", "D495655882F9D46F63A4F23FEACB0C09" }, { "password", "5F9706BFAF87B74CDA08AE7B830DC6D0" },
        { "пароль", "DF64DC2EB4A0B85091DD31EB4923EAAC" }, // six characters above U+007F: "??????"
        { "pässword", "C0060859E24D230671220D23E4B22CB7" }, // "p?ssword"
        { "pёssword", "C0060859E24D230671220D23E4B22CB7" },
        { "Secret-1" + QString::fromUtf8("\xF0\x9F\x94\x91"), "C300AEA39D77E13983B3210966233E50" }, // two UTF-16 units
    };
    for (const auto& [password, digest] : cases)
        EXPECT_EQ(OrionPasswordDigest(password), digest) << password.toStdString();
}

TEST(OrionSettings, DefaultsWithoutASettingsFile)
{
    // A null string stands for an installation without a settings file; the other tests pass the
    // file's text here.
    TTestInstall install { QString() };
    const TReadSettings read = ReadSettingsFile();
    const TOrionSettings& orion = read.Orion;
    EXPECT_EQ(orion.Username, "");
    EXPECT_EQ(orion.Password, "");
    EXPECT_FALSE(orion.SearchPersonalDataOnlyByExternalId);
    EXPECT_TRUE(orion.UseDepartmensAsCompanies);
    EXPECT_EQ(orion.ParentCompanyName, "АО \"Морвен\"");
    EXPECT_EQ(orion.DefWsdl, "http://127.0.0.1:8090/wsdl/IOrionPro");
    EXPECT_EQ(orion.ConnectTimeout, 30);
    EXPECT_EQ(orion.Timeout, 60);
    EXPECT_FALSE(read.Gateway.AddInnToSkudOrg);
    EXPECT_EQ(read.Gateway.AllowTimeType, "all");

    // the session keeps what it was handed and starts without a token or parent company
    TLogManager log;
    TIncidents incidents(&log);
    TFakeOrionPro fake;
    // The session is declared last, so it is destroyed before the fake, the log and the incidents
    // it was built from.
    TOrionSession session(fake, orion, log, incidents);
    EXPECT_EQ(session.GetTokenLifeTime(), 300);
    EXPECT_EQ(session.Settings().DefWsdl, orion.DefWsdl);
    EXPECT_FALSE(session.TokenGood());
    EXPECT_TRUE(session.AuthToken().isEmpty());
    EXPECT_EQ(session.ParentCompany().Id, 0);
    EXPECT_EQ(session.ParentCompany().Name, "");
    // no token yet: renewal sends nothing and succeeds
    EXPECT_TRUE(session.ExtendTokenExpiration());
    // The fake records the calls it receives, so an empty list covers both the constructor and the
    // renewal above.
    EXPECT_TRUE(fake.Calls().isEmpty());
}

TEST(OrionSettings, ValuesFromTheirSections)
{
    // The section name is in capitals here and in small letters in the next test, and both are
    // read. The password keeps its second "=", so a line is split at the first one. The value 2
    // for the personal data switch must read as true, not just 1.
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
    const TReadSettings read = ReadSettingsFile();
    const TOrionSettings& orion = read.Orion;
    EXPECT_EQ(orion.Username, "gate");
    EXPECT_EQ(orion.Password, "p@ss=word");
    EXPECT_EQ(orion.TokenLifeTime, 1200);
    EXPECT_TRUE(orion.SearchPersonalDataOnlyByExternalId);
    EXPECT_TRUE(read.Gateway.AddInnToSkudOrg);
    EXPECT_FALSE(orion.UseDepartmensAsCompanies);
    EXPECT_EQ(orion.ParentCompanyName, "Parent Co");
    EXPECT_EQ(read.Gateway.AllowTimeType, "one");
    EXPECT_EQ(orion.DefWsdl, "http://127.0.0.1:1/wsdl/IOrionPro");
    EXPECT_EQ(orion.ConnectTimeout, 7);
    EXPECT_EQ(orion.Timeout, 9);
}

// Each value, if words were understood, would give the opposite of the default: "no" against true,
// "yes" and "true" against false. A reader that accepted words would therefore fail here. The
// number "abc" likewise falls back to 300.
TEST(OrionSettings, BooleansThatAreNotIntegersKeepTheirDefaults)
{
    TTestInstall install("[orion]\nuse_departmens_as_companies=no\nsearch_personal_data_only_by_external_id=yes\n"
                         "token_life_time=abc\n[settings]\nadd_inn_to_skud_org=true\n");
    const TReadSettings read = ReadSettingsFile();
    EXPECT_TRUE(read.Orion.UseDepartmensAsCompanies);
    EXPECT_FALSE(read.Orion.SearchPersonalDataOnlyByExternalId);
    EXPECT_FALSE(read.Gateway.AddInnToSkudOrg);
    EXPECT_EQ(read.Orion.TokenLifeTime, 300);
}

} // namespace
