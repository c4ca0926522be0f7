#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>

// One leaf part of a mail message, transfer encoding undone.
struct TMimePart {
    QString ContentType; // "type/subtype", lower case, no parameters
    QString FileName; // as the sender gave it (folder parts included), or empty
    QByteArray Data; // decoded bytes
};

// A fetched mail message: decoded subject, date and its leaf parts in order.
class TMimeMessage
{
public:
    // Replaces the content with the parsed message; false (and an empty message)
    // when the bytes are not a message at all.
    bool Parse(const QByteArray& raw);
    void Clear();

    QString Subject;
    QDateTime Date; // local time; invalid when the message has no usable Date header
    QString MessageId; // the Message-ID header without its angle brackets; empty when missing
    QList<TMimePart> Parts;
};

// Decodes an unstructured header value as it stands in the message (folded,
// RFC 2047 encoded words, raw 8-bit text taken as UTF-8, else windows-1251).
// Adjacent encoded words of one charset are joined before decoding, so a
// character split across two words survives.
QString DecodeMimeHeaderText(const QByteArray& raw);
