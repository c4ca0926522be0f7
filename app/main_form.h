#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QWidget>

class QCloseEvent;
class QTimer;
class QFileDialog;
class QLabel;
class QPushButton;
class QResizeEvent;
class QTableWidget;
class TGateway;

// The gateway's one window, a view of the core: two buttons, the connection
// label, the status line and the table of the last requests. It shows what the core reports and sends it the
// operator's commands; no request handling and no network call runs here. Its
// own concerns are its widgets, the file dialog and its geometry, which it
// keeps in [form] of the settings file.
class TMainForm : public QWidget
{
    Q_OBJECT
public:
    explicit TMainForm(TGateway& gateway, QWidget* owner = nullptr);
    ~TMainForm() override;

    QPushButton* OpenButton = nullptr;
    QLabel* Label1 = nullptr;
    // The work done since start, in one line under Label1.
    QLabel* StatusLabel = nullptr;
    // The last requests, newest first: time, source, number, visitors, verdict.
    QTableWidget* RequestsTable = nullptr;
    QPushButton* OpenLogButton = nullptr;
    QFileDialog* OpenDialog = nullptr;

public Q_SLOTS:
    void OpenButtonClick();
    void OpenLogButtonClick();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void ShowConnection(bool readyToWork, const QString& label);
    void ShowStatus(const QString& text, const QString& tooltip);
    void ShowOpenResult(bool ok);
    void ShowRequest(
        const QString& time, const QString& source, const QString& appNo, int visitors, const QString& verdict);
    void ShowNextTry(const QString& source, const QString& nextTry);
    void RestoreSizeAndPosition();
    void SaveSizeAndPosition();
    void ScheduleRefresh();
    void Refresh();
    void InsertPendingRows();

    TGateway& m_gateway;
    // What the core reported since the last refresh: the table and the status
    // line take it a few times a second, not once per request.
    QTimer* m_refreshTimer = nullptr;
    QList<QStringList> m_pendingRows; // oldest first
    bool m_statusPending = false;
    QString m_pendingStatus;
    QString m_pendingStatusTip;
};
