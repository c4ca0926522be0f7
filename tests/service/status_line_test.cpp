// The window's status line text, and Qt's own Russian translations.
#include "app/qt_translations.h"
#include "app/status_line.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

namespace
{

TEST(StatusLine, ShowsCountersAndTheNewestAttentionLine)
{
    TStatusLine status;
    EXPECT_EQ(status.Text(), QStringLiteral("Заявок: 0, посетителей: 0, ждут: 0"));

    // Adds one request and three visitors. The refused call below adds a request but none of its
    // two visitors, hence 2 and 3 in the text.
    status.Executed(3, true);
    status.Executed(2, false); // refused: handled, nobody registered
    status.Waiting = 4;
    EXPECT_EQ(status.Text(), QStringLiteral("Заявок: 2, посетителей: 3, ждут: 4"));

    // A nonzero count adds the part in brackets, and an attention line adds the part after the
    // bar. Its stamp shrinks from 07:03:59 with date to 07:03, and its message to 28 characters;
    // the next word would make 33.
    status.BackingOff = 1;
    status.LastAttentionLine = QStringLiteral(
        "2026-12-15 07:03:59 Ошибка подключения к сервису СКУД через SOAP - Couldn't connect to server");
    EXPECT_EQ(status.Text(),
        QStringLiteral("Заявок: 2, посетителей: 3, ждут: 4 (повтор: 1) | 07:03 Ошибка подключения к сервису…"));
}

TEST(StatusLine, FirstWordsCutAtAWordBoundary)
{
    // Runs of blanks, tabs and line breaks become one space first. Whole words are then kept up to
    // max, and a dash left at the end is dropped: "a -" fits into 3 but gives "a…". A single long
    // word is cut at max, with the ellipsis on top.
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

TEST(QtTranslations, FileDialogTextsBecomeRussian)
{
    // QCoreApplication keeps referring to argc and argv, so they are locals declared before app
    // and outlive it.
    int argc = 1;
    char name[] = "status_line_test";
    char* argv[] = { name, nullptr };
    QCoreApplication app(argc, argv);
    // Without a translator the source text comes back, so the Russian text below is due to the
    // load.
    EXPECT_EQ(QCoreApplication::translate("QFileDialog", "Look in:"), QStringLiteral("Look in:"));
    ASSERT_TRUE(LoadQtTranslations(&app)) << "qtbase_ru.qm missing: install qt6-translations-l10n";
    EXPECT_EQ(QCoreApplication::translate("QFileDialog", "Look in:"), QStringLiteral("Перейти к:"));
    EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel"), QStringLiteral("Отмена"));
}

} // namespace
