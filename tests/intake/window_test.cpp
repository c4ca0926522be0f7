// The window's log-in start-up, token upkeep, folder ticks and manual open,
// in process with an offscreen application, against skud-standin.
#include "app/error_display.h"
#include "app/gateway_application.h"
#include "app/init_thread.h"
#include "app/main_form.h"
#include "app/open_request_dialog.h"
#include "common/log_manager.h"
#include "orion/orion.h"
#include "tests/support/dump_records.h"
#include "tests/support/loopback_socket.h"
#include "tests/support/standin_process.h"
#include "tests/support/test_support.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace
{

const QString CONNECTING = QStringLiteral("Идет подключение к серверу...");
const QString CONNECTED = QStringLiteral("Подключено");
const QString FAILED = QStringLiteral("Ошибка подключения");

const QStringList STANDIN_USER { QStringLiteral("--user"), QStringLiteral("admin"), QStringLiteral("--password"),
    QStringLiteral("secret") };

// Runs the event loop until the condition holds or the time is up.
bool WaitUntil(const std::function<bool()>& condition, int ms)
{
    QDeadlineTimer deadline(ms);
    // The condition is tested before the deadline, so one that already holds returns at once, and
    // one that comes true during the last round of events still counts.
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        // The sleep below keeps the loop from spinning, because processEvents returns at once when
        // nothing is pending.
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}

// The condition is never true, so the full time is spent. Used before checking that something did
// not happen, where there is no event to wait for.
void RunEvents(int ms)
{
    WaitUntil([] { return false; }, ms);
}

// Both times are in seconds: a tokenLifeTime of 1 gives a renewal timer interval of 1000 ms. The
// default retry delay of 30 s keeps a second log-in attempt out of tests that watch the label for
// only a few seconds.
QString Settings(const QString& wsdl, int tokenLifeTime = 300, int logInRetryDelay = 30)
{
    return QStringLiteral("[orion]\nusername=admin\npassword=secret\ndef_wsdl=%1\ntoken_life_time=%2\n"
                          "login_retry_delay=%3\n[mail]\nhost=\n")
        .arg(wsdl)
        .arg(tokenLifeTime)
        .arg(logInRetryDelay);
}

class IntakeWindow : public ::testing::Test
{
protected:
    // Runs once for the whole suite, as Qt allows a single application object at a time and
    // widgets need it before they are built.
    static void SetUpTestSuite() { StartTestApplication<TGatewayApplication>("intake_window_test"); }

    void SetUp() override
    {
        // Read before the change so TearDown can go back. The form's inbox is found under the
        // current directory, so a fresh directory gives each test its own inbox.
        m_previousDir = QDir::currentPath();
        ASSERT_TRUE(QDir::setCurrent(m_workDir.path()));
    }

    void TearDown() override
    {
        // The chooser set by the manual-open test captures that test's locals by reference, and
        // they are gone by now, so it is dropped first.
        SetRequestFileChooserForTesting({});
        Release();
        m_install.reset();
        QDir::setCurrent(m_previousDir);
    }

    // The gateway keeps the log manager and the adapter for its whole run;
    // here they go with the test, once the log-in thread no longer uses them.
    void Release()
    {
        // Copied out before the form is destroyed, because the field goes with it. The QPointer
        // turns null if the thread object deletes itself in the meantime. With no form, as on a
        // second call, there is nothing to wait for.
        const QPointer<TInitThread> thread = m_form ? m_form->InitThread : nullptr;
        delete UnhandledErrorWindow();
        m_form.reset();
        if (thread) {
            EXPECT_TRUE(thread->wait(30000)) << "the log-in thread ends";
        }
        // Events still queued when the thread ended are delivered while the adapter and the log
        // manager exist.
        RunEvents(50);
        delete Orion;
        // Nulling both globals makes a second call harmless: a test may call Release itself, and
        // TearDown calls it again.
        Orion = nullptr;
        delete LogManager;
        LogManager = nullptr;
    }

    // The returned reference belongs to m_form and is valid until Release or the next Build. No
    // events are processed here, so the form's timers have not fired yet when the caller gets it.
    TMainForm& Build(const QString& iniText)
    {
        // Assigning alone would construct the new install first and destroy the old one
        // afterwards, wiping the path the new one had just set.
        m_install.reset(); // its destructor forgets the executable path
        m_install = std::make_unique<TTestInstall>(iniText);
        m_form = std::make_unique<TMainForm>();
        return *m_form;
    }

    // The label is looked at between rounds of events, so a text that is set and replaced within
    // one round goes unseen.
    bool WaitForLabel(const QString& text, int ms = 20000)
    {
        return WaitUntil([&] { return m_form->Label1->text() == text; }, ms);
    }

    QString InboxFile(const QString& name) const
    {
        return QDir(m_workDir.path()).filePath(QStringLiteral("in/") + name);
    }
    void DropRequest(const QString& name, const char* sample) const
    {
        // QFile::copy neither creates the folder nor replaces an existing file, so the tests call
        // this after Build, and a file of the same name that is still waiting stays as it is.
        QFile::copy(SourcePath(QStringLiteral("samples/requests/") + QLatin1String(sample)), InboxFile(name));
    }

    // Removed with the fixture, after TearDown has moved the process back out of it.
    QTemporaryDir m_workDir;
    QString m_previousDir;
    std::unique_ptr<TTestInstall> m_install;
    std::unique_ptr<TMainForm> m_form;
};

TEST_F(IntakeWindow, LabelGoesFromEmptyToConnectingToConnected)
{
    // The 2.5 s delay holds the log-in open long enough to check the connecting state and, for 2.3
    // s of it, the untouched inbox.
    TStandinProcess standin(
        STANDIN_USER + QStringList { QStringLiteral("--delay"), QStringLiteral("GetServiceInfo=2500") });
    ASSERT_TRUE(standin.IsRunning());
    TMainForm& form = Build(Settings(standin.WsdlUrl()));
    DropRequest(QStringLiteral("a.xml"), "entrepreneur_car.xml");

    EXPECT_EQ(form.Label1->text(), QString());
    ASSERT_TRUE(WaitUntil([&] { return !form.InitTimer->isActive(); }, 5000)) << "InitTimer runs once";
    EXPECT_EQ(form.Label1->text(), CONNECTING);
    EXPECT_FALSE(form.ReadyToWork);
    EXPECT_FALSE(form.OpenButton->isEnabled());
    ASSERT_TRUE(form.InitThread);
    EXPECT_TRUE(form.InitThread->isRunning());
    // While the log-in runs the renewal tick leaves the adapter alone.
    form.ExtendTokenExpirationTimerTimer();
    RunEvents(2300); // two folder ticks while connecting
    EXPECT_TRUE(QFileInfo::exists(InboxFile(QStringLiteral("a.xml")))) << "no intake before the log-in";

    ASSERT_TRUE(WaitForLabel(CONNECTED)) << form.Label1->text().toStdString();
    EXPECT_TRUE(form.ReadyToWork);
    EXPECT_TRUE(form.OpenButton->isEnabled());
    // Proves that the direct call of the renewal handler during the log-in sent nothing to the
    // server.
    EXPECT_FALSE(standin.Calls().contains(QStringLiteral("ExtendTokenExpiration")));
    EXPECT_TRUE(WaitUntil([&] { return !QFileInfo::exists(InboxFile(QStringLiteral("a.xml"))); }, 10000))
        << "the inbox is read once connected";
    EXPECT_TRUE(WaitUntil([&] { return !form.InitThread; }, 5000)) << "the thread object deletes itself";
}

TEST_F(IntakeWindow, UnreachableServerFailsTheLogInAndLeavesTheInboxAlone)
{
    const TLoopbackSocket closed(false); // nothing listens on its port
    const int port = closed.Port();
    ASSERT_GT(port, 0);
    TMainForm& form = Build(Settings(QStringLiteral("http://127.0.0.1:%1/wsdl/IOrionPro").arg(port)));
    DropRequest(QStringLiteral("a.xml"), "entrepreneur_car.xml");

    ASSERT_TRUE(WaitForLabel(FAILED)) << form.Label1->text().toStdString();
    // Long enough for two folder ticks, yet far below the 30 s retry delay, so the label must
    // still show the first failure.
    RunEvents(2500);
    EXPECT_EQ(form.Label1->text(), FAILED);
    EXPECT_FALSE(form.ReadyToWork);
    EXPECT_FALSE(form.OpenButton->isEnabled());
    EXPECT_TRUE(QFileInfo::exists(InboxFile(QStringLiteral("a.xml"))));
}

TEST_F(IntakeWindow, FailedLogInIsTriedAgainAfterAGrowingDelay)
{
    const TLoopbackSocket closed(false); // nothing listens on its port
    ASSERT_GT(closed.Port(), 0);
    // The last argument sets the first retry delay to 1 s. The log then has to announce 1 s after
    // the first failure and 2 s after the second.
    TMainForm& form = Build(Settings(QStringLiteral("http://127.0.0.1:%1/wsdl/IOrionPro").arg(closed.Port()), 300, 1));
    // Needs the log manager, so it comes after Build. As a local it is gone before TearDown
    // deletes that manager.
    TLogCapture capture(*LogManager);

    ASSERT_TRUE(WaitForLabel(FAILED)) << form.Label1->text().toStdString();
    // Waiting for the connecting text in between matters: the label already shows the failure, so
    // a second wait for it alone would pass without a new attempt.
    ASSERT_TRUE(WaitForLabel(CONNECTING, 5000)) << "tried again";
    ASSERT_TRUE(WaitForLabel(FAILED));
    ASSERT_TRUE(WaitUntil(
        [&] { return capture.Texts().contains(QStringLiteral("Повторная попытка подключения к СКУД через 2 с")); },
        10000))
        << capture.Texts().join(u'\n').toStdString();
    EXPECT_TRUE(capture.Texts().contains(QStringLiteral("Повторная попытка подключения к СКУД через 1 с")));
    EXPECT_FALSE(form.ReadyToWork);
}

TEST_F(IntakeWindow, RefusedRenewalLogsInAgainAndAFailedLogInIsRetried)
{
    const struct {
        const char* name;
        const char* control;
        bool logInFails;
    } cases[] = {
        { "new log-in succeeds", "--fail ExtendTokenExpiration=E1:token expired", false },
        { "new log-in fails", "--fail ExtendTokenExpiration=E1:token expired\n--fail GetLoginToken=E2:denied", true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TStandinProcess standin(STANDIN_USER);
        ASSERT_TRUE(standin.IsRunning());
        TMainForm& form = Build(Settings(standin.WsdlUrl(), 1, 1));
        ASSERT_EQ(form.ExtendTokenExpirationTimer->interval(), 1000);
        ASSERT_TRUE(WaitForLabel(CONNECTED));
        ASSERT_TRUE(standin.Control(QString::fromUtf8(c.control)));
        // Drops the calls of the first log-in, so the counts below cover only what follows the
        // refusals.
        standin.ClearCalls();

        ASSERT_TRUE(
            WaitUntil([&] { return standin.Calls().count(QStringLiteral("ExtendTokenExpiration")) >= 3; }, 15000));
        EXPECT_TRUE(form.ExtendTokenExpirationTimer->isActive()) << "token upkeep never gives up";
        // Two are asked for against three renewals, because the log-in that answers the third may
        // not have reached the server yet.
        EXPECT_GE(standin.Calls().count(QStringLiteral("GetLoginToken")), 2) << "a new log-in after each refusal";
        // Readiness stays set even when the new log-in fails; it is the adapter's token state,
        // checked below, that holds the folder back.
        EXPECT_TRUE(form.ReadyToWork);
        if (c.logInFails) {
            EXPECT_FALSE(Orion->TokenGood());
            // While no good token is held, the folder waits.
            DropRequest(QStringLiteral("a.xml"), "entrepreneur_car.xml");
            RunEvents(2500);
            EXPECT_TRUE(QFileInfo::exists(InboxFile(QStringLiteral("a.xml"))));
            // The absence of a person lookup shows the file was not even started on, rather than
            // tried and kept.
            EXPECT_FALSE(standin.Calls().contains(QStringLiteral("GetPersonByExternalId")));
        } else {
            EXPECT_EQ(form.Label1->text(), CONNECTED);
        }

        // Once the server takes the log-in again, the folder intake goes on.
        standin.ResetControl();
        ASSERT_TRUE(WaitForLabel(CONNECTED, 15000)) << form.Label1->text().toStdString();
        // In the failing case the earlier a.xml may still be there or may already have been taken.
        // The copy leaves the first alone and replaces the second, so either way a request is
        // there to be read or has just been.
        DropRequest(QStringLiteral("a.xml"), "entrepreneur_car.xml");
        EXPECT_TRUE(WaitUntil([&] { return !QFileInfo::exists(InboxFile(QStringLiteral("a.xml"))); }, 15000));
        Release();
    }
}

TEST_F(IntakeWindow, ManualOpenShowsTheOutcomeAndLeavesTheFileInPlace)
{
    TStandinProcess standin(STANDIN_USER);
    ASSERT_TRUE(standin.IsRunning());
    TMainForm& form = Build(Settings(standin.WsdlUrl()));
    ASSERT_TRUE(WaitForLabel(CONNECTED));
    form.FileReadTimer->stop(); // the chosen files lie outside the inbox anyway

    const QString good = QDir(m_workDir.path()).filePath(QStringLiteral("good.xml"));
    QFile::copy(SourcePath(QStringLiteral("samples/requests/entrepreneur_car.xml")), good);
    const QString bad = QDir(m_workDir.path()).filePath(QStringLiteral("bad.xml"));
    QFile f(bad);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // The tags are left open, so the file is not well-formed XML and the open has to end in the
    // error label.
    f.write("<Zayavka><Visitors>");
    f.close();

    QStringList filters;
    TLogCapture capture(*LogManager);
    const struct {
        const char* name;
        QString chosen;
        QString label;
    } cases[] = {
        { "registered", good, QStringLiteral("OK") },
        { "registered again", good, QStringLiteral("OK") },
        { "unreadable request", bad, QStringLiteral("ERROR") },
        { "cancelled", QString(), QString() },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        capture.Clear();
        // A marker text, so that the chooser can tell the label was really emptied and not just
        // empty from before.
        form.Label1->setText(QStringLiteral("before"));
        // Takes the place of the user: the returned path is the file picked, and an empty one
        // means the dialog was cancelled.
        SetRequestFileChooserForTesting([&](QFileDialog* dialog) {
            EXPECT_EQ(form.Label1->text(), QString()) << "emptied before the dialog";
            filters = dialog->nameFilters();
            return c.chosen;
        });
        // The label is checked right after the click with no events run in between, so the whole
        // open has to finish inside it.
        form.OpenButton->click();
        EXPECT_EQ(form.Label1->text(), c.label);
        EXPECT_EQ(filters, QStringList { QStringLiteral("Файлы XML (*.xml)") });
        // A cancelled dialog must leave no trace in the log, and the label stays empty.
        if (c.chosen.isEmpty()) {
            EXPECT_TRUE(capture.Texts().isEmpty()) << capture.Texts().join(u'\n').toStdString();
        } else {
            EXPECT_TRUE(QFileInfo::exists(c.chosen)) << "the chosen file stays";
            // The reader announces the file: an empty line, then its name.
            EXPECT_GE(capture.Texts().size(), 2);
        }
    }
    EXPECT_EQ(DumpRecordsOf(standin.Dump(), QStringLiteral("Person")).size(), 1)
        << "the second open finds the person of the first";
}

TEST_F(IntakeWindow, ErrorFromTheAdapterKeepsTheFileForARetryWithoutAnErrorWindow)
{
    TStandinProcess standin(STANDIN_USER);
    ASSERT_TRUE(standin.IsRunning());
    Build(Settings(standin.WsdlUrl()));
    ASSERT_TRUE(WaitForLabel(CONNECTED));
    TLogCapture capture(*LogManager);
    // Person lookups catch their errors; the custom-field read lets a channel error pass up.
    ASSERT_TRUE(standin.Control(QStringLiteral("--fault GetPersonCustomFields=500")));
    // Dropped only after the fault is set, so the first attempt is sure to meet it.
    DropRequest(QStringLiteral("a.xml"), "entrepreneur_car.xml");

    const TLoggedLine firstFailure { QStringLiteral("a.xml - Заявка не обработана, попытка 1 - Forced fault of "
                                                    "GetPersonCustomFields (ESoapFault) - повторная попытка через 5 с"),
        true };
    ASSERT_TRUE(WaitUntil([&] { return capture.Lines().contains(firstFailure); }, 15000))
        << capture.Texts().join(u'\n').toStdString();
    EXPECT_TRUE(QFileInfo::exists(InboxFile(QStringLiteral("a.xml")))) << "kept for a later try";
    for (const TLoggedLine& line : capture.Lines())
        EXPECT_FALSE(line.Text.startsWith(QStringLiteral("Необработанная ошибка - "))) << line.Text.toStdString();
    EXPECT_EQ(UnhandledErrorWindow(), nullptr);

    ASSERT_TRUE(standin.ResetControl());
    // The 20 s leave room for the announced 5 s wait and the retry that follows it.
    EXPECT_TRUE(WaitUntil([&] { return !QFileInfo::exists(InboxFile(QStringLiteral("a.xml"))); }, 20000));
    // One person after a failed and a repeated attempt: the retry must not register the visitor
    // twice.
    EXPECT_EQ(DumpRecordsOf(standin.Dump(), QStringLiteral("Person")).size(), 1);
}

// Closing the window while the log-in still runs: the hand-off is dropped
// (the window is gone) and the thread object still goes away.
TEST_F(IntakeWindow, ClosingTheWindowDuringTheLogInDropsTheHandOff)
{
    TStandinProcess standin(
        STANDIN_USER + QStringList { QStringLiteral("--delay"), QStringLiteral("GetServiceInfo=1500") });
    ASSERT_TRUE(standin.IsRunning());
    TMainForm& form = Build(Settings(standin.WsdlUrl()));
    ASSERT_TRUE(WaitUntil([&] { return form.InitThread && form.InitThread->isRunning(); }, 5000));
    // Taken before the form goes, since the form's own pointer dies with it. The checks below show
    // that the thread object outlives the window and clears itself.
    const QPointer<TInitThread> thread = form.InitThread;
    form.close();
    m_form.reset();
    ASSERT_TRUE(thread);
    EXPECT_TRUE(thread->wait(20000));
    // Waiting for the thread does not run this thread's events, so they are run here until the
    // object is gone.
    EXPECT_TRUE(WaitUntil([&] { return !thread; }, 5000));
}

// The process ends as the gateway's entry point ends it (window deleted,
// exit) while the log-in thread waits on a server that never answers.
TEST_F(IntakeWindow, QuittingDuringTheLogInNeitherCrashesNorHangs)
{
    // This style starts the test program anew for the child instead of only forking, which matters
    // because a fork copies just the calling thread and Qt may have others running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The body runs in a child process, so the parent's m_form stays empty and its TearDown has no
    // form to take down. Exit codes 3, 4 and 5 tell a failed set-up step from the expected 0, and
    // the empty pattern accepts whatever is printed to stderr.
    EXPECT_EXIT(
        {
            const TLoopbackSocket silent(true); // takes the connection, never answers
            if (silent.Port() <= 0)
                std::exit(3);
            TMainForm& form = Build(Settings(QStringLiteral("http://127.0.0.1:%1/wsdl/IOrionPro").arg(silent.Port())));
            if (!WaitUntil([&] { return form.InitThread && form.InitThread->isRunning(); }, 5000))
                std::exit(4);
            RunEvents(300);
            if (!form.InitThread || !form.InitThread->isRunning())
                std::exit(5);
            form.close();
            m_form.reset();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
