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
    text.truncate(end);
    text.remove(0, begin);
    return text;
}
