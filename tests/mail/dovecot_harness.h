#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

class QProcess;

// A real Dovecot on loopback for the tests, started as root from a config of
// its own in a temporary folder, stopped by its pid (and when the test
// process dies). Listeners:
//  - ImapPort on 127.0.0.1: plain IMAP offering STARTTLS;
//  - ImapPort on 127.0.0.2: plain IMAP without STARTTLS (TLS switched off there);
//  - ImapsPort on 127.0.0.1: implicit TLS.
// The server certificate (for IP 127.0.0.1 only) is issued by a throw-away CA, CaFile().
class TDovecot
{
public:
    TDovecot();
    ~TDovecot();
    TDovecot(const TDovecot&) = delete;
    TDovecot& operator=(const TDovecot&) = delete;

    bool Running() const { return m_pid > 0; }
    QString Error() const { return m_error; } // why it did not start
    quint16 ImapPort() const { return m_imapPort; }
    quint16 ImapsPort() const { return m_imapsPort; }
    QString CaFile() const;

    // A new user with an empty INBOX (lower-case name; password may hold '"' and '\', not ':').
    void AddUser(const QString& user, const QString& password);

    // Appends messages to the user's INBOX, each unread unless seen.
    struct TAppend {
        QByteArray Message;
        bool Seen = false;
    };
    bool Append(const QString& user, const QString& password, const QList<TAppend>& messages);
    // Sequence number -> flags text (e.g. "\\Seen"), read without changing anything.
    QMap<int, QString> Flags(const QString& user, const QString& password);
    bool Seen(const QString& user, const QString& password, int number);
    // Drops the user's open connections, as a server restart would.
    bool Kick(const QString& user);
    // Expunges the message with this UID from the user's INBOX, as another mail client would.
    bool Expunge(const QString& user, quint32 uid);
    // Puts unread messages straight into the user's maildir, much faster than
    // Append for a large mailbox; the user must have logged in once (an Append does).
    bool Deliver(const QString& user, const QList<QByteArray>& messages);

private:
    bool RunTool(const QStringList& args, QByteArray* output);
    bool Start();
    void Stop();

    QTemporaryDir m_dir;
    QString m_error;
    std::unique_ptr<QProcess> m_process;
    qint64 m_pid = 0;
    quint16 m_imapPort = 0;
    quint16 m_imapsPort = 0;
};

// A test message: headers as given (raw bytes), then the parts. One part
// without multipart gives a single-part message.
struct TTestPart {
    QByteArray ContentType; // e.g. "application/xml" or "text/plain; charset=utf-8"
    QByteArray FileNameHeader; // raw Content-Disposition value, e.g. "attachment; filename=\"a.xml\""; empty: none
    QByteArray Body; // raw bytes, sent base64-encoded
};
QByteArray TestMessage(const QByteArray& subjectHeader, const QList<TTestPart>& parts,
    const QByteArray& dateHeader = "Tue, 03 Jun 2025 10:15:30 +0000", bool multipart = true);

// A test suite sharing one Dovecot: the server starts before the suite's first
// test; each test gets a user of its own, named after the test.
template <class Base = ::testing::Test> class TDovecotSuite : public Base
{
protected:
    static void SetUpTestSuite() { Server = new TDovecot; }
    static void TearDownTestSuite()
    {
        delete Server;
        Server = nullptr;
    }
    // Fails the test unless the server runs; adds the test's user with this password.
    void AddTestUser(const QString& password)
    {
        ASSERT_TRUE(Server->Running()) << Server->Error().toStdString();
        User = QString::fromLatin1(::testing::UnitTest::GetInstance()->current_test_info()->name())
                   .remove(u'/')
                   .toLower();
        Server->AddUser(User, password);
    }

    static inline TDovecot* Server = nullptr;
    QString User;
};
