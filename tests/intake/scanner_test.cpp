// The inbox-folder walk, tick by tick, with the real request reader and log
// manager; the adapter is a recording TSkud, so the tests can see which
// requests reached it and make it fail.
#include "common/log_manager.h"
#include "common/request_journal.h"
#include "common/skud.h"
#include "common/zayavka.h"
#include "intake/inbox_scanner.h"
#include "platform/errors.h"
#include "platform/listed_file.h"
#include "tests/support/recording_skud.h"
#include "tests/support/test_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <utility>

namespace
{

QByteArray Sample(const char* name)
{
    return ReadAll(SourcePath(QStringLiteral("samples/requests/") + QLatin1String(name)));
}

QString AppNoOf(const char* name)
{
    const QString xml = QString::fromUtf8(Sample(name));
    const qsizetype from = xml.indexOf(QStringLiteral("<AppNo>")) + 7;
    return xml.mid(from, xml.indexOf(QStringLiteral("</AppNo>")) - from);
}

class Scanner : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_log = std::make_unique<TLogManager>();
        m_capture = std::make_unique<TLogCapture>(*m_log);
        m_skud = std::make_unique<TRecordingSkud>(m_log.get());
        m_scanner = std::make_unique<TInboxScanner>(m_log.get(), m_skud->Processor(), Inbox());
    }

    QString Inbox() const { return m_work.filePath(QStringLiteral("in")); }
    QString InboxPath(const QString& relative) const { return Inbox() + u'/' + relative; }
    void Put(const QString& relative, const QByteArray& bytes) const
    {
        const QString path = InboxPath(relative);
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Append));
        f.write(bytes);
    }
    // A fresh log, adapter and scanner on the same inbox.
    void Restart()
    {
        m_scanner.reset();
        m_skud.reset();
        m_capture.reset();
        m_log.reset();
        SetUp();
    }
    bool Exists(const QString& relative) const { return QFileInfo::exists(InboxPath(relative)); }
    QList<TLoggedLine> AttentionLines() const { return m_capture->AttentionLines(); }

    TTestInstall m_install;
    QTemporaryDir m_work;
    std::unique_ptr<TLogManager> m_log;
    std::unique_ptr<TLogCapture> m_capture;
    std::unique_ptr<TRecordingSkud> m_skud;
    std::unique_ptr<TInboxScanner> m_scanner;
};

TEST_F(Scanner, TakesXmlFilesOfAnyCaseAtAnyDepthOnceTheyAreStable)
{
    Put(QStringLiteral("a.XML"), Sample("entrepreneur_car.xml"));
    Put(QStringLiteral("sub/deeper/b.xml"), Sample("customs_special_vehicle.xml"));
    Put(QStringLiteral("a.xml.bak"), Sample("one_time_truck_with_trailer.xml"));
    Put(QStringLiteral("a.txt"), Sample("one_time_truck_with_trailer.xml"));
    // Links lead out of the inbox: neither the folder nor the file behind them is touched.
    QTemporaryDir outside;
    const QString outsideFile = outside.filePath(QStringLiteral("c.xml"));
    QFile::copy(SourcePath(QStringLiteral("samples/requests/crew_change_foreign.xml")), outsideFile);
    ASSERT_TRUE(QFile::link(outside.path(), InboxPath(QStringLiteral("linked-folder"))));
    ASSERT_TRUE(QFile::link(outsideFile, InboxPath(QStringLiteral("linked.xml"))));

    m_scanner->Tick();
    EXPECT_TRUE(m_skud->Executed.isEmpty()) << "a file seen for the first time waits one tick";
    EXPECT_TRUE(Exists(QStringLiteral("a.XML")));

    m_scanner->Tick();
    EXPECT_EQ(QSet<QString>(m_skud->Executed.begin(), m_skud->Executed.end()),
        QSet<QString>({ AppNoOf("entrepreneur_car.xml"), AppNoOf("customs_special_vehicle.xml") }));
    EXPECT_FALSE(Exists(QStringLiteral("a.XML")));
    EXPECT_FALSE(Exists(QStringLiteral("sub/deeper/b.xml")));
    EXPECT_TRUE(QFileInfo(InboxPath(QStringLiteral("sub/deeper"))).isDir()) << "subfolders stay";
    EXPECT_TRUE(Exists(QStringLiteral("a.xml.bak")));
    EXPECT_TRUE(Exists(QStringLiteral("a.txt")));
    EXPECT_TRUE(QFileInfo::exists(outsideFile));
    EXPECT_TRUE(QFileInfo(InboxPath(QStringLiteral("linked.xml"))).isSymLink());
    EXPECT_TRUE(AttentionLines().isEmpty()) << m_capture->Texts().join(u'\n').toStdString();

    m_scanner->Tick();
    EXPECT_EQ(m_skud->Executed.size(), 2) << "each file is handled once";
}

TEST_F(Scanner, FileStillBeingWrittenWaitsUntilItStopsChanging)
{
    const QByteArray xml = Sample("entrepreneur_car.xml");
    const qsizetype half = xml.size() / 2;
    Put(QStringLiteral("a.xml"), xml.left(half));
    m_scanner->Tick();
    Put(QStringLiteral("a.xml"), xml.mid(half)); // grew since the last tick
    m_scanner->Tick();
    EXPECT_TRUE(m_skud->Executed.isEmpty());

    // Same size, newer time: still being worked on.
    QFile file(InboxPath(QStringLiteral("a.xml")));
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    ASSERT_TRUE(file.setFileTime(QDateTime::currentDateTime().addSecs(5), QFileDevice::FileModificationTime));
    file.close();
    m_scanner->Tick();
    EXPECT_TRUE(m_skud->Executed.isEmpty());

    m_scanner->Tick();
    EXPECT_EQ(m_skud->Executed, QStringList { AppNoOf("entrepreneur_car.xml") }) << "read whole, once";
    EXPECT_FALSE(Exists(QStringLiteral("a.xml")));
}

void SetModified(const QString& path, const QDateTime& time)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    ASSERT_TRUE(file.setFileTime(time, QFileDevice::FileModificationTime));
}

// A document that cannot be read as a request is never deleted: the operator
// gets its data back from the failed folder, beside the reader's line.
TEST_F(Scanner, UnreadableDocumentsAreKeptInTheFailedFolder)
{
    const QString failed = m_work.filePath(QStringLiteral("failed"));
    m_scanner->SetFailedPath(failed);
    const QByteArray whole = Sample("entrepreneur_car.xml");
    const struct {
        QString Name;
        QByteArray Bytes;
        QString ReaderLine; // the beginning of the reader's line
    } files[] = {
        { QStringLiteral("empty.xml"), QByteArray(),
            QStringLiteral("empty.xml - Получен XML файл с нулевым размером") },
        { QStringLiteral("bad.xml"), QByteArrayLiteral("<Zayavka><AppNo>1</Zayavka>"),
            QStringLiteral("Ошибка загрузки данных из XML - Start-end tags mismatch") },
        { QStringLiteral("cut.xml"), whole.left(whole.size() / 2), QStringLiteral("Ошибка загрузки данных из XML - ") },
        { QStringLiteral("crowd.xml"),
            "<Zayavka><Visitors>" + QByteArray("<Visitor/>").repeated(1001) + "</Visitors></Zayavka>",
            QStringLiteral("crowd.xml - Заявка отклонена: посетителей 1001, предел 1000 ([settings] max_visitors)") },
    };
    for (const auto& f : files) {
        Put(f.Name, f.Bytes);
        // Long unchanged: no writer is at work on them.
        SetModified(InboxPath(f.Name), QDateTime::currentDateTime().addSecs(-60));
    }
    m_scanner->Tick();
    m_scanner->Tick();

    EXPECT_TRUE(m_skud->Executed.isEmpty()) << "no request reaches the adapter";
    const QStringList texts = m_capture->Texts();
    for (const auto& f : files) {
        SCOPED_TRACE(f.Name.toStdString());
        EXPECT_FALSE(Exists(f.Name));
        EXPECT_EQ(ReadAll(failed + u'/' + f.Name), f.Bytes);
        EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [&](const QString& t) {
            return t.startsWith(f.ReaderLine);
        })) << texts.join(u'\n').toStdString();
        EXPECT_TRUE(texts.contains(f.Name
            + QStringLiteral(" - Заявка не прочитана (Ошибка загрузки данных из XML), файл перенесен из ")
            + InboxPath(f.Name) + QStringLiteral(" в ") + failed + u'/' + f.Name));
    }
    // The reader's line is the alert; the move only says where the data went.
    EXPECT_EQ(AttentionLines().size(), std::size(files)) << texts.join(u'\n').toStdString();
}

// A request written under its own name in two halves, seconds apart: the half
// waits silently while it is fresh, and the whole is registered once. A half
// left alone beyond the bound is unreadable like any other.
TEST_F(Scanner, HalfWrittenRequestWaitsForItsWriter)
{
    const QString failed = m_work.filePath(QStringLiteral("failed"));
    m_scanner->SetFailedPath(failed);
    const QByteArray xml = Sample("entrepreneur_car.xml");
    const qsizetype half = xml.indexOf("</") + 3; // cut inside a closing tag's name
    Put(QStringLiteral("a.xml"), xml.left(half));
    Put(QStringLiteral("abandoned.xml"), xml.left(half));
    SetModified(InboxPath(QStringLiteral("abandoned.xml")), QDateTime::currentDateTime().addSecs(-31));
    for (int i = 0; i < 3; ++i)
        m_scanner->Tick();
    EXPECT_TRUE(Exists(QStringLiteral("a.xml")));
    EXPECT_FALSE(Exists(QStringLiteral("abandoned.xml")));
    EXPECT_EQ(ReadAll(failed + QStringLiteral("/abandoned.xml")), xml.left(half));
    for (const QString& text : m_capture->Texts())
        EXPECT_FALSE(text.contains(QStringLiteral("a.xml")) && !text.contains(QStringLiteral("abandoned.xml")))
            << "no line while the writer is at work: " << text.toStdString();
    EXPECT_EQ(m_scanner->BackingOffCount(), 0) << "no attempt counted";

    Put(QStringLiteral("a.xml"), xml.mid(half));
    m_scanner->Tick();
    m_scanner->Tick();
    EXPECT_EQ(m_skud->Executed, QStringList { AppNoOf("entrepreneur_car.xml") });
    EXPECT_FALSE(Exists(QStringLiteral("a.xml")));
    m_scanner->Tick();
    EXPECT_EQ(m_skud->Executed.size(), 1);
}

TEST_F(Scanner, MissingInboxIsReportedOnEveryTick)
{
    m_scanner->InPath = m_work.filePath(QStringLiteral("gone"));
    m_scanner->Tick();
    m_scanner->Tick();
    const TLoggedLine line { QStringLiteral("Отсуствует директория ") + m_scanner->InPath, true };
    EXPECT_EQ(m_capture->Lines(), QList<TLoggedLine>({ line, line }));
}

// Root reads every folder through CAP_DAC_READ_SEARCH / CAP_DAC_OVERRIDE: the
// calling thread drops both from its effective set while the object lives.
class TWithoutDacOverride
{
public:
    TWithoutDacOverride()
    {
        if (Capabilities(false, m_saved) != 0)
            return;
        __user_cap_data_struct dropped[2] = { m_saved[0], m_saved[1] };
        dropped[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        m_dropped = Capabilities(true, dropped) == 0;
    }
    ~TWithoutDacOverride()
    {
        if (m_dropped)
            Capabilities(true, m_saved);
    }

private:
    static int Capabilities(bool set, __user_cap_data_struct* data)
    {
        __user_cap_header_struct header { _LINUX_CAPABILITY_VERSION_3, 0 };
        return int(syscall(set ? SYS_capset : SYS_capget, &header, data));
    }
    __user_cap_data_struct m_saved[2] = {};
    bool m_dropped = false;
};

TEST_F(Scanner, UnreadableSubfolderIsSkippedWithItsLineAndTheRestGoesOn)
{
    Put(QStringLiteral("a.xml"), Sample("entrepreneur_car.xml"));
    Put(QStringLiteral("z/b.xml"), Sample("customs_special_vehicle.xml"));
    m_scanner->Tick(); // both due on the next tick
    ASSERT_TRUE(QDir().mkpath(InboxPath(QStringLiteral("locked"))));
    ASSERT_TRUE(QFile::setPermissions(InboxPath(QStringLiteral("locked")), QFile::Permissions()));
    {
        TWithoutDacOverride guard;
        m_scanner->Tick();
        m_scanner->Tick();
    }
    QFile::setPermissions(InboxPath(QStringLiteral("locked")), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    EXPECT_EQ(AttentionLines(),
        QList<TLoggedLine>({ { InboxPath(QStringLiteral("locked"))
                + QStringLiteral(" - Ошибка чтения списка файлов из директории - Permission denied"),
            true } }))
        << "once, not on every tick";
    EXPECT_EQ(m_skud->Executed.size(), 2);
    EXPECT_FALSE(Exists(QStringLiteral("a.xml")));
    EXPECT_FALSE(Exists(QStringLiteral("z/b.xml")));
}

// An immutable file cannot be deleted, not even by root.
class TImmutableFile
{
public:
    explicit TImmutableFile(const QString& path)
        : m_path(path)
    {
        m_set = QProcess::execute(QStringLiteral("chattr"), { QStringLiteral("+i"), m_path }) == 0;
    }
    ~TImmutableFile()
    {
        if (m_set)
            QProcess::execute(QStringLiteral("chattr"), { QStringLiteral("-i"), m_path });
    }
    bool IsSet() const { return m_set; }

private:
    QString m_path;
    bool m_set = false;
};

TEST_F(Scanner, FileThatCannotBeDeletedIsHandledAgainOnEveryTick)
{
    Put(QStringLiteral("stuck.xml"), Sample("entrepreneur_car.xml"));
    TImmutableFile immutable(InboxPath(QStringLiteral("stuck.xml")));
    if (!immutable.IsSet())
        GTEST_SKIP() << "the file system refuses chattr +i here";

    for (int tick = 0; tick < 3; ++tick)
        m_scanner->Tick();

    EXPECT_EQ(m_skud->Executed.size(), 2) << "handled on the second and third tick";
    const TLoggedLine line { QStringLiteral("stuck.xml - Ошибка удаления файла - Operation not permitted"), true };
    EXPECT_EQ(AttentionLines(), QList<TLoggedLine>({ line, line }));
    EXPECT_TRUE(Exists(QStringLiteral("stuck.xml")));
}

TEST_F(Scanner, ConnectionErrorEndsTheTickAndTheFileBacksOff)
{
    m_scanner->FirstRetryDelayMs = 300;
    Put(QStringLiteral("a.xml"), Sample("entrepreneur_car.xml"));
    Put(QStringLiteral("b.xml"), Sample("customs_special_vehicle.xml"));
    m_scanner->Tick();
    m_skud->ConnectionDown = true;
    m_scanner->Tick();
    EXPECT_EQ(m_skud->Executed, QStringList { AppNoOf("entrepreneur_car.xml") }) << "the tick ended at the first file";
    EXPECT_TRUE(Exists(QStringLiteral("a.xml")));
    EXPECT_TRUE(Exists(QStringLiteral("b.xml")));
    EXPECT_EQ(m_scanner->WaitingCount(), 2);
    EXPECT_EQ(m_scanner->BackingOffCount(), 1);
    ASSERT_EQ(AttentionLines().size(), 1);
    EXPECT_TRUE(AttentionLines()[0].Text.startsWith(
        QStringLiteral("a.xml - Заявка не обработана, попытка 1 - Connection refused (ESOAPHTTPException)")))
        << AttentionLines()[0].Text.toStdString();

    // a.xml waits its delay; b.xml meets the same broken connection and waits too.
    m_skud->Executed.clear();
    m_scanner->Tick();
    EXPECT_EQ(m_skud->Executed, QStringList { AppNoOf("customs_special_vehicle.xml") }) << "a.xml is backing off";
    m_skud->ConnectionDown = false;
    m_skud->Executed.clear();
    QThread::msleep(350);
    m_scanner->Tick();
    EXPECT_EQ(m_skud->Executed.size(), 2);
    EXPECT_FALSE(Exists(QStringLiteral("a.xml")));
    EXPECT_FALSE(Exists(QStringLiteral("b.xml")));
    EXPECT_EQ(m_scanner->HandledCount(), 2);
    EXPECT_EQ(m_scanner->BackingOffCount(), 0);
}

// An outage alerts once for all its tries and all the files it holds up; a
// different error is a new incident, alerted again.
TEST_F(Scanner, OneAlertPerIncidentAcrossTriesAndFiles)
{
    Put(QStringLiteral("a.xml"), Sample("entrepreneur_car.xml"));
    m_scanner->Tick();
    m_skud->ConnectionDown = true;
    m_scanner->FirstRetryDelayMs = 1;
    m_scanner->MaxRetryDelayMs = 1;
    for (int tick = 0; tick < 4; ++tick) {
        QThread::msleep(5);
        m_scanner->Tick();
    }
    EXPECT_EQ(m_skud->Attempts, (QList<int> { 1, 2, 3, 4 }));
    EXPECT_EQ(m_skud->Sources.last(), QStringLiteral("a.xml"));
    EXPECT_EQ(AttentionLines().size(), 1) << m_capture->Texts().join(u'\n').toStdString();

    // a.xml now waits long; another file meets the same broken connection.
    m_scanner->FirstRetryDelayMs = m_scanner->MaxRetryDelayMs = 60000;
    QThread::msleep(5);
    m_scanner->Tick();
    Put(QStringLiteral("sub/b.xml"), Sample("customs_special_vehicle.xml"));
    m_scanner->Tick();
    m_scanner->Tick();
    EXPECT_EQ(m_skud->Sources.last(), QStringLiteral("sub/b.xml")) << "the path inside the inbox";
    EXPECT_EQ(AttentionLines().size(), 1) << m_capture->Texts().join(u'\n').toStdString();

    // A fault is a different error: a new incident.
    m_skud->ConnectionDown = false;
    m_skud->FaultAppNo = AppNoOf("customs_special_vehicle.xml");
    Put(QStringLiteral("c.xml"), Sample("customs_special_vehicle.xml"));
    m_scanner->Tick();
    m_scanner->Tick();
    ASSERT_EQ(AttentionLines().size(), 2) << m_capture->Texts().join(u'\n').toStdString();
    EXPECT_TRUE(
        AttentionLines()[1].Text.startsWith(QStringLiteral("c.xml - Заявка не обработана, попытка 1 - Forced fault")))
        << AttentionLines()[1].Text.toStdString();
}

TEST_F(Scanner, EachResultDecidesTheFileAndTheRestOfTheTick)
{
    const struct {
        const char* name;
        TRequestResult answer;
        bool deleted;
        bool tickGoesOn;
    } cases[] = {
        { "done", TRequestResult::Done(), true, true },
        { "refused", TRequestResult::Refused(QStringLiteral("Срок действия заявки истек")), true, true },
        { "retry of the request",
            TRequestResult::Retry(TRetryScope::Request, QStringLiteral("Сбой (ESoapFault)"), TErrorKind::Fault), false,
            true },
        { "retry of the connection",
            TRequestResult::Retry(
                TRetryScope::Connection, QStringLiteral("Обрыв (ESOAPHTTPException)"), TErrorKind::Transport),
            false, false },
        { "retry of the token",
            TRequestResult::Retry(TRetryScope::Token, QStringLiteral("Нет токена (ENoToken)"), TErrorKind::NoToken),
            false, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh scanner and log for each case; the capture goes before its log.
        m_scanner.reset();
        m_capture.reset();
        SetUp();
        m_skud->Answer = c.answer;
        Put(QStringLiteral("a.xml"), Sample("entrepreneur_car.xml"));
        Put(QStringLiteral("b.xml"), Sample("customs_special_vehicle.xml"));
        m_scanner->Tick();
        m_scanner->Tick();
        EXPECT_EQ(m_skud->Executed.size(), c.tickGoesOn ? 2 : 1);
        EXPECT_EQ(Exists(QStringLiteral("a.xml")), !c.deleted);
        EXPECT_EQ(m_scanner->HandledCount(), c.deleted ? 2 : 0);
        // A refused token is mended by the log-in that follows: no alert of its own.
        if (c.answer.IsRetry() && c.answer.Scope() == TRetryScope::Token)
            EXPECT_TRUE(AttentionLines().isEmpty());
        else if (!c.answer.HasVerdict()) {
            ASSERT_FALSE(AttentionLines().isEmpty());
            EXPECT_EQ(AttentionLines()[0].Text,
                "a.xml - Заявка не обработана, попытка 1 - " + c.answer.Error() + " - повторная попытка через 5 с");
        }
        QFile::remove(InboxPath(QStringLiteral("a.xml")));
        QFile::remove(InboxPath(QStringLiteral("b.xml")));
    }
}

// A refused or missing token is mended by the next log-in: the request is
// due on the very next tick, and those tries do not lengthen the back-off of
// a later fault of the server.
TEST_F(Scanner, TokenRefusalIsRetriedAtOnceAndDoesNotGrowTheBackOff)
{
    QList<qint64> delays;
    m_scanner->RetryScheduled
        = [&](const QString&, int, std::chrono::milliseconds delay) { delays << qint64(delay.count()); };
    Put(QStringLiteral("a.xml"), Sample("entrepreneur_car.xml"));
    m_scanner->Tick();
    const TRequestResult answers[] = {
        TRequestResult::Retry(
            TRetryScope::Token, QStringLiteral("Токен отклонен (ETokenRefused)"), TErrorKind::TokenRefused),
        TRequestResult::Retry(TRetryScope::Token, QStringLiteral("Нет токена (ENoToken)"), TErrorKind::NoToken),
        TRequestResult::Retry(
            TRetryScope::Token, QStringLiteral("Токен отклонен (ETokenRefused)"), TErrorKind::TokenRefused),
        TRequestResult::Retry(
            TRetryScope::Connection, QStringLiteral("Обрыв (ESOAPHTTPException)"), TErrorKind::Transport),
    };
    for (const TRequestResult& answer : answers) {
        m_skud->Answer = answer;
        m_scanner->Tick();
    }
    EXPECT_EQ(m_skud->Attempts, (QList<int> { 1, 2, 3, 4 })) << "each token refusal was taken on the next tick";
    EXPECT_EQ(delays, (QList<qint64> { 0, 0, 0, 5000 })) << "the fault starts the back-off at its first step";
    EXPECT_EQ(m_scanner->BackingOffCount(), 1);
    m_scanner->Tick();
    EXPECT_EQ(m_skud->Attempts.size(), 4) << "the fault waits its delay";
    EXPECT_TRUE(m_capture->Texts().contains(QStringLiteral(
        "a.xml - Заявка не обработана, попытка 2 - Нет токена (ENoToken) - повторная попытка после нового входа")))
        << m_capture->Texts().join(u'\n').toStdString();
}

TEST_F(Scanner, FailingRequestLetsTheOthersThroughAndIsMovedAfterTheRetryTime)
{
    m_scanner->FirstRetryDelayMs = 100;
    m_scanner->RetryHours = 0.2 / 3600; // 200 ms
    const QString failed = m_work.filePath(QStringLiteral("failed"));
    m_scanner->SetFailedPath(failed);
    m_skud->FaultAppNo = AppNoOf("entrepreneur_car.xml");
    Put(QStringLiteral("sub/bad.xml"), Sample("entrepreneur_car.xml"));
    Put(QStringLiteral("good.xml"), Sample("customs_special_vehicle.xml"));
    m_scanner->Tick();
    m_scanner->Tick();
    EXPECT_EQ(m_skud->Executed.size(), 2) << "a fault tied to one request does not end the tick";
    EXPECT_FALSE(Exists(QStringLiteral("good.xml")));
    EXPECT_TRUE(Exists(QStringLiteral("sub/bad.xml")));

    QThread::msleep(250);
    m_scanner->Tick();
    EXPECT_FALSE(Exists(QStringLiteral("sub/bad.xml")));
    EXPECT_EQ(ReadAll(failed + QStringLiteral("/sub/bad.xml")), Sample("entrepreneur_car.xml"));
    EXPECT_EQ(m_scanner->FailedCount(), 1);
    const QList<TLoggedLine> lines = AttentionLines();
    ASSERT_FALSE(lines.isEmpty());
    EXPECT_EQ(lines.last().Text,
        QStringLiteral("bad.xml - Заявка не обработана за %1 ч, файл перенесен из %2 в %3")
            .arg(QString::number(m_scanner->RetryHours), InboxPath(QStringLiteral("sub/bad.xml")),
                failed + QStringLiteral("/sub/bad.xml")));

    // A second file of that name is never put over the first.
    Put(QStringLiteral("sub/bad.xml"), Sample("entrepreneur_car.xml"));
    m_scanner->Tick();
    m_scanner->Tick();
    QThread::msleep(250);
    m_scanner->Tick();
    EXPECT_TRUE(QFileInfo::exists(failed + QStringLiteral("/sub/bad.xml.1")));
}

TEST_F(Scanner, FailedFolderInsideTheInboxIsReplacedBySiblingOfTheInbox)
{
    m_scanner->SetFailedPath(InboxPath(QStringLiteral("failed")));
    EXPECT_EQ(m_scanner->FailedPath, Inbox() + QStringLiteral("-failed"));
    ASSERT_EQ(AttentionLines().size(), 1);
    EXPECT_TRUE(
        AttentionLines()[0].Text.endsWith(QStringLiteral(" - используем ") + Inbox() + QStringLiteral("-failed")));
}

TEST_F(Scanner, NameThatIsNotUtf8IsReadAndDeletedThroughItsNativePath)
{
    const std::string native = (QFile::encodeName(Inbox()) + QByteArray("/bad\xff\xfe.xml")).toStdString();
    QDir().mkpath(Inbox());
    {
        FILE* raw = std::fopen(native.c_str(), "wb");
        ASSERT_NE(raw, nullptr);
        const QByteArray bytes = Sample("entrepreneur_car.xml");
        std::fwrite(bytes.constData(), 1, size_t(bytes.size()), raw);
        std::fclose(raw);
    }
    m_scanner->Tick();
    m_scanner->Tick();
    EXPECT_EQ(m_skud->Executed, QStringList { AppNoOf("entrepreneur_car.xml") });
    EXPECT_NE(::access(native.c_str(), F_OK), 0) << "deleted once read";
}

TEST_F(Scanner, FileReplacedWhileItIsHandledStaysForTheNextTick)
{
    Put(QStringLiteral("a.xml"), Sample("entrepreneur_car.xml"));
    m_scanner->Tick();
    m_skud->OnExecute = [&] {
        m_skud->OnExecute = nullptr;
        // A new file under the same name, put in place the way writers do.
        const QString temp = m_work.filePath(QStringLiteral("new.tmp"));
        QFile f(temp);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(Sample("customs_special_vehicle.xml"));
        f.close();
        ASSERT_EQ(::rename(QFile::encodeName(temp).constData(),
                      QFile::encodeName(InboxPath(QStringLiteral("a.xml"))).constData()),
            0);
    };
    m_scanner->Tick();
    ASSERT_TRUE(Exists(QStringLiteral("a.xml")));
    EXPECT_EQ(ReadAll(InboxPath(QStringLiteral("a.xml"))), Sample("customs_special_vehicle.xml"));
    m_scanner->Tick();
    m_scanner->Tick();
    EXPECT_EQ(
        m_skud->Executed, QStringList({ AppNoOf("entrepreneur_car.xml"), AppNoOf("customs_special_vehicle.xml") }));
    EXPECT_FALSE(Exists(QStringLiteral("a.xml")));
}

TEST_F(Scanner, TickStopsHandlingOnceItsTimeIsUsedAndLeavesTheRestForTheNext)
{
    m_scanner->TickBudgetMs = 0; // one file per tick
    Put(QStringLiteral("a.xml"), Sample("entrepreneur_car.xml"));
    Put(QStringLiteral("b.xml"), Sample("customs_special_vehicle.xml"));
    Put(QStringLiteral("c.xml"), Sample("crew_change_foreign.xml"));
    m_scanner->Tick();
    for (int tick = 1; tick <= 3; ++tick) {
        m_scanner->Tick();
        EXPECT_EQ(m_skud->Executed.size(), tick);
    }
    EXPECT_EQ(m_scanner->WaitingCount(), 1) << "as seen at the start of the last tick";
}

// What stands under a listed name when the scanner comes to open it: the swap
// happens while the file before it is being executed, within the same tick.
TEST_F(Scanner, FifoOrLinkSwappedInAfterTheListingIsNeitherWaitedOnNorRead)
{
    QTemporaryDir outside;
    const QString outsideFile = outside.filePath(QStringLiteral("c.xml"));
    ASSERT_TRUE(QFile::copy(SourcePath(QStringLiteral("samples/requests/crew_change_foreign.xml")), outsideFile));
    const std::vector<std::pair<const char*, std::function<int(const QByteArray&)>>> swaps {
        { "fifo", [](const QByteArray& path) { return ::mkfifo(path.constData(), 0600); } },
        { "link",
            [&](const QByteArray& path) {
                return ::symlink(QFile::encodeName(outsideFile).constData(), path.constData());
            } },
    };
    for (const auto& [kind, swap] : swaps) {
        SCOPED_TRACE(kind);
        Restart();
        Put(QStringLiteral("a.xml"), Sample("entrepreneur_car.xml"));
        Put(QStringLiteral("b.xml"), Sample("customs_special_vehicle.xml"));
        m_scanner->Tick();
        const QByteArray b = QFile::encodeName(InboxPath(QStringLiteral("b.xml")));
        bool swapped = false;
        const std::function<int(const QByteArray&)>& swapIn = swap;
        m_skud->OnExecute = [&] {
            if (std::exchange(swapped, true))
                return;
            ASSERT_EQ(::unlink(b.constData()), 0);
            ASSERT_EQ(swapIn(b), 0);
        };
        m_scanner->Tick(); // a FIFO opened the usual way would block here for good
        m_scanner->Tick();
        m_scanner->Tick();

        EXPECT_EQ(m_skud->Executed, QStringList { AppNoOf("entrepreneur_car.xml") });
        EXPECT_EQ(AttentionLines(),
            QList<TLoggedLine>(
                { { QStringLiteral(
                        "b.xml - Не обычный файл (ссылка, канал, устройство), пропущен до следующей проверки"),
                    true } }));
        EXPECT_TRUE(QFileInfo(InboxPath(QStringLiteral("b.xml"))).isSymLink() || Exists(QStringLiteral("b.xml")))
            << "left where it is";
        EXPECT_TRUE(QFileInfo::exists(outsideFile));
        ::unlink(b.constData());
    }
}

TEST_F(Scanner, FileThatCannotBeOpenedIsNoVerdictAndIsMovedAfterTheRetryTime)
{
    m_scanner->FirstRetryDelayMs = 100;
    m_scanner->RetryHours = 0.3 / 3600; // 300 ms
    const QString failed = m_work.filePath(QStringLiteral("failed"));
    m_scanner->SetFailedPath(failed);
    Put(QStringLiteral("locked.xml"), Sample("entrepreneur_car.xml"));
    ASSERT_TRUE(QFile::setPermissions(InboxPath(QStringLiteral("locked.xml")), QFile::Permissions()));
    TWithoutDacOverride guard;
    if (QFile(InboxPath(QStringLiteral("locked.xml"))).open(QIODevice::ReadOnly))
        GTEST_SKIP() << "running as root with the permission checks still overridden";

    m_scanner->Tick();
    m_scanner->Tick();
    EXPECT_TRUE(m_skud->Executed.isEmpty());
    EXPECT_TRUE(Exists(QStringLiteral("locked.xml"))) << "not a verdict: the file stays";
    ASSERT_FALSE(AttentionLines().isEmpty());
    // The reader's line of its own, with the one alert; the retry line follows without attention.
    EXPECT_EQ(AttentionLines().size(), 1);
    EXPECT_EQ(AttentionLines()[0].Text,
        QStringLiteral("locked.xml - Ошибка чтения данных из исходного файла - Permission denied"));
    EXPECT_TRUE(m_capture->Texts().contains(QStringLiteral(
        "locked.xml - Заявка не обработана, попытка 1 - Ошибка чтения данных из исходного файла - Permission denied "
        "- повторная попытка через 0.1 с")))
        << m_capture->Texts().join(u'\n').toStdString();

    QThread::msleep(350);
    m_scanner->Tick();
    EXPECT_FALSE(Exists(QStringLiteral("locked.xml")));
    EXPECT_TRUE(QFileInfo::exists(failed + QStringLiteral("/locked.xml")));
    EXPECT_EQ(m_scanner->FailedCount(), 1);
}

TEST_F(Scanner, RequestLargerThanTheBoundIsMovedUnreadAndNeverDeleted)
{
    m_scanner->MaxRequestBytes = MEBIBYTE;
    const QString failed = m_work.filePath(QStringLiteral("failed"));
    m_scanner->SetFailedPath(failed);
    QByteArray atBound = Sample("entrepreneur_car.xml");
    atBound.append(QByteArray(MEBIBYTE - atBound.size(), ' '));
    Put(QStringLiteral("at-bound.xml"), atBound);
    Put(QStringLiteral("large.xml"), atBound + ' ');
    m_scanner->Tick();
    m_scanner->Tick();

    EXPECT_EQ(m_skud->Executed, QStringList { AppNoOf("entrepreneur_car.xml") }) << "the file at the bound is read";
    EXPECT_FALSE(Exists(QStringLiteral("large.xml")));
    EXPECT_EQ(ReadAll(failed + QStringLiteral("/large.xml")), atBound + ' ');
    EXPECT_EQ(AttentionLines(),
        QList<TLoggedLine>(
            { { QStringLiteral("large.xml - Заявка слишком велика: 2 МБ, предел 1 МБ, файл перенесен из ")
                    + InboxPath(QStringLiteral("large.xml")) + QStringLiteral(" в ") + failed
                    + QStringLiteral("/large.xml"),
                true } }));

    // No failed folder to be had: the file stays where it is.
    m_scanner->SetFailedPath(m_work.filePath(QStringLiteral("failed/large.xml/sub")));
    Put(QStringLiteral("large.xml"), atBound + ' ');
    m_scanner->Tick();
    m_scanner->Tick();
    EXPECT_TRUE(Exists(QStringLiteral("large.xml")));
    EXPECT_EQ(m_skud->Executed.size(), 1);
}

} // namespace

namespace
{

// The end of the process while a request is in hand: nothing of ours catches it.
struct TDeath { };

// The scanner with the request journal, as the gateway runs it.
class JournalScanner : public Scanner
{
protected:
    void SetUp() override
    {
        Scanner::SetUp();
        m_journal = std::make_unique<TRequestJournal>(m_log.get(), TRequestJournal::FileIn(m_work.path()));
        ASSERT_TRUE(m_journal->IsOpen());
        // What the gateway does at start.
        m_journal->CountInterrupted();
        m_journal->CloseMissingFiles();
        m_pipe = std::make_unique<TTestPipeline>(*m_log, *m_skud, m_journal.get());
        m_scanner = std::make_unique<TInboxScanner>(m_log.get(), m_pipe->Processor(), Inbox());
        m_scanner->Journal = m_journal.get();
        m_scanner->SetFailedPath(Failed());
    }
    // The gateway stopped (or died) and started again.
    void RestartGateway()
    {
        m_scanner.reset();
        m_pipe.reset();
        m_journal.reset();
        Restart();
    }
    QString Failed() const { return m_work.filePath(QStringLiteral("failed")); }
    QList<TJournalRequest> Journal(bool waiting = false) const
    {
        TRequestJournal::TQuery query;
        query.Waiting = waiting;
        QList<TJournalRequest> found;
        QString error;
        EXPECT_TRUE(TRequestJournal::Find(TRequestJournal::FileIn(m_work.path()), query, found, error));
        return found;
    }

    std::unique_ptr<TRequestJournal> m_journal;
    std::unique_ptr<TTestPipeline> m_pipe;
};

TEST_F(JournalScanner, FileReplacedWhileTheGatewayWasStoppedIsANewRequestAndTheOldOneIsClosed)
{
    const QString badNo = AppNoOf("entrepreneur_car.xml");
    const QString otherNo = badNo.left(badNo.size() - 1) + (badNo.endsWith(u'9') ? u'8' : u'9');
    const struct {
        const char* why;
        std::function<void()> replace;
        QString appNo; // of the file found after the restart
        int attempt;
    } cases[] = {
        { "left as it was: the same request, its second attempt", [] {}, badNo, 2 },
        { "removed and written anew (another inode)",
            [this] {
                QFile::remove(InboxPath(QStringLiteral("a.xml")));
                Put(QStringLiteral("a.xml"), Sample("customs_special_vehicle.xml"));
            },
            AppNoOf("customs_special_vehicle.xml"), 1 },
        { "rewritten in place: same inode, size and time, another number",
            [&] {
                const QString path = InboxPath(QStringLiteral("a.xml"));
                struct stat before = {};
                ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &before), 0);
                QByteArray xml = Sample("entrepreneur_car.xml");
                xml.replace(badNo.toUtf8(), otherNo.toUtf8());
                QFile file(path);
                ASSERT_TRUE(file.open(QIODevice::ReadWrite));
                ASSERT_EQ(file.write(xml), xml.size());
                file.close();
                const timespec times[2] = { before.st_atim, before.st_mtim };
                ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0), 0);
            },
            otherNo, 1 },
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.why);
        QFile::remove(InboxPath(QStringLiteral("a.xml")));
        QFile::remove(TRequestJournal::FileIn(m_work.path()));
        RestartGateway();
        m_skud->FaultAppNo = badNo;
        Put(QStringLiteral("a.xml"), Sample("entrepreneur_car.xml"));
        m_scanner->Tick();
        m_scanner->Tick();
        ASSERT_EQ(m_skud->Executed, QStringList { badNo });
        const qint64 first = Journal(true).value(0).Id;

        t.replace();
        RestartGateway();
        m_skud->FaultAppNo = badNo;
        m_scanner->Tick();
        m_scanner->Tick();
        EXPECT_EQ(m_skud->Executed, QStringList { t.appNo });
        EXPECT_EQ(m_skud->Attempts, QList<int> { t.attempt });
        const QList<TJournalRequest> all = Journal();
        const QList<TJournalRequest> waiting = Journal(true);
        if (t.attempt == 2) {
            ASSERT_EQ(all.size(), 1);
            EXPECT_EQ(all[0].Attempts, 2);
            EXPECT_EQ(waiting.value(0).Id, first);
            continue;
        }
        EXPECT_FALSE(Exists(QStringLiteral("a.xml"))) << "registered on its own and deleted";
        EXPECT_TRUE(waiting.isEmpty()) << "nothing waits";
        ASSERT_EQ(all.size(), 2);
        EXPECT_EQ(all[0].State, TJournalState::Done);
        EXPECT_EQ(all[0].AppNo, t.appNo);
        EXPECT_EQ(all[1].Id, first);
        EXPECT_EQ(all[1].State, TJournalState::Gone);
        EXPECT_EQ(all[1].Why, QStringLiteral("файл заменен"));
        EXPECT_EQ(all[1].AppNo, badNo) << "the old row keeps its own number";
    }
}

TEST_F(JournalScanner, RequestThatEndedThreeRunsIsMovedToTheFailedFolderUnexecuted)
{
    Put(QStringLiteral("sub/poison.xml"), Sample("entrepreneur_car.xml"));
    for (int run = 1; run <= 3; ++run) {
        SCOPED_TRACE(run);
        m_skud->OnExecute = [] { throw TDeath(); };
        m_scanner->Tick();
        EXPECT_THROW(m_scanner->Tick(), TDeath);
        RestartGateway();
        EXPECT_TRUE(
            m_capture->Texts().contains(QStringLiteral("sub/poison.xml - Заявка не обработана, попытка %1 - ").arg(run)
                + TRequestJournal::INTERRUPTED))
            << m_capture->Texts().join(u'\n').toStdString();
    }
    Put(QStringLiteral("good.xml"), Sample("customs_special_vehicle.xml"));
    m_scanner->Tick();
    m_scanner->Tick();
    EXPECT_EQ(m_skud->Executed, QStringList { AppNoOf("customs_special_vehicle.xml") }) << "only the good one";
    EXPECT_FALSE(Exists(QStringLiteral("sub/poison.xml")));
    EXPECT_EQ(ReadAll(Failed() + QStringLiteral("/sub/poison.xml")), Sample("entrepreneur_car.xml"));
    const QList<TLoggedLine> lines = AttentionLines();
    ASSERT_EQ(lines.size(), 1);
    EXPECT_EQ(lines[0].Text,
        QStringLiteral("poison.xml - Заявка трижды прервала работу шлюза, файл перенесен из %1 в %2")
            .arg(InboxPath(QStringLiteral("sub/poison.xml")), Failed() + QStringLiteral("/sub/poison.xml")));
    const QList<TJournalRequest> all = Journal();
    ASSERT_EQ(all.size(), 2);
    EXPECT_EQ(all[1].State, TJournalState::Failed);
    EXPECT_EQ(all[1].Attempts, 3);
}

TEST_F(JournalScanner, RequestInterruptedOnceGoesOnCountingAndIsRegistered)
{
    Put(QStringLiteral("a.xml"), Sample("entrepreneur_car.xml"));
    m_skud->OnExecute = [] { throw TDeath(); };
    m_scanner->Tick();
    EXPECT_THROW(m_scanner->Tick(), TDeath);
    RestartGateway();
    m_scanner->Tick();
    m_scanner->Tick();
    EXPECT_EQ(m_skud->Attempts, QList<int> { 2 });
    EXPECT_FALSE(Exists(QStringLiteral("a.xml")));
    EXPECT_EQ(Journal().value(0).State, TJournalState::Done);
    // A run that ends with nothing in hand counts nothing.
    RestartGateway();
    EXPECT_FALSE(m_capture->Texts().join(u'\n').contains(TRequestJournal::INTERRUPTED));
}

} // namespace
