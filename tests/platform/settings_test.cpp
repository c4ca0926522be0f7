/*
 * Checks how TSettingsFile finds, reads and rewrites the ini file that belongs to the executable.
 * Most tests first create a TTestInstall, which supplies the folder and the file, and then a
 * TSettingsFile, which is given no path and finds the file by itself. Reads are checked through
 * the default that each call passes; writes are compared byte for byte on disk and often read back
 * through a second object. The later tests treat the ini as a file system object: its inode, time,
 * mode and links, and what is left of it when a writer is killed or refused.
 */
#include "platform/app_paths.h"
#include "platform/errors.h"
#include "platform/settings_file.h"
#include "tests/platform/read_only_file.h"
#include "tests/support/test_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringEncoder>

#include <gtest/gtest.h>

#include <cstdio>
#include <exception>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

TEST(SettingsFileName, ExeReplacedWithoutRegardToCase)
{
    // Both extensions of a.exe.exe are replaced, not just the last one. A name without .exe gets
    // .ini appended, and the rest of the name keeps its case, as in Pass.Exe to Pass.ini.
    const struct {
        const char* exe;
        const char* ini;
    } cases[] = {
        { "/opt/gw/pass-gateway.exe", "/opt/gw/pass-gateway.ini" },
        { "/opt/gw/pass-gateway.EXE", "/opt/gw/pass-gateway.ini" },
        { "/opt/gw/Pass.Exe", "/opt/gw/Pass.ini" },
        { "/opt/gw/pass-gateway", "/opt/gw/pass-gateway.ini" },
        { "/opt/gw/a.exe.exe", "/opt/gw/a.ini.ini" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(SettingsFileNameFor(QString::fromUtf8(c.exe)), QString::fromUtf8(c.ini)) << c.exe;
}

TEST(SettingsFileName, RunningExecutableUsesTheOverriddenFolder)
{
    TTestInstall install(QString(), QStringLiteral("gw.EXE"));
    // The name is joined to Dir() without a slash, so Dir() has to end with one.
    EXPECT_EQ(SettingsFileName(), install.Dir() + QStringLiteral("gw.ini"));
}

TEST(SettingsFile, MissingFileGivesDefaults)
{
    TTestInstall install;
    TSettingsFile ini;
    // Each read hands back the caller's default, so a read alone cannot tell a missing key from
    // one that holds the same value. HasKey can.
    EXPECT_EQ(ini.ReadString("terminal", "short_name", "Морвен"), QStringLiteral("Морвен"));
    EXPECT_EQ(ini.ReadInteger("mail", "port", 25), 25);
    EXPECT_TRUE(ini.ReadBool("settings", "need_to_save_files", true));
    EXPECT_FALSE(ini.HasKey("mail", "port"));
}

TEST(SettingsFile, SectionsAndKeysIgnoreCaseAndBomIsSkipped)
{
    TTestInstall install;
    // The first three bytes are the UTF-8 byte-order mark. If they were kept as text they would
    // stick to the first header, [Terminal] would not be recognised and short_name would come back
    // empty.
    install.WriteFile(QStringLiteral("pass-gateway.ini"),
        QByteArray("\xEF\xBB\xBF") + "[Terminal]\r\nShort_Name=Морвен-2\r\n[MAIL]\r\nHOST=smtp.example.org\r\n");
    TSettingsFile ini;
    EXPECT_EQ(ini.ReadString("terminal", "short_name", ""), QStringLiteral("Морвен-2"));
    EXPECT_EQ(ini.ReadString("mail", "host", ""), QStringLiteral("smtp.example.org"));
}

TEST(SettingsFile, AnsiFileIsReadAsWindows1251)
{
    TTestInstall install;
    QStringEncoder cp1251("windows-1251");
    // Which names QStringEncoder knows depends on how Qt was built, so the encoder is checked
    // before its output is used.
    ASSERT_TRUE(cp1251.isValid());
    // The file has no byte-order mark, and its value begins with 0xCC 0xEE. That cannot be UTF-8,
    // because 0xCC needs a continuation byte after it and 0xEE is not one.
    install.WriteFile(
        QStringLiteral("pass-gateway.ini"), "[terminal]\nshort_name=" + QByteArray(cp1251(u"Морвен")) + "\n");
    EXPECT_EQ(TSettingsFile().ReadString("terminal", "short_name", ""), QStringLiteral("Морвен"));
}

TEST(SettingsFile, IntegersAndBooleans)
{
    TTestInstall install(QStringLiteral("[s]\n"
                                        "plain=42\n"
                                        "blanks=  7  \n"
                                        "negative=-5\n"
                                        "plus=+3\n"
                                        "word=abc\n"
                                        "tail=12abc\n"
                                        "hex=0x10\n"
                                        "empty=\n"
                                        "huge=99999999999\n"
                                        "zero=0\n"
                                        "two=2\n"
                                        "yes=yes\n"
                                        "quoted=\"a b\"\n"));
    TSettingsFile ini;
    // No key holds -100, so that result can only be the default. After trimming, the whole value
    // must be a decimal integer: "12abc" is not cut to 12, "0x10" is not read as 16, and
    // 99999999999, which is above the int limit of 2147483647, is not clamped.
    const struct {
        const char* key;
        int expected; // with default -100
    } integers[] = {
        { "plain", 42 },
        { "blanks", 7 },
        { "negative", -5 },
        { "plus", 3 },
        { "word", -100 },
        { "tail", -100 },
        { "hex", -100 },
        { "empty", -100 },
        { "huge", -100 },
        { "absent", -100 },
    };
    for (const auto& c : integers)
        EXPECT_EQ(ini.ReadInteger("s", c.key, -100), c.expected) << c.key;

    // A boolean is read as a number: 0 is false, while 2 and -5 are true. These three calls pass
    // the opposite of the expected result as default, so a fallback would show.
    EXPECT_FALSE(ini.ReadBool("s", "zero", true));
    EXPECT_TRUE(ini.ReadBool("s", "two", false));
    EXPECT_TRUE(ini.ReadBool("s", "negative", false));
    EXPECT_FALSE(ini.ReadBool("s", "yes", false)) << "not a number: the default";
    // The surrounding quotes are not part of the value; the blank between them is.
    EXPECT_EQ(ini.ReadString("s", "quoted", ""), QStringLiteral("a b"));
}

TEST(SettingsFile, WriteKeepsCommentsAndOtherSections)
{
    TTestInstall install(QStringLiteral("; gateway settings\n"
                                        "[mail]\n"
                                        "; where notifications go\n"
                                        "host=smtp.example.org\n"
                                        "[form]\n"
                                        "width=100\n"));
    TSettingsFile ini;
    // Names match without regard to case, so this changes the existing width line, which keeps the
    // spelling of the file. The key left has no line yet and is added after the last key of
    // [form].
    ini.WriteInteger("FORM", "Width", 500);
    ini.WriteInteger("form", "left", -20);

    EXPECT_EQ(ini.ReadInteger("form", "width", 0), 500);
    EXPECT_EQ(ReadAll(install.IniPath()),
        "; gateway settings\n[mail]\n; where notifications go\nhost=smtp.example.org\n[form]\nwidth=500\nleft=-20\n");
    // A second object has to load the file, so these values cannot come from the memory of the
    // first.
    TSettingsFile again;
    EXPECT_EQ(again.ReadString("mail", "host", ""), QStringLiteral("smtp.example.org"));
    EXPECT_EQ(again.ReadInteger("form", "width", 0), 500);
    EXPECT_EQ(again.ReadInteger("form", "left", 0), -20);
}

QByteArray Cp1251(const QString& text)
{
    QStringEncoder encoder("windows-1251");
    // EXPECT and not ASSERT: a failing ASSERT returns without a value, which does not compile in a
    // function that returns one.
    EXPECT_TRUE(encoder.isValid());
    return encoder(text);
}

// The operator's file after a geometry write: only the lines of the four keys
// differ (or are added), every other byte is as it was.
TEST(SettingsFile, GeometryWriteChangesOnlyItsOwnLines)
{
    struct TCase {
        const char* Name;
        QByteArray Before;
        QByteArray After;
    };
    const QByteArray bom("\xEF\xBB\xBF");
    // QStringEncoder writes no byte-order mark unless asked to. The conversion to QByteArray has
    // to happen inside this expression, because the encoder's result refers to the encoder, a
    // temporary that is gone at the end of it.
    const auto utf16 = [](const QString& text) {
        return QByteArray(QStringEncoder(QStringConverter::Utf16LE, QStringConverter::Flag::WriteBom)(text));
    };
    // A changed line is rewritten as key=value without indentation, so "\tleft=3" becomes
    // "left=40"; a line that already holds its value stays as it is, blanks and quotes included. A
    // missing key goes after the section's last key, ahead of any comments that follow, or right
    // after the header if there are no keys. Sections of the same name count as one: in the
    // duplicates row height is found in [Form], while top is in neither and joins the first. Added
    // lines use the file's own line break, and CR LF in an empty file.
    const TCase cases[] = {
        { "CR LF, byte-order mark, comments before, between and after the keys",
            bom
                + "; head\r\n[mail]\r\nhost=smtp\r\n\r\n[form]\r\n; before\r\nwidth=1\r\n; between\r\nheight = 2\r\n"
                  "\tleft=3\r\ntop=4\r\n; after the last key\r\n;password=old-one\r\n\r\n",
            bom
                + "; head\r\n[mail]\r\nhost=smtp\r\n\r\n[form]\r\n; before\r\nwidth=500\r\n; between\r\nheight=300\r\n"
                  "left=40\r\ntop=50\r\n; after the last key\r\n;password=old-one\r\n\r\n" },
        { "LF, no line break at the end, keys that hold their value keep their spelling",
            "[form]\nwidth = 500\nheight=\"300\"\n  left=1\ntop=50",
            "[form]\nwidth = 500\nheight=\"300\"\nleft=40\ntop=50" },
        { "windows-1251 with Cyrillic values, missing keys added after the section's last key",
            Cp1251(QStringLiteral("[terminal]\r\nshort_name=Морвен\r\n[form]\r\nwidth=1\r\n; ширина выше\r\n"
                                  "[orion]\r\nparent_company_name=АО \"Морвен\"\r\n")),
            Cp1251(QStringLiteral("[terminal]\r\nshort_name=Морвен\r\n[form]\r\nwidth=500\r\nheight=300\r\nleft=40\r\n"
                                  "top=50\r\n; ширина выше\r\n[orion]\r\nparent_company_name=АО \"Морвен\"\r\n")) },
        { "duplicates: the first one is written, the others stay",
            "[form]\nwidth=1\nwidth=2\n[mail]\nhost=x\n[Form]\nheight=7\nleft=9\nleft=8\n",
            "[form]\nwidth=500\nwidth=2\ntop=50\n[mail]\nhost=x\n[Form]\nheight=300\nleft=40\nleft=8\n" },
        { "no [form] yet, last line without a line break", "[mail]\r\nhost=x\r\n;backup=y",
            "[mail]\r\nhost=x\r\n;backup=y\r\n[form]\r\nwidth=500\r\nheight=300\r\nleft=40\r\ntop=50\r\n" },
        { "[form] in the middle, empty, its header last line of a key-less section", "[a]\nk=v\n[ form ]\n\n[b]\nx=y\n",
            "[a]\nk=v\n[ form ]\nwidth=500\nheight=300\nleft=40\ntop=50\n\n[b]\nx=y\n" },
        { "upper-case names keep their spelling", "[FORM]\nWidth=1\nHEIGHT=300\nLeft=40\nTop=50\n",
            "[FORM]\nWidth=500\nHEIGHT=300\nLeft=40\nTop=50\n" },
        { "empty file", "", "[form]\r\nwidth=500\r\nheight=300\r\nleft=40\r\ntop=50\r\n" },
        { "UTF-16 with a byte-order mark",
            utf16(QStringLiteral("[terminal]\r\nshort_name=Морвен\r\n[form]\r\nwidth=1\r\n")),
            utf16(QStringLiteral(
                "[terminal]\r\nshort_name=Морвен\r\n[form]\r\nwidth=500\r\nheight=300\r\nleft=40\r\ntop=50\r\n")) },
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TTestInstall install;
        // The content goes in as raw bytes, so the encoding, byte-order mark and line breaks on
        // disk are exactly those of the row.
        install.WriteFile(QStringLiteral("pass-gateway.ini"), c.Before);
        TSettingsFile ini;
        // True means that the file was changed. Every row has at least one key that is missing or
        // holds another value.
        EXPECT_TRUE(ini.WriteIntegers("form", { { "width", 500 }, { "height", 300 }, { "left", 40 }, { "top", 50 } }));
        const QByteArray after = ReadAll(install.IniPath());
        EXPECT_EQ(after, c.After) << "got:\n" << after.toStdString();
        // Reading the result back shows that the rewritten file is still understood in its own
        // encoding.
        const TSettingsFile again;
        EXPECT_EQ(again.ReadInteger("form", "width", 0), 500);
        EXPECT_EQ(again.ReadInteger("form", "left", 0), 40);
        EXPECT_EQ(ini.ReadInteger("form", "top", 0), 50) << "the object reads what it wrote";
    }
}

TEST(SettingsFile, DuplicatedKeyReadsTheFirst)
{
    TTestInstall install(QStringLiteral("[orion]\npassword=new-one\npassword=old-one\n[ORION]\npassword=third\n"));
    // The first line wins across both spellings of the section. It is also the line that a write
    // changes, so a written value is the one read back.
    EXPECT_EQ(TSettingsFile().ReadString("orion", "password", ""), QStringLiteral("new-one"));
}

// Nothing is written when every key holds its value already: not even the
// file's time or its place on disk changes.
TEST(SettingsFile, UnchangedValuesAreNotWritten)
{
    // Values are compared as numbers: "+40" already equals 40, so even that line is not tidied up.
    const QByteArray text = "; note\r\n[form]\r\nwidth = 500\r\nheight=300\r\nleft=+40\r\ntop=50\r\n";
    TTestInstall install;
    install.WriteFile(QStringLiteral("pass-gateway.ini"), text);
    struct stat before { };
    ASSERT_EQ(::stat(QFile::encodeName(install.IniPath()).constData(), &before), 0);
    EXPECT_FALSE(
        TSettingsFile().WriteIntegers("form", { { "width", 500 }, { "height", 300 }, { "left", 40 }, { "top", 50 } }));
    struct stat after { };
    ASSERT_EQ(::stat(QFile::encodeName(install.IniPath()).constData(), &after), 0);
    // A replaced file would have a new inode even with the same bytes, and one rewritten in place
    // a new modification time. The nanoseconds matter because the whole test can run within one
    // second.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(ReadAll(install.IniPath()), text);
}

// The file is replaced as a whole (a new file renamed over the old one) with the
// old one's permissions; a link to it stays a link.
TEST(SettingsFile, WriteReplacesTheFileKeepingPermissionsAndLinks)
{
    TTestInstall install(QStringLiteral("[form]\nwidth=1\n"));
    const QByteArray path = QFile::encodeName(install.IniPath());
    // A file created with mode 0666 under the common umask 022 ends up as 0644, so 0640 after the
    // write has to be carried over from the old file.
    ASSERT_EQ(::chmod(path.constData(), 0640), 0);
    struct stat before { };
    ASSERT_EQ(::stat(path.constData(), &before), 0);
    TSettingsFile().WriteInteger("form", "width", 2);
    struct stat after { };
    ASSERT_EQ(::stat(path.constData(), &after), 0);
    // A different inode shows that another file took the old one's place. The mask 07777 drops the
    // file type from st_mode and leaves the permission bits.
    EXPECT_NE(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    EXPECT_EQ(ReadAll(install.IniPath()), "[form]\nwidth=2\n");

    // The settings file as a link to a file elsewhere.
    install.WriteFile(QStringLiteral("shared/real.ini"), "[form]\nwidth=1\n");
    // QFile::link does not overwrite an existing file, so the plain ini has to go first.
    QFile::remove(install.IniPath());
    ASSERT_TRUE(QFile::link(install.Path(QStringLiteral("shared/real.ini")), install.IniPath()));
    TSettingsFile().WriteInteger("form", "width", 3);
    // A rename over the link itself would turn it into a plain file and leave real.ini at width=1.
    // The link has to be resolved before the file is replaced.
    EXPECT_TRUE(QFileInfo(install.IniPath()).isSymLink());
    EXPECT_EQ(ReadAll(install.Path(QStringLiteral("shared/real.ini"))), "[form]\nwidth=3\n");
    // No temporary file is left behind.
    EXPECT_EQ(QDir(install.Dir()).entryList(QDir::Files | QDir::Hidden | QDir::System).size(), 1)
        << QDir(install.Dir()).entryList(QDir::Files | QDir::Hidden | QDir::System).join(u' ').toStdString();
}

// A writer killed at any moment leaves the old or the new file, never a cut
// one: a child process writes two geometries in turn until it is killed.
TEST(SettingsFile, KilledWriterLeavesTheOldOrTheNewFile)
{
    // The 4000 semicolons form one long comment line ahead of [form], so a file cut short loses
    // the geometry and matches neither expected text.
    const QByteArray base = "; operator's comments\r\n[orion]\r\nusername=gate\r\npassword=secret\r\n"
        + QByteArray(4000, ';') + "\r\n[form]\r\nwidth=1\r\nheight=1\r\nleft=1\r\ntop=1\r\n";
    TTestInstall install;
    // All four keys get the same number, so a mixture such as width=100 with height=101 is neither
    // of the two files.
    const auto geometry = [](int v) {
        return QList<QPair<QString, int>> { { "width", v }, { "height", v }, { "left", v }, { "top", v } };
    };
    // The two files a write can leave.
    QByteArray expected[2];
    // The expected bytes come from the writer itself, starting from the same base: index 0 holds
    // 100 in every key, index 1 holds 101.
    for (int i = 0; i < 2; ++i) {
        install.WriteFile(QStringLiteral("pass-gateway.ini"), base);
        TSettingsFile().WriteIntegers("form", geometry(100 + i));
        expected[i] = ReadAll(install.IniPath());
    }
    // If the two were equal, the comparison below could not tell which write survived.
    ASSERT_NE(expected[0], expected[1]);
    install.WriteFile(QStringLiteral("pass-gateway.ini"), expected[0]);

    int oldOrNew[2] = { 0, 0 };
    // The delay before the kill differs by round: 1000 + (round * 7919) % 20000 microseconds gives
    // 1000 in round 0, 8919 in round 1 and 4757 in round 3, so kills land at different points of a
    // write.
    for (int round = 0; round < 40; ++round) {
        int ready[2];
        // The pipe is made before the fork so that both processes hold its ends.
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The child never returns into the test runner: it would run the
            // remaining tests and remove the shared folder on its way out.
            ::close(ready[0]);
            // An exception ends in _exit(3), which runs no destructors or exit handlers. The
            // parent then sees a normal exit instead of a signal and fails the round.
            try {
                // Starting at 1 makes the first value 100 + 1 % 2 = 101, which differs from the
                // 100 on disk before the first round. The values then alternate, because a
                // repeated one would not be written at all.
                for (int i = 1;; ++i) {
                    TSettingsFile().WriteIntegers("form", geometry(100 + i % 2));
                    // After the first write: a slow start (a loaded machine, a
                    // sanitizer) must not leave every kill before any write.
                    if (i == 1 && ::write(ready[1], "w", 1) != 1)
                        break;
                }
            } catch (const std::exception& e) {
                std::fprintf(stderr, "writer failed: %s\n", e.what());
            } catch (...) { }
            ::_exit(3);
        }
        ::close(ready[1]);
        // Waits up to 20 seconds for the child's byte. The parent has closed its own write end, so
        // a child that dies early closes the pipe and wakes poll at once; poll returns 1 then too,
        // and the WIFSIGNALED check reports that case.
        pollfd wait { ready[0], POLLIN, 0 };
        const bool wrote = ::poll(&wait, 1, 20000) == 1;
        ::close(ready[0]);
        ::usleep(useconds_t(1000 + (round * 7919) % 20000));
        ::kill(child, SIGKILL);
        // Once waitpid returns the writer is gone, so the file cannot change while it is read
        // below.
        int status = 0;
        ::waitpid(child, &status, 0);
        // Checked only after the kill and the wait: a failing ASSERT leaves the test at once, and
        // earlier it would leave the child running.
        ASSERT_TRUE(wrote) << "round " << round << ": the writer never wrote";
        ASSERT_TRUE(WIFSIGNALED(status)) << "round " << round << ": the writer stopped by itself";
        const QByteArray now = ReadAll(install.IniPath());
        const int which = now == expected[0] ? 0 : now == expected[1] ? 1 : -1;
        ASSERT_GE(which, 0) << "round " << round << ": a cut or mixed file of " << now.size() << " bytes";
        ++oldOrNew[which];
    }
    // Both outcomes occur: the writer was killed both between and during writes.
    EXPECT_GT(oldOrNew[0], 0);
    EXPECT_GT(oldOrNew[1], 0);
    std::printf("killed writer left the old file %d times, the new one %d times\n", oldOrNew[0], oldOrNew[1]);
}

TEST(SettingsFile, WriteToReadOnlyFileThrows)
{
    TTestInstall install(QStringLiteral("[form]\nwidth=100\n"));
    TSettingsFile ini;
    {
        // The inner block ends the read-only state before the file is read again. A rename needs
        // write access to the folder and not to the file, so a writer that replaces files has to
        // test the file itself in order to throw here.
        TReadOnlyFile readOnly(install.IniPath());
        EXPECT_THROW(ini.WriteInteger("form", "width", 300), EError);
    }
    // A new object reads the disk, where the refused write must have left 100.
    EXPECT_EQ(TSettingsFile().ReadInteger("form", "width", 0), 100);
}

} // namespace
