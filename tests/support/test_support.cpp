/*
 * Helpers shared by the tests: a temporary installation, a log recorder, a time zone switch, and
 * functions for files, ports, exceptions and library set-up. TTestInstall and TZoneScope change
 * process-wide state in the constructor and undo it in the destructor, so their lifetime must
 * enclose the code that relies on it. TLogCapture takes over the log manager's listener and guards
 * the collected lines with a mutex, because they may arrive from other threads.
 */
#include "tests/support/test_support.h"

#include "common/log_manager.h"
#include "platform/app_paths.h"
#include "platform/errors.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <ctime>
#include <mutex>
#include <string>

#include <curl/curl.h>
#include <gmime/gmime.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#ifndef PG_SOURCE_DIR
#define PG_SOURCE_DIR "."
#endif
#ifndef PG_BIN_DIR
#define PG_BIN_DIR "."
#endif

TTestInstall::TTestInstall(const QString& iniText, const QString& exeName)
    : m_exeName(exeName)
{
    SetExecutablePathForTesting(m_dir.path() + QLatin1Char('/') + m_exeName);
    // A null text means no settings file at all, while an empty but non-null one creates an empty
    // file.
    if (!iniText.isNull())
        WriteIni(iniText);
}

TTestInstall::~TTestInstall()
{
    // Sets an empty path, not the one in force before, so two installations must not overlap.
    SetExecutablePathForTesting(QString());
}

QString TTestInstall::Dir() const
{
    return m_dir.path() + QLatin1Char('/');
}

QString TTestInstall::Path(const QString& relative) const
{
    return Dir() + relative;
}

QString TTestInstall::IniPath() const
{
    return SettingsFileNameFor(Path(m_exeName));
}

void TTestInstall::WriteIni(const QString& iniText) const
{
    QFile f(IniPath());
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        f.write(iniText.toUtf8());
}

void TTestInstall::WriteFile(const QString& relative, const QByteArray& bytes) const
{
    const QString path = Path(relative);
    // Creates the missing parent folders first, since opening a file for writing does not:
    // "icons/1.jpg" needs "icons".
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        f.write(bytes);
}

void TTestInstall::CopyPictures() const
{
    const QString bin = QStringLiteral(PG_BIN_DIR);
    // QFile::copy does not overwrite, so a picture the test has already placed here stays.
    QFile::copy(bin + QStringLiteral("/auto.jpg"), Path(QStringLiteral("auto.jpg")));
    QDir().mkpath(Path(QStringLiteral("icons")));
    QDirIterator it(bin + QStringLiteral("/icons"), QStringList { QStringLiteral("*.jpg") }, QDir::Files);
    while (it.hasNext()) {
        it.next();
        QFile::copy(it.filePath(), Path(QStringLiteral("icons/") + it.fileName()));
    }
}

QStringList LogTexts(TLogManager& log)
{
    QStringList out;
    // The date takes 10 characters, a space 1 and the time 8, so the separating space is at index
    // 19 and the text starts at 20. Lines that do not fit this pass unchanged.
    for (const QString& line : log.Lines())
        out << (line.size() >= 20 && line[19] == u' ' ? line.mid(20) : line);
    return out;
}

QByteArray ReadAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QString SourcePath(const QString& relative)
{
    return QStringLiteral(PG_SOURCE_DIR "/") + relative;
}

void ExpectNoThreadReport(const QString& stderrPath, const char* who)
{
    const QByteArray text = ReadAll(stderrPath);
    // A missing or unreadable file reads as empty and so counts as having no report.
    if (text.contains("WARNING: ThreadSanitizer:"))
        ADD_FAILURE() << who << " reported a data race or a lock misuse:\n" << text.toStdString();
}

namespace
{

// Qt's implicit sharing decides on copies with relaxed loads of the reference
// count, which ThreadSanitizer rightly cannot order: lines crossing threads
// here are deep copies, never shared.
TLoggedLine Unshared(const TLoggedLine& line)
{
    return { QString(line.Text.constData(), line.Text.size()), line.Attention };
}

} // namespace

struct TLogCapture::Data {
    std::mutex mutex;
    QList<TLoggedLine> lines;
};

TLogCapture::TLogCapture(TLogManager& log)
    : m_log(log)
    , m_data(std::make_shared<Data>())
{
    // The listener holds its own reference to the data, not to this object, so a call still
    // running while the capture is destroyed finds the mutex and the list alive.
    auto data = m_data;
    m_log.SetListener([data](const QString& text, bool attention) {
        std::lock_guard lock(data->mutex);
        data->lines.append(Unshared({ text, attention }));
    });
}

TLogCapture::~TLogCapture()
{
    m_log.SetListener({});
}

QList<TLoggedLine> TLogCapture::Lines() const
{
    std::lock_guard lock(m_data->mutex);
    QList<TLoggedLine> copy;
    copy.reserve(m_data->lines.size());
    // Copied one by one under the lock; returning the list itself would share its strings with the
    // thread that logs.
    for (const TLoggedLine& line : m_data->lines)
        copy.append(Unshared(line));
    return copy;
}

QList<TLoggedLine> TLogCapture::AttentionLines() const
{
    QList<TLoggedLine> out;
    // Lines() returns its own copy, so the lock is already released while the lines are filtered.
    for (const TLoggedLine& line : Lines())
        if (line.Attention)
            out << line;
    return out;
}

QStringList TLogCapture::Texts() const
{
    QStringList out;
    for (const auto& l : Lines())
        out << l.Text;
    return out;
}

void TLogCapture::Clear()
{
    std::lock_guard lock(m_data->mutex);
    m_data->lines.clear();
}

quint16 FreeLoopbackPort()
{
    // Binding with port 0 lets the system choose a port, and getsockname reads it back in network
    // byte order. The socket is then closed so that the caller can use the port; nothing reserves
    // it after that. Any failure gives 0.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    quint16 port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0
        && ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    if (fd >= 0)
        ::close(fd);
    return port;
}

TCaught Catch(const std::function<void()>& f)
{
    try {
        f();
    } catch (const EError& e) {
        return { e.ClassName(), e.Message() };
    }
    return { QStringLiteral("(nothing thrown)"), QString() };
}

void PrintTo(const TRequestResult& result, std::ostream* os)
{
    switch (result.Verdict()) {
    case TVerdict::Done:
        *os << "Done";
        return;
    case TVerdict::Refused:
        *os << "Refused: " << result.Reason().toStdString();
        return;
    case TVerdict::Retry:
        // Leaves the switch for the code below, which adds the scope, as in "Retry(Token): text".
        break;
    }
    const char* scope = result.Scope() == TRetryScope::Connection ? "Connection"
        : result.Scope() == TRetryScope::Token                    ? "Token"
                                                                  : "Request";
    *os << "Retry(" << scope << "): " << result.Error().toStdString();
}

TZoneScope::TZoneScope(const char* tz)
    : m_old(qgetenv("TZ"))
    , m_had(qEnvironmentVariableIsSet("TZ"))
{
    qputenv("TZ", tz);
    // Makes the C library read the changed variable again, so it has to come after qputenv.
    tzset();
}

TZoneScope::~TZoneScope()
{
    // An unset TZ and an empty one both give an empty m_old; m_had tells them apart, so an unset
    // variable is removed again instead of being left empty.
    if (m_had)
        qputenv("TZ", m_old);
    else
        qunsetenv("TZ");
    tzset();
}

void InitTestLibraries()
{
    static std::once_flag once;
    // Later calls do nothing, and a call made at the same time waits until the first has finished.
    std::call_once(once, [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        g_mime_init();
    });
}

TTestArguments& TestArguments(const char* name)
{
    // Static because Qt keeps using the count and the array after the application's constructor
    // returns. Each call resets the count and points Argv[0] at the name again, since assigning a
    // longer name can move the string's buffer.
    static std::string storedName;
    static TTestArguments arguments;
    storedName = name;
    arguments.Argc = 1;
    arguments.Argv[0] = storedName.data();
    arguments.Argv[1] = nullptr;
    return arguments;
}
