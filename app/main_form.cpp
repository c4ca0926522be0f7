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
#include <QUrl>

namespace
{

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

void TMainForm::ShowStatus(const QString& text, const QString& tooltip)
{
    StatusLabel->setText(PrintableText(text));
    StatusLabel->setToolTip(PlainToolTip(tooltip));
}

void TMainForm::ShowOpenResult(bool ok)
{
    Label1->setText(ok ? QStringLiteral("OK") : QStringLiteral("ERROR"));
}

void TMainForm::ShowRequest(
    const QString& time, const QString& source, const QString& appNo, int visitors, const QString& verdict)
{
    // Newest on top; the table keeps the last ones only (the journal keeps them all).
    constexpr int KEPT_ROWS = 100;
    RequestsTable->insertRow(0);
    const QStringList cells { time, source, appNo, QString::number(visitors), verdict };
    for (int column = 0; column < cells.size(); ++column) {
        auto* item = new QTableWidgetItem;
        SetCellText(item, cells[column]);
        RequestsTable->setItem(0, column, item);
    }
    while (RequestsTable->rowCount() > KEPT_ROWS)
        RequestsTable->removeRow(RequestsTable->rowCount() - 1);
}

void TMainForm::ShowNextTry(const QString& source, const QString& nextTry)
{
    // The newest row of that file is the attempt that just failed.
    constexpr int SOURCE_COLUMN = 1, VERDICT_COLUMN = 4;
    for (int row = 0; row < RequestsTable->rowCount(); ++row) {
        const QTableWidgetItem* from = RequestsTable->item(row, SOURCE_COLUMN);
        QTableWidgetItem* verdict = RequestsTable->item(row, VERDICT_COLUMN);
        if (!from || !verdict || from->text() != PrintableText(source))
            continue;
        // A file that failed before being read keeps the row of its last read attempt.
        const QString suffix = QStringLiteral(", повтор в ");
        QString text = verdict->text();
        if (const qsizetype at = text.indexOf(suffix); at >= 0)
            text.truncate(at);
        SetCellText(verdict, text + suffix + nextTry);
        return;
    }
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
