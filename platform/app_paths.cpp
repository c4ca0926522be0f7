#include "platform/app_paths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>
#include <mutex>

namespace
{

std::mutex g_overrideMutex;
QString g_override;

QString RealExecutablePath()
{
    if (QCoreApplication::instance())
        return QCoreApplication::applicationFilePath();
    return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
}

} // namespace

QString ExecutablePath()
{
    {
        std::lock_guard lock(g_overrideMutex);
        if (!g_override.isEmpty())
            return g_override;
    }
    return RealExecutablePath();
}

QString ExecutableDir()
{
    QString dir = QDir::toNativeSeparators(QFileInfo(ExecutablePath()).absolutePath());
    if (!dir.endsWith(QDir::separator()))
        dir += QDir::separator();
    return dir;
}

QString ExecutableFileName()
{
    return QFileInfo(ExecutablePath()).fileName();
}

QString SettingsFileNameFor(const QString& executablePath)
{
    const QFileInfo info(executablePath);
    QString dir = QDir::toNativeSeparators(info.absolutePath());
    if (!dir.endsWith(QDir::separator()))
        dir += QDir::separator();
    QString name = info.fileName();
    static const QRegularExpression exe(QStringLiteral("\\.exe"), QRegularExpression::CaseInsensitiveOption);
    if (name.contains(exe))
        name.replace(exe, QStringLiteral(".ini"));
    else
        name += QStringLiteral(".ini");
    return dir + name;
}

QString SettingsFileName()
{
    return SettingsFileNameFor(ExecutablePath());
}

void SetExecutablePathForTesting(const QString& executablePath)
{
    std::lock_guard lock(g_overrideMutex);
    g_override = executablePath.isEmpty() ? QString() : QFileInfo(executablePath).absoluteFilePath();
}

QString LastPathComponent(const QString& path)
{
    const qsizetype slash = std::max(path.lastIndexOf(u'/'), path.lastIndexOf(u'\\'));
    return path.mid(slash + 1);
}
