#pragma once

#include <QString>

// The password digest the server expects: characters above U+007F become "?",
// MD5 of the bytes, 32 upper-case hexadecimal digits. Part of the contract:
// the adapter sends it and skud-standin stores it.
QString OrionPasswordDigest(const QString& password);
