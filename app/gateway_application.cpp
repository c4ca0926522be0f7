/*
 * Installs the error display at construction; notify then reports any exception from a handler and
 * returns false for that event.
 */
#include "app/gateway_application.h"

TGatewayApplication::TGatewayApplication(int& argc, char** argv)
    : QApplication(argc, argv)
{
    InstallErrorWindow();
}

bool TGatewayApplication::notify(QObject* receiver, QEvent* event)
{
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        ReportEscapedError(std::current_exception());
    }
    return false;
}
