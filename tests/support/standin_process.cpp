/*
 * Runs skud-standin as a child process and drives it over loopback HTTP. Launch starts it, reads
 * the port from its standard output and sets m_port only once the server has answered a request,
 * so a positive m_port marks a usable server, and the URLs and control calls are built from it.
 * Stop moves that port to m_lastPort so that Start can ask for the same one. The database and both
 * output files live in m_dir and outlast a restart.
 */
#include "tests/support/standin_process.h"
#include "tests/support/test_support.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QRegularExpression>
#include <QThread>

#include <gtest/gtest.h>
#include <httplib.h>

#ifdef Q_OS_LINUX
#include <csignal>
#include <sys/prctl.h>
#endif

#ifndef PG_BIN_DIR
#define PG_BIN_DIR "."
#endif

namespace
{

// A file that does not exist yet reads as an empty string, so Launch can poll the output file
// before the child has written to it.
QString ReadText(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

} // namespace

QString TStandinProcess::ExecutablePath()
{
    return QStringLiteral(PG_BIN_DIR "/skud-standin");
}

TStandinProcess::TStandinProcess(const QStringList& extraArgs)
    : m_extraArgs(extraArgs)
{
    // Zero stands for no fixed port; Launch learns the real one from the server's output.
    Launch(0);
}

void TStandinProcess::Stop()
{
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
    // The guard keeps the remembered port when Stop runs twice: with m_port 41000 the first call
    // stores 41000, and the second, seeing 0, leaves it.
    if (m_port > 0)
        m_lastPort = m_port;
    m_port = 0;
}

bool TStandinProcess::Start()
{
    Stop();
    // If no launch has succeeded yet, m_lastPort is still 0 and any free port will do.
    Launch(m_lastPort);
    return IsRunning();
}

bool TStandinProcess::ForgetTokens()
{
    return Post("/control/forget-tokens", QString());
}

void TStandinProcess::Launch(int listenPort)
{
    // Output goes to files: nobody drains pipes while a test runs without an event loop.
    m_process.setStandardOutputFile(m_dir.filePath(QStringLiteral("stdout.txt")));
    // Standard output is truncated at each start, so a restart cannot match the port line of the
    // previous run. Standard error is appended, so reports of earlier runs survive until the
    // destructor looks for them.
    m_process.setStandardErrorFile(m_dir.filePath(QStringLiteral("stderr.txt")), QIODevice::Append);
#ifdef Q_OS_LINUX
    // A test that crashes must not leave its server running.
    m_process.setChildProcessModifier([] { prctl(PR_SET_PDEATHSIG, SIGKILL); });
#endif
    m_process.start(ExecutablePath(),
        QStringList { QStringLiteral("--port"), QString::number(listenPort), QStringLiteral("--db"), DbPath() }
            + m_extraArgs);
    if (!m_process.waitForStarted(10000)) {
        ADD_FAILURE() << "skud-standin did not start: " << ExecutablePath().toStdString() << ": "
                      << m_process.errorString().toStdString();
        return;
    }

    static const QRegularExpression listening(QStringLiteral("listening on port (\\d+)"));
    // Both loops below share this budget: if the port line takes 14 seconds, about one is left for
    // the first answer.
    QDeadlineTimer deadline(15000);
    int port = 0;
    while (!deadline.hasExpired() && m_process.state() == QProcess::Running) {
        const QRegularExpressionMatch m = listening.match(ReadText(m_dir.filePath(QStringLiteral("stdout.txt"))));
        if (m.hasMatch()) {
            port = m.captured(1).toInt();
            break;
        }
        m_process.waitForFinished(20); // a bounded sleep that notices an early exit
    }
    if (port <= 0) {
        ADD_FAILURE() << "skud-standin did not report its port; stderr:\n" << LogText().toStdString();
        return;
    }

    // Bound before the line was printed; still make sure it answers.
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(2);
    while (!deadline.hasExpired()) {
        if (auto res = client.Get("/calls"); res && res->status == 200) {
            // Set only here, so every failure path above and below leaves m_port at 0 and
            // IsRunning() false.
            m_port = port;
            return;
        }
        QThread::msleep(20);
    }
    ADD_FAILURE() << "skud-standin on port " << port << " does not answer; stderr:\n" << LogText().toStdString();
}

TStandinProcess::~TStandinProcess()
{
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
    // Read after the child has ended, when nothing more can be written, and before m_dir removes
    // the file.
    ExpectNoThreadReport(m_dir.filePath(QStringLiteral("stderr.txt")), "skud-standin");
}

QString TStandinProcess::BaseUrl() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(m_port);
}

QString TStandinProcess::WsdlUrl() const
{
    return BaseUrl() + QStringLiteral("/wsdl/IOrionPro");
}

QString TStandinProcess::SoapUrl() const
{
    return BaseUrl() + QStringLiteral("/soap/IOrionPro");
}

QString TStandinProcess::DbPath() const
{
    return m_dir.filePath(QStringLiteral("standin.db"));
}

bool TStandinProcess::Post(const char* path, const QString& body) const
{
    httplib::Client client("127.0.0.1", m_port);
    client.set_connection_timeout(5);
    client.set_read_timeout(10);
    auto res = client.Post(path, body.toStdString(), "text/plain; charset=utf-8");
    // Without an answer res holds no response, so it is tested before its status or body is read.
    if (!res || res->status != 200) {
        ADD_FAILURE() << "skud-standin refused POST " << path << ": " << (res ? res->body : std::string("no answer"));
        return false;
    }
    return true;
}

bool TStandinProcess::Control(const QString& options)
{
    return Post("/control", options);
}

bool TStandinProcess::ResetControl()
{
    return Post("/control/reset", QString());
}

QStringList TStandinProcess::Calls() const
{
    httplib::Client client("127.0.0.1", m_port);
    client.set_connection_timeout(5);
    client.set_read_timeout(10);
    auto res = client.Get("/calls");
    if (!res || res->status != 200) {
        ADD_FAILURE() << "skud-standin did not list its calls";
        return {};
    }
    // Skipping empty parts makes an empty body an empty list, and "A\nB\n" two entries instead of
    // three.
    return QString::fromStdString(res->body).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

void TStandinProcess::ClearCalls()
{
    Post("/calls/reset", QString());
}

QString TStandinProcess::Dump() const
{
    QProcess dump;
    // A second, short-lived process reads the database file directly, so this does not depend on
    // m_port and also works after Stop.
    dump.start(ExecutablePath(), { QStringLiteral("--db"), DbPath(), QStringLiteral("--dump") });
    if (!dump.waitForFinished(15000) || dump.exitCode() != 0) {
        ADD_FAILURE() << "skud-standin --dump failed: " << dump.readAllStandardError().toStdString();
        return {};
    }
    return QString::fromUtf8(dump.readAllStandardOutput());
}

QString TStandinProcess::LogText() const
{
    return ReadText(m_dir.filePath(QStringLiteral("stderr.txt")));
}
