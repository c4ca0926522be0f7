// Cost of one WriteToLog (no attention) with 10, 1 000 and 9 000 lines already in
// the current file, measured in the same run; prints the ratios to the cost at 10.
// The target is a flat cost: 9 000 lines at most 1.2x the cost at 10.
#include "common/log_manager.h"
#include "platform/app_paths.h"

#include <QCoreApplication>
#include <QString>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace
{

// A typical line of the gateway's log (about 90 characters with its time stamp).
QString Line(int i)
{
    return QStringLiteral("Посетитель Смирнов Алексей Викторович найден в СКУД по внешнему id %1").arg(i);
}

// Microseconds per line over `count` lines written after `filled` lines, in a fresh log.
double MicrosPerLine(int filled, int count)
{
    QTemporaryDir dir;
    SetExecutablePathForTesting(dir.path() + QStringLiteral("/pass-gateway"));
    TLogManager log;
    for (int i = 0; i < filled; ++i)
        log.WriteToLog(Line(i), false);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i)
        log.WriteToLog(Line(filled + i), false);
    const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    if (log.Lines().size() != filled + count)
        std::fprintf(stderr, "the log rotated during the measurement\n");
    return us / count;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int sizes[] = { 10, 1000, 9000 };
    // Five interleaved rounds, the fastest of each size: a burst of load on a
    // shared machine then hits every size alike and is left out.
    double micros[3] = {};
    for (int round = 0; round < 5; ++round)
        for (int i = 0; i < 3; ++i) {
            const double us = MicrosPerLine(sizes[i], 500);
            micros[i] = round == 0 ? us : std::min(micros[i], us);
        }
    for (int i = 0; i < 3; ++i)
        std::printf("WriteToLog with %5d lines in the file: %7.2f us per line (%.2fx the cost at 10)\n", sizes[i],
            micros[i], micros[i] / micros[0]);
    std::printf("ratio 9000 / 10 lines: %.2fx (target <= 1.2x)\n", micros[2] / micros[0]);
    return 0;
}
