// The mailbox tick against a real Dovecot: what is fetched, marked read,
// handed on, saved and logged.
#include "common/log_manager.h"
#include "common/skud.h"
#include "common/zayavka.h"
#include "intake/mailbox_intake.h"
#include "mail/mail_settings.h"
#include "platform/date_time.h"
#include "platform/errors.h"
#include "platform/listed_file.h"
#include "platform/settings_file.h"
#include "tests/mail/dovecot_harness.h"
#include "tests/support/loopback_socket.h"
#include "tests/support/recording_skud.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimeZone>

#include <memory>
#include <ostream>
#include <utility>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

void PrintTo(const TLoggedLine& line, std::ostream* os)
{
    *os << (line.Attention ? "[!] " : "") << line.Text.toStdString();
}

namespace
{

QByteArray RequestXml(const QString& appNo)
{
    return QStringLiteral("<Zayavka><AppNo>%1</AppNo><PeriodOf>2025-06-01</PeriodOf><PeriodTo>2099-12-31</"
                          "PeriodTo><Visitors><Visitor><LastName>Иванов</LastName>"
                          "<FirstName>Иван</FirstName><DateOfBirth>1980-01-02</DateOfBirth>"
                          "<DateOfIssue>2010-03-04</DateOfIssue></Visitor></Visitors></Zayavka>")
        .arg(appNo)
        .toUtf8();
}

TTestPart Xml(const QString& appNo, const QByteArray& fileName = {})
{
    const QByteArray name = fileName.isNull() ? "request-" + appNo.toUtf8() + ".xml" : fileName;
    return { "application/xml", "attachment; filename=\"" + name + "\"", RequestXml(appNo) };
}

TTestPart Text(const QByteArray& body = "Please see the attachment.")
{
    return { "text/plain; charset=utf-8", {}, body };
}

const QString PROCESSING = QStringLiteral("Обрабатываем сообщение ");

// Relays one connection at a time from a loopback port to Dovecot's listener
// without STARTTLS (127.0.0.2), stating every message's RFC822.SIZE as 1000
// bytes: a server that lies about sizes.
class TSizeLyingRelay
{
public:
    explicit TSizeLyingRelay(quint16 targetPort)
    {
        m_target.sin_family = AF_INET;
        m_target.sin_port = htons(targetPort);
        ::inet_pton(AF_INET, "127.0.0.2", &m_target.sin_addr);
    }
    quint16 Port() const { return quint16(m_server.Port()); }

private:
    static bool SendAll(int fd, const QByteArray& data)
    {
        for (qsizetype at = 0; at < data.size();) {
            const ssize_t n = ::write(fd, data.constData() + at, size_t(data.size() - at));
            if (n <= 0)
                return false;
            at += n;
        }
        return true;
    }

    void Talk(int client)
    {
        const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(server, reinterpret_cast<const sockaddr*>(&m_target), sizeof m_target) == 0)
            Relay(client, server);
        ::close(server);
    }

    void Relay(int client, int server)
    {
        static const QRegularExpression size(QStringLiteral("RFC822\\.SIZE [0-9]+"));
        QByteArray held; // the server's bytes after its last line break
        while (!m_server.Stopped()) {
            pollfd p[2] = { { client, POLLIN, 0 }, { server, POLLIN, 0 } };
            if (::poll(p, 2, 50) <= 0)
                continue;
            char buffer[16384];
            for (int side = 0; side < 2; ++side) {
                if (!p[side].revents)
                    continue;
                const ssize_t n = ::read(p[side].fd, buffer, sizeof buffer);
                if (n <= 0)
                    return;
                if (side == 0 && !SendAll(server, QByteArray(buffer, n)))
                    return;
                if (side == 0)
                    continue;
                held.append(buffer, n);
                const qsizetype end = held.lastIndexOf('\n') + 1;
                QString lines = QString::fromLatin1(held.left(end));
                lines.replace(size, QStringLiteral("RFC822.SIZE 1000"));
                held.remove(0, end);
                if (!SendAll(client, lines.toLatin1()))
                    return;
            }
        }
    }

    sockaddr_in m_target {};
    // Last: it stops serving before the members above go.
    TLoopbackServer m_server { [this](int fd) { Talk(fd); } };
};

class MailboxIntakeTest : public TDovecotSuite<>
{
protected:
    static void SetUpTestSuite()
    {
        StartTestApplication("imap_intake_test");
        TDovecotSuite::SetUpTestSuite();
    }

    void SetUp() override
    {
        AddTestUser(Password);
        Install = std::make_unique<TTestInstall>(QString());
        Log = std::make_unique<TLogManager>();
        Capture = std::make_unique<TLogCapture>(*Log);
        Skud = std::make_unique<TRecordingSkud>(Log.get());
        DataPath = DataDir.path() + QStringLiteral("/data");
        QDir().mkpath(DataPath);
    }
    void TearDown() override
    {
        Intake.reset();
        Skud.reset();
        Capture.reset();
        Log.reset();
        Install.reset();
    }

    // The intake as the window builds it, from a settings file with these [imap] lines.
    TMailboxIntake& MakeIntake(bool needToSaveFiles, const QString& imapLines = QString())
    {
        QString ini = QStringLiteral("[imap]\nenabled=1\nusername=%1\npassword=%2\n").arg(User, Password);
        ini += imapLines.isEmpty() ? QStringLiteral("host=127.0.0.1\nport=%1\n").arg(Server->ImapPort()) : imapLines;
        Install->WriteIni(ini);
        Intake = std::make_unique<TMailboxIntake>(
            Log.get(), Skud->Processor(), TMailboxSettings::Read(TSettingsFile()), DataPath, needToSaveFiles);
        Intake->ProcessMessages = [this] { ++Pumps; };
        return *Intake;
    }

    void Put(const QList<TDovecot::TAppend>& messages)
    {
        ASSERT_TRUE(Server->Append(User, Password, messages)) << Server->Error().toStdString();
    }
    bool Seen(int number) { return Server->Seen(User, Password, number); }

    QStringList LinesStartingWith(const QString& prefix) const
    {
        QStringList out;
        for (const QString& text : Capture->Texts())
            if (text.startsWith(prefix))
                out << text;
        return out;
    }
    QList<TLoggedLine> AttentionLines() const { return Capture->AttentionLines(); }
    QStringList DataFiles() const { return QDir(DataPath).entryList(QDir::Files | QDir::Hidden | QDir::System); }

    QString Password = QStringLiteral("Mailbox-Pw-3");
    QTemporaryDir DataDir;
    QString DataPath;
    std::unique_ptr<TTestInstall> Install;
    std::unique_ptr<TLogManager> Log;
    std::unique_ptr<TLogCapture> Capture;
    std::unique_ptr<TRecordingSkud> Skud;
    std::unique_ptr<TMailboxIntake> Intake;
    int Pumps = 0;
};

TEST_F(MailboxIntakeTest, HandlesUnreadMatchingMessagesOnceAndLeavesOthersUnread)
{
    Put({ { TestMessage("XML application", { Xml("1") }) }, { TestMessage("Other subject", { Xml("2") }) },
        { TestMessage("Re: XML application", { Xml("3") }) }, { TestMessage("XML application", { Xml("4") }), true },
        { TestMessage("xml application 5", { Xml("5") }) } });
    TMailboxIntake& intake = MakeIntake(true);

    intake.Tick(true);
    EXPECT_EQ(Skud->Executed, (QStringList { "1", "3", "5" }));
    const QString date
        = FormatLogTimestamp(QDateTime(QDate(2025, 6, 3), QTime(10, 15, 30), QTimeZone::utc()).toLocalTime());
    EXPECT_EQ(LinesStartingWith(PROCESSING),
        (QStringList { PROCESSING + "\"XML application\", полученное " + date,
            PROCESSING + "\"Re: XML application\", полученное " + date,
            PROCESSING + "\"xml application 5\", полученное " + date }));
    for (const TLoggedLine& line : Capture->Lines()) {
        if (line.Text.startsWith(PROCESSING)) {
            EXPECT_FALSE(line.Attention);
        }
    }
    EXPECT_EQ(Pumps, 3);
    EXPECT_EQ(DataFiles(), (QStringList { "request-1.xml", "request-3.xml", "request-5.xml" }));
    EXPECT_EQ(ReadAll(DataPath + "/request-3.xml"), RequestXml("3"));
    const auto flags = Server->Flags(User, Password);
    for (int n : { 1, 3, 4, 5 })
        EXPECT_TRUE(flags.value(n).contains("\\Seen")) << n;
    EXPECT_FALSE(flags.value(2).contains("\\Seen"));

    // Read messages are not fetched again.
    Capture->Clear();
    intake.Tick(true);
    EXPECT_EQ(Skud->Executed.size(), 3);
    EXPECT_TRUE(Capture->Texts().isEmpty()) << Capture->Texts().join('\n').toStdString();
}

// A message without a Date header, or with one that is not a date, is logged
// with the cleared date.
TEST_F(MailboxIntakeTest, MessageWithoutAUsableDateIsLoggedWithTheZeroDate)
{
    Put({ { TestMessage("XML application", { Xml("1") }, "") },
        { TestMessage("XML application", { Xml("2") }, "not a date") } });
    MakeIntake(false).Tick(true);
    EXPECT_EQ(Skud->Executed, (QStringList { "1", "2" }));
    const QString line = PROCESSING + "\"XML application\", полученное 30.12.1899 00:00:00";
    EXPECT_EQ(LinesStartingWith(PROCESSING), (QStringList { line, line }));
}

TEST_F(MailboxIntakeTest, MessageLargerThanTheBoundStaysUnreadWithOneLineAndIsNotAskedAgain)
{
    Put({ { TestMessage("XML application",
              { { "application/xml", "attachment; filename=\"big.xml\"",
                  RequestXml("1") + QByteArray(MEBIBYTE, ' ') } }) },
        { TestMessage("XML application", { Xml("2") }) } });
    TMailboxIntake& intake = MakeIntake(false);
    intake.MaxMessageBytes = MEBIBYTE;
    int sizeAsked = 0;
    intake.Trace = [&](const QString& line) { sizeAsked += line.startsWith("C: ") && line.contains("RFC822.SIZE"); };
    intake.Tick(true);
    intake.Tick(true);

    EXPECT_EQ(Skud->Executed, QStringList { "2" });
    EXPECT_FALSE(Seen(1)) << "never fetched";
    EXPECT_EQ(AttentionLines(),
        QList<TLoggedLine>(
            { { "Сообщение (UID 1) слишком велико: 2 МБ, предел 1 МБ - оставлено непрочитанным", true } }));
    EXPECT_EQ(sizeAsked, 2) << "once for each message, not again on the next poll";
}

TEST_F(MailboxIntakeTest, OnlyAnXmlFirstPartIsAHandledRequest)
{
    Put({ { TestMessage("XML application", { Text(), Xml("1") }) },
        { TestMessage("XML application", { Xml("2"), Text() }) },
        { TestMessage("XML application", { Xml("3") }, "Tue, 03 Jun 2025 10:15:30 +0000", false) },
        { TestMessage("XML application", { { "text/xml", "attachment; filename=\"t.xml\"", RequestXml("4") } }) } });
    MakeIntake(false).Tick(true);

    EXPECT_EQ(Skud->Executed, (QStringList { "2", "3" }));
    EXPECT_EQ(LinesStartingWith(PROCESSING).size(), 4);
    for (int n = 1; n <= 4; ++n)
        EXPECT_TRUE(Seen(n)) << n;
    // Read from memory: nothing is written to the data folder.
    EXPECT_TRUE(DataFiles().isEmpty());
    EXPECT_TRUE(AttentionLines().isEmpty());
}

TEST_F(MailboxIntakeTest, SavedFilesStayInsideTheDataFolder)
{
    {
        QFile old(DataPath + "/a.xml");
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        old.write("older request");
    }
    Put({ { TestMessage("XML application", { Xml("1", "C:\\\\in\\\\sub/a.xml") }) },
        { TestMessage("XML application", { Xml("2", "../../escape.xml") }) },
        // A refused name is logged, the request is read from memory and the
        // next part is examined.
        { TestMessage("XML application", { Xml("3", ".."), Xml("4", "next.xml") }) },
        { TestMessage("XML application", { Xml("5", "dir/") }) },
        { TestMessage("XML application", { Xml("6", "") }) } });
    MakeIntake(true).Tick(true);

    EXPECT_EQ(Skud->Executed, (QStringList { "1", "2", "3", "4", "5", "6" }));
    EXPECT_EQ(DataFiles(), (QStringList { "a.xml", "escape.xml", "next.xml" }));
    EXPECT_EQ(ReadAll(DataPath + "/a.xml"), RequestXml("1"));
    EXPECT_FALSE(QFile::exists(DataDir.path() + "/escape.xml"));
    EXPECT_FALSE(QFile::exists(QDir(DataDir.path()).absoluteFilePath("../escape.xml")));

    const QList<TLoggedLine> errors = AttentionLines();
    ASSERT_EQ(errors.size(), 3);
    const QString names[] = { "..", "dir/", "" };
    for (int i = 0; i < 3; ++i) {
        // (the log drops the blank that leads a line)
        const QString start = (names[i] + " - Ошибка сохранения файла на диск - ").trimmed();
        EXPECT_TRUE(errors[i].Text.startsWith(start)) << errors[i].Text.toStdString();
        EXPECT_TRUE(errors[i].Text.endsWith(" (EFCreateError)")) << errors[i].Text.toStdString();
    }
}

// The messages are marked read: a failed save must not lose their requests.
TEST_F(MailboxIntakeTest, MissingDataFolderFailsEachSaveAndTheRequestsAreReadFromMemory)
{
    Put({ { TestMessage("XML application", { Xml("1") }) }, { TestMessage("XML application", { Xml("2") }) } });
    DataPath += "/missing";
    MakeIntake(true).Tick(true);

    EXPECT_EQ(Skud->Executed, (QStringList { "1", "2" }));
    const QList<TLoggedLine> errors = AttentionLines();
    ASSERT_EQ(errors.size(), 2);
    EXPECT_TRUE(errors[0].Text.startsWith("request-1.xml - Ошибка сохранения файла на диск - "))
        << errors[0].Text.toStdString();
    EXPECT_TRUE(errors[1].Text.startsWith("request-2.xml - Ошибка сохранения файла на диск - "))
        << errors[1].Text.toStdString();
    EXPECT_TRUE(Seen(1) && Seen(2));
}

TEST_F(MailboxIntakeTest, AdapterErrorEndsTheTickWhenSavedButOnlyThePartWhenInMemory)
{
    Put({ { TestMessage("XML application", { Xml("1") }) }, { TestMessage("XML application", { Xml("2") }) } });
    Skud->FaultAppNo = "1";
    Skud->FaultMessage = QStringLiteral("сервер недоступен");

    TMailboxIntake& intake = MakeIntake(true);
    intake.Tick(true);
    EXPECT_EQ(Skud->Executed, QStringList { "1" });
    EXPECT_EQ(AttentionLines(),
        (QList<TLoggedLine> { { "Ошибка получения списка писем - сервер недоступен (ESoapFault)", true } }));
    EXPECT_TRUE(Seen(1));
    EXPECT_FALSE(Seen(2));

    // The next tick picks up the message left unread.
    intake.Tick(true);
    EXPECT_EQ(Skud->Executed, (QStringList { "1", "2" }));

    Put({ { TestMessage("XML application", { Xml("1") }) }, { TestMessage("XML application", { Xml("3") }) } });
    Capture->Clear();
    intake.NeedToSaveFiles = false;
    intake.Tick(true);
    EXPECT_EQ(Skud->Executed, (QStringList { "1", "2", "1", "3" }));
    EXPECT_EQ(AttentionLines(),
        (QList<TLoggedLine> {
            { "request-1.xml - Ошибка чтения файла в поток - сервер недоступен (ESoapFault)", true } }));
}

// A request without a verdict that cannot be written into the inbox either
// exists only in its message: the message is made unread again (remembered in
// the state file across a restart) and handled on a later poll.
TEST_F(MailboxIntakeTest, RequestThatCannotBeHandedOverIsPolledAgain)
{
    for (const bool save : { true, false }) {
        SCOPED_TRACE(save ? "saved" : "in memory");
        Put({ { TestMessage("XML application", { Xml("1") }) } });
        Skud->Executed.clear();
        Skud->FaultAppNo = "1";
        Capture->Clear();
        // A fresh mailbox: UIDs are the sequence numbers, one message per round.
        const int uid = save ? 1 : 2;
        const QString state = DataDir.path() + "/imap-unfetched.txt";
        {
            TMailboxIntake& intake = MakeIntake(save);
            intake.RetryPath = DataDir.path() + "/no-such-inbox";
            intake.StatePath = state;
            intake.Tick(true);
        }
        EXPECT_EQ(Skud->Executed, QStringList { "1" });
        EXPECT_TRUE(Seen(uid));
        // A line of its own: nothing failed to read or save the request itself.
        EXPECT_EQ(LinesStartingWith("request-1.xml - Заявку из письма не удалось сохранить для повторной обработки - ")
                      .size(),
            1)
            << Capture->Texts().join(u'\n').toStdString();
        const QByteArray kept = ReadAll(state);
        EXPECT_EQ(QString::fromUtf8(kept).split(u'\n').filter(QStringLiteral("unsaved ")),
            QStringList { QStringLiteral("unsaved %1").arg(uid) });

        // A new intake, as after a restart, with the server answering again.
        Skud->FaultAppNo.clear();
        TMailboxIntake& intake = MakeIntake(save);
        intake.StatePath = state;
        intake.Tick(true);
        EXPECT_EQ(Skud->Executed, (QStringList { "1", "1" }));
        EXPECT_EQ(
            LinesStartingWith(QStringLiteral("Сообщение (UID %1) снова помечено как непрочитанное: ").arg(uid)).size(),
            1)
            << Capture->Texts().join(u'\n').toStdString();
        EXPECT_TRUE(Seen(uid));
        EXPECT_FALSE(QFile::exists(state));
        intake.Tick(true);
        EXPECT_EQ(Skud->Executed.size(), 2);

        // A list kept for another mailbox (the settings changed) is not used.
        const auto startWith = [&](const QByteArray& bytes) {
            QFile file(state);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(bytes);
            file.close();
            MakeIntake(save).StatePath = state;
            Intake->Tick(true);
        };
        QByteArray other = kept;
        other.replace("mailbox " + User.toUtf8() + '@', "mailbox someone-else@");
        ASSERT_NE(other, kept);
        startWith(other);
        EXPECT_EQ(Skud->Executed.size(), 2);
        // A damaged list, or one whose validity 0 would skip the validity check, is not used either.
        QByteArray zeroValidity;
        for (const QByteArray& line : kept.split('\n'))
            zeroValidity += (line.startsWith("uidvalidity ") ? QByteArray("uidvalidity 0") : line) + '\n';
        for (const QByteArray& damaged : { zeroValidity, kept + "uid seven\n" }) {
            Capture->Clear();
            startWith(damaged);
            EXPECT_EQ(Skud->Executed.size(), 2);
            EXPECT_EQ(AttentionLines(),
                QList<TLoggedLine>(
                    { { QStringLiteral("Файл состояния \"%1\" не распознан и не используется").arg(state), true } }));
        }
        startWith(kept);
        EXPECT_EQ(Skud->Executed.size(), 3);
    }
}

// Kept UIDs of another UID validity may name other messages now: each is
// forgotten with an attention line that tells the operator what to do.
TEST_F(MailboxIntakeTest, KeptUidsOfAnotherUidValidityAreForgottenWithALineEach)
{
    Put({ { TestMessage("XML application", { Xml("1") }), true },
        { TestMessage("XML application", { Xml("2") }), true },
        { TestMessage("XML application", { Xml("3") }), true } });
    const QString state = DataDir.path() + "/imap-unfetched.txt";
    QFile file(state);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // 3: in hand when the previous run ended.
    file.write("mailbox " + User.toUtf8() + "@127.0.0.1:" + QByteArray::number(Server->ImapPort())
        + "\nuidvalidity 1\nuid 1\nunsaved 2\ninhand 3\ndeaths 3 1\n");
    file.close();
    TMailboxIntake& intake = MakeIntake(false);
    intake.StatePath = state;
    intake.Tick(true);
    EXPECT_TRUE(Seen(1) && Seen(2) && Seen(3)) << "the UIDs may name other messages now";
    EXPECT_TRUE(Skud->Executed.isEmpty());
    EXPECT_FALSE(QFile::exists(state));
    QList<TLoggedLine> expected;
    for (int uid : { 1, 2, 3 })
        expected << TLoggedLine { QStringLiteral("Сообщение (UID %1) не удалось снова пометить непрочитанным: "
                                                 "изменился UIDVALIDITY почтового ящика - заявку из него нужно "
                                                 "переслать заново")
                                      .arg(uid),
            true };
    EXPECT_EQ(AttentionLines(), expected);
}

// A message expunged by another client between the search and its fetch is
// skipped with one plain line; the poll goes on. Its size is asked before the
// fetch whether or not a size bound is set: that answer carries the server's
// notice of the expunge, so the fetch never meets it.
TEST_F(MailboxIntakeTest, MessageThatVanishedMidPollIsSkippedWithOnePlainLine)
{
    quint32 firstUid = 1;
    for (const qint64 bound : { qint64(32 * MEBIBYTE), qint64(0) }) {
        SCOPED_TRACE(bound);
        Put({ { TestMessage("XML application", { Xml("1") }) }, { TestMessage("XML application", { Xml("2") }) },
            { TestMessage("XML application", { Xml("3") }) } });
        Skud->Executed.clear();
        Capture->Clear();
        TMailboxIntake& intake = MakeIntake(false);
        intake.MaxMessageBytes = bound;
        intake.ProcessMessages = [&, first = true]() mutable {
            if (std::exchange(first, false)) {
                ASSERT_TRUE(Server->Expunge(User, firstUid + 1)) << Server->Error().toStdString();
            }
        };
        intake.Tick(true);
        EXPECT_EQ(Skud->Executed, (QStringList { "1", "3" }));
        EXPECT_EQ(LinesStartingWith(PROCESSING).size(), 2) << Capture->Texts().join(u'\n').toStdString();
        EXPECT_EQ(LinesStartingWith(QStringLiteral("Сообщение (UID %1) не получено: его больше нет в почтовом ящике "
                                                   "- пропущено")
                                        .arg(firstUid + 1))
                      .size(),
            1)
            << Capture->Texts().join(u'\n').toStdString();
        EXPECT_TRUE(AttentionLines().isEmpty()) << Capture->Texts().join(u'\n').toStdString();
        firstUid += 3;
    }
}

// The UID of the message in hand is in the state file from before its fetch
// (which marks it read) until its verdict. A run that ends meanwhile leaves it
// there: the next start makes the message unread again and handles it; at the
// third such end it is left unread and never fetched again, and the rest of the
// mailbox goes on.
TEST_F(MailboxIntakeTest, MessageInHandWhenARunEndsIsRestoredAndAtTheThirdEndLeftUnread)
{
    Put({ { TestMessage("XML application", { Xml("1") }) } });
    const QString state = DataDir.path() + "/imap-unfetched.txt";
    const QString restored = QStringLiteral(
        "Сообщение (UID 1) обрабатывалось, когда работа программы прервалась, и снова помечено как непрочитанное");
    QByteArray inHand;
    for (int run = 1; run <= 3; ++run) {
        SCOPED_TRACE(run);
        Capture->Clear();
        TMailboxIntake& intake = MakeIntake(false);
        intake.StatePath = state;
        Skud->OnExecute = [&] { inHand = ReadAll(state); };
        intake.Tick(true);
        EXPECT_EQ(Skud->Executed.size(), run);
        EXPECT_TRUE(QString::fromUtf8(inHand).split(u'\n').contains("inhand 1")) << inHand.toStdString();
        EXPECT_FALSE(QFile::exists(state)) << "a verdict clears it";
        EXPECT_EQ(LinesStartingWith(restored).size(), run == 1 ? 0 : 1) << Capture->Texts().join(u'\n').toStdString();
        EXPECT_TRUE(AttentionLines().isEmpty());
        EXPECT_TRUE(Seen(1));
        // The run ends while the message is in hand: the file stays as it was then.
        QFile file(state);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(inHand);
    }
    Put({ { TestMessage("XML application", { Xml("2") }) } });
    Capture->Clear();
    TMailboxIntake& intake = MakeIntake(false);
    intake.StatePath = state;
    intake.Tick(true);
    intake.Tick(true);
    EXPECT_EQ(Skud->Executed, (QStringList { "1", "1", "1", "2" }));
    EXPECT_FALSE(Seen(1));
    EXPECT_EQ(AttentionLines(),
        QList<TLoggedLine>({ { "Сообщение (UID 1) обрабатывалось, когда работа программы прервалась, уже 3 раза - оно "
                               "оставлено непрочитанным и больше не обрабатывается; заявку из него нужно проверить",
            true } }));
    // Remembered across a start, too.
    EXPECT_TRUE(QString::fromUtf8(ReadAll(state)).split(u'\n').contains("poison 1"));
    MakeIntake(false).StatePath = state;
    Intake->Tick(true);
    EXPECT_EQ(Skud->Executed.size(), 4);
    EXPECT_FALSE(Seen(1));
}

// A poll stops taking messages once it has run for its budget (here: after
// each message), so the inbox folder gets its turn; the next poll goes on.
TEST_F(MailboxIntakeTest, PollStopsAtItsTimeBudgetAndTheNextGoesOn)
{
    Put({ { TestMessage("XML application", { Xml("1") }) }, { TestMessage("XML application", { Xml("2") }) },
        { TestMessage("XML application", { Xml("3") }) } });
    TMailboxIntake& intake = MakeIntake(false);
    intake.PollBudgetMs = 0;
    QList<bool> more;
    for (int poll = 0; poll < 3; ++poll) {
        intake.Tick(true);
        more << intake.MoreWaiting();
    }
    EXPECT_EQ(Skud->Executed, (QStringList { "1", "2", "3" }));
    EXPECT_EQ(more, (QList<bool> { true, true, false }));
    EXPECT_TRUE(AttentionLines().isEmpty());
}

// A server that states a size below the bound cannot get a larger message
// past it: the fetch stops once more than the bound has arrived, the message
// is made unread again with the line of an oversized mail, and the poll goes on.
TEST_F(MailboxIntakeTest, MessageLargerThanTheBoundWhateverItsStatedSizeIsLeftUnread)
{
    Put({ { TestMessage("XML application", { Xml("1") }) },
        { TestMessage("XML application",
            { { "application/xml", "attachment; filename=\"big.xml\"",
                RequestXml("2") + QByteArray(3 * MEBIBYTE, ' ') } }) } });
    TSizeLyingRelay relay(Server->ImapPort());
    ASSERT_NE(relay.Port(), 0);
    TMailboxIntake& intake = MakeIntake(false, QStringLiteral("host=127.0.0.1\nport=%1\n").arg(relay.Port()));
    intake.MaxMessageBytes = MEBIBYTE;
    intake.Tick(true);
    Put({ { TestMessage("XML application", { Xml("3") }) } });
    intake.Tick(true);
    EXPECT_EQ(Skud->Executed, (QStringList { "1", "3" }));
    EXPECT_FALSE(Seen(2));
    EXPECT_EQ(AttentionLines(),
        QList<TLoggedLine>(
            { { "Сообщение (UID 2) слишком велико: более 1 МБ, предел 1 МБ - оставлено непрочитанным", true } }));
}

TEST_F(MailboxIntakeTest, DoesNothingWhenNotReadyOrAlreadyRunning)
{
    Put({ { TestMessage("XML application", { Xml("1") }) }, { TestMessage("XML application", { Xml("2") }) } });
    TMailboxIntake& intake = MakeIntake(false);

    intake.Tick(false);
    EXPECT_TRUE(Capture->Texts().isEmpty());
    EXPECT_FALSE(Seen(1));

    // Timer events that arrive while window messages run inside a tick do nothing.
    intake.ProcessMessages = [&] {
        ++Pumps;
        intake.Tick(true);
    };
    intake.Tick(true);
    EXPECT_EQ(Pumps, 2);
    EXPECT_EQ(Skud->Executed, (QStringList { "1", "2" }));
    EXPECT_EQ(LinesStartingWith(PROCESSING).size(), 2);
}

TEST_F(MailboxIntakeTest, ConnectionLostDuringTheTick)
{
    // Lost after the first of three messages: the rest stay unread for the next tick.
    Put({ { TestMessage("XML application", { Xml("1") }) }, { TestMessage("XML application", { Xml("2") }) },
        { TestMessage("XML application", { Xml("3") }) } });
    TMailboxIntake& intake = MakeIntake(false);
    intake.ProcessMessages = [&] { ASSERT_TRUE(Server->Kick(User)) << Server->Error().toStdString(); };
    intake.Tick(true);
    EXPECT_EQ(Skud->Executed, QStringList { "1" });
    QList<TLoggedLine> errors = AttentionLines();
    ASSERT_EQ(errors.size(), 1);
    EXPECT_TRUE(errors[0].Text.startsWith("Ошибка получения списка писем - ")) << errors[0].Text.toStdString();
    EXPECT_TRUE(errors[0].Text.endsWith(" (EImapError)")) << errors[0].Text.toStdString();
    EXPECT_FALSE(Seen(2) || Seen(3));

    // Lost after the last message: closing the connection fails.
    Capture->Clear();
    Skud->Executed.clear();
    intake.ProcessMessages = [&, left = 2]() mutable {
        if (--left == 0) {
            ASSERT_TRUE(Server->Kick(User));
        }
    };
    intake.Tick(true);
    EXPECT_EQ(Skud->Executed, (QStringList { "2", "3" }));
    errors = AttentionLines();
    ASSERT_EQ(errors.size(), 1);
    EXPECT_TRUE(errors[0].Text.startsWith("Ошибка разрыва соединения с почтовым ящиком - "))
        << errors[0].Text.toStdString();
    EXPECT_TRUE(errors[0].Text.endsWith(" (EImapError)")) << errors[0].Text.toStdString();
}

TEST_F(MailboxIntakeTest, ConnectionFailuresAreLoggedOnEveryTick)
{
    struct {
        const char* Name;
        QString ImapLines;
        QString Password;
        QString MessagePart;
    } cases[] = {
        { "server down", QStringLiteral("host=127.0.0.1\nport=1\n"), Password, QStringLiteral("127.0.0.1") },
        { "wrong password", QString(), QStringLiteral("Not-The-Pw-9"), QStringLiteral("LOGIN") },
        { "TLS required but not offered",
            QStringLiteral("host=127.0.0.2\nport=%1\ntls=RequireTLS\n").arg(Server->ImapPort()), Password, QString() },
        // No plain log-in by surprise: the line names the setting for a deliberate one.
        { "explicit TLS not offered",
            QStringLiteral("host=127.0.0.2\nport=%1\ntls=ExplicitTLS\n").arg(Server->ImapPort()), Password,
            QStringLiteral("tls=NoTLSSupport") },
    };
    const QString good = Password;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Capture->Clear();
        Password = c.Password;
        TMailboxIntake& intake = MakeIntake(true, c.ImapLines);
        Password = good;
        intake.Tick(true);
        intake.Tick(true);
        const QList<TLoggedLine> lines = Capture->Lines();
        ASSERT_EQ(lines.size(), 2);
        for (const TLoggedLine& line : lines) {
            EXPECT_TRUE(line.Attention);
            EXPECT_TRUE(line.Text.startsWith("Ошибка соединения с почтовым ящиком - ")) << line.Text.toStdString();
            EXPECT_TRUE(line.Text.endsWith(" (EImapError)")) << line.Text.toStdString();
            EXPECT_TRUE(line.Text.contains(c.MessagePart)) << line.Text.toStdString();
            EXPECT_FALSE(line.Text.contains(c.Password)) << line.Text.toStdString();
        }
    }
}

TEST_F(MailboxIntakeTest, ReadsTlsModeAndCaFileFromTheSettings)
{
    Put({ { TestMessage("=?UTF-8?B?0JfQsNGP0LLQutCwINC90LAg0L/RgNC+0L/Rg9GB0Lo=?= =?UTF-8?B?IFhNTCBhcHBsaWNhdGlvbg==?=",
        { Xml("1") }) } });
    QStringList trace;
    TMailboxIntake& intake = MakeIntake(false,
        QStringLiteral("host=127.0.0.1\nport=%1\ntls=ImplicitTLS\nca_file=%2\n")
            .arg(Server->ImapsPort())
            .arg(Server->CaFile()));
    intake.Trace = [&](const QString& line) { trace << line; };
    intake.Tick(true);

    EXPECT_EQ(Skud->Executed, QStringList { "1" });
    EXPECT_TRUE(AttentionLines().isEmpty()) << Capture->Texts().join('\n').toStdString();
    ASSERT_EQ(LinesStartingWith(PROCESSING).size(), 1);
    EXPECT_TRUE(
        LinesStartingWith(PROCESSING)[0].startsWith(PROCESSING + "\"Заявка на пропуск XML application\", полученное "));
    EXPECT_TRUE(trace.join('\n').contains("SSL certificate verify ok")) << trace.join('\n').toStdString();
    EXPECT_TRUE(trace.join('\n').contains(" LOGOUT")) << trace.join('\n').toStdString();
}

} // namespace
