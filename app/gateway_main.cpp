#include "app/gateway_main.h"

#include "app/check_command.h"
#include "app/command_line.h"
#include "app/run_modes.h"
#include "platform/app_paths.h"
#include "platform/date_time.h"
#include "platform/file_modes.h"
#include "platform/gui_environment.h"

#include <QCoreApplication>
#include <QTextStream>

#include <cstdio>

#include <curl/curl.h>
#include <gmime/gmime.h>

namespace
{

int Complain(const QString& text)
{
    std::fputs(text.toLocal8Bit().constData(), stderr);
    return 2;
}

// Without a display the window cannot start: say how to run headless.
bool DisplayMissing(const QStringList& arguments)
{
    // Qt's own -platform names the plugin as well as QT_QPA_PLATFORM does.
    const bool platformNamed
        = arguments.contains(QStringLiteral("-platform")) || arguments.contains(QStringLiteral("--platform"));
    return !platformNamed && !GuiDisplayAvailable();
}

} // namespace

int RunGateway(int argc, char** argv, const QString& program, TWindowMode runWindow)
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    // Before anything else: a mistyped option leaves no log and takes no lock.
    const TCommandLine commandLine = ParseCommandLine(arguments, runWindow != nullptr);
    if (!commandLine.Error.isEmpty())
        return Complain(CommandLineErrorText(commandLine.Error, program));
    if (commandLine.Mode == TRunMode::Window && !runWindow)
        return Complain(program + QStringLiteral(": не задан режим; служба: ") + program
            + QStringLiteral(" --service\nСправка: ") + program + QStringLiteral(" --help\n"));
    // pass-gatewayd reads the window's settings file and names its logs alike,
    // so either program runs the same installation.
    if (!runWindow)
        SetProgramName(QStringLiteral("pass-gateway"));
    RestrictCreatedFileModes();
    ReadLocalTimeZoneOnce();
    // Both libraries want their one-time set-up before any thread starts.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    g_mime_init();
    QCoreApplication::setApplicationName(QStringLiteral("pass-gateway"));
    QCoreApplication::setApplicationVersion(QStringLiteral(PG_VERSION));

    // The commands for people and scripts need no display.
    if (commandLine.Mode == TRunMode::Command) {
        QCoreApplication core(argc, argv);
        QTextStream out(stdout);
        return RunCommandLine(arguments, out);
    }
    if (commandLine.Mode == TRunMode::Service)
        return RunServiceMode(argc, argv);
    if (DisplayMissing(arguments))
        return Complain(
            QStringLiteral("pass-gateway: нет дисплея (DISPLAY, WAYLAND_DISPLAY и QT_QPA_PLATFORM не заданы).\n"
                           "Без окна: pass-gateway --service (или pass-gatewayd --service)\n"
                           "С окном на дисплее, например: DISPLAY=:0 pass-gateway\n"));
    return runWindow(argc, argv);
}
