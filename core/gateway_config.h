#pragma once

#include "common/gateway_settings.h"
#include "common/log_manager.h"
#include "mail/mail_settings.h"
#include "orion/orion_settings.h"

#include <QString>

class TSettingsFile;

// Everything the core takes from the settings file, read once at start.
// What is read anew later stays with its reader: the mail recipients before
// every mail (the log's SettingsFileName), the request reader's own section
// before every request.
struct TGatewayConfig {
    TGatewaySettings Gateway; // [settings]
    TOrionSettings Orion; // [orion]
    TMailboxSettings Mailbox; // [imap]
    TLogSettings Log; // [mail], [setup], [terminal]
    // The folder for saved attachments: "data" under the working directory.
    QString DataPath;
    // [mail] host is empty: notifications are off.
    bool MailOff() const { return Log.Mail.Host.isEmpty(); }

    // Throws EError when the file is there but cannot be read: defaults in
    // place of the site's settings would look healthy and do nothing right.
    static TGatewayConfig Read(const TSettingsFile& ini);
};
