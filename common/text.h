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
