#include "app/error_display.h"

#include "platform/errors.h"

#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QThread>

#include <cstdio>
#include <mutex>

namespace
{

QPointer<QMessageBox> g_errorWindow;
std::mutex g_logMutex;
std::function<void(const QString&)> g_log;

void ShowErrorWindow(const QString& text)
{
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

void Report(const QString& text)
{
    std::fprintf(stderr, "%s\n", (QStringLiteral("Необработанная ошибка - ") + text).toLocal8Bit().constData());
    // An error raised while an error is being shown or logged is only printed, never looped on.
    thread_local bool reporting = false;
    if (reporting)
        return;
    reporting = true;
    struct TReset {
        bool& flag;
        ~TReset() { flag = false; }
    } reset { reporting };
    if (auto* app = QCoreApplication::instance(); app && qobject_cast<QApplication*>(app)) {
        if (QThread::currentThread() == app->thread())
            ShowErrorWindow(text);
        else
            QMetaObject::invokeMethod(
                app, [text] { ShowErrorWindow(text); }, Qt::QueuedConnection);
    }
    std::function<void(const QString&)> log;
    {
        std::lock_guard lock(g_logMutex);
        log = g_log;
    }
    if (log)
        log(QStringLiteral("Необработанная ошибка - ") + text);
}

} // namespace

void ShowUnhandledError(const std::exception& e)
{
    Report(ExceptionText(e));
}

void ShowUnhandledError()
{
    Report(ExceptionText(EError(QString(), QStringLiteral("Exception"))));
}

QMessageBox* UnhandledErrorWindow()
{
    return g_errorWindow.data();
}

void SetUnhandledErrorLog(std::function<void(const QString& line)> log)
{
    std::lock_guard lock(g_logMutex);
    g_log = std::move(log);
}
