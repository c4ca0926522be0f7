#pragma once

#include "platform/listed_file.h"

#include <QByteArray>
#include <QString>

class QFile;

// The file under name, a symbolic link followed; false when there is none.
bool IdentifyFile(const QString& name, TFileIdentity& id);

// The file an open QFile holds, whatever its name now points at.
bool IdentifyOpenFile(const QFile& file, TFileIdentity& id);

// Writes bytes at offset into the file at path, but only when that is still the
// file expected (same device, inode and size): false, with nothing written, when
// it was replaced, cut or grown by someone else, or the write failed.
bool WriteIntoSameFile(const QString& path, qint64 offset, const QByteArray& bytes, const TFileIdentity& expected);
