// The main thread's time in WriteToLog for 20 attention lines in a row while
// the SMTP server takes connections and never answers, beside the same 20
// lines with mail switched off, in the same run. Prints both and the ratio.

#include "common/log_manager.h"
#include "platform/app_paths.h"
#include "platform/settings_file.h"
#include "tests/support/loopback_socket.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <curl/curl.h>
#include <gmime/gmime.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include <unistd.h>

namespace
{

const int LINES = 20;
const int ROUNDS = 5;

struct TRound {
    double WriteMs = 0; // the 20 WriteToLog calls
    double StopMs = 0; // destroying the log manager (stopping its mail worker)
};

// One measurement from a clean start: the ini is rewritten with the given mail section and the old
// logs are removed. TSettingsFile is given no path, so main must have set the executable path
// inside dir beforehand.
TRound Run(const QString& dir, const QString& mailSection)
{
    QFile ini(dir + QStringLiteral("/pass-gateway.ini"));
    ini.open(QIODevice::WriteOnly | QIODevice::Truncate);
    ini.write(mailSection.toUtf8());
    ini.close();
    QDir(dir + QStringLiteral("/logs")).removeRecursively();

    TRound round;
    // Held by pointer so that its destruction can be timed apart from the writes.
    auto* log = new TLogManager(TLogSettings::Read(TSettingsFile()));
    // Written before the clock starts: whatever the first lines cost in a new log stays out of
    // WriteMs.
    for (int i = 0; i < 5; ++i)
        log->WriteToLog(QStringLiteral("строка перед ошибками %1").arg(i), false);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < LINES; ++i)
        log->WriteToLog(QStringLiteral("Ошибка соединения с сервером СКУД - номер %1").arg(i), true);
    // Taken before the delete, so WriteMs holds no part of the stop.
    const auto written = std::chrono::steady_clock::now();
    delete log;
    const auto stopped = std::chrono::steady_clock::now();
    round.WriteMs = std::chrono::duration<double, std::milli>(written - start).count();
    round.StopMs = std::chrono::duration<double, std::milli>(stopped - written).count();
    return round;
}

// Sorts its own copy, so the caller's rounds keep their order. With 5 rounds it returns index 2,
// the middle one; an even count would give the upper of the two middle values. The vector must not
// be empty.
double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    // Both libraries are set up before the first log manager, and so its mail worker, exists:
    // global initialisation belongs ahead of other threads that use them.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    g_mime_init();
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    SetExecutablePathForTesting(dir.path() + QStringLiteral("/pass-gateway"));
    // The kernel completes the TCP handshake; nobody ever writes.
    int port = 0;
    const int silent = ListenOnLoopback(64, &port);
    if (silent < 0) {
        std::fprintf(stderr, "no loopback socket\n");
        return 1;
    }
    const QString stalled = QStringLiteral("[mail]\nhost=127.0.0.1\nport=%1\nusername=u@example.org\npassword=p\n"
                                           "tech_recipients=a@example.org\n")
                                .arg(port);
    const QString off = QStringLiteral("[mail]\nhost=\n");

    std::vector<double> stalledWrite, stalledStop, offWrite;
    // Both cases run in every round, so a slow spell on the machine tends to touch both and not
    // just one side of the ratio.
    for (int r = 0; r < ROUNDS; ++r) {
        const TRound s = Run(dir.path(), stalled);
        const TRound o = Run(dir.path(), off);
        stalledWrite.push_back(s.WriteMs);
        stalledStop.push_back(s.StopMs);
        offWrite.push_back(o.WriteMs);
        std::printf("round %d: silent SMTP server %.3f ms (stop %.0f ms), mail off %.3f ms\n", r + 1, s.WriteMs,
            s.StopMs, o.WriteMs);
    }
    // A single disturbed round moves a median little, where it would pull a mean.
    const double s = Median(stalledWrite);
    const double o = Median(offWrite);
    std::printf("median of %d rounds, %d attention lines: silent SMTP server %.3f ms, mail off %.3f ms, ratio %.2f; "
                "stopping the log manager with mails pending %.0f ms\n",
        ROUNDS, LINES, s, o, s / o, Median(stalledStop));
    ::close(silent);
    SetExecutablePathForTesting(QString());
    return 0;
}
