/*
 * Cleans strings in place, scanning first so that a text needing no change is returned without
 * being edited.
 */
#include "common/text.h"

QString TrimBlanks(QString text)
{
    qsizetype end = text.size();
    while (end > 0 && IsBlankOrControl(text[end - 1]))
        --end;
    qsizetype begin = 0;
    while (begin < end && IsBlankOrControl(text[begin]))
        ++begin;
    if (begin == 0 && end == text.size())
        return text;
    // The tail goes first, because removing the front would shift end. For "  ab " end is 4 and
    // begin 2: truncating leaves "  ab", then removal leaves "ab".
    text.truncate(end);
    text.remove(0, begin);
    return text;
}

QString PrintableText(QString text)
{
    // Controls, and the invisible marks that reorder or hide what a line shows:
    // zero-width characters, direction marks, embeddings, overrides and isolates.
    const auto isControl = [](char16_t c) {
        return c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E)
            || c == 0x2060 || (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
    };
    const auto isBreak = [](char16_t c) { return c == u'\r' || c == u'\n' || c == 0x85 || c == 0x2028 || c == 0x2029; };
    qsizetype i = 0;
    const qsizetype n = text.size();
    const QChar* data = text.constData();
    while (i < n && (data[i] == u'\t' || (!isControl(data[i].unicode()) && !isBreak(data[i].unicode()))))
        ++i;
    if (i == n)
        return text; // the usual case: no copy
    // The non-const data() detaches a shared string, so it is called only once a change is
    // certain.
    QChar* out = text.data();
    qsizetype kept = i;
    for (; i < n; ++i) {
        const char16_t c = out[i].unicode();
        // Tested before isControl, which also matches CR, LF and U+0085. Each break gives its own
        // blank: "a\r\nb" becomes "a", two blanks, "b".
        if (isBreak(c))
            out[kept++] = u' ';
        else if (c == u'\t' || !isControl(c))
            out[kept++] = out[i];
    }
    text.truncate(kept);
    return text;
}
