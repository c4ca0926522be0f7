// The gateway as an operator runs it: the built pass-gateway copied into a
// folder of its own (settings file, logs, working folder with the inbox),
// offscreen, against a skud-standin process.
#include "tests/intake/dump_records.h"
#include "tests/intake/loopback_socket.h"
#include "tests/support/standin_process.h"
#include "tests/support/test_support.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <functional>

#ifndef PG_BIN_DIR
// Without a value from the build, the gateway and its pictures are looked for relative to the
// directory the test is run from.
#define PG_BIN_DIR "."
#endif

namespace
{

// Tests the condition before the deadline, so it is checked at least once, and once more after the
// last sleep. A slow condition can make the wait run past ms.
bool WaitUntil(const std::function<bool()>& condition, int ms)
{
    QDeadlineTimer deadline(ms);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(100);
    }
    return true;
}

// The same name and password that TGateway writes into its settings file, so the two have to be
// changed together.
const QStringList STANDIN_USER { QStringLiteral("--user"), QStringLiteral("admin"), QStringLiteral("--password"),
    QStringLiteral("secret") };

// The custom person fields that the sample additional_fields.xml writes.
QStringList StandinArgs()
{
    const QString xml = QString::fromUtf8(ReadAll(SourcePath(QStringLiteral("samples/additional_fields.xml"))));
    QStringList ids;
    // The 4 is the length of "<id>". For "<id>12</id>" at position 0 the closing tag is at 6, so
    // mid(4, 6 - 0 - 4) takes "12".
    for (qsizetype at = xml.indexOf(QStringLiteral("<id>")); at >= 0; at = xml.indexOf(QStringLiteral("<id>"), at + 1))
        ids << xml.mid(at + 4, xml.indexOf(QStringLiteral("</id>"), at) - at - 4);
    return STANDIN_USER + QStringList { QStringLiteral("--custom-fields"), ids.join(u',') };
}

// One installed gateway: executable, settings, additional_fields.xml and the
// stock pictures in a temporary folder, which is also its working folder.
class TGateway
{
public:
    explicit TGateway(const QString& wsdl)
    {
        const QString bin = QStringLiteral(PG_BIN_DIR);
        QFile::copy(bin + QStringLiteral("/pass-gateway"), Path(QStringLiteral("pass-gateway")));
        QFile::copy(
            SourcePath(QStringLiteral("samples/additional_fields.xml")), Path(QStringLiteral("additional_fields.xml")));
        QFile::copy(bin + QStringLiteral("/auto.jpg"), Path(QStringLiteral("auto.jpg")));
        // QFile::copy does not create folders, so this one has to exist before the loop below.
        QDir().mkpath(Path(QStringLiteral("icons")));
        for (QDirIterator it(bin + QStringLiteral("/icons"), QDir::Files); it.hasNext();) {
            it.next();
            QFile::copy(it.filePath(), Path(QStringLiteral("icons/") + it.fileName()));
        }
        QFile ini(Path(QStringLiteral("pass-gateway.ini")));
        if (ini.open(QIODevice::WriteOnly))
            ini.write(QStringLiteral("[orion]\nusername=admin\npassword=secret\ndef_wsdl=%1\n[mail]\nhost=\n")
                          .arg(wsdl)
                          .toUtf8());
        // The settings above name no inbox folder, so the tests rely on the gateway looking in
        // "in" under its working folder.
        QDir().mkpath(Inbox());
    }
    // The process has to be gone before the temporary folder it works in is removed.
    ~TGateway() { Kill(); }

    QString Path(const QString& relative) const { return m_dir.filePath(relative); }
    QString Inbox() const { return Path(QStringLiteral("in")); }
    QString InboxFile(const QString& relative) const { return Inbox() + u'/' + relative; }
    // Creates missing subfolders and replaces a file of the same name; empty bytes still leave a
    // file of zero size. The file is written in place under its final name, and the tests here
    // call this before Start(), so the gateway does not meet a half-written request.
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

    // May be called again after Kill() to run the same installation with its files and logs kept.
    // True means the process was launched, not that it is ready, so tests wait for a log line, a
    // server call or a vanished file.
    bool Start()
    {
        m_process.setWorkingDirectory(m_dir.path());
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Lets the gateway run its windows on a machine without a display.
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        m_process.setProcessEnvironment(env);
        // Append keeps the output of the first run when a test starts the gateway a second time.
        m_process.setStandardOutputFile(Path(QStringLiteral("stdout.txt")), QIODevice::Append);
        m_process.setStandardErrorFile(Path(QStringLiteral("stderr.txt")), QIODevice::Append);
        m_process.start(Path(QStringLiteral("pass-gateway")), {});
        return m_process.waitForStarted(10000);
    }
    bool IsRunning() const { return m_process.state() == QProcess::Running; }
    // Ends the process at once, without a chance to finish a request or tidy up, which the restart
    // test depends on. Does nothing when the process is not running, so a test may call it before
    // the destructor does.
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
        // Sorting by name gives the oldest first only while the log names sort by time.
        for (const QString& name : logs.entryList({ QStringLiteral("*.log") }, QDir::Files, QDir::Name))
            for (QString line : QString::fromUtf8(ReadAll(logs.filePath(name))).split(QStringLiteral("\r\n"))) {
                // A line with a space at index 19 loses its first 20 characters, the timestamp and
                // that space. Others, such as the empty piece after the last line break, stay
                // whole; the size test guards line[19].
                if (line.size() >= 20 && line[19] == u' ')
                    line = line.mid(20);
                lines << line;
            }
        return lines;
    }
    // Matches only at the start of a line, after the timestamp is gone. The files are read again
    // on each call, so it can be polled, but lines from a run before a restart match too.
    bool Logged(const QString& start) const
    {
        const QStringList lines = LogLines();
        return std::any_of(lines.begin(), lines.end(), [&](const QString& l) { return l.startsWith(start); });
    }
    std::string LogText() const { return LogLines().join(u'\n').toStdString(); }

private:
    // Declared before m_process and so destroyed after it: the folder outlives the process object.
    QTemporaryDir m_dir;
    QProcess m_process;
};

// No two records of a kind share the value of the field that identifies them.
void ExpectNoDuplicates(const QString& dump, const QString& kind, const QString& field)
{
    // A record without the field counts as having an empty value, so two such records are reported
    // as duplicates.
    QSet<QString> seen;
    for (const TDumpRecord& record : DumpRecordsOf(dump, kind)) {
        const QString value = record.Fields.value(field);
        EXPECT_FALSE(seen.contains(value)) << kind.toStdString() << " twice: " << value.toStdString();
        seen.insert(value);
    }
}

TEST(Gateway, RegistersInboxRequestsAndDeletesEveryHandledFile)
{
    TStandinProcess standin(StandinArgs());
    ASSERT_TRUE(standin.IsRunning());
    TGateway gateway(standin.WsdlUrl());
    // The upper-case extension and the subfolder below check that the inbox scan ignores case and
    // goes into folders.
    gateway.DropSample(QStringLiteral("a.XML"), "entrepreneur_car.xml");
    gateway.DropSample(QStringLiteral("sub/b.xml"), "one_time_truck_with_trailer.xml");
    // This and keep.txt hold a real sample request, so only their names can keep them from being
    // taken.
    gateway.DropSample(QStringLiteral("keep.xml.bak"), "customs_special_vehicle.xml");
    gateway.DropSample(QStringLiteral("keep.txt"), "customs_special_vehicle.xml");
    gateway.Drop(QStringLiteral("empty.xml"), QByteArray());
    // AppNo is never closed, so the XML is not well-formed and loading it has to fail.
    gateway.Drop(QStringLiteral("bad.xml"), QByteArrayLiteral("<Zayavka><AppNo>7</Zayavka>"));
    ASSERT_TRUE(gateway.Start());

    const QStringList handled { QStringLiteral("a.XML"), QStringLiteral("sub/b.xml"), QStringLiteral("empty.xml"),
        QStringLiteral("bad.xml") };
    EXPECT_TRUE(WaitUntil(
        [&] {
            // Waits for all four to go, the two unusable files included: a file that cannot be
            // registered is deleted as well.
            return std::none_of(handled.begin(), handled.end(), [&](const QString& f) { return gateway.InboxHas(f); });
        },
        60000))
        << gateway.LogText();
    // The unusable files must not bring the gateway down, and the emptied subfolder must stay.
    EXPECT_TRUE(gateway.IsRunning());
    EXPECT_TRUE(QFileInfo(gateway.InboxFile(QStringLiteral("sub"))).isDir());
    EXPECT_TRUE(gateway.InboxHas(QStringLiteral("keep.xml.bak")));
    EXPECT_TRUE(gateway.InboxHas(QStringLiteral("keep.txt")));
    EXPECT_TRUE(gateway.Logged(QStringLiteral("empty.xml - Получен XML файл с нулевым размером"))) << gateway.LogText();
    EXPECT_TRUE(gateway.Logged(QStringLiteral("Ошибка загрузки данных из XML - "))) << gateway.LogText();
    EXPECT_FALSE(gateway.Logged(QStringLiteral("Необработанная ошибка"))) << gateway.LogText();
    // Stopped before the dump is taken, so the gateway cannot add records while they are compared.
    gateway.Kill();

    const QString dump = standin.Dump();
    // A list rather than a set, so a person registered twice would show up as an extra name.
    QStringList lastNames;
    for (const TDumpRecord& person : DumpRecordsOf(dump, QStringLiteral("Person")))
        lastNames << person.Fields.value(QStringLiteral("LastName"));
    // The order of registration depends on which file is handled first, so the names are sorted.
    // The truck sample brings two persons and the entrepreneur sample one, three in all.
    lastNames.sort();
    EXPECT_EQ(
        lastNames, QStringList({ QStringLiteral("Иванов"), QStringLiteral("Павлова"), QStringLiteral("Смирнов") }))
        << dump.toStdString();
}

TEST(Gateway, UnreachableServerLeavesTheInboxAlone)
{
    const TLoopbackSocket closed(false); // nothing listens on its port
    const int port = closed.Port();
    ASSERT_GT(port, 0);
    TGateway gateway(QStringLiteral("http://127.0.0.1:%1/wsdl/IOrionPro").arg(port));
    gateway.DropSample(QStringLiteral("a.xml"), "entrepreneur_car.xml");
    ASSERT_TRUE(gateway.Start());

    // Waiting for the failed connection first makes sure the pause below covers time in which the
    // gateway already knows the server is away.
    ASSERT_TRUE(WaitUntil(
        [&] { return gateway.Logged(QStringLiteral("Ошибка подключения к сервису СКУД через SOAP - ")); }, 30000))
        << gateway.LogText();
    QThread::msleep(3000); // three folder ticks
    EXPECT_TRUE(gateway.IsRunning());
    EXPECT_TRUE(gateway.InboxHas(QStringLiteral("a.xml")));
    // Messages about a file can begin with its name, as "empty.xml - " does in the test above;
    // none may appear for a request that could not be sent.
    EXPECT_FALSE(gateway.Logged(QStringLiteral("a.xml"))) << gateway.LogText();
}

// Killed while the server is adding a person, and started again: the file is
// still in the inbox, and the second run finds what the first one created.
TEST(Gateway, KilledInTheMiddleOfARequestRegistersItOnceAfterRestart)
{
    // The delay holds the AddPerson call open for two seconds, so that the kill lands while the
    // server is still working on it.
    TStandinProcess standin(
        StandinArgs() + QStringList { QStringLiteral("--delay"), QStringLiteral("AddPerson=2000") });
    ASSERT_TRUE(standin.IsRunning());
    TGateway gateway(standin.WsdlUrl());
    gateway.DropSample(QStringLiteral("a.xml"), "one_time_truck_with_trailer.xml");
    ASSERT_TRUE(gateway.Start());

    ASSERT_TRUE(WaitUntil([&] { return standin.Calls().contains(QStringLiteral("AddPerson")); }, 30000))
        << gateway.LogText();
    gateway.Kill();
    // The file must outlive the kill, since it is all the second run has to resume the request
    // from.
    EXPECT_TRUE(gateway.InboxHas(QStringLiteral("a.xml")));
    // 2500 ms is longer than the 2000 ms delay, so the interrupted call is over before the second
    // run looks for what exists.
    QThread::msleep(2500); // the server finishes the call of the killed gateway
    ASSERT_TRUE(standin.ResetControl());

    ASSERT_TRUE(gateway.Start());
    // The file's removal marks the end of the second run's work, so the gateway can be killed
    // without cutting a request again.
    EXPECT_TRUE(WaitUntil([&] { return !gateway.InboxHas(QStringLiteral("a.xml")); }, 60000)) << gateway.LogText();
    gateway.Kill();

    const QString dump = standin.Dump();
    // The sample holds two persons, one car and one link between a person and the car. A person
    // added again after the restart would make three.
    EXPECT_EQ(DumpRecordsOf(dump, QStringLiteral("Person")).size(), 2) << dump.toStdString();
    EXPECT_EQ(DumpRecordsOf(dump, QStringLiteral("Car")).size(), 1) << dump.toStdString();
    EXPECT_EQ(DumpRecordsOf(dump, QStringLiteral("PersonCar")).size(), 1) << dump.toStdString();
    // Companies, departments and positions have no expected count here, so for them only repeats
    // are checked. PersonCar lines carry no fields and are covered by the count above.
    ExpectNoDuplicates(dump, QStringLiteral("Person"), QStringLiteral("ExternalId"));
    ExpectNoDuplicates(dump, QStringLiteral("Car"), QStringLiteral("Number"));
    ExpectNoDuplicates(dump, QStringLiteral("Company"), QStringLiteral("Name"));
    ExpectNoDuplicates(dump, QStringLiteral("Department"), QStringLiteral("Name"));
    ExpectNoDuplicates(dump, QStringLiteral("Position"), QStringLiteral("Name"));
}

} // namespace
