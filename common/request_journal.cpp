#include "common/request_journal.h"

#include "common/log_manager.h"
#include "common/zayavka.h"
#include "platform/date_time.h"
#include "platform/file_io.h"

#include <QDir>
#include <QFileInfo>

#include <sqlite3.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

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

// Statements kept prepared per connection: every request runs the same few
// statements, and preparing one costs more than running it. A statement is
// taken out while in use, so a nested use of the same text prepares its own.
class TKeptStatements
{
public:
    sqlite3_stmt* Take(sqlite3* db, const char* sql)
    {
        {
            const std::lock_guard lock(m_mutex);
            const auto it = m_kept.find({ db, sql });
            if (it != m_kept.end()) {
                sqlite3_stmt* stmt = it->second;
                m_kept.erase(it);
                // Keyed by the text's address: the text itself decides.
                if (std::strcmp(sqlite3_sql(stmt), sql) == 0)
                    return stmt;
                sqlite3_finalize(stmt);
            }
        }
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
            sqlite3_finalize(stmt);
            return nullptr;
        }
        return stmt;
    }
    void Give(sqlite3* db, const char* sql, sqlite3_stmt* stmt)
    {
        if (!stmt)
            return;
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
        const std::lock_guard lock(m_mutex);
        if (!m_kept.emplace(std::pair { db, sql }, stmt).second)
            sqlite3_finalize(stmt);
    }
    // Before the connection closes.
    void Forget(sqlite3* db)
    {
        const std::lock_guard lock(m_mutex);
        for (auto it = m_kept.begin(); it != m_kept.end();) {
            if (it->first.first == db) {
                sqlite3_finalize(it->second);
                it = m_kept.erase(it);
            } else {
                ++it;
            }
        }
    }

private:
    std::mutex m_mutex;
    std::map<std::pair<sqlite3*, const char*>, sqlite3_stmt*> m_kept;
};

TKeptStatements& Kept()
{
    static TKeptStatements kept;
    return kept;
}

int CloseDatabase(sqlite3* db)
{
    Kept().Forget(db);
    return sqlite3_close(db);
}

// One prepared statement; bound parameters only, never text pasted into SQL.
class TStatement
{
public:
    TStatement(sqlite3* db, const char* sql)
        : m_db(db)
        , m_sql(sql)
        , m_stmt(Kept().Take(db, sql))
    { }
    ~TStatement() { Kept().Give(m_db, m_sql, m_stmt); }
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
    bool IsNull(int column) const { return sqlite3_column_type(m_stmt, column) == SQLITE_NULL; }

private:
    sqlite3* m_db = nullptr;
    const char* m_sql = nullptr;
    sqlite3_stmt* m_stmt = nullptr;
};

// A writer waits this long for another's transaction before the write counts as failed.
constexpr int BUSY_TIMEOUT_MS = 2000;

QString ErrorOf(sqlite3* db)
{
    return db ? QString::fromUtf8(sqlite3_errmsg(db)) : QStringLiteral("out of memory");
}

bool Exec(sqlite3* db, const char* sql)
{
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// One statement without rows, kept prepared.
bool Run(sqlite3* db, const char* sql)
{
    return TStatement(db, sql).Run();
}

// Columns added since the first version: the content of an inbox file, and
// the mark of a request in hand with the runs that ended on it.
bool Migrate(sqlite3* db)
{
    TStatement version(db, "PRAGMA user_version");
    if (version.Step() != SQLITE_ROW)
        return false;
    if (version.Int(0) >= 1)
        return true;
    if (Exec(db,
            "BEGIN IMMEDIATE;"
            "ALTER TABLE requests ADD COLUMN size INTEGER;"
            "ALTER TABLE requests ADD COLUMN mtime INTEGER;"
            "ALTER TABLE requests ADD COLUMN digest TEXT;"
            "ALTER TABLE requests ADD COLUMN in_hand INTEGER NOT NULL DEFAULT 0;"
            "ALTER TABLE requests ADD COLUMN deaths INTEGER NOT NULL DEFAULT 0;"
            "PRAGMA user_version = 1;"
            "COMMIT"))
        return true;
    Exec(db, "ROLLBACK");
    return false;
}

// The SQLite result of opening the journal and making it ready; db is set
// (for its error message) even when that failed.
int OpenDatabase(const QString& fileName, sqlite3** db)
{
    const QByteArray name = QFile::encodeName(fileName);
    int rc = sqlite3_open_v2(name.constData(), db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc != SQLITE_OK)
        return rc;
    sqlite3_busy_timeout(*db, BUSY_TIMEOUT_MS);
    // WAL: readers do not block the gateway, nor it them.
    // NORMAL in WAL mode: a crash of the process loses nothing, a power
    // cut at most the last attempts, and a backlog is not held up by an
    // fsync per request. The WAL is written back every 96 pages (about
    // 400 KB, about ten requests: each write-back costs three syncs) and cut to
    // 512 KB after a larger burst, so the state folder needs little room beyond
    // the journal; below that limit it is reused in place, not cut and regrown.
    for (const char* sql : { "PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL", "PRAGMA foreign_keys=ON",
             "PRAGMA wal_autocheckpoint=96", "PRAGMA journal_size_limit=524288", SCHEMA }) {
        rc = sqlite3_exec(*db, sql, nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK)
            return rc;
    }
    if (Migrate(*db))
        return SQLITE_OK;
    rc = sqlite3_errcode(*db);
    return rc == SQLITE_OK ? SQLITE_ERROR : rc;
}

TJournalAttempts AttemptsOf(const TStatement& row)
{
    TJournalAttempts attempts;
    attempts.Id = row.Int(0);
    attempts.Attempts = int(row.Int(1));
    attempts.FirstFailure = TimeOf(row.Int(2));
    attempts.LastError = row.Text(3);
    attempts.Deaths = int(row.Int(4));
    return attempts;
}

// Binds size, mtime and digest from index on; unknown ones as NULL.
void BindContent(TStatement& statement, int index, const TJournalSource& source)
{
    if (source.Size < 0)
        statement.BindNull(index).BindNull(index + 1);
    else
        statement.Bind(index, source.Size).Bind(index + 1, source.ModifiedNs);
    statement.Bind(index + 2, source.Digest.isEmpty() ? QString() : source.Digest);
}

// Whether a waiting row (columns 5-9: device, inode, size, mtime, digest)
// holds the request of the file now under its path.
bool SameContent(const TStatement& row, const TJournalSource& source)
{
    const bool sameFile = row.Int(5) == qint64(source.Device) && row.Int(6) == qint64(source.Inode);
    // Written before contents were told apart: the file's identity, as then.
    if (row.IsNull(7))
        return sameFile;
    if (row.Int(7) != source.Size || row.Int(8) != source.ModifiedNs)
        return false;
    if (!row.IsNull(9) && !source.Digest.isEmpty())
        return row.Text(9) == source.Digest;
    // Either side could not be read: the same size and time of the same file.
    return sameFile;
}

// The waiting request of the inbox file with the same content, if any (Id 0:
// none); every other waiting request of that path was a file replaced since.
bool FindInbox(sqlite3* db, const TJournalSource& source, TJournalAttempts& attempts)
{
    TStatement find(db,
        "SELECT id, attempts, first_failure, last_error, deaths, device, inode, size, mtime, digest FROM requests"
        " WHERE state = 'waiting' AND kind = 'inbox' AND path = ?1 ORDER BY id DESC");
    find.Bind(1, source.Path);
    QList<qint64> replaced;
    int rc = SQLITE_ROW;
    while ((rc = find.Step()) == SQLITE_ROW) {
        if (attempts.Id == 0 && SameContent(find, source))
            attempts = AttemptsOf(find);
        else
            replaced << find.Int(0);
    }
    if (rc != SQLITE_DONE)
        return false;
    for (const qint64 id : std::as_const(replaced)) {
        TStatement close(db, "UPDATE requests SET finished = ?2, state = 'gone', why = ?3, in_hand = 0 WHERE id = ?1");
        if (!close.Bind(1, id).Bind(2, JournalNow()).Bind(3, QStringLiteral("файл заменен")).Run())
            return false;
    }
    return true;
}

// Renames the file (with its WAL and shared memory) to "<file>.broken-<time>";
// the new name, or empty when it could not be moved.
QString MoveAside(const QString& fileName)
{
    const QString aside = fileName + QStringLiteral(".broken-")
        + QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd_hh.mm.ss"));
    if (::rename(QFile::encodeName(fileName).constData(), QFile::encodeName(aside).constData()) != 0)
        return QString();
    for (const char* suffix : { "-wal", "-shm" })
        ::rename(QFile::encodeName(fileName + suffix).constData(), QFile::encodeName(aside + suffix).constData());
    return aside;
}

} // namespace

TRequestJournal::TRequestJournal(TLogManager* log, const QString& fileName)
    : m_log(log)
    , m_fileName(fileName)
{
    Open();
}

bool TRequestJournal::Open()
{
    sqlite3* db = nullptr;
    int rc = OpenDatabase(m_fileName, &db);
    if (rc == SQLITE_NOTADB || rc == SQLITE_CORRUPT) {
        // Left as it is, it would fail every start: kept aside for a look, and a fresh one used.
        CloseDatabase(db);
        db = nullptr;
        const QString aside = MoveAside(m_fileName);
        if (!aside.isEmpty()) {
            if (m_log)
                m_log->WriteToLog(QStringLiteral("Журнал заявок ") + m_fileName
                        + QStringLiteral(" поврежден - перенесен в ") + aside + QStringLiteral(", открыт новый журнал"),
                    true);
            rc = OpenDatabase(m_fileName, &db);
        }
    }
    if (rc != SQLITE_OK) {
        Failure(QStringLiteral("Журнал заявок ") + m_fileName + QStringLiteral(" не открывается - ") + ErrorOf(db));
        CloseDatabase(db);
        return false;
    }
    m_db = db;
    TFileIdentity id;
    if (IdentifyFile(m_fileName, id)) {
        m_device = id.Device;
        m_inode = id.Inode;
        m_size = id.Size;
    }
    m_walDevice = m_walInode = 0;
    if (IdentifyFile(m_fileName + QStringLiteral("-wal"), id)) {
        m_walDevice = id.Device;
        m_walInode = id.Inode;
    }
    return true;
}

bool TRequestJournal::StillThere()
{
    if (m_inode == 0)
        return true; // never seen at its path: nothing to compare
    TFileIdentity id;
    if (!IdentifyFile(m_fileName, id) || quint64(id.Device) != m_device || quint64(id.Inode) != m_inode
        || qint64(id.Size) < m_size)
        return false;
    // Without vacuuming, the file never shrinks: it may only grow from here.
    m_size = id.Size;
    // While it is open in WAL mode, its WAL stays: a missing one takes the
    // latest requests with it at the next start.
    return m_walInode == 0
        || (IdentifyFile(m_fileName + QStringLiteral("-wal"), id) && quint64(id.Device) == m_walDevice
            && quint64(id.Inode) == m_walInode);
}

void TRequestJournal::Reopen()
{
    TFileIdentity id;
    const bool cut = IdentifyFile(m_fileName, id) && quint64(id.Device) == m_device && quint64(id.Inode) == m_inode
        && qint64(id.Size) < m_size;
    // A file cut short is ours but broken: kept aside before closing writes
    // into it. Otherwise closing saves what the WAL held into the file, when
    // the file is still there.
    const QString aside = cut ? MoveAside(m_fileName) : QString();
    CloseDatabase(m_db);
    m_db = nullptr;
    if (m_log)
        m_log->WriteToLog(QStringLiteral("Журнал заявок ") + m_fileName
                + QStringLiteral(" пропал или заменен - открыт новый журнал")
                + (aside.isEmpty() ? QString() : QStringLiteral(", прежний перенесен в ") + aside),
            true);
    m_failing = false;
    Open();
}

TRequestJournal::~TRequestJournal()
{
    CloseDatabase(m_db);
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
    if (m_db && !StillThere())
        Reopen();
    if (!m_db)
        return false;
    bool ok = Run(m_db, "BEGIN IMMEDIATE");
    if (ok) {
        ok = step();
        ok = ok && Run(m_db, "COMMIT");
        if (!ok) {
            const QString error = ErrorOf(m_db);
            Run(m_db, "ROLLBACK");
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
        attempts = TJournalAttempts();
        if (source.Kind == TJournalSource::TKind::Inbox && !FindInbox(m_db, source, attempts))
            return false;
        if (source.Kind == TJournalSource::TKind::Mail) {
            TStatement find(m_db,
                "SELECT id, attempts, first_failure, last_error, deaths FROM requests WHERE state = 'waiting'"
                " AND kind = 'mail' AND mailbox = ?1 AND uid = ?2 AND source = ?3 ORDER BY id DESC LIMIT 1");
            find.Bind(1, source.Mailbox).Bind(2, source.Uid).Bind(3, source.Text);
            const int rc = find.Step();
            if (rc == SQLITE_ROW)
                attempts = AttemptsOf(find);
            else if (rc != SQLITE_DONE)
                return false;
        }
        if (attempts.Id != 0) {
            TStatement mark(m_db,
                "UPDATE requests SET in_hand = 1, device = ?2, inode = ?3, size = ?4, mtime = ?5,"
                " digest = coalesce(?6, digest) WHERE id = ?1");
            mark.Bind(1, attempts.Id).Bind(2, qint64(source.Device)).Bind(3, qint64(source.Inode));
            BindContent(mark, 4, source);
            m_lastId = qMax(m_lastId, attempts.Id);
            return mark.Run();
        }
        // Above every id handed out in this run, also when the journal was replaced meanwhile.
        TStatement insert(m_db,
            "INSERT INTO requests (id, kind, source, path, device, inode, mailbox, uid, message_id, received, state, "
            "search, size, mtime, digest, in_hand) VALUES ((SELECT max(coalesce(max(id), 0), ?11) + 1 FROM requests),"
            " ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, 'waiting', ?10, ?12, ?13, ?14, 1)");
        insert.Bind(1, KindName(source.Kind))
            .Bind(2, source.Text)
            .Bind(3, source.Path)
            .Bind(4, qint64(source.Device))
            .Bind(5, qint64(source.Inode))
            .Bind(6, source.Mailbox)
            .Bind(7, source.Uid)
            .Bind(8, source.MessageId)
            .Bind(9, JournalNow())
            .Bind(10, Folded({ source.Text, source.Path, source.MessageId }))
            .Bind(11, m_lastId);
        BindContent(insert, 12, source);
        if (!insert.Run())
            return false;
        attempts.Id = sqlite3_last_insert_rowid(m_db);
        m_lastId = attempts.Id;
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
                "last_error = ?3, state = 'waiting', in_hand = 0 WHERE id = ?1");
            return retry.Bind(1, id).Bind(2, now).Bind(3, result.Error()).Run();
        }
        TStatement verdict(m_db, "UPDATE requests SET finished = ?2, state = ?3, why = ?4, in_hand = 0 WHERE id = ?1");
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
        TStatement close(m_db, "UPDATE requests SET finished = ?2, state = ?3, why = ?4, in_hand = 0 WHERE id = ?1");
        return close.Bind(1, id).Bind(2, JournalNow()).Bind(3, StateName(state)).Bind(4, why).Run();
    });
}

const QString TRequestJournal::INTERRUPTED = QStringLiteral("Работа шлюза прервалась во время обработки заявки");

void TRequestJournal::CountInterrupted()
{
    QStringList lines;
    Write("start", [&] {
        lines.clear();
        TStatement find(m_db, "SELECT source, attempts FROM requests WHERE in_hand = 1 AND state = 'waiting'");
        int rc = SQLITE_ROW;
        while ((rc = find.Step()) == SQLITE_ROW)
            lines << find.Text(0) + QStringLiteral(" - Заявка не обработана, попытка ")
                    + QString::number(find.Int(1) + 1) + QStringLiteral(" - ") + INTERRUPTED;
        if (rc != SQLITE_DONE)
            return false;
        TStatement count(m_db,
            "UPDATE requests SET attempts = attempts + 1, deaths = deaths + 1, first_failure = coalesce(first_failure,"
            " ?1), last_error = ?2, in_hand = 0 WHERE in_hand = 1 AND state = 'waiting'");
        return count.Bind(1, JournalNow()).Bind(2, INTERRUPTED).Run();
    });
    if (m_log)
        for (const QString& line : std::as_const(lines))
            m_log->WriteToLog(line, false);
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
    const std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, CloseDatabase);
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
