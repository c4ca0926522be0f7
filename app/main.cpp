#include "app/check_command.h"
#include "app/run_modes.h"
#include "platform/file_modes.h"
#include "platform/gui_environment.h"

#include <QCoreApplication>
#include <QTextStream>

#include <cstdio>

#include <curl/curl.h>
#include <gmime/gmime.h>

int main(int argc, char** argv)
{
    RestrictCreatedFileModes();
    // Both libraries want their one-time set-up before any thread starts.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    g_mime_init();
    QCoreApplication::setApplicationName(QStringLiteral("pass-gateway"));
    QCoreApplication::setApplicationVersion(QStringLiteral(PG_VERSION));

    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    // The commands for people and scripts need no display.
    if (IsCommandLine(arguments)) {
        QCoreApplication core(argc, argv);
        QTextStream out(stdout);
        return RunCommandLine(arguments, out);
    }
    if (arguments.contains(SERVICE_OPTION))
        return RunServiceMode(argc, argv);
    if (!GuiDisplayAvailable()) {
        std::fputs("pass-gateway: no display (DISPLAY, WAYLAND_DISPLAY and QT_QPA_PLATFORM are unset).\n"
                   "Run it headless with: pass-gateway --service\n"
                   "or show the window on a display, e.g. DISPLAY=:0 pass-gateway\n",
            stderr);
        return 2;
    }
    return RunWindowMode(argc, argv);
}
