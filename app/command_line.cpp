/*
 * Sorts the program's arguments into a run mode or a complaint, working on nothing but the list
 * itself. ParseCommandLine chooses the mode by the first argument, then hands the whole list to
 * CommandError or WindowError, which return an empty string when they accept it. The first
 * objection ends the search, so one complaint is reported at most. The journal's date and the
 * status seconds are passed over without being judged.
 */
#include "app/command_line.h"

#include "app/check_command.h"
#include "app/journal_command.h"
#include "app/status_command.h"

#include <algorithm>

namespace
{

// --service is listed for the wording in Refused; ParseCommandLine tests it first, so it never
// takes the command branch.
const QStringList MODE_OPTIONS = { QStringLiteral("--service"), QStringLiteral("--check"),
    QStringLiteral("--check-config"), QStringLiteral("--journal"), QStringLiteral("--status"), QStringLiteral("--help"),
    QStringLiteral("-h"), QStringLiteral("--version") };

// The options Qt's application objects take for a window (either "-name" or "--name").
const QStringList QT_VALUE_OPTIONS = { QStringLiteral("platform"), QStringLiteral("platformpluginpath"),
    QStringLiteral("platformtheme"), QStringLiteral("plugin"), QStringLiteral("qwindowgeometry"),
    QStringLiteral("geometry"), QStringLiteral("qwindowicon"), QStringLiteral("icon"), QStringLiteral("qwindowtitle"),
    QStringLiteral("title"), QStringLiteral("display"), QStringLiteral("style"), QStringLiteral("stylesheet"),
    QStringLiteral("session"), QStringLiteral("name") };
const QStringList QT_FLAG_OPTIONS = { QStringLiteral("reverse"), QStringLiteral("nograb"), QStringLiteral("dograb"),
    QStringLiteral("sync"), QStringLiteral("widgetcount") };
// Matched by prefix: -style=fusion passes here, while -style fusion goes through the value list.
const QStringList QT_JOINED_OPTIONS
    = { QStringLiteral("style="), QStringLiteral("stylesheet="), QStringLiteral("qmljsdebugger=") };

bool IsOption(const QString& argument)
{
    // A lone "-" counts as an ordinary argument, so --check takes it as a file name.
    return argument.size() > 1 && argument.startsWith(u'-');
}

// A mode's option in the wrong place is named as such: it is not unknown.
QString Refused(const QString& argument)
{
    if (MODE_OPTIONS.contains(argument))
        return QStringLiteral("параметр ") + argument + QStringLiteral(" здесь не допускается");
    return QStringLiteral("неизвестный параметр: ") + argument;
}

QString WindowError(const QStringList& arguments)
{
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString& argument = arguments[i];
        if (!IsOption(argument))
            return Refused(argument);
        const QString name = argument.mid(argument.startsWith(QStringLiteral("--")) ? 2 : 1);
        if (QT_FLAG_OPTIONS.contains(name))
            continue;
        if (std::any_of(QT_JOINED_OPTIONS.begin(), QT_JOINED_OPTIONS.end(),
                [&](const QString& start) { return name.startsWith(start); }))
            continue;
        if (!QT_VALUE_OPTIONS.contains(name))
            return Refused(argument);
        // Steps over the value whatever it looks like: for "-platform offscreen" the index goes
        // from 1 to 2 and the loop moves on to 3. With nothing after the option, the index reaches
        // the list's size and the complaint is returned.
        if (++i >= arguments.size())
            return QStringLiteral("параметру ") + argument + QStringLiteral(" нужно значение");
    }
    return {};
}

QString CommandError(const QStringList& arguments)
{
    const QString& command = arguments[1];
    const QStringList rest = arguments.mid(2);
    if (command == QStringLiteral("--check")) {
        // An empty file list passes; RunCommandLine then prints the usage and returns 1.
        for (const QString& file : rest)
            if (IsOption(file))
                return Refused(file);
        return {};
    }
    if (command == JOURNAL_OPTION) {
        for (qsizetype i = 0; i < rest.size(); ++i) {
            const QString& argument = rest[i];
            // A --since at the very end passes too, as the index just runs past the list.
            if (argument == QStringLiteral("--since"))
                ++i; // its date is the journal's to judge
            else if (IsOption(argument) && argument != QStringLiteral("--failed")
                && argument != QStringLiteral("--waiting"))
                return Refused(argument);
        }
        return {};
    }
    if (command == STATUS_OPTION) {
        if (rest.isEmpty())
            return {};
        if (rest.first() != CRITICAL_AFTER_OPTION)
            return Refused(rest.first());
        if (rest.size() < 2)
            return QStringLiteral("параметру ") + CRITICAL_AFTER_OPTION + QStringLiteral(" нужно значение");
        // "--critical-after 600" makes two entries and passes; a third entry is refused by name.
        return rest.size() > 2 ? Refused(rest[2]) : QString();
    }
    // --check-config, --help and --version take nothing more.
    return rest.isEmpty() ? QString() : Refused(rest.first());
}

} // namespace

TCommandLine ParseCommandLine(const QStringList& arguments, bool withWindow)
{
    TCommandLine line;
    const QString first = arguments.value(1);
    if (first == SERVICE_OPTION) {
        line.Mode = TRunMode::Service;
        if (arguments.size() > 2)
            line.Error = Refused(arguments[2]);
    } else if (MODE_OPTIONS.contains(first)) {
        line.Mode = TRunMode::Command;
        line.Error = CommandError(arguments);
    } else if (withWindow) {
        line.Error = WindowError(arguments);
    } else if (arguments.size() > 1) {
        // With no arguments at all there is no complaint and Mode stays Window, which RunGateway
        // answers itself when it has no window.
        line.Error = Refused(arguments[1]);
    }
    return line;
}

QString CommandLineErrorText(const QString& error, const QString& program)
{
    return program + QStringLiteral(": ") + error + QStringLiteral("\nСправка: ") + program
        + QStringLiteral(" --help\n");
}
