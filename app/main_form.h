#pragma once

#include "app/status_line.h"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <memory>

class QCloseEvent;
class QFileDialog;
class QLabel;
class QPushButton;
class QResizeEvent;
class QTimer;
class TInboxScanner;
class TMailboxIntake;
class TInitThread;
class TLogManager;
class TOrion;

// The gateway's one window: two buttons, a status label and the four timers
// the gateway runs from. Its construction reads the window's settings,
// creates the log manager and the adapter, and arms the timers.
class TMainForm : public QWidget
{
    Q_OBJECT
public:
    explicit TMainForm(QWidget* owner = nullptr);
    ~TMainForm() override;

    QPushButton* OpenButton = nullptr;
    QLabel* Label1 = nullptr;
    // The work done since start, in one line under Label1.
    QLabel* StatusLabel = nullptr;
    TStatusLine Status;
    QPushButton* OpenLogButton = nullptr;
    QFileDialog* OpenDialog = nullptr;
    QTimer* InitTimer = nullptr;
    QTimer* ExtendTokenExpirationTimer = nullptr;
    QTimer* ImapTimer = nullptr;
    QTimer* FileReadTimer = nullptr;
    bool UseIMAP = false;
    bool ReadyToWork = false;
    bool NeedToSaveFiles = true;
    QString InPath;
    QString DataPath;
    // The log-in thread while it runs (it deletes itself when done).
    QPointer<TInitThread> InitThread;
    // The inbox-folder intake, made on its first tick.
    std::unique_ptr<TInboxScanner> InboxScanner;
    // The mailbox intake, made at start when [imap] enabled is on.
    std::unique_ptr<TMailboxIntake> MailboxIntake;

public Q_SLOTS:
    void InitTimerTimer();
    void ExtendTokenExpirationTimerTimer();
    // Mailbox intake.
    void ImapTimerTimer();
    void FileReadTimerTimer();
    void OpenButtonClick();
    void OpenLogButtonClick();
    // A stop signal: no new work starts, the window closes as at a normal
    // close, and the message loop ends with status 0.
    void StopOnSignal(int signalNumber);
    // Shows the current counters; run after each intake tick and request.
    void UpdateStatusLine();

public:
    // Outcome of a log-in thread: a failed one is tried again after a growing
    // delay ([orion] login_retry_delay, 30 s, doubling up to 5 minutes).
    void LogInFinished(bool success);
    // The intakes take requests only with a token the server took.
    bool IntakesMayRun() const;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    // The delay before the next log-in try, and the one after it doubled.
    int NextLogInDelayMs();
    // Token upkeep failed (renewal and a new log-in): the renewal timer runs on the log-in schedule.
    void StartTokenRetry();

    int m_firstLogInDelayMs = 30000;
    int m_logInDelayMs = 30000;
    qint64 m_renewalPeriodMs = 0;
    bool m_tokenRetrying = false;

    void FormResize();
    void FormClose();
    void SaveSizeAndPosition();
    void FinishStop();
};

// Process-wide objects, set during start-up; the log manager and the adapter
// live until the process ends.
extern TMainForm* MainForm;
extern TLogManager* LogManager;
extern TOrion* Orion;
extern QString IniFileName;
extern QString TerminalShortName;
