#pragma once

#include "common/request_journal.h"

#include <QByteArray>
#include <QDateTime>
#include <QElapsedTimer>
#include <QString>

// What monitoring is told of a running gateway: the connection with the
// server, the journal's figures (so they match pass-gateway --journal), the
// inbox's files and the incidents open. Times rather than ages, so the files
// change only when something happens; the reader works out the ages.
struct TGatewayStatus {
    qint64 Pid = 0;
    QDateTime Started;
    bool Connected = false;
    QString Connection; // the connection line, e.g. "Подключено"
    QDateTime ConnectionSince; // when Connected last changed (the start, before the first log-in)
    TJournalFigures Journal;
    int InboxFiles = 0;
    int Incidents = 0;
    bool LogUnwritable = false;

    bool operator==(const TGatewayStatus&) const = default;

    // "key=value" lines, as the status file holds them.
    QByteArray StatusText() const;
    // Prometheus' text exposition format, for node_exporter's textfile collector.
    QByteArray MetricsText() const;
    // Reads StatusText back; false when a key is missing or not understood.
    static bool Parse(const QByteArray& text, TGatewayStatus& status);
    // "<state>/status".
    static QString StatusFileIn(const QString& statePath);
    // The metrics file: setting empty gives "<state>/pass-gateway.prom"; a relative one starts at the state folder.
    static QString MetricsFileIn(const QString& statePath, const QString& setting);
};

// Writes the status file and the metrics file, each whole under a temporary
// name and renamed over the old one, so a reader never sees half a file; only
// when the figures changed, and at most once in MIN_GAP_MS (a change within it
// is written by a later Update).
class TGatewayStatusFiles
{
public:
    static constexpr int MIN_GAP_MS = 1000;

    TGatewayStatusFiles(QString statusFile, QString metricsFile);
    // The figures now; false when a file could not be written (tried again at
    // the next call). force: at once, whenever the last write was (the stop).
    bool Update(const TGatewayStatus& status, bool force = false);
    // Whether an Update now may write (the gap since the last write has passed, or force).
    bool Due(bool force = false) const
    {
        return force || !m_sinceWrite.isValid() || m_sinceWrite.elapsed() >= MIN_GAP_MS;
    }
    const QString& MetricsFile() const { return m_metricsFile; }

private:
    QString m_statusFile;
    QString m_metricsFile;
    QByteArray m_written;
    QElapsedTimer m_sinceWrite;
};
