#include "app/init_thread.h"

#include "app/error_display.h"
#include "app/main_form.h"
#include "orion/orion.h"


TInitThread::TInitThread(bool createSuspended)
{
    // Nothing owns the object: it must outlive the window if the window closes first.
    connect(this, &QThread::finished, this, &QObject::deleteLater);
    if (!createSuspended) {
        MainForm = ::MainForm;
        Orion = ::Orion;
        Start();
    }
}

void TInitThread::Start()
{
    // Connected here, on the main thread, with the window as context: the call
    // runs on the main thread, and Qt drops it when the window is destroyed.
    if (MainForm) {
        TMainForm* form = MainForm;
        connect(
            this, &TInitThread::AuthFinished, form,
            [form](bool success) { form->LogInFinished(success); },
            Qt::QueuedConnection);
    }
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
