#pragma once

#include <QString>

class TSettingsFile;

// [orion]: the access-control server, the log-in and how visitors are matched.
struct TOrionSettings {
    QString Username;
    QString Password;
    int TokenLifeTime = 300; // seconds
    bool SearchPersonalDataOnlyByExternalId = false;
    // The WSDL document: an HTTP(S) URL, a file:// URL or a local path.
    QString DefWsdl;
    // When not empty, calls go here instead of the WSDL's address (trimmed).
    QString EndpointUrl;
    int ConnectTimeout = 30; // seconds, 1..3600
    int Timeout = 60; // seconds without a byte moving, 1..3600
    int CallTimeout = 600; // seconds for a whole call, however it trickles, 1..86400
    int MaxAnswerMb = 64; // a larger answer is cut off, 1..4096
    QString ParentCompanyName = QStringLiteral("АО \"Морвен\"");
    bool UseDepartmensAsCompanies = true;
    // Seconds before a failed log-in is tried again (doubling), 1..3600.
    int LoginRetryDelay = 30;

    TOrionSettings();
    static TOrionSettings Read(const TSettingsFile& ini);
};
