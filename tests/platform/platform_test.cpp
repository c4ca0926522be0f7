// Small platform helpers that several layers share: the trace switch and the
// last component of a path.
#include "platform/app_paths.h"
#include "platform/trace.h"

#include <gtest/gtest.h>

#include <QtGlobal>

#include <utility>

// Each row changes the variable and then asks for all three areas, so TraceEnabled has to go by
// the current value. A result kept from the first row would fail the second, where imap turns on.
TEST(TraceSwitch, AreaListIsCommaSeparatedTrimmedAndCaseBlind)
{
    struct TCase {
        const char* Env;
        bool Soap;
        bool Imap;
        bool Smtp;
    };
    // Entries are compared whole: "soapy" does not turn on soap, and "so ap" shows that only
    // blanks at the ends of an entry are trimmed. The empty entry in "imap,,smtp" does no harm to
    // its neighbours.
    const TCase cases[] = {
        { "soap", true, false, false },
        { "soap, imap", true, true, false },
        { " SMTP ,Imap", false, true, true },
        { "imap,,smtp", false, true, true },
        { "soapy", false, false, false },
        { "so ap", false, false, false },
        { "", false, false, false },
    };
    for (const TCase& c : cases) {
        qputenv("PASS_GATEWAY_TRACE", c.Env);
        EXPECT_EQ(TraceEnabled(u"soap"), c.Soap) << c.Env;
        EXPECT_EQ(TraceEnabled(u"imap"), c.Imap) << c.Env;
        EXPECT_EQ(TraceEnabled(u"smtp"), c.Smtp) << c.Env;
    }
    // The variable belongs to the whole process, so it must not stay set for tests that run later.
    qunsetenv("PASS_GATEWAY_TRACE");
    EXPECT_FALSE(TraceEnabled(u"soap")) << "unset traces nothing";
}

TEST(LastPathComponent, EitherSeparatorCuts)
{
    // The last separator of either kind decides, so mixed paths give c.xml in both orders. A
    // trailing separator leaves an empty name, and ".." is returned as text, not resolved.
    const std::pair<QString, QString> cases[] = {
        { QStringLiteral("request.xml"), QStringLiteral("request.xml") },
        { QStringLiteral("in/box/request.xml"), QStringLiteral("request.xml") },
        { QStringLiteral("C:\\in\\request.xml"), QStringLiteral("request.xml") },
        { QStringLiteral("a\\b/c.xml"), QStringLiteral("c.xml") },
        { QStringLiteral("a/b\\c.xml"), QStringLiteral("c.xml") },
        { QStringLiteral("folder/"), QString() },
        { QStringLiteral("../.."), QStringLiteral("..") },
        { QString(), QString() },
    };
    for (const auto& [path, last] : cases)
        EXPECT_EQ(LastPathComponent(path), last) << path.toStdString();
}
