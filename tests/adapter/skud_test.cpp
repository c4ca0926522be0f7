// The adapter base: the data folder and the decoding of visitors' photographs.
#include "common/log_manager.h"
#include "common/skud.h"
#include "tests/support/test_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

namespace
{

class TTestSkud : public TSkud
{
public:
    using TSkud::TSkud;
    bool Execute(TZayavka*) override { return false; }
};

const QString BASE64_ERROR = QStringLiteral("Ошибка преобразования фотографии посетителя из Base64 в поток - ");

class SkudTest : public ::testing::Test
{
protected:
    TTestInstall Install { QString() };
    TLogManager Log;
    TLogCapture Capture { Log };
};

TEST_F(SkudTest, DataFolderIsCreatedOnceAndKept)
{
    {
        TTestSkud skud(&Log);
        EXPECT_EQ(skud.DataPath, Install.Dir() + "data");
        EXPECT_TRUE(QFileInfo(skud.DataPath).isDir());
    }
    Install.WriteFile("data/keep.txt", "x");
    TTestSkud again(&Log);
    EXPECT_TRUE(QFile::exists(Install.Path("data/keep.txt")));
    EXPECT_TRUE(Capture.Lines().isEmpty());
}

TEST_F(SkudTest, DataFolderProblemsAreIgnoredSilently)
{
    // a link to a folder counts as the folder
    QDir().mkpath(Install.Path("elsewhere"));
    ASSERT_TRUE(QFile::link(Install.Path("elsewhere"), Install.Path("data")));
    {
        TTestSkud skud(&Log);
    }
    EXPECT_TRUE(QFileInfo(Install.Path("data")).isSymLink());

    // a file in the way: no folder, no log line, no failure
    QFile::remove(Install.Path("data"));
    Install.WriteFile("data", "not a folder");
    TTestSkud skud(&Log);
    EXPECT_FALSE(QFileInfo(Install.Path("data")).isDir());
    EXPECT_TRUE(Capture.Lines().isEmpty());
}

TEST(SkudPrefix, DataUrlHeadersAreCutOnlyAtTheStart)
{
    const QList<std::pair<QString, QString>> cases = {
        { "data:image/jpeg;base64,QUJD", "QUJD" },
        { "data:image/png;base64,QUJD", "QUJD" },
        { "data:image/jpeg;base64,data:image/png;base64,QUJD", "QUJD" },
        { "data:image/png;base64,data:image/jpeg;base64,QUJD", "data:image/jpeg;base64,QUJD" },
        { "QUJDdata:image/png;base64,", "QUJDdata:image/png;base64," },
        { "Data:image/png;base64,QUJD", "Data:image/png;base64,QUJD" },
        { "", "" },
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(TSkud::CutPhotoBase64Prefix(in), out) << in.toStdString();
}

TEST_F(SkudTest, PhotoDecoding)
{
    struct Case {
        QString Text;
        bool Ok;
        QByteArray Bytes;
    };
    const QList<Case> cases = {
        { "", true, "" },
        { "QUJD", true, "ABC" },
        { "QUI=", true, "AB" },
        { "QQ==", true, "A" },
        { "data:image/jpeg;base64,QUJD", true, "ABC" },
        { "data:image/png;base64,QUJD", true, "ABC" },
        { "data:image/jpeg;base64,data:image/png;base64,QUJD", true, "ABC" },
        { "QUJD\r\nRA==\n", true, "ABCD" }, // wrapped lines and blanks are skipped
        { " QU JD\t", true, "ABC" },
        { "+/+/", true, QByteArray::fromBase64("+/+/") },
        { "QUJ", false, "" }, // not whole groups of four
        { "QQ", false, "" },
        { "Q", false, "" },
        { "QU*D", false, "" },
        { "QUJD-_", false, "" }, // the URL alphabet is not the standard one
        { "QQ==QUJD", false, "" }, // fill characters only at the end
        { "Q===", false, "" },
        { "QUJDЖ===", false, "" },
        { "QUJDdata:image/png;base64,", false, "" },
    };
    for (const Case& c : cases) {
        Capture.Clear();
        TTestSkud skud(&Log);
        QByteArray stream("pre");
        EXPECT_EQ(skud.PhotoBase64ToStream(c.Text, &stream), c.Ok) << c.Text.toStdString();
        EXPECT_EQ(stream, "pre" + c.Bytes) << c.Text.toStdString(); // appended, nothing on failure
        EXPECT_EQ(skud.PhotoBase64ToByteArray(c.Text), c.Bytes) << c.Text.toStdString();
        const auto lines = Capture.Lines();
        if (c.Ok) {
            EXPECT_TRUE(lines.isEmpty()) << c.Text.toStdString();
        } else {
            ASSERT_EQ(lines.size(), 2) << c.Text.toStdString(); // once per call
            EXPECT_TRUE(lines[0].Attention);
            EXPECT_TRUE(lines[0].Text.startsWith(BASE64_ERROR)) << lines[0].Text.toStdString();
            EXPECT_TRUE(lines[0].Text.endsWith("(EEncodingError)")) << lines[0].Text.toStdString();
        }
    }
}

} // namespace
