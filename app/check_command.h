#pragma once

#include <QString>
#include <QStringList>

class QTextStream;

// The gateway's commands beside the window: "--check FILE...",
// "--check-config", "--journal", "--help" and "--version" (see command_line.h
// for which arguments ask for one). RunCommandLine runs it (a QCoreApplication
// must exist) and returns the exit status.
// Runs the gateway without its window (see RunServiceMode).
inline const QString SERVICE_OPTION = QStringLiteral("--service");
int RunCommandLine(const QStringList& arguments, QTextStream& out);

// "--check": reads each file with the intake's reader and prints the reader's
// verdict and log lines, then per visitor what would be sent to the
// access-control server. Contacts no server and writes no log file or
// folder. 0 when every file would be executed, 1 otherwise.
int CheckRequestFiles(const QStringList& files, QTextStream& out);

// "--check-config": reads the settings file as the gateway would and prints
// every section and key in effect with its source (file or default; passwords
// masked), then the findings: unknown sections and keys with the nearest known
// name, values that are not numbers or are out of range, site keys still at
// their shipped defaults. 1 when there is any, 0 otherwise.
int CheckConfig(QTextStream& out);
