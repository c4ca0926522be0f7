// One GetPersons round trip on loopback through the typed client, beside the
// same envelope posted by a bare libcurl loop, in the same run: once against
// skud-standin, once against an in-process server answering the stand-in's
// recorded answer at once. The ratios (client / bare) are printed at the end;
// the target is 1.2.

#include "orion/IOrionPro.h"
#include "orion/THTTPRIO.h"
#include "orion/password_digest.h"
#include "orion/soap_codec.h"
#include "platform/curl_handle.h"

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <httplib.h>

#include <QCoreApplication>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdio>
#include <map>
#include <thread>

#ifndef PG_BIN_DIR
// Used when the build names no directory: the literal is joined to "/skud-standin" in main, giving
// "./skud-standin".
#define PG_BIN_DIR "."
#endif

using namespace NS_IOrionPro;

namespace
{

// Filled by main before the first benchmark runs and only read from then on, by the benchmark
// functions and by the in-process server's handler thread, so it needs no lock. The order of
// filling matters: Token needs WsdlUrl, and Answer needs SoapUrl, Token and Filter.
struct TSetup {
    QString WsdlUrl; // skud-standin
    QString SoapUrl; // skud-standin
    QString FixedUrl; // in-process server answering a recorded stand-in answer
    QString Token;
    TStrings Filter;
    std::string Answer;
};
TSetup g_setup;

const QString USER_NAME = QStringLiteral("bench");
const QString USER_PASSWORD = QStringLiteral("bench-password");

// Times the whole typed call: request built, posted, answer parsed into a result object.
void TypedClient(benchmark::State& state, bool fixed)
{
    THTTPRIO channel;
    const IOrionProPtr soap = GetIOrionPro(g_setup.WsdlUrl, &channel);
    // The in-process server has only the SOAP path, so the WSDL still comes from skud-standin and
    // just the posts are redirected.
    if (fixed)
        channel.SetURL(g_setup.FixedUrl);
    channel.Endpoint(); // the WSDL is read once, outside the measured loop
    for (auto _ : state) {
        // Keep these arguments in step with GetPersonsEnvelope: the ratio means something only
        // while both clients ask for the same thing. One person is expected, since main adds one
        // that matches the filter and Count is 1.
        const auto result = soap->GetPersons(false, 0, 1, g_setup.Filter, true, true, g_setup.Token);
        if (result.OperationResult.size() != 1)
            state.SkipWithError("GetPersons found no person");
        benchmark::DoNotOptimize(result);
    }
}

// libcurl may deliver one answer in several pieces, hence the append; emptying the string between
// answers is the caller's task. A return value other than size * count would make libcurl abort
// the transfer.
size_t Collect(char* data, size_t size, size_t count, void* user)
{
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

// Reads Filter and Token from g_setup, so it gives a usable request only after main has logged in.
// It serves the bare loop, the codec benchmark and the recording of Answer.
std::string GetPersonsEnvelope()
{
    return Soap::TSoapWriter("GetPersons")
        .Add("WithoutPhoto", false)
        .Add("Offset", 0)
        .Add("Count", 1)
        .Add("Filter", g_setup.Filter)
        .Add("IsEmployees", true)
        .Add("IsVisitors", true)
        .Add("Token", g_setup.Token)
        .ToString();
}

// The baseline: the same envelope and headers, one kept-alive handle, the body collected.
void BareCurl(benchmark::State& state, bool fixed)
{
    // Built before the measured loop, so the bare figure holds transport alone, without the cost
    // of writing XML.
    const std::string envelope = GetPersonsEnvelope();
    const std::string url = (fixed ? g_setup.FixedUrl : g_setup.SoapUrl).toStdString();
    const TCurlHandle handle(curl_easy_init());
    CURL* curl = handle.get();
    TCurlSlist headers;
    headers.Append("Content-Type: text/xml; charset=utf-8");
    headers.Append(("SOAPAction: " + Soap::SoapAction("GetPersons")).c_str());
    // A header name with nothing after the colon removes that header: libcurl then never waits for
    // a "100 Continue" before sending a larger body.
    headers.Append("Expect:");
    std::string body;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    // libcurl keeps this pointer and does not copy the bytes, so the envelope must stay alive and
    // unchanged through the loop. The size is given apart, which spares libcurl a strlen.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, envelope.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(envelope.size()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    for (auto _ : state) {
        // Without this the answers would pile up, and the search below could succeed on an earlier
        // one.
        body.clear();
        // CURLE_OK only says that the transfer completed, whatever the HTTP status, so the body is
        // also searched for a field of a person.
        if (curl_easy_perform(curl) != CURLE_OK || body.find("LastName") == std::string::npos)
            state.SkipWithError("bare post failed");
        benchmark::DoNotOptimize(body);
    }
}

// The codec's share of a round trip: building the request, reading the answer.
void WriteRequest(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(GetPersonsEnvelope());
}
// Parses the recorded Answer again and again without any network, so main must have recorded it
// first.
void ReadAnswer(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(Soap::ReadResponse<TOperationResultPersons>(g_setup.Answer, "GetPersons"));
}

// Console output plus, per server, the ratio typed client / bare libcurl.
class TRatioReporter : public benchmark::ConsoleReporter
{
public:
    // Called by the library with finished runs. Only plain iterations are kept, not aggregates
    // such as a mean; with repetitions the last one wins. The key is the bare registered name,
    // without suffixes such as "/min_time:2.000" that the full name carries.
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs)
            if (r.run_type == Run::RT_Iteration)
                m_times[r.run_name.function_name] = r.GetAdjustedRealTime();
    }
    // A ratio needs both halves of a pair, so a benchmark filter that leaves one out suppresses
    // the line. Both halves are registered in microseconds and the unit cancels: 240 typed over
    // 200 bare prints 1.200.
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        for (const char* server : { "standin", "fixed" }) {
            const auto typed = m_times.find(std::string(server) + "/typed_client");
            const auto bare = m_times.find(std::string(server) + "/bare_curl");
            if (typed != m_times.end() && bare != m_times.end() && bare->second > 0)
                std::printf("%s: ratio typed client / bare libcurl = %.3f (target <= 1.2)\n", server,
                    typed->second / bare->second);
        }
    }

private:
    std::map<std::string, double> m_times;
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    curl_global_init(CURL_GLOBAL_DEFAULT);

    // Declared before the process, so destroyed after it: on an early return skud-standin is ended
    // before the folder with its database is removed.
    QTemporaryDir dir;
    QProcess standin;
    standin.setStandardErrorFile(QProcess::nullDevice()); // one line per call: never let the pipe fill
    standin.start(QStringLiteral(PG_BIN_DIR "/skud-standin"),
        { QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--db"),
            dir.filePath(QStringLiteral("bench.db")), QStringLiteral("--user"), USER_NAME, QStringLiteral("--password"),
            USER_PASSWORD });
    int port = 0;
    // Each wait lasts up to 10 s and ends the loop when it fails, leaving port at 0. The prefix is
    // 18 characters long, so "listening on port 40123" gives 40123.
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
        // One login serves all benchmarks; the token is reused in each request.
        g_setup.Token = soap->GetLoginToken(USER_NAME, OrionPasswordDigest(USER_PASSWORD)).OperationResult;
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
        // Must match the person added above, with the date written day first: QDate(1990, 2, 1) is
        // "01.02.1990".
        g_setup.Filter = { QStringLiteral("LastName=Иванов"), QStringLiteral("FirstName=Иван"),
            QStringLiteral("MiddleName=Иванович"), QStringLiteral("BirthDate=01.02.1990"),
            QStringLiteral("DocumentNumber=123456"), QStringLiteral("DocumentSerials=4501") };
    }

    // The stand-in's answer, recorded once and served at once (TCP_NODELAY), so
    // that the second pair shows the client's own cost.
    {
        const TCurlHandle handle(curl_easy_init());
        CURL* curl = handle.get();
        const std::string envelope = GetPersonsEnvelope();
        const std::string url = g_setup.SoapUrl.toStdString();
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, envelope.c_str());
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
        // Collect appends straight into Answer, still empty here, so it ends up holding this one
        // body.
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &g_setup.Answer);
        curl_easy_perform(curl);
    }
    httplib::Server fixedServer;
    fixedServer.set_tcp_nodelay(true);
    fixedServer.Post("/soap/IOrionPro", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(g_setup.Answer, "text/xml; charset=utf-8");
    });
    // Binding first, on this thread, makes the port known for FixedUrl. listen_after_bind blocks
    // until stop() is called, hence the thread of its own.
    const int fixedPort = fixedServer.bind_to_any_port("127.0.0.1");
    std::thread fixedThread([&] { fixedServer.listen_after_bind(); });
    g_setup.FixedUrl = QStringLiteral("http://127.0.0.1:%1/soap/IOrionPro").arg(fixedPort);

    for (const bool fixed : { false, true }) {
        const std::string server = fixed ? "fixed" : "standin";
        // Finalize looks these names up, so a rename must be made in both places. Real time is
        // measured because a client spends much of a round trip waiting, which CPU time would
        // leave out.
        benchmark::RegisterBenchmark((server + "/typed_client").c_str(), TypedClient, fixed)
            ->Unit(benchmark::kMicrosecond)
            ->UseRealTime()
            ->MinTime(2.0);
        benchmark::RegisterBenchmark((server + "/bare_curl").c_str(), BareCurl, fixed)
            ->Unit(benchmark::kMicrosecond)
            ->UseRealTime()
            ->MinTime(2.0);
    }
    benchmark::RegisterBenchmark("codec/write_request", WriteRequest)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("codec/read_answer", ReadAnswer)->Unit(benchmark::kMicrosecond);
    benchmark::Initialize(&argc, argv);

    TRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    // stop() makes listen_after_bind return; without it the join would wait forever.
    fixedServer.stop();
    fixedThread.join();

    standin.kill();
    standin.waitForFinished(5000);
    curl_global_cleanup();
    return 0;
}
