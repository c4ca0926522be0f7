#include "core/request_pipeline.h"

#include "common/incidents.h"
#include "common/log_manager.h"
#include "common/request_journal.h"
#include "common/skud.h"
#include "common/zayavka.h"
#include "platform/app_paths.h"
#include "platform/date_time.h"
#include "platform/error_names.h"
#include "platform/errors.h"

namespace
{

const QString READ_ERROR = QStringLiteral("Ошибка чтения данных из исходного файла - ");
const QString LOAD_ERROR = QStringLiteral("Ошибка загрузки данных из XML");

// Whether the bytes hold nothing but a byte-order mark.
bool IsEmptyText(const QByteArray& bytes)
{
    return bytes.isEmpty() || bytes == QByteArrayLiteral("\xEF\xBB\xBF");
}

} // namespace

TRequestPipeline::TRequestPipeline(
    TLogManager& log, TSkud& adapter, TIncidents& incidents, TRequestJournal* journal, QObject* parent)
    : QObject(parent)
    , m_log(log)
    , m_adapter(adapter)
    , m_incidents(incidents)
    , m_journal(journal)
{ }

QString TRequestPipeline::Title(const TZayavka& zayavka)
{
    QString title = QStringLiteral("Заявка № ") + zayavka.AppNo;
    if (zayavka.AppDate != 0)
        title += QStringLiteral(" от ") + FormatDDMMYYYY(zayavka.AppDate);
    if (!zayavka.Source.isEmpty())
        title += QStringLiteral(" из ") + zayavka.Source;
    return title;
}

QString TRequestPipeline::VerdictText(const TZayavka& zayavka, const TRequestResult& result)
{
    switch (result.Verdict()) {
    case TVerdict::Done:
        break;
    case TVerdict::Refused:
        return QStringLiteral("отклонена - ") + result.Reason();
    case TVerdict::Retry:
        return QStringLiteral("не обработана, попытка %1 - ").arg(zayavka.Attempt) + result.Error();
    }
    int added = 0;
    int found = 0;
    for (const TVisitor* visitor : zayavka.Visitors) {
        added += visitor && visitor->Outcome == QStringLiteral("added");
        found += visitor && visitor->Outcome == QStringLiteral("found");
    }
    const qsizetype missed = zayavka.Visitors.size() - added - found;
    // A request none of whose visitors went through is not called registered.
    QString text = (added + found == 0 && missed > 0) ? QStringLiteral("не зарегистрирована")
                                                      : QStringLiteral("зарегистрирована");
    text += QStringLiteral(" (%1 новых, %2 найдено").arg(added).arg(found);
    if (missed > 0)
        text += QStringLiteral(", не передано %1").arg(missed);
    return text + u')';
}

TRequestReport TRequestPipeline::Process(TRequestInput& input)
{
    if (input.JournalId == 0 && m_journal)
        input.JournalId = m_journal->Begin(input.Source).Id;
    TZayavka zayavka(&m_log);
    zayavka.Source = input.Source.Text;
    zayavka.Attempt = input.Attempt;
    TRequestResult result = Read(zayavka, input);
    const bool read = result.IsDone();
    if (read)
        result = Execute(zayavka);
    if (m_journal)
        m_journal->Attempted(input.JournalId, read || result.IsRefused() ? &zayavka : nullptr, result);
    TRequestReport report = Report(input, zayavka, result);
    report.Unreadable = !read && result.IsRefused();
    Q_EMIT Finished(report);
    return report;
}

TRequestResult TRequestPipeline::Read(TZayavka& zayavka, TRequestInput& input)
{
    const QString name = LastPathComponent(input.FileName);
    if (!input.ReadError.isEmpty()) {
        // Permission or I/O: nothing is known of the request yet, so it waits.
        m_log.WriteToLog(name + QStringLiteral(" - ") + READ_ERROR + input.ReadError,
            m_incidents.Failed(TIncidentCause::Request, input.Source.Text));
        return TRequestResult::Retry(TRetryScope::Request, READ_ERROR + input.ReadError, TErrorKind::File);
    }
    bool loaded = false;
    try {
        // An attachment read from memory is text, and empty text has its own line.
        if (input.InMemory && IsEmptyText(input.Bytes))
            loaded = zayavka.LoadFromXML(input.FileName, QString(), input.Announce);
        else
            loaded = zayavka.LoadFromBytes(
                input.FileName, std::move(input.Bytes), input.Announce,
                input.Reread ? input.Reread : [] { return QByteArray(); });
    } catch (const std::exception& e) {
        // The reader logs its own refusals; what escapes it (memory) says
        // nothing about the request, which waits for its next try.
        return TRequestResult::Failed(e);
    }
    // A request the reader refused has its verdict too.
    return loaded ? TRequestResult::Done() : TRequestResult::Refused(LOAD_ERROR);
}

TRequestResult TRequestPipeline::Execute(TZayavka& zayavka)
{
    // One line before the first call and one with the verdict, neither with
    // attention of its own: the errors on the way have their lines.
    const QString title = Title(zayavka);
    m_log.WriteToLog(title + QStringLiteral(": посетителей ") + QString::number(zayavka.Visitors.size()), false);
    TRequestResult result = TRequestResult::Done();
    try {
        result = m_adapter.Execute(&zayavka);
    } catch (const std::exception& e) {
        result = TRequestResult::Failed(e);
    }
    m_log.WriteToLog(title + QStringLiteral(": ") + VerdictText(zayavka, result), false);
    return result;
}

TRequestReport TRequestPipeline::Report(
    const TRequestInput& input, const TZayavka& zayavka, const TRequestResult& result)
{
    TRequestReport report;
    report.Source = input.Source.Text;
    report.AppNo = zayavka.AppNo;
    report.Visitors = int(zayavka.Visitors.size());
    report.Result = result;
    report.Verdict = VerdictText(zayavka, result);
    report.JournalId = input.JournalId;
    if (result.IsRetry()) {
        report.Attention = m_incidents.Failed(IncidentCauseOf(result.Kind()), input.Source.Text);
        return report;
    }
    // The server answered the whole request: a connection that failed works again.
    if (result.IsDone())
        m_incidents.Works(TIncidentCause::Connection);
    m_incidents.Works(TIncidentCause::Request, input.Source.Text);
    return report;
}
