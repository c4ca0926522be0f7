#pragma once

#include <QString>
#include <QStringList>

// How the gateway was asked to run, decided from its arguments before
// anything else happens: an argument no mode takes ends the process with
// status 2 before a log is written or a folder locked.
enum class TRunMode {
    Window, // no option, or Qt's own options for the window (-platform NAME...)
    Service, // --service, alone
    Command, // --check, --check-config, --journal, --help, --version: first
};

struct TCommandLine {
    TRunMode Mode = TRunMode::Window;
    // Empty when the arguments are understood; else the complaint, e.g.
    // "неизвестный параметр: --bogus".
    QString Error;
};

// arguments[0] is the program. withWindow false: the program has no window
// (pass-gatewayd), so Qt's window options are unknown to it as well.
TCommandLine ParseCommandLine(const QStringList& arguments, bool withWindow = true);

// The complaint and the pointer to the help, as printed on standard error.
QString CommandLineErrorText(const QString& error, const QString& program = QStringLiteral("pass-gateway"));
