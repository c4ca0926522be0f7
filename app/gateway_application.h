#pragma once

#include <QApplication>

// The gateway's application object: every exception escaping an event
// handler (timers, buttons, resize, close) ends in ShowUnhandledError and the
// message loop goes on.
class TGatewayApplication : public QApplication
{
    Q_OBJECT
public:
    TGatewayApplication(int& argc, char** argv);
    bool notify(QObject* receiver, QEvent* event) override;
};
