#pragma once

#include "app/error_display.h"
#include "app/error_window.h"

#include <QApplication>

// The window mode's application object: every exception escaping an event
// handler (timers, buttons, resize, close, the core's steps on its thread)
// ends in ShowUnhandledError, shown in the error window, and the message loop goes on.
class TGatewayApplication : public QApplication
{
    Q_OBJECT
public:
    TGatewayApplication(int& argc, char** argv);
    bool notify(QObject* receiver, QEvent* event) override;
};
