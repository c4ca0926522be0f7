// The gateway as an operator runs it against a skud-standin process: the
// folder intake end to end.
#include "tests/support/dump_records.h"
#include "tests/support/gateway_install.h"
#include "tests/support/loopback_socket.h"
#include "tests/support/standin_process.h"
#include "tests/support/test_support.h"

#include <QFileInfo>
#include <QSet>
#include <QThread>

#include <gtest/gtest.h>

namespace
{

// No two records of a kind share the value of the field that identifies them.
void ExpectNoDuplicates(const QString& dump, const QString& kind, const QString& field)
{
    QSet<QString> seen;
    for (const TDumpRecord& record : DumpRecordsOf(dump, kind)) {
        const QString value = record.Fields.value(field);
        EXPECT_FALSE(seen.contains(value)) << kind.toStdString() << " twice: " << value.toStdString();
        seen.insert(value);
    }
}

// Lines that must read exactly as they stand, each on its own path, as the
// log file has them: the log-in with a server that gives no version, and a
// request none of whose visitors the server took (a verdict, not a registration).
TEST(Gateway, WritesTheLinesOfEachPathAsTheyStand)
{
    TStandinProcess standin(StandinArgs()
        + QStringList { QStringLiteral("--omit"), QStringLiteral("GetServiceInfo=OperationResult"),
            QStringLiteral("--fail"), QStringLiteral("AddPerson=E7:Недопустимые данные") });
    ASSERT_TRUE(standin.IsRunning());
    TGatewayInstall gateway(standin.WsdlUrl());
    gateway.DropSample(QStringLiteral("one.xml"), "customs_special_vehicle.xml");
    ASSERT_TRUE(gateway.Start());
    ASSERT_TRUE(WaitUntil([&] { return !gateway.InboxHas(QStringLiteral("one.xml")); }, 60000)) << gateway.LogText();
    gateway.Kill();

    const QStringList lines = gateway.LogLines();
    const struct {
        const char* line;
        bool whole; // the whole line, not only its start
    } expected[] = {
        { "Версия СКУД:", true },
        { "Заявка № ЗП-2024-000611 от ", false },
        { "Ошибка добавления посетителя в СКУД - Недопустимые данные (код ошибки: E7)", false },
    };
    for (const auto& e : expected) {
        const QString text = QString::fromUtf8(e.line);
        EXPECT_TRUE(std::any_of(
            lines.begin(), lines.end(), [&](const QString& l) { return e.whole ? l == text : l.startsWith(text); }))
            << e.line << '\n'
            << gateway.LogText();
    }
    const QStringList verdicts = lines.filter(QStringLiteral(" из one.xml: "));
    ASSERT_EQ(verdicts.size(), 2) << gateway.LogText();
    EXPECT_TRUE(verdicts[1].endsWith(QStringLiteral(": не зарегистрирована (0 новых, 0 найдено, не передано 1)")))
        << verdicts[1].toStdString();
}

TEST(Gateway, RegistersInboxRequestsAndDeletesEveryHandledFile)
{
    TStandinProcess standin(StandinArgs());
    ASSERT_TRUE(standin.IsRunning());
    TGatewayInstall gateway(standin.WsdlUrl());
    gateway.DropSample(QStringLiteral("a.XML"), "entrepreneur_car.xml");
    gateway.DropSample(QStringLiteral("sub/b.xml"), "one_time_truck_with_trailer.xml");
    gateway.DropSample(QStringLiteral("keep.xml.bak"), "customs_special_vehicle.xml");
    gateway.DropSample(QStringLiteral("keep.txt"), "customs_special_vehicle.xml");
    gateway.Drop(QStringLiteral("empty.xml"), QByteArray());
    gateway.Drop(QStringLiteral("bad.xml"), QByteArrayLiteral("<Zayavka><AppNo>7</Zayavka>"));
    ASSERT_TRUE(gateway.Start());

    const QStringList handled { QStringLiteral("a.XML"), QStringLiteral("sub/b.xml"), QStringLiteral("empty.xml"),
        QStringLiteral("bad.xml") };
    EXPECT_TRUE(WaitUntil(
        [&] {
            return std::none_of(handled.begin(), handled.end(), [&](const QString& f) { return gateway.InboxHas(f); });
        },
        60000))
        << gateway.LogText();
    EXPECT_TRUE(gateway.IsRunning());
    EXPECT_TRUE(QFileInfo(gateway.InboxFile(QStringLiteral("sub"))).isDir());
    EXPECT_TRUE(gateway.InboxHas(QStringLiteral("keep.xml.bak")));
    EXPECT_TRUE(gateway.InboxHas(QStringLiteral("keep.txt")));
    EXPECT_TRUE(gateway.Logged(QStringLiteral("empty.xml - Получен XML файл с нулевым размером"))) << gateway.LogText();
    EXPECT_TRUE(gateway.Logged(QStringLiteral("Ошибка загрузки данных из XML - "))) << gateway.LogText();
    EXPECT_FALSE(gateway.Logged(QStringLiteral("Необработанная ошибка"))) << gateway.LogText();
    // Each request's start and verdict name its number and its path inside the inbox; a malformed file is named too.
    const QString lines = QString::fromStdString(gateway.LogText());
    EXPECT_TRUE(lines.contains(QStringLiteral("Заявка № ЗП-2024-000117 от 14.05.2024 из sub/b.xml: посетителей 2")))
        << lines.toStdString();
    EXPECT_TRUE(lines.contains(
        QStringLiteral("ЗП-2024-000117 от 14.05.2024 из sub/b.xml: зарегистрирована (2 новых, 0 найдено)")))
        << lines.toStdString();
    EXPECT_TRUE(lines.contains(QStringLiteral(" из a.XML: зарегистрирована (1 новых, 0 найдено)")))
        << lines.toStdString();
    EXPECT_TRUE(lines.contains(QStringLiteral("Ошибка загрузки данных из XML - ")) && lines.contains(u" (bad.xml)"))
        << lines.toStdString();
    gateway.Kill();

    const QString dump = standin.Dump();
    QStringList lastNames;
    for (const TDumpRecord& person : DumpRecordsOf(dump, QStringLiteral("Person")))
        lastNames << person.Fields.value(QStringLiteral("LastName"));
    lastNames.sort();
    EXPECT_EQ(
        lastNames, QStringList({ QStringLiteral("Иванов"), QStringLiteral("Павлова"), QStringLiteral("Смирнов") }))
        << dump.toStdString();
}

TEST(Gateway, UnreachableServerLeavesTheInboxAlone)
{
    const TLoopbackSocket closed(false); // nothing listens on its port
    const int port = closed.Port();
    ASSERT_GT(port, 0);
    TGatewayInstall gateway(QStringLiteral("http://127.0.0.1:%1/wsdl/IOrionPro").arg(port));
    gateway.DropSample(QStringLiteral("a.xml"), "entrepreneur_car.xml");
    ASSERT_TRUE(gateway.Start());

    ASSERT_TRUE(WaitUntil(
        [&] { return gateway.Logged(QStringLiteral("Ошибка подключения к сервису СКУД через SOAP - ")); }, 30000))
        << gateway.LogText();
    QThread::msleep(3000); // three folder ticks
    EXPECT_TRUE(gateway.IsRunning());
    EXPECT_TRUE(gateway.InboxHas(QStringLiteral("a.xml")));
    EXPECT_FALSE(gateway.Logged(QStringLiteral("a.xml"))) << gateway.LogText();
}

// Killed while the server is adding a person, and started again: the file is
// still in the inbox, and the second run finds what the first one created.
TEST(Gateway, KilledInTheMiddleOfARequestRegistersItOnceAfterRestart)
{
    TStandinProcess standin(
        StandinArgs() + QStringList { QStringLiteral("--delay"), QStringLiteral("AddPerson=2000") });
    ASSERT_TRUE(standin.IsRunning());
    TGatewayInstall gateway(standin.WsdlUrl());
    gateway.DropSample(QStringLiteral("a.xml"), "one_time_truck_with_trailer.xml");
    ASSERT_TRUE(gateway.Start());

    ASSERT_TRUE(WaitUntil([&] { return standin.Calls().contains(QStringLiteral("AddPerson")); }, 30000))
        << gateway.LogText();
    gateway.Kill();
    EXPECT_TRUE(gateway.InboxHas(QStringLiteral("a.xml")));
    QThread::msleep(2500); // the server finishes the call of the killed gateway
    ASSERT_TRUE(standin.ResetControl());

    ASSERT_TRUE(gateway.Start());
    EXPECT_TRUE(WaitUntil([&] { return !gateway.InboxHas(QStringLiteral("a.xml")); }, 60000)) << gateway.LogText();
    gateway.Kill();

    const QString dump = standin.Dump();
    EXPECT_EQ(DumpRecordsOf(dump, QStringLiteral("Person")).size(), 2) << dump.toStdString();
    EXPECT_EQ(DumpRecordsOf(dump, QStringLiteral("Car")).size(), 1) << dump.toStdString();
    EXPECT_EQ(DumpRecordsOf(dump, QStringLiteral("PersonCar")).size(), 1) << dump.toStdString();
    ExpectNoDuplicates(dump, QStringLiteral("Person"), QStringLiteral("ExternalId"));
    ExpectNoDuplicates(dump, QStringLiteral("Car"), QStringLiteral("Number"));
    ExpectNoDuplicates(dump, QStringLiteral("Company"), QStringLiteral("Name"));
    ExpectNoDuplicates(dump, QStringLiteral("Department"), QStringLiteral("Name"));
    ExpectNoDuplicates(dump, QStringLiteral("Position"), QStringLiteral("Name"));
}

} // namespace
