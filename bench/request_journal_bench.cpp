// What one inbox request costs in the journal: its begin (the in-hand mark) and
// its verdict with one visitor, as the gateway writes them in a backlog. CPU time
// (user + system) per request over a few thousand requests in a fresh journal,
// beside the same two transactions on a bare SQLite table in the same run.
#include "common/log_manager.h"
#include "common/request_journal.h"
#include "common/request_result.h"
#include "common/zayavka.h"
#include "platform/date_time.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace
{

double CpuMs()
{
    timespec t {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

TJournalSource InboxFile(int i)
{
    TJournalSource source;
    source.Kind = TJournalSource::TKind::Inbox;
    source.Text = QStringLiteral("B-%1.xml").arg(i, 5, 10, QLatin1Char('0'));
    source.Path = QStringLiteral("/srv/pass-gateway/in/") + source.Text;
    source.Device = 2049;
    source.Inode = quint64(100000 + i);
    source.Size = 1129;
    source.ModifiedNs = 1766000000000000000LL + i;
    source.Digest = QStringLiteral("9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08");
    return source;
}

// Microseconds of CPU per request through the journal.
double JournalMicros(int count)
{
    QTemporaryDir dir;
    TLogManager log(false);
    TZayavka zayavka(&log);
    zayavka.AppNo = QStringLiteral("ЗП-2026-000123");
    auto* visitor = new TVisitor(&log, &zayavka);
    visitor->LastName = QStringLiteral("Смирнов");
    visitor->FirstName = QStringLiteral("Алексей");
    visitor->MiddleName = QStringLiteral("Викторович");
    visitor->Id = QStringLiteral("SMP-100200");
    visitor->DateOfBirth = EncodeDate(1980, 5, 17);
    visitor->Outcome = QStringLiteral("added");
    visitor->ServerPersonId = 42;
    TRequestJournal journal(&log, TRequestJournal::FileIn(dir.path()));
    const double start = CpuMs();
    for (int i = 0; i < count; ++i)
        journal.Attempted(journal.Begin(InboxFile(i)).Id, &zayavka, TRequestResult::Done());
    return (CpuMs() - start) * 1000 / count;
}

// The same two commits per request on one plain row: an insert, then an update.
double BareMicros(int count)
{
    QTemporaryDir dir;
    sqlite3* db = nullptr;
    sqlite3_open(QFile::encodeName(dir.filePath(QStringLiteral("bare.sqlite"))).constData(), &db);
    sqlite3_exec(db,
        "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; CREATE TABLE r (id INTEGER PRIMARY KEY, "
        "path TEXT, state TEXT)",
        nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_stmt* update = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO r (path, state) VALUES (?1, 'waiting')", -1, &insert, nullptr);
    sqlite3_prepare_v2(db, "UPDATE r SET state = 'done' WHERE id = ?1", -1, &update, nullptr);
    const double start = CpuMs();
    for (int i = 0; i < count; ++i) {
        const QByteArray path = InboxFile(i).Path.toUtf8();
        sqlite3_bind_text(insert, 1, path.constData(), int(path.size()), SQLITE_TRANSIENT);
        sqlite3_step(insert);
        sqlite3_reset(insert);
        sqlite3_bind_int64(update, 1, sqlite3_last_insert_rowid(db));
        sqlite3_step(update);
        sqlite3_reset(update);
    }
    const double us = (CpuMs() - start) * 1000 / count;
    sqlite3_finalize(insert);
    sqlite3_finalize(update);
    sqlite3_close(db);
    return us;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int count = argc > 1 ? std::max(100, std::atoi(argv[1])) : 3000;
    // Interleaved rounds, the fastest of each: a burst of load on a shared machine is left out.
    double journal = 0, bare = 0;
    for (int round = 0; round < 3; ++round) {
        const double j = JournalMicros(count), b = BareMicros(count);
        journal = round == 0 ? j : std::min(journal, j);
        bare = round == 0 ? b : std::min(bare, b);
    }
    std::printf("journal: %.1f us CPU per request (begin and verdict, one visitor), %d requests\n", journal, count);
    std::printf("bare SQLite, the same two commits on one row: %.1f us CPU per request\n", bare);
    std::printf("ratio journal / bare: %.2fx\n", journal / bare);
    return 0;
}
