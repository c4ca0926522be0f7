/*
 * Looks the area up in a list read afresh from the environment on each call; an unset variable
 * matches nothing.
 */
#include "platform/trace.h"

#include <QString>
#include <QStringList>
#include <QtGlobal>

bool TraceEnabled(QStringView area)
{
    const QStringList names = qEnvironmentVariable("PASS_GATEWAY_TRACE").split(u',', Qt::SkipEmptyParts);
    for (const QString& name : names)
        if (QStringView(name).trimmed().compare(area, Qt::CaseInsensitive) == 0)
            return true;
    return false;
}
