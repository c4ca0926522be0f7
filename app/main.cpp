#include "app/error_display.h"
#include "app/main_form.h"

#include <QGuiApplication>
#include <QMessageBox>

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

    std::unique_ptr<TGatewayApplication> app;
    try {
        app = std::make_unique<TGatewayApplication>(argc, argv);
        new TMainForm(); // sets MainForm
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
