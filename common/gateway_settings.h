#pragma once

#include <QString>

class TSettingsFile;

// The largest max_request_mb. The worst request per byte, a file of empty
// elements, peaks at about 18 bytes of memory per byte of file while it is
// parsed (576 MB for 32 MiB): at 40 MiB about 720 MB, under the service's 1 GiB
// memory limit with room for the rest of the gateway.
inline constexpr int MAX_REQUEST_MB_BOUND = 40;

// The gateway's own sections of the settings file, one reader each. A reader
// knows its keys, their defaults and their bounds; whoever builds a part reads
// its section and hands the values in.

// What one request may build, checked while it is read: a small file of empty
// elements must not grow into more memory than the service has. Photos are
// bounded by the request's bytes only.
struct TRequestLimits {
    int MaxVisitors = 1000; // visitors per request
    int MaxVehicles = 20; // vehicles per visitor
    int MaxFieldLength = 1000; // characters of one text field

    static TRequestLimits Read(const TSettingsFile& ini);
};

// [settings]: the inbox folder, the failed-requests folder and what a request may be.
struct TGatewaySettings {
    QString Path; // the inbox folder; default "in" under the working directory
    bool NeedToSaveFiles = true; // mailed XML attachments are saved under data/ first
    bool AddInnToSkudOrg = false;
    // Hours a request without a verdict is retried; fractions allowed, a
    // negative or unreadable value gives the default.
    double RetryHours = 24;
    // Relative to the working directory; the inbox scanner keeps it out of the inbox.
    QString FailedPath = QStringLiteral("failed");
    QString AllowTimeType = QStringLiteral("all"); // "all", "one" or "permanent"
    // Log files older than this many days are removed at start and once a day; 0: kept.
    int LogKeepDays = 0;
    // Journal entries of requests received more than this many days ago are
    // removed at start and once a day (waiting ones never); 0: kept.
    int JournalKeepDays = 0;
    // A request file (or mail) larger than this many MiB is not read; 1 to
    // MAX_REQUEST_MB_BOUND.
    int MaxRequestMb = 32;
    TRequestLimits Limits;
    // The gateway's own state (the mailbox's kept UIDs, the lock file): never
    // the attachments' data folder. Default "state" beside the executable; a
    // relative path is taken from the executable's folder.
    QString StatePath;
    // The metrics file for node_exporter's textfile collector, as written:
    // empty is "pass-gateway.prom" in the state folder; relative to the state folder.
    QString MetricsFile;

    static TGatewaySettings Read(const TSettingsFile& ini);
};

// The folders of [settings] as the gateway uses them: absolute and clean.
// The inbox: relative to the working directory.
QString InboxFolder(const QString& path);
// The failed folder: relative to the working directory; one inside the inbox
// (which is walked) is replaced by the sibling "<inbox>-failed".
QString FailedFolder(const QString& inboxPath, const QString& failedPath);
// The state folder: never an attachments' data folder (dataPath, or "data"
// beside the executable); then "state" beside the executable instead.
QString StateFolder(const QString& statePath, const QString& dataPath);

// The verdict on a request file larger than the bound: "Заявка слишком велика: N МБ, предел M МБ".
QString RequestTooLargeText(qint64 bytes, qint64 maxBytes);

// [terminal]: the terminal operator itself.
struct TTerminalSettings {
    // short_name as written: empty when absent (the first part of mail subjects).
    QString ShortName;
    // The name in the window's title: "Морвен" when short_name is absent.
    QString CaptionName = QStringLiteral("Морвен");
    QString Inn; // taxpayer number (INN)

    static TTerminalSettings Read(const TSettingsFile& ini);
};

// [setup]
struct TSetupSettings {
    bool UpToBreak = false; // the mail excerpt runs back to the last empty line

    static TSetupSettings Read(const TSettingsFile& ini);
};

// [zayavka]: how organisation names of a request are taken.
struct TZayavkaSettings {
    bool NormalizeOrgName = false;
    bool DeleteOrgNameQuotes = true;
    bool VisitorOrgToTerminal = false;
    bool VisitorOrgFromZayavka = false;

    static TZayavkaSettings Read(const TSettingsFile& ini);
};
