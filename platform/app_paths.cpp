/*
 * Works out where the running executable and its settings file are, from two process-wide strings
 * guarded by one mutex. An override replaces the real executable path, and a program name replaces
 * its file name. Both are read afresh on each call, so setting them changes later answers, not
 * strings already returned.
 */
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
QString g_programName;

QString ProgramName()
{
    std::lock_guard lock(g_overrideMutex);
    return g_programName;
}

QString RealExecutablePath()
{
    if (QCoreApplication::instance())
        return QCoreApplication::applicationFilePath();
    // Without a QCoreApplication, Qt cannot supply the path, so the kernel's link to the running
    // binary is resolved instead.
    return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
}

} // namespace

QString ExecutablePath()
{
    {
        // The lock ends with this block, so the real path is looked up without holding it.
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
    const QString name = ProgramName();
    return name.isEmpty() ? QFileInfo(ExecutablePath()).fileName() : name;
}

QString SettingsFileNameFor(const QString& executablePath)
{
    const QFileInfo info(executablePath);
    QString dir = QDir::toNativeSeparators(info.absolutePath());
    if (!dir.endsWith(QDir::separator()))
        dir += QDir::separator();
    QString name = info.fileName();
    static const QRegularExpression exe(QStringLiteral("\\.exe"), QRegularExpression::CaseInsensitiveOption);
    // Gate.EXE gives Gate.ini, and plain gate gives gate.ini.
    if (name.contains(exe))
        name.replace(exe, QStringLiteral(".ini"));
    else
        name += QStringLiteral(".ini");
    return dir + name;
}

QString SettingsFileName()
{
    const QString name = ProgramName();
    return name.isEmpty() ? SettingsFileNameFor(ExecutablePath()) : ExecutableDir() + name + QStringLiteral(".ini");
}

void SetProgramName(const QString& name)
{
    std::lock_guard lock(g_overrideMutex);
    g_programName = name;
}

void SetExecutablePathForTesting(const QString& executablePath)
{
    std::lock_guard lock(g_overrideMutex);
    // Made absolute now, so a later change of working directory does not move it.
    g_override = executablePath.isEmpty() ? QString() : QFileInfo(executablePath).absoluteFilePath();
}

QString LastPathComponent(const QString& path)
{
    // A missing separator gives -1, so mid starts at 0.
    const qsizetype slash = std::max(path.lastIndexOf(u'/'), path.lastIndexOf(u'\\'));
    return path.mid(slash + 1);
}
