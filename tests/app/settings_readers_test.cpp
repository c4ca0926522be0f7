// The typed readers of the settings file's sections: defaults, values, bounds,
// and values that are not numbers.
#include "app/form_settings.h"
#include "common/gateway_settings.h"
#include "common/log_manager.h"
#include "mail/mail_settings.h"
#include "orion/orion_settings.h"
#include "platform/settings_file.h"
#include "tests/support/test_support.h"

#include <QDir>

#include <gtest/gtest.h>

#include <functional>
#include <optional>

namespace
{

// The results of all the readers for one settings file, so that a table row can name any value by
// its path, such as Orion.Timeout or Log.Mail.Host. ReadAll fills the members by position: a new
// or moved member needs the same change in its list.
struct TAllSettings {
    TOrionSettings Orion;
    TMailSettings Mail;
    TMailboxSettings Imap;
    TGatewaySettings Gateway;
    TTerminalSettings Terminal;
    TSetupSettings Setup;
    TZayavkaSettings Zayavka;
    TFormSettings Form;
    TLogSettings Log;
};

// Every reader over the installation's settings file.
TAllSettings ReadAll()
{
    // Constructed without a path, so it finds the file of the current test installation; a
    // TTestInstall must be alive when this runs. A new object for each call means the values come
    // from the file as it is now.
    const TSettingsFile ini;
    return { TOrionSettings::Read(ini), TMailSettings::Read(ini), TMailboxSettings::Read(ini),
        TGatewaySettings::Read(ini), TTerminalSettings::Read(ini), TSetupSettings::Read(ini),
        TZayavkaSettings::Read(ini), TFormSettings::Read(ini), TLogSettings::Read(ini) };
}

// The Text overloads turn a value into the string that a table row expects, and the type of the
// field picks the overload. This lets one table mix strings, flags, numbers and the TLS mode.
QString Text(const QString& v)
{
    return v;
}
// Flags become words, so a row expecting "true" cannot be met by a field that is really a number.
QString Text(bool v)
{
    return v ? QStringLiteral("true") : QStringLiteral("false");
}
QString Text(int v)
{
    return QString::number(v);
}
QString Text(quint16 v)
{
    return QString::number(v);
}
// QString::number keeps up to six significant digits and drops trailing zeros: 24.0 gives "24" and
// 0.01 gives "0.01". Expected values have to be written in that form.
QString Text(double v)
{
    return QString::number(v);
}
// "none" keeps a value that was not given, or was not a number, apart from a real 0.
QString Text(const std::optional<int>& v)
{
    return v ? QString::number(*v) : QStringLiteral("none");
}
QString Text(TImapTlsMode v)
{
    // There is no default label, so a compiler that warns about unhandled enumerators can point
    // here when a mode is added. A value outside the four gives "?", which matches no expected
    // text.
    switch (v) {
    case TImapTlsMode::NoTLSSupport:
        return QStringLiteral("NoTLSSupport");
    case TImapTlsMode::ImplicitTLS:
        return QStringLiteral("ImplicitTLS");
    case TImapTlsMode::ExplicitTLS:
        return QStringLiteral("ExplicitTLS");
    case TImapTlsMode::RequireTLS:
        return QStringLiteral("RequireTLS");
    }
    return QStringLiteral("?");
}

struct TCase {
    QString Ini; // the whole settings file
    // Picks one value out of the settings and gives it as text; FIELD writes this function.
    std::function<QString(const TAllSettings&)> Get;
    QString Expected;
};

// The argument is pasted after "s.", so a nested path such as Log.Mail.Host works as well as
// Mail.Port. The lambda captures nothing, and a misspelled field fails to compile instead of
// failing the test.
#define FIELD(member) [](const TAllSettings& s) { return Text(s.member); }

// Runs each row on an installation of its own, so no value written for one row can reach the next.
void RunCases(const QList<TCase>& cases)
{
    for (const TCase& c : cases) {
        // Must come before ReadAll, which reads the file this object sets up, and must live until
        // the comparison is done.
        TTestInstall install(c.Ini);
        // EXPECT lets the remaining rows run after a failure. The settings text is printed with
        // it, because all rows share this line and nothing else would tell which one failed.
        EXPECT_EQ(c.Get(ReadAll()).toStdString(), c.Expected.toStdString()) << c.Ini.toStdString();
    }
}

TEST(SettingsReaders, DefaultsWithoutASettingsFile)
{
    // With nothing written, each reader supplies its own default. The IMAP timeouts are held in
    // milliseconds and the mail timeout in seconds, hence 30000 beside 30. The inbox defaults to
    // "in" under the current folder as a full path, while the failed folder stays the bare name
    // "failed". The caption has a default name although the short name itself is empty.
    RunCases({
        { "", FIELD(Orion.Username), "" },
        { "", FIELD(Orion.Password), "" },
        { "", FIELD(Orion.TokenLifeTime), "300" },
        { "", FIELD(Orion.SearchPersonalDataOnlyByExternalId), "false" },
        { "", FIELD(Orion.DefWsdl), "http://127.0.0.1:8090/wsdl/IOrionPro" },
        { "", FIELD(Orion.EndpointUrl), "" },
        { "", FIELD(Orion.ConnectTimeout), "30" },
        { "", FIELD(Orion.Timeout), "60" },
        { "", FIELD(Orion.CallTimeout), "600" },
        { "", FIELD(Orion.MaxAnswerMb), "64" },
        { "", FIELD(Orion.ParentCompanyName), "АО \"Морвен\"" },
        { "", FIELD(Orion.UseDepartmensAsCompanies), "true" },
        { "", FIELD(Orion.LoginRetryDelay), "30" },
        { "", FIELD(Mail.Host), "" },
        { "", FIELD(Mail.Port), "25" },
        { "", FIELD(Mail.Username), "" },
        { "", FIELD(Mail.Password), "" },
        { "", FIELD(Mail.CaFile), "" },
        { "", FIELD(Mail.TimeoutSeconds), "30" },
        { "", FIELD(Mail.MailFrom), "" },
        { "", FIELD(Mail.TechRecipients), "" },
        { "", FIELD(Mail.PassRecipients), "" },
        { "", FIELD(Imap.Enabled), "false" },
        { "", FIELD(Imap.IntervalSeconds), "60" },
        { "", FIELD(Imap.Host), "imap.yandex.ru" },
        { "", FIELD(Imap.Port), "993" },
        { "", FIELD(Imap.Username), "" },
        { "", FIELD(Imap.Password), "" },
        { "", FIELD(Imap.Tls), "NoTLSSupport" },
        { "", FIELD(Imap.CaFile), "" },
        { "", FIELD(Imap.TimeoutMs), "30000" },
        { "", FIELD(Imap.ConnectTimeoutMs), "1000" },
        { "", FIELD(Gateway.Path), QDir::currentPath() + "/in" },
        { "", FIELD(Gateway.NeedToSaveFiles), "true" },
        { "", FIELD(Gateway.AddInnToSkudOrg), "false" },
        { "", FIELD(Gateway.RetryHours), "24" },
        { "", FIELD(Gateway.FailedPath), "failed" },
        { "", FIELD(Gateway.AllowTimeType), "all" },
        { "", FIELD(Terminal.ShortName), "" },
        { "", FIELD(Terminal.CaptionName), "Морвен" },
        { "", FIELD(Terminal.Inn), "" },
        { "", FIELD(Setup.UpToBreak), "false" },
        { "", FIELD(Zayavka.NormalizeOrgName), "false" },
        { "", FIELD(Zayavka.DeleteOrgNameQuotes), "true" },
        { "", FIELD(Zayavka.VisitorOrgToTerminal), "false" },
        { "", FIELD(Zayavka.VisitorOrgFromZayavka), "false" },
        { "", FIELD(Form.HasPosition), "false" },
        { "", FIELD(Form.Left), "none" },
        { "", FIELD(Form.Top), "none" },
        { "", FIELD(Form.Width), "none" },
        { "", FIELD(Form.Height), "none" },
        { "", FIELD(Log.UpToBreak), "false" },
        { "", FIELD(Log.TerminalShortName), "" },
        { "", FIELD(Log.Mail.Host), "" },
    });
}

TEST(SettingsReaders, ValuesAsWritten)
{
    // Flags are numbers and anything but 0 is true, so 2 and -1 both switch one on. The IMAP
    // timeout is written in seconds and held in milliseconds: 2 gives 2000. The sender falls back
    // to the user name until mailfrom is given. An empty failed_path gives the default, but an
    // empty short_name is kept. Either left or top alone makes HasPosition true; width does not.
    RunCases({
        { "[ORION]\nUsername=gate", FIELD(Orion.Username), "gate" },
        { "[orion]\npassword=p@ss=word", FIELD(Orion.Password), "p@ss=word" },
        { "[orion]\ntoken_life_time=1200", FIELD(Orion.TokenLifeTime), "1200" },
        { "[orion]\nsearch_personal_data_only_by_external_id=2", FIELD(Orion.SearchPersonalDataOnlyByExternalId),
            "true" },
        { "[orion]\ndef_wsdl=IOrionPro.wsdl", FIELD(Orion.DefWsdl), "IOrionPro.wsdl" },
        { "[orion]\nendpoint_url= http://h:1/soap ", FIELD(Orion.EndpointUrl), "http://h:1/soap" },
        // Settings files of existing installations carry def_url: it is not the endpoint.
        { "[orion]\ndef_url=http://127.0.0.1:8090/soap/IOrionPro", FIELD(Orion.EndpointUrl), "" },
        { "[orion]\nconnect_timeout=7", FIELD(Orion.ConnectTimeout), "7" },
        { "[orion]\ntimeout=9", FIELD(Orion.Timeout), "9" },
        { "[orion]\ncall_timeout=90", FIELD(Orion.CallTimeout), "90" },
        { "[orion]\nmax_answer_mb=8", FIELD(Orion.MaxAnswerMb), "8" },
        { "[orion]\nparent_company_name=Parent Co", FIELD(Orion.ParentCompanyName), "Parent Co" },
        { "[orion]\nuse_departmens_as_companies=0", FIELD(Orion.UseDepartmensAsCompanies), "false" },
        { "[orion]\nlogin_retry_delay=5", FIELD(Orion.LoginRetryDelay), "5" },
        { "[mail]\nhost=smtp.example.org", FIELD(Mail.Host), "smtp.example.org" },
        { "[mail]\nport=465", FIELD(Mail.Port), "465" },
        { "[mail]\nusername=u@example.org", FIELD(Mail.MailFrom), "u@example.org" },
        { "[mail]\nusername=u@example.org\nmailfrom=robot@example.org", FIELD(Mail.MailFrom), "robot@example.org" },
        { "[mail]\npassword=pw", FIELD(Mail.Password), "pw" },
        { "[mail]\nca_file=/etc/ca.pem", FIELD(Mail.CaFile), "/etc/ca.pem" },
        { "[mail]\ntimeout=12", FIELD(Mail.TimeoutSeconds), "12" },
        { "[mail]\ntech_recipients=a@x, b@y", FIELD(Mail.TechRecipients), "a@x, b@y" },
        { "[mail]\npass_recipients=c@z", FIELD(Mail.PassRecipients), "c@z" },
        { "[imap]\nenabled=1", FIELD(Imap.Enabled), "true" },
        { "[imap]\ninterval=5", FIELD(Imap.IntervalSeconds), "5" },
        { "[imap]\nhost=127.0.0.1", FIELD(Imap.Host), "127.0.0.1" },
        { "[imap]\nport=143", FIELD(Imap.Port), "143" },
        { "[imap]\nusername=box", FIELD(Imap.Username), "box" },
        { "[imap]\npassword=pw", FIELD(Imap.Password), "pw" },
        { "[imap]\ntls=ImplicitTLS", FIELD(Imap.Tls), "ImplicitTLS" },
        { "[imap]\ntls=RequireTLS", FIELD(Imap.Tls), "RequireTLS" },
        { "[imap]\ntls=implicittls", FIELD(Imap.Tls), "NoTLSSupport" }, // case-sensitive
        { "[imap]\nca_file=/etc/ca.pem", FIELD(Imap.CaFile), "/etc/ca.pem" },
        { "[imap]\ntimeout=2", FIELD(Imap.TimeoutMs), "2000" },
        { "[settings]\npath=/srv/in", FIELD(Gateway.Path), "/srv/in" },
        { "[settings]\nneed_to_save_files=0", FIELD(Gateway.NeedToSaveFiles), "false" },
        { "[settings]\nadd_inn_to_skud_org=1", FIELD(Gateway.AddInnToSkudOrg), "true" },
        { "[settings]\nretry_hours=0.01", FIELD(Gateway.RetryHours), "0.01" },
        { "[settings]\nretry_hours= 2.5 ", FIELD(Gateway.RetryHours), "2.5" },
        { "[settings]\nretry_hours=0", FIELD(Gateway.RetryHours), "0" },
        { "[settings]\nfailed_path=/srv/failed", FIELD(Gateway.FailedPath), "/srv/failed" },
        { "[settings]\nfailed_path=", FIELD(Gateway.FailedPath), "failed" },
        { "[settings]\nallow_time_type=one", FIELD(Gateway.AllowTimeType), "one" },
        { "[terminal]\nshort_name=Порт-Восток", FIELD(Terminal.ShortName), "Порт-Восток" },
        { "[terminal]\nshort_name=Порт-Восток", FIELD(Terminal.CaptionName), "Порт-Восток" },
        // Given but empty: the caption has no name either.
        { "[terminal]\nshort_name=", FIELD(Terminal.CaptionName), "" },
        { "[terminal]\ninn=7701234567", FIELD(Terminal.Inn), "7701234567" },
        { "[setup]\nup_to_break=1", FIELD(Setup.UpToBreak), "true" },
        { "[zayavka]\nnormalize_org_name=1", FIELD(Zayavka.NormalizeOrgName), "true" },
        { "[zayavka]\ndelete_org_name_quotes=0", FIELD(Zayavka.DeleteOrgNameQuotes), "false" },
        { "[zayavka]\nvisitor_org_to_terminal=1", FIELD(Zayavka.VisitorOrgToTerminal), "true" },
        { "[zayavka]\nvisitor_org_from_zayavka=-1", FIELD(Zayavka.VisitorOrgFromZayavka), "true" },
        { "[form]\nleft=-10", FIELD(Form.HasPosition), "true" },
        { "[form]\nleft=-10", FIELD(Form.Left), "-10" },
        { "[form]\ntop=20", FIELD(Form.HasPosition), "true" },
        { "[form]\ntop=20", FIELD(Form.Top), "20" },
        { "[form]\nwidth=500", FIELD(Form.HasPosition), "false" },
        { "[form]\nwidth=500", FIELD(Form.Width), "500" },
        { "[form]\nheight=300", FIELD(Form.Height), "300" },
        // What the log manager takes: three sections.
        { "[setup]\nup_to_break=1", FIELD(Log.UpToBreak), "true" },
        { "[terminal]\nshort_name=Порт", FIELD(Log.TerminalShortName), "Порт" },
        { "[mail]\nhost=smtp.example.org", FIELD(Log.Mail.Host), "smtp.example.org" },
    });
}

TEST(SettingsReaders, OutOfRangeValuesAreBounded)
{
    // Most numbers are moved to the nearest bound: 99999 seconds to connect become 3600, and -5
    // becomes 1. The IMAP timeout is bounded in seconds before it is multiplied, so 9999 gives
    // 3600 * 1000 = 3600000. Ports wrap instead: 65561 - 65536 = 25 and 66529 - 65536 = 993. A
    // negative retry_hours returns to the default of 24, not to 0, since 0 is a value of its own.
    RunCases({
        { "[orion]\nconnect_timeout=0", FIELD(Orion.ConnectTimeout), "1" },
        { "[orion]\nconnect_timeout=99999", FIELD(Orion.ConnectTimeout), "3600" },
        { "[orion]\ntimeout=-5", FIELD(Orion.Timeout), "1" },
        { "[orion]\ntimeout=4000", FIELD(Orion.Timeout), "3600" },
        { "[orion]\ncall_timeout=0", FIELD(Orion.CallTimeout), "1" },
        { "[orion]\ncall_timeout=100000", FIELD(Orion.CallTimeout), "86400" },
        { "[orion]\nmax_answer_mb=0", FIELD(Orion.MaxAnswerMb), "1" },
        { "[orion]\nmax_answer_mb=5000", FIELD(Orion.MaxAnswerMb), "4096" },
        { "[orion]\nlogin_retry_delay=0", FIELD(Orion.LoginRetryDelay), "1" },
        { "[orion]\nlogin_retry_delay=100000", FIELD(Orion.LoginRetryDelay), "3600" },
        { "[mail]\ntimeout=0", FIELD(Mail.TimeoutSeconds), "1" },
        { "[mail]\ntimeout=5000", FIELD(Mail.TimeoutSeconds), "3600" },
        // Ports keep their low 16 bits, as a 16-bit port field would.
        { "[mail]\nport=65561", FIELD(Mail.Port), "25" },
        { "[imap]\nport=66529", FIELD(Imap.Port), "993" },
        { "[imap]\ntimeout=0", FIELD(Imap.TimeoutMs), "1000" },
        { "[imap]\ntimeout=9999", FIELD(Imap.TimeoutMs), "3600000" },
        { "[imap]\ninterval=0", FIELD(Imap.IntervalSeconds), "1" },
        { "[imap]\ninterval=-3", FIELD(Imap.IntervalSeconds), "1" },
        { "[settings]\nretry_hours=-1", FIELD(Gateway.RetryHours), "24" },
    });
}

TEST(SettingsReaders, ValuesThatAreNotNumbersGiveTheDefault)
{
    // The whole value has to be a number of the expected kind: "7s", "0x10", "1e3" and "1.5" are
    // not cut down to their leading digits for a whole-number key. A port of 99999999999 does not
    // fit a 32-bit integer and gives the default, whereas 66529 is read and then wrapped. For
    // flags the default can be true, so "no" leaves need_to_save_files on. HasPosition goes by the
    // key being there, Left by its number.
    RunCases({
        { "[orion]\ntoken_life_time=abc", FIELD(Orion.TokenLifeTime), "300" },
        { "[orion]\nsearch_personal_data_only_by_external_id=yes", FIELD(Orion.SearchPersonalDataOnlyByExternalId),
            "false" },
        { "[orion]\nuse_departmens_as_companies=no", FIELD(Orion.UseDepartmensAsCompanies), "true" },
        { "[orion]\nconnect_timeout=7s", FIELD(Orion.ConnectTimeout), "30" },
        { "[orion]\ntimeout=", FIELD(Orion.Timeout), "60" },
        { "[orion]\nlogin_retry_delay=1e3", FIELD(Orion.LoginRetryDelay), "30" },
        { "[mail]\nport=smtps", FIELD(Mail.Port), "25" },
        { "[mail]\ntimeout=0x10", FIELD(Mail.TimeoutSeconds), "30" },
        { "[imap]\nenabled=true", FIELD(Imap.Enabled), "false" },
        { "[imap]\ninterval=1.5", FIELD(Imap.IntervalSeconds), "60" },
        { "[imap]\nport=99999999999", FIELD(Imap.Port), "993" },
        { "[imap]\ntimeout=abc", FIELD(Imap.TimeoutMs), "30000" },
        { "[settings]\nneed_to_save_files=no", FIELD(Gateway.NeedToSaveFiles), "true" },
        { "[settings]\nadd_inn_to_skud_org=true", FIELD(Gateway.AddInnToSkudOrg), "false" },
        { "[settings]\nretry_hours=abc", FIELD(Gateway.RetryHours), "24" },
        { "[settings]\nretry_hours=", FIELD(Gateway.RetryHours), "24" },
        { "[setup]\nup_to_break=on", FIELD(Setup.UpToBreak), "false" },
        { "[zayavka]\ndelete_org_name_quotes=off", FIELD(Zayavka.DeleteOrgNameQuotes), "true" },
        // A position key that is not a number still keeps the window manager out of placing the window.
        { "[form]\nleft=abc", FIELD(Form.HasPosition), "true" },
        { "[form]\nleft=abc", FIELD(Form.Left), "none" },
        { "[form]\nwidth=wide", FIELD(Form.Width), "none" },
    });
}

// The window's geometry goes back through the settings file's own writer, in
// the order width, height, left, top.
TEST(SettingsReaders, FormGeometryIsWrittenAndReadBack)
{
    // The file starts with one of the four keys, so the test covers both replacing a value in
    // place and adding keys that are missing.
    TTestInstall install(QStringLiteral("[form]\nleft=1\n"));
    TSettingsFile ini;
    // The arguments are left, top, width, height, which is not the order in which the keys are
    // written. The result tells whether anything was written, so true is expected only for the
    // first call.
    EXPECT_TRUE(TFormSettings::Write(ini, 40, 50, 500, 300));
    EXPECT_FALSE(TFormSettings::Write(ini, 40, 50, 500, 300)) << "the same numbers are not written again";
    // Read through a new TSettingsFile, so the numbers have to come from the disk and not from
    // what ini holds in memory.
    const TFormSettings form = TFormSettings::Read(TSettingsFile());
    EXPECT_TRUE(form.HasPosition);
    EXPECT_EQ(form.Left, 40);
    EXPECT_EQ(form.Top, 50);
    EXPECT_EQ(form.Width, 500);
    EXPECT_EQ(form.Height, 300);
    QFile file(install.IniPath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // The exact bytes show the order of writing: left keeps its line and only changes from 1 to
    // 40, while width, height and top are added after it in turn. A changed order in the writer,
    // or a rewrite of the whole section, would show up here even though the values read back the
    // same.
    EXPECT_EQ(file.readAll(), QByteArray("[form]\nleft=40\nwidth=500\nheight=300\ntop=50\n"));
}

} // namespace
