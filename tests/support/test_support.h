#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QList>

#include <functional>
#include <memory>

class TLogManager;

// A throw-away installation: a temporary folder that the code under test takes
// for the executable's folder (settings file, logs, data, pictures...).
class TTestInstall {
public:
    explicit TTestInstall(const QString& iniText = QString(), const QString& exeName = QStringLiteral("pass-gateway"));
    ~TTestInstall();

    QString Dir() const;                        // with trailing separator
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
class TLogCapture {
public:
    explicit TLogCapture(TLogManager& log);
    ~TLogCapture();
    QList<TLoggedLine> Lines() const;
    QStringList Texts() const;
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

// A loopback TCP port that nothing listens on right now (chosen by the system).
quint16 FreeLoopbackPort();
// Path of a file under the source tree (PG_SOURCE_DIR), e.g. "samples/requests/a.xml".
QString SourcePath(const QString& relative);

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
