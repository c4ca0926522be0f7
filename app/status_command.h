#pragma once

#include <QString>
#include <QStringList>

class QTextStream;

inline const QString STATUS_OPTION = QStringLiteral("--status");
inline const QString CRITICAL_AFTER_OPTION = QStringLiteral("--critical-after");
// Longest the connection with the server may be down before the status is critical.
constexpr int CRITICAL_AFTER_DEFAULT_SECONDS = 300;

// "--status [--critical-after SECONDS]": one line on the running gateway, read
// from the status file it keeps in the state folder, with the exit status
// monitoring systems expect: 0 all is well; 1 a warning (the connection down
// for less than the bound, incidents open, a request waiting longer than the
// bound, the log not written); 2 critical (the connection down longer than the
// bound); 3 unknown (no gateway holds the state folder's lock, no status file,
// settings unreadable, or arguments not understood).
int RunStatusCommand(const QStringList& options, QTextStream& out);
