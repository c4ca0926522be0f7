// The request, visitor and vehicle records: ownership, settings, document series and number.
#include "tests/common/model_fixture.h"

#include <QDateTime>
#include <QFile>

#include <cstdio>

namespace
{

using RecordsTest = ModelTest;

// Fixes who releases what: the request deletes its Visitors, each visitor deletes its Transports,
// and PTrailer is a plain link that nobody deletes through.
TEST_F(RecordsTest, VisitorsJoinTheirRequestAndAreReleasedWithIt)
{
    // Created on the heap so that the delete at the end runs the whole chain at a chosen point.
    auto* z = new TZayavka(log.get());
    auto* first = new TVisitor(log.get(), z);
    auto* second = new TVisitor(log.get(), z);
    // The constructor alone joins a visitor to the request, in order of creation. Adding it to the
    // list again by hand would have it released twice.
    ASSERT_EQ(z->Visitors, (QList<TVisitor*> { first, second }));
    EXPECT_EQ(first->Zayavka, z);
    EXPECT_EQ(first->LogManager, log.get());
    EXPECT_TRUE(first->Transports.isEmpty());

    // A truck with its trailer as a sibling record: the trailer link is borrowed.
    auto* truck = new TTransport(log.get(), first);
    // The trailer is reachable from three places, its visitor's list and two PTrailer links, but
    // only the list owns it.
    auto* trailer = new TTransport(log.get(), first);
    truck->PTrailer = trailer;
    first->Transports << truck << trailer;
    // A link across visitors is borrowed as well.
    auto* car = new TTransport(log.get(), second);
    // The trailer belongs to the first visitor, so it may already be gone when the second one is
    // released. A destructor that followed PTrailer would then touch freed memory.
    car->PTrailer = trailer;
    second->Transports << car;
    // An empty slot is skipped.
    second->Transports << nullptr;
    z->Visitors << nullptr;

    // The sanitizer build reports a double release or a leak here.
    delete z;
}

// Pins the starting values, so that a field left unset by a parser reads as empty rather than as
// garbage.
TEST_F(RecordsTest, NewRecordsAreEmpty)
{
    TZayavka z(log.get());
    TVisitor* v = new TVisitor(log.get(), &z);
    // A vehicle may live on the stack because its constructor only stores the visitor. Unlike a
    // visitor, it is not added to its owner's list; ownership passes when the caller appends it to
    // Transports.
    TTransport t(log.get(), v);
    EXPECT_EQ(z.ZeroDate, EncodeDate(1900, 1, 1));
    // Dates are day counts from 30 December 1899: the 31st is 1 and 1 January 1900 is 2. An unset
    // date is 0.0, so it is not equal to ZeroDate.
    EXPECT_EQ(z.ZeroDate, 2.0);
    EXPECT_EQ(z.AppDate, 0.0);
    EXPECT_EQ(z.PeriodOf, 0.0);
    EXPECT_TRUE(z.AppNo.isEmpty());
    EXPECT_EQ(v->DateOfBirth, 0.0);
    EXPECT_EQ(v->PassPeriodTo, 0.0);
    EXPECT_TRUE(v->LastName.isEmpty());
    EXPECT_EQ(t.Visitor, v);
    EXPECT_EQ(t.PTrailer, nullptr);
    EXPECT_EQ(t.PassPeriodOf, 0.0);
    EXPECT_TRUE(t.Number.isEmpty());
}

// One row: a settings file and the five values a new request must take from it.
struct SettingsCase {
    friend void PrintTo(const SettingsCase& c, std::ostream* os) { *os << c.Name; }
    const char* Name;
    const char* Ini; // nullptr: no settings file at all
    bool Normalize;
    bool DeleteQuotes;
    bool ToTerminal;
    bool FromZayavka;
    const char* TerminalInn;
};

class RequestSettingsTest : public ModelTest, public ::testing::WithParamInterface<SettingsCase>
{ };

TEST_P(RequestSettingsTest, ReadsTheRequestSection)
{
    const SettingsCase& c = GetParam();
    // Skipping the write leaves the installation without settings, a different case from a file
    // whose section is empty; both must give the same defaults.
    if (c.Ini)
        install.WriteIni(QString::fromUtf8(c.Ini));
    TZayavka z(log.get());
    EXPECT_EQ(z.NeedToNormalizeOrgName, c.Normalize);
    EXPECT_EQ(z.DeleteOrgNameQuotes, c.DeleteQuotes);
    EXPECT_EQ(z.TakeVisitorOrgForTerminal, c.ToTerminal);
    EXPECT_EQ(z.TakeVisitorOrgFromZayavka, c.FromZayavka);
    EXPECT_EQ(z.TerminalInn, QString::fromUtf8(c.TerminalInn));
}

// By default only the deletion of quotes is on. Any integer other than zero switches a setting on,
// as 7 and -1 show. Text that is not an integer is ignored and not taken as off, so
// delete_org_name_quotes=no still deletes quotes. The last row checks that each key counts only in
// its own section: inn under [zayavka] does not reach TerminalInn.
INSTANTIATE_TEST_SUITE_P(Cases, RequestSettingsTest,
    ::testing::Values(SettingsCase { "NoFile", nullptr, false, true, false, false, "" },
        SettingsCase { "EmptySection", "[zayavka]\n", false, true, false, false, "" },
        SettingsCase { "AllOn",
            "[zayavka]\nnormalize_org_name=1\ndelete_org_name_quotes=0\nvisitor_org_to_terminal=7\n"
            "visitor_org_from_zayavka=-1\n[terminal]\ninn=7701234567\n",
            true, false, true, true, "7701234567" },
        // Not an integer: the default stays.
        SettingsCase { "NotInteger", "[zayavka]\nnormalize_org_name=yes\ndelete_org_name_quotes=no\n", false, true,
            false, false, "" },
        SettingsCase { "OtherSectionIgnored", "[settings]\nnormalize_org_name=1\n[zayavka]\ninn=1\n", false, true,
            false, false, "" }),
    [](const auto& info) { return std::string(info.param.Name); });

// Both texts have the same length and are written moments apart, so size and time may not tell
// them apart; a file this young must be read again. The first request is checked after the second
// write to show that it keeps the values it was created with.
TEST_F(RecordsTest, SettingsAreReadForEveryRequest)
{
    install.WriteIni(QStringLiteral("[zayavka]\nnormalize_org_name=0\n"));
    TZayavka before(log.get());
    install.WriteIni(QStringLiteral("[zayavka]\nnormalize_org_name=1\n"));
    TZayavka after(log.get());
    EXPECT_FALSE(before.NeedToNormalizeOrgName);
    EXPECT_TRUE(after.NeedToNormalizeOrgName);
}

// A file older than a moment is parsed once and kept while its stamp holds:
// a change of the same size under an older time, or a file renamed over it
// with the same time, is still seen by the next request.
TEST_F(RecordsTest, KeptSettingsGiveWayToAnyChangeOfTheFile)
{
    const QString ini = install.IniPath();
    const QDateTime now = QDateTime::currentDateTime();
    // Times are counted from one fixed moment, so two calls with 7200 give exactly equal stamps.
    // The assertions leave only the lambda; the test itself goes on after such a failure.
    const auto setTime = [&](const QString& path, int secondsAgo) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        ASSERT_TRUE(file.setFileTime(now.addSecs(-secondsAgo), QFileDevice::FileModificationTime));
    };
    install.WriteIni(QStringLiteral("[zayavka]\nnormalize_org_name=0\n"));
    // An hour is old enough for the parsed settings to be kept.
    setTime(ini, 3600);
    EXPECT_FALSE(TZayavka(log.get()).NeedToNormalizeOrgName);
    // The repeat goes through the kept copy, so the changes below are made while one is in place.
    EXPECT_FALSE(TZayavka(log.get()).NeedToNormalizeOrgName);

    install.WriteIni(QStringLiteral("[zayavka]\nnormalize_org_name=1\n"));
    // The stamp moves backwards, so a check for a newer file would miss this change; the stamp has
    // to be compared for being different.
    setTime(ini, 7200);
    EXPECT_TRUE(TZayavka(log.get()).NeedToNormalizeOrgName);

    const QString other = ini + QStringLiteral(".new");
    QFile replacement(other);
    ASSERT_TRUE(replacement.open(QIODevice::WriteOnly));
    replacement.write("[zayavka]\nnormalize_org_name=0\n");
    // Closed before the stamp is set: data flushed later would set the modification time anew.
    replacement.close();
    setTime(other, 7200);
    // The replacement has the same size and time as the file it covers, so only the file's
    // identity differs. The C function is used because QFile::rename refuses to overwrite an
    // existing file.
    ASSERT_EQ(::rename(QFile::encodeName(other).constData(), QFile::encodeName(ini).constData()), 0);
    EXPECT_FALSE(TZayavka(log.get()).NeedToNormalizeOrgName);
}

// One row: the two country fields, the document text as it arrives, and the two parts expected
// from it.
struct DocumentCase {
    friend void PrintTo(const DocumentCase& c, std::ostream* os) { *os << c.Name; }
    const char* Name;
    const char* CodeofState;
    const char* Iso3;
    const char* DocumentNo;
    const char* Series;
    const char* Number;
};

class DocumentSplitTest : public ModelTest, public ::testing::WithParamInterface<DocumentCase>
{ };

TEST_P(DocumentSplitTest, SplitsSeriesAndNumber)
{
    const DocumentCase& c = GetParam();
    TZayavka z(log.get());
    TVisitor* v = new TVisitor(log.get(), &z);
    v->CodeofState = QString::fromUtf8(c.CodeofState);
    v->NationalityISO3 = QString::fromUtf8(c.Iso3);
    v->DocumentNo = QString::fromUtf8(c.DocumentNo);
    EXPECT_EQ(v->GetDocumentSeries(), QString::fromUtf8(c.Series));
    EXPECT_EQ(v->GetDocumentNumber(), QString::fromUtf8(c.Number));
    // Both getters work on a copy; the stored document text must stay as received.
    EXPECT_EQ(v->DocumentNo, QString::fromUtf8(c.DocumentNo));
}

// A document is Russian when the code is exactly 643 or the ISO3 exactly RUS. Then number signs
// and blanks are removed, the first four characters are the series and the rest is the number: "45
// 06 123456" gives 4506 and 123456. Other documents are split after two characters with nothing
// removed, so "AB 123" keeps its blank in the number. A text no longer than its series would be,
// such as "12 34" or "AB", goes whole into the number and the series stays empty.
INSTANTIATE_TEST_SUITE_P(Cases, DocumentSplitTest,
    ::testing::Values(DocumentCase { "RussianBlanks", "643", "", "45 06 123456", "4506", "123456" },
        DocumentCase { "RussianNumberSign", "643", "", "№ 4506123456", "4506", "123456" },
        DocumentCase { "RussianByIso3", "", "RUS", "45 06 №123456", "4506", "123456" },
        DocumentCase { "RussianShort", "643", "", "12 34", "", "1234" },
        DocumentCase { "RussianEmpty", "643", "", "", "", "" },
        // Cyrillic letters count as one character each, not as their UTF-8 bytes.
        DocumentCase { "RussianCyrillicSeries", "643", "", "IV-АБ 123456", "IV-А", "Б123456" },
        DocumentCase { "RussianOnlySignsAndBlanks", "643", "", " № № ", "", "" },
        DocumentCase { "ForeignLatin", "860", "", "AB1234567", "AB", "1234567" },
        DocumentCase { "ForeignKeepsBlank", "860", "", "AB 123", "AB", " 123" },
        DocumentCase { "ForeignTwoLetters", "860", "", "AB", "", "AB" },
        DocumentCase { "ForeignCyrillic", "112", "BLR", "МР3456789", "МР", "3456789" },
        DocumentCase { "ForeignNumberSignKept", "", "", "№ 123", "№ ", "123" },
        DocumentCase { "ForeignEmpty", "", "", "", "", "" },
        // Only the exact code marks a Russian document.
        DocumentCase { "CodeWithBlankIsForeign", "643 ", "rus", "45 06 123456", "45", " 06 123456" }),
    [](const auto& info) { return std::string(info.param.Name); });

} // namespace
