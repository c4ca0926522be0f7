#include "app/check_command.h"
#include "app/command_line.h"
#include "app/run_modes.h"
#include "platform/file_modes.h"
#include "platform/gui_environment.h"

#include <QCoreApplication>
#include <QTextStream>

#include <cstdio>
#include <cstdlib>

#include <curl/curl.h>
#include <gmime/gmime.h>

int main(int argc, char** argv)
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    // Before anything else: a mistyped option leaves no log and takes no lock.
    const TCommandLine commandLine = ParseCommandLine(arguments);
    if (!commandLine.Error.isEmpty()) {
        std::fputs(CommandLineErrorText(commandLine.Error).toLocal8Bit().constData(), stderr);
        return 2;
    }
    RestrictCreatedFileModes();
    // Without TZ every local-time conversion looks at /etc/localtime again
    // (about twenty a request); named, the zone is read once. A zone changed
    // while the gateway runs then takes effect at its next start.
    if (!std::getenv("TZ"))
        ::setenv("TZ", ":/etc/localtime", 0);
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
    // Qt's own -platform names the plugin as well as QT_QPA_PLATFORM does.
    const bool platformNamed
        = arguments.contains(QStringLiteral("-platform")) || arguments.contains(QStringLiteral("--platform"));
    if (!platformNamed && !GuiDisplayAvailable()) {
        std::fputs(QStringLiteral("pass-gateway: нет дисплея (DISPLAY, WAYLAND_DISPLAY и QT_QPA_PLATFORM не заданы).\n"
                                  "Без окна: pass-gateway --service\n"
                                  "С окном на дисплее, например: DISPLAY=:0 pass-gateway\n")
                       .toLocal8Bit()
                       .constData(),
            stderr);
        return 2;
    }
    return RunWindowMode(argc, argv);
}
