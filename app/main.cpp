#include "app/check_command.h"
#include "app/error_display.h"
#include "app/gateway_application.h"
#include "app/main_form.h"
#include "app/qt_translations.h"
#include "app/signal_stop.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QMessageBox>
#include <QTextStream>

#include <cstdio>

#include <curl/curl.h>
#include <gmime/gmime.h>

#include <memory>

namespace
{

// A start-up error ends the process. On a desktop the operator reads the
// window first; without one (offscreen, unattended) it is only logged and printed.
template <typename Show> int FailStartup(Show show)
{
    show();
    const QString platform = QGuiApplication::platformName();
    if (auto* box = UnhandledErrorWindow();
        box && platform != QStringLiteral("offscreen") && platform != QStringLiteral("minimal"))
        box->exec();
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    // Both libraries want their one-time set-up before any thread starts.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    g_mime_init();
    QCoreApplication::setApplicationName(QStringLiteral("pass-gateway"));
    QCoreApplication::setApplicationVersion(QStringLiteral(PG_VERSION));

    // The commands for people and scripts need no display.
    {
        QStringList arguments;
        for (int i = 0; i < argc; ++i)
            arguments << QString::fromLocal8Bit(argv[i]);
        if (IsCommandLine(arguments)) {
            QCoreApplication core(argc, argv);
            QTextStream out(stdout);
            return RunCommandLine(arguments, out);
        }
    }

    std::unique_ptr<TGatewayApplication> app;
    try {
        app = std::make_unique<TGatewayApplication>(argc, argv);
        LoadQtTranslations(app.get());
        // Before the window: a signal during start-up waits in the socket for the message loop.
        auto* stop = new TSignalStop(app.get());
        new TMainForm(); // sets MainForm
        QObject::connect(stop, &TSignalStop::Received, MainForm, &TMainForm::StopOnSignal);
        MainForm->show();
    } catch (const std::exception& e) {
        return FailStartup([&] { ShowUnhandledError(e); });
    } catch (...) {
        return FailStartup([] { ShowUnhandledError(); });
    }
    const int result = app->exec();
    delete MainForm;
    return result;
}
