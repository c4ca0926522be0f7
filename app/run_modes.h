#pragma once

// The two ways the gateway runs. Each returns the process's exit status.

// With its window (needs a display, or QT_QPA_PLATFORM).
int RunWindowMode(int& argc, char** argv);
// Headless (pass-gateway --service): no window and no display; the status line
// goes to standard output, lines that need attention to standard error, and
// under a service manager the notify protocol reports start-up, status,
// stopping and watchdog pings. Never writes [form].
int RunServiceMode(int& argc, char** argv);
