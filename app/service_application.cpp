/*
 * Runs Qt's event delivery inside a catch-all, so a throwing handler is reported and its event
 * counts as not handled.
 */
#include "app/service_application.h"

#include "app/error_display.h"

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
