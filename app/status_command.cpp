/*
 * Answers a one-shot health query from the settings, the state folder's lock and the status file.
 * The checks run in a fixed order: options, settings, lock, file, process id; the first that fails
 * prints the unknown verdict and ends the command. A status that passes them all is judged against
 * one clock reading, which also dates the figures printed after the verdict.
 */
#include "app/status_command.h"

#include "common/gateway_settings.h"
#include "common/incidents.h"
#include "core/gateway_status.h"
#include "platform/process_lock.h"
#include "platform/settings_file.h"

#include <QDir>
#include <QFile>
#include <QTextStream>

#include <chrono>

namespace
{

// The values serve both as the exit status and as the index into NAMES in Say, so neither can be
// reordered alone.
enum THealth { OK = 0, WARNING = 1, CRITICAL = 2, UNKNOWN = 3 };

int Say(QTextStream& out, THealth verdict, const QString& text)
{
    static const char* const NAMES[] = { "НОРМА", "ПРЕДУПРЕЖДЕНИЕ", "КРИТИЧНО", "НЕИЗВЕСТНО" };
    out << NAMES[verdict] << ": " << text << '\n';
    return verdict;
}

QString Since(const QDateTime& time, const QDateTime& now)
{
    // A time later than now, as after the clock was set back, counts as zero instead of a negative
    // duration.
    return TIncidents::Duration(std::chrono::seconds(qMax<qint64>(0, time.secsTo(now))));
}

QString Figures(const TGatewayStatus& s, const QDateTime& now)
{
    const auto count = [&s](TJournalState state) { return s.Journal.Requests.value(state); };
    QString text = QStringLiteral("заявок: зарегистрировано %1, отклонено %2, не обработано %3, ждут %4")
                       .arg(count(TJournalState::Done))
                       .arg(count(TJournalState::Refused))
                       .arg(count(TJournalState::Failed))
                       .arg(count(TJournalState::Waiting));
    if (s.Journal.OldestWaiting.isValid())
        text += QStringLiteral(" (дольше всех ") + Since(s.Journal.OldestWaiting, now) + u')';
    text += QStringLiteral(" | файлов во входящих: %1 | инцидентов: %2").arg(s.InboxFiles).arg(s.Incidents);
    text += QStringLiteral(" | последняя регистрация: ")
        + (s.Journal.LastDone.isValid() ? s.Journal.LastDone.toString(QStringLiteral("dd.MM.yyyy HH:mm:ss"))
                                        : QStringLiteral("нет"));
    return text;
}

bool ParseOptions(const QStringList& options, int& criticalAfter)
{
    // Set before the options are looked at, so a call without options succeeds with the default.
    criticalAfter = CRITICAL_AFTER_DEFAULT_SECONDS;
    if (options.isEmpty())
        return true;
    bool ok = false;
    if (options.size() == 2 && options[0] == CRITICAL_AFTER_OPTION)
        criticalAfter = options[1].toInt(&ok);
    // A wrong option name, a wrong number of options or text that is no number leaves ok false; a
    // bound of 0 or less is refused here too.
    return ok && criticalAfter > 0;
}

THealth Judge(const TGatewayStatus& s, const QDateTime& now, int criticalAfter, QString& why)
{
    // The bound itself is still a warning: with 300 seconds, 300 down gives WARNING and 301 gives
    // CRITICAL. An invalid ConnectionSince makes secsTo return 0, hence a warning.
    const qint64 down = s.ConnectionSince.secsTo(now);
    if (!s.Connected) {
        why = QStringLiteral("нет подключения к серверу СКУД ") + Since(s.ConnectionSince, now);
        return down > criticalAfter ? CRITICAL : WARNING;
    }
    // Only the first reason that applies is named, and with the connection up none goes beyond a
    // warning.
    if (s.LogUnwritable)
        why = QStringLiteral("лог не записывается");
    else if (s.Incidents > 0)
        why = QStringLiteral("открыты инциденты");
    else if (s.Journal.OldestWaiting.isValid() && s.Journal.OldestWaiting.secsTo(now) > criticalAfter)
        why = QStringLiteral("заявка ждет дольше ") + Since(now.addSecs(-criticalAfter), now);
    // An empty why means that nothing was found, so the caller must pass the string in empty.
    return why.isEmpty() ? OK : WARNING;
}

} // namespace

int RunStatusCommand(const QStringList& options, QTextStream& out)
{
    int criticalAfter = 0;
    if (!ParseOptions(options, criticalAfter))
        return Say(out, UNKNOWN, QStringLiteral("параметры: --status [--critical-after СЕКУНДЫ]"));
    const TSettingsFile ini;
    if (!ini.ReadError().isEmpty())
        return Say(out, UNKNOWN,
            QStringLiteral("файл настроек ") + ini.FileName() + QStringLiteral(" не читается - ") + ini.ReadError());
    const QString state = TGatewaySettings::Read(ini).StatePath;
    // Asked before the status file is read, because that file can outlive the gateway that wrote
    // it.
    if (!TProcessLock::HeldByAnother(QDir(state).filePath(QStringLiteral("pass-gateway.lock"))))
        return Say(out, UNKNOWN, QStringLiteral("шлюз не запущен (папка состояния ") + state + u')');
    QFile file(TGatewayStatus::StatusFileIn(state));
    TGatewayStatus status;
    if (!file.open(QIODevice::ReadOnly))
        return Say(out, UNKNOWN,
            QStringLiteral("файл состояния не читается: ") + file.fileName() + QStringLiteral(" - ")
                + file.errorString());
    // A gateway that has just started may not have written its own yet: the file is an older run's.
    if (!TGatewayStatus::Parse(file.readAll(), status) || !TProcessLock::ProcessExists(status.Pid))
        return Say(out, UNKNOWN, QStringLiteral("файл состояния ") + file.fileName() + QStringLiteral(" устарел"));
    const QDateTime now = QDateTime::currentDateTime();
    QString why;
    const THealth verdict = Judge(status, now, criticalAfter, why);
    QString line = status.Connection.isEmpty() ? QStringLiteral("Идет подключение к серверу...") : status.Connection;
    if (!why.isEmpty())
        line = why + QStringLiteral(" | ") + line;
    return Say(out, verdict, line + QStringLiteral(" | ") + Figures(status, now));
}
