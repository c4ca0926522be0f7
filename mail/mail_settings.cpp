#include "mail/mail_settings.h"

#include "platform/settings_file.h"

#include <QtGlobal>

#include <climits>

namespace
{

// Bounds every silence time-out of a mail protocol: zero or less would mean no
// bound at all to curl, and an hour is more than any server needs to answer.
int BoundedTimeout(const TSettingsFile& ini, const QString& section, int defaultValue)
{
    return ini.ReadInteger(section, QStringLiteral("timeout"), defaultValue, 1, 3600);
}

} // namespace

TMailSettings TMailSettings::Read(const TSettingsFile& ini)
{
    const QString mail = QStringLiteral("mail");
    TMailSettings s;
    s.Host = ini.ReadString(mail, QStringLiteral("host"), QString());
    s.Port = quint16(ini.ReadInteger(mail, QStringLiteral("port"), 25));
    s.Username = ini.ReadString(mail, QStringLiteral("username"), QString());
    s.Password = ini.ReadString(mail, QStringLiteral("password"), QString(), TSettingsFile::KeySecret);
    s.CaFile = ini.ReadString(mail, QStringLiteral("ca_file"), QString());
    s.TimeoutSeconds = BoundedTimeout(ini, mail, 30);
    s.MailFrom = ini.ReadString(mail, QStringLiteral("mailfrom"), s.Username);
    // With mail on, the technicians' addresses are the site's own.
    s.TechRecipients = ini.ReadString(mail, QStringLiteral("tech_recipients"), QString(),
        s.Host.isEmpty() ? TSettingsFile::KeyPlain : TSettingsFile::KeySite);
    s.PassRecipients = ini.ReadString(mail, QStringLiteral("pass_recipients"), QString());
    s.AlertsPerHour = ini.ReadInteger(mail, QStringLiteral("alerts_per_hour"), 20, 1, 1000);
    return s;
}

TMailboxSettings TMailboxSettings::Read(const TSettingsFile& ini)
{
    const QString imap = QStringLiteral("imap");
    TMailboxSettings s;
    s.Enabled = ini.ReadBool(imap, QStringLiteral("enabled"), false);
    // A period of zero would poll on every pass of the message loop.
    s.IntervalSeconds = ini.ReadInteger(imap, QStringLiteral("interval"), 60, 1, INT_MAX);
    s.Host = ini.ReadString(imap, QStringLiteral("host"), QStringLiteral("imap.yandex.ru"));
    // Ports are 16-bit: larger values are cut, as for the mail server.
    s.Port = quint16(ini.ReadInteger(imap, QStringLiteral("port"), 993));
    s.Username = ini.ReadString(imap, QStringLiteral("username"), QString());
    s.Password = ini.ReadString(imap, QStringLiteral("password"), QString(), TSettingsFile::KeySecret);
    s.Tls = ImapTlsModeFromName(ini.ReadString(imap, QStringLiteral("tls"), QStringLiteral("NoTLSSupport")));
    s.CaFile = ini.ReadString(imap, QStringLiteral("ca_file"), QString());
    s.TimeoutMs = BoundedTimeout(ini, imap, 30) * 1000;
    return s;
}
