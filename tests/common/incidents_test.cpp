// One alert per incident: an incident is keyed by what failed, never by the wording of the error.
#include "common/incidents.h"
#include "common/log_manager.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

namespace
{

// Checks that a repeated failure raises only one alert. Failed opens an incident for a cause, and
// for a request also its file name, and returns true only when it was not open already; Works
// closes it, so a later failure is news again. The incident object keeps the open ones between
// calls, so the order of the steps matters. IncidentCauseOf sorts error kinds into those causes,
// and Duration writes the time that a recovery line carries.
TEST(Incidents, OnlyTheFirstFailureOfACauseIsNews)
{
    TLogManager log(false);
    TIncidents incidents(&log);
    using C = TIncidentCause;
    const struct {
        TIncidentCause cause;
        const char* request;
        bool news;
        const char* why;
    } steps[] = {
        { C::Connection, "", true, "the server is not reached" },
        { C::Connection, "", false, "another try, whatever curl's text says this time" },
        { C::Renewal, "", true, "the renewal failing is an incident of its own" },
        { C::Renewal, "", false, "and fails again" },
        { C::Request, "a.xml", true, "a request failing for its own sake" },
        { C::Request, "a.xml", false, "its retry" },
        { C::Request, "b.xml", true, "another request" },
        { C::Mailbox, "", true, "the mailbox" },
        { C::None, "", false, "a stop, or a token the new log-in replaces" },
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.why);
        EXPECT_EQ(incidents.Failed(s.cause, QString::fromUtf8(s.request)), s.news);
    }
}

TEST(Incidents, AnIncidentEndsOnceWithItsRecoveryLine)
{
    TLogManager log(false);
    TLogCapture capture(log);
    TIncidents incidents(&log);
    incidents.Works(TIncidentCause::Connection);
    EXPECT_TRUE(capture.Lines().isEmpty()) << "nothing to recover from";

    EXPECT_TRUE(incidents.Failed(TIncidentCause::Connection));
    EXPECT_TRUE(incidents.Failed(TIncidentCause::Renewal));
    EXPECT_TRUE(incidents.Failed(TIncidentCause::Mailbox));
    EXPECT_TRUE(incidents.Failed(TIncidentCause::Request, QStringLiteral("a.xml")));
    incidents.Works(TIncidentCause::Connection);
    // The second call finds the connection incident closed, so the list below holds its line once.
    incidents.Works(TIncidentCause::Connection);
    EXPECT_TRUE(incidents.IsOpen(TIncidentCause::Renewal)) << "a log-in that works does not end a renewal incident";
    incidents.Works(TIncidentCause::Mailbox);
    incidents.Works(TIncidentCause::Request, QStringLiteral("a.xml"));
    // The incidents open and close at once, hence "0 с". The renewal incident is still open here
    // and has no line.
    const QList<TLoggedLine> expected {
        { QStringLiteral("Связь с сервером СКУД восстановлена после 0 с"), true },
        { QStringLiteral("Связь с почтовым ящиком восстановлена после 0 с"), true },
    };
    EXPECT_EQ(capture.Lines(), expected) << "a request's verdict ends its incident without a line";
    EXPECT_TRUE(incidents.Failed(TIncidentCause::Connection)) << "a new outage is news again";
    EXPECT_TRUE(incidents.Failed(TIncidentCause::Request, QStringLiteral("a.xml")));
}

TEST(Incidents, CausesOfErrorKinds)
{
    using K = TErrorKind;
    using C = TIncidentCause;
    // The second argument makes a failure count as the renewal's: Fault moves from Request to
    // Renewal. A connection error stays Connection with it, as Wsdl shows.
    EXPECT_EQ(IncidentCauseOf(K::Transport), C::Connection);
    EXPECT_EQ(IncidentCauseOf(K::Wsdl, true), C::Connection);
    EXPECT_EQ(IncidentCauseOf(K::Aborted), C::None) << "a stop is no incident";
    EXPECT_EQ(IncidentCauseOf(K::TokenRefused), C::None);
    EXPECT_EQ(IncidentCauseOf(K::Fault), C::Request);
    EXPECT_EQ(IncidentCauseOf(K::Fault, true), C::Renewal);
    EXPECT_EQ(IncidentCauseOf(K::Response, true), C::Renewal);
}

TEST(Incidents, DurationIsWrittenInTheLargestUnits)
{
    using std::chrono::seconds;
    EXPECT_EQ(TIncidents::Duration(seconds(15)), QStringLiteral("15 с"));
    // 200 s is 3 * 60 + 20 and 7500 s is 2 * 3600 + 5 * 60; a larger unit that comes out at zero
    // is not written.
    EXPECT_EQ(TIncidents::Duration(seconds(200)), QStringLiteral("3 мин 20 с"));
    EXPECT_EQ(TIncidents::Duration(seconds(7500)), QStringLiteral("2 ч 5 мин"));
}

} // namespace
