// The status and metrics files: what is written is read back whole, a file is
// rewritten only when a figure changed and not twice within a second, and a
// folder that cannot be written is reported.
#include "core/gateway_status.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

namespace
{

TGatewayStatus SomeStatus()
{
    TGatewayStatus s;
    s.Pid = 4242;
    s.Started = QDateTime::fromSecsSinceEpoch(1797500000);
    s.Connected = true;
    s.Connection = QStringLiteral("Подключено");
    s.ConnectionSince = QDateTime::fromSecsSinceEpoch(1797500003);
    qint64 count = 0;
    for (TJournalState state : { TJournalState::Waiting, TJournalState::Done, TJournalState::Refused,
             TJournalState::Failed, TJournalState::HandedOver, TJournalState::Gone })
        s.Journal.Requests[state] = ++count;
    s.Journal.OldestWaiting = QDateTime::fromSecsSinceEpoch(1797500100);
    s.Journal.LastDone = QDateTime::fromSecsSinceEpoch(1797500200);
    s.InboxFiles = 7;
    s.Incidents = 2;
    s.LogUnwritable = true;
    return s;
}

QByteArray Read(const QString& file)
{
    QFile f(file);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("(missing)");
}

TEST(GatewayStatus, StatusTextReadsBackWhole)
{
    const TGatewayStatus written = SomeStatus();
    TGatewayStatus read;
    ASSERT_TRUE(TGatewayStatus::Parse(written.StatusText(), read));
    EXPECT_EQ(read, written) << written.StatusText().toStdString();
    // A cut file is not taken for figures.
    const QByteArray text = written.StatusText();
    EXPECT_FALSE(TGatewayStatus::Parse(text.left(text.indexOf("inbox_files")), read));
    EXPECT_FALSE(TGatewayStatus::Parse(QByteArray(), read));
}

TEST(GatewayStatus, FilesChangeOnlyWithTheFiguresAndAtMostOnceASecond)
{
    QTemporaryDir dir;
    const QString status = dir.filePath(QStringLiteral("status"));
    const QString metrics = TGatewayStatus::MetricsFileIn(dir.path(), QStringLiteral("sub/../m.prom"));
    EXPECT_EQ(metrics, dir.filePath(QStringLiteral("m.prom")));
    TGatewayStatusFiles files(status, metrics);
    TGatewayStatus s = SomeStatus();
    ASSERT_TRUE(files.Update(s));
    EXPECT_EQ(Read(status), s.StatusText());
    EXPECT_EQ(Read(metrics), s.MetricsText());
    EXPECT_EQ(QFileInfo(metrics).permissions() & QFile::ReadOther, QFile::ReadOther);

    // Nothing changed: nothing is written (the removed file stays away).
    QFile::remove(status);
    ASSERT_TRUE(files.Update(s));
    EXPECT_FALSE(QFileInfo::exists(status));

    // A change within the second waits for a later call; a forced one goes at once.
    ++s.InboxFiles;
    ASSERT_TRUE(files.Update(s));
    EXPECT_FALSE(QFileInfo::exists(status));
    QThread::msleep(TGatewayStatusFiles::MIN_GAP_MS + 50);
    ASSERT_TRUE(files.Update(s));
    EXPECT_EQ(Read(status), s.StatusText());
    s.Pid = 0;
    ASSERT_TRUE(files.Update(s, true));
    EXPECT_TRUE(Read(metrics).contains("\npass_gateway_up 0\n"));
    // No temporary file is left beside them.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files).size(), 2)
        << QDir(dir.path()).entryList().join(u' ').toStdString();
}

TEST(GatewayStatus, UnwritableFolderIsReported)
{
    QTemporaryDir dir;
    TGatewayStatusFiles files(
        dir.filePath(QStringLiteral("missing/status")), dir.filePath(QStringLiteral("missing/m.prom")));
    EXPECT_FALSE(files.Update(SomeStatus()));
}

} // namespace
