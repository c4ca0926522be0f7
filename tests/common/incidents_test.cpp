// Which errors are news: one alert per incident.
#include "common/incidents.h"
#include "common/log_manager.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

namespace
{

TEST(Incidents, AnErrorIsNewsOnlyWhenItDiffersFromTheIncidentItBelongsTo)
{
    TLogManager log(false);
    TIncidents incidents(&log);
    const TRetryScope C = TRetryScope::Connection;
    const TRetryScope R = TRetryScope::Request;
    const struct {
        TRetryScope scope;
        const char* error;
        const char* previous;
        bool news;
        const char* why;
    } steps[] = {
        { C, "refused", "", true, "the connection fails" },
        { C, "refused", "", false, "the same failure again (another file, a log-in)" },
        { C, "timed out", "", true, "a different error is a new incident" },
        { R, "fault A", "", true, "a request's first error" },
        { R, "fault A", "fault A", false, "its retry failing the same way" },
        { R, "fault A", "", false, "the same error just alerted for another try" },
        { R, "fault B", "fault A", true, "a different error of the request" },
        { R, "fault A", "fault A", false, "the previous attempt's error" },
        { R, "fault C", "", true, "yet another error" },
        { TRetryScope::Token, "token refused", "", false, "mended by the log-in that follows" },
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.why);
        EXPECT_EQ(incidents.Alert(s.scope, QString::fromUtf8(s.error), QString::fromUtf8(s.previous)), s.news);
    }
    EXPECT_TRUE(incidents.ConnectionDown());
}

TEST(Incidents, RecoveryEndsTheConnectionIncidentWithOneAttentionLine)
{
    TLogManager log(false);
    TLogCapture capture(log);
    TIncidents incidents(&log);
    incidents.ConnectionBack();
    EXPECT_TRUE(capture.Lines().isEmpty()) << "nothing to recover from";

    EXPECT_TRUE(incidents.Alert(TRetryScope::Connection, QStringLiteral("refused")));
    incidents.ConnectionBack();
    incidents.ConnectionBack();
    ASSERT_EQ(capture.Lines().size(), 1);
    EXPECT_EQ(
        capture.Lines()[0], (TLoggedLine { QStringLiteral("Связь с сервером СКУД восстановлена после 0 с"), true }));
    EXPECT_FALSE(incidents.ConnectionDown());
    EXPECT_TRUE(incidents.Alert(TRetryScope::Connection, QStringLiteral("refused"))) << "a new outage is news again";
}

TEST(Incidents, DurationIsWrittenInTheLargestUnits)
{
    using std::chrono::seconds;
    EXPECT_EQ(TIncidents::Duration(seconds(15)), QStringLiteral("15 с"));
    EXPECT_EQ(TIncidents::Duration(seconds(200)), QStringLiteral("3 мин 20 с"));
    EXPECT_EQ(TIncidents::Duration(seconds(7500)), QStringLiteral("2 ч 5 мин"));
}

} // namespace
