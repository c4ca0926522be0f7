#include "app/gateway_application.h"

#include "app/error_display.h"

void ReportEscapedError(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        ShowUnhandledError(e);
    } catch (...) {
        ShowUnhandledError();
    }
}

TGatewayApplication::TGatewayApplication(int& argc, char** argv)
    : QApplication(argc, argv)
{ }

bool TGatewayApplication::notify(QObject* receiver, QEvent* event)
{
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        ReportEscapedError(std::current_exception());
    }
    return false;
}

TServiceApplication::TServiceApplication(int& argc, char** argv)
    : QCoreApplication(argc, argv)
{ }

bool TServiceApplication::notify(QObject* receiver, QEvent* event)
{
    try {
        return QCoreApplication::notify(receiver, event);
    } catch (...) {
        ReportEscapedError(std::current_exception());
    }
    return false;
}
