#pragma once

class QMessageBox;

// The window's display of errors that escaped a handler: one non-modal error
// window shows the text; a later error replaces the text of the window that
// is already open (never a stack of boxes while timers keep firing). Installed
// by the window's application object; shown on the main thread.
void InstallErrorWindow();
// The error window, or null while none is open.
QMessageBox* UnhandledErrorWindow();
