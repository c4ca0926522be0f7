#include "app/init_thread.h"

#include "app/error_display.h"
#include "app/main_form.h" // the global Orion, for a thread created running
#include "orion/orion.h"

TInitThread::TInitThread(bool createSuspended)
{
    // Nothing owns the object: it must outlive the window if the window closes first.
    connect(this, &QThread::finished, this, &QObject::deleteLater);
    if (!createSuspended) {
        Orion = ::Orion;
        Start();
    }
}

void TInitThread::Start()
{
    start();
}

void TInitThread::Execute()
{
    bool success = false;
    // An error escaping a thread would end the process; it goes to the
    // standard error display instead and counts as a failed log-in.
    try {
        success = Orion && Orion->Auth();
    } catch (const std::exception& e) {
        ShowUnhandledError(e);
    } catch (...) {
        ShowUnhandledError();
    }
    Q_EMIT AuthFinished(success);
}
