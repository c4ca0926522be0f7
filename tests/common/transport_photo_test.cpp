// Stock vehicle pictures beside the executable.
#include "tests/common/model_fixture.h"

#include <QFile>
#include <QSet>

namespace
{

// Sits between the file name and the system's reason in the log line, so it begins and ends with a
// blank. ExpectReadError has to allow for both.
const QString READ_ERROR = QStringLiteral(" - Ошибка чтения файла изображения с локального диска - ");
// Names auto.jpg whichever picture was asked for, so one constant serves the tests of auto.jpg,
// truck.jpg and bus.jpg alike. It is compared as a whole logged line, not by its text alone.
const TLoggedLine ZERO_SIZE = Info(QStringLiteral("auto.jpg - Нулевой размер изображения"));

class PhotoTest : public ModelTest
{
protected:
    void SetUp() override
    {
        ModelTest::SetUp();
        install.CopyPictures();
        z = std::make_unique<TZayavka>(log.get());
        v = new TVisitor(log.get(), z.get());
    }
    QString Base64Of(const QString& relative) const
    {
        const QByteArray bytes = ReadAll(install.Path(relative));
        // A missing picture must fail here: its expected text would be empty, and a failed read,
        // which also gives empty text, would then compare equal.
        EXPECT_FALSE(bytes.isEmpty()) << relative.toStdString();
        return QString::fromLatin1(bytes.toBase64());
    }
    // The one line a failed read logs, with the file name part of the path.
    void ExpectReadError(const QString& fileName)
    {
        const QList<TLoggedLine> lines = Logged();
        // The two lines are the read error and the size line, in that order. The assert guards the
        // indexing below, but it leaves only this helper; the calling test goes on.
        ASSERT_EQ(lines.size(), 2) << ::testing::PrintToString(lines);
        // The log drops the leading blank when the file name is empty.
        const QString prefix = (fileName + READ_ERROR).trimmed();
        EXPECT_TRUE(lines[0].Text.startsWith(prefix)) << lines[0].Text.toStdString();
        // Trimming also took the blank after the last dash, so one character more than the prefix
        // is just that blank. Anything longer means that a reason was logged.
        EXPECT_GT(lines[0].Text.size(), prefix.size() + 1); // the reason follows
        EXPECT_TRUE(lines[0].Attention);
        EXPECT_EQ(lines[1], ZERO_SIZE);
    }

    std::unique_ptr<TZayavka> z;
    TVisitor* v = nullptr;
};

struct TypeCase {
    // Lets GoogleTest name the vehicle type in a failure instead of dumping the bytes of the
    // struct.
    friend void PrintTo(const TypeCase& c, std::ostream* os) { *os << c.Type; }
    const char* Type;
    const char* File;
};

class PhotoByTypeTest : public PhotoTest, public ::testing::WithParamInterface<TypeCase>
{ };

TEST_P(PhotoByTypeTest, PicksTheTypesFile)
{
    TTransport t(log.get(), v);
    t.Type = QString::fromUtf8(GetParam().Type);
    EXPECT_EQ(t.GetPhotoBase64(true), Base64Of(QStringLiteral("icons/") + QString::fromUtf8(GetParam().File)));
    // Without the flag the type plays no part.
    EXPECT_EQ(t.GetPhotoBase64(false), Base64Of(QStringLiteral("auto.jpg")));
    // Successful reads, with or without the flag, log nothing.
    EXPECT_TRUE(Logged().isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Types, PhotoByTypeTest,
    ::testing::Values(TypeCase { "Легковой", "auto.jpg" }, TypeCase { "Велосипед / самокат", "bike.jpg" },
        TypeCase { "Автобус", "bus.jpg" }, TypeCase { "Мотоцикл / мопед", "motorbike.jpg" },
        TypeCase { "Спецтехника", "special.jpg" }, TypeCase { "Прицеп / полуприцеп", "trailer.jpg" },
        TypeCase { "Грузовой", "truck.jpg" }));

TEST_F(PhotoTest, StockPicturesAreDistinctJpegs)
{
    QSet<QByteArray> seen;
    for (const char* f : { "auto.jpg", "icons/auto.jpg", "icons/bike.jpg", "icons/bus.jpg", "icons/motorbike.jpg",
             "icons/special.jpg", "icons/trailer.jpg", "icons/truck.jpg" }) {
        const QByteArray bytes = ReadAll(install.Path(QString::fromLatin1(f)));
        // FF D8 FF is how a JPEG begins: the start-of-image marker and the first byte of the next
        // marker.
        EXPECT_TRUE(bytes.startsWith("\xFF\xD8\xFF")) << f;
        EXPECT_LT(bytes.size(), 20000) << f;
        seen.insert(bytes);
    }
    // Equal contents collapse in the set, so eight entries mean eight different pictures. The test
    // by type relies on it: were auto.jpg and icons/auto.jpg the same, "Легковой" could not show
    // whether the flag was obeyed.
    EXPECT_EQ(seen.size(), 8);
}

TEST_F(PhotoTest, UnknownTypeReadsTheFolderAndFails)
{
    // Near misses count as unknown: a lower-case first letter and a trailing blank are enough to
    // lose the match.
    for (const char* type : { "легковой", "Грузовой ", "", "Трактор" }) {
        capture->Clear();
        TTransport t(log.get(), v);
        t.Type = QString::fromUtf8(type);
        EXPECT_TRUE(t.GetPhotoStream(true).isEmpty()) << type;
        // ExpectReadError wants exactly two lines, so whatever the stream call logged is dropped
        // before the Base64 call.
        capture->Clear();
        EXPECT_TRUE(t.GetPhotoBase64(true).isEmpty()) << type;
        ExpectReadError(QString()); // the path names the folder: no file name
    }
}

TEST_F(PhotoTest, MissingDefaultPicture)
{
    QFile::remove(install.Path(QStringLiteral("auto.jpg")));
    TTransport t(log.get(), v);
    EXPECT_TRUE(t.GetPhotoBase64(false).isEmpty());
    ExpectReadError(QStringLiteral("auto.jpg"));
}

TEST_F(PhotoTest, MissingTypePictureStillNamesAutoInTheSizeLine)
{
    QFile::remove(install.Path(QStringLiteral("icons/truck.jpg")));
    TTransport t(log.get(), v);
    t.Type = QStringLiteral("Грузовой");
    EXPECT_TRUE(t.GetPhotoBase64(true).isEmpty());
    // The error line carries truck.jpg without its icons/ folder, while the size line after it
    // still says auto.jpg.
    ExpectReadError(QStringLiteral("truck.jpg"));
}

TEST_F(PhotoTest, EmptyPictureIsNotAnError)
{
    install.WriteFile(QStringLiteral("icons/bus.jpg"), QByteArray());
    TTransport t(log.get(), v);
    t.Type = QStringLiteral("Автобус");
    EXPECT_TRUE(t.GetPhotoStream(true).isEmpty());
    // The stream call accepts a file of zero bytes silently; the size line appears only once
    // GetPhotoBase64 is called.
    EXPECT_TRUE(Logged().isEmpty());
    EXPECT_TRUE(t.GetPhotoBase64(true).isEmpty());
    EXPECT_EQ(Logged(), QList<TLoggedLine> { ZERO_SIZE });
}

TEST_F(PhotoTest, Base64IsOneLineWithFill)
{
    struct Case {
        QByteArray Bytes;
        QString Want;
    };
    // Three bytes fill four characters; one byte leaves two fill signs and two bytes leave one. FB
    // FF BF splits into the six-bit values 62, 63, 62, 63, which are "+/+/" in the standard
    // alphabet. A hundred bytes give 136 characters, long enough to show a line break if the
    // encoder wrapped at 76.
    const Case cases[] = {
        { "abc", QStringLiteral("YWJj") },
        { "a", QStringLiteral("YQ==") },
        { "ab", QStringLiteral("YWI=") },
        { QByteArray("\xFB\xFF\xBF", 3), QStringLiteral("+/+/") },
        { QByteArray(100, 'x'), QString::fromLatin1(QByteArray(100, 'x').toBase64()) },
    };
    // One object serves all the cases, so each call has to read the file again; a picture kept
    // from the first call would fail the second case.
    TTransport t(log.get(), v);
    for (const Case& c : cases) {
        install.WriteFile(QStringLiteral("auto.jpg"), c.Bytes);
        const QString got = t.GetPhotoBase64(false);
        EXPECT_EQ(got, c.Want);
        EXPECT_FALSE(got.contains(u'\n'));
    }
    EXPECT_TRUE(Logged().isEmpty());
}

} // namespace
