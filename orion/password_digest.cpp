/*
 * Builds the log-in's password digest one UTF-16 unit at a time, so a surrogate pair gives two
 * question marks.
 */
#include "orion/password_digest.h"

#include <QCryptographicHash>

QString OrionPasswordDigest(const QString& password)
{
    QByteArray bytes;
    bytes.reserve(password.size());
    for (const QChar c : password)
        bytes.append(c.unicode() <= 0x7F ? char(c.unicode()) : '?');
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex().toUpper());
}
