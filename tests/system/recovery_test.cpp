// The gateway as an operator runs it, with the server misbehaving: stalls,
// cut connections, faults, refused renewals, restarts and outages. In each
// case the request is registered exactly once after recovery and no file
// leaves the inbox without a verdict. Short bounds come from the settings.
#include "tests/support/dump_records.h"
#include "tests/support/gateway_install.h"
#include "tests/support/smtp_server.h"
#include "tests/support/standin_process.h"
#include "tests/support/test_support.h"

#include <QDeadlineTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QSet>
#include <QStringDecoder>
#include <QThread>

#include <gtest/gtest.h>

namespace
{

// Connect and stall bounds of 2 s, the next log-in try 1 s after a failed one.
const QString SHORT_BOUNDS = QStringLiteral("[orion]\nconnect_timeout=2\ntimeout=2\nlogin_retry_delay=1\n");

// Every visitor of the dump appears once; returns their external ids sorted.
QStringList RegisteredOnce(const QString& dump)
{
    QStringList ids;
    QSet<QString> seen;
    for (const TDumpRecord& person : DumpRecordsOf(dump, QStringLiteral("Person"))) {
        const QString id = person.Fields.value(QStringLiteral("ExternalId"));
        EXPECT_FALSE(seen.contains(id)) << "registered twice: " << id.toStdString();
        seen.insert(id);
        ids << id;
    }
    QSet<QString> cars;
    for (const TDumpRecord& car : DumpRecordsOf(dump, QStringLiteral("Car"))) {
        const QString number = car.Fields.value(QStringLiteral("Number"));
        EXPECT_FALSE(cars.contains(number)) << "car twice: " << number.toStdString();
        cars.insert(number);
    }
    ids.sort();
    return ids;
}

const QStringList TRUCK_IDS { QStringLiteral("SMP-100101"), QStringLiteral("SMP-100102") };
const QStringList CREW_IDS { QStringLiteral("SMP-200201"), QStringLiteral("SMP-200202"), QStringLiteral("SMP-200203") };

TEST(Recovery, RequestCutOffMidwayStaysAndIsRegisteredOnceAfterRecovery)
{
    const struct {
        const char* option;
        const char* value;
        const char* why;
    } cases[] = {
        { "--stall", "AddPerson", "the server takes the call and never answers" },
        { "--drop", "AddPerson", "the connection is closed during AddPerson" },
        { "--drop", "AddPersonCar", "cut after the first visitor is registered" },
        { "--fault", "GetPersonCustomFields=500", "a SOAP fault on one visitor" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        TStandinProcess standin(
            StandinArgs() + QStringList { QString::fromLatin1(c.option), QString::fromLatin1(c.value) });
        ASSERT_TRUE(standin.IsRunning());
        TGatewayInstall gateway(standin.WsdlUrl(), SHORT_BOUNDS);
        gateway.DropSample(QStringLiteral("a.xml"), "one_time_truck_with_trailer.xml");
        ASSERT_TRUE(gateway.Start());

        ASSERT_TRUE(WaitUntil(
            [&] { return gateway.Logged(QStringLiteral("a.xml - Заявка не обработана, попытка 1 - ")); }, 30000))
            << gateway.LogText();
        EXPECT_TRUE(gateway.InboxHas(QStringLiteral("a.xml")));
        ASSERT_TRUE(standin.ResetControl());
        EXPECT_TRUE(WaitUntil([&] { return !gateway.InboxHas(QStringLiteral("a.xml")); }, 30000)) << gateway.LogText();
        EXPECT_TRUE(gateway.IsRunning());
        gateway.Kill();

        const QString dump = standin.Dump();
        EXPECT_EQ(RegisteredOnce(dump), TRUCK_IDS) << dump.toStdString();
        EXPECT_EQ(DumpRecordsOf(dump, QStringLiteral("PersonCar")).size(), 1) << dump.toStdString();
    }
}

TEST(Recovery, AlwaysFaultingRequestIsMovedToTheFailedFolderWhileAGoodOneGoesThrough)
{
    // Only the request with a car asks for the car list.
    TStandinProcess standin(StandinArgs() + QStringList { QStringLiteral("--fault"), QStringLiteral("GetCars=500") });
    ASSERT_TRUE(standin.IsRunning());
    TGatewayInstall gateway(standin.WsdlUrl(), SHORT_BOUNDS + QStringLiteral("[settings]\nretry_hours=0.001\n"));
    gateway.DropSample(QStringLiteral("bad.xml"), "entrepreneur_car.xml");
    gateway.DropSample(QStringLiteral("good.xml"), "crew_change_foreign.xml");
    ASSERT_TRUE(gateway.Start());

    ASSERT_TRUE(WaitUntil([&] { return QFileInfo::exists(gateway.Path(QStringLiteral("failed/bad.xml"))); }, 60000))
        << gateway.LogText();
    EXPECT_FALSE(gateway.InboxHas(QStringLiteral("bad.xml")));
    EXPECT_FALSE(gateway.InboxHas(QStringLiteral("good.xml")));
    EXPECT_TRUE(gateway.Logged(QStringLiteral("bad.xml - Заявка не обработана, попытка 1 - Forced fault of GetCars")))
        << gateway.LogText();
    EXPECT_TRUE(gateway.Logged(QStringLiteral("bad.xml - Заявка не обработана за 0.001 ч, файл перенесен из ")))
        << gateway.LogText();
    gateway.Kill();

    const QString dump = standin.Dump();
    EXPECT_EQ(RegisteredOnce(dump), QStringList(CREW_IDS) << QStringLiteral("SMP-300301")) << dump.toStdString();
}

TEST(Recovery, RefusedRenewalAndLogInThenExpiredTokenLetRequestsWaitAndGoOnLater)
{
    TStandinProcess standin(StandinArgs() + QStringList { QStringLiteral("--token-lifetime"), QStringLiteral("3") });
    ASSERT_TRUE(standin.IsRunning());
    TGatewayInstall gateway(standin.WsdlUrl(), SHORT_BOUNDS + QStringLiteral("token_life_time=2\n"));
    ASSERT_TRUE(gateway.Start());
    ASSERT_TRUE(WaitUntil([&] { return gateway.Logged(QStringLiteral("Токен авторизации: ")); }, 30000))
        << gateway.LogText();

    ASSERT_TRUE(standin.Control(
        QStringLiteral("--fail ExtendTokenExpiration=E1:unavailable\n--fail GetLoginToken=E2:unavailable")));
    ASSERT_TRUE(
        WaitUntil([&] { return gateway.Logged(QStringLiteral("Повторная попытка подключения к СКУД через ")); }, 30000))
        << gateway.LogText();
    gateway.DropSample(QStringLiteral("a.xml"), "entrepreneur_car.xml");
    QThread::msleep(5000); // the token the gateway holds expires meanwhile
    EXPECT_TRUE(gateway.InboxHas(QStringLiteral("a.xml")));
    EXPECT_FALSE(standin.Calls().contains(QStringLiteral("GetPersonByExternalId"))) << "the intake waits";

    ASSERT_TRUE(standin.ResetControl());
    EXPECT_TRUE(WaitUntil([&] { return !gateway.InboxHas(QStringLiteral("a.xml")); }, 40000)) << gateway.LogText();
    gateway.Kill();
    EXPECT_EQ(RegisteredOnce(standin.Dump()), QStringList { QStringLiteral("SMP-300301") });
}

TEST(Recovery, ServerRestartWithRequestsWaitingLogsInAgainAndRegistersThemOnce)
{
    TStandinProcess standin(StandinArgs());
    ASSERT_TRUE(standin.IsRunning());
    TGatewayInstall gateway(standin.WsdlUrl(), SHORT_BOUNDS);
    ASSERT_TRUE(gateway.Start());
    // The log-in ends with the parent company (created in a fresh store): only then is the token good.
    ASSERT_TRUE(WaitUntil([&] { return gateway.Logged(QStringLiteral("Добавили организацию ")); }, 30000))
        << gateway.LogText();

    standin.Stop();
    gateway.DropSample(QStringLiteral("a.xml"), "entrepreneur_car.xml");
    gateway.DropSample(QStringLiteral("b.xml"), "crew_change_foreign.xml");
    ASSERT_TRUE(
        WaitUntil([&] { return gateway.Logged(QStringLiteral("a.xml - Заявка не обработана, попытка 1 - ")); }, 30000))
        << gateway.LogText();
    EXPECT_TRUE(gateway.InboxHas(QStringLiteral("a.xml")));
    EXPECT_TRUE(gateway.InboxHas(QStringLiteral("b.xml")));

    ASSERT_TRUE(standin.Start()); // knows no tokens
    EXPECT_TRUE(WaitUntil(
        [&] { return !gateway.InboxHas(QStringLiteral("a.xml")) && !gateway.InboxHas(QStringLiteral("b.xml")); },
        60000))
        << gateway.LogText();
    EXPECT_TRUE(gateway.Logged(QStringLiteral("Сервер СКУД не принял токен авторизации - "))) << gateway.LogText();
    gateway.Kill();
    EXPECT_EQ(RegisteredOnce(standin.Dump()), QStringList(CREW_IDS) << QStringLiteral("SMP-300301"));
}

// The mail bodies the SMTP server of the test received, in order.
QStringList MailBodies(const TSmtpServer& smtp)
{
    QStringList bodies;
    QStringDecoder cp1251("windows-1251");
    for (const QJsonObject& m : smtp.Received())
        bodies << cp1251.decode(QByteArray::fromBase64(
            m[QStringLiteral("parts")].toArray()[0].toObject()[QStringLiteral("data_b64")].toString().toLatin1()));
    return bodies;
}

void WriteSettings(const TGatewayInstall& gateway, const QString& text)
{
    QFile ini(gateway.Path(QStringLiteral("pass-gateway.ini")));
    ASSERT_TRUE(ini.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ini.write(text.toUtf8());
}

// An outage with requests waiting mails the technicians twice: when it starts
// and when it is over, whatever the transport says on each try ("refused
// after 0 ms", "after 17 ms", a time-out). Every try is still in the log,
// without attention; so is the refusal of the first call after the outage by
// the restarted server that forgot the token.
TEST(Recovery, OutageWithRequestsWaitingMailsTheIncidentAndTheRecoveryOnly)
{
    const struct {
        const char* name;
        bool hangs;
    } outages[] = { { "the server refuses connections", false }, { "the server takes calls and never answers", true } };
    for (const auto& outage : outages) {
        SCOPED_TRACE(outage.name);
        TSmtpServer smtp;
        ASSERT_TRUE(smtp.Start());
        TStandinProcess standin(StandinArgs());
        ASSERT_TRUE(standin.IsRunning());
        TGatewayInstall gateway(standin.WsdlUrl());
        WriteSettings(gateway,
            QStringLiteral("[orion]\nusername=admin\npassword=secret\ndef_wsdl=%1\nparent_company_name=ООО Тест\n"
                           "connect_timeout=2\ntimeout=2\nlogin_retry_delay=1\n")
                    .arg(standin.WsdlUrl())
                + smtp.SettingsLines());
        ASSERT_TRUE(gateway.Start());
        ASSERT_TRUE(WaitUntil([&] { return gateway.Logged(QStringLiteral("Добавили организацию ")); }, 30000))
            << gateway.LogText();
        QThread::msleep(1000);
        ASSERT_TRUE(smtp.Received().isEmpty()) << "a healthy start mails nothing: " << gateway.LogText();

        if (outage.hangs)
            ASSERT_TRUE(standin.Control(QStringLiteral("--delay *=10000")));
        else
            standin.Stop();
        gateway.DropSample(QStringLiteral("a.xml"), "entrepreneur_car.xml");
        gateway.DropSample(QStringLiteral("b.xml"), "crew_change_foreign.xml");
        gateway.DropSample(QStringLiteral("c.xml"), "one_time_truck_with_trailer.xml");
        // Each file is tried at least twice while the server is away.
        ASSERT_TRUE(WaitUntil(
            [&] {
                return gateway.Logged(QStringLiteral("a.xml - Заявка не обработана, попытка 2 - "))
                    && gateway.Logged(QStringLiteral("b.xml - Заявка не обработана, попытка 2 - "))
                    && gateway.Logged(QStringLiteral("c.xml - Заявка не обработана, попытка 2 - "));
            },
            90000))
            << gateway.LogText();

        if (outage.hangs)
            ASSERT_TRUE(standin.ResetControl());
        else
            ASSERT_TRUE(standin.Start());
        EXPECT_TRUE(WaitUntil(
            [&] {
                return !gateway.InboxHas(QStringLiteral("a.xml")) && !gateway.InboxHas(QStringLiteral("b.xml"))
                    && !gateway.InboxHas(QStringLiteral("c.xml"));
            },
            90000))
            << gateway.LogText();
        EXPECT_TRUE(WaitUntil(
            [&] { return gateway.Logged(QStringLiteral("Связь с сервером СКУД восстановлена после ")); }, 10000))
            << gateway.LogText();
        // The mail worker sends in the background: give it time, and a chance to send too many.
        WaitUntil([&] { return smtp.Received().size() >= 2; }, 15000);
        QThread::msleep(3000);
        gateway.Kill();

        const QStringList bodies = MailBodies(smtp);
        ASSERT_EQ(bodies.size(), 2) << bodies.join(QStringLiteral("\n----\n")).toStdString() << gateway.LogText();
        EXPECT_TRUE(
            bodies[0].contains(QStringLiteral("Заявка не обработана")) || bodies[0].contains(QStringLiteral("Ошибка")))
            << bodies[0].toStdString();
        EXPECT_TRUE(bodies[1].trimmed().contains(QStringLiteral("Связь с сервером СКУД восстановлена после ")))
            << bodies[1].toStdString();
        EXPECT_EQ(gateway.LogLines().filter(QStringLiteral("Связь с сервером СКУД восстановлена после ")).size(), 1)
            << gateway.LogText();
        EXPECT_EQ(RegisteredOnce(standin.Dump()), TRUCK_IDS + CREW_IDS + QStringList { QStringLiteral("SMP-300301") });
    }
}

// A server whose token renewal keeps answering a SOAP fault while the log-in
// works: one alert, no recovery line while renewals still fail, and requests
// registered throughout. The site leaves def_wsdl and parent_company_name at
// their shipped values (calls go to endpoint_url): that mails nothing either.
TEST(Recovery, FaultingRenewalAlertsOnceAndRequestsGoOn)
{
    TSmtpServer smtp;
    ASSERT_TRUE(smtp.Start());
    TStandinProcess standin(StandinArgs() << QStringLiteral("--fault") << QStringLiteral("ExtendTokenExpiration=500"));
    ASSERT_TRUE(standin.IsRunning());
    TGatewayInstall gateway(standin.WsdlUrl());
    WriteSettings(gateway,
        QStringLiteral("[orion]\nusername=admin\npassword=secret\nendpoint_url=%1\ntoken_life_time=2\n"
                       "connect_timeout=2\ntimeout=2\nlogin_retry_delay=1\n")
                .arg(standin.SoapUrl())
            + smtp.SettingsLines());
    ASSERT_TRUE(gateway.Start());
    const char* samples[] = { "entrepreneur_car.xml", "crew_change_foreign.xml", "one_time_truck_with_trailer.xml" };
    for (const char* sample : samples) {
        // A few renewals fail between two requests.
        QThread::msleep(3000);
        gateway.DropSample(QStringLiteral("r.xml"), sample);
        ASSERT_TRUE(WaitUntil([&] { return !gateway.InboxHas(QStringLiteral("r.xml")); }, 30000)) << gateway.LogText();
    }
    EXPECT_GE(gateway.LogLines().filter(QStringLiteral("Ошибка продления токена авторизации - ")).size(), 3)
        << gateway.LogText();
    WaitUntil([&] { return smtp.Received().size() >= 2; }, 5000);
    gateway.Kill();
    const QStringList bodies = MailBodies(smtp);
    ASSERT_EQ(bodies.size(), 1) << bodies.join(QStringLiteral("\n----\n")).toStdString() << gateway.LogText();
    EXPECT_TRUE(bodies[0].contains(QStringLiteral("Ошибка продления токена авторизации - ")))
        << bodies[0].toStdString();
    EXPECT_FALSE(gateway.Logged(QStringLiteral("восстановлена"))) << gateway.LogText();
    EXPECT_EQ(RegisteredOnce(standin.Dump()), TRUCK_IDS + CREW_IDS + QStringList { QStringLiteral("SMP-300301") });
}

// retry_hours counts from the first failure, also when the gateway is
// restarted before each retry: the attempts and the first failure live in the
// request journal.
TEST(Recovery, GatewayRestartedRepeatedlyMovesAFailingFileOnceRetryHoursHavePassed)
{
    TStandinProcess standin(StandinArgs() + QStringList { QStringLiteral("--fault"), QStringLiteral("GetCars=500") });
    ASSERT_TRUE(standin.IsRunning());
    // 0.003 h: 10.8 s, well beyond one run of a few seconds.
    TGatewayInstall gateway(standin.WsdlUrl(), SHORT_BOUNDS + QStringLiteral("[settings]\nretry_hours=0.003\n"));
    gateway.DropSample(QStringLiteral("bad.xml"), "entrepreneur_car.xml");
    const QString failed = gateway.Path(QStringLiteral("failed/bad.xml"));
    const auto attempts = [&] {
        return int(gateway.LogLines().filter(QStringLiteral("bad.xml - Заявка не обработана, попытка ")).size());
    };
    int runs = 0;
    QDeadlineTimer deadline(90000);
    while (!QFileInfo::exists(failed) && !deadline.hasExpired()) {
        ++runs;
        const int before = attempts();
        ASSERT_TRUE(gateway.StartService());
        // Each run tries the file once and is killed before its next try (5 s later).
        WaitUntil([&] { return attempts() > before || QFileInfo::exists(failed); }, 20000);
        gateway.Kill();
    }
    ASSERT_TRUE(QFileInfo::exists(failed)) << gateway.LogText();
    EXPECT_GE(runs, 3) << gateway.LogText();
    EXPECT_FALSE(gateway.InboxHas(QStringLiteral("bad.xml")));
    // The attempts went on counting across the runs.
    EXPECT_TRUE(gateway.Logged(QStringLiteral("bad.xml - Заявка не обработана, попытка %1 - ").arg(runs)))
        << gateway.LogText();
    EXPECT_TRUE(gateway.Logged(QStringLiteral("bad.xml - Заявка не обработана за 0.003 ч, файл перенесен из ")))
        << gateway.LogText();
}

TEST(Recovery, ServerDownAtStartIsWaitedForAndTheInboxIsReadOnceItIsUp)
{
    TStandinProcess standin(StandinArgs());
    ASSERT_TRUE(standin.IsRunning());
    const QString wsdl = standin.WsdlUrl();
    standin.Stop();
    TGatewayInstall gateway(wsdl, SHORT_BOUNDS);
    gateway.DropSample(QStringLiteral("a.xml"), "entrepreneur_car.xml");
    ASSERT_TRUE(gateway.Start());

    ASSERT_TRUE(WaitUntil(
        [&] { return gateway.Logged(QStringLiteral("Повторная попытка подключения к СКУД через 2 с")); }, 30000))
        << "a second try after the first retry failed too\n"
        << gateway.LogText();
    EXPECT_TRUE(gateway.InboxHas(QStringLiteral("a.xml")));
    ASSERT_TRUE(standin.Start());
    EXPECT_TRUE(WaitUntil([&] { return !gateway.InboxHas(QStringLiteral("a.xml")); }, 40000)) << gateway.LogText();
    gateway.Kill();
    EXPECT_EQ(RegisteredOnce(standin.Dump()), QStringList { QStringLiteral("SMP-300301") });
}

// A backlog after an outage: every file is registered once, and the token is
// renewed while the backlog is worked off (the delay per call makes the backlog
// outlast the token): the folder tick (at most about 10 s)
// leaves the renewal timer its turn before the 15-second token runs out.
TEST(Recovery, BacklogOfAThousandRequestsIsRegisteredOnceWithTheTokenKeptAlive)
{
    constexpr int FILE_COUNT = 1000;
    TStandinProcess standin(StandinArgs()
        + QStringList { QStringLiteral("--token-lifetime"), QStringLiteral("15"), QStringLiteral("--delay"),
            QStringLiteral("GetPersonByExternalId=25") });
    ASSERT_TRUE(standin.IsRunning());
    TGatewayInstall gateway(standin.WsdlUrl(), SHORT_BOUNDS + QStringLiteral("token_life_time=3\n"));
    const QString sample
        = QString::fromUtf8(ReadAll(SourcePath(QStringLiteral("samples/requests/crew_change_foreign.xml"))));
    // One visitor per request, each a different person.
    const qsizetype first = sample.indexOf(QStringLiteral("<Seafarer>"));
    const qsizetype second = sample.indexOf(QStringLiteral("<Seafarer>"), first + 1);
    const qsizetype end = sample.indexOf(QStringLiteral("</Visitors>"));
    const QString visitor = sample.mid(first, second - first);
    for (int i = 0; i < FILE_COUNT; ++i) {
        QString v = visitor;
        v.replace(QStringLiteral("SMP-200201"), QStringLiteral("BL-%1").arg(i, 4, 10, QLatin1Char('0')));
        const qsizetype doc = v.indexOf(QStringLiteral("<DocumentNo>")) + 12;
        v.insert(doc, QStringLiteral("%1").arg(i, 4, 10, QLatin1Char('0')));
        gateway.Drop(QStringLiteral("r%1.xml").arg(i, 4, 10, QLatin1Char('0')),
            (sample.left(first) + v + sample.mid(end)).toUtf8());
    }
    ASSERT_TRUE(gateway.Start());

    EXPECT_TRUE(
        WaitUntil([&] { return QDir(gateway.Inbox()).entryList({ QStringLiteral("*.xml") }, QDir::Files).isEmpty(); },
            240000, 500))
        << gateway.LogText();
    gateway.Kill();
    const QStringList log = gateway.LogLines();
    const QStringList calls = standin.Calls();
    EXPECT_GE(calls.count(QStringLiteral("ExtendTokenExpiration")), 2) << "renewed during the backlog";
    EXPECT_FALSE(gateway.Logged(QStringLiteral("Ошибка продления токена авторизации"))) << gateway.LogText();
    QStringList renewals; // when the server saw them
    for (const QString& line : standin.LogText().split(u'\n'))
        if (line.contains(QStringLiteral("ExtendTokenExpiration")) || line.contains(QStringLiteral("InvalidToken")))
            renewals << line;
    EXPECT_FALSE(gateway.Logged(QStringLiteral("Сервер СКУД не принял токен авторизации")))
        << renewals.mid(0, 20).join(u'\n').toStdString();
    const QStringList ids = RegisteredOnce(standin.Dump());
    EXPECT_EQ(ids.size(), FILE_COUNT) << log.mid(0, 60).join(u'\n').toStdString();
}

} // namespace
