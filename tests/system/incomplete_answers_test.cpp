// The gateway as an operator runs it against a server whose answers lack what
// the calls must return: no request file goes without a verdict, and once the
// server answers properly every visitor is registered once, with its fields.
#include "tests/support/dump_records.h"
#include "tests/support/gateway_install.h"
#include "tests/support/standin_process.h"
#include "tests/support/test_support.h"

#include <QSet>

#include <gtest/gtest.h>

namespace
{

TEST(Gateway, AnswersWithoutWhatTheCallNeedsKeepTheRequestFiles)
{
    // The person is stored but the answer says nothing of it; then the custom
    // fields come without their list.
    TStandinProcess standin(StandinArgs()
        + QStringList { QStringLiteral("--omit"), QStringLiteral("AddPerson=Success"), QStringLiteral("--omit"),
            QStringLiteral("GetPersonCustomFields=OperationResult") });
    ASSERT_TRUE(standin.IsRunning());
    TGatewayInstall gateway(standin.WsdlUrl());
    const QStringList files { QStringLiteral("a.xml"), QStringLiteral("b.xml") };
    gateway.DropSample(files[0], "one_time_truck_with_trailer.xml");
    gateway.DropSample(files[1], "entrepreneur_car.xml");
    ASSERT_TRUE(gateway.Start());

    ASSERT_TRUE(WaitUntil(
        [&] {
            return gateway.Logged(QStringLiteral("a.xml - Заявка не обработана, попытка 2 - Ответ сервера СКУД на "
                                                 "GetPersonCustomFields не содержит OperationResult"));
        },
        60000))
        << gateway.LogText();
    EXPECT_TRUE(gateway.Logged(QStringLiteral(
        "a.xml - Заявка не обработана, попытка 1 - Ответ сервера СКУД на AddPerson не содержит Success")))
        << gateway.LogText();
    for (const QString& file : files)
        EXPECT_TRUE(gateway.InboxHas(file)) << file.toStdString();
    EXPECT_FALSE(gateway.Logged(QStringLiteral("Ошибка добавления посетителя в СКУД"))) << gateway.LogText();

    ASSERT_TRUE(standin.ResetControl());
    EXPECT_TRUE(WaitUntil(
        [&] { return std::none_of(files.begin(), files.end(), [&](const QString& f) { return gateway.InboxHas(f); }); },
        60000))
        << gateway.LogText();
    gateway.Kill();

    const QList<TDumpRecord> persons = DumpRecordsOf(standin.Dump(), QStringLiteral("Person"));
    EXPECT_EQ(persons.size(), 3);
    QSet<QString> ids;
    for (const TDumpRecord& person : persons) {
        const QString id = person.Fields.value(QStringLiteral("ExternalId"));
        SCOPED_TRACE(id.toStdString());
        EXPECT_FALSE(ids.contains(id)) << "registered twice";
        ids.insert(id);
        EXPECT_TRUE(person.Fields.value(QStringLiteral("Custom Заявка")).startsWith(QStringLiteral("№ ")));
        EXPECT_FALSE(person.Fields.value(QStringLiteral("Custom Документ")).isEmpty());
    }
}

} // namespace
