// One GetPersons round trip on loopback through the typed client, beside the
// same envelope posted by a bare libcurl loop to the same skud-standin in the
// same run. The ratio (client / bare) is printed at the end; the target is 1.2.

#include "orion/IOrionPro.h"
#include "orion/orion.h"
#include "orion/soap_channel.h"
#include "orion/soap_codec.h"

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <QCoreApplication>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdio>
#include <map>

#ifndef PG_BIN_DIR
#define PG_BIN_DIR "."
#endif

using namespace NS_IOrionPro;

namespace
{

struct TSetup {
    QString WsdlUrl;
    QString SoapUrl;
    QString Token;
    TStrings Filter;
};
TSetup g_setup;

const QString kUser = QStringLiteral("bench");
const QString kPassword = QStringLiteral("bench-password");

void BM_TypedClient(benchmark::State& state)
{
    THTTPRIO channel;
    const IOrionProPtr soap = GetIOrionPro(g_setup.WsdlUrl, &channel);
    channel.Endpoint(); // the WSDL is read once, outside the measured loop
    for (auto _ : state) {
        const auto result = soap->GetPersons(false, 0, 1, g_setup.Filter, true, true, g_setup.Token);
        if (result.OperationResult.size() != 1)
            state.SkipWithError("GetPersons found no person");
        benchmark::DoNotOptimize(result);
    }
}

size_t Collect(char* data, size_t size, size_t count, void* user)
{
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

void BM_BareCurl(benchmark::State& state)
{
    const std::string envelope = Soap::TSoapWriter("GetPersons")
                                     .Add("WithoutPhoto", false)
                                     .Add("Offset", 0)
                                     .Add("Count", 1)
                                     .Add("Filter", g_setup.Filter)
                                     .Add("IsEmployees", true)
                                     .Add("IsVisitors", true)
                                     .Add("Token", g_setup.Token)
                                     .ToString();
    const std::string url = g_setup.SoapUrl.toStdString();
    CURL* curl = curl_easy_init();
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "Content-Type: text/xml; charset=utf-8");
    headers = curl_slist_append(headers, ("SOAPAction: " + Soap::SoapAction("GetPersons")).c_str());
    headers = curl_slist_append(headers, "Expect:");
    std::string body;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, envelope.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(envelope.size()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    for (auto _ : state) {
        body.clear();
        if (curl_easy_perform(curl) != CURLE_OK || body.find("LastName") == std::string::npos)
            state.SkipWithError("bare post failed");
        benchmark::DoNotOptimize(body);
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
}

BENCHMARK(BM_TypedClient)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_BareCurl)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// Console output plus the ratio of the two.
class TRatioReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs)
            if (r.run_type == Run::RT_Iteration)
                m_times[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        const auto typed = m_times.find("BM_TypedClient/min_time:2.000");
        const auto bare = m_times.find("BM_BareCurl/min_time:2.000");
        if (typed != m_times.end() && bare != m_times.end() && bare->second > 0)
            std::printf("ratio typed client / bare libcurl: %.3f (target <= 1.2)\n", typed->second / bare->second);
    }

private:
    std::map<std::string, double> m_times;
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    curl_global_init(CURL_GLOBAL_DEFAULT);

    QTemporaryDir dir;
    QProcess standin;
    standin.setStandardErrorFile(QProcess::nullDevice()); // one line per call: never let the pipe fill
    standin.start(QStringLiteral(PG_BIN_DIR "/skud-standin"),
        { QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--db"),
            dir.filePath(QStringLiteral("bench.db")), QStringLiteral("--user"), kUser, QStringLiteral("--password"),
            kPassword });
    int port = 0;
    while (port == 0 && standin.waitForReadyRead(10000)) {
        const QByteArray line = standin.readLine().trimmed();
        if (line.startsWith("listening on port "))
            port = line.mid(18).toInt();
    }
    if (port == 0) {
        std::fprintf(stderr, "skud-standin did not start\n");
        return 1;
    }
    g_setup.WsdlUrl = QStringLiteral("http://127.0.0.1:%1/wsdl/IOrionPro").arg(port);
    g_setup.SoapUrl = QStringLiteral("http://127.0.0.1:%1/soap/IOrionPro").arg(port);

    {
        THTTPRIO channel;
        const IOrionProPtr soap = GetIOrionPro(g_setup.WsdlUrl, &channel);
        g_setup.Token = soap->GetLoginToken(kUser, OrionPasswordDigest(kPassword)).OperationResult;
        // A person of the usual size: every text field set and a small photo.
        TPersonData person;
        person.LastName = QStringLiteral("Иванов");
        person.FirstName = QStringLiteral("Иван");
        person.MiddleName = QStringLiteral("Иванович");
        person.BirthDate = QDateTime(QDate(1990, 2, 1), QTime(0, 0));
        person.DocumentSerials = QStringLiteral("4501");
        person.DocumentNumber = QStringLiteral("123456");
        person.ExternalId = QStringLiteral("V-1");
        person.Company = QStringLiteral("ООО Ромашка");
        person.Photo = QByteArray(3000, '\x5a');
        person.ChangeTime = QDateTime::currentDateTime();
        if (!soap->AddPerson(&person, g_setup.Token).Success) {
            std::fprintf(stderr, "could not add the person\n");
            return 1;
        }
        g_setup.Filter = { QStringLiteral("LastName=Иванов"), QStringLiteral("FirstName=Иван"),
            QStringLiteral("MiddleName=Иванович"), QStringLiteral("BirthDate=01.02.1990"),
            QStringLiteral("DocumentNumber=123456"), QStringLiteral("DocumentSerials=4501") };
    }

    benchmark::Initialize(&argc, argv);
    TRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    standin.kill();
    standin.waitForFinished(5000);
    curl_global_cleanup();
    return 0;
}
