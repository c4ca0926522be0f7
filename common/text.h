#pragma once

#include <QChar>
#include <QString>

// A blank or a control character: everything up to U+0020.
inline bool IsBlankOrControl(QChar c)
{
    return c.unicode() <= 0x20;
}

// Removes leading and trailing blanks and control characters. Works in place,
// so a large unshared text is not copied.
QString TrimBlanks(QString text);

// The text as it may be shown: one line in a log file, a mail, a terminal or a
// label. Line breaks (CR, LF, U+0085, U+2028, U+2029) become blanks; every other
// control character (C0 but tab, DEL, C1) is left out, so no escape sequence
// reaches a terminal and no line can be forged. So are the invisible characters
// that reorder or hide text (U+200B..U+200F, U+202A..U+202E, U+2060,
// U+2066..U+2069, U+FEFF): a name cannot show as something it is not. Works in place.
QString PrintableText(QString text);
