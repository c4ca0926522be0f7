#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// A skud-standin child process on a free loopback port with its own temporary
// database, for tests. The constructor waits (bounded) until the server answers;
// on failure it records a test failure and IsRunning() is false. The destructor
// kills the process. Needs the skud-standin target built (PG_BIN_DIR).
//
//   TStandinProcess standin({"--user", "admin", "--password", "secret", "--custom-fields", "Pass"});
//   ASSERT_TRUE(standin.IsRunning());
//   ... GetIOrionPro(standin.WsdlUrl()) ...
//   standin.Control("--fail GetCars=E1:broken");   // from now on
//   EXPECT_EQ(standin.Calls(), QStringList({"GetServiceInfo", "GetLoginToken"}));
class TStandinProcess
{
public:
    explicit TStandinProcess(const QStringList& extraArgs = {});
    ~TStandinProcess();
    TStandinProcess(const TStandinProcess&) = delete;
    TStandinProcess& operator=(const TStandinProcess&) = delete;

    bool IsRunning() const { return m_port > 0; }

    // Ends the server process (the database stays); Start runs it again on the
    // same port with the same arguments; it then knows no tokens, as a
    // restarted server. Start returns false (and records a failure) if it does not answer.
    void Stop();
    bool Start();
    // Drops every log-in token while the server runs.
    bool ForgetTokens();
    int Port() const { return m_port; }
    QString BaseUrl() const; // http://127.0.0.1:<port>
    QString WsdlUrl() const; // .../wsdl/IOrionPro
    QString SoapUrl() const; // .../soap/IOrionPro
    QString DbPath() const;

    // Rule options, one per line ("--fail OP=CODE:TEXT", "--fault OP=500", "--delay OP=MS");
    // OP "*" means every operation. "--fail OP=-" and "--fault OP=-" lift a rule.
    // False (and a test failure) when the server refuses the text.
    bool Control(const QString& options);
    bool ResetControl();
    // Operations received so far, in order; ClearCalls forgets them.
    QStringList Calls() const;
    void ClearCalls();
    // The stored persons, cars and links as text (skud-standin --db X --dump).
    QString Dump() const;
    // What the server logged on stderr so far (one line per call).
    QString LogText() const;

    // Path of the built executable.
    static QString ExecutablePath();

private:
    bool Post(const char* path, const QString& body) const;
    void Launch(int port);

    QTemporaryDir m_dir;
    QProcess m_process;
    int m_port = 0;
    int m_lastPort = 0;
    QStringList m_extraArgs;
};
