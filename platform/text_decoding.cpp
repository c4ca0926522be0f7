/*
 * Converts file bytes to UTF-8 by trying one explanation of them after another, and stops at the
 * first that applies. DecodeText drives this: byte-order marks, then the UTF-8 check, then the
 * declared name, then the caller's fallback. FirstInvalidUtf8 and TextPosition serve its last
 * step, where they turn a failure into a place the reader can find.
 */
#include "platform/text_decoding.h"

#include <QRegularExpression>
#include <QStringDecoder>
#include <QStringList>

namespace
{

// Size is kept beside Bytes because some marks contain zero bytes, at which a C string would end.
struct TBom {
    const char* Bytes;
    qsizetype Size;
    QStringConverter::Encoding Encoding;
    const char* Name;
};

// UTF-32LE before UTF-16LE: its mark starts with the same two bytes.
const TBom BOMS[] = {
    { "\x00\x00\xFE\xFF", 4, QStringConverter::Utf32BE, "UTF-32BE" },
    { "\xFF\xFE\x00\x00", 4, QStringConverter::Utf32LE, "UTF-32LE" },
    { "\xFE\xFF", 2, QStringConverter::Utf16BE, "UTF-16BE" },
    { "\xFF\xFE", 2, QStringConverter::Utf16LE, "UTF-16LE" },
};

bool IsUtf8Name(const QString& name)
{
    return name.compare(QStringLiteral("utf-8"), Qt::CaseInsensitive) == 0
        || name.compare(QStringLiteral("utf8"), Qt::CaseInsensitive) == 0;
}

// The encoding named by an XML declaration at the start of the text, or empty.
QString DeclaredEncoding(const QByteArray& bytes)
{
    // Latin-1 turns each byte into one character, so the ASCII declaration can be matched before
    // the real encoding is known. Only the first 256 bytes are searched.
    static const QRegularExpression declaration(
        QStringLiteral(R"(^\s*<\?xml\s[^>]*?encoding\s*=\s*["']([A-Za-z][A-Za-z0-9._:-]*)["'])"));
    const QRegularExpressionMatch match = declaration.match(QString::fromLatin1(bytes.left(256)));
    return match.hasMatch() ? match.captured(1) : QString();
}

// Gives up to count bytes as upper-case pairs, such as "CF F0", and fewer when the data ends
// first.
QString HexBytes(const QByteArray& bytes, qsizetype at, qsizetype count)
{
    QStringList hex;
    for (qsizetype i = at; i < bytes.size() && i < at + count; ++i)
        hex << QStringLiteral("%1").arg(uchar(bytes[i]), 2, 16, QLatin1Char('0')).toUpper();
    return hex.join(u' ');
}

} // namespace

// The offset returned is that of the lead byte, even when a later byte breaks the sequence: for 41
// D0 20 the result is 1, not 2.
qsizetype FirstInvalidUtf8(const QByteArray& bytes)
{
    const auto* s = reinterpret_cast<const uchar*>(bytes.constData());
    const qsizetype n = bytes.size();
    qsizetype i = 0;
    while (i < n) {
        const uchar c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        qsizetype length = 0;
        uchar low = 0x80, high = 0xBF; // range of the second byte (RFC 3629: no overlong forms, no surrogates)
        if (c >= 0xC2 && c <= 0xDF) {
            length = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            if (c == 0xE0)
                low = 0xA0;
            else if (c == 0xED)
                high = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            // F0 followed by less than 90 would be an overlong form; F4 followed by more than 8F
            // would go beyond U+10FFFF.
            if (c == 0xF0)
                low = 0x90;
            else if (c == 0xF4)
                high = 0x8F;
        } else {
            // Continuation bytes without a lead (80 to BF), and C0, C1 and F5 to FF, cannot start
            // a sequence.
            return i;
        }
        // A sequence cut off by the end of the data is invalid too; this test also keeps the reads
        // below inside the buffer.
        if (i + length > n)
            return i;
        if (s[i + 1] < low || s[i + 1] > high)
            return i;
        for (qsizetype k = 2; k < length; ++k)
            if (s[i + k] < 0x80 || s[i + k] > 0xBF)
                return i;
        i += length;
    }
    return -1;
}

QString TextPosition(const QByteArray& utf8, qsizetype offset)
{
    offset = qBound<qsizetype>(0, offset, utf8.size());
    int line = 1;
    int column = 1;
    for (qsizetype i = 0; i < offset; ++i) {
        const uchar c = uchar(utf8[i]);
        if (c == '\n') {
            ++line;
            column = 1;
        } else if ((c & 0xC0) != 0x80) {
            ++column;
        }
    }
    return QStringLiteral("line %1, column %2").arg(line).arg(column);
}

TDecodedText DecodeText(QByteArray bytes, TUndeclaredBytes undeclared)
{
    TDecodedText out;
    if (bytes.startsWith("\xEF\xBB\xBF")) {
        out.HadBom = true;
        bytes.remove(0, 3);
    } else {
        for (const TBom& bom : BOMS) {
            if (!bytes.startsWith(QByteArrayView(bom.Bytes, bom.Size)))
                continue;
            QStringDecoder decoder(bom.Encoding, QStringConverter::Flag::Stateless);
            const QString text = decoder.decode(QByteArrayView(bytes).sliced(bom.Size));
            out.HadBom = true;
            out.Encoding = bom.Name;
            if (decoder.hasError())
                out.Error = QStringLiteral("Text is not valid %1 as its byte-order mark says").arg(bom.Name);
            else
                out.Utf8 = text.toUtf8();
            return out;
        }
    }

    if (bytes.isValidUtf8()) {
        out.Encoding = "UTF-8";
        out.Utf8 = std::move(bytes);
        return out;
    }

    const QString declared = DeclaredEncoding(bytes);
    // The bytes have already failed the UTF-8 check, so a declaration of UTF-8 cannot help and
    // counts as none.
    if (!declared.isEmpty() && !IsUtf8Name(declared)) {
        QStringDecoder decoder(declared.toLatin1().constData());
        if (!decoder.isValid()) {
            out.Error = QStringLiteral("Unsupported encoding \"%1\" named in the XML declaration").arg(declared);
            return out;
        }
        const QString text = decoder.decode(bytes);
        if (decoder.hasError()) {
            out.Error = QStringLiteral("Text is not valid %1 as its XML declaration says").arg(declared);
            return out;
        }
        out.Encoding = declared.toLatin1();
        out.Utf8 = text.toUtf8();
        return out;
    }

    if (undeclared == TUndeclaredBytes::Windows1251) {
        QStringDecoder cp1251("windows-1251");
        // Without a windows-1251 converter in Qt, control goes on to the error below.
        if (cp1251.isValid()) {
            out.Encoding = "windows-1251";
            out.Utf8 = QString(cp1251.decode(bytes)).toUtf8();
            return out;
        }
    }
    qsizetype bad = FirstInvalidUtf8(bytes);
    // Keeps the offset usable should the two UTF-8 checks ever disagree.
    if (bad < 0)
        bad = 0;
    out.Error = QStringLiteral("Text is not UTF-8 and declares no other encoding: bytes %1 (%2)")
                    .arg(HexBytes(bytes, bad, 4), TextPosition(bytes, bad));
    return out;
}
