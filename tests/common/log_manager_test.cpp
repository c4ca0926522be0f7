#include "common/log_manager.h"
#include "common/text.h"
#include "platform/settings_file.h"
#include "tests/platform/read_only_file.h"
#include "tests/support/test_support.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>
#include <thread>

#include <sys/resource.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

// As the gateway's main does, once before any thread.
const bool LIBRARIES_READY = [] {
    InitTestLibraries();
    return true;
}();

const QRegularExpression STAMPED(QStringLiteral("^\\d\\d\\.\\d\\d\\.\\d{4} \\d\\d:\\d\\d:\\d\\d (.*)$"));
const QString CLOSING = QStringLiteral(" Закрываем текущий лог, открываем новый");

// The file as lines, after checking its byte form: BOM, UTF-8, every line ended by CR LF.
QStringList FileLines(const QString& path)
{
    const QByteArray bytes = ReadAll(path);
    EXPECT_TRUE(bytes.startsWith("\xEF\xBB\xBF")) << path.toStdString();
    EXPECT_TRUE(bytes.endsWith("\r\n")) << path.toStdString();
    const QString text = QString::fromUtf8(bytes.mid(3));
    EXPECT_EQ(text.count(u'\n'), text.count(QStringLiteral("\r\n"))) << "bare LF in " << path.toStdString();
    QStringList lines = text.split(QStringLiteral("\r\n"));
    lines.removeLast(); // after the last CR LF
    return lines;
}

QString TextOf(const QString& line)
{
    const auto m = STAMPED.match(line);
    return m.hasMatch() ? m.captured(1) : QStringLiteral("<no timestamp: %1>").arg(line);
}

QStringList LogFiles(const TTestInstall& install)
{
    return QDir(install.Path(QStringLiteral("logs"))).entryList(QDir::Files, QDir::Name);
}

TEST(LogManager, FileFormatAndName)
{
    TTestInstall install(QString(), QStringLiteral("gw.EXE"));
    TLogManager log;
    const QString name = log.CurrentLogFileName();
    EXPECT_TRUE(QFileInfo(name).fileName().contains(
        QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\d_\\d\\d\\.\\d\\d\\.\\d\\d_gw\\.log$"))))
        << name.toStdString();
    EXPECT_EQ(QFileInfo(name).absolutePath(), QFileInfo(install.Path(QStringLiteral("logs"))).absoluteFilePath());

    log.WriteToLog(QString(), false);
    EXPECT_FALSE(QFile::exists(name)) << "an empty line alone writes nothing";

    log.WriteToLog(QStringLiteral("первая"), false);
    log.WriteToLog(QString(), false);
    log.WriteToLog(QStringLiteral("second"), false);

    const QStringList lines = FileLines(name);
    ASSERT_EQ(lines.size(), 5) << lines.join(u'|').toStdString();
    EXPECT_EQ(lines[0], QString());
    EXPECT_EQ(TextOf(lines[1]), QStringLiteral("первая"));
    EXPECT_EQ(lines[2], QString());
    EXPECT_EQ(TextOf(lines[3]), QStringLiteral("second"));
    EXPECT_EQ(lines[4], QString()) << "the file ends with one empty line";
    EXPECT_EQ(lines.mid(0, 4), log.Lines());
}

// The log knows no desktop: it opens the current file through the opener it
// was handed, and only once the file exists.
TEST(LogManager, OpenLogFileGoesThroughTheOpener)
{
    TTestInstall install;
    TLogManager log;
    log.OpenLogFile(); // no opener yet: nothing to call, nothing thrown

    QStringList opened;
    log.SetFileOpener([&](const QString& fileName) { opened << fileName; });
    log.OpenLogFile();
    EXPECT_TRUE(opened.isEmpty()) << "nothing logged yet, so no file to open";

    log.WriteToLog(QStringLiteral("строка"), false);
    log.OpenLogFile();
    EXPECT_EQ(opened, QStringList { log.CurrentLogFileName() });
}

// Retention: log files older than the days kept go, the current one and newer ones stay.
TEST(LogManager, OldLogFilesAreRemovedWithALine)
{
    TTestInstall install;
    TLogManager log;
    TLogCapture capture(log);
    log.WriteToLog(QStringLiteral("строка"), false);
    const auto age = [&](const QString& name, int days) {
        install.WriteFile(QStringLiteral("logs/") + name, "x\r\n");
        QFile file(install.Path(QStringLiteral("logs/") + name));
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        ASSERT_TRUE(file.setFileTime(QDateTime::currentDateTime().addDays(-days), QFileDevice::FileModificationTime));
    };
    age(QStringLiteral("2020-01-01_00.00.00_pass-gateway.log"), 40);
    age(QStringLiteral("2020-01-02_00.00.00_pass-gateway.log"), 31);
    age(QStringLiteral("2020-02-01_00.00.00_pass-gateway.log"), 29);
    age(QStringLiteral("notes.txt"), 100);
    QFile current(log.CurrentLogFileName());
    ASSERT_TRUE(current.open(QIODevice::ReadWrite));
    ASSERT_TRUE(current.setFileTime(QDateTime::currentDateTime().addDays(-50), QFileDevice::FileModificationTime));
    current.close();

    EXPECT_EQ(log.RemoveOldLogs(0), 0) << "0 keeps everything";
    EXPECT_EQ(log.RemoveOldLogs(30), 2);
    EXPECT_EQ(LogFiles(install),
        QStringList({ QStringLiteral("2020-02-01_00.00.00_pass-gateway.log"),
            QFileInfo(log.CurrentLogFileName()).fileName(), QStringLiteral("notes.txt") }));
    EXPECT_EQ(capture.Texts().last(), QStringLiteral("Удалены файлы журнала старше 30 дн.: 2"));
    EXPECT_EQ(log.RemoveOldLogs(30), 0);
}

TEST(LogManager, TextIsCleanedToOneLine)
{
    const struct {
        QString text;
        QString logged;
    } cases[] = {
        { QStringLiteral("a\r\nb"), QStringLiteral("a b") },
        { QStringLiteral("a\n\nb"), QStringLiteral("a b") },
        { QStringLiteral("a   b"), QStringLiteral("a  b") },
        { QStringLiteral("a    b"), QStringLiteral("a  b") },
        { QStringLiteral("   "), QString() },
        { QStringLiteral(" \t\x01 x\ty \x1f"), QStringLiteral("x\ty") },
        // no escape sequence, no line of its own from a line separator
        { QStringLiteral("a\x1b[31mb\x7f\u0085c\u2028d\u009be"), QStringLiteral("a[31mb c de") },
        { QStringLiteral("ошибка - текст"), QStringLiteral("ошибка - текст") },
    };
    TTestInstall install;
    TLogManager log;
    TLogCapture capture(log);
    for (const auto& c : cases)
        log.WriteToLog(c.text, false);

    const QStringList lines = log.Lines();
    ASSERT_EQ(lines.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(TextOf(lines[i]), cases[i].logged) << cases[i].text.toStdString();
        EXPECT_EQ(capture.Texts()[i], cases[i].logged) << "listener sees the cleaned text";
    }
    EXPECT_TRUE(lines[4].endsWith(u' ')) << "spaces only: the timestamp and one space";
}

// What may be shown of an outside text: letters of every script stay, the
// invisible characters that reorder or hide a line go.
TEST(PrintableText, DropsControlsAndInvisibleFormatting)
{
    const struct {
        const char* name;
        QString text;
        QString shown;
    } cases[] = {
        { "scripts", QStringLiteral("Ab Жж Ωω אב عر 中文 ✓ é"), QStringLiteral("Ab Жж Ωω אב عر 中文 ✓ é") },
        { "controls and breaks", QStringLiteral("a\x1b[1mb\u0085c\td\u009b"), QStringLiteral("a[1mb c\td") },
        { "right-to-left override", QStringLiteral("photo\u202Egpj.exe"), QStringLiteral("photogpj.exe") },
        { "embeddings, overrides, pop", QStringLiteral("\u202Aa\u202Bb\u202Cc\u202Dd\u202Ee"),
            QStringLiteral("abcde") },
        { "isolates", QStringLiteral("\u2066a\u2067b\u2068c\u2069"), QStringLiteral("abc") },
        { "zero width and marks", QStringLiteral("a\u200Bb\u200Cc\u200Dd\u200Ee\u200Ff"), QStringLiteral("abcdef") },
        { "word joiner and byte order mark", QStringLiteral("\uFEFFa\u2060b"), QStringLiteral("ab") },
        { "neighbours kept", QStringLiteral("a\u200Ab\u2010c\u2029d\u2065e\u206Af"),
            QStringLiteral("a\u200Ab\u2010c d\u2065e\u206Af") },
        { "only invisible", QStringLiteral("\u202E\u200B\uFEFF"), QString() },
    };
    for (const auto& c : cases)
        EXPECT_EQ(PrintableText(c.text).toStdString(), c.shown.toStdString()) << c.name;
}

// The line that crosses a limit ends the old file (with the empty line and the
// closing line); the next line starts a new file.
TEST(LogManager, RotationByLinesAndByCharacters)
{
    const struct {
        const char* name;
        int lastLineOfOldFile;
        QString text;
    } cases[] = {
        { "more than 10000 lines", 10001, QStringLiteral("x") },
        // 20 + 999 characters + CR LF per line: 980 lines make 1 000 580 characters.
        { "more than 1000000 characters", 980, QString(999, u'ж') },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TTestInstall install;
        TLogManager log;
        const QString first = log.CurrentLogFileName();
        for (int i = 1; i < c.lastLineOfOldFile; ++i)
            log.WriteToLog(c.text, false);
        ASSERT_EQ(log.CurrentLogFileName(), first);
        ASSERT_EQ(log.Lines().size(), c.lastLineOfOldFile - 1);

        log.WriteToLog(c.text, false);
        EXPECT_TRUE(log.Lines().isEmpty());
        const QString second = log.CurrentLogFileName();
        EXPECT_NE(second, first) << "even within the same second";

        QStringList old = FileLines(first);
        ASSERT_EQ(old.size(), c.lastLineOfOldFile + 2);
        EXPECT_EQ(TextOf(old[c.lastLineOfOldFile - 1]), c.text);
        EXPECT_EQ(old[c.lastLineOfOldFile], QString());
        const QString closing = old[c.lastLineOfOldFile + 1];
        EXPECT_TRUE(closing.endsWith(CLOSING) && STAMPED.match(closing).hasMatch()) << closing.toStdString();

        log.WriteToLog(QStringLiteral("next"), false);
        const QStringList fresh = FileLines(second);
        ASSERT_EQ(fresh.size(), 2);
        EXPECT_EQ(TextOf(fresh[0]), QStringLiteral("next"));
        EXPECT_EQ(FileLines(first).size(), c.lastLineOfOldFile + 2) << "the old file is never touched again";
        EXPECT_EQ(LogFiles(install).size(), 2);
    }
}

// The current file cannot be replaced (here: a folder stands in its place, as a
// file locked by another program would): the lines go to one fallback file,
// rewritten whole; once the obstacle is gone the normal file gets every line again.
TEST(LogManager, FailedSaveGoesToOneFallbackFile)
{
    TTestInstall install;
    TLogManager log;
    const QString name = log.CurrentLogFileName();
    ASSERT_TRUE(QDir().mkpath(name));

    log.WriteToLog(QStringLiteral("one"), false);
    log.WriteToLog(QStringLiteral("two"), false);

    const QString stem = QFileInfo(name).completeBaseName();
    const QRegularExpression fallback(QRegularExpression::escape(stem) + QStringLiteral("[0-9a-f]{32}\\.log$"));
    const QStringList files = LogFiles(install);
    ASSERT_EQ(files.size(), 1) << files.join(u' ').toStdString();
    EXPECT_TRUE(fallback.match(files[0]).hasMatch()) << files[0].toStdString();
    QStringList fallbackTexts;
    for (const QString& line : FileLines(install.Path(QStringLiteral("logs/") + files[0])))
        fallbackTexts << (line.isEmpty() ? line : TextOf(line));
    EXPECT_EQ(fallbackTexts, (QStringList { "one", "two", "" }));
    EXPECT_FALSE(log.LogUnwritable()) << "the fallback file took the lines";

    ASSERT_TRUE(QDir(name).removeRecursively());
    log.WriteToLog(QStringLiteral("three"), false);
    QStringList texts;
    for (const QString& line : FileLines(name))
        texts << (line.isEmpty() ? line : TextOf(line));
    EXPECT_EQ(texts, (QStringList { "one", "two", "three", "" }));
}

// A full disk: files can be made but take no byte (the file size limit stands
// in for it). No empty file stays behind, the log says it cannot write, and
// recovers with the first save that works.
TEST(LogManager, FullDiskLeavesNoEmptyFilesAndIsReported)
{
    TTestInstall install;
    TLogManager log;
    log.WriteToLog(QStringLiteral("before"), false);
    const QString name = log.CurrentLogFileName();
    ASSERT_TRUE(QFile::remove(name)); // so a fresh one must be made
    rlimit old {};
    getrlimit(RLIMIT_FSIZE, &old);
    const auto handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit full = old;
    full.rlim_cur = 0;
    // Standard error into a pipe, which the file size limit does not bind.
    int pipeFds[2] = { -1, -1 };
    ASSERT_EQ(::pipe(pipeFds), 0);
    std::fflush(stderr);
    const int savedStderr = ::dup(STDERR_FILENO);
    ::dup2(pipeFds[1], STDERR_FILENO);
    ::close(pipeFds[1]);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &full), 0);
    for (int i = 0; i < 20; ++i)
        log.WriteToLog(QStringLiteral("line %1").arg(i), false);
    const bool unwritable = log.LogUnwritable();
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, handler);
    std::fflush(stderr);
    ::dup2(savedStderr, STDERR_FILENO);
    ::close(savedStderr);
    QByteArray captured(65536, '\0');
    const ssize_t got = ::read(pipeFds[0], captured.data(), size_t(captured.size()));
    ::close(pipeFds[0]);
    const QString stderrText = QString::fromLocal8Bit(captured.left(got > 0 ? got : 0));

    EXPECT_TRUE(unwritable);
    EXPECT_EQ(stderrText.count(QStringLiteral("Журнал не записывается: ")), 1) << stderrText.toStdString();
    EXPECT_TRUE(LogFiles(install).isEmpty()) << LogFiles(install).join(u' ').toStdString();
    log.WriteToLog(QStringLiteral("after"), false);
    EXPECT_FALSE(log.LogUnwritable());
    EXPECT_EQ(LogFiles(install), QStringList { QFileInfo(name).fileName() });
    EXPECT_EQ(FileLines(name).size(), 23) << "every line, kept in memory meanwhile, and the empty one";
}

// The bytes the file must hold after a line: the list and one empty line.
QByteArray WholeFile(const QStringList& lines)
{
    QByteArray bytes("\xEF\xBB\xBF");
    for (const QString& line : lines)
        bytes += line.toUtf8() + "\r\n";
    return bytes + "\r\n";
}

// Lines are written as a tail over the old empty line; after every line the file
// must still be exactly the whole list, up to and across a rotation.
TEST(LogManager, AppendedFileIsTheWholeList)
{
    TTestInstall install;
    TLogManager log;
    const QString first = log.CurrentLogFileName();
    QStringList before;
    int i = 0;
    for (; log.CurrentLogFileName() == first; ++i) {
        ASSERT_LT(i, 5000);
        before = log.Lines();
        if (i % 7 == 3)
            log.WriteToLog(QString(), false);
        const QString text = QString(400 + i % 300, i % 2 ? u'ж' : u'x') + QString::number(i);
        log.WriteToLog(text, false);
        if (log.CurrentLogFileName() == first && (i < 60 || i % 50 == 0)) {
            ASSERT_EQ(ReadAll(first), WholeFile(log.Lines())) << "after line " << i;
        }
    }
    // The rotating line: the list as it was, that line, the empty line and the closing line.
    const QByteArray old = ReadAll(first);
    QByteArray prefix = WholeFile(before);
    prefix.chop(2);
    ASSERT_TRUE(old.startsWith(prefix));
    const QStringList rest = QString::fromUtf8(old.mid(prefix.size())).split(QStringLiteral("\r\n"));
    ASSERT_EQ(rest.size(), 4) << rest.join(u'|').toStdString();
    EXPECT_EQ(TextOf(rest[0]), QString(400 + (i - 1) % 300, (i - 1) % 2 ? u'ж' : u'x') + QString::number(i - 1));
    EXPECT_EQ(rest[1], QString());
    EXPECT_TRUE(rest[2].endsWith(CLOSING) && STAMPED.match(rest[2]).hasMatch()) << rest[2].toStdString();
    EXPECT_EQ(rest[3], QString());

    for (int j = 0; j < 3; ++j) {
        log.WriteToLog(QStringLiteral("после %1").arg(j), false);
        EXPECT_EQ(ReadAll(log.CurrentLogFileName()), WholeFile(log.Lines()));
    }
    EXPECT_EQ(ReadAll(first), old) << "the old file is never touched again";
}

// Whatever happened to the file between two lines (replaced, cut, grown, a write
// that failed halfway), the log does not write a tail onto it but the whole file again.
TEST(LogManager, FileChangedOrWriteFailedIsRewrittenWhole)
{
    struct TCase {
        const char* name;
        // Disturbs the file; returns what ends the disturbance (nothing for a one-off change).
        std::function<std::function<void()>(const QString& path)> disturb;
        bool fixedByNextLine; // else by the line after the disturbance ends
    };
    const TCase cases[] = {
        { "replaced by another file of the same length",
            [](const QString& path) {
                const QString other = path + QStringLiteral(".new");
                QFile f(other);
                EXPECT_TRUE(f.open(QIODevice::WriteOnly));
                f.write(QByteArray(ReadAll(path).size(), 'z'));
                f.close();
                EXPECT_TRUE(QFile::remove(path) && QFile::rename(other, path));
                return std::function<void()>();
            },
            true },
        { "cut short",
            [](const QString& path) {
                EXPECT_TRUE(QFile::resize(path, 10));
                return std::function<void()>();
            },
            true },
        { "grown",
            [](const QString& path) {
                QFile f(path);
                EXPECT_TRUE(f.open(QIODevice::Append));
                f.write("foreign text\r\n");
                return std::function<void()>();
            },
            true },
        { "removed",
            [](const QString& path) {
                EXPECT_TRUE(QFile::remove(path));
                return std::function<void()>();
            },
            true },
        { "read-only for a while",
            [](const QString& path) {
                auto readOnly = std::make_shared<TReadOnlyFile>(path);
                return std::function<void()>([readOnly]() mutable { readOnly.reset(); });
            },
            false },
        // The file size limit lets the tail start and stops it a few bytes in.
        { "a write that fails halfway",
            [](const QString& path) {
                rlimit old {};
                getrlimit(RLIMIT_FSIZE, &old);
                const auto handler = std::signal(SIGXFSZ, SIG_IGN);
                rlimit limited = old;
                limited.rlim_cur = rlim_t(ReadAll(path).size() + 5);
                EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
                return std::function<void()>([old, handler] {
                    setrlimit(RLIMIT_FSIZE, &old);
                    std::signal(SIGXFSZ, handler);
                });
            },
            false },
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        TTestInstall install;
        TLogManager log;
        const QString path = log.CurrentLogFileName();
        for (int i = 0; i < 5; ++i)
            log.WriteToLog(QStringLiteral("строка %1").arg(i), false);
        ASSERT_EQ(ReadAll(path), WholeFile(log.Lines()));

        const std::function<void()> undo = c.disturb(path);
        log.WriteToLog(QStringLiteral("во время"), false);
        if (c.fixedByNextLine)
            EXPECT_EQ(ReadAll(path), WholeFile(log.Lines()));
        else
            EXPECT_NE(ReadAll(path), WholeFile(log.Lines()));
        if (undo)
            undo();
        log.WriteToLog(QStringLiteral("после"), false);
        EXPECT_EQ(ReadAll(path), WholeFile(log.Lines()));
        log.WriteToLog(QStringLiteral("и ещё"), false);
        EXPECT_EQ(ReadAll(path), WholeFile(log.Lines()));
    }
}

TEST(LogManager, LogFolderThatCannotBeCreatedKeepsLinesInMemory)
{
    TTestInstall install;
    install.WriteFile(QStringLiteral("logs"), "a file where the folder should be");
    TLogManager log;
    log.WriteToLog(QStringLiteral("one"), false);
    log.WriteToLog(QStringLiteral("two"), true);
    EXPECT_EQ(LogTexts(log), (QStringList { "one", "two" }));
    EXPECT_EQ(QDir(install.Dir()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList { "logs" });
}

TEST(LogManager, LastLogBlock)
{
    const auto lines = [](int from, int to) {
        QStringList out;
        for (int i = from; i <= to; ++i)
            out << QStringLiteral("line %1").arg(i);
        return out;
    };
    const auto texts = [](const QString& block) {
        QStringList out;
        for (const QString& line : block.split(QStringLiteral("\r\n")))
            out << (line.isEmpty() ? line : TextOf(line));
        return out;
    };

    {
        SCOPED_TRACE("up_to_break off");
        TTestInstall install;
        TLogManager log;
        EXPECT_EQ(log.GetLastLog(), QString());
        log.WriteToLog(QStringLiteral("earlier block"), false);
        log.WriteToLog(QString(), false);
        EXPECT_EQ(log.GetLastLog(), QString()) << "right after an empty line";
        for (const QString& l : lines(1, 30))
            log.WriteToLog(l, false);
        EXPECT_EQ(texts(log.GetLastLog()), lines(10, 30) << QString());

        log.WriteToLog(QString(), false);
        log.WriteToLog(QStringLiteral("after break"), false);
        EXPECT_EQ(texts(log.GetLastLog()), (QStringList { "after break", "" }));
    }
    {
        SCOPED_TRACE("up_to_break on");
        TTestInstall install(QStringLiteral("[setup]\nup_to_break=1\n"));
        TLogManager log(TLogSettings::Read(TSettingsFile()));
        log.WriteToLog(QStringLiteral("earlier block"), false);
        log.WriteToLog(QString(), false);
        for (const QString& l : lines(1, 30))
            log.WriteToLog(l, false);
        EXPECT_EQ(texts(log.GetLastLog()), lines(1, 30) << QString());

        for (int i = 0; i < 30; ++i)
            log.WriteToLog(QString(100, u'я') + QString::number(i), false);
        const QString block = log.GetLastLog();
        EXPECT_EQ(block.size(), 2000);
        EXPECT_TRUE(block.endsWith(QString(100, u'я') + QStringLiteral("29\r\n")));
    }
}

// Two threads log at once, one of them with attention lines whose mail fails
// (no server): the mail logs its own lines from inside WriteToLog. Nothing may
// deadlock, and every line must land once, in order per thread.
TEST(LogManager, TwoThreadsWhileOneMails)
{
    const quint16 closedPort = FreeLoopbackPort();
    TTestInstall install(
        QStringLiteral("[mail]\nhost=127.0.0.1\nport=%1\ntech_recipients=a@example.org\n").arg(closedPort));
    TLogManager log(TLogSettings::Read(TSettingsFile()));
    TLogCapture capture(log);
    const int count = 300;
    std::thread mailer([&] {
        for (int i = 0; i < count; ++i)
            log.WriteToLog(QStringLiteral("A %1").arg(i), i % 50 == 0);
    });
    std::thread plain([&] {
        for (int i = 0; i < count; ++i)
            log.WriteToLog(QStringLiteral("B %1").arg(i), false);
    });
    mailer.join();
    plain.join();
    ASSERT_TRUE(log.WaitMailIdle(30000));

    QStringList a, b;
    int connectionErrors = 0;
    for (const QString& line : FileLines(log.CurrentLogFileName())) {
        if (line.isEmpty())
            continue; // the file's closing empty line
        const QString text = TextOf(line);
        if (text.startsWith(QStringLiteral("A ")))
            a << text;
        else if (text.startsWith(QStringLiteral("B ")))
            b << text;
        else if (text.startsWith(QStringLiteral("Ошибка соединения с сервером SMTP - ")))
            ++connectionErrors;
        else
            ADD_FAILURE() << "unexpected line " << line.toStdString();
    }
    ASSERT_EQ(a.size(), count);
    ASSERT_EQ(b.size(), count);
    for (int i = 0; i < count; ++i) {
        EXPECT_EQ(a[i], QStringLiteral("A %1").arg(i));
        EXPECT_EQ(b[i], QStringLiteral("B %1").arg(i));
    }
    // Six attention lines: the sixth falls to the burst throttle; each of the others tries twice.
    EXPECT_EQ(connectionErrors, 10);
    for (const auto& l : capture.Lines())
        EXPECT_EQ(l.Attention, l.Text.startsWith(QStringLiteral("A ")) && l.Text.mid(2).toInt() % 50 == 0)
            << l.Text.toStdString();
}

} // namespace
