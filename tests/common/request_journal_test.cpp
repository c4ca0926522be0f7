// The request journal on a real SQLite file: a waiting request is found again
// after a restart, what it answers, and a journal that cannot be written.
#include "common/log_manager.h"
#include "common/request_journal.h"
#include "common/zayavka.h"
#include "tests/support/test_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <functional>

namespace
{

// Describes an inbox file without creating one. The device is always 7, so rows of the same name
// differ by inode alone, and size, time and digest stay at their defaults.
TJournalSource InboxFile(const QString& name, quint64 inode)
{
    TJournalSource source;
    source.Kind = TJournalSource::TKind::Inbox;
    source.Text = name;
    source.Path = QStringLiteral("/srv/in/") + name;
    source.Device = 7;
    source.Inode = inode;
    return source;
}

// A request with one visitor and one vehicle, as the adapter leaves it.
struct TRequest {
    // Must stay above the request: members are built in this order and destroyed in reverse, so
    // the log exists for as long as the request that points to it.
    TLogManager Log { false };
    TZayavka Zayavka { &Log };
    TRequest(const char* appNo, const char* lastName, const char* externalId, const char* outcome)
    {
        Zayavka.AppNo = QString::fromUtf8(appNo);
        // Owned by the request from its constructor on; the vehicle below is owned only once it is
        // appended to Transports.
        auto* visitor = new TVisitor(&Log, &Zayavka);
        visitor->LastName = QString::fromUtf8(lastName);
        visitor->FirstName = QStringLiteral("Иван");
        visitor->Id = QString::fromUtf8(externalId);
        visitor->DateOfBirth = EncodeDate(1980, 5, 17);
        visitor->Outcome = QString::fromUtf8(outcome);
        // Only a refused visitor has no server id. Any other outcome gets 42, the empty one of a
        // waiting request included.
        visitor->ServerPersonId = visitor->Outcome == QStringLiteral("refused") ? 0 : 42;
        auto* car = new TTransport(&Log, visitor);
        car->Number = QStringLiteral("А123ВС77");
        visitor->Transports << car;
    }
};

// Reads through the static search, which takes the file's path and needs no open journal object. A
// failed search is recorded here but does not stop the caller, so callers must check the size
// before indexing.
QList<TJournalRequest> Find(const QString& file, const TRequestJournal::TQuery& query)
{
    QList<TJournalRequest> found;
    QString error;
    EXPECT_TRUE(TRequestJournal::Find(file, query, found, error)) << error.toStdString();
    return found;
}

// Follows one request through its life: Begin finds or creates its row, Attempted with a Retry
// counts a failure and leaves it waiting, and Attempted with a verdict closes it. The row's id is
// the thread through all the steps.
TEST(RequestJournal, WaitingRequestIsFoundAgainAfterARestartUntilItsVerdict)
{
    QTemporaryDir dir;
    const QString file = TRequestJournal::FileIn(dir.path());
    const TRequestResult fault = TRequestResult::Retry(TRetryScope::Request, QStringLiteral("fault (EFault)"));
    qint64 id = 0;
    QDateTime first;
    {
        // The inner scope closes the journal before the second one opens the same file, so
        // whatever is known afterwards came from disk.
        TRequestJournal journal(nullptr, file);
        ASSERT_TRUE(journal.IsOpen());
        const TJournalAttempts fresh = journal.Begin(InboxFile(QStringLiteral("a.xml"), 100));
        EXPECT_EQ(fresh.Attempts, 0);
        EXPECT_FALSE(fresh.FirstFailure.isValid());
        id = fresh.Id;
        // The request may be null: an attempt can fail before there is one to record.
        journal.Attempted(id, nullptr, fault);
        const TJournalAttempts again = journal.Begin(InboxFile(QStringLiteral("a.xml"), 100));
        EXPECT_EQ(again.Id, id);
        // Begin does not count by itself. The number is still 1 after two of them because
        // Attempted ran once.
        EXPECT_EQ(again.Attempts, 1);
        first = again.FirstFailure;
        EXPECT_TRUE(first.isValid());
    }
    // Lets the clock move on, so the second failure gets a later time. Without the pause, a first
    // failure that was wrongly overwritten could carry the same stamp and go unnoticed.
    QThread::msleep(20);
    TRequestJournal journal(nullptr, file); // the gateway restarted
    const TJournalAttempts restarted = journal.Begin(InboxFile(QStringLiteral("a.xml"), 100));
    EXPECT_EQ(restarted.Id, id);
    EXPECT_EQ(restarted.Attempts, 1);
    EXPECT_EQ(restarted.LastError, QStringLiteral("fault (EFault)"));
    journal.Attempted(id, nullptr, fault);
    EXPECT_EQ(journal.Begin(InboxFile(QStringLiteral("a.xml"), 100)).FirstFailure, first) << "kept from the first";
    // Asking again changes nothing: two calls in a row both see the two attempts recorded so far.
    EXPECT_EQ(journal.Begin(InboxFile(QStringLiteral("a.xml"), 100)).Attempts, 2);

    // Another file of the same name (another inode) is another request.
    EXPECT_NE(journal.Begin(InboxFile(QStringLiteral("a.xml"), 101)).Id, id);
    // With its verdict the request is closed: the name starts afresh.
    TRequest request("ЗП-1", "Иванов", "SMP-1", "added");
    // Done closes the row, so the same name and inode no longer match it, and the next Begin
    // creates a new row with no attempts.
    journal.Attempted(id, &request.Zayavka, TRequestResult::Done());
    const TJournalAttempts next = journal.Begin(InboxFile(QStringLiteral("a.xml"), 100));
    EXPECT_NE(next.Id, id);
    EXPECT_EQ(next.Attempts, 0);
    // A waiting file removed while the gateway was down is closed at the next start.
    QFile real(QDir(dir.path()).filePath(QStringLiteral("real.xml")));
    ASSERT_TRUE(real.open(QIODevice::WriteOnly));
    real.close();
    TJournalSource present = InboxFile(QStringLiteral("real.xml"), 5);
    // Only this row's path exists on disk. The other one has the same state and attempts, so the
    // file's presence alone decides which of them is closed.
    present.Path = real.fileName();
    const qint64 kept = journal.Begin(present).Id;
    journal.Attempted(kept, nullptr, fault);
    const qint64 missing = journal.Begin(InboxFile(QStringLiteral("gone.xml"), 6)).Id;
    journal.Attempted(missing, nullptr, fault);
    journal.CloseMissingFiles();
    EXPECT_EQ(journal.Begin(present).Id, kept);
    // The row of the vanished file was closed, so the same description now gets a new id, while
    // the present file above kept its own.
    EXPECT_NE(journal.Begin(InboxFile(QStringLiteral("gone.xml"), 6)).Id, missing);
    // A file opened by hand is registered anew each time.
    TJournalSource manual;
    // No inode or path is given, so there is nothing to recognise the request by, and equal text
    // is not taken as a match.
    manual.Kind = TJournalSource::TKind::Manual;
    manual.Text = QStringLiteral("открыта вручную /tmp/a.xml");
    EXPECT_NE(journal.Begin(manual).Id, journal.Begin(manual).Id);
}

// Sets up one finished, one failed and one waiting request, then checks which of them each
// combination of text, state and day returns, and in what order.
TEST(RequestJournal, FindMatchesTextInAnyLetterCaseAndFiltersByStateAndDay)
{
    QTemporaryDir dir;
    const QString file = TRequestJournal::FileIn(dir.path());
    TRequestJournal journal(nullptr, file);
    ASSERT_TRUE(journal.IsOpen());
    // All three requests carry the vehicle that TRequest adds, so a search by its number finds
    // each of them, while names, numbers and ids tell them apart.
    TRequest done("ЗП-2024-000509", "Шевченко", "SMP-300301", "added");
    TRequest refused("ЗП-2024-000342", "Kowalski", "SMP-200201", "refused");
    TRequest waiting("ЗП-2024-000777", "Петров", "SMP-777", "");
    const qint64 a = journal.Begin(InboxFile(QStringLiteral("sub/done.xml"), 1)).Id;
    journal.Attempted(a, &done.Zayavka, TRequestResult::Done());
    const qint64 b = journal.Begin(InboxFile(QStringLiteral("moved.xml"), 2)).Id;
    journal.Attempted(b, &refused.Zayavka, TRequestResult::Retry(TRetryScope::Request, QStringLiteral("fault")));
    // Closing after a failed attempt keeps both texts: the attempt's error stays in LastError and
    // the reason given here goes to Why.
    journal.Close(b, TJournalState::Failed, QStringLiteral("Заявка не обработана за 1 ч"));
    const qint64 c = journal.Begin(InboxFile(QStringLiteral("late.xml"), 3)).Id;
    // A Retry, here with the Connection scope, leaves the row waiting, so this is the one the
    // waiting filter must find.
    journal.Attempted(c, &waiting.Zayavka, TRequestResult::Retry(TRetryScope::Connection, QStringLiteral("down")));

    const QDate today = QDate::currentDate();
    // With both flags off the state is not filtered; with both on a row in either state passes.
    // The expected ids are in order, newest first. The Cyrillic rows matter because SQLite's own
    // LIKE ignores letter case only for ASCII, so "шЕВЧЕНКО" would miss "Шевченко" if the search
    // relied on it.
    const struct {
        const char* text;
        bool failed;
        bool waiting;
        QDate since;
        QList<qint64> expected;
        const char* why;
    } cases[] = {
        { "", false, false, {}, { c, b, a }, "everything, newest first" },
        { "шЕВЧЕНКО", false, false, {}, { a }, "a Cyrillic name in another letter case" },
        { "kowalski", false, false, {}, { b }, "a Latin name" },
        { "зп-2024-000777", false, false, {}, { c }, "the request number" },
        { "smp-3003", false, false, {}, { a }, "part of an external id" },
        { "SUB/DONE", false, false, {}, { a }, "the file name" },
        { "а123вс", false, false, {}, { c, b, a }, "a vehicle" },
        { "Сидоров", false, false, {}, {}, "nobody of that name" },
        { "'; DROP TABLE requests; --", false, false, {}, {}, "text is bound, never SQL" },
        { "", true, false, {}, { b }, "moved to the failed folder" },
        { "", false, true, {}, { c }, "still waiting" },
        { "", true, true, {}, { c, b }, "either" },
        { "", false, false, today, { c, b, a }, "received today" },
        { "", false, false, today.addDays(1), {}, "nothing from tomorrow" },
    };
    for (const auto& t : cases) {
        // Adds the row's explanation to any failure inside the loop, including one reported from
        // the Find helper.
        SCOPED_TRACE(t.why);
        TRequestJournal::TQuery query;
        query.Text = QString::fromUtf8(t.text);
        query.Failed = t.failed;
        query.Waiting = t.waiting;
        // A null date sets no lower limit. A given day counts from its start, so today still
        // includes what was just received.
        query.Since = t.since;
        QList<qint64> ids;
        for (const TJournalRequest& r : Find(file, query))
            ids << r.Id;
        // Compares the lists as they are, so a wrong order fails just as a wrong selection does.
        EXPECT_EQ(ids, t.expected);
    }

    // The fields are filled by position. The two flags stand in the order failed, waiting, and
    // swapping them would still compile.
    const QList<TJournalRequest> shevchenko = Find(file, { QStringLiteral("Шевченко"), {}, false, false, 0 });
    ASSERT_EQ(shevchenko.size(), 1);
    const TJournalRequest& r = shevchenko[0];
    EXPECT_EQ(r.AppNo, QStringLiteral("ЗП-2024-000509"));
    EXPECT_EQ(r.Source, QStringLiteral("sub/done.xml"));
    EXPECT_EQ(r.State, TJournalState::Done);
    EXPECT_TRUE(r.Finished.isValid());
    ASSERT_EQ(r.Visitors.size(), 1);
    EXPECT_EQ(r.Visitors[0].PersonId, 42);
    EXPECT_EQ(r.Visitors[0].Outcome, QStringLiteral("added"));
    // The date is kept as day.month.year text, so 17 May 1980 comes back as 17.05.1980 and not as
    // a day count.
    EXPECT_EQ(r.Visitors[0].BirthDate, QStringLiteral("17.05.1980"));
    EXPECT_EQ(r.Visitors[0].Vehicles, QStringLiteral("А123ВС77"));
    // On an empty list value(0) gives a default record, so the checks below would fail rather than
    // read past the end.
    const TJournalRequest failed = Find(file, { QString(), {}, true, false, 0 }).value(0);
    EXPECT_EQ(failed.Attempts, 1);
    EXPECT_EQ(failed.LastError, QStringLiteral("fault"));
    EXPECT_EQ(failed.Why, QStringLiteral("Заявка не обработана за 1 ч"));
}

// Raw SQL on the journal's file, as another process would run it.
bool Sql(const QString& file, const char* sql, sqlite3** keep = nullptr)
{
    sqlite3* db = nullptr;
    // Opening can hand back a handle even when it fails, so the failure path below closes it too;
    // closing a null handle does nothing.
    bool ok = sqlite3_open(QFile::encodeName(file).constData(), &db) == SQLITE_OK
        && sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
    // With keep set, a successful call leaves the connection open together with any transaction
    // begun on it, and the caller must close it. On failure the caller's pointer is not touched.
    if (keep && ok)
        *keep = db;
    else
        sqlite3_close(db);
    return ok;
}

// Two of the three rows are made old and two are finished. Only the one that is both old and
// finished may be removed.
TEST(RequestJournal, ReadsWhileAWriterHoldsItOpenAndPrunesOnlyOldFinishedRequests)
{
    QTemporaryDir dir;
    const QString file = TRequestJournal::FileIn(dir.path());
    TRequestJournal journal(nullptr, file);
    const qint64 done = journal.Begin(InboxFile(QStringLiteral("a.xml"), 1)).Id;
    journal.Attempted(done, nullptr, TRequestResult::Done());
    // Begin alone leaves a row waiting; no attempt is needed for that.
    const qint64 waiting = journal.Begin(InboxFile(QStringLiteral("b.xml"), 2)).Id;
    const qint64 recent = journal.Begin(InboxFile(QStringLiteral("c.xml"), 3)).Id;
    journal.Attempted(recent, nullptr, TRequestResult::Refused(QStringLiteral("no")));
    EXPECT_EQ(Find(file, {}).size(), 3) << "read while the writer is open";

    // a.xml and b.xml were received ten days ago.
    ASSERT_TRUE(
        Sql(file, "UPDATE requests SET received = received - 10 * 86400000 WHERE source IN ('a.xml', 'b.xml')"));
    journal.Prune(0); // 0 keeps everything
    EXPECT_EQ(Find(file, {}).size(), 3);
    // The limit is in days, while received is in milliseconds: ten days are 10 * 86400000. That
    // puts a.xml and b.xml past the limit of seven, and b.xml stays only because it still waits.
    journal.Prune(7);
    QList<qint64> left;
    for (const TJournalRequest& r : Find(file, {}))
        left << r.Id;
    EXPECT_EQ(left, (QList<qint64> { recent, waiting })) << "a waiting request stays, whatever its age";
}

// Covers two ways to fail, a journal that does not open and one that opens but is locked later. In
// both the calls go on returning, and id 0 tells the caller that nothing was recorded.
TEST(RequestJournal, JournalThatCannotBeOpenedOrWrittenLogsOneLineAndNeverThrows)
{
    QTemporaryDir dir;
    TLogManager log(false);
    TLogCapture capture(log);
    // A folder where the file should be: SQLite cannot open it.
    const QString file = TRequestJournal::FileIn(dir.path());
    ASSERT_TRUE(QDir().mkpath(file));
    {
        TRequestJournal journal(&log, file);
        EXPECT_FALSE(journal.IsOpen());
        // The journal object stays usable after a failed open. Begin answers 0, and that 0 can be
        // passed on to Attempted and Close without a check by the caller.
        const TJournalAttempts attempts = journal.Begin(InboxFile(QStringLiteral("a.xml"), 1));
        EXPECT_EQ(attempts.Id, 0);
        journal.Attempted(attempts.Id, nullptr, TRequestResult::Done());
        journal.Close(attempts.Id, TJournalState::Failed, QStringLiteral("x"));
        const QList<TLoggedLine> lines = capture.Lines();
        // The one line comes from opening; the three calls after it add nothing.
        ASSERT_EQ(lines.size(), 1);
        EXPECT_TRUE(
            lines[0].Text.startsWith(QStringLiteral("Журнал заявок ") + file + QStringLiteral(" не открывается - ")))
            << lines[0].Text.toStdString();
        EXPECT_TRUE(lines[0].Attention);
    }

    // Open, then another process holds the write lock past the busy timeout:
    // one line for the run of failures, none per request; a write that works ends it.
    const QString good = QDir(dir.path()).filePath(QStringLiteral("ok.sqlite"));
    TRequestJournal journal(&log, good);
    ASSERT_TRUE(journal.IsOpen());
    // Drops the line from the first part, so the counts below belong to this journal only.
    capture.Clear();
    sqlite3* locker = nullptr;
    // The handle is kept so that the transaction stays open after the helper returns. Closing it
    // would roll back and release the lock.
    ASSERT_TRUE(Sql(good, "BEGIN EXCLUSIVE", &locker));
    EXPECT_EQ(journal.Begin(InboxFile(QStringLiteral("x.xml"), 9)).Id, 0);
    // A second failing write in the same run. It is silent because the first one has already been
    // logged.
    journal.Close(1, TJournalState::Gone, QStringLiteral("x"));
    ASSERT_EQ(capture.Lines().size(), 1);
    EXPECT_TRUE(capture.Lines()[0].Text.startsWith(QStringLiteral("Журнал заявок не записывается (begin) - ")))
        << capture.Lines()[0].Text.toStdString();
    // Ends the lock without changing the file, so the same Begin can now succeed.
    sqlite3_exec(locker, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(locker);
    EXPECT_NE(journal.Begin(InboxFile(QStringLiteral("x.xml"), 9)).Id, 0);
    // Recovery is not announced: the count stays at one after the write that worked.
    EXPECT_EQ(capture.Lines().size(), 1);
}

// Adds what identifies the content: size, modification time and digest. An empty digest stands for
// a file that could not be read.
TJournalSource Content(const QString& name, quint64 inode, qint64 size, qint64 mtime, const char* digest)
{
    TJournalSource source = InboxFile(name, inode);
    source.Size = size;
    source.ModifiedNs = mtime;
    source.Digest = QString::fromLatin1(digest);
    return source;
}

// Checks when a waiting row is continued and when it is replaced. With a digest at hand, the
// digest and the time decide, and the inode may differ. Without one the content cannot be
// compared, so inode, size and time must match instead.
TEST(RequestJournal, WaitingInboxRowIsTheSameRequestOnlyForTheSameContent)
{
    const struct {
        const char* why;
        TJournalSource now;
        bool same;
    } cases[] = {
        { "the same file read again", Content(QStringLiteral("a.xml"), 1, 100, 5, "d1"), true },
        { "the same bytes restored under a new inode", Content(QStringLiteral("a.xml"), 2, 100, 5, "d1"), true },
        { "same inode, size and time, other bytes", Content(QStringLiteral("a.xml"), 1, 100, 5, "d2"), false },
        { "same inode and bytes, another time", Content(QStringLiteral("a.xml"), 1, 100, 6, "d1"), false },
        { "unreadable now, same file, size and time", Content(QStringLiteral("a.xml"), 1, 100, 5, ""), true },
        { "unreadable now, another inode", Content(QStringLiteral("a.xml"), 2, 100, 5, ""), false },
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.why);
        // Each case gets its own folder and journal, so the rows of one cannot match in another.
        QTemporaryDir dir;
        const QString file = TRequestJournal::FileIn(dir.path());
        TRequestJournal journal(nullptr, file);
        // The same starting row for each case: inode 1, size 100, time 5, digest d1, left waiting
        // after one failure.
        const qint64 first = journal.Begin(Content(QStringLiteral("a.xml"), 1, 100, 5, "d1")).Id;
        journal.Attempted(first, nullptr, TRequestResult::Retry(TRetryScope::Request, QStringLiteral("fault")));
        const TJournalAttempts now = journal.Begin(t.now);
        EXPECT_EQ(now.Id == first, t.same);
        // The attempts belong to the content. A replaced file starts from 0 and does not inherit
        // its predecessor's failures.
        EXPECT_EQ(now.Attempts, t.same ? 1 : 0);
        journal.Attempted(now.Id, nullptr, TRequestResult::Retry(TRetryScope::Request, QStringLiteral("fault")));
        const QList<TJournalRequest> waiting = Find(file, { QString(), {}, false, true, 0 });
        // Two waiting rows for one name must not exist. When Begin finds other content it closes
        // the old row as it creates the new one.
        ASSERT_EQ(waiting.size(), 1) << "only what waits";
        EXPECT_EQ(waiting[0].Id, now.Id);
        if (!t.same) {
            // Results are newest first, so the last one is the row that was replaced. It is kept
            // as history, with a state and a reason that say why it ended.
            const TJournalRequest old = Find(file, {}).last();
            EXPECT_EQ(old.State, TJournalState::Gone);
            EXPECT_EQ(old.Why, QStringLiteral("файл заменен"));
        }
    }
}

// The old table has no columns for size, time or digest. Opening must bring it up to date without
// losing the waiting row or its attempts.
TEST(RequestJournal, JournalOfTheFirstVersionIsMigratedAndItsWaitingRowsMatchAsBefore)
{
    QTemporaryDir dir;
    const QString file = TRequestJournal::FileIn(dir.path());
    // The tables as the first version created them, with one request waiting.
    ASSERT_TRUE(Sql(file,
        "CREATE TABLE requests (id INTEGER PRIMARY KEY, kind TEXT NOT NULL, source TEXT NOT NULL, path TEXT,"
        " device INTEGER, inode INTEGER, mailbox TEXT, uid INTEGER, message_id TEXT, app_no TEXT,"
        " received INTEGER NOT NULL, finished INTEGER, attempts INTEGER NOT NULL DEFAULT 0, first_failure INTEGER,"
        " last_error TEXT, state TEXT NOT NULL, why TEXT, search TEXT NOT NULL DEFAULT '');"
        "CREATE TABLE visitors (request_id INTEGER NOT NULL REFERENCES requests (id) ON DELETE CASCADE,"
        " position INTEGER NOT NULL, last_name TEXT, first_name TEXT, middle_name TEXT, birth_date TEXT,"
        " external_id TEXT, person_id INTEGER, outcome TEXT, why TEXT, vehicles TEXT,"
        " search TEXT NOT NULL DEFAULT '', PRIMARY KEY (request_id, position));"
        "INSERT INTO requests (id, kind, source, path, device, inode, received, attempts, first_failure, last_error,"
        " state) VALUES (7, 'inbox', 'a.xml', '/srv/in/a.xml', 7, 1, 1, 2, 1, 'fault', 'waiting');"));
    TRequestJournal journal(nullptr, file);
    ASSERT_TRUE(journal.IsOpen());
    // The old row has only device 7 and inode 1 to be matched on, the same values that Content
    // passes. The known content must not count as a difference from a row that has none.
    const TJournalAttempts known = journal.Begin(Content(QStringLiteral("a.xml"), 1, 100, 5, "d1"));
    EXPECT_EQ(known.Id, 7) << "matched on the file's identity, as it was";
    EXPECT_EQ(known.Attempts, 2);
    // One more round on the migrated row. After it the same inode with digest d2 is taken as a
    // replacement, which the old row by itself could not have shown.
    journal.Attempted(7, nullptr, TRequestResult::Retry(TRetryScope::Request, QStringLiteral("fault")));
    // From now on its content is known too.
    EXPECT_NE(journal.Begin(Content(QStringLiteral("a.xml"), 1, 100, 5, "d2")).Id, 7);
    EXPECT_EQ(Find(file, {}).last().Why, QStringLiteral("файл заменен"));
}

// A request whose Begin is not followed by Attempted counts as in hand. If the journal is closed
// in that state, the next CountInterrupted records one attempt and one death for it, so a file
// that brings the process down cannot be tried for ever without a trace.
TEST(RequestJournal, RequestLeftInHandCountsAnAttemptAndADeathAtTheNextStart)
{
    QTemporaryDir dir;
    const QString file = TRequestJournal::FileIn(dir.path());
    TLogManager log(false);
    TLogCapture capture(log);
    qint64 id = 0;
    qint64 finished = 0;
    // Each pass is one run of the gateway: the journal is destroyed at the closing brace while
    // a.xml is still in hand.
    for (int run = 1; run <= 3; ++run) {
        TRequestJournal journal(&log, file);
        // Called right after opening and before any Begin, so what it finds in hand was left by
        // the run before.
        journal.CountInterrupted();
        const TJournalAttempts known = journal.Begin(Content(QStringLiteral("a.xml"), 1, 100, 5, "d1"));
        // The first run finds nothing to count, the second sees one death and the third two.
        // Attempts rise with them because a death is also a failed attempt.
        EXPECT_EQ(known.Deaths, run - 1);
        EXPECT_EQ(known.Attempts, run - 1);
        id = known.Id;
        // Another one goes through in each run: never counted.
        finished = journal.Begin(Content(QStringLiteral("b.xml"), 2, 100, 5, "d2")).Id;
        journal.Attempted(finished, nullptr, TRequestResult::Done());
    } // each run ends with a.xml in hand
    TRequestJournal journal(&log, file);
    journal.CountInterrupted();
    // The request is still waiting after three deaths; counting them does not close it.
    const TJournalRequest r = Find(file, { QStringLiteral("a.xml"), {}, false, true, 0 }).value(0);
    EXPECT_EQ(r.Id, id);
    EXPECT_EQ(r.Attempts, 3);
    EXPECT_EQ(r.LastError, TRequestJournal::INTERRUPTED);
    EXPECT_TRUE(r.FirstFailure.isValid());
    EXPECT_EQ(Find(file, { QStringLiteral("b.xml"), {}, false, true, 0 }).size(), 0);
    // One line for each start that found the request in hand, with the attempt number rising from
    // 1 to 3.
    QStringList expected;
    for (int n = 1; n <= 3; ++n)
        expected << QStringLiteral("a.xml - Заявка не обработана, попытка %1 - ").arg(n) + TRequestJournal::INTERRUPTED;
    EXPECT_EQ(capture.Texts(), expected);
    // These lines are ordinary ones, not marked for attention.
    EXPECT_TRUE(capture.AttentionLines().isEmpty());
    EXPECT_EQ(journal.Begin(Content(QStringLiteral("a.xml"), 1, 100, 5, "d1")).Deaths, 3);
}

// The path can lose its journal while the object still holds the old file open. The next write
// must notice that, or requests would go on being recorded where no reader finds them.
TEST(RequestJournal, JournalLostWhileRunningIsNoticedAtTheNextWriteAndAFreshOneKeepsEveryRequest)
{
    // Each case has its own way of damaging the file and says whether the twenty earlier requests
    // survive it.
    const struct {
        const char* why;
        std::function<void(const QString&)> spoil;
        bool historyKept;
    } cases[] = {
        { "deleted", [](const QString& f) { ASSERT_TRUE(QFile::remove(f)); }, false },
        { "cut short",
            [](const QString& f) {
                // Moves everything from the WAL into the main file and empties the WAL, so the cut
                // below really removes data and no full copy is left beside it.
                ASSERT_TRUE(Sql(f, "PRAGMA wal_checkpoint(TRUNCATE)"));
                ASSERT_TRUE(QFile::resize(f, QFileInfo(f).size() / 2));
            },
            false },
        { "its WAL removed", [](const QString& f) { ASSERT_TRUE(QFile::remove(f + QStringLiteral("-wal"))); }, true },
        { "another file renamed over it",
            [](const QString& f) {
                // A valid database without the journal's tables, so a check that the file merely
                // opens as SQLite would not be enough.
                ASSERT_TRUE(Sql(f + QStringLiteral(".other"), "CREATE TABLE x (y)"));
                // The journal's open handle still refers to the file that used to have this name,
                // while the path now leads to another one.
                ASSERT_EQ(::rename(QFile::encodeName(f + QStringLiteral(".other")).constData(),
                              QFile::encodeName(f).constData()),
                    0);
            },
            false },
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.why);
        QTemporaryDir dir;
        const QString file = TRequestJournal::FileIn(dir.path());
        TLogManager log(false);
        TLogCapture capture(log);
        TRequestJournal journal(&log, file);
        QList<qint64> ids;
        // Twenty finished requests give the journal ids and contents that can be lost or repeated.
        for (int i = 0; i < 20; ++i) {
            TRequest request("ЗП-1", "Иванов", "SMP-1", "added");
            ids << journal.Begin(InboxFile(QStringLiteral("old%1.xml").arg(i), quint64(i))).Id;
            journal.Attempted(ids.last(), &request.Zayavka, TRequestResult::Done());
        }
        t.spoil(file);
        // The first write after the damage, and the call in which the loss is noticed. It must
        // still return a usable id.
        const qint64 next = journal.Begin(InboxFile(QStringLiteral("new.xml"), 100)).Id;
        // A new table would number its rows from 1 again, and a late Attempted or Close with an
        // old id would then hit another request's row.
        EXPECT_FALSE(ids.contains(next)) << "no id of the lost journal is handed out again";
        journal.Attempted(next, nullptr, TRequestResult::Done());
        const QList<TLoggedLine> lines = capture.AttentionLines();
        // The loss is logged once, on noticing it; the write that follows adds no second line.
        ASSERT_EQ(lines.size(), 1) << capture.Texts().join(u'\n').toStdString();
        EXPECT_TRUE(lines[0].Text.startsWith(
            QStringLiteral("Журнал заявок ") + file + QStringLiteral(" пропал или заменен - открыт новый журнал")))
            << lines[0].Text.toStdString();
        const QList<TJournalRequest> found = Find(file, {});
        ASSERT_FALSE(found.isEmpty());
        EXPECT_EQ(found[0].Source, QStringLiteral("new.xml"));
        EXPECT_EQ(found[0].State, TJournalState::Done);
        // Removing the WAL keeps the history, so there are 20 old requests and the new one. In the
        // other cases only the new one is found.
        EXPECT_EQ(found.size(), t.historyKept ? 21 : 1);
    }
}

// A damaged file must not stop the gateway from starting, and must not be deleted either: it is
// renamed and a new journal takes its place.
TEST(RequestJournal, JournalThatIsNotADatabaseIsMovedAsideAtStartAndAFreshOneUsed)
{
    QTemporaryDir dir;
    const QString file = TRequestJournal::FileIn(dir.path());
    // Plain bytes with no SQLite header. Opening such a file usually succeeds and the error comes
    // with the first statement, so the check has to go beyond the open call.
    const QByteArray junk(8192, 'x');
    {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(junk);
    }
    TLogManager log(false);
    TLogCapture capture(log);
    TRequestJournal journal(&log, file);
    ASSERT_TRUE(journal.IsOpen());
    const QStringList aside = QDir(dir.path()).entryList({ QStringLiteral("journal.sqlite.broken-*") });
    ASSERT_EQ(aside.size(), 1);
    // The set-aside file must hold the same bytes, so that it can still be examined.
    EXPECT_EQ(ReadAll(QDir(dir.path()).filePath(aside[0])), junk) << "kept as it was";
    const QList<TLoggedLine> lines = capture.Lines();
    ASSERT_EQ(lines.size(), 1);
    // The line names both full paths, so the set-aside file can be found from the log alone.
    EXPECT_EQ(lines[0].Text,
        QStringLiteral("Журнал заявок ") + file + QStringLiteral(" поврежден - перенесен в ")
            + QDir(dir.path()).filePath(aside[0]) + QStringLiteral(", открыт новый журнал"));
    EXPECT_TRUE(lines[0].Attention);
    // The new journal has its tables and takes requests at once.
    EXPECT_NE(journal.Begin(InboxFile(QStringLiteral("a.xml"), 1)).Id, 0);
    EXPECT_EQ(Find(file, {}).size(), 1);
}

// The journal stays open throughout because closing the last connection would remove the WAL.
// SQLite's default of checkpointing after 1000 pages, about 4 MB with pages of 4096 bytes, would
// not keep it within the limit checked here.
TEST(RequestJournal, WalStaysWellUnderAMegabyteThroughABacklog)
{
    QTemporaryDir dir;
    const QString file = TRequestJournal::FileIn(dir.path());
    TRequestJournal journal(nullptr, file);
    qint64 largest = 0;
    for (int i = 0; i < 300; ++i) {
        TRequest request("ЗП-2024-000509", "Шевченко", "SMP-300301", "added");
        const qint64 id = journal.Begin(InboxFile(QStringLiteral("r%1.xml").arg(i), quint64(i))).Id;
        journal.Attempted(id, &request.Zayavka, TRequestResult::Done());
        // Measured after each request, since the WAL can shrink again and its size at the end
        // would hide a peak.
        largest = qMax(largest, QFileInfo(file + QStringLiteral("-wal")).size());
    }
    // A file that does not exist has size 0, so without this check the limit below would also pass
    // if there were no WAL at all.
    EXPECT_GT(largest, 0);
    EXPECT_LT(largest, 512 * 1024);
}

} // namespace
