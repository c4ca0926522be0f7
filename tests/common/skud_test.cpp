// The adapter base: the data folder, the decoding of visitors' photographs and
// what a request's result says about an error.
#include "common/log_manager.h"
#include "common/skud.h"
#include "platform/error_names.h"
#include "platform/errors.h"
#include "tests/support/test_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

namespace
{

class TTestSkud : public TSkud
{
public:
    using TSkud::TSkud;
    TRequestResult Execute(TZayavka*) override { return TRequestResult::Refused(QString()); }
};

// The fixed opening of the log line for a failed decoding. The decoding test checks this start and
// the error class at the end separately, so the wording between them may vary.
const QString BASE64_ERROR = QStringLiteral("Ошибка преобразования фотографии посетителя из Base64 в поток - ");

class SkudTest : public ::testing::Test
{
protected:
    // The order of these three members matters: Capture is built on Log, so Log must come first,
    // and destruction runs in reverse, so Install outlasts both. Each test gets a fresh set.
    TTestInstall Install { QString() };
    TLogManager Log;
    TLogCapture Capture { Log };
};

TEST_F(SkudTest, DataFolderIsCreatedOnceAndKept)
{
    {
        // Constructing the adapter is what creates the folder; the test makes none itself.
        TTestSkud skud(&Log);
        EXPECT_EQ(skud.DataPath, Install.Dir() + "data");
        EXPECT_TRUE(QFileInfo(skud.DataPath).isDir());
    }
    // Written between two constructions, so the file survives only if the second constructor
    // accepts an existing folder without emptying or recreating it.
    Install.WriteFile("data/keep.txt", "x");
    TTestSkud again(&Log);
    EXPECT_TRUE(QFile::exists(Install.Path("data/keep.txt")));
    EXPECT_TRUE(Capture.Lines().isEmpty());
}

TEST_F(SkudTest, DataFolderProblemsAreIgnoredSilently)
{
    // a link to a folder counts as the folder
    QDir().mkpath(Install.Path("elsewhere"));
    // An assertion, because without the link the constructor would meet a missing folder and the
    // check below would fail for an unrelated reason.
    ASSERT_TRUE(QFile::link(Install.Path("elsewhere"), Install.Path("data")));
    {
        TTestSkud skud(&Log);
    }
    // The link itself must remain, not be replaced by a real folder.
    EXPECT_TRUE(QFileInfo(Install.Path("data")).isSymLink());

    // a file in the way: no folder, no log line, no failure
    QFile::remove(Install.Path("data"));
    // The link had to go first, since its name is needed here for a plain file.
    Install.WriteFile("data", "not a folder");
    // An exception from this constructor would fail the test, so reaching the next lines is part
    // of the check.
    TTestSkud skud(&Log);
    EXPECT_FALSE(QFileInfo(Install.Path("data")).isDir());
    EXPECT_TRUE(Capture.Lines().isEmpty());
}

TEST(SkudPrefix, DataUrlHeadersAreCutOnlyAtTheStart)
{
    // The JPEG header is tried first, then the PNG one, each cut at most once. JPEG followed by
    // PNG therefore loses both, while PNG followed by JPEG loses only the PNG header and keeps
    // "data:image/jpeg;base64,QUJD". Matching is case-sensitive, so "Data:" stays.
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
    // Groups are counted after blanks are dropped: "QUJD\r\nRA==\n" leaves eight characters, QUJD
    // giving ABC and RA== giving D. "Q===" has four characters but only six bits of data, too few
    // for a byte. A header at the end is not cut, so its colon makes the text invalid.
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
        // Each row starts with an empty capture, so the line count below belongs to that row
        // alone.
        Capture.Clear();
        TTestSkud skud(&Log);
        // The existing content shows that decoding appends; on failure Bytes is empty and the
        // stream must still be exactly "pre".
        QByteArray stream("pre");
        EXPECT_EQ(skud.PhotoBase64ToStream(c.Text, &stream), c.Ok) << c.Text.toStdString();
        EXPECT_EQ(stream, "pre" + c.Bytes) << c.Text.toStdString(); // appended, nothing on failure
        // Failure gives an empty array here, the same as empty input, so only the log line tells
        // the two apart.
        EXPECT_EQ(skud.PhotoBase64ToByteArray(c.Text), c.Bytes) << c.Text.toStdString();
        const auto lines = Capture.Lines();
        if (c.Ok) {
            EXPECT_TRUE(lines.isEmpty()) << c.Text.toStdString();
        } else {
            // Both decoding calls above log their own failure, hence two lines. An assertion
            // guards the indexing that follows.
            ASSERT_EQ(lines.size(), 2) << c.Text.toStdString(); // once per call
            EXPECT_TRUE(lines[0].Attention);
            EXPECT_TRUE(lines[0].Text.startsWith(BASE64_ERROR)) << lines[0].Text.toStdString();
            EXPECT_TRUE(lines[0].Text.endsWith("(EEncodingError)")) << lines[0].Text.toStdString();
        }
    }
}

// Which errors end a round (the connection, the token) and which only leave
// their request for a later try: decided by the error's kind, never its name.
TEST(RequestResult, ErrorsAreClassifiedByTheirKind)
{
    // Connection and Token scopes end the round; Request scope leaves it running. A new error
    // class needs a row here with both its kind and its scope.
    const struct {
        QString className;
        TErrorKind kind;
        TRetryScope scope;
    } cases[] = {
        { E_SOAP_HTTP_EXCEPTION, TErrorKind::Transport, TRetryScope::Connection },
        { E_HTTP_ERROR, TErrorKind::Transport, TRetryScope::Connection },
        { E_IMAP_ERROR, TErrorKind::Transport, TRetryScope::Connection },
        { E_WSDL_ERROR, TErrorKind::Wsdl, TRetryScope::Connection },
        { E_ABORTED, TErrorKind::Aborted, TRetryScope::Connection },
        { E_NO_TOKEN, TErrorKind::NoToken, TRetryScope::Token },
        { E_TOKEN_REFUSED, TErrorKind::TokenRefused, TRetryScope::Token },
        { E_SOAP_FAULT, TErrorKind::Fault, TRetryScope::Request },
        { E_SOAP_RESPONSE_ERROR, TErrorKind::Response, TRetryScope::Request },
        { E_SOAP_REQUEST_ERROR, TErrorKind::Request, TRetryScope::Request },
        { E_CONVERT_ERROR, TErrorKind::Data, TRetryScope::Request },
        { E_DOM_PARSE_ERROR, TErrorKind::Data, TRetryScope::Request },
        { E_ENCODING_ERROR, TErrorKind::Data, TRetryScope::Request },
        { E_F_CREATE_ERROR, TErrorKind::File, TRetryScope::Request },
        { E_WRITE_ERROR, TErrorKind::File, TRetryScope::Request },
        { E_INI_FILE_EXCEPTION, TErrorKind::Settings, TRetryScope::Request },
        { E_INTF_CAST_ERROR, TErrorKind::Other, TRetryScope::Request },
        { QStringLiteral("Exception"), TErrorKind::Other, TRetryScope::Request },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.className.toStdString());
        // No kind is passed, so the error has to derive it from the class name.
        const EError error(QStringLiteral("Текст"), c.className);
        EXPECT_EQ(error.Kind(), c.kind);
        const TRequestResult result = TRequestResult::Failed(error);
        // The error text is the message followed by the class name in brackets, such as "Текст
        // (EEncodingError)" for an encoding error.
        EXPECT_EQ(result, TRequestResult::Retry(c.scope, "Текст (" + c.className + ")", c.kind));
        EXPECT_FALSE(result.HasVerdict());
        EXPECT_EQ(result.EndsRound(), c.scope != TRetryScope::Request);
        // The reason stays empty because a failure is no verdict; its text is read through
        // Error().
        EXPECT_TRUE(result.Reason().isEmpty());
    }

    // A kind given outright wins over the name; errors not ours have kinds too.
    EXPECT_EQ(TRequestResult::Failed(EError("x", E_SOAP_FAULT, TErrorKind::Aborted)).Scope(), TRetryScope::Connection);
    // This class derives from std::runtime_error, yet must be classed as File, so the more
    // specific type has to be recognised before any general fallback.
    const std::filesystem::filesystem_error fileError("copy", std::make_error_code(std::errc::permission_denied));
    EXPECT_EQ(ExceptionKind(fileError), TErrorKind::File);
    // A plain standard exception costs only its own request, and its type name takes the place of
    // the class name in the text.
    const TRequestResult other = TRequestResult::Failed(std::runtime_error("boom"));
    EXPECT_EQ(other.Scope(), TRetryScope::Request);
    EXPECT_EQ(other.Error(), "boom (std::runtime_error)");

    // Verdicts carry no error and end nothing.
    for (const TRequestResult& verdict : { TRequestResult::Done(), TRequestResult::Refused("Причина") }) {
        // A refusal counts as a verdict just as success does, so neither asks for a retry.
        EXPECT_TRUE(verdict.HasVerdict());
        EXPECT_FALSE(verdict.EndsRound());
        EXPECT_TRUE(verdict.Error().isEmpty());
    }
    EXPECT_EQ(TRequestResult::Refused("Причина").Reason(), "Причина");
}

} // namespace
