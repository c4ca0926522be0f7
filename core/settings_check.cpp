/*
 * Runs the typed readers over one settings file, so that the file object records each key they ask
 * for, and then compares this record with what the file holds. The record is complete only after
 * the last reader has run, so the comparison has to come after them. Names outside it are reported
 * with a guess found by edit distance; problems noted with the recorded keys and untouched site
 * keys follow.
 */
#include "core/settings_check.h"

#include "common/gateway_settings.h"
#include "common/log_manager.h"
#include "mail/mail_settings.h"
#include "orion/orion_settings.h"

#include <QFileInfo>

#include <algorithm>
#include <climits>
#include <vector>

namespace
{

// Levenshtein distance without regard to case, kept in a single row: after pass i, row[j] is the
// number of edits from the first i characters of x to the first j of y. "orio" and "orion" are 1
// apart.
int Distance(const QString& a, const QString& b)
{
    const QString x = a.toLower();
    const QString y = b.toLower();
    std::vector<int> row(size_t(y.size()) + 1);
    for (size_t j = 0; j < row.size(); ++j)
        row[j] = int(j);
    for (qsizetype i = 1; i <= x.size(); ++i) {
        // Holds the previous pass's row[j - 1], which this pass has already overwritten.
        int diagonal = row[0];
        row[0] = int(i);
        for (qsizetype j = 1; j <= y.size(); ++j) {
            const int above = row[size_t(j)];
            // The cheapest of dropping a character of x, inserting one of y, or replacing one,
            // which is free when both are equal.
            row[size_t(j)] = std::min({ above + 1, row[size_t(j - 1)] + 1, diagonal + (x[i - 1] == y[j - 1] ? 0 : 1) });
            diagonal = above;
        }
    }
    return row.back();
}

// The known name nearest to a misspelt one, when it is near enough to be meant.
QString Nearest(const QString& name, const QStringList& known)
{
    QString best;
    int bestDistance = INT_MAX;
    for (const QString& candidate : known) {
        const int d = Distance(name, candidate);
        if (d < bestDistance) {
            bestDistance = d;
            best = candidate;
        }
    }
    // Up to 8 characters 2 edits are allowed, from 9 on a third of the length: 12 characters allow
    // 4. With no known names the distance stays INT_MAX and nothing is suggested. On a tie the
    // name asked for first wins.
    return bestDistance <= std::max<qsizetype>(2, name.size() / 3) ? best : QString();
}

bool Contains(const QStringList& list, const QString& name)
{
    return list.contains(name, Qt::CaseInsensitive);
}

} // namespace

bool TSettingsCheck::HasErrors() const
{
    return std::any_of(Findings.begin(), Findings.end(), [](const TSettingsFinding& f) { return f.Error; });
}

QString TSettingsCheck::Shown(const TSettingsRead& key)
{
    // An empty secret stays empty, so a password not set can be told from a masked one.
    if (key.Secret)
        return key.Value.isEmpty() ? QString() : QStringLiteral("***");
    // A user name and password inside a URL are as secret as a password key.
    const qsizetype scheme = key.Value.indexOf(QStringLiteral("://"));
    if (scheme < 0)
        return key.Value;
    const qsizetype host = scheme + 3;
    qsizetype end = host;
    while (end < key.Value.size() && !QStringLiteral("/?#").contains(key.Value[end]))
        ++end;
    const qsizetype at = key.Value.lastIndexOf(u'@', end - 1);
    return at < host ? key.Value : key.Value.left(host) + key.Value.mid(at + 1);
}

// What the readers return is dropped; only their requests count. A new reader has to be added here
// or passed in extraReaders, or its keys can be reported as unknown.
TSettingsCheck CheckSettings(const TSettingsFile& ini, const QList<TSettingsReader>& extraReaders)
{
    // Every reader of the gateway, as the gateway runs them.
    TGatewaySettings::Read(ini);
    TTerminalSettings::Read(ini);
    TSetupSettings::Read(ini);
    TZayavkaSettings::Read(ini);
    TOrionSettings::Read(ini);
    TMailSettings::Read(ini);
    TMailboxSettings::Read(ini);
    TLogSettings::Read(ini);
    for (const TSettingsReader& read : extraReaders)
        read(ini);

    TSettingsCheck check;
    check.FileName = ini.FileName();
    check.FileExists = QFileInfo(ini.FileName()).isFile();
    check.Keys = ini.Reads();

    QStringList sections;
    for (const TSettingsRead& key : std::as_const(check.Keys))
        if (!Contains(sections, key.Section))
            sections << key.Section;
    for (const QString& section : ini.Sections()) {
        if (!Contains(sections, section)) {
            const QString nearest = Nearest(section, sections);
            check.Findings.append({ QStringLiteral("[%1] - неизвестный раздел").arg(section)
                + (nearest.isEmpty() ? QString() : QStringLiteral(", возможно [%1]").arg(nearest)) });
            // One finding covers the whole section; its keys would all be unknown too.
            continue;
        }
        // Only this section's keys are compared, so a key known elsewhere but put here is unknown.
        QStringList keys;
        for (const TSettingsRead& key : std::as_const(check.Keys))
            if (key.Section.compare(section, Qt::CaseInsensitive) == 0)
                keys << key.Key;
        for (const QString& key : ini.Keys(section)) {
            if (Contains(keys, key))
                continue;
            const QString nearest = Nearest(key, keys);
            check.Findings.append({ QStringLiteral("[%1] %2 - неизвестный ключ").arg(section, key)
                + (nearest.isEmpty() ? QString() : QStringLiteral(", возможно %1").arg(nearest)) });
        }
    }
    for (const TSettingsRead& key : std::as_const(check.Keys)) {
        if (!key.Problem.isEmpty())
            check.Findings.append({ QStringLiteral("[%1] %2 - %3").arg(key.Section, key.Key, key.Problem) });
        // A shipped default is a valid value (a trial against the stand-in runs on them): worth a
        // reminder, not an alarm mail at every start.
        if (key.Site && key.Value == key.Default)
            check.Findings.append({ key.Value.isEmpty()
                    ? QStringLiteral("[%1] %2 - не задан: нужно значение этой площадки").arg(key.Section, key.Key)
                    : QStringLiteral("[%1] %2 - оставлено значение по умолчанию \"%3\": нужно значение этой площадки")
                          .arg(key.Section, key.Key, TSettingsCheck::Shown(key)),
                false });
    }
    return check;
}
