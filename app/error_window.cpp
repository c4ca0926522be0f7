/*
 * Shows escaped errors in a single message box that is reused while open. InstallErrorWindow
 * registers the display handler, which brings the text to the application's thread before a widget
 * is touched.
 */
#include "app/error_window.h"

#include "app/error_display.h"

#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QThread>

namespace
{

QPointer<QMessageBox> g_errorWindow;

void ShowErrorWindow(const QString& text)
{
    // Closing the box deletes it and QPointer turns null, so the next error builds a new one.
    if (!g_errorWindow) {
        auto* box = new QMessageBox(QMessageBox::Critical, QApplication::applicationName(), text, QMessageBox::Ok);
        box->setAttribute(Qt::WA_DeleteOnClose);
        // An open error window must not keep the process alive once the main window closes.
        box->setAttribute(Qt::WA_QuitOnClose, false);
        box->setWindowModality(Qt::NonModal);
        g_errorWindow = box;
    }
    g_errorWindow->setText(text);
    g_errorWindow->show();
    g_errorWindow->raise();
}

} // namespace

void InstallErrorWindow()
{
    SetUnhandledErrorDisplay([](const QString& text) {
        auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
        if (!app)
            return;
        // Widgets belong to the application's thread; from another one the text is copied into a
        // queued call.
        if (QThread::currentThread() == app->thread())
            ShowErrorWindow(text);
        else
            QMetaObject::invokeMethod(
                app, [text] { ShowErrorWindow(text); }, Qt::QueuedConnection);
    });
}

QMessageBox* UnhandledErrorWindow()
{
    return g_errorWindow.data();
}
