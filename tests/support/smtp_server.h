/*
 * Start makes the certificates with the openssl command, launches the server script and learns the
 * port from its output, so the port and the settings lines hold good only after it has returned
 * true. Certificates, keys and mails share one temporary folder, which goes with the object. Mails
 * pass from the server process to the test as files in that folder, read afresh on each request.
 */
#pragma once

// A real SMTP server (aiosmtpd, tests/common/smtp_server.py) on 127.0.0.1 with
// implicit TLS, a certificate issued by a throw-away CA, and AUTH; the mails it
// receives are kept as JSON files. The test binary defines SMTP_SERVER_SCRIPT.
#include "tests/support/test_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>

inline bool RunOpenssl(const QString& dir, const QStringList& args)
{
    QProcess p;
    p.setWorkingDirectory(dir);
    // openssl's error output is merged in, so the failure message below shows it.
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral("openssl"), args);
    // waitForFinished is also false when openssl could not be started, so that case is reported
    // here too.
    if (!p.waitForFinished(30000) || p.exitCode() != 0) {
        ADD_FAILURE() << "openssl " << args.join(u' ').toStdString() << ": " << p.readAll().toStdString();
        return false;
    }
    return true;
}

// The SMTP server process with its certificates; one per test binary.
class TSmtpServer
{
public:
    static inline const QString USER = QStringLiteral("gw@example.org");
    static inline const QString PASSWORD = QStringLiteral("s3cret!pass");

    QString CaFile() const { return m_dir.filePath(QStringLiteral("ca.pem")); }
    // This CA signs nothing here: a client that trusts it alone cannot verify the server's
    // certificate.
    QString OtherCaFile() const { return m_dir.filePath(QStringLiteral("other-ca.pem")); }
    quint16 Port() const { return m_port; }

    bool Start()
    {
        const QString d = m_dir.path();
        // With -nodes the keys are written unencrypted, so nothing stops to ask for a passphrase.
        const QStringList ec { "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes" };
        QFile ext(m_dir.filePath(QStringLiteral("server.ext")));
        if (!ext.open(QIODevice::WriteOnly)
            || ext.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n") < 0)
            return false;
        // Closing flushes the buffered text to disk before openssl reads it.
        ext.close();
        if (!RunOpenssl(d,
                QStringList { "req", "-x509" } + ec
                    + QStringList { "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=Test CA" })
            || !RunOpenssl(d,
                QStringList { "req", "-x509" } + ec
                    + QStringList { "-keyout", "other-ca.key", "-out", "other-ca.pem", "-days", "2", "-subj",
                        "/CN=Other CA" })
            || !RunOpenssl(d,
                QStringList { "req" } + ec
                    + QStringList { "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1" })
            || !RunOpenssl(d,
                { "x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-out",
                    "server.pem", "-days", "2", "-extfile", "server.ext" }))
            return false;
        QDir().mkpath(Outbox());

        // Standard output stays readable here for the READY line, while the script's errors go
        // straight to the test's own.
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(QStringLiteral("/usr/bin/python3"),
            { QStringLiteral(SMTP_SERVER_SCRIPT), "--cert", m_dir.filePath("server.pem"), "--key",
                m_dir.filePath("server.key"), "--user", USER, "--password", PASSWORD, "--out", Outbox() });
        QByteArray output;
        // Output may arrive in pieces: without waiting for the line end, "READY 52" followed by
        // "525" would give port 52 instead of 52525. The loop also ends after 15 s without output
        // or when the process ends; the match below then decides.
        while (!output.contains('\n') && m_process.waitForReadyRead(15000))
            output += m_process.readAllStandardOutput();
        const auto m = QRegularExpression(QStringLiteral("READY (\\d+)")).match(QString::fromUtf8(output));
        if (!m.hasMatch()) {
            ADD_FAILURE() << "SMTP server did not start: " << output.toStdString();
            return false;
        }
        m_port = quint16(m.captured(1).toUInt());
        return true;
    }

    ~TSmtpServer()
    {
        // The server stops when its standard input closes.
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(10000))
            m_process.kill();
        m_process.waitForFinished(5000);
    }

    // The messages received since the last Clear(), in order of arrival (the server numbers them).
    QList<QJsonObject> Received() const
    {
        QFileInfoList files = QDir(Outbox()).entryInfoList({ QStringLiteral("*.json") }, QDir::Files);
        // Compared as numbers, since by name 10.json would come before 2.json.
        std::sort(files.begin(), files.end(), [](const QFileInfo& a, const QFileInfo& b) {
            return a.completeBaseName().toInt() < b.completeBaseName().toInt();
        });
        QList<QJsonObject> out;
        // A file that does not parse as JSON still adds an entry, an empty object.
        for (const QFileInfo& file : files)
            out << QJsonDocument::fromJson(ReadAll(file.filePath())).object();
        return out;
    }
    void Clear() const
    {
        for (const QFileInfo& file : QDir(Outbox()).entryInfoList(QDir::Files))
            QFile::remove(file.filePath());
    }
    // The [mail] section of a site whose technicians get their mail here.
    QString SettingsLines() const
    {
        // One arg call fills all four places in a single pass, so a value that itself contained %1
        // would stay as it is.
        return QStringLiteral("[mail]\nhost=127.0.0.1\nport=%1\nusername=%2\npassword=%3\nca_file=%4\n"
                              "tech_recipients=tech@example.org\n")
            .arg(QString::number(m_port), USER, PASSWORD, CaFile());
    }

private:
    QString Outbox() const { return m_dir.filePath(QStringLiteral("out")); }
    QTemporaryDir m_dir;
    QProcess m_process;
    quint16 m_port = 0;
};
