#pragma once

#include "platform/settings_file.h"

#include <QList>
#include <QString>

#include <functional>

// The settings file checked as the gateway reads it: every typed reader runs
// on the file, and what they asked for is the list of known sections and keys
// (the readers are the one list of names). Findings: sections and keys no
// reader knows (with the nearest known name), values that are not numbers or
// are out of range (errors), and site keys still at their shipped defaults
// (warnings: the gateway runs on them).
struct TSettingsFinding {
    QString Text; // "[orio] - неизвестный раздел, возможно [orion]"
    bool Error = true;
};

struct TSettingsCheck {
    QString FileName;
    bool FileExists = false;
    QList<TSettingsRead> Keys; // every key in effect, in the order the readers asked
    QList<TSettingsFinding> Findings;
    bool HasErrors() const;
    // The value as shown: passwords masked, a URL without its user name and password.
    static QString Shown(const TSettingsRead& key);
};

// A reader of a layer above the core (the window's [form]), run on the file too.
using TSettingsReader = std::function<void(const TSettingsFile&)>;

TSettingsCheck CheckSettings(const TSettingsFile& ini, const QList<TSettingsReader>& extraReaders = {});
