// The window's status line text, and Qt's own Russian translations.
#include "app/qt_translations.h"
#include "core/status_line.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLabel>
#include <QPushButton>

#include <gtest/gtest.h>

namespace
{

// Builds the line up piece by piece. The parts for retries, the unwritable log and the newest
// attention line appear only once they are set, so the first text holds nothing but the three
// counters.
TEST(StatusLine, ShowsCountersAndTheNewestAttentionLine)
{
    TStatusLine status;
    EXPECT_EQ(status.Text(), QStringLiteral("Заявок: 0, посетителей: 0, ждут: 0"));

    // Both calls add a request, but only the registered one adds its visitors: 2 requests and 3
    // visitors, not 5.
    status.Executed(3, true);
    status.Executed(2, false); // refused: handled, nobody registered
    status.Waiting = 4;
    EXPECT_EQ(status.Text(), QStringLiteral("Заявок: 2, посетителей: 3, ждут: 4"));

    status.BackingOff = 1;
    // Of the time stamp only hours and minutes stay. The message keeps its first whole words, here
    // 28 characters, and an ellipsis stands for the rest.
    status.LastAttentionLine = QStringLiteral(
        "2026-12-15 07:03:59 Ошибка подключения к сервису СКУД через SOAP - Couldn't connect to server");
    EXPECT_EQ(status.Text(),
        QStringLiteral("Заявок: 2, посетителей: 3, ждут: 4 (повтор: 1) | 07:03 Ошибка подключения к сервису…"));

    // The log warning goes before the attention line, not after it.
    status.LogUnwritable = true;
    EXPECT_EQ(status.Text(),
        QStringLiteral("Заявок: 2, посетителей: 3, ждут: 4 (повтор: 1) | Журнал не записывается | 07:03 Ошибка "
                       "подключения к сервису…"));
}

TEST(StatusLine, FirstWordsCutAtAWordBoundary)
{
    // The ellipsis is not counted in the limit. With 24, "Ошибка удаления файла -" would fit at 23
    // characters, but a dash left at the end is dropped too. A text without blanks has no word
    // boundary and is cut at exactly 10 characters. Runs of blanks, tabs and line breaks become
    // one blank before measuring.
    struct {
        const char* text;
        int max;
        const char* expected;
    } const cases[] = {
        { "short line", 28, "short line" },
        { "  blanks   inside\tand\nbreaks ", 28, "blanks inside and breaks" },
        { "Ошибка удаления файла - Permission denied", 24, "Ошибка удаления файла…" },
        { "a - b", 3, "a…" },
        { "Одноочень_длинное_слово_без_пробелов", 10, "Одноочень_…" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(TStatusLine::FirstWords(QString::fromUtf8(c.text), c.max), QString::fromUtf8(c.expected)) << c.text;
}

// The dialog "Открыть..." opens: Qt's own file dialog, rendered offscreen
// (PG_DIALOG_PICTURE=file.png saves what it looks like).
TEST(QtTranslations, FileDialogTextsBecomeRussian)
{
    // QApplication keeps a reference to argc and uses argv for as long as it lives, so both are
    // locals that outlast it.
    int argc = 1;
    char name[] = "status_line_test";
    char* argv[] = { name, nullptr };
    QApplication app(argc, argv);
    // The English text before loading shows that the Russian one below comes from
    // LoadQtTranslations.
    EXPECT_EQ(QCoreApplication::translate("QFileDialog", "Look in:"), QStringLiteral("Look in:"));
    ASSERT_TRUE(LoadQtTranslations(&app)) << "qtbase_ru.qm missing: install qt6-translations-l10n";
    EXPECT_EQ(QCoreApplication::translate("QFileDialog", "Look in:"), QStringLiteral("Перейти к:"));
    EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel"), QStringLiteral("Отмена"));

    QFileDialog dialog(nullptr, QString(), QDir::tempPath(), QStringLiteral("Файлы XML (*.xml)"));
    // A native dialog would have no Qt child widgets, and the searches below would find no labels
    // or buttons.
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.show();
    QApplication::processEvents();
    QStringList texts;
    for (const QLabel* label : dialog.findChildren<QLabel*>())
        texts << label->text();
    for (const QPushButton* button : dialog.findChildren<QPushButton*>())
        texts << button->text();
    const QString all = texts.join(u'|');
    // The ampersand marks the shortcut letter and is part of what text() returns.
    for (const char* russian : { "Перейти к:", "Имя файла:", "&Открыть", "Отмена" })
        EXPECT_TRUE(all.contains(QString::fromUtf8(russian))) << russian << " in " << all.toStdString();
    for (const char* english : { "Look in", "File name", "Cancel" })
        EXPECT_FALSE(all.contains(QLatin1String(english))) << english << " in " << all.toStdString();
    // An unset variable reads as empty, so an ordinary run saves nothing.
    if (const QByteArray picture = qgetenv("PG_DIALOG_PICTURE"); !picture.isEmpty())
        dialog.grab().save(QString::fromLocal8Bit(picture));
}

} // namespace
