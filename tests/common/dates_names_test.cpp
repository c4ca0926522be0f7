// Visitor dates and the visitor's name line.
#include "tests/common/model_fixture.h"

namespace
{

// Checks how a request turns the text of a visitor's date into a day number and what it logs when
// it cannot. Convert feeds a text to the request with the fixture's visitor and name flag, and the
// table test compares the number, the lines and the flag. The flag ties calls together: the first
// problem writes the visitor's name line and sets it, and later ones add only their own line. The
// last test loads a whole XML request to see the order of lines across visitors.
const QString FIO = QStringLiteral("Фамилия Имя Отчество");

class VisitorDateTest : public ModelTest
{
protected:
    void SetUp() override
    {
        ModelTest::SetUp();
        z = std::make_unique<TZayavka>(log.get());
        v = new TVisitor(log.get(), z.get());
        v->LastName = QStringLiteral("Фамилия");
        v->FirstName = QStringLiteral("Имя");
        v->MiddleName = QStringLiteral("Отчество");
    }
    // Passes fioLogged by reference, so repeated calls in one test share it and the name line
    // comes once. The Russian words fit both messages: they follow "Дата" in the missing-date line
    // and "Ошибка чтения даты" in the error line.
    TDate Convert(const QString& text, bool reportMissing)
    {
        return z->GetDateFromStr(
            text, v, fioLogged, QStringLiteral("рождения посетителя"), reportMissing, RequestDateFormat());
    }

    std::unique_ptr<TZayavka> z;
    TVisitor* v = nullptr;
    bool fioLogged = false;
};

struct DateCase {
    // GoogleTest finds this by argument-dependent lookup and shows the case name in a failure
    // instead of the raw bytes of the struct.
    friend void PrintTo(const DateCase& c, std::ostream* os) { *os << c.Name; }
    std::string Name;
    QString Text;
    bool ReportMissing;
    TDateTime Want;
    QList<TLoggedLine> Lines;
};

class VisitorDateCaseTest : public VisitorDateTest, public ::testing::WithParamInterface<DateCase>
{ };

TEST_P(VisitorDateCaseTest, ConvertsOrReports)
{
    const DateCase& c = GetParam();
    EXPECT_DOUBLE_EQ(Convert(c.Text, c.ReportMissing), c.Want);
    const QList<TLoggedLine> lines = Logged();
    ASSERT_EQ(lines.size(), c.Lines.size()) << ::testing::PrintToString(lines);
    for (qsizetype i = 0; i < lines.size(); ++i) {
        EXPECT_TRUE(lines[i].Text.startsWith(c.Lines[i].Text)) << lines[i].Text.toStdString();
        EXPECT_EQ(lines[i].Attention, c.Lines[i].Attention) << lines[i].Text.toStdString();
    }
    // In this table a case either logs nothing or starts with the name line, so the flag must be
    // set exactly when lines are expected.
    EXPECT_EQ(fioLogged, !c.Lines.isEmpty());
}

const TDate k1985 = EncodeDate(1985, 7, 4);
// Day numbers count from 30 December 1899, so 2.0 is 1 January 1900, the value a missing or
// unreadable date gets.
const TDate ZERO_DATE = 2.0;
const QString MISSING_TEXT = QStringLiteral("Дата рождения посетителя не задана");
// The converter's wording follows the dash.
const QString DATE_ERROR = QStringLiteral("Ошибка чтения даты рождения посетителя - '");

// The time is a fraction of a day: 10:15 is 615 minutes, so 615 / 1440 is added to the day. The
// report flag matters only for a missing text; a malformed one is logged even when the flag is
// false, as in Dotted. 1985-02-29 fails because 1985 is no leap year. The last argument makes Name
// the test's suffix, so names must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, VisitorDateCaseTest,
    ::testing::Values(DateCase { "Date", "1985-07-04", true, k1985, {} },
        DateCase { "DateAndMinutes", "1985-07-04 10:15", true, k1985 + (10 * 60 + 15) / 1440.0, {} },
        DateCase { "DateAndSeconds", "2021-03-15 08:30:45", false,
            EncodeDate(2021, 3, 15) + (8 * 3600 + 30 * 60 + 45) / 86400.0, {} },
        DateCase { "EmptyNotReported", "", false, ZERO_DATE, {} },
        DateCase { "EmptyReported", "", true, ZERO_DATE, { Info(FIO), Info(MISSING_TEXT) } },
        DateCase { "NullReported", "null", true, ZERO_DATE, { Info(FIO), Info(MISSING_TEXT) } },
        DateCase { "NullNotReported", "null", false, ZERO_DATE, {} },
        // Only the lower-case word means "missing"; anything else is a conversion error.
        DateCase { "NullInCapitals", "NULL", false, ZERO_DATE, { Info(FIO), Attn(DATE_ERROR) } },
        DateCase { "Dotted", "04.07.1985", false, ZERO_DATE, { Info(FIO), Attn(DATE_ERROR) } },
        DateCase { "LetterT", "2021-03-15T08:30:00", true, ZERO_DATE, { Info(FIO), Attn(DATE_ERROR) } },
        DateCase { "NoSuchDay", "1985-02-29", true, ZERO_DATE, { Info(FIO), Attn(DATE_ERROR) } },
        DateCase { "NoSuchHour", "1985-07-04 24:00", true, ZERO_DATE, { Info(FIO), Attn(DATE_ERROR) } },
        DateCase { "TrailingJunk", "1985-07-04 10:15 UTC", true, ZERO_DATE, { Info(FIO), Attn(DATE_ERROR) } },
        DateCase { "SlashSeparated", "1985/07/04", true, ZERO_DATE, { Info(FIO), Attn(DATE_ERROR) } },
        DateCase { "Words", "вчера", true, ZERO_DATE, { Info(FIO), Attn(DATE_ERROR) } },
        DateCase { "ShortParts", "1985-7-4 9:5", true, k1985 + (9 * 60 + 5) / 1440.0, {} },
        DateCase { "ThreeDigitMonth", "1985-007-04", true, ZERO_DATE, { Info(FIO), Attn(DATE_ERROR) } },
        DateCase { "EmptyPart", "1985--04", true, ZERO_DATE, { Info(FIO), Attn(DATE_ERROR) } },
        DateCase { "SignedDay", "1985-07-+4", true, ZERO_DATE, { Info(FIO), Attn(DATE_ERROR) } },
        DateCase { "ArabicIndicDigits", "1985-07-\u0660\u0664", true, ZERO_DATE, { Info(FIO), Attn(DATE_ERROR) } },
        DateCase { "ThreeDigitMinute", "1985-07-04 10:150", true, ZERO_DATE, { Info(FIO), Attn(DATE_ERROR) } },
        // A part may end in one line feed (the digit rule has always allowed it); a CR may not.
        DateCase { "DigitsThenLineFeed", "1985-07-4\n 10:15", true, k1985 + (10 * 60 + 15) / 1440.0, {} },
        DateCase { "DigitsThenCarriageReturn", "1985-07-4\r 10:15", true, ZERO_DATE, { Info(FIO), Attn(DATE_ERROR) } }),
    [](const auto& info) { return info.param.Name; });

TEST_F(VisitorDateTest, NameLineOncePerFlag)
{
    // Two failed conversions and a direct call share one flag, so the name appears once: three
    // lines, where a name each time would give five.
    Convert(QString(), true);
    Convert(QStringLiteral("04.07.1985"), true);
    z->OutputFIO(v, fioLogged);
    const QList<TLoggedLine> lines = Logged();
    ASSERT_EQ(lines.size(), 3) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0], Info(FIO));
    EXPECT_EQ(lines[1], Info(MISSING_TEXT));
    EXPECT_TRUE(lines[2].Text.startsWith(DATE_ERROR));
}

TEST_F(VisitorDateTest, NameLineIsTrimmed)
{
    v->LastName = QStringLiteral("  Smith");
    v->FirstName = QString();
    v->MiddleName = QStringLiteral("\t");
    z->OutputFIO(v, fioLogged);
    // Needs a flag of its own: fioLogged is already true after the call above and would suppress
    // the line.
    auto* nameless = new TVisitor(log.get(), z.get());
    bool otherFlag = false;
    z->OutputFIO(nameless, otherFlag);
    // A visitor without a name gives an empty line (a block separator in the log).
    EXPECT_EQ(Logged(), (QList<TLoggedLine> { Info("Smith"), Info("") }));
    EXPECT_TRUE(otherFlag);
}

TEST_F(ModelTest, ReaderNamesEachVisitorBeforeItsProblems)
{
    // The first visitor has no birth date element, month 13 in the issue date, an empty expiry
    // date and a pass date that is no date; the second has the word null as birth date and a valid
    // issue date.
    const QByteArray doc
        = "<Z><PeriodOf>2021-03-15</PeriodOf><PeriodTo>2021-03-20</PeriodTo><AppDate>2021-03-15</AppDate>"
          "<Visitors>"
          "<V><LastName>Фамилия</LastName><FirstName>Имя</FirstName><MiddleName>Отчество</MiddleName>"
          "<DateOfIssue>2010-13-01</DateOfIssue><DateOfExpire></DateOfExpire>"
          "<PassIssued>x</PassIssued></V>"
          "<V><LastName>Иванов</LastName><DateOfBirth>null</DateOfBirth>"
          "<DateOfIssue>2010-01-01</DateOfIssue></V>"
          "</Visitors></Z>";
    TZayavka z(log.get());
    ASSERT_TRUE(z.LoadFromXML(QStringLiteral("a.xml"), QString::fromUtf8(doc), false));
    const QList<TLoggedLine> lines = Logged();
    // The second visitor's missing birth date is only counted: one line per request, not per visitor.
    ASSERT_EQ(lines.size(), 5) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0], Info(FIO));
    EXPECT_EQ(lines[1], Info(QStringLiteral("Дата рождения посетителя не задана")));
    EXPECT_TRUE(lines[2].Text.startsWith(QStringLiteral("Ошибка чтения даты выдачи документа посетителя - ")));
    EXPECT_TRUE(lines[2].Attention);
    EXPECT_TRUE(lines[3].Text.startsWith(QStringLiteral("Ошибка чтения даты выдачи личного пропуска - ")));
    EXPECT_EQ(lines[4], Info(QStringLiteral("Дата рождения посетителя не задана у посетителей: 2")));
    // Malformed or empty, a date that cannot be read leaves ZeroDate; the empty expiry date does
    // so without a line.
    EXPECT_EQ(z.Visitors[0]->DateOfIssue, z.ZeroDate);
    EXPECT_EQ(z.Visitors[0]->DateOfExpire, z.ZeroDate);
    EXPECT_EQ(z.Visitors[0]->PassIssued, z.ZeroDate);
}

} // namespace
