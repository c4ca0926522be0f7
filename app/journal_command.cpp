/*
 * Answers a journal query from the command line. RunJournalCommand turns the options into a query,
 * locates the journal through the settings, runs the search and prints each request as a block of
 * lines, then a total. Print builds the block, taking the request's result from Verdict and one
 * line per visitor from VisitorLine, which gets its ending from Outcome. Options, settings and
 * journal are checked in that order, and the first failure returns 2 before any request is
 * printed.
 */
#include "app/journal_command.h"

#include "common/gateway_settings.h"
#include "common/request_journal.h"
#include "common/text.h"
#include "platform/settings_file.h"

#include <QTextStream>

#include <cstdio>

namespace
{

// A default-constructed QDateTime is invalid, so a time that was never set shows as a dash.
QString Time(const QDateTime& time)
{
    return time.isValid() ? time.toString(QStringLiteral("dd.MM.yyyy HH:mm:ss")) : QStringLiteral("-");
}

QString Verdict(const TJournalRequest& r)
{
    switch (r.State) {
    case TJournalState::Waiting:
        // Attempts counts failures: 2 with the error "timeout" gives "ожидает, попытка 2 -
        // timeout", while 0 means that nothing has failed yet.
        return r.Attempts > 0 ? QStringLiteral("ожидает, попытка %1 - %2").arg(r.Attempts).arg(r.LastError)
                              : QStringLiteral("обрабатывается");
    case TJournalState::Done:
        return QStringLiteral("зарегистрирована");
    case TJournalState::Refused:
        return QStringLiteral("отклонена - ") + r.Why;
    case TJournalState::Failed:
        return QStringLiteral("не обработана - ") + r.Why;
    case TJournalState::HandedOver:
        return QStringLiteral("не обработана, передана в папку входящих - ") + r.Why;
    // Gone shares the text after the switch with any value outside the listed states.
    case TJournalState::Gone:
        break;
    }
    return QStringLiteral("без решения - ") + r.Why;
}

QString Outcome(const TJournalRequest::TVisitor& v)
{
    if (v.Outcome == QStringLiteral("added"))
        return QStringLiteral("добавлен в СКУД");
    if (v.Outcome == QStringLiteral("found"))
        return QStringLiteral("найден в СКУД");
    if (v.Outcome == QStringLiteral("refused"))
        return QStringLiteral("не передан - ") + v.Why;
    // Any other outcome text, the empty one included, is reported as not processed.
    return QStringLiteral("не обработан");
}

// Every line goes out through PrintableText: a name or an error text from a
// request cannot move the cursor, color the terminal or forge a line.
void PutLine(QTextStream& out, const QString& line)
{
    out << PrintableText(line) << '\n';
}

QString VisitorLine(const TJournalRequest::TVisitor& v)
{
    // simplified() closes the gap a missing name leaves: "Иванов", "" and "Петрович" are joined
    // with two spaces between them and print with one.
    QString line
        = QStringLiteral("    ") + QStringList { v.LastName, v.FirstName, v.MiddleName }.join(u' ').simplified();
    if (!v.BirthDate.isEmpty())
        line += QStringLiteral(", ") + v.BirthDate;
    if (!v.ExternalId.isEmpty())
        line += QStringLiteral(", внешний id ") + v.ExternalId;
    // 0 stands for no id, so this part is left out.
    if (v.PersonId != 0)
        line += QStringLiteral(", id в СКУД ") + QString::number(v.PersonId);
    line += QStringLiteral(": ") + Outcome(v);
    if (!v.Vehicles.isEmpty())
        line += QStringLiteral("; ТС: ") + v.Vehicles;
    return line;
}

void Print(const TJournalRequest& r, QTextStream& out)
{
    PutLine(out,
        Time(r.Received) + QStringLiteral("  Заявка № ") + (r.AppNo.isEmpty() ? QStringLiteral("?") : r.AppNo)
            + QStringLiteral(" из ") + r.Source + QStringLiteral(": ") + Verdict(r));
    QString times
        = QStringLiteral("    получена ") + Time(r.Received) + QStringLiteral(", завершена ") + Time(r.Finished);
    if (r.Attempts > 0)
        times += QStringLiteral(", неудачных попыток ") + QString::number(r.Attempts) + QStringLiteral(", первая ")
            + Time(r.FirstFailure) + QStringLiteral(", последняя ошибка: ") + r.LastError;
    PutLine(out, times);
    if (!r.Path.isEmpty() && r.Kind != QStringLiteral("manual"))
        PutLine(out, QStringLiteral("    файл ") + r.Path);
    // This depends on Mailbox alone, not on Kind, so a request can show both a file line and a
    // mailbox line.
    if (!r.Mailbox.isEmpty())
        PutLine(out,
            QStringLiteral("    ящик ") + r.Mailbox + QStringLiteral(", UID ") + QString::number(r.Uid)
                + QStringLiteral(", Message-ID ") + r.MessageId);
    for (const TJournalRequest::TVisitor& v : r.Visitors)
        PutLine(out, VisitorLine(v));
}

// What could not be read goes to standard error: a script or an operator must
// not take an unreadable journal for an empty one.
int Unreadable(const QString& line)
{
    // The stream is local, so its destructor flushes the line before the caller gets the exit
    // status.
    QTextStream err(stderr);
    PutLine(err, line);
    return 2;
}

void PrintUsage(QTextStream& out)
{
    out << "Usage: pass-gateway --journal [TEXT] [--since YYYY-MM-DD] [--failed] [--waiting]\n";
}

// The query the options ask for; false (the usage printed) for options it does not know.
bool ParseOptions(const QStringList& options, TRequestJournal::TQuery& query, QTextStream& out)
{
    QStringList words;
    // The index also advances inside the body, because --since consumes the argument after it.
    for (qsizetype i = 0; i < options.size(); ++i) {
        const QString& option = options[i];
        if (option == QStringLiteral("--failed")) {
            query.Failed = true;
        } else if (option == QStringLiteral("--waiting")) {
            query.Waiting = true;
        } else if (option == QStringLiteral("--since")) {
            // value() yields an empty string past the end, so a trailing --since fails the date
            // check just like a malformed date. "--since --failed" fails too, as "--failed" is
            // consumed as the date.
            query.Since = QDate::fromString(options.value(++i), Qt::ISODate);
            if (!query.Since.isValid()) {
                out << "--since: нужна дата ГГГГ-ММ-ДД\n";
                PrintUsage(out);
                return false;
            }
        } else if (option.startsWith(QStringLiteral("--"))) {
            PutLine(out, QStringLiteral("Неизвестный параметр ") + option);
            PrintUsage(out);
            return false;
        } else {
            words << option;
        }
    }
    // The words need not be adjacent: "Иванов --failed Петр" searches for "Иванов Петр". Without
    // words the text is empty.
    query.Text = words.join(u' ');
    return true;
}

} // namespace

int RunJournalCommand(const QStringList& options, QTextStream& out)
{
    TRequestJournal::TQuery query;
    if (!ParseOptions(options, query, out))
        return 2;

    // Unread settings would send the search to the default state folder.
    const TSettingsFile ini;
    if (!ini.ReadError().isEmpty())
        return Unreadable(
            QStringLiteral("Файл настроек ") + ini.FileName() + QStringLiteral(" не читается - ") + ini.ReadError());
    // A journal that is not there at all is a fresh installation: no request yet, "Заявок: 0".
    const QString file = TRequestJournal::FileIn(TGatewaySettings::Read(ini).StatePath);
    QList<TJournalRequest> found;
    QString error;
    if (!TRequestJournal::Find(file, query, found, error))
        return Unreadable(QStringLiteral("Журнал заявок ") + file + QStringLiteral(" не читается - ") + error);
    for (const TJournalRequest& r : std::as_const(found))
        Print(r, out);
    // Printed for zero matches as well, which tells an empty result from a failed search.
    out << "Заявок: " << found.size() << '\n';
    return 0;
}
