#pragma once

#include <QStringView>

// Wire tracing for operators and developers: PASS_GATEWAY_TRACE names the
// areas to trace, separated by commas ("soap", "imap", "smtp"); blanks around a
// name and letter case do not matter. Traces go to stderr and never carry
// passwords or whole tokens.
bool TraceEnabled(QStringView area);
