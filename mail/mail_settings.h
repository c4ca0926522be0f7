#pragma once

#include "mail/imap_client.h"

#include <QString>

class TSettingsFile;

// [mail]: the SMTP server the notification mails go through.
struct TMailSettings {
    QString Host; // empty: mail is off
    // A port above 65535 keeps its low 16 bits, as a 16-bit port field would.
    quint16 Port = 25;
    QString Username;
    QString Password;
    QString CaFile;
    int TimeoutSeconds = 30; // 1..3600
    QString MailFrom; // the sender when Username is empty; defaults to Username
    QString TechRecipients;
    QString PassRecipients;
    // Attention mails in one hour (1..1000); the ones beyond are counted in one summary mail.
    int AlertsPerHour = 20;

    static TMailSettings Read(const TSettingsFile& ini);
};

// [imap]: the mailbox intake, on or off, its polling period and the connection.
struct TMailboxSettings : TImapSettings {
    bool Enabled = false;
    int IntervalSeconds = 60; // at least 1

    static TMailboxSettings Read(const TSettingsFile& ini);
};
