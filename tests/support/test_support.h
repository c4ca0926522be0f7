#pragma once

#include "common/request_result.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <functional>
#include <memory>
#include <ostream>
#include <type_traits>

class TLogManager;

// A throw-away installation: a temporary folder that the code under test takes
// for the executable's folder (settings file, logs, data, pictures...).
class TTestInstall
{
public:
    explicit TTestInstall(const QString& iniText = QString(), const QString& exeName = QStringLiteral("pass-gateway"));
    ~TTestInstall();

    QString Dir() const; // with trailing separator
    QString Path(const QString& relative) const;
    QString IniPath() const;
    void WriteIni(const QString& iniText) const;
    void WriteFile(const QString& relative, const QByteArray& bytes) const;
    // Copies the stock pictures (auto.jpg, icons/) of the build beside the "executable".
    void CopyPictures() const;

private:
    QTemporaryDir m_dir;
    QString m_exeName;
};

// Records every WriteToLog of a log manager with its attention flag.
struct TLoggedLine {
    QString Text;
    bool Attention = false;
    bool operator==(const TLoggedLine&) const = default;
};
class TLogCapture
{
public:
    explicit TLogCapture(TLogManager& log);
    ~TLogCapture();
    QList<TLoggedLine> Lines() const;
    QStringList Texts() const;
    QList<TLoggedLine> AttentionLines() const; // only the lines with attention
    void Clear();

private:
    TLogManager& m_log;
    struct Data;
    std::shared_ptr<Data> m_data;
};

// Log lines without their "DD.MM.YYYY hh:mm:ss " prefix (empty lines stay empty).
QStringList LogTexts(TLogManager& log);
// Reads a whole file, or an empty array.
QByteArray ReadAll(const QString& path);
// What an EError thrown by f carried: its class name and message
// (class "(nothing thrown)" when f returned normally).
struct TCaught {
    QString ClassName;
    QString Message;
};
TCaught Catch(const std::function<void()>& f);

// How GoogleTest shows a request's result: "Retry(Connection): text".
void PrintTo(const TRequestResult& result, std::ostream* os);

// A loopback TCP port that nothing listens on right now (chosen by the system).
quint16 FreeLoopbackPort();
// Path of a file under the source tree (PG_SOURCE_DIR), e.g. "samples/requests/a.xml".
QString SourcePath(const QString& relative);

// Fails the running test when a child process wrote a ThreadSanitizer report
// into its standard error file: the tests kill most children, so their exit
// status cannot tell. Nothing to find unless the build uses PG_TSAN.
void ExpectNoThreadReport(const QString& stderrPath, const char* who);

// Switches the process's local time zone (the TZ variable, e.g. "Europe/Moscow")
// until the object goes; Qt's local time follows it at once.
class TZoneScope
{
public:
    explicit TZoneScope(const char* tz);
    ~TZoneScope();
    TZoneScope(const TZoneScope&) = delete;
    TZoneScope& operator=(const TZoneScope&) = delete;

private:
    QByteArray m_old;
    bool m_had;
};

// Once per process, as the gateway's main does before any thread starts: the
// global set-up of libcurl and GMime.
void InitTestLibraries();

// The argument list of the process's application object; Qt keeps references to
// it, so it lives as long as the process.
struct TTestArguments {
    int Argc = 1;
    char* Argv[2] = { nullptr, nullptr };
};
TTestArguments& TestArguments(const char* name);

// The process's application object (QCoreApplication, QApplication or the gateway's
// own), created after the libraries' set-up, or the one that already exists. A widget
// application is drawn offscreen unless QT_QPA_PLATFORM says otherwise. The caller
// may delete the new object; otherwise it lives until the process ends.
template <class TApp = QCoreApplication> TApp* StartTestApplication(const char* name)
{
    InitTestLibraries();
    if (auto* existing = qobject_cast<TApp*>(QCoreApplication::instance()))
        return existing;
    if constexpr (!std::is_same_v<TApp, QCoreApplication>)
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
            qputenv("QT_QPA_PLATFORM", "offscreen");
    TTestArguments& arguments = TestArguments(name);
    return new TApp(arguments.Argc, arguments.Argv);
}
