/*
 * Checks that a database with an older schema is brought up to date when the store opens it, and
 * that the lookups stay indexed afterwards. The test builds the old file through raw SQLite, opens
 * it with the store and searches for persons, then adds one more row behind the store's back and
 * opens it again. At the end it asks SQLite for the plan of each lookup on the same file. The
 * steps share that one file and build on each other, so their order matters.
 */
#include "standin/record_xml.h"
#include "standin/standin_store.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <sqlite3.h>

using namespace NS_IOrionPro;

namespace
{

// First name and middle name are fixed, so the persons of this test differ only in external id,
// last name and document number.
TPersonData Person(const QString& externalId, const QString& lastName, const QString& number)
{
    TPersonData p;
    p.ExternalId = externalId;
    p.LastName = lastName;
    p.FirstName = QStringLiteral("Иван");
    p.MiddleName = QStringLiteral("Петрович");
    p.DocumentNumber = number;
    return p;
}

void Exec(sqlite3* db, const std::string& sql)
{
    // SQLite allocates the message on failure and the caller has to release it with sqlite3_free.
    // On success it stays null, hence the empty fallback in the output; freeing null does nothing.
    char* message = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK) << (message ? message : "");
    sqlite3_free(message);
}

// The plan SQLite makes for a statement, its detail lines joined.
std::string Plan(sqlite3* db, const std::string& sql)
{
    // The question marks in the statement stay unbound: the plan is made when the statement is
    // prepared, so no values are needed.
    sqlite3_stmt* st = nullptr;
    // The error comes back as the plan text. It lacks the SEARCH the caller looks for, so a
    // missing table or column fails the test with SQLite's own message shown.
    if (sqlite3_prepare_v2(db, ("EXPLAIN QUERY PLAN " + sql).c_str(), -1, &st, nullptr) != SQLITE_OK)
        return std::string("cannot prepare: ") + sqlite3_errmsg(db);
    std::string plan;
    // The rows of EXPLAIN QUERY PLAN are id, parent, an unused column and the detail text, so
    // column 3 is the readable part.
    while (sqlite3_step(st) == SQLITE_ROW)
        plan += reinterpret_cast<const char*>(sqlite3_column_text(st, 3)) + std::string("; ");
    sqlite3_finalize(st);
    return plan;
}

// A database written before the personal-data columns and the indices existed:
// opening it adds both, fills the columns from the stored records, and the lookups
// the stand-in makes for every visitor search an index instead of scanning a table.
TEST(StandinStore, OldDatabaseGetsIndicesAndLookupsUseThem)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("old.db"));
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path.toUtf8().constData(), &db), SQLITE_OK);
        Exec(db,
            "CREATE TABLE companies(id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, record TEXT NOT NULL);"
            "CREATE TABLE persons(id INTEGER PRIMARY KEY AUTOINCREMENT, external_id TEXT NOT NULL, record TEXT "
            "NOT NULL);"
            "CREATE UNIQUE INDEX persons_external_id ON persons(external_id) WHERE external_id <> '';");
        // The name and number exist only inside the XML record here. Finding E1 by name later
        // therefore proves that Open filled the new columns from it.
        TPersonData old = Person(QStringLiteral("E1"), QStringLiteral("Иванов"), QStringLiteral("123456"));
        Exec(db, "INSERT INTO persons(external_id, record) VALUES('E1', '" + RecordToXml(old).toStdString() + "');");
        sqlite3_close(db);
    }

    {
        TStandinStore store;
        QString error;
        ASSERT_TRUE(store.Open(path, &error)) << error.toStdString();
        // Returns the external ids in the order the store gives them, so the comparisons below
        // check the order as well as the matches.
        const auto ivanov = [&](const QString& lastName, const QString& number) {
            QStringList ids;
            for (const TPersonData& p :
                store.PersonsByName(lastName, QStringLiteral("Иван"), QStringLiteral("Петрович"), number))
                ids << p.ExternalId;
            return ids;
        };
        EXPECT_EQ(ivanov(QStringLiteral("Иванов"), QStringLiteral("123456")), QStringList { "E1" });
        store.AddPerson(Person(QStringLiteral("E2"), QStringLiteral("Иванов"), QStringLiteral("123456")));
        store.AddPerson(Person(QStringLiteral("E3"), QStringLiteral("Иванов"), QStringLiteral("654321")));
        // E3 has the same name but another number and must stay out. E2 comes from AddPerson and
        // E1 from the filled-in old row, so both ways of writing the columns must agree.
        EXPECT_EQ(ivanov(QStringLiteral("Иванов"), QStringLiteral("123456")), (QStringList { "E1", "E2" }));
        EXPECT_EQ(ivanov(QStringLiteral("иванов"), QStringLiteral("123456")), QStringList()) << "letter case counts";
        // The trailing space is part of the value: the number is compared as it stands, without
        // trimming.
        EXPECT_EQ(ivanov(QStringLiteral("Иванов"), QStringLiteral("123456 ")), QStringList());
        ASSERT_TRUE(store.PersonByExternalId(QStringLiteral("E3")));
        EXPECT_EQ(store.PersonByExternalId(QStringLiteral("E3"))->DocumentNumber, QStringLiteral("654321"));
        EXPECT_FALSE(store.PersonByExternalId(QString()));
    }

    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.toUtf8().constData(), &db), SQLITE_OK);
    // An older stand-in writes to the database again: its row is filled at the next start.
    const TPersonData later = Person(QStringLiteral("E4"), QStringLiteral("Петров"), QStringLiteral("111111"));
    // Only the old columns are named, so the insert works just as long as the added ones may be
    // left out. This connection stays open while the store below opens the same file; the insert
    // is already committed and holds no lock.
    Exec(db, "INSERT INTO persons(external_id, record) VALUES('E4', '" + RecordToXml(later).toStdString() + "');");
    {
        TStandinStore store;
        QString error;
        ASSERT_TRUE(store.Open(path, &error)) << error.toStdString();
        const QList<TPersonData> found = store.PersonsByName(
            QStringLiteral("Петров"), QStringLiteral("Иван"), QStringLiteral("Петрович"), QStringLiteral("111111"));
        ASSERT_EQ(found.size(), 1);
        EXPECT_EQ(found[0].ExternalId, QStringLiteral("E4"));
    }

    // The plans are made for the statements written here, so they have to follow the store's
    // queries when those change. The seemingly needless external_id <> '' matters: the index on
    // that column is partial, and SQLite uses it only when the WHERE clause implies the index's
    // own condition.
    const char* lookups[] = {
        "SELECT id, record FROM companies WHERE name = ? ORDER BY id",
        "SELECT id, record FROM departments WHERE name = ? ORDER BY id",
        "SELECT id, record FROM positions WHERE name = ? ORDER BY id",
        "SELECT id, record FROM persons WHERE external_id = ? AND external_id <> '' ORDER BY id",
        "SELECT id, record FROM persons WHERE last_name = ? AND first_name = ? AND middle_name = ? "
        "AND document_number = ? ORDER BY id",
        "SELECT id, record FROM cars WHERE number = ?",
        "SELECT id, record FROM persons WHERE id = ?",
        "SELECT expires_ms FROM tokens WHERE token = ?",
        "SELECT f.id, f.name, COALESCE(v.value, '') FROM custom_fields f "
        "LEFT JOIN custom_values v ON v.field_id = f.id AND v.person_id = ? ORDER BY f.id",
    };
    for (const char* sql : lookups) {
        const std::string plan = Plan(db, sql);
        // The custom field query lists every field, so a scan of custom_fields is expected. Only
        // the join to custom_values, alias v, has to search an index.
        const bool custom = std::string(sql).find("custom_fields") != std::string::npos;
        EXPECT_NE(plan.find(custom ? "SEARCH v USING" : "SEARCH"), std::string::npos) << sql << "\n" << plan;
        if (!custom) {
            EXPECT_EQ(plan.find("SCAN"), std::string::npos) << sql << "\n" << plan;
        }
        // SQLite reports a temporary B-tree when it must sort the rows itself. Entries with equal
        // keys in an index are already in rowid order, so ORDER BY id should need no sort.
        EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << sql << "\n" << plan;
    }
    sqlite3_close(db);
}

} // namespace
