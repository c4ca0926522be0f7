// Organisation names: preparation, normalisation and the visitor's organisation.
#include "tests/common/model_fixture.h"

namespace
{

// One table row: the legal subject and raw name go in, the two switches are passed as plain
// arguments rather than read from settings, and Want is the exact result, blanks included. Name
// becomes the test's suffix, so it must be unique in the table and hold only letters, digits and
// underscores.
struct OrgNameCase {
    friend void PrintTo(const OrgNameCase& c, std::ostream* os) { *os << c.Name; }
    std::string Name;
    QString Subject;
    QString OrgName;
    bool DeleteQuotes;
    bool Normalize;
    QString Want;
};

// The request's own sequence: prepare, then normalise when it is on.
class OrgNameTest : public ::testing::TestWithParam<OrgNameCase>
{ };

// Calls the two free functions directly, with no request and no settings file, so a failing row
// points at the wording rules and not at how the switches were read.
TEST_P(OrgNameTest, PreparesAndNormalises)
{
    const OrgNameCase& c = GetParam();
    QString name = c.OrgName;
    // Edits the name in place: legal forms are shortened, quotes are dropped or made straight, and
    // the ИП marker is added for that subject.
    PrepareOrgName(c.Subject, name, c.DeleteQuotes);
    // Normalising works on the prepared text, so the order matters. In OooNormalised the full form
    // first becomes "ООО Ромашка", and only then does moving the first word behind the rest give
    // "Ромашка ООО".
    if (c.Normalize)
        name = NormalizeOrgName(c.Subject, name, c.DeleteQuotes);
    EXPECT_EQ(name, c.Want);
}

// Carries angle quotes on purpose: rows that keep quotes expect them as straight ones, rows that
// delete them expect none.
const QString OOO = QStringLiteral("ОБЩЕСТВО С ОГРАНИЧЕННОЙ ОТВЕТСТВЕННОСТЬЮ «Ромашка»");

// The long forms contain the short one: replacing "АКЦИОНЕРНОЕ ОБЩЕСТВО" first would leave
// "ЗАКРЫТОЕ АО Нива", which the Zao and Pao rows would catch. With quotes kept, normalising splits
// at the first quote, so "ООО "Ромашка"" becomes ""Ромашка" ООО"; a name without quotes gets them
// round everything after its first word. One word or an empty name comes back unchanged. The
// ORG_SUBJ_GKO row has normalising on, yet only its legal form is shortened and its word order
// stays.
INSTANTIATE_TEST_SUITE_P(Cases, OrgNameTest,
    ::testing::Values(OrgNameCase { "OooDefault", ORG_SUBJ_UL, OOO, true, false, QStringLiteral("ООО Ромашка") },
        OrgNameCase { "OooQuotesKept", ORG_SUBJ_UL, OOO, false, false, QStringLiteral("ООО \"Ромашка\"") },
        OrgNameCase { "OooQuotesKeptNormalised", ORG_SUBJ_UL, OOO, false, true, QStringLiteral("\"Ромашка\" ООО") },
        OrgNameCase { "OooNormalised", ORG_SUBJ_UL, OOO, true, true, QStringLiteral("Ромашка ООО") },
        OrgNameCase { "Zao", ORG_SUBJ_UL, QStringLiteral("ЗАКРЫТОЕ АКЦИОНЕРНОЕ ОБЩЕСТВО Нива"), true, false,
            QStringLiteral("ЗАО Нива") },
        OrgNameCase { "Pao", ORG_SUBJ_UL, QStringLiteral("ПУБЛИЧНОЕ АКЦИОНЕРНОЕ ОБЩЕСТВО Нива"), true, false,
            QStringLiteral("ПАО Нива") },
        OrgNameCase {
            "Ao", ORG_SUBJ_UL, QStringLiteral("АКЦИОНЕРНОЕ ОБЩЕСТВО Нива"), true, false, QStringLiteral("АО Нива") },
        OrgNameCase { "EveryOccurrence", ORG_SUBJ_UL,
            QStringLiteral("АКЦИОНЕРНОЕ ОБЩЕСТВО Нива, филиал АКЦИОНЕРНОЕ ОБЩЕСТВО Поле"), true, false,
            QStringLiteral("АО Нива, филиал АО Поле") },
        OrgNameCase { "MixedCaseKept", ORG_SUBJ_UL, QStringLiteral("Общество с ограниченной ответственностью Ромашка"),
            true, false, QStringLiteral("Общество с ограниченной ответственностью Ромашка") },
        OrgNameCase { "QuoteEntity", ORG_SUBJ_UL, QStringLiteral("ООО &quot;Ромашка&quot;"), false, false,
            QStringLiteral("ООО \"Ромашка\"") },
        OrgNameCase { "QuoteEntityDeleted", ORG_SUBJ_UL, QStringLiteral("ООО &quot;Ромашка&quot;"), true, false,
            QStringLiteral("ООО Ромашка") },
        OrgNameCase {
            "IpDefault", ORG_SUBJ_IP, QStringLiteral("Фамилия Имя"), true, false, QStringLiteral("Фамилия Имя ИП") },
        OrgNameCase { "IpQuotesKept", ORG_SUBJ_IP, QStringLiteral("Фамилия Имя Отчество"), false, false,
            QStringLiteral("\"Фамилия Имя Отчество\" ИП") },
        // Normalising moves the first word behind the rest, marker included.
        OrgNameCase {
            "IpNormalised", ORG_SUBJ_IP, QStringLiteral("Фамилия Имя"), true, true, QStringLiteral("Имя ИП Фамилия") },
        OrgNameCase { "IpQuotedNormalised", ORG_SUBJ_IP, QStringLiteral("Фамилия Имя"), false, true,
            QStringLiteral("\"Фамилия Имя\" ИП ") },
        // Nothing before the first quote: the result ends in one blank.
        OrgNameCase { "QuoteFirst", ORG_SUBJ_UL, QStringLiteral("\"Ромашка\" ООО"), false, true,
            QStringLiteral("\"Ромашка\" ООО ") },
        OrgNameCase { "PrefixTrimmed", ORG_SUBJ_UL, QStringLiteral(" ООО\t«Ромашка»"), false, true,
            QStringLiteral("\"Ромашка\" ООО") },
        OrgNameCase {
            "NoLegalForm", ORG_SUBJ_UL, QStringLiteral("Ромашка Плюс"), true, true, QStringLiteral("Плюс Ромашка") },
        OrgNameCase { "NoLegalFormQuotesKept", ORG_SUBJ_UL, QStringLiteral("Ромашка Плюс"), false, true,
            QStringLiteral("\"Плюс\" Ромашка") },
        OrgNameCase { "OneWord", ORG_SUBJ_UL, QStringLiteral("Ромашка"), true, true, QStringLiteral("Ромашка") },
        OrgNameCase { "Empty", ORG_SUBJ_UL, QString(), true, true, QString() },
        OrgNameCase { "GkoPreparedNotReworded", ORG_SUBJ_GKO, QStringLiteral("АКЦИОНЕРНОЕ ОБЩЕСТВО «Порт»"), true, true,
            QStringLiteral("АО Порт") },
        OrgNameCase { "OtherSubjectPlain", QStringLiteral("Физическое лицо"), QStringLiteral("Фамилия Имя"), true,
            false, QStringLiteral("Фамилия Имя") }),
    [](const auto& info) { return info.param.Name; });

// One row: the settings text, what the visitor's record says about its organisation, and the four
// fields expected after the decision.
struct VisitorOrgCase {
    friend void PrintTo(const VisitorOrgCase& c, std::ostream* os) { *os << c.Name; }
    std::string Name;
    // Settings text as UTF-8. An empty string still writes a file, so those rows run on the
    // defaults.
    const char* Ini;
    QString VisitorOrg;
    QString VisitorInn;
    // Expected visitor organisation
    QString WantSubj, WantName, WantInn, WantId;
};

// The fixture already derives from testing::Test, so the parameter comes through
// WithParamInterface; TestWithParam would bring in a second Test base.
class VisitorOrgTest : public ModelTest, public ::testing::WithParamInterface<VisitorOrgCase>
{ };

TEST_P(VisitorOrgTest, DecidesWhoseOrganisation)
{
    const VisitorOrgCase& c = GetParam();
    install.WriteIni(QString::fromUtf8(c.Ini));
    TZayavka z(log.get());
    // The request's organisation shares no value with the visitor's in the table, so the result
    // shows whose was taken. The id 42 exists only on the request: rows where the visitor keeps
    // their own organisation expect an empty id.
    z.OrgSubj = ORG_SUBJ_UL;
    z.OrgName = QStringLiteral("ООО Порт");
    z.OrgInn = QStringLiteral("7800000001");
    z.OrgId = QStringLiteral("42");
    // The constructor puts the visitor into the request's list and the request releases it, so
    // there is no delete here.
    TVisitor* v = new TVisitor(log.get(), &z);
    v->OrgName = c.VisitorOrg;
    v->OrgInn = c.VisitorInn;
    // Reads the visitor's name and INN and writes the decision back over the same fields, which is
    // why the inputs must be set before this call.
    z.UpdateVisitorOrg(v);
    EXPECT_EQ(v->OrgSubj, c.WantSubj);
    EXPECT_EQ(v->OrgName, c.WantName);
    EXPECT_EQ(v->OrgInn, c.WantInn);
    EXPECT_EQ(v->OrgId, c.WantId);
    // Choosing either organisation is ordinary work and must not write to the log.
    EXPECT_TRUE(Logged().isEmpty());
}

const QString ROMASHKA = QStringLiteral("ООО «Ромашка»");

// A name that is empty, "-" or "." means the visitor gave none, and the request's organisation is
// taken whole; the Empty row shows that a twelve-digit INN does not change that. Otherwise the
// INN's length picks the subject: twelve digits give ORG_SUBJ_IP, ten digits or none give
// ORG_SUBJ_UL. The ToTerminal rows differ only in the [terminal] inn, which is compared with the
// request's 7800000001.
INSTANTIATE_TEST_SUITE_P(Cases, VisitorOrgTest,
    ::testing::Values(
        VisitorOrgCase { "OwnByDefault", "", ROMASHKA, "7812345678", ORG_SUBJ_UL, "ООО Ромашка", "7812345678", "" },
        VisitorOrgCase { "OwnWithoutInn", "", ROMASHKA, "", ORG_SUBJ_UL, "ООО Ромашка", "", "" },
        VisitorOrgCase { "TwelveDigitsIsIp", "", "Фамилия Имя Отчество", "781234567890", ORG_SUBJ_IP,
            "Фамилия Имя Отчество ИП", "781234567890", "" },
        VisitorOrgCase { "TwelveDigitsQuotesKept", "[zayavka]\ndelete_org_name_quotes=0\n", "Фамилия Имя Отчество",
            "781234567890", ORG_SUBJ_IP, "\"Фамилия Имя Отчество\" ИП", "781234567890", "" },
        VisitorOrgCase { "OwnNormalised", "[zayavka]\nnormalize_org_name=1\n", ROMASHKA, "7812345678", ORG_SUBJ_UL,
            "Ромашка ООО", "7812345678", "" },
        VisitorOrgCase { "Dash", "", "-", "7812345678", ORG_SUBJ_UL, "ООО Порт", "7800000001", "42" },
        VisitorOrgCase { "Dot", "", ".", "", ORG_SUBJ_UL, "ООО Порт", "7800000001", "42" },
        VisitorOrgCase { "Empty", "", "", "781234567890", ORG_SUBJ_UL, "ООО Порт", "7800000001", "42" },
        VisitorOrgCase { "FromRequest", "[zayavka]\nvisitor_org_from_zayavka=1\n", ROMASHKA, "7812345678", ORG_SUBJ_UL,
            "ООО Порт", "7800000001", "42" },
        // Filed by another organisation than the terminal operator: its visitors go under it.
        VisitorOrgCase { "ToTerminalOtherInn", "[zayavka]\nvisitor_org_to_terminal=1\n[terminal]\ninn=7899999999\n",
            ROMASHKA, "7812345678", ORG_SUBJ_UL, "ООО Порт", "7800000001", "42" },
        // Filed by the terminal operator itself: each visitor keeps their own.
        VisitorOrgCase { "ToTerminalOwnInn", "[zayavka]\nvisitor_org_to_terminal=1\n[terminal]\ninn=7800000001\n",
            ROMASHKA, "7812345678", ORG_SUBJ_UL, "ООО Ромашка", "7812345678", "" }),
    [](const auto& info) { return info.param.Name; });

// The request's name is copied as it stands, even with normalising on. Running it through
// NormalizeOrgName again would move the first word back and turn "Ромашка ИП" into "ИП Ромашка".
TEST_F(ModelTest, RequestOrganisationIsNotPreparedTwice)
{
    install.WriteIni(QStringLiteral("[zayavka]\nnormalize_org_name=1\n"));
    TZayavka z(log.get());
    z.OrgSubj = ORG_SUBJ_IP;
    z.OrgName = QStringLiteral("Ромашка ИП");
    TVisitor* v = new TVisitor(log.get(), &z);
    // A dash sends the decision to the request's organisation, the branch under test.
    v->OrgName = QStringLiteral("-");
    z.UpdateVisitorOrg(v);
    EXPECT_EQ(v->OrgName, QStringLiteral("Ромашка ИП"));
    EXPECT_EQ(v->OrgSubj, ORG_SUBJ_IP);
}

} // namespace
