/*
 * Keeps users, tokens, records, custom fields and links in one SQLite database. A record is stored
 * as XML text beside the columns it is searched by; the row id is the authority for its Id, which
 * is set to 0 before writing and filled in on reading. Open must succeed before any other method,
 * since it makes the connection they share and brings the tables, the added columns and the
 * indices up to date, in that order. Each method prepares its own short-lived statement, so none
 * is left open between calls.
 */
#include "standin/standin_store.h"

#include "standin/record_xml.h"

#include <QRandomGenerator>

#include <sqlite3.h>

#include <string>

using namespace NS_IOrionPro;

namespace
{

// Run at every start, so each statement must tolerate what already exists; a table that is there
// is not changed to match this text. AUTOINCREMENT keeps the id of a deleted row from being given
// out again. The index on external_id is partial: many persons may have an empty one, but a
// non-empty one can occur only once.
const char* const SCHEMA = R"(
CREATE TABLE IF NOT EXISTS users(name TEXT PRIMARY KEY, md5 TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS tokens(token TEXT PRIMARY KEY, user_name TEXT NOT NULL, expires_ms INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS companies(id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, record TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS departments(id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, record TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS positions(id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, record TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS persons(id INTEGER PRIMARY KEY AUTOINCREMENT, external_id TEXT NOT NULL, record TEXT NOT NULL);
CREATE UNIQUE INDEX IF NOT EXISTS persons_external_id ON persons(external_id) WHERE external_id <> '';
CREATE TABLE IF NOT EXISTS custom_fields(id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL UNIQUE);
CREATE TABLE IF NOT EXISTS custom_values(person_id INTEGER NOT NULL, field_id INTEGER NOT NULL, value TEXT NOT NULL,
                                         PRIMARY KEY(person_id, field_id));
CREATE TABLE IF NOT EXISTS cars(id INTEGER PRIMARY KEY AUTOINCREMENT, number TEXT NOT NULL, record TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS person_cars(person_id INTEGER NOT NULL, car_id INTEGER NOT NULL,
                                       PRIMARY KEY(person_id, car_id));
)";

// Indices for the lookups made once per visitor, so a call costs the same with
// ten records or ten thousand. Created at every start: older databases get them too.
const char* const INDICES = R"(
CREATE INDEX IF NOT EXISTS companies_name ON companies(name);
CREATE INDEX IF NOT EXISTS departments_name ON departments(name);
CREATE INDEX IF NOT EXISTS positions_name ON positions(name);
CREATE INDEX IF NOT EXISTS cars_number ON cars(number);
CREATE INDEX IF NOT EXISTS persons_personal_data ON persons(last_name, first_name, middle_name, document_number);
)";

// Columns of persons that the personal-data search compares, kept beside the record
// (added to databases made before they existed, and filled from the records).
const char* const PERSONAL_COLUMNS[] = { "last_name", "first_name", "middle_name", "document_number" };

// One prepared statement; finalised with the object.
class TStatement
{
public:
    // A statement that cannot be prepared ends the program. SQLite resolves table and column names
    // here, so the schema must be in place before a statement that uses it is built.
    TStatement(sqlite3* db, const char* sql)
    {
        if (sqlite3_prepare_v2(db, sql, -1, &m_stmt, nullptr) != SQLITE_OK)
            qFatal("skud-standin: bad statement: %s (%s)", sql, sqlite3_errmsg(db));
    }
    ~TStatement() { sqlite3_finalize(m_stmt); }
    // A copy would finalise the same statement twice.
    TStatement(const TStatement&) = delete;
    TStatement& operator=(const TStatement&) = delete;

    // Parameters count from 1, while the columns read by Int and Text count from 0. An empty or
    // null string is bound as empty text and not as NULL, which the NOT NULL columns need.
    TStatement& Bind(int index, const QString& value)
    {
        const QByteArray utf8 = value.toUtf8();
        // SQLITE_TRANSIENT makes SQLite copy the bytes at once; the buffer is gone when this
        // method returns, before the statement is stepped.
        sqlite3_bind_text(m_stmt, index, utf8.constData(), int(utf8.size()), SQLITE_TRANSIENT);
        return *this;
    }
    TStatement& Bind(int index, qint64 value)
    {
        sqlite3_bind_int64(m_stmt, index, value);
        return *this;
    }
    // True while a row is available.
    bool Step()
    {
        // An error is logged and then reads like the end of the rows, so a loop over Step stops
        // and a check such as TokenValid answers false.
        const int rc = sqlite3_step(m_stmt);
        if (rc != SQLITE_ROW && rc != SQLITE_DONE)
            qWarning("skud-standin: sqlite: %s", sqlite3_errmsg(sqlite3_db_handle(m_stmt)));
        return rc == SQLITE_ROW;
    }
    qint64 Int(int column) const { return sqlite3_column_int64(m_stmt, column); }
    QString Text(int column) const
    {
        // The text has to be fetched before its size, because fetching may convert the value and
        // the byte count refers to the converted form. The bytes belong to the statement until its
        // next step, so they are copied into the QString.
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, column));
        return QString::fromUtf8(text, sqlite3_column_bytes(m_stmt, column));
    }

private:
    sqlite3_stmt* m_stmt = nullptr;
};

// Records stored as (id, wire text): the row id is the record's Id.
template <class T> QList<T> ReadRecords(TStatement& st)
{
    // The query must select the id as column 0 and the record text as column 1, and its parameters
    // must be bound already.
    QList<T> result;
    while (st.Step()) {
        T value;
        RecordFromXml(st.Text(1), value);
        // Overrides whatever Id the text gave.
        value.Id = int(st.Int(0));
        result.append(value);
    }
    return result;
}

// The statement must take two parameters, the search key and the record text. Returns the record
// with its new Id; the caller's own object is unchanged, as the value is passed by copy.
template <class T> T InsertRecord(sqlite3* db, const char* sql, const QString& key, T value)
{
    value.Id = 0;
    TStatement st(db, sql);
    st.Bind(1, key).Bind(2, RecordToXml(value)).Step();
    // SQLite keeps the last row id per connection, so it is read directly after the insert, before
    // another one can replace it.
    value.Id = int(sqlite3_last_insert_rowid(db));
    return value;
}

} // namespace

// The handle is closed after a failed Open as well, since SQLite normally supplies one even then.
// sqlite3_close needs all statements finalised, which holds because they are locals of the
// methods.
TStandinStore::~TStandinStore()
{
    if (m_db)
        sqlite3_close(m_db);
}

// Creates the database when it does not exist. Unlike in Exec, error must not be null here.
bool TStandinStore::Open(const QString& path, QString* error)
{
    if (sqlite3_open_v2(path.toUtf8().constData(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr)
        != SQLITE_OK) {
        *error = QString::fromUtf8(sqlite3_errmsg(m_db));
        return false;
    }
    // A dump may read while the server writes. WAL without a sync per statement keeps
    // start-up and calls quick; a test server needs no more durability than that.
    sqlite3_busy_timeout(m_db, 5000);
    return Exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", error)
        && Exec((std::string("BEGIN;") + SCHEMA + "COMMIT;").c_str(), error) && AddPersonalColumns(error)
        && Exec((std::string("BEGIN;") + INDICES + "COMMIT;").c_str(), error);
}

// Upgrades the persons table in two steps: missing columns are added, then rows with all four
// empty are filled from their record text. When there is nothing to add or fill, it only reads.
bool TStandinStore::AddPersonalColumns(QString* error)
{
    QStringList existing;
    {
        // The braces end the statement's life before the table is altered.
        TStatement st(m_db, "SELECT name FROM pragma_table_info('persons')");
        while (st.Step())
            existing << st.Text(0);
    }
    for (const char* column : PERSONAL_COLUMNS) {
        if (existing.contains(QLatin1String(column)))
            continue;
        // SQLite accepts a new NOT NULL column only with a default that is not NULL. The empty
        // default also marks the rows that still have to be filled. Names of columns cannot be
        // bound as parameters, so the constant is joined into the text.
        const std::string sql = std::string("ALTER TABLE persons ADD COLUMN ") + column + " TEXT NOT NULL DEFAULT ''";
        if (!Exec(sql.c_str(), error))
            return false;
    }
    // Rows without any of the columns: written before they existed (or by an older
    // stand-in since); filled from their records.
    QList<QPair<int, QString>> unfilled;
    {
        // The rows are collected first, so the updates do not change the table under a running
        // query. A person whose four fields really are empty is picked again at each start and
        // gets the same empty values.
        TStatement st(m_db,
            "SELECT id, record FROM persons WHERE last_name = '' AND first_name = '' AND middle_name = '' "
            "AND document_number = ''");
        while (st.Step())
            unfilled.append({ int(st.Int(0)), st.Text(1) });
    }
    if (unfilled.isEmpty())
        return true;
    // One transaction for all the updates, instead of a commit for each row.
    Batch([&] {
        for (const auto& [id, text] : unfilled) {
            TPersonData person;
            RecordFromXml(text, person);
            TStatement st(m_db,
                "UPDATE persons SET last_name = ?, first_name = ?, middle_name = ?, document_number = ? WHERE id = ?");
            st.Bind(1, person.LastName).Bind(2, person.FirstName).Bind(3, person.MiddleName);
            st.Bind(4, person.DocumentNumber).Bind(5, qint64(id)).Step();
        }
    });
    return true;
}

// Runs one or more statements separated by semicolons and stops at the first that fails. Pass null
// as error when the message is not wanted.
bool TStandinStore::Exec(const char* sql, QString* error)
{
    char* message = nullptr;
    if (sqlite3_exec(m_db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        if (error)
            *error = QString::fromUtf8(message);
        // SQLite allocated the message, so it has to be released with SQLite's own function.
        sqlite3_free(message);
        return false;
    }
    return true;
}

// Groups the writes made by work into one transaction. Calls must not be nested: SQLite refuses a
// second BEGIN, and the inner COMMIT would end the outer transaction.
void TStandinStore::Batch(const std::function<void()>& work)
{
    Exec("BEGIN", nullptr);
    work();
    Exec("COMMIT", nullptr);
}

// Adds the user, or replaces the digest of an existing one. The digest is stored in upper case and
// CheckUser raises its argument too, so the case of the hex digits does not matter.
void TStandinStore::SetUser(const QString& name, const QString& md5Digest)
{
    TStatement st(m_db, "INSERT INTO users(name, md5) VALUES(?, ?) ON CONFLICT(name) DO UPDATE SET md5 = excluded.md5");
    st.Bind(1, name).Bind(2, md5Digest.toUpper()).Step();
}

// The name is compared with case. An unknown user yields no row, and the digest is then not read.
bool TStandinStore::CheckUser(const QString& name, const QString& md5Digest)
{
    TStatement st(m_db, "SELECT md5 FROM users WHERE name = ?");
    st.Bind(1, name);
    return st.Step() && st.Text(0) == md5Digest.toUpper();
}

QString TStandinStore::NewToken(const QString& user, qint64 expiresMs)
{
    // Four words of 32 bits from the system's generator become 32 upper-case hex digits.
    quint32 words[4];
    QRandomGenerator::system()->fillRange(words);
    QString token;
    // Padding each word to 8 digits keeps the length fixed: 0x1F becomes 0000001F.
    for (quint32 w : words)
        token += QStringLiteral("%1").arg(w, 8, 16, QLatin1Char('0')).toUpper();
    TStatement st(m_db, "INSERT INTO tokens(token, user_name, expires_ms) VALUES(?, ?, ?)");
    st.Bind(1, token).Bind(2, user).Bind(3, expiresMs).Step();
    return token;
}

// An unknown token is invalid. The comparison is strict, so a token is already invalid at the very
// millisecond of its expiry. Both times must come from the same clock, in milliseconds.
bool TStandinStore::TokenValid(const QString& token, qint64 nowMs)
{
    TStatement st(m_db, "SELECT expires_ms FROM tokens WHERE token = ?");
    st.Bind(1, token);
    return st.Step() && st.Int(0) > nowMs;
}

void TStandinStore::ForgetTokens()
{
    TStatement(m_db, "DELETE FROM tokens").Step();
}

// An unknown token matches no row, so nothing is stored and the caller is not told.
void TStandinStore::SetTokenExpiry(const QString& token, qint64 expiresMs)
{
    TStatement st(m_db, "UPDATE tokens SET expires_ms = ? WHERE token = ?");
    st.Bind(1, expiresMs).Bind(2, token).Step();
}

// Finds exact matches, including case, lowest id first. Names are not unique in the table, hence a
// list; it is empty when nothing matches.
QList<TCompany> TStandinStore::CompaniesByName(const QString& name)
{
    TStatement st(m_db, "SELECT id, record FROM companies WHERE name = ? ORDER BY id");
    st.Bind(1, name);
    return ReadRecords<TCompany>(st);
}

// The name goes into its own column as well as into the record, since the search looks at the
// column alone.
TCompany TStandinStore::AddCompany(TCompany company)
{
    return InsertRecord(m_db, "INSERT INTO companies(name, record) VALUES(?, ?)", company.Name, company);
}

QList<TDepartment> TStandinStore::DepartmentsByName(const QString& name)
{
    TStatement st(m_db, "SELECT id, record FROM departments WHERE name = ? ORDER BY id");
    st.Bind(1, name);
    return ReadRecords<TDepartment>(st);
}

TDepartment TStandinStore::AddDepartment(TDepartment department)
{
    return InsertRecord(m_db, "INSERT INTO departments(name, record) VALUES(?, ?)", department.Name, department);
}

QList<TPosition> TStandinStore::PositionsByName(const QString& name)
{
    TStatement st(m_db, "SELECT id, record FROM positions WHERE name = ? ORDER BY id");
    st.Bind(1, name);
    return ReadRecords<TPosition>(st);
}

TPosition TStandinStore::AddPosition(TPosition position)
{
    return InsertRecord(m_db, "INSERT INTO positions(name, record) VALUES(?, ?)", position.Name, position);
}

std::optional<TPersonData> TStandinStore::PersonByExternalId(const QString& externalId)
{
    // The second term lets the partial unique index serve the search; an empty
    // identifier names nobody anyway.
    TStatement st(m_db, "SELECT id, record FROM persons WHERE external_id = ? AND external_id <> '' ORDER BY id");
    st.Bind(1, externalId);
    // The unique index allows at most one match, so taking the first loses nothing.
    const QList<TPersonData> found = ReadRecords<TPersonData>(st);
    if (found.isEmpty())
        return std::nullopt;
    return found.first();
}

std::optional<TPersonData> TStandinStore::PersonById(int id)
{
    TStatement st(m_db, "SELECT id, record FROM persons WHERE id = ?");
    st.Bind(1, qint64(id));
    const QList<TPersonData> found = ReadRecords<TPersonData>(st);
    if (found.isEmpty())
        return std::nullopt;
    return found.first();
}

// Decodes the text of every person, so the cost grows with the table; the lookups by id, external
// identifier or name avoid that.
QList<TPersonData> TStandinStore::Persons()
{
    TStatement st(m_db, "SELECT id, record FROM persons ORDER BY id");
    return ReadRecords<TPersonData>(st);
}

// All four values must match exactly. An empty argument is no wildcard: with an empty middleName,
// only persons stored without a middle name are found.
QList<TPersonData> TStandinStore::PersonsByName(
    const QString& lastName, const QString& firstName, const QString& middleName, const QString& documentNumber)
{
    TStatement st(m_db,
        "SELECT id, record FROM persons WHERE last_name = ? AND first_name = ? AND middle_name = ? "
        "AND document_number = ? ORDER BY id");
    st.Bind(1, lastName).Bind(2, firstName).Bind(3, middleName).Bind(4, documentNumber);
    return ReadRecords<TPersonData>(st);
}

// Does the work of InsertRecord with more columns. The four personal columns must repeat the
// values in the record, because PersonsByName compares the columns and returns the record.
TPersonData TStandinStore::AddPerson(TPersonData person)
{
    person.Id = 0;
    TStatement st(m_db,
        "INSERT INTO persons(external_id, record, last_name, first_name, middle_name, document_number) "
        "VALUES(?, ?, ?, ?, ?, ?)");
    st.Bind(1, person.ExternalId).Bind(2, RecordToXml(person)).Bind(3, person.LastName).Bind(4, person.FirstName);
    st.Bind(5, person.MiddleName).Bind(6, person.DocumentNumber).Step();
    person.Id = int(sqlite3_last_insert_rowid(m_db));
    return person;
}

// A name that exists keeps its row and its id, so the same list can be given again. Names no
// longer in the list stay defined.
void TStandinStore::DefineCustomFields(const QStringList& names)
{
    for (const QString& name : names) {
        TStatement st(m_db, "INSERT OR IGNORE INTO custom_fields(name) VALUES(?)");
        st.Bind(1, name).Step();
    }
}

// Gives one entry per defined field, with empty text where the person has no value. The person is
// tested in the join condition; in a WHERE clause the test would drop the fields without a value.
// With fields 1 and 2 and a value for 2 alone, both come back and the first is empty.
QList<TPersonCustomField> TStandinStore::PersonCustomFields(int personId)
{
    TStatement st(m_db,
        "SELECT f.id, f.name, COALESCE(v.value, '') FROM custom_fields f "
        "LEFT JOIN custom_values v ON v.field_id = f.id AND v.person_id = ? ORDER BY f.id");
    st.Bind(1, qint64(personId));
    QList<TPersonCustomField> result;
    while (st.Step())
        result.append({ int(st.Int(0)), st.Text(1), st.Text(2) });
    return result;
}

// The pair of person and field is the primary key, so a second value for the same pair replaces
// the first. The schema declares no foreign keys, so the ids are not checked here.
void TStandinStore::SetCustomValue(int personId, int fieldId, const QString& value)
{
    TStatement st(m_db,
        "INSERT INTO custom_values(person_id, field_id, value) VALUES(?, ?, ?) "
        "ON CONFLICT(person_id, field_id) DO UPDATE SET value = excluded.value");
    st.Bind(1, qint64(personId)).Bind(2, qint64(fieldId)).Bind(3, value).Step();
}

QList<TCarData> TStandinStore::Cars()
{
    TStatement st(m_db, "SELECT id, record FROM cars ORDER BY id");
    return ReadRecords<TCarData>(st);
}

std::optional<TCarData> TStandinStore::CarById(int id)
{
    TStatement st(m_db, "SELECT id, record FROM cars WHERE id = ?");
    st.Bind(1, qint64(id));
    const QList<TCarData> found = ReadRecords<TCarData>(st);
    if (found.isEmpty())
        return std::nullopt;
    return found.first();
}

// The index on number is not unique, so two cars may carry the same number and each gets its own
// id.
TCarData TStandinStore::AddCar(TCarData car)
{
    return InsertRecord(m_db, "INSERT INTO cars(number, record) VALUES(?, ?)", car.Number, car);
}

// Linking the same pair again changes nothing.
void TStandinStore::LinkPersonCar(int personId, int carId)
{
    TStatement st(m_db, "INSERT OR IGNORE INTO person_cars(person_id, car_id) VALUES(?, ?)");
    st.Bind(1, qint64(personId)).Bind(2, qint64(carId)).Step();
}

QList<QPair<int, int>> TStandinStore::PersonCars()
{
    TStatement st(m_db, "SELECT person_id, car_id FROM person_cars ORDER BY person_id, car_id");
    QList<QPair<int, int>> result;
    while (st.Step())
        result.append({ int(st.Int(0)), int(st.Int(1)) });
    return result;
}

// Returns the record texts as stored, without decoding them. The Id inside a text is the one set
// to 0 before writing, so take the id from the first half of the pair.
QList<QPair<int, QString>> TStandinStore::RawRecords(EKind kind)
{
    const char* sql = nullptr;
    switch (kind) {
    case EKind::Company:
        sql = "SELECT id, record FROM companies ORDER BY id";
        break;
    case EKind::Department:
        sql = "SELECT id, record FROM departments ORDER BY id";
        break;
    case EKind::Position:
        sql = "SELECT id, record FROM positions ORDER BY id";
        break;
    case EKind::Person:
        sql = "SELECT id, record FROM persons ORDER BY id";
        break;
    case EKind::Car:
        sql = "SELECT id, record FROM cars ORDER BY id";
        break;
    }
    TStatement st(m_db, sql);
    QList<QPair<int, QString>> result;
    while (st.Step())
        result.append({ int(st.Int(0)), st.Text(1) });
    return result;
}
