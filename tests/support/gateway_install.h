#pragma once

// The gateway as an operator runs it: the built pass-gateway copied into a
// folder of its own (settings file, logs, working folder with the inbox),
// offscreen, against a skud-standin process. Shared by the end-to-end tests.
#include "tests/support/test_support.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <csignal>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#ifndef PG_BIN_DIR
#define PG_BIN_DIR "."
#endif

inline bool WaitUntil(const std::function<bool()>& condition, int ms, int pollMs = 100)
{
    QDeadlineTimer deadline(ms);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(pollMs);
    }
    return true;
}

// The stand-in's user, matching the [orion] lines TGatewayInstall writes, and the
// custom person fields that the sample additional_fields.xml writes.
inline QStringList StandinArgs()
{
    const QString xml = QString::fromUtf8(ReadAll(SourcePath(QStringLiteral("samples/additional_fields.xml"))));
    QStringList ids;
    for (qsizetype at = xml.indexOf(QStringLiteral("<id>")); at >= 0; at = xml.indexOf(QStringLiteral("<id>"), at + 1))
        ids << xml.mid(at + 4, xml.indexOf(QStringLiteral("</id>"), at) - at - 4);
    return QStringList { QStringLiteral("--user"), QStringLiteral("admin"), QStringLiteral("--password"),
        QStringLiteral("secret"), QStringLiteral("--custom-fields"), ids.join(u',') };
}

// Settings sections of a gateway that polls this IMAP mailbox (plain IMAP on
// loopback) and keeps no copy of mailed requests as files; imapKeys adds keys
// to [imap] ("interval=1\ntimeout=5\n").
inline QString MailboxIni(
    quint16 port, const QString& user, const QString& password, const QString& imapKeys, const char* host = "127.0.0.1")
{
    return QStringLiteral("[imap]\nenabled=1\n%1host=%2\nport=%3\nusername=%4\npassword=%5\n"
                          "[settings]\nneed_to_save_files=0\n")
        .arg(imapKeys, QLatin1String(host))
        .arg(port)
        .arg(user, password);
}

// One installed gateway: executable, settings, additional_fields.xml and the
// stock pictures in a temporary folder, which is also its working folder.
// extraIni is appended to the settings file (further sections).
class TGatewayInstall
{
public:
    explicit TGatewayInstall(const QString& wsdl, const QString& extraIni = QString())
    {
        const QString bin = QStringLiteral(PG_BIN_DIR);
        QFile::copy(bin + QStringLiteral("/pass-gateway"), Path(QStringLiteral("pass-gateway")));
        QFile::copy(
            SourcePath(QStringLiteral("samples/additional_fields.xml")), Path(QStringLiteral("additional_fields.xml")));
        QFile::copy(bin + QStringLiteral("/auto.jpg"), Path(QStringLiteral("auto.jpg")));
        QDir().mkpath(Path(QStringLiteral("icons")));
        for (QDirIterator it(bin + QStringLiteral("/icons"), QDir::Files); it.hasNext();) {
            it.next();
            QFile::copy(it.filePath(), Path(QStringLiteral("icons/") + it.fileName()));
        }
        QFile ini(Path(QStringLiteral("pass-gateway.ini")));
        if (ini.open(QIODevice::WriteOnly))
            ini.write(
                (QStringLiteral("[orion]\nusername=admin\npassword=secret\ndef_wsdl=%1\n[mail]\nhost=\n").arg(wsdl)
                    + extraIni)
                    .toUtf8());
        QDir().mkpath(Inbox());
    }
    ~TGatewayInstall()
    {
        Kill();
        ExpectNoThreadReport(Path(QStringLiteral("stderr.txt")), "pass-gateway");
    }
    TGatewayInstall(const TGatewayInstall&) = delete;
    TGatewayInstall& operator=(const TGatewayInstall&) = delete;

    // Runs this executable of the build (pass-gatewayd: no window) from now on, for Launch and RunCommand.
    void UseProgram(const QString& name)
    {
        QFile::copy(QStringLiteral(PG_BIN_DIR) + u'/' + name, Path(name));
        m_program = name;
    }
    QString Path(const QString& relative) const { return m_dir.filePath(relative); }
    QString Inbox() const { return Path(QStringLiteral("in")); }
    QString InboxFile(const QString& relative) const { return Inbox() + u'/' + relative; }
    void Drop(const QString& relative, const QByteArray& bytes) const
    {
        QDir().mkpath(QFileInfo(InboxFile(relative)).absolutePath());
        QFile f(InboxFile(relative));
        if (f.open(QIODevice::WriteOnly))
            f.write(bytes);
    }
    void DropSample(const QString& relative, const char* sample) const
    {
        Drop(relative, ReadAll(SourcePath(QStringLiteral("samples/requests/") + QLatin1String(sample))));
    }
    bool InboxHas(const QString& relative) const { return QFileInfo::exists(InboxFile(relative)); }

    // Window mode, drawn offscreen.
    bool Start() { return Launch({}, { { QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen") } }); }
    // pass-gateway --service with no display at all; env adds variables (NOTIFY_SOCKET...).
    bool StartService(const QList<QPair<QString, QString>>& env = {})
    {
        return Launch({ QStringLiteral("--service") }, env, true);
    }
    bool Launch(const QStringList& arguments, const QList<QPair<QString, QString>>& env, bool headless = false)
    {
        m_process.setWorkingDirectory(m_dir.path());
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        if (headless)
            for (const char* name : { "DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM" })
                environment.remove(QLatin1String(name));
        for (const auto& [name, value] : env)
            environment.insert(name, value);
        m_process.setProcessEnvironment(environment);
        m_process.setStandardOutputFile(Path(QStringLiteral("stdout.txt")), QIODevice::Append);
        m_process.setStandardErrorFile(Path(QStringLiteral("stderr.txt")), QIODevice::Append);
        m_process.start(Path(m_program), arguments);
        return m_process.waitForStarted(10000);
    }
    // A one-shot command (--check, --journal...) run as its users run it, from
    // the install's folder (or workingDirectory) with no display: exit status
    // (-1 when it crashed or outlived 30 s), standard output and standard error.
    struct TCommandRun {
        int Code = -1;
        QString Out;
        QString Err;
    };
    TCommandRun RunCommand(const QStringList& arguments, const QString& workingDirectory = QString()) const
    {
        QProcess process;
        process.setWorkingDirectory(workingDirectory.isEmpty() ? m_dir.path() : workingDirectory);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char* name : { "DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM" })
            env.remove(QLatin1String(name));
        process.setProcessEnvironment(env);
        process.start(Path(m_program), arguments);
        if (!process.waitForFinished(30000))
            return {};
        return { process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            QString::fromUtf8(process.readAllStandardOutput()), QString::fromUtf8(process.readAllStandardError()) };
    }
    QString StdoutText() const { return QString::fromUtf8(ReadAll(Path(QStringLiteral("stdout.txt")))); }
    QString StderrText() const { return QString::fromUtf8(ReadAll(Path(QStringLiteral("stderr.txt")))); }
    bool IsRunning() const { return m_process.state() == QProcess::Running; }
    // Sends a signal to the running gateway.
    bool Signal(int signalNumber) const
    {
        return m_process.processId() > 0 && ::kill(pid_t(m_process.processId()), signalNumber) == 0;
    }
    // True when the gateway ended within ms; then ExitCode/ExitedNormally tell how.
    bool WaitForExit(int ms) { return m_process.waitForFinished(ms); }
    // Ended within ms, by itself, with exit status 0; else what happened, with the log.
    ::testing::AssertionResult EndsCleanly(int ms = 3000)
    {
        if (!WaitForExit(ms))
            return ::testing::AssertionFailure() << "still running after " << ms << " ms\n" << LogText();
        if (!ExitedNormally() || ExitCode() != 0)
            return ::testing::AssertionFailure()
                << (ExitedNormally() ? "exit status " + std::to_string(ExitCode()) : std::string("crashed")) << '\n'
                << LogText();
        return ::testing::AssertionSuccess();
    }
    // Sends the signal, then as EndsCleanly.
    ::testing::AssertionResult StopsCleanly(int signalNumber = SIGTERM, int ms = 3000)
    {
        if (!Signal(signalNumber))
            return ::testing::AssertionFailure() << "no running gateway to signal";
        return EndsCleanly(ms);
    }
    int ExitCode() const { return m_process.exitCode(); }
    bool ExitedNormally() const { return m_process.exitStatus() == QProcess::NormalExit; }
    QString SettingsText() const { return QString::fromUtf8(ReadAll(Path(QStringLiteral("pass-gateway.ini")))); }
    void Kill()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(10000);
        }
    }

    // The lines of every log file of this installation, oldest first, without timestamps.
    QStringList LogLines() const
    {
        QStringList lines;
        const QDir logs(Path(QStringLiteral("logs")));
        for (const QString& name : logs.entryList({ QStringLiteral("*.log") }, QDir::Files, QDir::Name))
            for (QString line : QString::fromUtf8(ReadAll(logs.filePath(name))).split(QStringLiteral("\r\n"))) {
                if (line.size() >= 20 && line[19] == u' ')
                    line = line.mid(20);
                lines << line;
            }
        return lines;
    }
    bool Logged(const QString& start) const
    {
        const QStringList lines = LogLines();
        return std::any_of(lines.begin(), lines.end(), [&](const QString& l) { return l.startsWith(start); });
    }
    std::string LogText() const { return LogLines().join(u'\n').toStdString(); }

private:
    QTemporaryDir m_dir;
    QProcess m_process;
    QString m_program = QStringLiteral("pass-gateway");
};
