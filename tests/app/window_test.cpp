#include "app/error_display.h"
#include "app/gateway_application.h"
#include "app/main_form.h"
#include "app/open_request_dialog.h"
#include "common/log_manager.h"
#include "core/gateway.h"
#include "platform/settings_file.h"
#include "tests/platform/read_only_file.h"
#include "tests/support/standin_process.h"
#include "tests/support/test_support.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QDesktopServices>
#include <QDir>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTextDocument>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include <gtest/gtest.h>

#include <climits>

#include <memory>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

void ProcessEvents()
{
    for (int i = 0; i < 5; ++i)
        QApplication::processEvents();
}

// Runs the event loop (the core's signals arrive queued) until the condition holds.
bool WaitUntil(const std::function<bool()>& condition, int ms)
{
    QDeadlineTimer deadline(ms);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}

const QStringList STANDIN_USER { QStringLiteral("--user"), QStringLiteral("admin"), QStringLiteral("--password"),
    QStringLiteral("secret") };

QString Settings(const QString& wsdl)
{
    return QStringLiteral("[orion]\nusername=admin\npassword=secret\ndef_wsdl=%1\n[mail]\nhost=\n").arg(wsdl);
}

// One window and its core per test, built inside a fresh installation and
// working folder. The core runs only where a test starts it.
class Window : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { s_app = StartTestApplication<TGatewayApplication>("foundation_window_test"); }
    // Before the process's exit handlers, which Qt's own teardown must not follow.
    static void TearDownTestSuite()
    {
        delete s_app;
        s_app = nullptr;
    }

    void SetUp() override
    {
        m_previousDir = QDir::currentPath();
        ASSERT_TRUE(QDir::setCurrent(m_workDir.path()));
    }

    void TearDown() override
    {
        SetRequestFileChooserForTesting({});
        Release();
        m_install.reset();
        QDir::setCurrent(m_previousDir);
    }

    // Closes the window and stops its core.
    void Release()
    {
        delete UnhandledErrorWindow();
        m_form.reset();
        m_gateway.reset();
    }

    // The window of a new core, as the next start of the gateway would make it.
    TMainForm& Restart()
    {
        Release();
        m_gateway = std::make_unique<TGateway>();
        m_form = std::make_unique<TMainForm>(*m_gateway);
        return *m_form;
    }

    TMainForm& Build(const QString& iniText = QString())
    {
        Release();
        m_install.reset();
        m_install = std::make_unique<TTestInstall>(iniText);
        return Restart();
    }
    QString WorkPath(const QString& relative) const { return QDir(m_workDir.path()).filePath(relative); }

    QTemporaryDir m_workDir;
    QString m_previousDir;
    std::unique_ptr<TTestInstall> m_install;
    std::unique_ptr<TGateway> m_gateway;
    std::unique_ptr<TMainForm> m_form;
    static TGatewayApplication* s_app;
};
TGatewayApplication* Window::s_app = nullptr;

// Stands in for the desktop: records the files it was asked to open.
class TUrlRecorder : public QObject
{
    Q_OBJECT
public Q_SLOTS:
    void Open(const QUrl& url) { Urls << url; }

public:
    QList<QUrl> Urls;
};

// "Открыть лог" reaches the desktop through the opener the window hands the log manager.
TEST_F(Window, OpenLogButtonOpensTheCurrentLogFile)
{
    TUrlRecorder desktop;
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &desktop, "Open");
    TMainForm& form = Build();
    m_gateway->LogManager()->WriteToLog(QStringLiteral("строка"), false);
    form.OpenLogButton->click();
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
    ASSERT_EQ(desktop.Urls.size(), 1);
    EXPECT_EQ(desktop.Urls[0], QUrl::fromLocalFile(m_gateway->LogManager()->CurrentLogFileName()));
}

TEST_F(Window, DefaultsWithoutSettingsFile)
{
    TMainForm& form = Build();

    EXPECT_EQ(form.windowTitle(), QStringLiteral("Orion SOAP API - Морвен"));
    EXPECT_EQ(form.size(), QSize(640, 320));
    EXPECT_EQ(form.OpenButton->text(), QStringLiteral("Открыть..."));
    EXPECT_EQ(form.OpenButton->geometry(), QRect(16, 16, 105, 22));
    EXPECT_FALSE(form.OpenButton->isEnabled());
    EXPECT_EQ(form.OpenLogButton->text(), QStringLiteral("Открыть лог"));
    EXPECT_EQ(form.OpenLogButton->geometry(), QRect(128, 16, 105, 22));
    EXPECT_TRUE(form.OpenLogButton->isEnabled());
    EXPECT_EQ(form.Label1->geometry(), QRect(16, 48, 217, 17));
    EXPECT_EQ(form.Label1->text(), QString());
    // texts from requests and servers are never read as markup
    EXPECT_EQ(form.Label1->textFormat(), Qt::PlainText);
    EXPECT_EQ(form.StatusLabel->textFormat(), Qt::PlainText);
    EXPECT_NE(form.OpenDialog, nullptr);
    EXPECT_EQ(form.RequestsTable->columnCount(), 5);
    EXPECT_EQ(form.RequestsTable->rowCount(), 0);

    EXPECT_EQ(m_gateway->InPath(), WorkPath("in"));
    EXPECT_TRUE(QFileInfo(WorkPath("in")).isDir()) << "the inbox folder is created";
}

TEST_F(Window, SettingsAreApplied)
{
    TMainForm& form = Build(QStringLiteral("[imap]\nenabled=1\ninterval=5\n"
                                           "[settings]\npath=%1\nneed_to_save_files=0\n"
                                           "[form]\nleft=40\ntop=50\nwidth=500\nheight=300\n"
                                           "[terminal]\nshort_name=Порт-Восток\n")
                                .arg(WorkPath("inbox")));
    EXPECT_EQ(form.windowTitle(), QStringLiteral("Orion SOAP API - Порт-Восток"));
    EXPECT_EQ(m_gateway->InPath(), WorkPath("inbox"));
    EXPECT_TRUE(QFileInfo(WorkPath("inbox")).isDir());
    EXPECT_FALSE(QFileInfo(WorkPath("in")).exists());
    EXPECT_EQ(form.geometry().size(), QSize(500, 300));
    EXPECT_EQ(form.pos(), QPoint(40, 50));
}

TEST_F(Window, InboxFolderIsCreatedOneLevelOnly)
{
    Build(QStringLiteral("[settings]\npath=%1\n").arg(WorkPath("missing/inbox")));
    EXPECT_EQ(m_gateway->InPath(), WorkPath("missing/inbox"));
    EXPECT_FALSE(QFileInfo(WorkPath("missing")).exists());
}

TEST_F(Window, ResizeAndCloseWriteGeometryAndNextStartRestoresIt)
{
    TMainForm& form = Build(QStringLiteral("; operator's note\n[terminal]\nshort_name=Морвен\n"));
    form.show();
    ProcessEvents();
    form.resize(520, 240);
    ProcessEvents();
    // The status line and the table follow the window.
    EXPECT_EQ(form.StatusLabel->geometry(), QRect(16, 80, 488, 17));
    EXPECT_EQ(form.RequestsTable->geometry(), QRect(16, 104, 488, 120));

    const TSettingsFile ini(m_install->IniPath());
    EXPECT_EQ(ini.ReadInteger("form", "width", 0), 520);
    EXPECT_EQ(ini.ReadInteger("form", "height", 0), 240);
    EXPECT_EQ(ini.ReadInteger("form", "left", INT_MIN), form.x());
    EXPECT_EQ(ini.ReadInteger("form", "top", INT_MIN), form.y());
    EXPECT_TRUE(ReadAll(m_install->IniPath()).contains("; operator's note"));

    TSettingsFile(m_install->IniPath()).WriteInteger("form", "width", 1);
    form.close();
    EXPECT_EQ(TSettingsFile(m_install->IniPath()).ReadInteger("form", "width", 0), 520) << "written at close";

    // The next start, with the same settings file.
    EXPECT_EQ(Restart().size(), QSize(520, 240));
}

// Start, close, start, close: the geometry written is the geometry restored, so
// nothing drifts and a geometry that did not change is not written at all; the
// operator's file keeps every other byte.
TEST_F(Window, StartAndCloseKeepTheGeometryAndTheFile)
{
    const QByteArray operatorFile = "; operator's note\r\n[orion]\r\n;password=old-one\r\n[terminal]\r\n"
                                    "short_name=Морвен\r\n";
    Build();
    Release();
    m_install->WriteFile(QStringLiteral("pass-gateway.ini"), operatorFile);

    QByteArray afterFirst;
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE(run);
        Restart();
        m_form->show();
        ProcessEvents();
        m_form->close();
        ProcessEvents();
        const QByteArray now = ReadAll(m_install->IniPath());
        if (run == 0) {
            // The first close adds the section; nothing else changes.
            ASSERT_TRUE(now.startsWith(operatorFile)) << now.toStdString();
            const TSettingsFile ini(m_install->IniPath());
            EXPECT_EQ(ini.ReadInteger("form", "left", INT_MIN), m_form->x());
            EXPECT_EQ(ini.ReadInteger("form", "top", INT_MIN), m_form->y());
            EXPECT_EQ(ini.ReadInteger("form", "width", 0), 640);
            afterFirst = now;
        } else {
            EXPECT_EQ(now, afterFirst) << "a restored geometry is written back unchanged, or not at all";
        }
    }

    // A stored position is where the window comes back, start after start, also
    // after a run that ended without a close (showing the window alone must not
    // write a position off by the frame margin).
    m_install->WriteFile(QStringLiteral("pass-gateway.ini"),
        operatorFile + "[form]\r\nleft=40\r\ntop=50\r\nwidth=500\r\nheight=300\r\n");
    ::usleep(20000); // a rewrite would show in the modification time
    struct stat before { };
    ASSERT_EQ(::stat(QFile::encodeName(m_install->IniPath()).constData(), &before), 0);
    for (const bool closed : { false, true, false }) {
        SCOPED_TRACE(closed ? "closed" : "not closed");
        Restart();
        m_form->show();
        ProcessEvents();
        EXPECT_EQ(m_form->pos(), QPoint(40, 50));
        EXPECT_EQ(m_form->size(), QSize(500, 300));
        if (closed) {
            m_form->close();
            ProcessEvents();
        }
    }
    struct stat after { };
    ASSERT_EQ(::stat(QFile::encodeName(m_install->IniPath()).constData(), &after), 0);
    EXPECT_TRUE(after.st_ino == before.st_ino && after.st_mtim.tv_sec == before.st_mtim.tv_sec
        && after.st_mtim.tv_nsec == before.st_mtim.tv_nsec)
        << "the file was rewritten";
}

// The error of a handler (here: the settings file cannot be written on resize)
// goes to the one error window and to the log; the window goes on. A second
// error replaces the text of the same window.
TEST_F(Window, WriteErrorOnResizeReachesTheErrorDisplay)
{
    TMainForm& form = Build(QStringLiteral("[terminal]\nshort_name=Морвен\n"));
    form.show();
    ProcessEvents();
    ASSERT_EQ(UnhandledErrorWindow(), nullptr);
    TLogCapture capture(*m_gateway->LogManager());

    {
        TReadOnlyFile readOnly(m_install->IniPath());
        form.resize(600, 200);
        ProcessEvents();
    }
    const auto lines = capture.Lines();
    ASSERT_EQ(lines.size(), 1) << capture.Texts().join(u'\n').toStdString();
    EXPECT_TRUE(lines[0].Text.startsWith(QStringLiteral("Необработанная ошибка - "))) << lines[0].Text.toStdString();
    EXPECT_TRUE(lines[0].Text.endsWith(QStringLiteral(" (EIniFileException)"))) << lines[0].Text.toStdString();
    EXPECT_TRUE(lines[0].Attention);
    QMessageBox* box = UnhandledErrorWindow();
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(box->isVisible());
    EXPECT_FALSE(box->isModal());
    EXPECT_EQ(QStringLiteral("Необработанная ошибка - ") + box->text(), lines[0].Text);
    EXPECT_TRUE(form.isVisible());

    QTimer::singleShot(0, &form, [] { throw std::runtime_error("второй сбой"); });
    ProcessEvents();
    EXPECT_EQ(UnhandledErrorWindow(), box) << "one window, its text replaced";
    EXPECT_TRUE(box->text().startsWith(QStringLiteral("второй сбой"))) << box->text().toStdString();
    int boxes = 0;
    for (QWidget* w : QApplication::topLevelWidgets())
        boxes += qobject_cast<QMessageBox*>(w) && w->isVisible();
    EXPECT_EQ(boxes, 1);
    EXPECT_EQ(capture.Lines().size(), 2);
}

// The window shows what its core reports: the connection label, "Открыть..."
// once logged in, and the outcome of a manual open that ran on the core's thread.
TEST_F(Window, ShowsTheCoreAndSendsItTheManualOpen)
{
    TStandinProcess standin(STANDIN_USER);
    ASSERT_TRUE(standin.IsRunning());
    TMainForm& form = Build(Settings(standin.WsdlUrl()));
    m_gateway->Start();
    ASSERT_TRUE(WaitUntil([&] { return form.Label1->text() == QStringLiteral("Подключено"); }, 20000))
        << form.Label1->text().toStdString();
    EXPECT_TRUE(form.OpenButton->isEnabled());

    const QString good = WorkPath("good.xml");
    QFile::copy(SourcePath(QStringLiteral("samples/requests/entrepreneur_car.xml")), good);
    const QString bad = WorkPath("bad.xml");
    QFile f(bad);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("<Zayavka><Visitors>");
    f.close();

    const struct {
        const char* name;
        QString chosen;
        QString label;
    } cases[] = {
        { "registered", good, QStringLiteral("OK") },
        { "unreadable request", bad, QStringLiteral("ERROR") },
        { "cancelled", QString(), QString() },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        form.Label1->setText(QStringLiteral("before"));
        QStringList filters;
        SetRequestFileChooserForTesting([&](QFileDialog* dialog) {
            EXPECT_EQ(form.Label1->text(), QString()) << "emptied before the dialog";
            filters = dialog->nameFilters();
            return c.chosen;
        });
        form.OpenButton->click();
        EXPECT_EQ(filters, QStringList { QStringLiteral("Файлы XML (*.xml)") });
        if (!c.chosen.isEmpty()) {
            EXPECT_TRUE(WaitUntil([&] { return !form.Label1->text().isEmpty(); }, 20000));
        } else {
            ProcessEvents();
        }
        EXPECT_EQ(form.Label1->text(), c.label);
        EXPECT_TRUE(c.chosen.isEmpty() || QFileInfo::exists(c.chosen)) << "the chosen file stays";
    }
    // Both attempts are in the table, newest on top, with the verdicts their lines give.
    ASSERT_TRUE(WaitUntil([&] { return form.RequestsTable->rowCount() == 2; }, 5000));
    const QStringList registered { QStringLiteral("открыта вручную ") + QDir::toNativeSeparators(good),
        QStringLiteral("ЗП-2024-000509"), QStringLiteral("1"),
        QStringLiteral("зарегистрирована (1 новых, 0 найдено)") };
    for (int column = 1; column < 5; ++column)
        EXPECT_EQ(form.RequestsTable->item(1, column)->text(), registered[column - 1]) << column;
    EXPECT_EQ(form.RequestsTable->item(0, 4)->text(), QStringLiteral("отклонена - Ошибка загрузки данных из XML"));
}

// What Qt's tool tip shows for a tool tip text: markup rendered when the text looks like markup.
QString ShownToolTip(const QString& tip)
{
    if (!Qt::mightBeRichText(tip))
        return tip;
    QTextDocument document;
    document.setHtml(tip);
    return document.toPlainText();
}

// A request number and a file name that look like markup stay text in the
// cells and in their tool tips: no picture is loaded, no tag is rendered.
TEST_F(Window, RequestTextsThatLookLikeMarkupStayText)
{
    TStandinProcess standin(STANDIN_USER);
    ASSERT_TRUE(standin.IsRunning());
    TMainForm& form = Build(Settings(standin.WsdlUrl()));
    m_gateway->Start();
    ASSERT_TRUE(WaitUntil([&] { return form.OpenButton->isEnabled(); }, 20000)) << form.Label1->text().toStdString();

    QFile sample(SourcePath(QStringLiteral("samples/requests/entrepreneur_car.xml")));
    ASSERT_TRUE(sample.open(QIODevice::ReadOnly));
    QByteArray xml = sample.readAll();
    xml.replace("<AppNo>ЗП-2024-000509</AppNo>", "<AppNo>&lt;img src=\"x\"&gt;</AppNo>");
    const QString path = WorkPath(QStringLiteral("<i>request.xml"));
    QFile request(path);
    ASSERT_TRUE(request.open(QIODevice::WriteOnly));
    request.write(xml);
    request.close();
    SetRequestFileChooserForTesting([&](QFileDialog*) { return path; });
    form.OpenButton->click();
    ASSERT_TRUE(WaitUntil([&] { return form.RequestsTable->rowCount() == 1; }, 20000));

    EXPECT_EQ(form.RequestsTable->item(0, 2)->text(), QStringLiteral("<img src=\"x\">"));
    EXPECT_EQ(
        form.RequestsTable->item(0, 1)->text(), QStringLiteral("открыта вручную ") + QDir::toNativeSeparators(path));
    for (int column = 0; column < form.RequestsTable->columnCount(); ++column) {
        const QTableWidgetItem* item = form.RequestsTable->item(0, column);
        EXPECT_EQ(ShownToolTip(item->toolTip()).toStdString(), item->text().toStdString()) << column;
        EXPECT_FALSE(item->toolTip().contains(QStringLiteral("<img"))) << column;
    }
}

// A request of the inbox without a verdict shows its attempt and when it is tried again.
TEST_F(Window, WaitingRequestShowsItsAttemptAndNextTry)
{
    // Only the request with a car asks for the car list: it never gets a verdict.
    TStandinProcess standin(STANDIN_USER + QStringList { QStringLiteral("--fault"), QStringLiteral("GetCars=500") });
    ASSERT_TRUE(standin.IsRunning());
    TMainForm& form = Build(Settings(standin.WsdlUrl()));
    QFile::copy(SourcePath(QStringLiteral("samples/requests/entrepreneur_car.xml")), WorkPath("in/car.xml"));
    form.show();
    m_gateway->Start();
    static const QRegularExpression waiting(
        QStringLiteral("^не обработана, попытка 1 - .*, повтор в \\d\\d:\\d\\d:\\d\\d$"));
    const auto verdict = [&] {
        const QTableWidgetItem* item = form.RequestsTable->rowCount() > 0 ? form.RequestsTable->item(0, 4) : nullptr;
        return item ? item->text() : QString();
    };
    EXPECT_TRUE(WaitUntil([&] { return waiting.match(verdict()).hasMatch(); }, 20000)) << verdict().toStdString();
    EXPECT_EQ(form.RequestsTable->item(0, 1)->text(), QStringLiteral("car.xml"));
}

// While the server holds a call, the window still paints and answers: the file
// dialog opens at once.
TEST_F(Window, StaysResponsiveWhileAServerCallStalls)
{
    TStandinProcess standin(STANDIN_USER + QStringList { QStringLiteral("--stall"), QStringLiteral("AddPerson") });
    ASSERT_TRUE(standin.IsRunning());
    TMainForm& form = Build(Settings(standin.WsdlUrl()));
    QFile::copy(SourcePath(QStringLiteral("samples/requests/entrepreneur_car.xml")), WorkPath("in/a.xml"));
    form.show();
    m_gateway->Start();
    ASSERT_TRUE(WaitUntil([&] { return standin.Calls().contains(QStringLiteral("AddPerson")); }, 20000));
    ASSERT_TRUE(form.OpenButton->isEnabled());

    QElapsedTimer clock;
    clock.start();
    form.repaint();
    EXPECT_LT(clock.elapsed(), 1000) << "painted";
    // The real dialog: once it is on screen, the time is taken and it is cancelled.
    clock.restart();
    qint64 dialogAfter = -1;
    QTimer watcher;
    QObject::connect(&watcher, &QTimer::timeout, [&] {
        if (form.OpenDialog->isVisible()) {
            dialogAfter = clock.elapsed();
            form.OpenDialog->reject();
        }
    });
    watcher.start(10);
    QTimer::singleShot(5000, form.OpenDialog, &QFileDialog::reject); // never left open
    form.OpenButton->click();
    watcher.stop();
    EXPECT_GE(dialogAfter, 0) << "the dialog was shown";
    EXPECT_LT(dialogAfter, 1000) << "the dialog opened";
    EXPECT_TRUE(QFileInfo::exists(WorkPath("in/a.xml"))) << "the request is still in hand";
}

} // namespace

#include "window_test.moc"
