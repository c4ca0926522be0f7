#pragma once

#include <QCoreApplication>

// The service mode's application object, which needs no display: every
// exception escaping an event handler ends in ShowUnhandledError and the
// message loop goes on.
class TServiceApplication : public QCoreApplication
{
    Q_OBJECT
public:
    TServiceApplication(int& argc, char** argv);
    bool notify(QObject* receiver, QEvent* event) override;
};
