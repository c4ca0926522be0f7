#include "app/error_display.h"
#include "app/form_settings.h"
#include "app/run_modes.h"
#include "app/service_application.h"
#include "app/stop_sequence.h"
#include "common/log_manager.h"
#include "core/gateway.h"
#include "platform/service_notify.h"
#include "platform/signal_stop.h"

#include <cstdio>
#include <memory>

namespace
{

void Print(std::FILE* stream, const QString& line)
{
    std::fputs(line.toLocal8Bit().append('\n').constData(), stream);
    std::fflush(stream);
}

// The connection label and the counters, as one line.
class TServiceStatus
{
public:
    QString Connection;
    QString Counters;
    QString Line() const { return Connection.isEmpty() ? Counters : Connection + QStringLiteral(" | ") + Counters; }
};

} // namespace

int RunServiceMode(int& argc, char** argv)
{
    TServiceApplication app(argc, argv);
    TSignalStop stop;
    TServiceNotifier notifier;
    std::unique_ptr<TGateway> gateway;
    try {
        // Attention lines and the stop's line go to standard error at once, on
        // the thread that writes them: during the core's construction and a
        // stop no event loop of this thread would print them.
        gateway = std::make_unique<TGateway>([](const QString& line) { Print(stderr, line); });
        // The window's keys may be in the file: they are known, though unused here.
        gateway->SetSettingsReaders({ [](const TSettingsFile& ini) { TFormSettings::Read(ini); } });
    } catch (const EStartRefused& e) {
        Print(stderr, e.Message());
        return 1;
    } catch (...) {
        ReportEscapedError(std::current_exception());
        return 1;
    }
    TLogManager* log = gateway->LogManager();
    SetUnhandledErrorLog([log](const QString& line) { log->WriteToLog(line, true); });
    gateway->SetUnhandledErrorHandler([](const std::exception& e) { ShowUnhandledError(e); });
    // Pings come only from the core's own thread: a core stuck anywhere stops them.
    gateway->SetHeartbeat([&notifier] { notifier.Watchdog(); });

    TServiceStatus status;
    QString shown;
    const auto show = [&] {
        const QString line = status.Line();
        if (line == shown)
            return;
        shown = line;
        Print(stdout, line);
        notifier.Status(line);
    };
    QObject::connect(gateway.get(), &TGateway::ConnectionChanged, &app, [&](bool, const QString& label) {
        status.Connection = label;
        show();
    });
    QObject::connect(gateway.get(), &TGateway::StatusChanged, &app, [&](const QString& text, const QString&) {
        status.Counters = text;
        show();
    });
    QObject::connect(gateway.get(), &TGateway::Started, &app, [&notifier] { notifier.Ready(); });
    QObject::connect(&stop, &TSignalStop::Received, &app, [&](int signalNumber) {
        notifier.Stopping();
        StopGatewayOnSignal(*gateway, signalNumber);
        QCoreApplication::quit();
    });
    gateway->Start();
    const int result = app.exec();
    SetUnhandledErrorLog(nullptr);
    gateway.reset();
    return result;
}
