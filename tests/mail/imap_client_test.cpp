// The IMAP client against a real Dovecot on loopback: TLS modes, log-in,
// search, fetch and what the trace may show.
#include "mail/imap_client.h"
#include "platform/errors.h"
#include "platform/trace.h"
#include "tests/mail/dovecot_harness.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <cstdio>
#include <memory>

namespace
{

// Gives each test its own user and gathers the trace of its clients in TraceLines. Client() reads
// User and Password when it is called, so a test that changes them must do so first. The lines of
// several clients in one test add up, which matters to checks that something was not sent.
class ImapClientTest : public TDovecotSuite<>
{
protected:
    // Hides the base's static function of the same name and so has to call it, or Server would
    // stay null. ImapTlsModeTest inherits this, so each of the two suites starts a server of its
    // own.
    static void SetUpTestSuite()
    {
        StartTestApplication("imap_client_test");
        TDovecotSuite::SetUpTestSuite();
    }
    // A fatal failure in SetUp makes googletest skip the test body, so no test runs against a
    // server that did not start.
    void SetUp() override { AddTestUser(Password); }

    // A client for this test's user with the trace collected.
    std::unique_ptr<TImapClient> Client(
        const QString& tlsName, const QString& host = QStringLiteral("127.0.0.1"), bool implicitPort = false)
    {
        auto c = std::make_unique<TImapClient>();
        c->Host = host;
        // The two listeners speak differently from the first byte: one starts TLS at once, the
        // other greets in plain text. The port is therefore chosen apart from the TLS mode, so a
        // test can pair them wrongly on purpose.
        c->Port = implicitPort ? Server->ImapsPort() : Server->ImapPort();
        c->Username = User;
        c->Password = Password;
        c->Tls = ImapTlsModeFromName(tlsName);
        c->CaFile = Server->CaFile();
        // Captures the fixture, so the client must not outlive the test; the tests here hold it in
        // a local variable. Lines are collected whether or not the trace is printed.
        c->Trace = [this](const QString& line) {
            TraceLines << line;
            if (TraceEnabled(u"imap"))
                std::fprintf(stderr, "imap: %s\n", line.toLocal8Bit().constData());
        };
        return c;
    }

    // Whether the client sent this command.
    bool Sent(const QString& command) const
    {
        // Splits at blanks: in "C: A2 LOGIN ***" piece 0 is "C:", piece 1 the tag and piece 2 the
        // command. The comparison is exact, and for "UID FETCH" or "UID SEARCH" the command is
        // just "UID".
        for (const QString& line : TraceLines)
            if (line.startsWith(QStringLiteral("C: ")) && line.section(u' ', 2, 2) == command)
                return true;
        return false;
    }

    QString Password = QStringLiteral("Secret-Pw-1");
    QStringList TraceLines;
};

// One row of the TLS table. Works and UsesStartTls are separate because a connection may send
// STARTTLS and still fail, as with an unknown CA.
struct TTlsCase {
    // Becomes the end of the test's name, so it must be unique and hold no blanks or punctuation.
    // It also ends up in the mailbox user: "ConnectsOnlyAsTheModeAllows/ImplicitTls" gives
    // "connectsonlyasthemodeallowsimplicittls".
    const char* Name;
    const char* TlsName;
    const char* Host;
    bool ImplicitPort;
    // False clears the client's CA file, so the server's certificate comes from an issuer the
    // client does not know.
    bool WithCaFile;
    bool Works;
    bool UsesStartTls;
};

// A separate class, because a fixture with a parameter cannot serve the plain TEST_F tests below.
// It adds no state of its own.
class ImapTlsModeTest : public ImapClientTest, public ::testing::WithParamInterface<TTlsCase>
{ };

// 127.0.0.1 offers STARTTLS, 127.0.0.2 does not; the certificate names 127.0.0.1 only.
const TTlsCase TLS_CASES[] = {
    { "PlainToStartTlsServer", "NoTLSSupport", "127.0.0.1", false, true, true, false },
    { "PlainToServerWithoutTls", "NoTLSSupport", "127.0.0.2", false, true, true, false },
    { "UnknownNameIsPlain", "implicittls", "127.0.0.1", false, true, true, false },
    { "ExplicitUpgrades", "ExplicitTLS", "127.0.0.1", false, true, true, true },
    { "ExplicitNeverLogsInPlainWhenNotOffered", "ExplicitTLS", "127.0.0.2", false, true, false, false },
    { "RequireUpgrades", "RequireTLS", "127.0.0.1", false, true, true, true },
    { "RequireFailsWhenNotOffered", "RequireTLS", "127.0.0.2", false, true, false, false },
    { "ImplicitTls", "ImplicitTLS", "127.0.0.1", true, true, true, false },
    { "ImplicitToPlainPortFails", "ImplicitTLS", "127.0.0.1", false, true, false, false },
    { "UnknownCaFailsAfterStartTls", "ExplicitTLS", "127.0.0.1", false, false, false, true },
    { "UnknownCaFailsImplicit", "ImplicitTLS", "127.0.0.1", true, false, false, false },
    { "HostNameMismatchFails", "ImplicitTLS", "localhost", true, true, false, false },
};

// Each row is checked twice: whether the connection comes about, and whether STARTTLS was sent.
// The second check catches a mode that connects by the wrong route, such as ExplicitTLS logging in
// without the upgrade.
TEST_P(ImapTlsModeTest, ConnectsOnlyAsTheModeAllows)
{
    const TTlsCase& c = GetParam();
    auto client = Client(QString::fromLatin1(c.TlsName), QString::fromLatin1(c.Host), c.ImplicitPort);
    if (!c.WithCaFile)
        client->CaFile.clear();
    if (c.Works) {
        ASSERT_NO_THROW(client->Connect()) << TraceLines.join(u'\n').toStdString();
        EXPECT_TRUE(client->Authenticated());
        // The session is usable after the log-in.
        QList<int> numbers { 99 };
        // The list starts with 99 in it, so finding it empty shows that the search replaced the
        // old content. The new user's INBOX has no messages.
        EXPECT_TRUE(client->Search(QStringLiteral("INBOX"), QStringLiteral("ALL"), &numbers));
        EXPECT_TRUE(numbers.isEmpty());
        EXPECT_NO_THROW(client->Disconnect());
    } else {
        // FAIL() returns from the test, so the checks after the try block run only when Connect
        // threw.
        try {
            client->Connect();
            FAIL() << "connected";
        } catch (const EError& e) {
            EXPECT_EQ(e.ClassName(), QStringLiteral("EImapError"));
            EXPECT_FALSE(e.Message().isEmpty());
        }
        EXPECT_FALSE(client->Authenticated());
        // Credentials never go out on a connection that failed its TLS set-up.
        EXPECT_FALSE(Sent(QStringLiteral("LOGIN"))) << TraceLines.join(u'\n').toStdString();
    }
    // Checked for failed rows too: "UnknownCaFailsAfterStartTls" must have sent the command, while
    // "ExplicitNeverLogsInPlainWhenNotOffered" must not.
    const bool startTls = Sent(QStringLiteral("STARTTLS"));
    EXPECT_EQ(startTls, c.UsesStartTls) << TraceLines.join(u'\n').toStdString();
}

// Uses the row's name instead of its index, giving
// "Modes/ImapTlsModeTest.ConnectsOnlyAsTheModeAllows/ImplicitTls".
INSTANTIATE_TEST_SUITE_P(Modes, ImapTlsModeTest, ::testing::ValuesIn(TLS_CASES),
    [](const auto& info) { return std::string(info.param.Name); });

// The error has to name the setting itself, so a user whose server lacks STARTTLS learns how to
// ask for a plain connection.
TEST_F(ImapClientTest, ExplicitTlsWithoutStartTlsNamesTheSettingForAPlainConnection)
{
    auto client = Client(QStringLiteral("ExplicitTLS"), QStringLiteral("127.0.0.2"));
    try {
        client->Connect();
        FAIL() << "connected";
    } catch (const EError& e) {
        EXPECT_TRUE(e.Message().contains(QStringLiteral("tls=NoTLSSupport"))) << e.Message().toStdString();
    }
    EXPECT_FALSE(Sent(QStringLiteral("LOGIN"))) << TraceLines.join(u'\n').toStdString();
}

TEST_F(ImapClientTest, LoginQuotesSpecialCharactersAndTraceHidesThePassword)
{
    // The password is a"b\c d once C++ has read the escapes: a quote, a backslash and a blank,
    // which IMAP can carry in a quoted string if the first two are escaped.
    Password = QStringLiteral("a\"b\\c d");
    // SetUp has already made User with the default password, so the special one goes to a second
    // user with "q" added.
    Server->AddUser(User + QStringLiteral("q"), Password);
    auto client = Client(QStringLiteral("ExplicitTLS"));
    client->Username = User + QStringLiteral("q");
    ASSERT_NO_THROW(client->Connect()) << TraceLines.join(u'\n').toStdString();
    client->Disconnect();
    const QString trace = TraceLines.join(u'\n');
    EXPECT_TRUE(trace.contains(QStringLiteral(" LOGIN ***"))) << trace.toStdString();
    // This fragment would show the password as typed; the next one, b\\c with its backslash
    // doubled, would show it as escaped for the command. Both forms have to be absent.
    EXPECT_FALSE(trace.contains(QStringLiteral("a\"b"))) << trace.toStdString();
    EXPECT_FALSE(trace.contains(QStringLiteral("b\\\\c"))) << trace.toStdString();
}

TEST_F(ImapClientTest, WrongPasswordNamesTheServersAnswerButNotThePassword)
{
    auto client = Client(QStringLiteral("NoTLSSupport"));
    // Changes the client's copy alone; the account keeps its real password, so the server itself
    // refuses the log-in.
    client->Password = QStringLiteral("Wrong-Pw-7");
    try {
        client->Connect();
        FAIL() << "logged in";
    } catch (const EError& e) {
        EXPECT_TRUE(e.Message().contains(QStringLiteral("LOGIN"))) << e.Message().toStdString();
        // NO is the IMAP status for a command the server refused, so the error passes on the
        // server's own answer.
        EXPECT_TRUE(e.Message().contains(QStringLiteral("NO"))) << e.Message().toStdString();
        EXPECT_FALSE(e.Message().contains(QStringLiteral("Wrong-Pw-7")));
    }
    EXPECT_FALSE(client->Authenticated());
    EXPECT_FALSE(TraceLines.join(u'\n').contains(QStringLiteral("Wrong-Pw-7")));
}

// A quoted IMAP string cannot hold a CR or LF, and characters outside ASCII do not fit plain LOGIN
// quoting either. The user name is held to the same rule as the password.
TEST_F(ImapClientTest, CredentialsThatNeedALiteralAreRefusedBeforeConnecting)
{
    for (const QString& password : { QStringLiteral("пароль"), QStringLiteral("a\r\nb"), QStringLiteral("a\nb") }) {
        auto client = Client(QStringLiteral("NoTLSSupport"));
        client->Password = password;
        EXPECT_THROW(client->Connect(), EError);
        EXPECT_FALSE(client->Authenticated());
    }
    auto client = Client(QStringLiteral("NoTLSSupport"));
    client->Username = QStringLiteral("пользователь");
    EXPECT_THROW(client->Connect(), EError);
    // Covers all four clients at once, since they share TraceLines: not one of them got as far as
    // a traced line.
    EXPECT_TRUE(TraceLines.isEmpty()) << TraceLines.join(u'\n').toStdString();
}

// Sequence numbers follow the order of appending. SUBJECT matches a part of the header, so "Re:
// XML application" is found as well and the hits are 1 and 3.
TEST_F(ImapClientTest, SearchFindsAndFetchMarksRead)
{
    const QByteArray first = TestMessage("XML application", { { "text/plain", {}, "one" } });
    const QByteArray second = TestMessage("Other", { { "text/plain", {}, "two" } });
    const QByteArray third = TestMessage("Re: XML application", { { "text/plain", {}, "three" } });
    ASSERT_TRUE(Server->Append(User, Password, { { first }, { second }, { third } })) << Server->Error().toStdString();

    auto client = Client(QStringLiteral("NoTLSSupport"));
    client->Connect();
    QList<int> numbers;
    ASSERT_TRUE(
        client->Search(QStringLiteral("INBOX"), QStringLiteral("SUBJECT \"XML application\" UNSEEN"), &numbers));
    EXPECT_EQ(numbers, (QList<int> { 1, 3 }));
    // Server->Seen looks through a connection of its own, so this shows the server's state after
    // the search, not the client's view of it.
    EXPECT_FALSE(Server->Seen(User, Password, 1));

    QByteArray message;
    ASSERT_TRUE(client->Fetch(QStringLiteral("INBOX"), 3, &message));
    EXPECT_EQ(message, third);
    EXPECT_TRUE(Server->Seen(User, Password, 3));
    // Message 2 was never fetched, so its flag shows that the fetch marked just the message asked
    // for.
    EXPECT_FALSE(Server->Seen(User, Password, 2));

    ASSERT_TRUE(
        client->Search(QStringLiteral("INBOX"), QStringLiteral("SUBJECT \"XML application\" UNSEEN"), &numbers));
    EXPECT_EQ(numbers, (QList<int> { 1 }));
    EXPECT_FALSE(client->Fetch(QStringLiteral("INBOX"), 99, &message));
    // The array still held the third message, so an empty one shows that a failed fetch clears it.
    EXPECT_TRUE(message.isEmpty());
    client->Disconnect();
}

// The UID calls the mailbox intake uses: a message fetched by UID is read, and
// marking it unread again brings it back into the search; a UID the mailbox does
// not hold and a refused search are false and leave the session usable.
TEST_F(ImapClientTest, UidSearchFetchAndMarkUnread)
{
    const QByteArray first = TestMessage("XML application", { { "text/plain", {}, "one" } });
    const QByteArray second = TestMessage("Other", { { "text/plain", {}, "two" } });
    const QByteArray third = TestMessage("Re: XML application", { { "text/plain", {}, "three" } });
    ASSERT_TRUE(Server->Append(User, Password, { { first }, { second }, { third } })) << Server->Error().toStdString();
    const QString inbox = QStringLiteral("INBOX");
    const QString criteria = QStringLiteral("SUBJECT \"XML application\" UNSEEN");

    auto client = Client(QStringLiteral("NoTLSSupport"));
    client->Connect();
    QList<quint32> uids;
    ASSERT_TRUE(client->SearchUids(inbox, criteria, &uids));
    // A new mailbox hands out UIDs from 1, so here they equal the sequence numbers, and
    // Server->Seen, which takes a sequence number, can be given the same value.
    EXPECT_EQ(uids, (QList<quint32> { 1, 3 }));

    QByteArray message;
    ASSERT_TRUE(client->FetchUid(inbox, 3, &message));
    EXPECT_EQ(message, third);
    EXPECT_TRUE(Sent(QStringLiteral("UID")));
    EXPECT_TRUE(Server->Seen(User, Password, 3));
    ASSERT_TRUE(client->SearchUids(inbox, criteria, &uids));
    EXPECT_EQ(uids, (QList<quint32> { 1 }));

    EXPECT_TRUE(client->MarkUnread(inbox, 3));
    EXPECT_FALSE(Server->Seen(User, Password, 3));
    ASSERT_TRUE(client->SearchUids(inbox, criteria, &uids));
    EXPECT_EQ(uids, (QList<quint32> { 1, 3 }));

    EXPECT_FALSE(client->FetchUid(inbox, 99, &message));
    EXPECT_TRUE(message.isEmpty());
    EXPECT_FALSE(client->SearchUids(inbox, QStringLiteral("NOSUCHKEY 1"), &uids));
    // Comes after a missing UID and a refused search on purpose: it proves that the same session
    // still delivers the right bytes.
    ASSERT_TRUE(client->FetchUid(inbox, 1, &message));
    EXPECT_EQ(message, first);
    EXPECT_NO_THROW(client->Disconnect());
}

// The fetch bound counts the bytes that arrive: past it the fetch is false with
// no bytes, and the session goes on logged in for the next command. A message
// within the bound, or any message without one, comes whole.
TEST_F(ImapClientTest, FetchStopsOnceMoreThanItsBoundHasArrivedAndTheSessionGoesOn)
{
    // 300000 bytes become 400000 base64 characters, over 410000 with the line ends, so the bound
    // of 100000 is passed long before the message is complete.
    const QByteArray big = TestMessage("XML application", { { "text/plain", {}, QByteArray(300000, 'b') } });
    const QByteArray small = TestMessage("XML application", { { "text/plain", {}, "small" } });
    ASSERT_TRUE(Server->Append(User, Password, { { big }, { small } })) << Server->Error().toStdString();
    const QString inbox = QStringLiteral("INBOX");
    auto client = Client(QStringLiteral("NoTLSSupport"));
    client->Connect();
    client->MaxFetchBytes = 100000;

    QByteArray message;
    EXPECT_FALSE(client->FetchUid(inbox, 1, &message));
    EXPECT_TRUE(client->FetchTooLarge());
    EXPECT_TRUE(message.isEmpty());
    EXPECT_GT(client->FetchedBytes(), 100000);
    // Together with the line above this shows where the fetch stopped: past the bound, yet before
    // the whole message had come.
    EXPECT_LT(client->FetchedBytes(), big.size());
    EXPECT_TRUE(client->Authenticated());
    EXPECT_TRUE(client->MarkUnread(inbox, 1));
    EXPECT_FALSE(Server->Seen(User, Password, 1));

    ASSERT_TRUE(client->FetchUid(inbox, 2, &message));
    // The flag describes the latest fetch, so one that succeeds has to reset it.
    EXPECT_FALSE(client->FetchTooLarge());
    EXPECT_EQ(message, small);
    // Zero means no bound. The message refused before now comes whole over the same session.
    client->MaxFetchBytes = 0;
    ASSERT_TRUE(client->FetchUid(inbox, 1, &message));
    EXPECT_EQ(message, big);
    EXPECT_NO_THROW(client->Disconnect());
}

// Two kinds of failure are kept apart: a search the server refuses returns false, while a mailbox
// that cannot be selected throws. The error names SELECT, the step that failed, rather than the
// search.
TEST_F(ImapClientTest, RefusedSearchIsFalseAndMissingMailboxThrows)
{
    auto client = Client(QStringLiteral("NoTLSSupport"));
    client->Connect();
    QList<int> numbers;
    EXPECT_FALSE(client->Search(QStringLiteral("INBOX"), QStringLiteral("NOSUCHKEY 1"), &numbers));
    try {
        client->Search(QStringLiteral("NoSuchBox"), QStringLiteral("ALL"), &numbers);
        FAIL() << "searched a missing mailbox";
    } catch (const EError& e) {
        EXPECT_TRUE(e.Message().contains(QStringLiteral("SELECT"))) << e.Message().toStdString();
    }
}

} // namespace
