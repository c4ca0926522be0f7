#include "app/error_display.h"
#include "app/form_settings.h"
#include "app/gateway_application.h"
#include "app/main_form.h"
#include "app/qt_translations.h"
#include "app/run_modes.h"
#include "app/stop_sequence.h"
#include "core/gateway.h"
#include "platform/signal_stop.h"

#include <QGuiApplication>
#include <QMessageBox>

#include <cstdio>
#include <memory>

namespace
{

// A start-up error ends the process. On a desktop the operator reads the
// window first; without one (offscreen, unattended) it is only logged and printed.
int FailStartup(std::exception_ptr error)
{
    ReportEscapedError(error);
    const QString platform = QGuiApplication::platformName();
    if (auto* box = UnhandledErrorWindow();
        box && platform != QStringLiteral("offscreen") && platform != QStringLiteral("minimal"))
        box->exec();
    return 1;
}

// A start refused for a reason the operator mends (a second gateway, a folder
// that cannot be locked): the message alone, on standard error and, on a desktop, in a window.
int RefuseStart(const EStartRefused& e)
{
    std::fprintf(stderr, "%s\n", e.Message().toLocal8Bit().constData());
    const QString platform = QGuiApplication::platformName();
    if (platform != QStringLiteral("offscreen") && platform != QStringLiteral("minimal"))
        QMessageBox(QMessageBox::Critical, QCoreApplication::applicationName(), e.Message(), QMessageBox::Ok).exec();
    return 1;
}

} // namespace

int RunWindowMode(int& argc, char** argv)
{
    TGatewayApplication app(argc, argv);
    LoadQtTranslations(&app);
    // Before the core: a signal during start-up waits in the socket for the message loop.
    TSignalStop stop;
    std::unique_ptr<TGateway> gateway;
    std::unique_ptr<TMainForm> form;
    try {
        gateway = std::make_unique<TGateway>();
        gateway->SetSettingsReaders({ [](const TSettingsFile& ini) { TFormSettings::Read(ini); } });
        gateway->SetUnhandledErrorHandler([](const std::exception& e) { ShowUnhandledError(e); });
        form = std::make_unique<TMainForm>(*gateway);
        QObject::connect(&stop, &TSignalStop::Received, form.get(), [&](int signalNumber) {
            StopGatewayOnSignal(*gateway, signalNumber);
            form->close(); // the close handling, as when the operator closes the window
            QCoreApplication::quit();
        });
        form->show();
        gateway->Start();
    } catch (const EStartRefused& e) {
        return RefuseStart(e);
    } catch (...) {
        return FailStartup(std::current_exception());
    }
    const int result = app.exec();
    // The window goes first: it shows the core. The core then stops without
    // waiting on any server.
    form.reset();
    gateway.reset();
    return result;
}
