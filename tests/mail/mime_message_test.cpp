// Parsing fetched mail: decoded subjects and file names, dates, parts in order.
#include "mail/mime_message.h"

#include <gtest/gtest.h>

#include <QTimeZone>

namespace
{

// The subject bytes go into the header untouched, so a case can carry encoded words, a folded line
// or raw 8-bit text. The other headers are fixed: the date test relies on this Date, 10:15:30 at
// +03:00.
QByteArray WithSubject(const QByteArray& subject)
{
    return "From: a@example.org\r\nDate: Tue, 03 Jun 2025 10:15:30 +0300\r\nSubject: " + subject
        + "\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nbody\r\n";
}

// One row of the subject table. Name becomes the last part of the test's name, so it must be
// unique and made of letters, digits or underscores, or GoogleTest rejects the suite.
struct THeaderCase {
    const char* Name;
    QByteArray Raw;
    QString Expected;
};

class MimeSubjectTest : public ::testing::TestWithParam<THeaderCase>
{ };

TEST_P(MimeSubjectTest, DecodesTheSubject)
{
    TMimeMessage m;
    ASSERT_TRUE(m.Parse(WithSubject(GetParam().Raw)));
    EXPECT_EQ(m.Subject, GetParam().Expected);
}

// Together the cases fix how spaces and unlabelled bytes are treated. The space or fold between
// two adjacent encoded words is dropped, while a space next to plain text stays: "=?utf-8?Q?a?= b
// =?utf-8?Q?c?=" gives "a b c". Raw bytes with no declared charset are expected as UTF-8 when they
// form it and as windows-1251 otherwise.
const THeaderCase SUBJECTS[] = {
    { "Plain", "XML application", QStringLiteral("XML application") },
    // A base64 word ending in "=" followed by another word (lost by GMime 3.2.13).
    { "Base64WordEndingInPadding",
        "=?UTF-8?B?0JfQsNGP0LLQutCwINC90LAg0L/RgNC+0L/Rg9GB0Lo=?= =?UTF-8?B?IFhNTCBhcHBsaWNhdGlvbg==?=",
        QStringLiteral("Заявка на пропуск XML application") },
    // One character split across two words: the words are joined before decoding.
    { "CharacterSplitAcrossWords", "=?utf-8?B?0A==?= =?utf-8?B?nw==?=", QStringLiteral("П") },
    { "QuotedPrintableWindows1251", "=?windows-1251?Q?=C7=E0=FF=E2=EA=E0_=ED=E0?= XML application",
        QStringLiteral("Заявка на XML application") },
    { "FoldedWithPrefix", "Re: =?utf-8?B?0JfQsNGP0LLQutCw?=\r\n =?koi8-r?B?+sHR18vB?= XML application",
        QStringLiteral("Re: ЗаявкаЗаявка XML application") },
    { "TextBetweenWordsKept", "=?utf-8?Q?a?= b =?utf-8?Q?c?=", QStringLiteral("a b c") },
    { "Raw8BitUtf8", QStringLiteral("Заявка XML application").toUtf8(), QStringLiteral("Заявка XML application") },
    { "Raw8BitWindows1251", QByteArray("\xC7\xE0\xFF\xE2\xEA\xE0 XML application"),
        QStringLiteral("Заявка XML application") },
    { "MalformedWordLeftAsIs", "=?utf-8?X?abc?= XML application", QStringLiteral("=?utf-8?X?abc?= XML application") },
};
INSTANTIATE_TEST_SUITE_P(Subjects, MimeSubjectTest, ::testing::ValuesIn(SUBJECTS),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(MimeMessageTest, DateIsTheDateHeaderInLocalTime)
{
    TMimeMessage m;
    ASSERT_TRUE(m.Parse(WithSubject("x")));
    EXPECT_EQ(m.Date.timeSpec(), Qt::LocalTime);
    // 10:15:30 at +03:00 is 07:15:30 UTC. Comparing in UTC keeps the check independent of the zone
    // of the machine that runs it.
    EXPECT_EQ(m.Date.toUTC(), QDateTime(QDate(2025, 6, 3), QTime(7, 15, 30), QTimeZone::utc()));

    // The same object parses a message without a Date header, so a date left over from the first
    // parse would show up here as a valid one.
    ASSERT_TRUE(m.Parse("Subject: no date\r\n\r\nbody\r\n"));
    EXPECT_FALSE(m.Date.isValid());
    EXPECT_EQ(m.Subject, QStringLiteral("no date"));
}

TEST(MimeMessageTest, LeafPartsInOrderWithTypesNamesAndDecodedBytes)
{
    // The outer multipart holds an inner one with two texts, followed by two XML attachments. The
    // containers themselves are not listed, so four leaves are expected, in the order they stand
    // in the message.
    const QByteArray raw
        = "Subject: x\r\nMIME-Version: 1.0\r\n"
          "Content-Type: multipart/mixed; boundary=\"outer\"\r\n\r\n"
          "--outer\r\n"
          "Content-Type: multipart/alternative; boundary=\"inner\"\r\n\r\n"
          "--inner\r\n"
          "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
          "caf=C3=A9 =\r\nsoft\r\n"
          "--inner\r\n"
          "Content-Type: text/html\r\n\r\n<p>x</p>\r\n"
          "--inner--\r\n"
          "--outer\r\n"
          "Content-Type: Application/XML\r\n"
          "Content-Disposition: attachment; filename*=utf-8''%D0%97%D0%B0%D1%8F%D0%B2%D0%BA%D0%B0.xml\r\n"
          "Content-Transfer-Encoding: base64\r\n\r\n"
          "PGE+0Y88L2E+\r\n"
          "--outer\r\n"
          "Content-Type: application/xml; name=\"dir\\\\b.xml\"\r\n\r\n<b/>\r\n"
          "--outer--\r\n";
    TMimeMessage m;
    ASSERT_TRUE(m.Parse(raw));
    ASSERT_EQ(m.Parts.size(), 4);
    EXPECT_EQ(m.Parts[0].ContentType, QStringLiteral("text/plain"));
    // "=C3=A9" is one character in UTF-8, and "=" at the end of a line is a soft break that
    // disappears, which joins the two lines into "café soft". The line break before a boundary
    // belongs to the boundary and not to the data.
    EXPECT_EQ(m.Parts[0].Data, QStringLiteral("café soft").toUtf8());
    EXPECT_EQ(m.Parts[1].ContentType, QStringLiteral("text/html"));
    // The header says "Application/XML"; the type is expected in lower case, so callers can
    // compare it directly.
    EXPECT_EQ(m.Parts[2].ContentType, QStringLiteral("application/xml"));
    EXPECT_EQ(m.Parts[2].FileName, QStringLiteral("Заявка.xml"));
    EXPECT_EQ(m.Parts[2].Data, QStringLiteral("<a>я</a>").toUtf8());
    // The C++ literal puts two backslashes into the header, where the first escapes the second
    // within the quoted string. One remains in the name, and the "dir" in front of it is kept.
    EXPECT_EQ(m.Parts[3].FileName, QStringLiteral("dir\\b.xml"));
    EXPECT_EQ(m.Parts[3].Data, QByteArray("<b/>"));
}

TEST(MimeMessageTest, FileNamesWithEncodedWords)
{
    // Each Header is placed among the headers of a message with a single part. The last case has a
    // disposition without a file name and expects an empty string.
    struct {
        QByteArray Header;
        QString Expected;
    } cases[] = {
        // Padding at the end of the first word, as in the subject case.
        { "Content-Disposition: attachment;\r\n filename=\"=?UTF-8?B?0JfQsNGP0LLQutCwIOKEljE=?= "
          "=?UTF-8?B?INC+0YIgMyDQuNGO0L3Rjy54bWw=?=\"",
            QStringLiteral("Заявка №1 от 3 июня.xml") },
        { "Content-Disposition: attachment; filename=\"=?windows-1251?Q?=C7=E0=FF=E2=EA=E0?=.xml\"",
            QStringLiteral("Заявка.xml") },
        { "Content-Disposition: attachment; filename=plain.xml", QStringLiteral("plain.xml") },
        { "Content-Disposition: attachment", QString() },
    };
    for (const auto& c : cases) {
        const QByteArray raw
            = "Subject: x\r\nMIME-Version: 1.0\r\nContent-Type: application/xml\r\n" + c.Header + "\r\n\r\n<a/>\r\n";
        TMimeMessage m;
        ASSERT_TRUE(m.Parse(raw));
        ASSERT_EQ(m.Parts.size(), 1) << c.Header.constData();
        EXPECT_EQ(m.Parts[0].ContentType, QStringLiteral("application/xml"));
        EXPECT_EQ(m.Parts[0].FileName, c.Expected) << c.Header.constData();
    }
}

TEST(MimeMessageTest, ParseReplacesThePreviousMessage)
{
    TMimeMessage m;
    ASSERT_TRUE(m.Parse(
        "Subject: first\r\nDate: Tue, 03 Jun 2025 10:15:30 +0000\r\nContent-Type: application/xml\r\n\r\n<a/>\r\n"));
    ASSERT_EQ(m.Parts.size(), 1);
    // The result is not checked, since only the state left behind matters here: nothing of the
    // first message may remain.
    m.Parse(QByteArray());
    EXPECT_TRUE(m.Subject.isEmpty());
    EXPECT_FALSE(m.Date.isValid());
    // Both outcomes for empty input are accepted, no part at all or one part without data.
    EXPECT_TRUE(m.Parts.size() <= 1 && (m.Parts.isEmpty() || m.Parts[0].Data.isEmpty()));
}

} // namespace
