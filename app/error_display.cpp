/*
 * Sends an error that nobody caught to stderr, then to the display, then to the log. The public
 * functions turn whatever was thrown into text and meet in Report; the two handlers are shared by
 * all threads under one mutex.
 */
#include "app/error_display.h"

#include "platform/errors.h"

#include <cstdio>
#include <mutex>

namespace
{

std::mutex g_mutex;
std::function<void(const QString&)> g_log;
std::function<void(const QString&)> g_display;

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
        // Clears the flag even when a handler throws; otherwise later errors on this thread would
        // only be printed.
        ~TReset() { flag = false; }
    } reset { reporting };
    // Copied under the lock but called outside it, so a handler may call the setters without a
    // deadlock.
    std::function<void(const QString&)> log;
    std::function<void(const QString&)> display;
    {
        std::lock_guard lock(g_mutex);
        log = g_log;
        display = g_display;
    }
    if (display)
        display(text);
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

void ReportEscapedError(std::exception_ptr error)
{
    try {
        // The pointer must hold an exception: rethrowing a null one is undefined behaviour.
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        ShowUnhandledError(e);
    } catch (...) {
        ShowUnhandledError();
    }
}

void SetUnhandledErrorLog(std::function<void(const QString& line)> log)
{
    std::lock_guard lock(g_mutex);
    g_log = std::move(log);
}

void SetUnhandledErrorDisplay(std::function<void(const QString& text)> display)
{
    std::lock_guard lock(g_mutex);
    g_display = std::move(display);
}
