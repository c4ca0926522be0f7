// "pass-gateway --journal" asked while the gateway runs against skud-standin:
// a registered request is found by a visitor's name in any letter case, with
// its number, source and the person's id in the server; one moved to the
// failed folder is listed by --failed.
#include "tests/support/gateway_install.h"
#include "tests/support/standin_process.h"
#include "tests/support/test_support.h"

#include <QProcess>

#include <gtest/gtest.h>

namespace
{

using TRun = TGatewayInstall::TCommandRun;

TRun Journal(const TGatewayInstall& gateway, const QStringList& arguments)
{
    return gateway.RunCommand(QStringList { QStringLiteral("--journal") } + arguments);
}

TEST(JournalCommand, FindsRegisteredAndFailedRequestsWhileTheGatewayRuns)
{
    // Only the request with a car asks for the car list: it never gets a verdict.
    TStandinProcess standin(StandinArgs() + QStringList { QStringLiteral("--fault"), QStringLiteral("GetCars=500") });
    ASSERT_TRUE(standin.IsRunning());
    TGatewayInstall gateway(standin.WsdlUrl(),
        QStringLiteral("[orion]\nconnect_timeout=2\ntimeout=2\nlogin_retry_delay=1\n[settings]\nretry_hours=0.001\n"));
    gateway.DropSample(QStringLiteral("cars/bad.xml"), "entrepreneur_car.xml");
    gateway.DropSample(QStringLiteral("crew/good.xml"), "crew_change_foreign.xml");
    ASSERT_TRUE(gateway.StartService());
    ASSERT_TRUE(
        WaitUntil([&] { return QFileInfo::exists(gateway.Path(QStringLiteral("failed/cars/bad.xml"))); }, 60000))
        << gateway.LogText();
    ASSERT_TRUE(WaitUntil([&] { return !gateway.InboxHas(QStringLiteral("crew/good.xml")); }, 30000))
        << gateway.LogText();
    ASSERT_TRUE(gateway.IsRunning());

    const struct {
        QStringList arguments;
        QStringList shown;
        QStringList absent;
        int count;
        const char* why;
    } cases[] = {
        { { QStringLiteral("шЕВЧЕНКО") },
            { QStringLiteral("Заявка № ЗП-2024-000342 из crew/good.xml: зарегистрирована"), QStringLiteral("Шевченко"),
                QStringLiteral("внешний id SMP-200203"), QStringLiteral(", id в СКУД "),
                QStringLiteral(": добавлен в СКУД") },
            { QStringLiteral("bad.xml") }, 1, "a Cyrillic name in another letter case" },
        { { QStringLiteral("--failed") },
            { QStringLiteral(
                  "Заявка № ЗП-2024-000509 из cars/bad.xml: не обработана - Заявка не обработана за 0.001 ч"),
                QStringLiteral("последняя ошибка: Forced fault of GetCars"), QStringLiteral("Иванов") },
            { QStringLiteral("good.xml") }, 1, "moved to the failed folder" },
        { { QStringLiteral("smp-300301") }, { QStringLiteral("cars/bad.xml") }, {}, 1, "an external id" },
        { { QStringLiteral("зп-2024") }, {}, {}, 2, "part of the request numbers" },
        { { QStringLiteral("--waiting") }, {}, {}, 0, "nothing waits any more" },
        { { QStringLiteral("--since"), QDate::currentDate().toString(Qt::ISODate) }, {}, {}, 2, "received today" },
        { { QStringLiteral("--since"), QStringLiteral("2999-01-01") }, {}, {}, 0, "nothing from the future" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const TRun run = Journal(gateway, c.arguments);
        EXPECT_EQ(run.Code, 0) << run.Out.toStdString();
        EXPECT_TRUE(run.Out.endsWith(QStringLiteral("Заявок: %1\n").arg(c.count))) << run.Out.toStdString();
        for (const QString& text : c.shown)
            EXPECT_TRUE(run.Out.contains(text)) << text.toStdString() << '\n' << run.Out.toStdString();
        for (const QString& text : c.absent)
            EXPECT_FALSE(run.Out.contains(text)) << text.toStdString() << '\n' << run.Out.toStdString();
    }
    // The newest first: the inbox is walked in name order, cars/ before crew/.
    const TRun all = Journal(gateway, {});
    EXPECT_LT(all.Out.indexOf(QStringLiteral("crew/good.xml")), all.Out.indexOf(QStringLiteral("cars/bad.xml")))
        << all.Out.toStdString();
    EXPECT_EQ(Journal(gateway, { QStringLiteral("--bogus") }).Code, 2);
    EXPECT_EQ(Journal(gateway, { QStringLiteral("--since"), QStringLiteral("15.12.2026") }).Code, 2);
    EXPECT_TRUE(gateway.IsRunning());
}

} // namespace
