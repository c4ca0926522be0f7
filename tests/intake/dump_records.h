#pragma once

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

// The records of `skud-standin --dump`: "Kind Id" lines, each followed by
// "  Field: value" lines; "PersonCar P C" lines stand alone.
struct TDumpRecord {
    QString Kind;
    QString Id;
    QMap<QString, QString> Fields;
};

inline QList<TDumpRecord> DumpRecords(const QString& dump)
{
    QList<TDumpRecord> records;
    for (const QString& line : dump.split(u'\n', Qt::SkipEmptyParts)) {
        if (line.startsWith(QStringLiteral("  ")) && !records.isEmpty()) {
            const qsizetype colon = line.indexOf(QStringLiteral(": "));
            // Only the first ": " splits, so "  Name: A: B" gives field "Name" with value "A: B";
            // an indented line without it is dropped.
            if (colon > 0)
                records.last().Fields.insert(line.mid(2, colon - 2), line.mid(colon + 2));
            continue;
        }
        const QStringList parts = line.split(u' ');
        // "PersonCar 3 5" becomes Kind "PersonCar", Id "3 5", no fields.
        records.append({ parts.value(0), parts.mid(1).join(u' '), {} });
    }
    return records;
}

inline QList<TDumpRecord> DumpRecordsOf(const QString& dump, const QString& kind)
{
    QList<TDumpRecord> out;
    for (const TDumpRecord& record : DumpRecords(dump))
        if (record.Kind == kind)
            out.append(record);
    return out;
}
