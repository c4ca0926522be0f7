#pragma once

#include <QString>

#include <exception>
#include <functional>

// The standard display of an error that escaped an event handler: the line
// "Необработанная ошибка - " + ExceptionText(e) goes to the log with attention
// and to stderr, and to the display set with SetUnhandledErrorDisplay (the
// window's error window; none without a window). Callable from any thread.
void ShowUnhandledError(const std::exception& e);
// A thrown object that is not a std::exception: shown with an empty message.
void ShowUnhandledError();
// Reports an exception that escaped an event handler through ShowUnhandledError.
void ReportEscapedError(std::exception_ptr error);
// Where the error line goes with attention (the window points it at the log
// manager); before it is set, the line goes to stderr and the display only.
void SetUnhandledErrorLog(std::function<void(const QString& line)> log);
// Shows the error's text to whoever looks (called on the thread that reports;
// the display moves to its own thread itself). Unset: stderr and log only.
void SetUnhandledErrorDisplay(std::function<void(const QString& text)> display);
