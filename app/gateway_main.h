#pragma once

#include <QString>

// The start of both executables: the options (one parser for both), the
// one-time set-up of the libraries, then the mode asked for. runWindow is the
// window mode, or null in pass-gatewayd, which links Qt Core only and runs
// every mode but the window. program names the executable in its messages.
using TWindowMode = int (*)(int& argc, char** argv);
int RunGateway(int argc, char** argv, const QString& program, TWindowMode runWindow);
