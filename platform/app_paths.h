#pragma once

#include <QString>

// Where the gateway's own files live: the settings file, "logs", "data",
// "additional_fields.xml" and the vehicle pictures sit beside the executable.

// Folder of the running executable, with a trailing separator.
QString ExecutableDir();
// File name of the running executable, without folder.
QString ExecutableFileName();
// Full path of the running executable.
QString ExecutablePath();

// The settings file of an executable: its folder plus its file name with every
// ".exe" (any letter case) replaced by ".ini"; a name without ".exe" gets ".ini" appended.
QString SettingsFileNameFor(const QString& executablePath);
// The settings file of the running executable.
QString SettingsFileName();

// The last component of a path, whichever separator it uses ('/' or '\\'):
// attachment names and Windows paths may use either. A path without a
// separator comes back whole; one ending in a separator gives "".
QString LastPathComponent(const QString& path);

// Tests run several "installations" from one binary: this makes the functions
// above answer as if the executable were at the given path. Empty restores the real one.
// The name the settings file and the log files go by when it is not the
// executable's own (pass-gatewayd shares pass-gateway.ini); empty: the executable's.
void SetProgramName(const QString& name);

void SetExecutablePathForTesting(const QString& executablePath);
