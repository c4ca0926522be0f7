#include "common/request_journal.h"

#include "common/log_manager.h"
#include "common/zayavka.h"
#include "platform/date_time.h"

#include <QDir>
#include <QFileInfo>

#include <sqlite3.h>

#include <filesystem>
#include <memory>

namespace
{

const char* const SCHEMA = R"(
CREATE TABLE IF NOT EXISTS requests (
    id INTEGER PRIMARY KEY,
    kind TEXT NOT NULL,
    source TEXT NOT NULL,
    path TEXT,
    device INTEGER,
    inode INTEGER,
    mailbox TEXT,
    uid INTEGER,
    message_id TEXT,
    app_no TEXT,
    received INTEGER NOT NULL,
    finished INTEGER,
    attempts INTEGER NOT NULL DEFAULT 0,
    first_failure INTEGER,
    last_error TEXT,
    state TEXT NOT NULL,
    why TEXT,
    search TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS requests_waiting ON requests (state, kind, path);
CREATE INDEX IF NOT EXISTS requests_received ON requests (received);
CREATE INDEX IF NOT EXISTS requests_app_no ON requests (app_no);
CREATE TABLE IF NOT EXISTS visitors (
    request_id INTEGER NOT NULL REFERENCES requests (id) ON DELETE CASCADE,
    position INTEGER NOT NULL,
    last_name TEXT,
    first_name TEXT,
    middle_name TEXT,
    birth_date TEXT,
    external_id TEXT,
    person_id INTEGER,
    outcome TEXT,
    why TEXT,
    vehicles TEXT,
    search TEXT NOT NULL DEFAULT '',
    PRIMARY KEY (request_id, position)
);
)";

// SQLite's own case rules know only ASCII: the searched text is folded by Qt
// when written and when asked, so Cyrillic matches in any letter case.
QString Folded(const QStringList& parts)
{
    return parts.join(u'\n').toCaseFolded();
}

QString KindName(TJournalSource::TKind kind)
{
    switch (kind) {
    case TJournalSource::TKind::Inbox:
        return QStringLiteral("inbox");
    case TJournalSource::TKind::Mail:
        return QStringLiteral("mail");
    case TJournalSource::TKind::Manual:
        break;
    }
    return QStringLiteral("manual");
}

qint64 JournalNow()
{
    return QDateTime::currentMSecsSinceEpoch();
}

QDateTime TimeOf(sqlite3_int64 ms)
{
    return ms > 0 ? QDateTime::fromMSecsSinceEpoch(ms) : QDateTime();
}

// One prepared statement; bound parameters only, never text pasted into SQL.
class TStatement
{
public:
    TStatement(sqlite3* db, const char* sql)
    {
        if (sqlite3_prepare_v2(db, sql, -1, &m_stmt, nullptr) != SQLITE_OK)
            m_stmt = nullptr;
    }
    ~TStatement() { sqlite3_finalize(m_stmt); }
    TStatement(const TStatement&) = delete;
    TStatement& operator=(const TStatement&) = delete;

    bool Ok() const { return m_stmt != nullptr; }
    TStatement& Bind(int index, const QString& text)
    {
        if (text.isNull()) {
            sqlite3_bind_null(m_stmt, index);
        } else {
            const QByteArray utf8 = text.toUtf8();
            sqlite3_bind_text(m_stmt, index, utf8.constData(), int(utf8.size()), SQLITE_TRANSIENT);
        }
        return *this;
    }
    TStatement& Bind(int index, qint64 value)
    {
        sqlite3_bind_int64(m_stmt, index, value);
        return *this;
    }
    TStatement& BindNull(int index)
    {
        sqlite3_bind_null(m_stmt, index);
        return *this;
    }
    // SQLITE_ROW, SQLITE_DONE or an error.
    int Step() { return m_stmt ? sqlite3_step(m_stmt) : SQLITE_MISUSE; }
    bool Run() { return Step() == SQLITE_DONE; }
    QString Text(int column) const
    {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, column));
        return text ? QString::fromUtf8(text, sqlite3_column_bytes(m_stmt, column)) : QString();
    }
    qint64 Int(int column) const { return sqlite3_column_int64(m_stmt, column); }

private:
    sqlite3_stmt* m_stmt = nullptr;
};

QString ErrorOf(sqlite3* db)
{
    return db ? QString::fromUtf8(sqlite3_errmsg(db)) : QStringLiteral("out of memory");
}

bool Exec(sqlite3* db, const char* sql)
{
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// A writer waits this long for another's transaction before the write counts as failed.
constexpr int BUSY_TIMEOUT_MS = 2000;

} // namespace

TRequestJournal::TRequestJournal(TLogManager* log, const QString& fileName)
    : m_log(log)
    , m_fileName(fileName)
{
    sqlite3* db = nullptr;
    const QByteArray name = QFile::encodeName(fileName);
    int rc = sqlite3_open_v2(name.constData(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc == SQLITE_OK) {
        sqlite3_busy_timeout(db, BUSY_TIMEOUT_MS);
        // WAL: readers do not block the gateway, nor it them.
        // NORMAL in WAL mode: a crash of the process loses nothing, a power
        // cut at most the last attempts, and a backlog is not held up by an
        // fsync per request.
        if (!Exec(db, "PRAGMA journal_mode=WAL") || !Exec(db, "PRAGMA synchronous=NORMAL")
            || !Exec(db, "PRAGMA foreign_keys=ON") || !Exec(db, SCHEMA))
            rc = SQLITE_ERROR;
    }
    if (rc != SQLITE_OK) {
        Failure(QStringLiteral("Журнал заявок ") + fileName + QStringLiteral(" не открывается - ") + ErrorOf(db));
        sqlite3_close(db);
        return;
    }
    m_db = db;
}

TRequestJournal::~TRequestJournal()
{
    sqlite3_close(m_db);
}

QString TRequestJournal::FileIn(const QString& statePath)
{
    return QDir(statePath).filePath(QStringLiteral("journal.sqlite"));
}

void TRequestJournal::Failure(const QString& text)
{
    if (m_failing)
        return;
    m_failing = true;
    if (m_log)
        m_log->WriteToLog(text, true);
}

bool TRequestJournal::Write(const char* what, const std::function<bool()>& step)
{
    if (!m_db)
        return false;
    bool ok = Exec(m_db, "BEGIN IMMEDIATE");
    if (ok) {
        ok = step();
        ok = ok && Exec(m_db, "COMMIT");
        if (!ok) {
            const QString error = ErrorOf(m_db);
            Exec(m_db, "ROLLBACK");
            Failure(QStringLiteral("Журнал заявок не записывается (") + QLatin1String(what) + QStringLiteral(") - ")
                + error);
            return false;
        }
    } else {
        Failure(QStringLiteral("Журнал заявок не записывается (") + QLatin1String(what) + QStringLiteral(") - ")
            + ErrorOf(m_db));
        return false;
    }
    // The next failure is news again.
    m_failing = false;
    return true;
}

TJournalAttempts TRequestJournal::Begin(const TJournalSource& source)
{
    TJournalAttempts attempts;
    Write("begin", [&] {
        if (source.Kind != TJournalSource::TKind::Manual) {
            TStatement find(m_db,
                "SELECT id, attempts, first_failure, last_error FROM requests WHERE state = 'waiting' AND kind = ?1"
                " AND ((kind = 'inbox' AND path = ?2 AND device = ?3 AND inode = ?4)"
                " OR (kind = 'mail' AND mailbox = ?5 AND uid = ?6 AND source = ?7))"
                " ORDER BY id DESC LIMIT 1");
            find.Bind(1, KindName(source.Kind))
                .Bind(2, source.Path)
                .Bind(3, qint64(source.Device))
                .Bind(4, qint64(source.Inode))
                .Bind(5, source.Mailbox)
                .Bind(6, source.Uid)
                .Bind(7, source.Text);
            const int rc = find.Step();
            if (rc == SQLITE_ROW) {
                attempts.Id = find.Int(0);
                attempts.Attempts = int(find.Int(1));
                attempts.FirstFailure = TimeOf(find.Int(2));
                attempts.LastError = find.Text(3);
                return true;
            }
            if (rc != SQLITE_DONE)
                return false;
        }
        TStatement insert(m_db,
            "INSERT INTO requests (kind, source, path, device, inode, mailbox, uid, message_id, received, state, "
            "search) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, 'waiting', ?10)");
        insert.Bind(1, KindName(source.Kind))
            .Bind(2, source.Text)
            .Bind(3, source.Path)
            .Bind(4, qint64(source.Device))
            .Bind(5, qint64(source.Inode))
            .Bind(6, source.Mailbox)
            .Bind(7, source.Uid)
            .Bind(8, source.MessageId)
            .Bind(9, JournalNow())
            .Bind(10, Folded({ source.Text, source.Path, source.MessageId }));
        if (!insert.Run())
            return false;
        attempts.Id = sqlite3_last_insert_rowid(m_db);
        return true;
    });
    return attempts;
}

void TRequestJournal::Attempted(qint64 id, const TZayavka* zayavka, const TRequestResult& result)
{
    if (id == 0)
        return;
    Write("attempt", [&] {
        const qint64 now = JournalNow();
        if (zayavka) {
            TStatement clear(m_db, "DELETE FROM visitors WHERE request_id = ?1");
            if (!clear.Bind(1, id).Run())
                return false;
            int position = 0;
            for (const TVisitor* visitor : zayavka->Visitors) {
                if (!visitor)
                    continue;
                QStringList vehicles;
                for (const TTransport* transport : visitor->Transports)
                    if (transport && !transport->Number.isEmpty())
                        vehicles << transport->Number;
                const QString birth = visitor->DateOfBirth != 0 ? FormatDDMMYYYY(visitor->DateOfBirth) : QString();
                TStatement add(m_db,
                    "INSERT INTO visitors (request_id, position, last_name, first_name, middle_name, birth_date, "
                    "external_id, person_id, outcome, why, vehicles, search) VALUES "
                    "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)");
                add.Bind(1, id)
                    .Bind(2, qint64(position++))
                    .Bind(3, visitor->LastName)
                    .Bind(4, visitor->FirstName)
                    .Bind(5, visitor->MiddleName)
                    .Bind(6, birth)
                    .Bind(7, visitor->Id)
                    .Bind(8, visitor->ServerPersonId)
                    .Bind(9, visitor->Outcome)
                    .Bind(10, visitor->OutcomeWhy)
                    .Bind(11, vehicles.join(QStringLiteral(", ")))
                    .Bind(12,
                        Folded({ visitor->LastName, visitor->FirstName, visitor->MiddleName, visitor->Id,
                            vehicles.join(u' ') }));
                if (!add.Run())
                    return false;
            }
            // The number joins the source in the searched text.
            TStatement source(m_db, "SELECT source, path, message_id FROM requests WHERE id = ?1");
            if (source.Bind(1, id).Step() != SQLITE_ROW)
                return false;
            TStatement number(m_db, "UPDATE requests SET app_no = ?2, search = ?3 WHERE id = ?1");
            number.Bind(1, id)
                .Bind(2, zayavka->AppNo)
                .Bind(3, Folded({ source.Text(0), source.Text(1), source.Text(2), zayavka->AppNo }));
            if (!number.Run())
                return false;
        }
        if (result.IsRetry()) {
            TStatement retry(m_db,
                "UPDATE requests SET attempts = attempts + 1, first_failure = coalesce(first_failure, ?2), "
                "last_error = ?3, state = 'waiting' WHERE id = ?1");
            return retry.Bind(1, id).Bind(2, now).Bind(3, result.Error()).Run();
        }
        TStatement verdict(m_db, "UPDATE requests SET finished = ?2, state = ?3, why = ?4 WHERE id = ?1");
        return verdict.Bind(1, id)
            .Bind(2, now)
            .Bind(3, StateName(result.IsDone() ? TJournalState::Done : TJournalState::Refused))
            .Bind(4, result.IsRefused() ? result.Reason() : QString())
            .Run();
    });
}

void TRequestJournal::Close(qint64 id, TJournalState state, const QString& why)
{
    if (id == 0)
        return;
    Write("close", [&] {
        TStatement close(m_db, "UPDATE requests SET finished = ?2, state = ?3, why = ?4 WHERE id = ?1");
        return close.Bind(1, id).Bind(2, JournalNow()).Bind(3, StateName(state)).Bind(4, why).Run();
    });
}

void TRequestJournal::CloseMissingFiles()
{
    Write("start", [&] {
        QList<qint64> missing;
        TStatement waiting(m_db, "SELECT id, path FROM requests WHERE state = 'waiting' AND kind = 'inbox'");
        int rc = SQLITE_ROW;
        while ((rc = waiting.Step()) == SQLITE_ROW)
            if (!QFileInfo::exists(waiting.Text(1)))
                missing << waiting.Int(0);
        if (rc != SQLITE_DONE)
            return false;
        for (const qint64 id : std::as_const(missing)) {
            TStatement close(m_db, "UPDATE requests SET finished = ?2, state = 'gone', why = ?3 WHERE id = ?1");
            if (!close.Bind(1, id)
                     .Bind(2, JournalNow())
                     .Bind(3, QStringLiteral("Файла нет в папке входящих после перезапуска"))
                     .Run())
                return false;
        }
        return true;
    });
}

void TRequestJournal::Prune(int keepDays)
{
    if (keepDays <= 0)
        return;
    Write("prune", [&] {
        TStatement prune(m_db, "DELETE FROM requests WHERE received < ?1 AND state <> 'waiting'");
        return prune.Bind(1, JournalNow() - qint64(keepDays) * 24 * 3600 * 1000).Run();
    });
}

QString TRequestJournal::StateName(TJournalState state)
{
    switch (state) {
    case TJournalState::Waiting:
        return QStringLiteral("waiting");
    case TJournalState::Done:
        return QStringLiteral("done");
    case TJournalState::Refused:
        return QStringLiteral("refused");
    case TJournalState::Failed:
        return QStringLiteral("failed");
    case TJournalState::HandedOver:
        return QStringLiteral("handed-over");
    case TJournalState::Gone:
        break;
    }
    return QStringLiteral("gone");
}

bool TRequestJournal::Figures(TJournalFigures& figures) const
{
    figures = {};
    if (!m_db)
        return false;
    TStatement states(m_db, "SELECT state, count(*) FROM requests GROUP BY state");
    int rc = SQLITE_ROW;
    while ((rc = states.Step()) == SQLITE_ROW) {
        const QString name = states.Text(0);
        for (TJournalState s : { TJournalState::Waiting, TJournalState::Done, TJournalState::Refused,
                 TJournalState::Failed, TJournalState::HandedOver, TJournalState::Gone })
            if (StateName(s) == name)
                figures.Requests[s] = states.Int(1);
    }
    if (rc != SQLITE_DONE)
        return false;
    TStatement times(m_db,
        "SELECT (SELECT min(received) FROM requests WHERE state = 'waiting'), "
        "(SELECT max(finished) FROM requests WHERE state = 'done')");
    if (times.Step() != SQLITE_ROW)
        return false;
    figures.OldestWaiting = TimeOf(times.Int(0));
    figures.LastDone = TimeOf(times.Int(1));
    return true;
}

qint64 TRequestJournal::Changes() const
{
    return m_db ? qint64(sqlite3_total_changes64(m_db)) : 0;
}

bool TRequestJournal::Find(const QString& fileName, const TQuery& query, QList<TJournalRequest>& found, QString& error)
{
    found.clear();
    // Missing: a fresh installation, nothing received yet. A folder that cannot
    // be searched is not that, and fails below like any other unreadable journal.
    std::error_code ec;
    if (std::filesystem::status(QFile::encodeName(fileName).toStdString(), ec).type()
        == std::filesystem::file_type::not_found)
        return true;
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(QFile::encodeName(fileName).constData(), &raw, SQLITE_OPEN_READONLY, nullptr);
    const std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close);
    if (rc != SQLITE_OK) {
        error = ErrorOf(raw);
        return false;
    }
    sqlite3_busy_timeout(raw, BUSY_TIMEOUT_MS);

    TStatement requests(raw,
        "SELECT id, kind, source, path, mailbox, uid, message_id, app_no, received, finished, attempts, "
        "first_failure, last_error, state, why FROM requests r WHERE"
        " (?1 = '' OR instr(r.search, ?1) > 0"
        "  OR EXISTS (SELECT 1 FROM visitors v WHERE v.request_id = r.id AND instr(v.search, ?1) > 0))"
        " AND (?2 = 0 OR r.received >= ?2)"
        " AND ((?3 = 0 AND ?4 = 0) OR (?4 = 1 AND r.state = 'waiting')"
        // A failed request put back into the inbox later is a new row of the same
        // number: its state, not the old one, is the request's now.
        "  OR (?3 = 1 AND r.state = 'failed' AND NOT (coalesce(r.app_no, '') <> '' AND EXISTS"
        "   (SELECT 1 FROM requests n WHERE n.app_no = r.app_no AND n.id > r.id))))"
        " ORDER BY r.received DESC, r.id DESC LIMIT ?5");
    if (!requests.Ok()) {
        error = ErrorOf(raw);
        return false;
    }
    const qint64 since = query.Since.isValid() ? query.Since.startOfDay().toMSecsSinceEpoch() : 0;
    // Never NULL: an empty text matches everything.
    requests.Bind(1, QStringLiteral("") + query.Text.trimmed().toCaseFolded())
        .Bind(2, since)
        .Bind(3, qint64(query.Failed))
        .Bind(4, qint64(query.Waiting))
        .Bind(5, qint64(query.Limit > 0 ? query.Limit : -1));
    int step = SQLITE_ROW;
    while ((step = requests.Step()) == SQLITE_ROW) {
        TJournalRequest r;
        r.Id = requests.Int(0);
        r.Kind = requests.Text(1);
        r.Source = requests.Text(2);
        r.Path = requests.Text(3);
        r.Mailbox = requests.Text(4);
        r.Uid = requests.Int(5);
        r.MessageId = requests.Text(6);
        r.AppNo = requests.Text(7);
        r.Received = TimeOf(requests.Int(8));
        r.Finished = TimeOf(requests.Int(9));
        r.Attempts = int(requests.Int(10));
        r.FirstFailure = TimeOf(requests.Int(11));
        r.LastError = requests.Text(12);
        const QString state = requests.Text(13);
        for (TJournalState s : { TJournalState::Waiting, TJournalState::Done, TJournalState::Refused,
                 TJournalState::Failed, TJournalState::HandedOver, TJournalState::Gone })
            if (StateName(s) == state)
                r.State = s;
        r.Why = requests.Text(14);
        found << r;
    }
    if (step != SQLITE_DONE) {
        error = ErrorOf(raw);
        return false;
    }

    for (TJournalRequest& r : found) {
        TStatement visitors(raw,
            "SELECT last_name, first_name, middle_name, birth_date, external_id, person_id, outcome, why, vehicles "
            "FROM visitors WHERE request_id = ?1 ORDER BY position");
        visitors.Bind(1, r.Id);
        while ((step = visitors.Step()) == SQLITE_ROW) {
            TJournalRequest::TVisitor v;
            v.LastName = visitors.Text(0);
            v.FirstName = visitors.Text(1);
            v.MiddleName = visitors.Text(2);
            v.BirthDate = visitors.Text(3);
            v.ExternalId = visitors.Text(4);
            v.PersonId = visitors.Int(5);
            v.Outcome = visitors.Text(6);
            v.Why = visitors.Text(7);
            v.Vehicles = visitors.Text(8);
            r.Visitors << v;
        }
        if (step != SQLITE_DONE) {
            error = ErrorOf(raw);
            return false;
        }
    }
    return true;
}
