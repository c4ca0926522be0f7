// pass-gateway --status and the metrics file, as monitoring sees them: the
// exit status of the running gateway connected, of one whose server has been
// down past the bound, and of none running; the metrics file in Prometheus'
// text format with the journal's figures.
#include "tests/support/gateway_install.h"
#include "tests/support/standin_process.h"
#include "tests/support/test_support.h"

#include <QMap>
#include <QRegularExpression>
#include <QSet>

#include <gtest/gtest.h>

namespace
{

// A strict reading of Prometheus' text exposition format (version 0.0.4):
// HELP and TYPE lines, samples "name{label="value",...} number", each metric's
// TYPE once and before its samples, no sample twice. Returns the samples by
// their full name with labels; a broken line is reported through error.
QMap<QString, double> ParsePrometheus(const QString& text, QString& error)
{
    static const QRegularExpression COMMENT(QStringLiteral(R"(^# (HELP|TYPE) ([a-zA-Z_:][a-zA-Z0-9_:]*) (.*)$)"));
    static const QRegularExpression SAMPLE(QStringLiteral(
        R"(^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{([a-zA-Z_][a-zA-Z0-9_]*="(?:[^"\\\n]|\\[\\"n])*")(,[a-zA-Z_][a-zA-Z0-9_]*="(?:[^"\\\n]|\\[\\"n])*")*\})? ([^ ]+)( -?[0-9]+)?$)"));
    static const QSet<QString> TYPES = { QStringLiteral("counter"), QStringLiteral("gauge"),
        QStringLiteral("histogram"), QStringLiteral("summary"), QStringLiteral("untyped") };
    QMap<QString, double> samples;
    QSet<QString> typed, sampled;
    if (!text.endsWith(u'\n'))
        error = QStringLiteral("no final line break");
    for (const QString& line : text.split(u'\n', Qt::SkipEmptyParts)) {
        if (const auto comment = COMMENT.match(line); comment.hasMatch()) {
            const QString name = comment.captured(2);
            if (comment.captured(1) != QStringLiteral("TYPE"))
                continue;
            if (!TYPES.contains(comment.captured(3)) || typed.contains(name) || sampled.contains(name))
                error = QStringLiteral("bad TYPE: ") + line;
            typed.insert(name);
            continue;
        }
        const auto sample = SAMPLE.match(line);
        bool number = false;
        const double value = sample.captured(5).toDouble(&number);
        const QString key = sample.captured(1) + sample.captured(2);
        if (!sample.hasMatch() || !number || samples.contains(key)) {
            error = QStringLiteral("bad sample: ") + line;
            continue;
        }
        sampled.insert(sample.captured(1));
        samples.insert(key, value);
    }
    return samples;
}

TEST(PrometheusParser, RefusesWhatPrometheusRefuses)
{
    QString error;
    ParsePrometheus(QStringLiteral("# TYPE a gauge\na{s=\"x\"} 1\na{s=\"y\"} 2.5\n"), error);
    EXPECT_TRUE(error.isEmpty()) << error.toStdString();
    for (const char* bad : { "a 1", "a{s=x} 1\n", "a-b 1\n", "a one\n", "# TYPE a gauge\n# TYPE a gauge\n",
             "a 1\n# TYPE a gauge\n", "a 1\na 2\n", "# TYPE a meter\n" }) {
        error.clear();
        ParsePrometheus(QString::fromUtf8(bad), error);
        EXPECT_FALSE(error.isEmpty()) << bad;
    }
}

int CountLines(const QString& text, const QString& part)
{
    return int(text.split(u'\n').filter(part).size());
}

TEST(Status, ConnectedGatewayIsWellAndItsFiguresMatchTheJournal)
{
    TStandinProcess standin(StandinArgs());
    ASSERT_TRUE(standin.IsRunning());
    TGatewayInstall gateway(standin.WsdlUrl());
    const auto noGateway = gateway.RunCommand({ QStringLiteral("--status") });
    EXPECT_EQ(noGateway.Code, 3) << noGateway.Out.toStdString();
    EXPECT_TRUE(noGateway.Out.startsWith(QStringLiteral("НЕИЗВЕСТНО: шлюз не запущен"))) << noGateway.Out.toStdString();

    gateway.DropSample(QStringLiteral("a.xml"), "one_time_truck_with_trailer.xml");
    // Broken in its middle: refused at once, not awaited as a file still being written.
    gateway.Drop(QStringLiteral("broken.xml"), "<zayavka><a></b></zayavka>");
    ASSERT_TRUE(gateway.StartService());
    ASSERT_TRUE(WaitUntil(
        [&] { return !gateway.InboxHas(QStringLiteral("a.xml")) && !gateway.InboxHas(QStringLiteral("broken.xml")); },
        30000))
        << gateway.LogText();
    TGatewayInstall::TCommandRun status;
    ASSERT_TRUE(WaitUntil(
        [&] {
            status = gateway.RunCommand({ QStringLiteral("--status") });
            return status.Code == 0 && status.Out.contains(QStringLiteral("файлов во входящих: 0"));
        },
        10000, 300))
        << status.Code << ' ' << status.Out.toStdString() << gateway.LogText();
    EXPECT_TRUE(status.Out.startsWith(QStringLiteral("НОРМА: Подключено | "))) << status.Out.toStdString();
    EXPECT_EQ(status.Out.count(u'\n'), 1);

    const QString metricsText = QString::fromUtf8(ReadAll(gateway.Path(QStringLiteral("state/pass-gateway.prom"))));
    QString error;
    const QMap<QString, double> metrics = ParsePrometheus(metricsText, error);
    EXPECT_TRUE(error.isEmpty()) << error.toStdString() << '\n' << metricsText.toStdString();
    const QString journal = gateway.RunCommand({ QStringLiteral("--journal") }).Out;
    const auto requests = [&](const char* state) {
        return metrics.value(QStringLiteral("pass_gateway_requests{state=\"%1\"}").arg(QLatin1String(state)), -1);
    };
    EXPECT_EQ(requests("done"), CountLines(journal, QStringLiteral(": зарегистрирована"))) << journal.toStdString();
    EXPECT_EQ(requests("refused"), CountLines(journal, QStringLiteral(": отклонена - "))) << journal.toStdString();
    double total = 0;
    for (auto it = metrics.begin(); it != metrics.end(); ++it)
        if (it.key().startsWith(QStringLiteral("pass_gateway_requests{")))
            total += it.value();
    EXPECT_TRUE(journal.endsWith(QStringLiteral("Заявок: %1\n").arg(total))) << journal.toStdString();
    EXPECT_EQ(requests("done"), 1);
    EXPECT_EQ(metrics.value(QStringLiteral("pass_gateway_connected")), 1);
    EXPECT_EQ(metrics.value(QStringLiteral("pass_gateway_up")), 1);
    EXPECT_GT(metrics.value(QStringLiteral("pass_gateway_last_success_timestamp_seconds")), 0);

    // Stopped: no gateway holds the state folder; the metrics say it is down.
    ASSERT_TRUE(gateway.Signal(SIGTERM));
    ASSERT_TRUE(gateway.WaitForExit(30000));
    const auto stopped = gateway.RunCommand({ QStringLiteral("--status") });
    EXPECT_EQ(stopped.Code, 3) << stopped.Out.toStdString();
    const QMap<QString, double> after
        = ParsePrometheus(QString::fromUtf8(ReadAll(gateway.Path(QStringLiteral("state/pass-gateway.prom")))), error);
    EXPECT_EQ(after.value(QStringLiteral("pass_gateway_up"), -1), 0);
}

// A server that cannot be reached from the start: a warning within the bound,
// critical past it. The service as the unit runs it: the executable without a window.
TEST(Status, ServerDownPastTheBoundIsCritical)
{
    const quint16 deadPort = FreeLoopbackPort();
    TGatewayInstall gateway(QStringLiteral("http://127.0.0.1:%1/wsdl/IOrionPro").arg(deadPort));
    gateway.UseProgram(QStringLiteral("pass-gatewayd"));
    ASSERT_TRUE(gateway.StartService());
    TGatewayInstall::TCommandRun status;
    ASSERT_TRUE(WaitUntil(
        [&] {
            status = gateway.RunCommand({ QStringLiteral("--status") });
            return status.Code != 3;
        },
        10000, 200))
        << status.Out.toStdString();
    EXPECT_EQ(status.Code, 1) << status.Out.toStdString();
    EXPECT_TRUE(status.Out.startsWith(QStringLiteral("ПРЕДУПРЕЖДЕНИЕ: нет подключения к серверу СКУД")))
        << status.Out.toStdString();
    // The headless program reads the same settings file and names its logs as the window's does.
    EXPECT_TRUE(WaitUntil([&] { return gateway.LogText().find(std::to_string(deadPort)) != std::string::npos; }, 10000))
        << gateway.LogText();
    EXPECT_EQ(QDir(gateway.Path(QStringLiteral("logs"))).entryList({ QStringLiteral("*_pass-gateway.log") }).size(), 1);
    QThread::msleep(2100);
    status
        = gateway.RunCommand({ QStringLiteral("--status"), QStringLiteral("--critical-after"), QStringLiteral("1") });
    EXPECT_EQ(status.Code, 2) << status.Out.toStdString();
    EXPECT_TRUE(status.Out.startsWith(QStringLiteral("КРИТИЧНО: нет подключения к серверу СКУД")))
        << status.Out.toStdString();
    const auto wrong = gateway.RunCommand({ QStringLiteral("--status"), QStringLiteral("--critical-after") });
    EXPECT_EQ(wrong.Code, 2) << wrong.Err.toStdString();
}

} // namespace
