#pragma once

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <optional>
#include <utility>

// The records of `skud-standin --dump`: "Kind Id" lines, each followed by
// "  Field: value" lines; "PersonCar P C" lines stand alone (a record of kind
// PersonCar with the person's Id, and a link in PersonCars).
struct TDumpRecord {
    QString Kind;
    int Id = 0;
    QMap<QString, QString> Fields;
};

struct TStandinDump {
    QList<TDumpRecord> Records;
    QList<std::pair<int, int>> PersonCars; // person Id, car Id

    static TStandinDump Parse(const QString& text)
    {
        TStandinDump dump;
        for (const QString& line : text.split(u'\n', Qt::SkipEmptyParts)) {
            if (line.startsWith(QStringLiteral("  ")) && !dump.Records.isEmpty()) {
                const qsizetype colon = line.indexOf(QStringLiteral(": "));
                if (colon > 0)
                    dump.Records.last().Fields.insert(line.mid(2, colon - 2), line.mid(colon + 2));
                continue;
            }
            const QStringList parts = line.split(u' ');
            dump.Records.append({ parts.value(0), parts.value(1).toInt(), {} });
            if (parts.value(0) == QStringLiteral("PersonCar"))
                dump.PersonCars.append({ parts.value(1).toInt(), parts.value(2).toInt() });
        }
        return dump;
    }

    QList<TDumpRecord> Of(const QString& kind) const
    {
        QList<TDumpRecord> out;
        for (const TDumpRecord& record : Records)
            if (record.Kind == kind)
                out.append(record);
        return out;
    }

    std::optional<TDumpRecord> Find(const QString& kind, const QString& field, const QString& value) const
    {
        for (const TDumpRecord& record : Records)
            if (record.Kind == kind && record.Fields.value(field) == value)
                return record;
        return std::nullopt;
    }
};

inline QList<TDumpRecord> DumpRecordsOf(const QString& dump, const QString& kind)
{
    return TStandinDump::Parse(dump).Of(kind);
}
