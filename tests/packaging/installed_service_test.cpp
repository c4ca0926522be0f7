// The two packages as a site installs them, in a throw-away root: both .debs
// unpacked, the gateway's postinst run on that root (the names of its user and
// groups stand for numeric ids no account of this machine uses), then
//   - the stand-in started from its unit's ExecStart as a user of its own,
//   - the gateway started from its unit (ExecStart, WorkingDirectory,
//     Environment, UMask) as the service user with the upload group,
//   - requests dropped by an account that is only in the upload group,
// and the operations guide's commands run in that layout as written, with
// /opt and /var/lib under the throw-away root. Every command of the guide is
// either run here or named with the reason it cannot be. Needs root (file
// owners, switching users).
#include "tests/support/dump_records.h"
#include "tests/support/gateway_install.h"
#include "tests/support/test_support.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>

#include <array>
#include <csignal>
#include <set>

#include <grp.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace
{

// Who runs a process: ids, supplementary groups (at most two) and umask.
struct TAccount {
    uid_t Uid = 0;
    gid_t Gid = 0;
    std::array<gid_t, 2> Groups { 0, 0 };
    size_t GroupCount = 0;
    mode_t Umask = 022;
};

// Runs the process as the account; a child that cannot switch ends with 126
// before it runs anything.
void RunAs(QProcess& process, const TAccount& account)
{
    process.setChildProcessModifier([account] {
        if (::setgroups(account.GroupCount, account.Groups.data()) != 0
            || ::setresgid(account.Gid, account.Gid, account.Gid) != 0
            || ::setresuid(account.Uid, account.Uid, account.Uid) != 0)
            ::_exit(126);
        ::umask(account.Umask);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    });
}

// A number free both as a user id and as a group id on this machine, above `after`.
unsigned FreeId(unsigned after)
{
    for (unsigned id = after + 1; id < 65000; ++id)
        if (!::getpwuid(id) && !::getgrgid(id))
            return id;
    return 0;
}

struct TCommandResult {
    int Code = -1;
    QString Out;
    QString Err;
};

QString Text(const QString& path)
{
    return QString::fromUtf8(ReadAll(path));
}

void WriteText(const QString& path, const QString& text)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    f.write(text.toUtf8());
}

mode_t ModeOf(const QString& path)
{
    struct stat st { };
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode & 07777 : 0xFFFF;
}

struct stat StatOf(const QString& path)
{
    struct stat st { };
    ::lstat(QFile::encodeName(path).constData(), &st);
    return st;
}

// A key of a systemd unit file (the first line KEY=...).
QString UnitValue(const QString& unitText, const QString& key)
{
    for (const QString& line : unitText.split(u'\n'))
        if (line.startsWith(key + u'='))
            return line.mid(key.size() + 1);
    return QString();
}

// A command line of a unit or the guide: words split at blanks, "..." groups.
QStringList SplitWords(const QString& line)
{
    QStringList words;
    QString word;
    bool quoted = false, any = false;
    for (const QChar c : line) {
        if (c == u'"') {
            quoted = !quoted;
            any = true;
        } else if (c.isSpace() && !quoted) {
            if (any)
                words << word;
            word.clear();
            any = false;
        } else {
            word += c;
            any = true;
        }
    }
    if (any)
        words << word;
    return words;
}

// Sets a key in its section of an INI text, taking the place of its commented
// default (";key=") as an administrator editing the shipped file would.
QString SetIniKey(const QString& text, const QString& section, const QString& key, const QString& value)
{
    QStringList lines = text.split(u'\n');
    bool inSection = false;
    for (QString& line : lines) {
        if (line.startsWith(u'['))
            inSection = line.trimmed() == u'[' + section + u']';
        else if (inSection && (line.startsWith(key + u'=') || line.startsWith(u';' + key + u'='))) {
            line = key + u'=' + value;
            return lines.join(u'\n');
        }
    }
    ADD_FAILURE() << "no key " << key.toStdString() << " in [" << section.toStdString() << "]";
    return text;
}

// The commands of the operations guide: every line of its ```sh blocks, and
// every inline `code` that starts with a command (sudo, /opt/..., systemctl,
// journalctl, curl), split at "; " into single commands; trailing
// "# comments" dropped.
QStringList GuideCommands(const QString& guide)
{
    QStringList commands;
    bool inBlock = false;
    static const QRegularExpression inlineCode(QStringLiteral("`([^`]+)`"));
    static const QRegularExpression commandStart(
        QStringLiteral("^(sudo|sudoedit|/opt/\\S+|systemctl|journalctl|curl) "));
    const auto add = [&](QString text) {
        const qsizetype comment = text.indexOf(QStringLiteral("  #"));
        if (comment >= 0)
            text.truncate(comment);
        for (QString command : text.split(QStringLiteral("; "))) {
            command = command.trimmed();
            if (!command.isEmpty() && !commands.contains(command))
                commands << command;
        }
    };
    for (const QString& line : guide.split(u'\n')) {
        if (line.startsWith(QStringLiteral("```"))) {
            inBlock = !inBlock && line == QStringLiteral("```sh");
            continue;
        }
        if (inBlock) {
            add(line);
            continue;
        }
        for (auto it = inlineCode.globalMatch(line); it.hasNext();) {
            const QString code = it.next().captured(1);
            if (commandStart.match(code).hasMatch())
                add(code);
        }
    }
    return commands;
}

class InstalledPackages : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root: it installs files owned by a service user and runs programs as other users";
        const QDir packages(qEnvironmentVariable("PG_PACKAGE_DIR"));
        const QStringList gateway = packages.entryList({ QStringLiteral("pass-gateway_*.deb") });
        const QStringList standin = packages.entryList({ QStringLiteral("pass-gateway-standin_*.deb") });
        ASSERT_EQ(gateway.size(), 1) << "no gateway package in " << packages.path().toStdString();
        ASSERT_EQ(standin.size(), 1) << "no stand-in package in " << packages.path().toStdString();
        m_version = gateway.first().section(u'_', 1, 1);

        // Ids for pass-gateway (user and group), pass-gateway-upload, an upload
        // account and the stand-in's user.
        m_service = FreeId(60000);
        m_upload = FreeId(m_service);
        m_uploader = FreeId(m_upload);
        m_standinUser = FreeId(m_uploader);
        ASSERT_NE(m_standinUser, 0u);

        // Every user must reach the root through the temporary folder.
        ASSERT_EQ(::chmod(QFile::encodeName(m_dir.path()).constData(), 0755), 0);
        m_root = m_dir.filePath(QStringLiteral("root"));
        for (const QString& deb : { gateway.first(), standin.first() })
            ASSERT_EQ(Run(QStringLiteral("dpkg -x '%1' '%2'").arg(packages.filePath(deb), m_root)).Code, 0);

        // Stand-ins for the commands of the maintainer scripts and the guide
        // that act on this machine's accounts: names become the ids above.
        const QString stub = m_dir.filePath(QStringLiteral("stub"));
        QDir().mkpath(stub);
        const auto script = [&](const char* name, const QString& body) {
            WriteText(stub + u'/' + QLatin1String(name), QStringLiteral("#!/bin/sh\n") + body + u'\n');
            ::chmod(QFile::encodeName(stub + u'/' + QLatin1String(name)).constData(), 0755);
        };
        for (const char* name : { "adduser", "addgroup", "deluser", "delgroup", "getent", "systemctl" })
            script(name, QStringLiteral("exit 0"));
        script("sudo", QStringLiteral("exec \"$@\""));
        script("chown",
            QStringLiteral("map() { case \"$1\" in pass-gateway) echo %1 ;; pass-gateway-upload) echo %2 ;; "
                           "*) echo \"$1\" ;; esac; }\n"
                           "opts=; while [ \"${1#-}\" != \"$1\" ]; do opts=\"$opts $1\"; shift; done\n"
                           "spec=$1; shift\n"
                           "case \"$spec\" in *:*) spec=\"$(map \"${spec%%:*}\"):$(map \"${spec#*:}\")\" ;; "
                           "*) spec=$(map \"$spec\") ;; esac\n"
                           "exec /bin/chown $opts \"$spec\" \"$@\"")
                .arg(m_service)
                .arg(m_upload));
        m_path = stub + u':' + qEnvironmentVariable("PATH");

        TCommandResult postinst = Run(QStringLiteral("sh '%1/postinst' configure").arg(ControlDir(gateway.first())));
        ASSERT_EQ(postinst.Code, 0) << postinst.Err.toStdString();
        m_opt = m_root + QStringLiteral("/opt/pass-gateway");
        ASSERT_EQ(StatOf(m_opt + QStringLiteral("/in")).st_gid, m_upload);
    }

    void TearDown() override
    {
        for (QProcess* process : { &m_gateway, &m_standin })
            if (process->state() != QProcess::NotRunning) {
                process->kill();
                process->waitForFinished(5000);
            }
    }

    QString ControlDir(const QString& deb)
    {
        const QString dir = m_dir.filePath(QStringLiteral("control-") + deb);
        EXPECT_EQ(Run(QStringLiteral("dpkg-deb -e '%1' '%2'")
                          .arg(QDir(qEnvironmentVariable("PG_PACKAGE_DIR")).filePath(deb), dir))
                      .Code,
            0);
        return dir;
    }

    // A guide's command as it runs here: /opt and /var/lib under the root, the
    // account names as ids.
    QString InRoot(QString command) const
    {
        static const QRegularExpression absolute(QStringLiteral("(^|[\\s=])/(opt|var/lib)/"));
        command.replace(absolute, QStringLiteral("\\1") + m_root + QStringLiteral("/\\2/"));
        static const QRegularExpression upload(QStringLiteral("(^|[\\s:])pass-gateway-upload(?=$|[\\s:;])"));
        static const QRegularExpression service(QStringLiteral("(^|[\\s:])pass-gateway(?=$|[\\s:;])"));
        command.replace(upload, QStringLiteral("\\1") + QString::number(m_upload));
        command.replace(service, QStringLiteral("\\1") + QString::number(m_service));
        return command;
    }

    TCommandResult Run(const QString& command, const TAccount* account = nullptr, const QString& folder = QString())
    {
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        if (!m_path.isEmpty())
            env.insert(QStringLiteral("PATH"), m_path);
        env.insert(QStringLiteral("DPKG_ROOT"), m_root);
        process.setProcessEnvironment(env);
        process.setWorkingDirectory(folder.isEmpty() ? m_dir.path() : folder);
        if (account)
            RunAs(process, *account);
        process.start(QStringLiteral("/bin/sh"), { QStringLiteral("-c"), command });
        TCommandResult result;
        if (!process.waitForFinished(30000)) {
            process.kill();
            process.waitForFinished(5000);
            ADD_FAILURE() << "did not end within 30 s: " << command.toStdString();
        }
        result.Code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        result.Out = QString::fromUtf8(process.readAllStandardOutput());
        result.Err = QString::fromUtf8(process.readAllStandardError());
        return result;
    }

    // The guide's command that starts with `start` (exactly one), run as the
    // account (root when none) with placeholders replaced; it must succeed.
    TCommandResult Guide(const QString& start, const TAccount* account = nullptr,
        const QList<QPair<QString, QString>>& placeholders = {}, const QString& folder = QString())
    {
        QStringList found;
        for (const QString& command : m_guideCommands)
            if (command.startsWith(start))
                found << command;
        if (found.size() != 1) {
            ADD_FAILURE() << found.size() << " commands in the guide start with " << start.toStdString();
            return {};
        }
        m_guideRun.insert(found.first());
        QString command = found.first();
        for (const auto& [placeholder, value] : placeholders)
            command.replace(placeholder, value);
        TCommandResult result = Run(InRoot(command), account, folder);
        EXPECT_EQ(result.Code, 0) << found.first().toStdString() << "\nran as: " << InRoot(command).toStdString()
                                  << "\n"
                                  << result.Out.toStdString() << result.Err.toStdString();
        return result;
    }

    TAccount ServiceAccount(mode_t umask) const { return { m_service, m_service, { m_upload, 0 }, 1, umask }; }
    TAccount UploadAccount() const { return { m_uploader, m_uploader, { m_upload, 0 }, 1, 022 }; }

    // The unit's program started as the unit starts it (paths under the root).
    bool StartFromUnit(QProcess& process, const QString& unit, const TAccount& account, const QString& folder,
        const QStringList& replaceArgs = {})
    {
        const QString text = Text(m_root + QStringLiteral("/lib/systemd/system/") + unit);
        QStringList words = SplitWords(InRoot(UnitValue(text, QStringLiteral("ExecStart"))));
        for (qsizetype i = 0; i + 1 < replaceArgs.size(); i += 2) {
            const qsizetype at = words.indexOf(replaceArgs[i]);
            if (at >= 0 && at + 1 < words.size())
                words[at + 1] = replaceArgs[i + 1];
        }
        if (words.isEmpty())
            return false;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char* name : { "DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM" })
            env.remove(QLatin1String(name));
        const QString assignment = UnitValue(text, QStringLiteral("Environment"));
        if (!assignment.isEmpty())
            env.insert(assignment.section(u'=', 0, 0), assignment.section(u'=', 1));
        process.setProcessEnvironment(env);
        const QString working = UnitValue(text, QStringLiteral("WorkingDirectory"));
        process.setWorkingDirectory(working.isEmpty() ? folder : InRoot(working));
        process.setStandardOutputFile(folder + QStringLiteral("/stdout.txt"));
        process.setStandardErrorFile(folder + QStringLiteral("/stderr.txt"));
        TAccount as = account;
        const QString umask = UnitValue(text, QStringLiteral("UMask"));
        if (!umask.isEmpty())
            as.Umask = mode_t(umask.toUInt(nullptr, 8));
        RunAs(process, as);
        process.start(words.first(), words.mid(1));
        return process.waitForStarted(10000);
    }

    bool InboxEmpty() const
    {
        QDirIterator it(
            m_opt + QStringLiteral("/in"), { QStringLiteral("*.xml") }, QDir::Files, QDirIterator::Subdirectories);
        return !it.hasNext();
    }

    QTemporaryDir m_dir;
    QString m_root, m_opt, m_path, m_version;
    unsigned m_service = 0, m_upload = 0, m_uploader = 0, m_standinUser = 0;
    QStringList m_guideCommands = GuideCommands(Text(SourcePath(QStringLiteral("docs/operations.md"))));
    QSet<QString> m_guideRun;
    QProcess m_gateway, m_standin;
};

// Commands of the guide no test can run in a throw-away root, with the reason;
// the procedures behind them are tested elsewhere where they can be.
const QList<QPair<QString, const char*>> NOT_RUN_HERE = {
    { QStringLiteral("sudo apt "),
        "the package manager on the real system (packaging_test installs both packages "
        "with dpkg into a throw-away root, upgrades and purges)" },
    { QStringLiteral("sudo systemctl "), "needs systemd as the init of this machine" },
    { QStringLiteral("systemctl "), "needs systemd as the init of this machine" },
    { QStringLiteral("journalctl "), "needs systemd's journal" },
    { QStringLiteral("sudo journalctl "), "needs systemd's journal" },
    { QStringLiteral("PG_SKIP_DEPS=1 scripts/package"), "builds from a source checkout (packaging_build runs it)" },
    { QStringLiteral("sudo install -d -o pass-gateway -g pass-gateway-upload -m 2770 /srv/"),
        "a folder outside the package's; scripts/test-systemd moves the inbox there under systemd" },
    { QStringLiteral("sudoedit "), "an editor; the test edits the same keys itself" },
    { QStringLiteral("sudo adduser "), "changes this machine's accounts; the test uses ids of its own" },
};

TEST_F(InstalledPackages, ServiceUserRegistersTheSamplesFromTheStandinAndTheGuideCommandsWork)
{
    const QString work = m_dir.path();

    // The stand-in, as its unit runs it, on a free port instead of 8090 (tests
    // run side by side); its state folder as systemd makes it.
    const QString state = m_root + QStringLiteral("/var/lib/pass-gateway-standin");
    ASSERT_TRUE(QDir().mkpath(state));
    ASSERT_EQ(::chown(QFile::encodeName(state).constData(), m_standinUser, m_standinUser), 0);
    const QString standinFolder = m_dir.filePath(QStringLiteral("standin-run"));
    QDir().mkpath(standinFolder);
    const TAccount standinAccount { m_standinUser, m_standinUser, {}, 0, 077 };
    ASSERT_TRUE(StartFromUnit(m_standin, QStringLiteral("pass-gateway-standin.service"), standinAccount, standinFolder,
        { QStringLiteral("--port"), QStringLiteral("0") }));
    static const QRegularExpression listening(QStringLiteral("listening on port (\\d+)"));
    int port = 0;
    ASSERT_TRUE(WaitUntil(
        [&] {
            port = listening.match(Text(standinFolder + QStringLiteral("/stdout.txt"))).captured(1).toInt();
            return port > 0 || m_standin.state() != QProcess::Running;
        },
        15000));
    ASSERT_GT(port, 0) << Text(standinFolder + QStringLiteral("/stderr.txt")).toStdString();
    const QStringList standinArgs
        = SplitWords(UnitValue(Text(m_root + QStringLiteral("/lib/systemd/system/pass-gateway-standin.service")),
            QStringLiteral("ExecStart")));

    // The site's settings, in the shipped file the package made: the stand-in's
    // user and address; mail stays off (the example's default).
    const QString ini = m_opt + QStringLiteral("/pass-gateway.ini");
    QString settings = Text(ini);
    settings = SetIniKey(settings, QStringLiteral("orion"), QStringLiteral("username"),
        standinArgs.value(standinArgs.indexOf(QStringLiteral("--user")) + 1));
    settings = SetIniKey(settings, QStringLiteral("orion"), QStringLiteral("password"),
        standinArgs.value(standinArgs.indexOf(QStringLiteral("--password")) + 1));
    settings = SetIniKey(settings, QStringLiteral("orion"), QStringLiteral("def_wsdl"),
        QStringLiteral("http://127.0.0.1:%1/wsdl/IOrionPro").arg(port));
    settings = SetIniKey(
        settings, QStringLiteral("orion"), QStringLiteral("parent_company_name"), QStringLiteral("ООО \"Терминал\""));
    WriteText(ini, settings);
    Guide(
        QStringLiteral("sudo install -o root -g pass-gateway -m 640 /opt/pass-gateway/additional_fields.xml.example"));
    EXPECT_EQ(StatOf(m_opt + QStringLiteral("/additional_fields.xml")).st_gid, m_service);
    EXPECT_EQ(ModeOf(m_opt + QStringLiteral("/additional_fields.xml")), 0640u);
    const QByteArray settingsBefore = ReadAll(ini);
    const TCommandResult config = Guide(QStringLiteral("sudo /opt/pass-gateway/pass-gatewayd --check-config"));
    EXPECT_TRUE(config.Out.contains(QStringLiteral("[orion]")) && config.Out.contains(QStringLiteral("Ошибок: ")))
        << config.Out.toStdString();

    // Checking request files and the version, before going live.
    const QString samples = m_root + QStringLiteral("/opt/pass-gateway-standin/samples/requests");
    const TCommandResult check = Guide(QStringLiteral("sudo /opt/pass-gateway/pass-gatewayd --check "), nullptr,
        { { QStringLiteral("/path/to/request.xml"), samples + QStringLiteral("/entrepreneur_car.xml") } });
    EXPECT_TRUE(check.Out.contains(QStringLiteral("Итог: заявка будет передана в СКУД"))) << check.Out.toStdString();
    const TAccount uploader = UploadAccount();
    EXPECT_TRUE(Guide(QStringLiteral("/opt/pass-gateway/pass-gatewayd --version"), &uploader).Out.contains(m_version));

    // What the service user can and cannot change.
    const TAccount service = ServiceAccount(027);
    for (const char* denied : { "echo x >> /opt/pass-gateway/pass-gateway.ini",
             "mv /opt/pass-gateway/pass-gatewayd /opt/pass-gateway/pass-gatewayd.old",
             "touch /opt/pass-gateway/icons/x.jpg", "touch /opt/pass-gateway/new" })
        EXPECT_NE(Run(InRoot(QLatin1String(denied)), &service).Code, 0) << denied;

    // The gateway as its unit starts it, as the service user.
    const QString gatewayFolder = m_dir.filePath(QStringLiteral("gateway-run"));
    QDir().mkpath(gatewayFolder);
    ASSERT_TRUE(StartFromUnit(m_gateway, QStringLiteral("pass-gateway.service"), service, gatewayFolder));

    // An upload account drops requests: one by the guide's write-then-rename,
    // the rest by the guide's command for the stand-in's samples.
    const QString home = m_dir.filePath(QStringLiteral("uploader"));
    QDir().mkpath(home);
    ASSERT_EQ(::chown(QFile::encodeName(home).constData(), m_uploader, m_uploader), 0);
    ASSERT_TRUE(QFile::copy(samples + QStringLiteral("/entrepreneur_car.xml"), home + QStringLiteral("/request.xml")));
    ASSERT_EQ(::chown(QFile::encodeName(home + QStringLiteral("/request.xml")).constData(), m_uploader, m_uploader), 0);
    Guide(QStringLiteral("install -m 640 request.xml /opt/pass-gateway/in/request.xml.part"), &uploader, {}, home);
    Guide(QStringLiteral("sudo install -g pass-gateway-upload -m 640 /opt/pass-gateway-standin/samples/requests"));
    // One written without group read waits, with the troubleshooting table's
    // line, until the table's repair.
    const QString privateFile = m_opt + QStringLiteral("/in/private.xml");
    ASSERT_EQ(
        Run(QStringLiteral("umask 077; cp '%1/customs_special_vehicle.xml' '%2'").arg(samples, privateFile), &uploader)
            .Code,
        0);
    ASSERT_TRUE(WaitUntil(
        [&] {
            return Text(gatewayFolder + QStringLiteral("/stderr.txt"))
                .contains(QStringLiteral("private.xml - Ошибка чтения данных из исходного файла - "));
        },
        30000))
        << Text(gatewayFolder + QStringLiteral("/stderr.txt")).toStdString();
    Guide(QStringLiteral("sudo chgrp pass-gateway-upload FILE"), nullptr, { { QStringLiteral("FILE"), privateFile } });
    Guide(QStringLiteral("sudo chmod 640 FILE"), nullptr, { { QStringLiteral("FILE"), privateFile } });
    ASSERT_TRUE(WaitUntil([&] { return InboxEmpty() || m_gateway.state() != QProcess::Running; }, 60000))
        << Text(gatewayFolder + QStringLiteral("/stderr.txt")).toStdString();
    ASSERT_TRUE(InboxEmpty()) << Text(gatewayFolder + QStringLiteral("/stderr.txt")).toStdString();
    EXPECT_TRUE(WaitUntil(
        [&] { return Text(gatewayFolder + QStringLiteral("/stdout.txt")).contains(QStringLiteral("Подключено")); },
        5000));

    // The WSDL address the settings name answers (the troubleshooting table's check).
    EXPECT_TRUE(Guide(QStringLiteral("curl <def_wsdl>"), nullptr,
        { { QStringLiteral("<def_wsdl>"), QStringLiteral("http://127.0.0.1:%1/wsdl/IOrionPro").arg(port) } })
                    .Out.contains(QStringLiteral("IOrionPro")));

    // Every visitor of every sample is in the stand-in (the guide's dump).
    const TStandinDump dump = TStandinDump::Parse(Guide(
        QStringLiteral("sudo /opt/pass-gateway-standin/skud-standin --db /var/lib/pass-gateway-standin/standin.db"))
                                                      .Out);
    QSet<QString> registered;
    for (const TDumpRecord& person : dump.Of(QStringLiteral("Person")))
        registered.insert(person.Fields.value(QStringLiteral("ExternalId")));
    static const QRegularExpression id(QStringLiteral("<Id>([^<]*)</Id>"));
    int visitors = 0;
    for (const QFileInfo& sample : QDir(samples).entryInfoList({ QStringLiteral("*.xml") }, QDir::Files))
        for (auto it = id.globalMatch(Text(sample.filePath())); it.hasNext(); ++visitors) {
            const QString visitor = it.next().captured(1);
            EXPECT_TRUE(registered.contains(visitor))
                << visitor.toStdString() << " of " << sample.fileName().toStdString();
        }
    EXPECT_EQ(visitors, 7);

    // Logs, tracing a visitor, re-queueing a failed request.
    EXPECT_TRUE(Guide(QStringLiteral("sudo ls /opt/pass-gateway/logs | tail -1")).Out.trimmed().endsWith(u".log"));
    EXPECT_TRUE(
        Guide(QStringLiteral("sudo sh -c \"grep -h 'Иванов' /opt/pass-gateway/logs/*.log\"")).Out.contains(u"Иванов"));
    const TCommandResult traced = Guide(QStringLiteral("sudo /opt/pass-gateway/pass-gatewayd --journal Иванов"));
    EXPECT_EQ(traced.Code, 0) << traced.Out.toStdString();
    EXPECT_TRUE(traced.Out.contains(u"Иванов")) << traced.Out.toStdString();
    for (const char* listing : { "sudo /opt/pass-gateway/pass-gatewayd --journal --failed",
             "sudo /opt/pass-gateway/pass-gatewayd --journal --waiting" }) {
        const TCommandResult listed = Guide(QString::fromUtf8(listing));
        EXPECT_EQ(listed.Code, 0) << listing << '\n' << listed.Out.toStdString();
        EXPECT_TRUE(listed.Out.contains(QStringLiteral("Заявок: "))) << listing << '\n' << listed.Out.toStdString();
    }
    // Health for monitoring: the running, connected gateway is well.
    const TCommandResult health = Guide(QStringLiteral("sudo /opt/pass-gateway/pass-gatewayd --status"));
    EXPECT_TRUE(health.Out.startsWith(QStringLiteral("НОРМА: Подключено"))) << health.Out.toStdString();
    EXPECT_TRUE(Text(m_opt + QStringLiteral("/state/pass-gateway.prom")).contains(u"pass_gateway_up 1"));
    const QString failed = m_opt + QStringLiteral("/failed/request.xml");
    ASSERT_TRUE(QFile::copy(samples + QStringLiteral("/crew_change_foreign.xml"), failed));
    ASSERT_EQ(::chown(QFile::encodeName(failed).constData(), m_uploader, m_upload), 0);
    ::chmod(QFile::encodeName(failed).constData(), 0640);
    Guide(QStringLiteral("sudo mv /opt/pass-gateway/failed/request.xml /opt/pass-gateway/in/"));
    EXPECT_TRUE(WaitUntil([&] { return InboxEmpty(); }, 30000)) << "a re-queued request stayed";

    // Backup, while the service runs.
    Guide(QStringLiteral("sudo sh -c 'umask 077 && tar czf pass-gateway-backup.tar.gz"), nullptr, {}, work);
    EXPECT_EQ(ModeOf(work + QStringLiteral("/pass-gateway-backup.tar.gz")), 0600u) << "the backup holds passwords";
    const TCommandResult listing = Run(QStringLiteral("tar tzf pass-gateway-backup.tar.gz"), nullptr, work);
    for (const char* entry :
        { "pass-gateway.ini", "additional_fields.xml", "in/", "failed/", "data/", "logs/", "state/" })
        EXPECT_TRUE(listing.Out.split(u'\n').contains(QLatin1String(entry))) << entry << "\n"
                                                                             << listing.Out.toStdString();

    // A clean stop; the service wrote nothing outside its working folders.
    ASSERT_TRUE(::kill(pid_t(m_gateway.processId()), SIGTERM) == 0);
    ASSERT_TRUE(m_gateway.waitForFinished(5000));
    EXPECT_EQ(m_gateway.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(m_gateway.exitCode(), 0);
    EXPECT_EQ(ReadAll(ini), settingsBefore);

    // The restore brings back the settings as they were backed up, with their group and mode.
    WriteText(ini, QStringLiteral("[orion]\n"));
    Guide(QStringLiteral("sudo tar xzpf pass-gateway-backup.tar.gz"), nullptr, {}, work);
    EXPECT_EQ(ReadAll(ini), settingsBefore);
    EXPECT_EQ(ModeOf(ini), 0640u);
    EXPECT_EQ(StatOf(ini).st_gid, m_service);
    const QSet<QString> working { QStringLiteral("in"), QStringLiteral("failed"), QStringLiteral("data"),
        QStringLiteral("logs"), QStringLiteral("state") };
    for (QDirIterator it(m_root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
         it.hasNext();) {
        const QString path = it.next();
        const QString relative = QDir(m_opt).relativeFilePath(path);
        if (StatOf(path).st_uid == m_service) {
            EXPECT_TRUE(working.contains(relative.section(u'/', 0, 0)) && !relative.startsWith(u'.'))
                << "the service owns " << path.toStdString();
        }
    }

    // The troubleshooting table's repairs of the inbox, with the service stopped.
    const QString inbox = m_opt + QStringLiteral("/in");
    ASSERT_TRUE(QDir(inbox).removeRecursively());
    Guide(QStringLiteral("sudo install -d -o pass-gateway -g pass-gateway-upload -m 2770 /opt/pass-gateway/in"));
    EXPECT_EQ(ModeOf(inbox), 02770u);
    EXPECT_EQ(StatOf(inbox).st_uid, m_service);
    EXPECT_EQ(StatOf(inbox).st_gid, m_upload);
    ASSERT_EQ(::chown(QFile::encodeName(inbox).constData(), 0, m_upload), 0);
    ::chmod(QFile::encodeName(inbox).constData(), 0750);
    Guide(QStringLiteral("sudo chown pass-gateway /opt/pass-gateway/in"));
    Guide(QStringLiteral("sudo chmod 2770 /opt/pass-gateway/in"));
    EXPECT_EQ(ModeOf(inbox), 02770u);
    EXPECT_EQ(StatOf(inbox).st_uid, m_service);

    // Every command of the guide was run above or cannot run here.
    for (const QString& command : m_guideCommands) {
        if (m_guideRun.contains(command))
            continue;
        const bool known = std::any_of(NOT_RUN_HERE.begin(), NOT_RUN_HERE.end(),
            [&](const auto& entry) { return command.startsWith(entry.first); });
        EXPECT_TRUE(known) << "the guide's command is neither run by this test nor known not to run here: "
                           << command.toStdString();
    }
}

// Every line of the guide's troubleshooting table is one the gateway writes:
// each fixed piece of it (between the <...> parts, cut where the code joins
// texts) is in the sources.
TEST(OperationsGuide, TroubleshootingLinesAreTheGatewaysOwn)
{
    QString sources;
    for (const char* folder : { "platform", "mail", "common", "orion", "intake", "core", "app" })
        for (QDirIterator it(SourcePath(QLatin1String(folder)), { QStringLiteral("*.cpp"), QStringLiteral("*.h") },
                 QDir::Files, QDirIterator::Subdirectories);
             it.hasNext();)
            sources += Text(it.next());
    const QString guide = Text(SourcePath(QStringLiteral("docs/operations.md")));
    const QString table = guide.mid(guide.indexOf(QStringLiteral("## Troubleshooting")));
    static const QRegularExpression variable(QStringLiteral("<[^>]*>"));
    static const QRegularExpression join(QStringLiteral(" - |, |: "));
    int rows = 0;
    for (const QString& row : table.split(u'\n')) {
        if (!row.startsWith(QStringLiteral("| `")))
            continue;
        ++rows;
        const QString line = row.mid(3, row.indexOf(u'`', 3) - 3);
        for (const QString& fixed : line.split(variable))
            for (QString piece : fixed.split(join))
                if ((piece = piece.trimmed()).size() >= 4) {
                    EXPECT_TRUE(sources.contains(piece))
                        << "\"" << piece.toStdString() << "\" of " << line.toStdString() << " is in no source";
                }
    }
    EXPECT_GT(rows, 0) << "no table under ## Troubleshooting";
}

} // namespace
