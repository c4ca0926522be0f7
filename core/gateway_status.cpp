/*
 * Turns a snapshot of the gateway's figures into two files, a key=value status file and a metrics
 * file in the Prometheus text format, and reads the first one back. One list of journal states
 * drives the writer, the parser and the metrics, so their request counts cover the same states.
 * Updating compares the new status text with the last one written and replaces both files when it
 * differs and a write is due. Times travel as whole Unix seconds, with 0 for none.
 */
#include "core/gateway_status.h"

#include <QDir>
#include <QFile>
#include <QMap>
#include <QSaveFile>

namespace
{

qint64 Seconds(const QDateTime& time)
{
    return time.isValid() ? time.toSecsSinceEpoch() : 0;
}

QDateTime FromSeconds(qint64 seconds)
{
    return seconds > 0 ? QDateTime::fromSecsSinceEpoch(seconds) : QDateTime();
}

// The states monitoring is told of, by the names the journal stores.
const TJournalState STATES[] = { TJournalState::Done, TJournalState::Refused, TJournalState::Failed,
    TJournalState::Waiting, TJournalState::HandedOver, TJournalState::Gone };

void Metric(QByteArray& out, const char* name, const char* type, const char* help)
{
    out += QByteArray("# HELP ") + name + ' ' + help + '\n';
    out += QByteArray("# TYPE ") + name + ' ' + type + '\n';
}

// QSaveFile puts the new content in place of the old only on commit. An early return leaves
// without committing, so the previous file stays whole.
bool WriteWhole(const QString& file, const QByteArray& bytes)
{
    QSaveFile out(file);
    if (!out.open(QIODevice::WriteOnly) || out.write(bytes) != bytes.size())
        return false;
    // Figures only, no personal data: the metrics collector reads them under an account of its own.
    out.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
    return out.commit();
}

} // namespace

QByteArray TGatewayStatus::StatusText() const
{
    QByteArray out;
    // The brackets matter: key + '=' alone would move the char pointer instead of joining text.
    const auto put = [&out](const char* key, const QByteArray& value) { out += key + ('=' + value) + '\n'; };
    const auto number = [&put](const char* key, qint64 value) { put(key, QByteArray::number(value)); };
    number("pid", Pid);
    number("started", Seconds(Started));
    number("connected", Connected ? 1 : 0);
    // Line breaks in the label collapse to spaces; otherwise the rest of it would spill onto a
    // line of its own and Parse would lose it.
    put("connection", Connection.simplified().toUtf8());
    number("connection_since", Seconds(ConnectionSince));
    for (TJournalState state : STATES)
        put(("requests_" + TRequestJournal::StateName(state).replace(u'-', u'_')).toLatin1().constData(),
            QByteArray::number(Journal.Requests.value(state)));
    number("oldest_waiting", Seconds(Journal.OldestWaiting));
    number("last_success", Seconds(Journal.LastDone));
    number("inbox_files", InboxFiles);
    number("incidents", Incidents);
    number("log_unwritable", LogUnwritable ? 1 : 0);
    return out;
}

// Fills status even when it returns false: numbers that are missing or malformed read as 0, and
// whatever status held before is gone. Unknown keys are ignored.
bool TGatewayStatus::Parse(const QByteArray& text, TGatewayStatus& status)
{
    QMap<QByteArray, QByteArray> values;
    for (const QByteArray& line : text.split('\n')) {
        // Splits at the first '=' only: "connection=a=b" gives the value "a=b". Blank lines, such
        // as the piece after the last newline, are skipped; a repeated key keeps its last value.
        const qsizetype equals = line.indexOf('=');
        if (equals > 0)
            values.insert(line.left(equals), line.mid(equals + 1));
    }
    bool ok = true;
    const auto number = [&](const char* key) {
        bool good = false;
        const qint64 value = values.value(key).toLongLong(&good);
        ok = ok && good;
        return value;
    };
    status = {};
    status.Pid = number("pid");
    status.Started = FromSeconds(number("started"));
    status.Connected = number("connected") != 0;
    // Not checked: a missing label reads as empty and leaves ok as it was.
    status.Connection = QString::fromUtf8(values.value("connection"));
    status.ConnectionSince = FromSeconds(number("connection_since"));
    for (TJournalState state : STATES) {
        const QByteArray key = ("requests_" + TRequestJournal::StateName(state).replace(u'-', u'_')).toLatin1();
        if (const qint64 count = number(key.constData()); count > 0)
            status.Journal.Requests[state] = count;
    }
    status.Journal.OldestWaiting = FromSeconds(number("oldest_waiting"));
    status.Journal.LastDone = FromSeconds(number("last_success"));
    status.InboxFiles = int(number("inbox_files"));
    status.Incidents = int(number("incidents"));
    status.LogUnwritable = number("log_unwritable") != 0;
    return ok;
}

QByteArray TGatewayStatus::MetricsText() const
{
    QByteArray out;
    const auto gauge = [&out](const char* name, const char* help, qint64 value) {
        Metric(out, name, "gauge", help);
        out += QByteArray(name) + ' ' + QByteArray::number(value) + '\n';
    };
    gauge("pass_gateway_up", "1 while the gateway runs, 0 once it stopped cleanly.", Pid > 0 ? 1 : 0);
    gauge("pass_gateway_start_time_seconds", "When the gateway started, Unix time.", Seconds(Started));
    gauge("pass_gateway_connected", "1 while logged in to the access-control server.", Connected ? 1 : 0);
    gauge("pass_gateway_connection_changed_timestamp_seconds",
        "When the connection last went up or down (the start before the first log-in), Unix time.",
        Seconds(ConnectionSince));
    // The header is written once for the whole family, then one sample per state; gauge would
    // repeat it before each sample.
    Metric(out, "pass_gateway_requests", "gauge",
        "Requests in the request journal by their state now, as pass-gateway --journal shows them.");
    for (TJournalState state : STATES)
        out += "pass_gateway_requests{state=\"" + TRequestJournal::StateName(state).replace(u'-', u'_').toLatin1()
            + "\"} " + QByteArray::number(Journal.Requests.value(state)) + '\n';
    gauge("pass_gateway_oldest_waiting_request_timestamp_seconds",
        "When the oldest request still waiting for a verdict was received, Unix time; 0 when none waits.",
        Seconds(Journal.OldestWaiting));
    gauge("pass_gateway_last_success_timestamp_seconds",
        "When the newest registered request was finished, Unix time; 0 when none yet.", Seconds(Journal.LastDone));
    gauge("pass_gateway_inbox_files", "Request files in the inbox folder.", InboxFiles);
    gauge("pass_gateway_open_incidents", "Incidents open now (connection, renewal, mailbox, single requests).",
        Incidents);
    gauge("pass_gateway_log_unwritable", "1 while the log file cannot be written.", LogUnwritable ? 1 : 0);
    return out;
}

QString TGatewayStatus::StatusFileIn(const QString& statePath)
{
    return QDir(statePath).filePath(QStringLiteral("status"));
}

QString TGatewayStatus::MetricsFileIn(const QString& statePath, const QString& setting)
{
    // A relative setting is taken from the state folder, an absolute one as it stands: with
    // /a/state, "../m.prom" gives /a/m.prom.
    return QDir::cleanPath(
        QDir(statePath).absoluteFilePath(setting.trimmed().isEmpty() ? QStringLiteral("pass-gateway.prom") : setting));
}

TGatewayStatusFiles::TGatewayStatusFiles(QString statusFile, QString metricsFile)
    : m_statusFile(std::move(statusFile))
    , m_metricsFile(std::move(metricsFile))
{ }

bool TGatewayStatusFiles::Update(const TGatewayStatus& status, bool force)
{
    const QByteArray text = status.StatusText();
    // True also when nothing was written: the text is unchanged, which force does not override, or
    // no write is due yet.
    if (text == m_written || !Due(force))
        return true;
    // Started before writing, so a failed attempt restarts the count too.
    m_sinceWrite.start();
    // The metrics first: a status file that says "written" vouches for both.
    if (!WriteWhole(m_metricsFile, status.MetricsText()) || !WriteWhole(m_statusFile, text))
        return false;
    // Remembered only once both files are in place; after a failure the same text still counts as
    // new and is tried again when due.
    m_written = text;
    return true;
}
