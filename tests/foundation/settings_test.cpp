/*
 * Checks how the settings file is named after the executable, how values are read from it and how
 * they are written back. TTestInstall sets up a folder and the executable path, and a
 * TSettingsFile built afterwards finds its ini through that path, so the install must come first
 * and outlive it. A read takes a default, which comes back when the key is absent or its value
 * does not fit the type. A write reaches the disk at once, which the tests confirm with the raw
 * text or a fresh object.
 */
#include "platform/app_paths.h"
#include "platform/errors.h"
#include "platform/settings_file.h"
#include "tests/foundation/read_only_file.h"
#include "tests/support/test_support.h"

#include <QStringEncoder>

#include <gtest/gtest.h>

namespace
{

// Each ".exe" in the name is replaced, so a.exe.exe becomes a.ini.ini, and the new ending is
// lower-case whatever the old one was. A name without ".exe" gets ".ini" appended.
TEST(SettingsFileName, ExeReplacedWithoutRegardToCase)
{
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
    EXPECT_EQ(SettingsFileName(), install.Dir() + QStringLiteral("gw.ini"));
}

TEST(SettingsFile, MissingFileGivesDefaults)
{
    TTestInstall install;
    TSettingsFile ini;
    EXPECT_EQ(ini.ReadString("terminal", "short_name", "Морвен"), QStringLiteral("Морвен"));
    EXPECT_EQ(ini.ReadInteger("mail", "port", 25), 25);
    EXPECT_TRUE(ini.ReadBool("settings", "need_to_save_files", true));
    EXPECT_FALSE(ini.HasKey("mail", "port"));
}

TEST(SettingsFile, SectionsAndKeysIgnoreCaseAndBomIsSkipped)
{
    TTestInstall install;
    // The byte order mark stands directly before the first header; left in place it would hide the
    // [Terminal] section. The line ends are CR LF, and the CR must not end up in the values.
    install.WriteFile(QStringLiteral("pass-gateway.ini"),
        QByteArray("\xEF\xBB\xBF") + "[Terminal]\r\nShort_Name=Морвен-2\r\n[MAIL]\r\nHOST=smtp.example.org\r\n");
    TSettingsFile ini;
    EXPECT_EQ(ini.ReadString("terminal", "short_name", ""), QStringLiteral("Морвен-2"));
    EXPECT_EQ(ini.ReadString("mail", "host", ""), QStringLiteral("smtp.example.org"));
}

TEST(SettingsFile, AnsiFileIsReadAsWindows1251)
{
    TTestInstall install;
    // The bytes this gives for "Морвен" are not valid UTF-8, so the file cannot be read as such.
    // Qt may lack the codec on some builds, hence the check before it is used.
    QStringEncoder cp1251("windows-1251");
    ASSERT_TRUE(cp1251.isValid());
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
    const struct {
        const char* key;
        // The default is a number found nowhere in the file, so a fallback cannot be taken for a
        // parsed value. Parsing is all or nothing: "12abc" does not give 12, "0x10" does not give
        // 16, and 99999999999 is beyond a 32-bit int.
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

    // Each default is the opposite of the expected answer, so these three must come from the file;
    // any number but zero is true.
    EXPECT_FALSE(ini.ReadBool("s", "zero", true));
    EXPECT_TRUE(ini.ReadBool("s", "two", false));
    EXPECT_TRUE(ini.ReadBool("s", "negative", false));
    EXPECT_FALSE(ini.ReadBool("s", "yes", false)) << "not a number: the default";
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
    // The other letter case must find the existing key: width reads back as 500 through either
    // spelling. The next write adds a key the section did not have.
    ini.WriteInteger("FORM", "Width", 500);
    ini.WriteInteger("form", "left", -20);

    EXPECT_EQ(ini.ReadInteger("form", "width", 0), 500);
    const QString text = QString::fromUtf8(ReadAll(install.IniPath()));
    EXPECT_TRUE(text.contains(QStringLiteral("; gateway settings"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("; where notifications go"))) << text.toStdString();
    // A second object reads the file afresh, so its values come from the disk and not from what
    // the first one holds.
    TSettingsFile again;
    EXPECT_EQ(again.ReadString("mail", "host", ""), QStringLiteral("smtp.example.org"));
    EXPECT_EQ(again.ReadInteger("form", "width", 0), 500);
    EXPECT_EQ(again.ReadInteger("form", "left", 0), -20);
}

TEST(SettingsFile, WriteToReadOnlyFileThrows)
{
    TTestInstall install(QStringLiteral("[form]\nwidth=100\n"));
    TSettingsFile ini;
    {
        TReadOnlyFile readOnly(install.IniPath());
        EXPECT_THROW(ini.WriteInteger("form", "width", 300), EError);
    }
    // Read after the read-only guard is gone: the failed write must have left the old value in the
    // file.
    EXPECT_EQ(TSettingsFile().ReadInteger("form", "width", 0), 100);
}

} // namespace
