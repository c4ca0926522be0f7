// Reading a large request (100 visitors with 40 KB photos) compared with a plain
// pugixml parse of the same text, measured in the same run; prints the ratios.
#include "common/log_manager.h"
#include "common/zayavka.h"
#include "platform/app_paths.h"

#include <benchmark/benchmark.h>
#include <pugixml.hpp>

#include <QByteArray>
#include <QRandomGenerator>
#include <QString>
#include <QTemporaryDir>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

namespace
{

// Builds the same text on each run, as the seed is fixed. photoBytes counts the photo before
// encoding: 40960 bytes become 54616 base64 characters, so 100 visitors make about 5.2 MB of
// photos alone. All visitors share one photo.
QByteArray BuildRequest(int visitors, int photoBytes)
{
    QByteArray photoSource(photoBytes, Qt::Uninitialized);
    QRandomGenerator random(42);
    for (char& c : photoSource)
        c = char(random.bounded(256));
    const QByteArray photo = photoSource.toBase64();

    QByteArray xml
        = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<Zayavka>\r\n"
          "<AppNo>ЗП-1</AppNo><AppDate>2024-05-14 09:32:11</AppDate><OrgName>ОБЩЕСТВО С ОГРАНИЧЕННОЙ "
          "ОТВЕТСТВЕННОСТЬЮ «Ромашка»</OrgName><OrgInn>7805123456</OrgInn><OrgSubj>Юридическое лицо</OrgSubj>"
          "<PassType>Разовый</PassType><PeriodOf>2024-05-15</PeriodOf><PeriodTo>2030-12-31</PeriodTo>\r\n"
          "<Visitors>\r\n";
    for (int i = 0; i < visitors; ++i) {
        // The visitor's organisation name is escaped twice: one XML parse leaves the text &quot;
        // in it, not a quotation mark. The photo stands between line breaks, so its element holds
        // more than base64 characters.
        xml += "<Visitor><Id>" + QByteArray::number(i)
            + "</Id><LastName>Смирнов</LastName><FirstName>Алексей"
              "</FirstName><MiddleName>Викторович</MiddleName><DateOfBirth>1982-03-17</DateOfBirth>"
              "<CodeofState>643</CodeofState><DocumentNo>40 07 512345</DocumentNo><DateOfIssue>2007-06-21"
              "</DateOfIssue><Address>г. Санкт-Петербург, пр. Стачек, д. 48</Address><Photo>\r\n"
            + photo
            + "\r\n</Photo><OrgName>ООО &amp;quot;Заря&amp;quot;</OrgName><OrgInn>7805000000</OrgInn>"
              "<Transports><Transport><Type>Грузовой</Type><Number>В 512 ОР 178</Number><PassNo>T-1</PassNo>"
              "<PassPeriodOf>2024-05-15T00:00:00</PassPeriodOf></Transport></Transports></Visitor>\r\n";
    }
    xml += "</Visitors>\r\n</Zayavka>\r\n";
    return xml;
}

// The input shared by the benchmarks: text is decoded from utf8, so they all read the same
// request. The path is set before the log manager is made, and dir is declared before log, so the
// folder outlives the log manager that uses it.
struct TFixture {
    TFixture()
    {
        SetExecutablePathForTesting(dir.path() + QStringLiteral("/pass-gateway"));
        log = std::make_unique<TLogManager>();
        utf8 = BuildRequest(100, 40 * 1024);
        text = QString::fromUtf8(utf8);
    }
    QTemporaryDir dir;
    std::unique_ptr<TLogManager> log;
    QByteArray utf8;
    QString text;
};

// Built on the first call. main makes that call when it prints the request's size, so the building
// falls into no benchmark's time.
TFixture& Fixture()
{
    static TFixture f;
    return f;
}

// The yardstick for the ratios. The document is created and destroyed inside the loop, so its
// allocations and their release are timed, as they are for TZayavka in the other benchmarks.
void BM_PugixmlParse(benchmark::State& state)
{
    const QByteArray& utf8 = Fixture().utf8;
    for (auto _ : state) {
        pugi::xml_document doc;
        const bool ok
            = doc.load_buffer(utf8.constData(), size_t(utf8.size()), pugi::parse_default, pugi::encoding_utf8);
        benchmark::DoNotOptimize(ok);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * utf8.size());
}
BENCHMARK(BM_PugixmlParse)->Unit(benchmark::kMillisecond);

void BM_LoadFromXML(benchmark::State& state)
{
    TFixture& f = Fixture();
    for (auto _ : state) {
        TZayavka z(f.log.get());
        // A failed read or a wrong visitor count is reported as an error, so that a reader giving
        // up early does not pass for a fast one.
        if (!z.LoadFromXML(QStringLiteral("bench.xml"), f.text, false) || z.Visitors.size() != 100)
            state.SkipWithError("the request was not read");
        benchmark::DoNotOptimize(z.Visitors.data());
    }
    // Counts the UTF-8 size although the input is a QString, which holds UTF-16: the throughput
    // then compares directly with the other benchmarks.
    state.SetBytesProcessed(int64_t(state.iterations()) * f.utf8.size());
}
BENCHMARK(BM_LoadFromXML)->Unit(benchmark::kMillisecond);

// The path a request file or mail attachment takes: the bytes as read, no text
// in between. The reader's own parse buffer is a copy of the shared bytes, as
// the plain parse copies them too.
void BM_LoadFromBytes(benchmark::State& state)
{
    TFixture& f = Fixture();
    // Hands out the same bytes again. QByteArray is implicitly shared, so the return itself copies
    // no data.
    const auto reread = [&f] { return f.utf8; };
    for (auto _ : state) {
        TZayavka z(f.log.get());
        if (!z.LoadFromBytes(QStringLiteral("bench.xml"), f.utf8, false, reread) || z.Visitors.size() != 100)
            state.SkipWithError("the request was not read");
        benchmark::DoNotOptimize(z.Visitors.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * f.utf8.size());
}
BENCHMARK(BM_LoadFromBytes)->Unit(benchmark::kMillisecond);

// Remembers the fastest time per iteration of each benchmark (over repetitions)
// for the ratio lines: the least disturbed run on a shared machine.
class TRatioReporter : public benchmark::ConsoleReporter
{
public:
    struct TTimes {
        double Real = 0;
        double Cpu = 0;
    };
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            // With repetitions the library also reports aggregates such as the mean, which are no
            // single run. Without iterations there is no time per iteration to keep.
            if (run.run_type != Run::RT_Iteration || run.iterations == 0)
                continue;
            // The key is the bare function name, which main looks up as a string: renaming a
            // benchmark means changing it there too.
            TTimes& t = Times[run.run_name.function_name];
            // Adjusted times come in the benchmark's own unit. All are registered in milliseconds,
            // which the ratios in main depend on.
            const double real = run.GetAdjustedRealTime();
            const double cpu = run.GetAdjustedCPUTime();
            // Zero stands for no time yet, so the first run is taken as it is; times of 30, 25 and
            // 28 leave 25. Real and CPU time are kept apart and may come from different
            // repetitions.
            if (t.Real == 0 || real < t.Real)
                t.Real = real;
            if (t.Cpu == 0 || cpu < t.Cpu)
                t.Cpu = cpu;
        }
        // The base class still prints the usual table.
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, TTimes> Times;
};

} // namespace

int main(int argc, char** argv)
{
    // Takes the library's own flags out of the arguments before anything runs.
    benchmark::Initialize(&argc, argv);
    std::printf("request: %.1f MB of XML, 100 visitors with 40 KB photos\n", Fixture().utf8.size() / 1048576.0);
    TRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto ours = reporter.Times.find("BM_LoadFromXML");
    const auto base = reporter.Times.find("BM_PugixmlParse");
    // A benchmark filter can leave out either side; the ratio is then not printed. The checks on
    // base also keep the divisions from a zero divisor.
    if (ours != reporter.Times.end() && base != reporter.Times.end() && base->second.Real > 0 && base->second.Cpu > 0)
        std::printf("ratio LoadFromXML / pugixml parse: %.2fx real time, %.2fx CPU time (target <= 1.6x)\n",
            ours->second.Real / base->second.Real, ours->second.Cpu / base->second.Cpu);
    const auto bytes = reporter.Times.find("BM_LoadFromBytes");
    if (bytes != reporter.Times.end() && base != reporter.Times.end() && base->second.Real > 0 && base->second.Cpu > 0)
        std::printf("ratio LoadFromBytes / pugixml parse: %.2fx real time, %.2fx CPU time\n",
            bytes->second.Real / base->second.Real, bytes->second.Cpu / base->second.Cpu);
    benchmark::Shutdown();
    return 0;
}
