#pragma once

#include <QApplication>
#include <QCoreApplication>

#include <exception>

// Reports an exception that escaped an event handler through ShowUnhandledError.
void ReportEscapedError(std::exception_ptr error);

// The window mode's application object: every exception escaping an event
// handler (timers, buttons, resize, close, the core's steps on its thread)
// ends in ShowUnhandledError and the message loop goes on.
class TGatewayApplication : public QApplication
{
    Q_OBJECT
public:
    TGatewayApplication(int& argc, char** argv);
    bool notify(QObject* receiver, QEvent* event) override;
};

// The same for the service mode, which needs no display.
class TServiceApplication : public QCoreApplication
{
    Q_OBJECT
public:
    TServiceApplication(int& argc, char** argv);
    bool notify(QObject* receiver, QEvent* event) override;
};
