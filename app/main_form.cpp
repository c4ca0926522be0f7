#include "app/main_form.h"

#include "app/error_display.h"
#include "app/form_settings.h"
#include "app/open_request_dialog.h"
#include "common/gateway_settings.h"
#include "common/log_manager.h"
#include "common/text.h"
#include "core/gateway.h"
#include "platform/app_paths.h"
#include "platform/settings_file.h"

#include <QCloseEvent>
#include <QDesktopServices>
#include <QFileDialog>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QResizeEvent>
#include <QTableWidget>
#include <QTextDocument>
#include <QTimer>
#include <QUrl>

#include <utility>

namespace
{

// The table keeps the last requests only (the journal keeps them all).
constexpr int KEPT_ROWS = 100;
// A backlog reports hundreds of requests a second: the window shows them in batches.
constexpr int REFRESH_MS = 250;
constexpr int SOURCE_COLUMN = 1, VERDICT_COLUMN = 4;
// Of a verdict, the part that tells when a waiting request is tried again.
const QString NEXT_TRY = QStringLiteral(", повтор в ");

QString WithNextTry(QString verdict, const QString& nextTry)
{
    // A file that failed before being read keeps the row of its last read attempt.
    if (const qsizetype at = verdict.indexOf(NEXT_TRY); at >= 0)
        verdict.truncate(at);
    return verdict + NEXT_TRY + nextTry;
}

// Texts from requests and servers, cleaned for showing. A tool tip has no
// plain-text mode: Qt renders one as markup when it looks like markup, so such
// a text goes escaped and keeps its line as it stands.
QString PlainToolTip(const QString& text)
{
    const QString plain = PrintableText(text);
    return Qt::mightBeRichText(plain)
        ? QStringLiteral("<p style=\"white-space:pre-wrap\">%1</p>").arg(plain.toHtmlEscaped())
        : plain;
}

// A table cell shows its text plainly; its tool tip must do the same.
void SetCellText(QTableWidgetItem* item, const QString& text)
{
    item->setText(PrintableText(text));
    item->setToolTip(PlainToolTip(text));
}

} // namespace

TMainForm::TMainForm(TGateway& gateway, QWidget* owner)
    : QWidget(owner)
    , m_gateway(gateway)
{
    // The window as designed: buttons, labels and the file dialog; wide enough
    // by default for the table's columns to be read without scrolling.
    resize(640, 320);
    OpenButton = new QPushButton(QStringLiteral("Открыть..."), this);
    OpenButton->setGeometry(16, 16, 105, 22);
    Label1 = new QLabel(QString(), this);
    Label1->setGeometry(16, 48, 217, 17);
    StatusLabel = new QLabel(this);
    StatusLabel->setGeometry(16, 80, 608, 17);
    // Texts from requests and servers reach these labels: never read as markup.
    Label1->setTextFormat(Qt::PlainText);
    StatusLabel->setTextFormat(Qt::PlainText);
    RequestsTable = new QTableWidget(0, 5, this);
    RequestsTable->setGeometry(16, 104, 608, 200);
    RequestsTable->setHorizontalHeaderLabels({ QStringLiteral("Время"), QStringLiteral("Источник"),
        QStringLiteral("Заявка"), QStringLiteral("Посетителей"), QStringLiteral("Итог") });
    RequestsTable->verticalHeader()->hide();
    RequestsTable->horizontalHeader()->setStretchLastSection(true);
    const int columnWidths[] = { 64, 170, 130, 90 }; // the verdict takes the rest
    for (int column = 0; column < 4; ++column)
        RequestsTable->setColumnWidth(column, columnWidths[column]);
    RequestsTable->setEditTriggers(QAbstractItemView::NoEditTriggers);
    RequestsTable->setSelectionBehavior(QAbstractItemView::SelectRows);
    OpenLogButton = new QPushButton(QStringLiteral("Открыть лог"), this);
    OpenLogButton->setGeometry(128, 16, 105, 22);
    OpenDialog = new QFileDialog(this);
    // "Открыть..." stays off until the first log-in.
    OpenButton->setEnabled(false);
    connect(OpenButton, &QPushButton::clicked, this, &TMainForm::OpenButtonClick);
    connect(OpenLogButton, &QPushButton::clicked, this, &TMainForm::OpenLogButtonClick);
    m_refreshTimer = new QTimer(this);
    m_refreshTimer->setSingleShot(true);
    m_refreshTimer->setInterval(REFRESH_MS);
    connect(m_refreshTimer, &QTimer::timeout, this, &TMainForm::Refresh);

    // The core reports from its own thread: queued, with this window as context.
    connect(&m_gateway, &TGateway::ConnectionChanged, this, &TMainForm::ShowConnection);
    connect(&m_gateway, &TGateway::StatusChanged, this, &TMainForm::ShowStatus);
    connect(&m_gateway, &TGateway::OpenFinished, this, &TMainForm::ShowOpenResult);
    connect(&m_gateway, &TGateway::RequestFinished, this, &TMainForm::ShowRequest);
    connect(&m_gateway, &TGateway::RequestWaiting, this, &TMainForm::ShowNextTry);

    // The log knows no desktop and the error display no window: both are wired here.
    TLogManager* log = m_gateway.LogManager();
    log->SetFileOpener([](const QString& fileName) { QDesktopServices::openUrl(QUrl::fromLocalFile(fileName)); });
    SetUnhandledErrorLog([log](const QString& line) { log->WriteToLog(line, true); });

    setWindowTitle(PrintableText(
        QStringLiteral("Orion SOAP API - ") + TTerminalSettings::Read(TSettingsFile(SettingsFileName())).CaptionName));
    RestoreSizeAndPosition();
}

TMainForm::~TMainForm()
{
    SetUnhandledErrorLog(nullptr);
    m_gateway.LogManager()->SetFileOpener(nullptr);
}

void TMainForm::RestoreSizeAndPosition()
{
    // Without a stored position the window manager places the window. move()
    // places the frame, as x() and y() report it when the geometry is saved.
    const TFormSettings form = TFormSettings::Read(TSettingsFile(SettingsFileName()));
    if (form.HasPosition)
        move(form.Left.value_or(x()), form.Top.value_or(y()));
    resize(form.Width.value_or(width()), form.Height.value_or(height()));
}

void TMainForm::SaveSizeAndPosition()
{
    // While the window is being shown its frame is not placed yet: x() and y()
    // are off by the frame margin for the resize that showing sends. Only a
    // window on screen has a geometry worth keeping.
    if (!isVisible())
        return;
    // The file is not touched when it holds these numbers already.
    TSettingsFile ini(SettingsFileName());
    TFormSettings::Write(ini, x(), y(), width(), height());
}

// A write error is not caught here: it reaches the message loop's error display.
void TMainForm::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // The status line takes the window's width, the table what is left below it.
    StatusLabel->setGeometry(16, 80, qMax(0, width() - 32), 17);
    RequestsTable->setGeometry(16, 104, qMax(0, width() - 32), qMax(0, height() - 120));
    SaveSizeAndPosition();
}

void TMainForm::closeEvent(QCloseEvent* event)
{
    QWidget::closeEvent(event);
    SaveSizeAndPosition();
}

void TMainForm::ShowConnection(bool readyToWork, const QString& label)
{
    Label1->setText(PrintableText(label));
    OpenButton->setEnabled(readyToWork);
}

void TMainForm::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    // A minimised window takes what it missed when it is restored.
    if (event->type() == QEvent::WindowStateChange && !isMinimized())
        Refresh();
}

void TMainForm::ShowStatus(const QString& text, const QString& tooltip)
{
    m_statusPending = true;
    m_pendingStatus = text;
    m_pendingStatusTip = tooltip;
    ScheduleRefresh();
}

void TMainForm::ShowOpenResult(bool ok)
{
    Label1->setText(ok ? QStringLiteral("OK") : QStringLiteral("ERROR"));
}

void TMainForm::ShowRequest(
    const QString& time, const QString& source, const QString& appNo, int visitors, const QString& verdict)
{
    m_pendingRows.append({ time, source, appNo, QString::number(visitors), verdict });
    if (m_pendingRows.size() > KEPT_ROWS)
        m_pendingRows.removeFirst();
    ScheduleRefresh();
}

void TMainForm::ShowNextTry(const QString& source, const QString& nextTry)
{
    // The newest row of that file is the attempt that just failed: still
    // waiting for the refresh, or already in the table.
    for (auto row = m_pendingRows.rbegin(); row != m_pendingRows.rend(); ++row) {
        if ((*row)[SOURCE_COLUMN] == source) {
            (*row)[VERDICT_COLUMN] = WithNextTry((*row)[VERDICT_COLUMN], nextTry);
            return;
        }
    }
    for (int row = 0; row < RequestsTable->rowCount(); ++row) {
        const QTableWidgetItem* from = RequestsTable->item(row, SOURCE_COLUMN);
        QTableWidgetItem* verdict = RequestsTable->item(row, VERDICT_COLUMN);
        if (!from || !verdict || from->text() != PrintableText(source))
            continue;
        SetCellText(verdict, WithNextTry(verdict->text(), nextTry));
        return;
    }
}

void TMainForm::ScheduleRefresh()
{
    if (!m_refreshTimer->isActive())
        m_refreshTimer->start();
}

// Qt draws nothing of a hidden window; a minimised one is brought up to date
// when it is restored.
void TMainForm::Refresh()
{
    if (isMinimized())
        return;
    if (std::exchange(m_statusPending, false)) {
        const QString text = PrintableText(m_pendingStatus);
        if (StatusLabel->text() != text)
            StatusLabel->setText(text);
        StatusLabel->setToolTip(PlainToolTip(m_pendingStatusTip));
    }
    if (!m_pendingRows.isEmpty())
        InsertPendingRows();
}

// Newest on top, in one insertion: the view lays itself out once per batch.
void TMainForm::InsertPendingRows()
{
    const QList<QStringList> rows = std::exchange(m_pendingRows, {});
    const int count = int(rows.size());
    RequestsTable->setUpdatesEnabled(false);
    QAbstractItemModel* model = RequestsTable->model();
    model->insertRows(0, count);
    for (int row = 0; row < count; ++row) {
        const QStringList& cells = rows[count - 1 - row];
        for (int column = 0; column < cells.size(); ++column) {
            auto* item = new QTableWidgetItem;
            SetCellText(item, cells[column]);
            RequestsTable->setItem(row, column, item);
        }
    }
    if (model->rowCount() > KEPT_ROWS)
        model->removeRows(KEPT_ROWS, model->rowCount() - KEPT_ROWS);
    RequestsTable->setUpdatesEnabled(true);
}

void TMainForm::OpenLogButtonClick()
{
    m_gateway.OpenLog();
}

void TMainForm::OpenButtonClick()
{
    // The cleared label is painted before the dialog opens.
    Label1->setText(QString());
    const QString path = ChooseRequestFile(OpenDialog);
    if (path.isEmpty())
        return;
    // The request runs on the core's thread; the label shows its outcome when it is done.
    m_gateway.OpenFile(path);
}
