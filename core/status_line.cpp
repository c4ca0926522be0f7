/*
 * Builds the window's summary line anew at each call from public fields. Executed advances two of
 * the counters; the other fields are shown as their owner last set them, and the optional parts
 * appear only when they have something to tell.
 */
#include "core/status_line.h"

namespace
{

// A log line starts with its 19-character time stamp and a blank.
constexpr int STAMP_LENGTH = 19;
constexpr int ATTENTION_WORDS_CHARS = 28;

} // namespace

void TStatusLine::Executed(int visitors, bool success)
{
    // A failed request counts as handled too, but adds no visitors.
    ++Handled;
    if (success)
        Registered += visitors;
}

QString TStatusLine::Text() const
{
    QString text = QStringLiteral("Заявок: %1, посетителей: %2, ждут: %3").arg(Handled).arg(Registered).arg(Waiting);
    if (BackingOff > 0)
        text += QStringLiteral(" (повтор: %1)").arg(BackingOff);
    if (LogUnwritable)
        text += QStringLiteral(" | Журнал не записывается");
    if (!LastAttentionLine.isEmpty()) {
        QString time;
        QString words = LastAttentionLine;
        // Without a blank right after the stamp the line is shown whole and without a time.
        // "yyyy-MM-dd 09:15:30 text" gives "09:15 text".
        if (LastAttentionLine.size() > STAMP_LENGTH && LastAttentionLine[STAMP_LENGTH] == u' ') {
            time = LastAttentionLine.mid(11, 5); // hh:mm
            words = LastAttentionLine.mid(STAMP_LENGTH + 1);
        }
        text += QStringLiteral(" | ");
        if (!time.isEmpty())
            text += time + u' ';
        text += FirstWords(words, ATTENTION_WORDS_CHARS);
    }
    return text;
}

QString TStatusLine::FirstWords(const QString& text, int maxChars)
{
    const QString simple = text.simplified();
    if (simple.size() <= maxChars)
        return simple;
    // A blank exactly at maxChars still counts: "one two three" with 7 gives "one two…", with 6
    // "one…". A single long word is cut at maxChars. The ellipsis comes on top of the limit.
    qsizetype cut = simple.lastIndexOf(u' ', maxChars);
    if (cut <= 0)
        cut = maxChars;
    QString words = simple.left(cut);
    // A dangling separator ("... -") says nothing.
    while (!words.isEmpty() && (words.back() == u' ' || words.back() == u'-' || words.back() == u','))
        words.chop(1);
    return words + QStringLiteral("…");
}
