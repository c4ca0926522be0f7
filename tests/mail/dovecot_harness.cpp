/*
 * Builds a throw-away CA and server certificate with openssl, runs Dovecot as a child process from
 * a generated config, and offers calls that fill, inspect and disturb its mailboxes. The
 * constructor does the set-up in that order and leaves the outcome in m_pid and m_error instead of
 * throwing, so callers ask Running() before anything else. Certificates, config, users, homes and
 * log share one temporary folder, which has to outlive the server. Mailbox calls go through a
 * Python IMAP script, doveadm or the maildir itself, and report failure through m_error.
 * TestMessage stands apart and builds the mail bytes.
 */
#include "tests/mail/dovecot_harness.h"
#include "tests/support/test_support.h"

#include <QDir>
#include <QFile>
#include <QProcess>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#ifndef PG_SOURCE_DIR
// Without a build setting the script path is relative to the working directory. It has to be a
// string literal, because RunTool joins it to the next literal at compile time.
#define PG_SOURCE_DIR "."
#endif

namespace
{

// Start uses this as its readiness probe: a completed TCP connect is enough, and neither TLS nor
// IMAP is spoken. The address must be numeric IPv4.
bool Accepts(const char* address, quint16 port)
{
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &a.sin_addr);
    a.sin_port = htons(port);
    const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
}

// Success means a normal exit with code 0 within 30 seconds. On failure *error gets the command
// and its stderr, and *output stays untouched; error must not be null, output may be.
bool Run(const QString& program, const QStringList& args, QString* error, QByteArray* output = nullptr)
{
    QProcess p;
    p.start(program, args);
    if (!p.waitForFinished(30000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        // waitForFinished is false both for a program that never started and for one still
        // running; just the latter has to be killed and waited for.
        if (p.state() != QProcess::NotRunning)
            p.kill(), p.waitForFinished(1000);
        *error = program + u' ' + args.join(u' ') + QStringLiteral(": ")
            + QString::fromLocal8Bit(p.readAllStandardError());
        return false;
    }
    if (output)
        *output = p.readAllStandardOutput();
    return true;
}

bool WriteText(const QString& path, const QByteArray& text)
{
    QFile f(path);
    // A short write counts as failure. Truncating matters because names are reused: each Start
    // rewrites dovecot.conf and each Append starts again at append-0.eml.
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(text) == text.size();
}

// Counts Start calls across all TDovecot objects of this process, so with the pid each attempt has
// its own instance_name, such as pg-imap-test-4711-0 and then pg-imap-test-4711-1.
std::atomic<int> g_instance { 0 };

} // namespace

// An early return leaves m_pid at 0, so Running() is false and Error() has the reason. After a
// successful retry m_error still holds the text of the failed attempt, so Running() decides, not
// an empty Error().
TDovecot::TDovecot()
{
    if (::geteuid() != 0) {
        m_error = QStringLiteral("Dovecot tests run as root");
        return;
    }
    // Mail processes run as "nobody": they must be able to reach their homes.
    ::chmod(QFile::encodeName(m_dir.path()).constData(), 0755);
    const QString d = m_dir.path();
    const QString ext = d + QStringLiteral("/server.ext");
    WriteText(ext,
        "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
        "keyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n");
    const QString openssl = QStringLiteral("openssl");
    // Shared by the CA and the server request. -nodes leaves the keys unencrypted, so nothing
    // stops to ask for a passphrase.
    const QStringList ec = { QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
        QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes") };
    // Three steps, each needing the files of the one before: a self-signed CA, the server's key
    // and request, then the CA's signature on that request. The || chain ends at the first failure
    // with that command in m_error.
    if (!Run(openssl,
            QStringList { QStringLiteral("req"), QStringLiteral("-x509") } + ec
                + QStringList { QStringLiteral("-keyout"), d + QStringLiteral("/ca.key"), QStringLiteral("-out"),
                    CaFile(), QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-subj"),
                    QStringLiteral("/CN=pass-gateway test CA") },
            &m_error)
        || !Run(openssl,
            QStringList { QStringLiteral("req") } + ec
                + QStringList { QStringLiteral("-keyout"), d + QStringLiteral("/server.key"), QStringLiteral("-out"),
                    d + QStringLiteral("/server.csr"), QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.1") },
            &m_error)
        || !Run(openssl,
            { QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"), d + QStringLiteral("/server.csr"),
                QStringLiteral("-CA"), CaFile(), QStringLiteral("-CAkey"), d + QStringLiteral("/ca.key"),
                QStringLiteral("-CAcreateserial"), QStringLiteral("-out"), d + QStringLiteral("/server.pem"),
                QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-extfile"), ext },
            &m_error))
        return;
    // AddUser opens files in "users", and opening a file does not create its folder.
    QDir().mkpath(d + QStringLiteral("/users"));
    QDir().mkpath(d + QStringLiteral("/home"));
    // A port probed free may be taken by the time Dovecot binds it: try again with new ones.
    for (int attempt = 0; attempt < 3 && !Running(); ++attempt)
        Start();
}

TDovecot::~TDovecot()
{
    // Members are destroyed after this body, so the server has ended before m_dir removes the
    // folder it works in.
    Stop();
}

QString TDovecot::CaFile() const
{
    return m_dir.path() + QStringLiteral("/ca.pem");
}

// Returns true once the listeners accept connections. On false no process is left, m_pid is 0 and
// m_error is set, so the constructor can simply call it again.
bool TDovecot::Start()
{
    const QString d = m_dir.path();
    m_imapPort = FreeLoopbackPort();
    m_imapsPort = FreeLoopbackPort();
    // arg() fills the numbered places: folder, pid, instance, IMAP port, IMAPS port. "%u" has no
    // digit, so it reaches Dovecot as its own variable for the user name, which gives each user a
    // file. Plain-text log-in is allowed because some tests connect without TLS, and the low
    // first_valid ids admit the "nobody" account that AddUser assigns.
    const QByteArray config = QStringLiteral(R"(base_dir = %1/run
state_dir = %1/state
instance_name = pg-imap-test-%2-%3
log_path = %1/dovecot.log
info_log_path = %1/dovecot.log
protocols = imap
listen = 127.0.0.1, 127.0.0.2
ssl = yes
ssl_cert = <%1/server.pem
ssl_key = <%1/server.key
disable_plaintext_auth = no
auth_mechanisms = plain login
first_valid_uid = 1
first_valid_gid = 1
mail_location = maildir:~/Maildir
passdb {
  driver = passwd-file
  args = %1/users/%u
}
userdb {
  driver = passwd-file
  args = %1/users/%u
}
service imap-login {
  inet_listener imap {
    port = %4
  }
  inet_listener imaps {
    port = %5
    ssl = yes
  }
}
service stats {
  unix_listener stats-writer {
    mode = 0666
  }
}
local 127.0.0.2 {
  ssl = no
}
)")
                                  .arg(d)
                                  .arg(::getpid())
                                  .arg(g_instance++)
                                  .arg(m_imapPort)
                                  .arg(m_imapsPort)
                                  .toUtf8();
    const QString configPath = d + QStringLiteral("/dovecot.conf");
    WriteText(configPath, config);
    // In the foreground as our child, and told to stop when this process dies,
    // so a test binary killed by a time-out leaves no server behind.
    m_process = std::make_unique<QProcess>();
    m_process->setProgram(QStringLiteral("dovecot"));
    m_process->setArguments({ QStringLiteral("-F"), QStringLiteral("-c"), configPath });
    // Dovecot's output goes straight to the test's own, so it cannot be read back from m_process;
    // the error text below comes from the log file.
    m_process->setProcessChannelMode(QProcess::ForwardedChannels);
    // Runs in the child between fork and exec, where little more than plain system calls is
    // allowed. Linux ties this signal to the thread that started the child, so that thread has to
    // live as long as the server.
    m_process->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    m_process->start();
    if (!m_process->waitForStarted(10000)) {
        m_error = QStringLiteral("dovecot: ") + m_process->errorString();
        m_process.reset();
        return false;
    }
    // Running() is true from here on, before the server is ready, so a failure below has to go
    // through Stop, which sets the pid back to 0.
    m_pid = m_process->processId();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline && m_process->state() == QProcess::Running) {
        // The plain port is probed on both addresses, since the tests use each of them.
        if (Accepts("127.0.0.1", m_imapPort) && Accepts("127.0.0.2", m_imapPort) && Accepts("127.0.0.1", m_imapsPort))
            return true;
        // Serves as the pause between probes and also lets QProcess notice an exit without an
        // event loop, so a server that dies early ends the loop before the 10 seconds are up.
        m_process->waitForFinished(20);
    }
    m_error = QStringLiteral("Dovecot did not start: ") + QString::fromLocal8Bit([&] {
        QFile log(d + QStringLiteral("/dovecot.log"));
        return log.open(QIODevice::ReadOnly) ? log.readAll() : QByteArray();
    }());
    Stop();
    return false;
}

// Does nothing when no process is held, so it may follow a failed Start. SIGTERM gives Dovecot 5
// seconds to end its own children before it is killed.
void TDovecot::Stop()
{
    if (!m_process)
        return;
    if (m_pid > 0)
        ::kill(pid_t(m_pid), SIGTERM);
    if (!m_process->waitForFinished(5000))
        m_process->kill(), m_process->waitForFinished(1000);
    m_process.reset();
    m_pid = 0;
}

// Takes effect without a restart, as Dovecot looks the file up by user name. The home goes to
// "nobody" so the mail process can create its Maildir there. User "ann" with password "pw" and ids
// 65534 gives "ann:{PLAIN}pw:65534:65534::<home>::".
void TDovecot::AddUser(const QString& user, const QString& password)
{
    const passwd* nobody = ::getpwnam("nobody");
    const QString home = m_dir.path() + QStringLiteral("/home/") + user;
    QDir().mkpath(home);
    ::chown(QFile::encodeName(home).constData(), nobody->pw_uid, nobody->pw_gid);
    // One file per user: Dovecot reads a shared passwd-file again at most once a
    // second, so a user added just after a log-in would not be found.
    QFile f(m_dir.path() + QStringLiteral("/users/") + user);
    if (f.open(QIODevice::WriteOnly))
        f.write(QStringLiteral("%1:{PLAIN}%2:%3:%4::%5::\n")
                    .arg(user, password)
                    .arg(nobody->pw_uid)
                    .arg(nobody->pw_gid)
                    .arg(home)
                    .toUtf8());
}

bool TDovecot::RunTool(const QStringList& args, QByteArray* output)
{
    QString error;
    const bool ok = Run(QStringLiteral("/usr/bin/python3"),
        QStringList { QStringLiteral(PG_SOURCE_DIR "/tests/mail/imap_tool.py") } + args, &error, output);
    // m_error is written on failure alone, so a success leaves an older text in place.
    if (!ok)
        m_error = error;
    return ok;
}

// The script gets a flag and a file path for each message: an unread one and then a read one
// become "- <dir>/append-0.eml \Seen <dir>/append-1.eml". Files carry the raw bytes, which command
// arguments could not do for every value.
bool TDovecot::Append(const QString& user, const QString& password, const QList<TAppend>& messages)
{
    QStringList args { QStringLiteral("append"), QStringLiteral("127.0.0.1"), QString::number(m_imapPort), user,
        password };
    for (int i = 0; i < messages.size(); ++i) {
        const QString path = m_dir.path() + QStringLiteral("/append-%1.eml").arg(i);
        WriteText(path, messages[i].Message);
        args << (messages[i].Seen ? QStringLiteral("\\Seen") : QStringLiteral("-")) << path;
    }
    return RunTool(args, nullptr);
}

// Expects lines of a number, a blank and the flags: "3 \Seen" becomes flags[3] = "\Seen". A failed
// run gives an empty map, as an empty mailbox does; m_error has the reason.
QMap<int, QString> TDovecot::Flags(const QString& user, const QString& password)
{
    QByteArray output;
    QMap<int, QString> flags;
    if (!RunTool({ QStringLiteral("flags"), QStringLiteral("127.0.0.1"), QString::number(m_imapPort), user, password },
            &output))
        return flags;
    for (const QByteArray& line : output.split('\n')) {
        const int space = line.indexOf(' ');
        // Skips lines without a leading number, such as the empty piece that split leaves after
        // the last newline.
        if (space > 0)
            flags.insert(line.left(space).toInt(), QString::fromUtf8(line.mid(space + 1)).trimmed());
    }
    return flags;
}

// value() gives an empty string for a number not in the map, so a missing message or a failed run
// also reads as not seen.
bool TDovecot::Seen(const QString& user, const QString& password, int number)
{
    return Flags(user, password).value(number).contains(QStringLiteral("\\Seen"));
}

// doveadm needs no password, but it must get this server's config to find this user's mailbox. The
// mailbox and uid terms must both match.
bool TDovecot::Expunge(const QString& user, quint32 uid)
{
    const QString conf = m_dir.path() + QStringLiteral("/dovecot.conf");
    return Run(QStringLiteral("doveadm"),
        { QStringLiteral("-c"), conf, QStringLiteral("expunge"), QStringLiteral("-u"), user, QStringLiteral("mailbox"),
            QStringLiteral("INBOX"), QStringLiteral("uid"), QString::number(uid) },
        &m_error);
}

// Files in "new" carry no flags, hence unread. With pid 4711 the third message is named
// 1000000002.M2P4711.harness. Stops at the first failure and leaves the earlier messages in place.
bool TDovecot::Deliver(const QString& user, const QList<QByteArray>& messages)
{
    const QString folder = m_dir.path() + QStringLiteral("/home/") + user + QStringLiteral("/Maildir/new/");
    const passwd* nobody = ::getpwnam("nobody");
    for (int i = 0; i < messages.size(); ++i) {
        // Maildir names sort by their time stamp first: the messages get UIDs in this order.
        QFile file(folder + QStringLiteral("%1.M%2P%3.harness").arg(1000000000 + i).arg(i).arg(::getpid()));
        if (!file.open(QIODevice::WriteOnly) || file.write(messages[i]) != messages[i].size()) {
            m_error = QStringLiteral("cannot write ") + file.fileName();
            return false;
        }
        // Closing writes out what is still buffered before the file changes owner.
        file.close();
        if (::chown(QFile::encodeName(file.fileName()).constData(), nobody->pw_uid, nobody->pw_gid) != 0) {
            m_error = QStringLiteral("cannot hand over ") + file.fileName();
            return false;
        }
    }
    return true;
}

bool TDovecot::Kick(const QString& user)
{
    const QString conf = m_dir.path() + QStringLiteral("/dovecot.conf");
    if (!Run(QStringLiteral("doveadm"), { QStringLiteral("-c"), conf, QStringLiteral("kick"), user }, &m_error))
        return false;
    // kick only signals the user's processes: wait until the session is really
    // gone, so the client meets a closed connection whatever the machine's load.
    QProcess who;
    // At most 50 rounds with a 100 ms pause, so about 5 seconds plus the time doveadm itself
    // takes.
    for (int i = 0; i < 50; ++i) {
        who.start(QStringLiteral("doveadm"), { QStringLiteral("-c"), conf, QStringLiteral("who"), user });
        if (who.waitForFinished(5000) && !who.readAllStandardOutput().contains(user.toUtf8())) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    m_error = QStringLiteral("the session of %1 is still there after doveadm kick").arg(user);
    return false;
}

// Lines end in CRLF throughout, so tests can compare a fetched message byte for byte. Header
// values go in as given, without encoding or folding. multipart = false counts only with exactly
// one part; otherwise the multipart form is used.
QByteArray TestMessage(
    const QByteArray& subjectHeader, const QList<TTestPart>& parts, const QByteArray& dateHeader, bool multipart)
{
    QByteArray m = "From: Sender <sender@example.org>\r\nTo: gate@example.org\r\n";
    if (!dateHeader.isEmpty())
        m += "Date: " + dateHeader + "\r\n";
    m += "Subject: " + subjectHeader + "\r\nMIME-Version: 1.0\r\n";
    auto partBytes = [](const TTestPart& p) {
        QByteArray b = "Content-Type: " + p.ContentType + "\r\n";
        if (!p.FileNameHeader.isEmpty())
            b += "Content-Disposition: " + p.FileNameHeader + "\r\n";
        b += "Content-Transfer-Encoding: base64\r\n\r\n";
        const QByteArray encoded = p.Body.toBase64();
        // MIME limits base64 lines to 76 characters. A body of 100 bytes encodes to 136
        // characters, so it gives lines of 76 and 60; an empty body gives none.
        for (qsizetype i = 0; i < encoded.size(); i += 76)
            b += encoded.mid(i, 76) + "\r\n";
        return b;
    };
    if (!multipart && parts.size() == 1)
        return m + partBytes(parts[0]);
    // A fixed boundary is enough because the base64 alphabet has no '-', so an encoded body cannot
    // contain a delimiter line.
    const QByteArray boundary = "=-pg-boundary-42";
    m += "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n\r\nThis is a multi-part message.\r\n";
    for (const TTestPart& p : parts)
        m += "--" + boundary + "\r\n" + partBytes(p);
    return m + "--" + boundary + "--\r\n";
}
