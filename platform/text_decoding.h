#pragma once

#include <QByteArray>
#include <QString>

// How the gateway turns the bytes of a text file written by people or by other
// programs (the settings file, request files, the field catalogue) into UTF-8.
// One rule for all of them:
//   1. a byte-order mark names the encoding (UTF-8, UTF-16, UTF-32);
//   2. otherwise text that is valid UTF-8 is UTF-8, whatever a declaration says
//      (a file saved as UTF-8 under a stale declaration is common);
//   3. otherwise the encoding an XML declaration at the start names;
//   4. otherwise, as the caller chooses, windows-1251 (the ANSI code page of the
//      Windows machines such files are edited on) or an error that says where
//      the first bytes that are not UTF-8 are.
enum class TUndeclaredBytes {
    Reject,
    Windows1251,
};

struct TDecodedText {
    QByteArray Utf8; // the text as UTF-8, without byte-order mark
    QByteArray Encoding; // what the bytes were read as: "UTF-8", "windows-1251", "UTF-16LE"...
    bool HadBom = false;
    QString Error; // not empty: the bytes could not be read (Utf8 is then empty)

    bool Ok() const { return Error.isEmpty(); }
};

// Valid UTF-8 is moved through without a copy.
TDecodedText DecodeText(QByteArray bytes, TUndeclaredBytes undeclared);

// Byte offset of the first byte that does not belong to a well-formed UTF-8
// sequence, or -1 when the whole text is valid UTF-8.
qsizetype FirstInvalidUtf8(const QByteArray& bytes);

// "line L, column C" of a byte offset in UTF-8 text (columns count characters).
QString TextPosition(const QByteArray& utf8, qsizetype offset);
