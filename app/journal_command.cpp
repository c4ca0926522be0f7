#include "app/journal_command.h"

#include "common/gateway_settings.h"
#include "common/request_journal.h"
#include "platform/settings_file.h"

#include <QTextStream>

namespace
{

QString Time(const QDateTime& time)
{
    return time.isValid() ? time.toString(QStringLiteral("dd.MM.yyyy HH:mm:ss")) : QStringLiteral("-");
}

QString Verdict(const TJournalRequest& r)
{
    switch (r.State) {
    case TJournalState::Waiting:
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
    return QStringLiteral("не обработан");
}

void Print(const TJournalRequest& r, QTextStream& out)
{
    out << Time(r.Received) << "  Заявка № " << (r.AppNo.isEmpty() ? QStringLiteral("?") : r.AppNo) << " из "
        << r.Source << ": " << Verdict(r) << '\n';
    out << "    получена " << Time(r.Received) << ", завершена " << Time(r.Finished);
    if (r.Attempts > 0)
        out << ", неудачных попыток " << r.Attempts << ", первая " << Time(r.FirstFailure)
            << ", последняя ошибка: " << r.LastError;
    out << '\n';
    if (!r.Path.isEmpty() && r.Kind != QStringLiteral("manual"))
        out << "    файл " << r.Path << '\n';
    if (!r.Mailbox.isEmpty())
        out << "    ящик " << r.Mailbox << ", UID " << r.Uid << ", Message-ID " << r.MessageId << '\n';
    for (const TJournalRequest::TVisitor& v : r.Visitors) {
        out << "    " << QStringList { v.LastName, v.FirstName, v.MiddleName }.join(u' ').simplified();
        if (!v.BirthDate.isEmpty())
            out << ", " << v.BirthDate;
        if (!v.ExternalId.isEmpty())
            out << ", внешний id " << v.ExternalId;
        if (v.PersonId != 0)
            out << ", id в СКУД " << v.PersonId;
        out << ": " << Outcome(v);
        if (!v.Vehicles.isEmpty())
            out << "; ТС: " << v.Vehicles;
        out << '\n';
    }
}

void PrintUsage(QTextStream& out)
{
    out << "Usage: pass-gateway --journal [TEXT] [--since YYYY-MM-DD] [--failed] [--waiting]\n";
}

} // namespace

int RunJournalCommand(const QStringList& options, QTextStream& out)
{
    TRequestJournal::TQuery query;
    QStringList words;
    for (qsizetype i = 0; i < options.size(); ++i) {
        const QString& option = options[i];
        if (option == QStringLiteral("--failed")) {
            query.Failed = true;
        } else if (option == QStringLiteral("--waiting")) {
            query.Waiting = true;
        } else if (option == QStringLiteral("--since")) {
            query.Since = QDate::fromString(options.value(++i), Qt::ISODate);
            if (!query.Since.isValid()) {
                out << "--since: нужна дата ГГГГ-ММ-ДД\n";
                PrintUsage(out);
                return 2;
            }
        } else if (option.startsWith(QStringLiteral("--"))) {
            out << "Неизвестный параметр " << option << '\n';
            PrintUsage(out);
            return 2;
        } else {
            words << option;
        }
    }
    query.Text = words.join(u' ');

    const QString file = TRequestJournal::FileIn(TGatewaySettings::Read(TSettingsFile()).StatePath);
    QList<TJournalRequest> found;
    QString error;
    if (!TRequestJournal::Find(file, query, found, error)) {
        out << "Журнал заявок " << file << " не читается - " << error << '\n';
        return 2;
    }
    for (const TJournalRequest& r : std::as_const(found))
        Print(r, out);
    out << "Заявок: " << found.size() << '\n';
    return 0;
}
