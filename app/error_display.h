#pragma once

#include <QString>

#include <exception>
#include <functional>

class QMessageBox;

// The standard display of an error that escaped an event handler: the line
// "Необработанная ошибка - " + ExceptionText(e) goes to the log with attention
// and to stderr, and one non-modal error window shows the text; a later error
// replaces the text of the window that is already open (never a stack of boxes
// while timers keep firing). Callable from any thread: the window is shown on
// the main thread.
void ShowUnhandledError(const std::exception& e);
// A thrown object that is not a std::exception: shown with an empty message.
void ShowUnhandledError();
// The error window, or null while none is open.
QMessageBox* UnhandledErrorWindow();
// Where the error line goes with attention (the window points it at the log
// manager); before it is set, the line goes to stderr and the window only.
void SetUnhandledErrorLog(std::function<void(const QString& line)> log);
