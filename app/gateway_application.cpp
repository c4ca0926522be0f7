#include "app/gateway_application.h"

#include "app/error_display.h"

TGatewayApplication::TGatewayApplication(int& argc, char** argv)
    : QApplication(argc, argv)
{ }

bool TGatewayApplication::notify(QObject* receiver, QEvent* event)
{
    try {
        return QApplication::notify(receiver, event);
    } catch (const std::exception& e) {
        ShowUnhandledError(e);
    } catch (...) {
        ShowUnhandledError();
    }
    return false;
}
