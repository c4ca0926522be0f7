#include "app/main_form.h"
#include "app/error_display.h"

#include "app/init_thread.h"
#include "app/open_request_dialog.h"
#include "app/signal_stop.h"
#include "common/log_manager.h"
#include "common/zayavka.h"
#include "intake/inbox_scanner.h"
#include "intake/mailbox_intake.h"
#include "orion/orion.h"
#include "platform/app_paths.h"
#include "platform/settings_file.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QResizeEvent>
#include <QTimer>
#include <QUrl>

#include <climits>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <unistd.h>

TMainForm* MainForm = nullptr;
TLogManager* LogManager = nullptr;
TOrion* Orion = nullptr;
QString IniFileName;
QString TerminalShortName;

namespace
{

// A timer runs with a positive period only: a zero period would fire on every
// pass of the message loop. Periods beyond the timer's range are cut to it.
void ArmTimer(QTimer* timer, qint64 periodMs)
{
    if (periodMs <= 0) {
        timer->stop();
        return;
    }
    timer->start(int(qMin<qint64>(periodMs, INT_MAX)));
}

// The adapter with a hook where each request's execution returns, for the status line.
class TWatchedOrion final : public TOrion
{
public:
    using TOrion::TOrion;
    TRequestResult Execute(TZayavka* zayavka) override
    {
        const TRequestResult result = TOrion::Execute(zayavka);
        // A request without a verdict is not handled yet.
        if (Executed && result.HasVerdict())
            Executed(zayavka ? int(zayavka->Visitors.size()) : 0, result.IsDone());
        return result;
    }
    std::function<void(int visitors, bool success)> Executed;
};

// Request files in the inbox, counted as the folder intake finds them (links not followed).
int CountRequestFiles(const QString& folder)
{
    namespace fs = std::filesystem;
    int count = 0;
    std::error_code ec;
    fs::recursive_directory_iterator it(fs::path(QFile::encodeName(folder).toStdString()), ec);
    for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
        std::error_code statError;
        if (fs::is_regular_file(it->symlink_status(statError)) && !statError
            && QString::fromStdString(it->path().extension().string())
                    .compare(QStringLiteral(".xml"), Qt::CaseInsensitive)
                == 0)
            ++count;
    }
    return count;
}

// How long a stop waits for a log-in in progress; its calls are bounded in time themselves.
constexpr int LOGIN_WAIT_ON_STOP_MS = 15000;

QTimer* NewTimer(QObject* owner)
{
    auto* timer = new QTimer(owner);
    timer->setInterval(1000);
    return timer;
}

} // namespace

TMainForm::TMainForm(QWidget* owner)
    : QWidget(owner)
{
    // The application object's reference to its main window is set before the window is built.
    MainForm = this;

    // The window as designed: buttons, labels, the file dialog and the four timers.
    resize(384, 120);
    OpenButton = new QPushButton(QStringLiteral("Открыть..."), this);
    OpenButton->setGeometry(16, 16, 105, 22);
    Label1 = new QLabel(QStringLiteral("Label1"), this);
    Label1->setGeometry(16, 48, 217, 17);
    StatusLabel = new QLabel(this);
    StatusLabel->setGeometry(16, 80, 352, 17);
    OpenLogButton = new QPushButton(QStringLiteral("Открыть лог"), this);
    OpenLogButton->setGeometry(128, 16, 105, 22);
    OpenDialog = new QFileDialog(this);
    InitTimer = NewTimer(this);
    ExtendTokenExpirationTimer = NewTimer(this);
    ImapTimer = NewTimer(this);
    FileReadTimer = NewTimer(this);
    connect(OpenButton, &QPushButton::clicked, this, &TMainForm::OpenButtonClick);
    connect(OpenLogButton, &QPushButton::clicked, this, &TMainForm::OpenLogButtonClick);
    connect(InitTimer, &QTimer::timeout, this, &TMainForm::InitTimerTimer);
    connect(ExtendTokenExpirationTimer, &QTimer::timeout, this, &TMainForm::ExtendTokenExpirationTimerTimer);
    connect(ImapTimer, &QTimer::timeout, this, &TMainForm::ImapTimerTimer);
    connect(FileReadTimer, &QTimer::timeout, this, &TMainForm::FileReadTimerTimer);
    // After the intake handlers above: the line shows what their tick did.
    connect(FileReadTimer, &QTimer::timeout, this, &TMainForm::UpdateStatusLine);
    connect(ImapTimer, &QTimer::timeout, this, &TMainForm::UpdateStatusLine);

    // The log manager first: everything after it may log.
    LogManager = new TLogManager();
    // The log knows no desktop and the error display no window: both are wired here.
    LogManager->SetFileOpener(
        [](const QString& fileName) { QDesktopServices::openUrl(QUrl::fromLocalFile(fileName)); });
    SetUnhandledErrorLog([](const QString& line) {
        if (LogManager)
            LogManager->WriteToLog(line, true);
    });
    // Not ready until the log-in succeeds.
    ReadyToWork = false;

    {
        // The settings file beside the executable.
        IniFileName = SettingsFileName();
        const TSettingsFile ini(IniFileName);
        // The mailbox intake: on or off, and its polling interval.
        UseIMAP = ini.ReadBool(QStringLiteral("imap"), QStringLiteral("enabled"), false);
        if (UseIMAP)
            ArmTimer(ImapTimer, qint64(ini.ReadInteger(QStringLiteral("imap"), QStringLiteral("interval"), 60)) * 1000);
        else
            ImapTimer->stop();

        // The inbox folder, created when missing (one level only); a missing folder is reported by the folder intake on
        // each tick.
        InPath = ini.ReadString(
            QStringLiteral("settings"), QStringLiteral("path"), QDir::currentPath() + QStringLiteral("/in"));
        if (!QFileInfo(InPath).isDir())
            QDir().mkdir(InPath);

        // The stored window geometry; without a stored position the window manager places the window.
        // move() places the frame, as x() and y() report it when the geometry is saved.
        const QString form = QStringLiteral("form");
        if (ini.HasKey(form, QStringLiteral("left")) || ini.HasKey(form, QStringLiteral("top")))
            move(ini.ReadInteger(form, QStringLiteral("left"), x()), ini.ReadInteger(form, QStringLiteral("top"), y()));
        resize(ini.ReadInteger(form, QStringLiteral("width"), width()),
            ini.ReadInteger(form, QStringLiteral("height"), height()));

        // Saving of request files, the terminal's name in the title, the log-in retry delay.
        NeedToSaveFiles = ini.ReadBool(QStringLiteral("settings"), QStringLiteral("need_to_save_files"), true);
        TerminalShortName
            = ini.ReadString(QStringLiteral("terminal"), QStringLiteral("short_name"), QStringLiteral("Морвен"));
        setWindowTitle(QStringLiteral("Orion SOAP API - ") + TerminalShortName);
        m_firstLogInDelayMs
            = qBound(1, ini.ReadInteger(QStringLiteral("orion"), QStringLiteral("login_retry_delay"), 30), 3600) * 1000;
        m_logInDelayMs = m_firstLogInDelayMs;
    }
    // The folder for saved requests and attachments; not created here.
    DataPath = QDir::currentPath() + QStringLiteral("/data");

    // The access-control adapter, reporting each executed request to the status line.
    auto* orion = new TWatchedOrion(LogManager);
    // The adapter outlives the window.
    orion->Executed = [form = QPointer<TMainForm>(this)](int visitors, bool success) {
        if (!form)
            return;
        form->Status.Executed(visitors, success);
        form->UpdateStatusLine();
    };
    Orion = orion;
    // The mailbox client's settings are read only when the intake is on.
    if (UseIMAP) {
        MailboxIntake = std::make_unique<TMailboxIntake>(LogManager, Orion, DataPath, NeedToSaveFiles);
        MailboxIntake->RetryPath = InPath;
        MailboxIntake->StatePath = Orion->DataPath + QStringLiteral("/imap-unfetched.txt");
    }

    // The first log-in attempt: fires as soon as the message loop runs.
    InitTimer->start(1);
    // The connection line starts empty; "Открыть..." stays off until the log-in.
    Label1->setText(QString());
    OpenButton->setEnabled(false);

    // Token renewal: the token is renewed a second early when its lifetime allows it.
    const int lifeTime = Orion->GetTokenLifeTime();
    qint64 period = qint64(lifeTime) * 1000;
    if (lifeTime > 1000)
        period -= 1000;
    m_renewalPeriodMs = period;
    ArmTimer(ExtendTokenExpirationTimer, period);

    // The inbox folder is scanned every second.
    FileReadTimer->start(1000);
}

TMainForm::~TMainForm()
{
    if (MainForm == this)
        MainForm = nullptr;
}

void TMainForm::SaveSizeAndPosition()
{
    // While the window is being shown its frame is not placed yet: x() and y()
    // are off by the frame margin for the resize that showing sends. Only a
    // window on screen has a geometry worth keeping.
    if (!isVisible())
        return;
    // x() and y() are the frame's position, which is what move() takes at the
    // next start. The file is not touched when it holds these numbers already.
    TSettingsFile(IniFileName)
        .WriteIntegers(QStringLiteral("form"),
            { { QStringLiteral("width"), width() }, { QStringLiteral("height"), height() },
                { QStringLiteral("left"), x() }, { QStringLiteral("top"), y() } });
}

void TMainForm::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    FormResize();
}

void TMainForm::closeEvent(QCloseEvent* event)
{
    QWidget::closeEvent(event);
    FormClose();
}

// A write error is not caught here: it reaches the message loop's error display.
void TMainForm::FormResize()
{
    SaveSizeAndPosition();
}

void TMainForm::FormClose()
{
    SaveSizeAndPosition();
}

void TMainForm::OpenLogButtonClick()
{
    LogManager->OpenLogFile();
}

void TMainForm::InitTimerTimer()
{
    InitTimer->stop();
    Label1->setText(QStringLiteral("Идет подключение к серверу..."));
    auto* thread = new TInitThread(true);
    thread->Orion = ::Orion;
    // Queued with the window as context: the outcome is shown on the main
    // thread, and Qt drops it when the window is destroyed first.
    connect(thread, &TInitThread::AuthFinished, this, &TMainForm::LogInFinished, Qt::QueuedConnection);
    InitThread = thread;
    thread->Start();
}

int TMainForm::NextLogInDelayMs()
{
    const int delay = m_logInDelayMs;
    m_logInDelayMs = qMin(m_logInDelayMs * 2, qMax(300000, m_firstLogInDelayMs));
    return delay;
}

void TMainForm::LogInFinished(bool success)
{
    if (success) {
        m_logInDelayMs = m_firstLogInDelayMs;
        Label1->setText(QStringLiteral("Подключено"));
        ReadyToWork = true;
        OpenButton->setEnabled(ReadyToWork);
        return;
    }
    // Nobody is there to restart the gateway: the log-in is tried again.
    Label1->setText(QStringLiteral("Ошибка подключения"));
    const int delay = NextLogInDelayMs();
    LogManager->WriteToLog(QStringLiteral("Повторная попытка подключения к СКУД через %1 с").arg(delay / 1000), false);
    InitTimer->start(delay);
}

bool TMainForm::IntakesMayRun() const
{
    return ReadyToWork && Orion && Orion->TokenGood();
}

void TMainForm::StartTokenRetry()
{
    if (!m_tokenRetrying) {
        m_tokenRetrying = true;
        m_logInDelayMs = m_firstLogInDelayMs;
        Label1->setText(QStringLiteral("Ошибка подключения"));
    }
    const int delay = NextLogInDelayMs();
    LogManager->WriteToLog(QStringLiteral("Повторная попытка подключения к СКУД через %1 с").arg(delay / 1000), false);
    ExtendTokenExpirationTimer->start(delay);
}

void TMainForm::ExtendTokenExpirationTimerTimer()
{
    // No token yet, and the adapter is the log-in thread's meanwhile.
    if (InitThread && InitThread->isRunning())
        return;
    if (!ReadyToWork)
        return;
    if (m_tokenRetrying)
        Label1->setText(QStringLiteral("Идет подключение к серверу..."));
    bool renewed = Orion->ExtendTokenExpiration();
    if (!renewed) {
        LogManager->WriteToLog(QStringLiteral("Авторизуемся заново"), false);
        renewed = Orion->Auth();
    }
    if (renewed && Orion->TokenGood()) {
        if (m_tokenRetrying) {
            m_tokenRetrying = false;
            m_logInDelayMs = m_firstLogInDelayMs;
            Label1->setText(QStringLiteral("Подключено"));
            ArmTimer(ExtendTokenExpirationTimer, m_renewalPeriodMs);
        }
        return;
    }
    // The renewal and a new log-in failed: never give up, try again on the log-in schedule.
    StartTokenRetry();
}

void TMainForm::ImapTimerTimer()
{
    // Window messages run between mails (other timers, clicks); the intake's busy flag keeps ticks from nesting.
    if (MailboxIntake) {
        if (ReadyToWork && !IntakesMayRun() && !m_tokenRetrying)
            StartTokenRetry();
        MailboxIntake->Tick(IntakesMayRun());
    }
}

void TMainForm::FileReadTimerTimer()
{
    if (!ReadyToWork)
        return;
    // A request refused for its token, with the new log-in failed too: the
    // files wait while the token upkeep tries again.
    if (!IntakesMayRun()) {
        if (!m_tokenRetrying)
            StartTokenRetry();
        return;
    }
    if (!InboxScanner) {
        InboxScanner = std::make_unique<TInboxScanner>(LogManager, Orion, InPath);
        const TSettingsFile ini(IniFileName);
        const QString settings = QStringLiteral("settings");
        bool ok = false;
        const double hours
            = ini.ReadString(settings, QStringLiteral("retry_hours"), QStringLiteral("24")).trimmed().toDouble(&ok);
        InboxScanner->RetryHours = ok && hours >= 0 ? hours : 24;
        InboxScanner->SetFailedPath(ini.ReadString(settings, QStringLiteral("failed_path"), QString()));
    }
    InboxScanner->Tick();
    // The next tick counts from now: a long tick would otherwise leave this
    // timer overdue first in line again, ahead of the token renewal and the mailbox.
    FileReadTimer->start();
}

void TMainForm::OpenButtonClick()
{
    // The cleared label is painted before the dialog opens; timers may run here.
    Label1->setText(QString());
    QCoreApplication::processEvents();

    const QString path = ChooseRequestFile(OpenDialog);
    if (path.isEmpty())
        return;
    // The chosen file stays where it is: choosing it again registers it again.
    const auto zayavka = std::make_unique<TZayavka>(LogManager);
    bool ok = false;
    if (zayavka->LoadFromFile(path, true)) {
        const TRequestResult result = Orion->Execute(zayavka.get());
        ok = result.IsDone();
        // No verdict: the operator sees the error as an unhandled one.
        if (result.IsRetry())
            LogManager->WriteToLog(QStringLiteral("Необработанная ошибка - ") + result.Error(), true);
    }
    Label1->setText(ok ? QStringLiteral("OK") : QStringLiteral("ERROR"));
}

void TMainForm::UpdateStatusLine()
{
    // The folder intake knows its files once it runs; before that the folder is counted.
    if (InboxScanner) {
        Status.Waiting = InboxScanner->WaitingCount();
        Status.BackingOff = InboxScanner->BackingOffCount();
    } else {
        Status.Waiting = CountRequestFiles(InPath);
    }
    Status.LastAttentionLine = LogManager->LastAttentionLine();
    const QString text = Status.Text();
    if (StatusLabel->text() != text) {
        StatusLabel->setText(text);
        StatusLabel->setToolTip(Status.LastAttentionLine);
    }
}

void TMainForm::StopOnSignal(int signalNumber)
{
    // The intakes run on this thread, so the request in hand has finished by
    // now (a mailbox tick may still be running; FinishStop waits for it).
    for (QTimer* timer : { InitTimer, ExtendTokenExpirationTimer, ImapTimer, FileReadTimer })
        timer->stop();
    LogManager->WriteToLog(QStringLiteral("Получен сигнал завершения работы (") + TSignalStop::SignalName(signalNumber)
            + QStringLiteral("), работа программы завершается"),
        false);
    FinishStop();
}

void TMainForm::FinishStop()
{
    // The mailbox intake lets window messages run between mails: its tick ends first.
    if (MailboxIntake && MailboxIntake->Busy()) {
        QTimer::singleShot(100, this, &TMainForm::FinishStop);
        return;
    }
    // The log-in thread uses the adapter and the log; the process may not end under it.
    const bool loginLeft
        = InitThread && InitThread->isRunning() && !InitThread->wait(QDeadlineTimer(LOGIN_WAIT_ON_STOP_MS));
    close(); // the close handling, as when the operator closes the window
    if (loginLeft) {
        // Every log line is already in the file; nothing else is pending.
        std::fflush(nullptr);
        _exit(0);
    }
    QCoreApplication::quit();
}
