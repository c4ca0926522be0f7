/*
 * Turns files found in a folder tree into requests and settles what becomes of them: deleted,
 * moved to the failed folder, or left for a later try. Tick lists the tree, picks files whose
 * identity matches what m_seen holds from the pass before, and hands them to HandleFile, which
 * reads the bytes and passes them to Execute. Execute enters the request in the Journal before
 * calling Process, and the report leads to Dispose, Unreadable or Failed. m_retry carries attempts
 * and back-off between passes. The bool returned by Execute and HandleFile says whether the tick
 * may go on, not whether the request succeeded.
 */
#include "intake/inbox_scanner.h"
#include "platform/interrupt.h"

#include "common/gateway_settings.h"
#include "common/log_manager.h"
#include "common/request_journal.h"
#include "common/zayavka.h"
#include "platform/error_names.h"
#include "platform/errors.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <memory>
#include <vector>

namespace fs = std::filesystem;

namespace
{

// Goes through the file name codec, as ToPath does in the other direction, so a name shown in a
// line and a path built from a QString follow the same encoding.
QString FromPath(const fs::path& path)
{
    return QFile::decodeName(QByteArray::fromStdString(path.native()));
}

fs::path ToPath(const QString& path)
{
    return fs::path(QFile::encodeName(path).toStdString());
}

// Looks at the end of the last path component: "a.XML" is taken, while "a.xml.1", the form
// MoveToFailed gives to a second file of one name, is not.
bool IsRequestFileName(const fs::path& path)
{
    return FromPath(path.filename()).endsWith(QStringLiteral(".xml"), Qt::CaseInsensitive);
}

// Runs of the gateway a request may end before it is set aside.
constexpr int MAX_DEATHS = 3;

const QString CHANGED = QStringLiteral(" - Файл изменился во время обработки, оставлен до следующей проверки");

// Four significant digits, without trailing zeros: 5000 ms gives "5", 2500 ms gives "2.5".
QString Seconds(std::chrono::milliseconds delay)
{
    return QString::number(double(delay.count()) / 1000.0, 'g', 4);
}

} // namespace

// The default failed folder is made absolute here, so a later change of the working folder does
// not move it.
TInboxScanner::TInboxScanner(TLogManager* logManager, TRequestProcessor process, const QString& inPath)
    : LogManager(logManager)
    , Process(std::move(process))
    , InPath(inPath)
    , FailedPath(QDir::current().absoluteFilePath(QStringLiteral("failed")))
{ }

void TInboxScanner::SetFailedPath(const QString& path)
{
    const QString failed = FailedFolder(InPath, path);
    // The path as it was asked for, made absolute and cleaned, with an empty one meaning "failed".
    // It serves the comparison with FailedFolder's answer: a difference means another folder was
    // chosen, and the line names both.
    const QString asWritten
        = QDir::cleanPath(QDir::current().absoluteFilePath(path.isEmpty() ? QStringLiteral("failed") : path));
    // The inbox is walked recursively: a file moved inside it would come back.
    if (failed != asWritten)
        LogManager->WriteToLog(QStringLiteral("Папка необработанных заявок ") + asWritten
                + QStringLiteral(" находится внутри папки входящих ") + InboxFolder(InPath)
                + QStringLiteral(" - используем ") + failed,
            true);
    FailedPath = failed;
}

int TInboxScanner::BackingOffCount() const
{
    const TClock::time_point now = TClock::now();
    // An entry whose time has come is not counted, nor is one waiting for a new log-in, since
    // Failed sets its Next to the moment of the failure.
    return int(std::count_if(m_retry.begin(), m_retry.end(), [&](const auto& r) { return r.second.Next > now; }));
}

void TInboxScanner::Tick()
{
    // Leaves before m_seen and m_retry are touched, so sightings, attempts and delays survive a
    // time when the folder is away.
    if (!QFileInfo(InPath).isDir()) {
        LogManager->WriteToLog(QStringLiteral("Отсуствует директория ") + InPath, true);
        return;
    }

    std::vector<std::pair<fs::path, TFileState>> files;
    QString error;
    if (!List(files, error)) {
        LogManager->WriteToLog(
            InPath + QStringLiteral(" - Ошибка чтения списка файлов из директории - ") + error, true);
        files.clear();
    }
    m_waiting = int(files.size());

    // The states are remembered before any file is handled: when the tick
    // ends early, the files of this tick are due on the next one.
    TStates seen;
    std::vector<std::pair<fs::path, TFileState>> due;
    for (const auto& [path, state] : files) {
        const auto previous = m_seen.find(path);
        // A new file is therefore due on its second sighting at the earliest. One that grew from
        // 10 KB to 20 KB between two ticks is recorded again with the new state, and is due on the
        // next tick if it is still the same then.
        if (previous != m_seen.end() && previous->second == state)
            due.emplace_back(path, state);
        seen.emplace(path, state);
    }
    // This must come before the handling loop: Changed, Skip, Dispose and MoveToFailed erase paths
    // from m_seen, and a later assignment would bring those paths back.
    m_seen = std::move(seen);
    // A file gone, or replaced by a different one, starts afresh.
    for (auto it = m_retry.begin(); it != m_retry.end();) {
        const auto now = m_seen.find(it->first);
        // The state is compared with the one stored when the retry entry was made, so attempts and
        // delays of an old file are not charged to a new one under the same name.
        if (now == m_seen.end() || !(now->second == it->second.State)) {
            if (Journal)
                Journal->Close(it->second.JournalId, TJournalState::Gone,
                    QStringLiteral("Файл удален или заменен до решения по заявке"));
            it = m_retry.erase(it);
        } else {
            ++it;
        }
    }

    // A backlog must not hold up the other timers: the rest waits for the next tick.
    QElapsedTimer budget;
    budget.start();
    // Taken once for the whole loop: a delay that runs out while other files are handled is
    // noticed on the next tick.
    const TClock::time_point now = TClock::now();
    for (const auto& [path, state] : due) {
        const auto retry = m_retry.find(path);
        if (retry != m_retry.end() && retry->second.Next > now)
            continue;
        // A stop takes no new request: the rest stay for the next run.
        if (Interrupt && Interrupt->Requested())
            break;
        // The budget is looked at after a file, not before it, so a tick with a file ready gets at
        // least one done however small the budget is. The last file may run past the budget.
        if (!HandleFile(path, state) || budget.elapsed() >= TickBudgetMs)
            break;
    }
}

bool TInboxScanner::List(std::vector<std::pair<fs::path, TFileState>>& files, QString& error)
{
    // A walk of our own rather than recursive_directory_iterator: that one ends
    // at the first unreadable subfolder, which must not stop the rest.
    const fs::path root = ToPath(InPath);
    // Used as a stack: the folder added last is walked next. The root goes first, so a failure
    // there is known before any file is collected.
    std::vector<fs::path> pending { root };
    std::set<fs::path> unreadable;
    while (!pending.empty()) {
        const fs::path folder = pending.back();
        pending.pop_back();
        std::error_code ec;
        std::vector<fs::directory_entry> entries;
        // The error is tested before the iterator is used. When reading breaks off halfway, the
        // entries gathered so far are dropped with the folder rather than used as a partial list.
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
            entries.push_back(*it);
        if (ec) {
            if (folder == root) {
                error = QString::fromStdString(ec.message());
                return false;
            }
            unreadable.insert(folder);
            if (!m_unreadable.contains(folder))
                LogManager->WriteToLog(FromPath(folder)
                        + QStringLiteral(" - Ошибка чтения списка файлов из директории - ")
                        + QString::fromStdString(ec.message()),
                    true);
            continue;
        }
        // The order in which a directory yields its entries is unspecified; sorting makes the
        // handling order the same from tick to tick.
        std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.path() < b.path(); });
        std::vector<fs::path> subfolders;
        for (const fs::directory_entry& entry : entries) {
            std::error_code statError;
            // Symbolic links are not followed: the walk stays inside the inbox folder.
            const fs::file_status status = entry.symlink_status(statError);
            if (statError)
                continue; // vanished since it was listed
            if (fs::is_directory(status)) {
                subfolders.push_back(entry.path());
                continue;
            }
            if (!fs::is_regular_file(status) || !IsRequestFileName(entry.path()))
                continue;
            TFileState state;
            if (!IdentifyRegularFile(entry.path(), state))
                continue; // gone or replaced since it was listed
            files.emplace_back(entry.path(), state);
        }
        // Depth first, in name order.
        pending.insert(pending.end(), subfolders.rbegin(), subfolders.rend());
    }
    // Replaced rather than added to: a folder that became readable drops out, and is reported
    // again should it fail later.
    m_unreadable = std::move(unreadable);
    return true;
}

// Decides what to do with one due file before and after its request runs. Returning true without a
// verdict is normal: the file was skipped, changed, set aside or left to be tried again, and the
// tick goes on.
bool TInboxScanner::HandleFile(const fs::path& path, const TFileState& state)
{
    TListedFile file;
    switch (file.Open(path)) {
    case TListedFile::TOpen::Gone:
        return true;
    case TListedFile::TOpen::NotRegular:
        Skip(path);
        return true;
    case TListedFile::TOpen::Failed:
        // Permission or I/O: nothing is known of the request yet.
        return Execute(path, state, file.Error(), QByteArray(), nullptr, nullptr);
    case TListedFile::TOpen::Opened:
        break;
    }
    // Taken from the open file, not from the listing. Dispose later compares the name against this
    // identity, so a change made after the opening keeps the file from being deleted.
    const TFileIdentity before = file.Identity();
    if (before.Device != state.Device || before.Inode != state.Inode) {
        // Another file under the name since the listing: it gets its own turn.
        Changed(path);
        return true;
    }
    // Checked before reading, so an oversized file is not loaded into memory. The limit is passed
    // to ReadAll as well, because the file can still grow after this check.
    if (before.Size > MaxRequestBytes) {
        TooLarge(path, state, before.Size);
        return true;
    }
    QByteArray bytes;
    if (!file.ReadAll(bytes, MaxRequestBytes)) {
        // Growth during the read is the writer's doing, so it costs the request no attempt. Other
        // read errors go to Execute as text and do count.
        if (file.Grew()) {
            Changed(path);
            return true;
        }
        return Execute(path, state, file.Error(), QByteArray(), nullptr, nullptr);
    }
    // The m_seen entry stays, so an unchanged file is looked at again on the next tick.
    if (StillBeingWritten(before, bytes))
        return true;
    bool verdict = false;
    if (!Execute(path, state, QString(), std::move(bytes), &file, &verdict))
        return false;
    // Execute also returns true after a retry that concerns this request alone, or after moving
    // the file aside; the separate flag keeps those files from being deleted.
    if (verdict)
        Dispose(path, before);
    return true;
}

bool TInboxScanner::Execute(const fs::path& path, const TFileState& state, const QString& readError, QByteArray bytes,
    TListedFile* file, bool* verdict)
{
    // Computed before the bytes are moved into the input. Without a file nothing was read, and the
    // digest stays empty rather than being the hash of no data.
    const QString digest
        = file ? QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex()) : QString();
    TJournalSource source = JournalSource(path, state, digest);
    // Must come before Process: the journal has to know the request is in hand for a run ending
    // inside Process to be counted. It may also fill the m_retry entry that gives the attempt
    // number below.
    const TJournalAttempts known = JournalBegin(path, state, source);
    const qint64 journalId = known.Id;
    // A request that ended the gateway's run again and again would end every run to come.
    if (known.Deaths >= MAX_DEATHS) {
        SetAside(path, state, journalId, QStringLiteral("Заявка трижды прервала работу шлюза"));
        return true;
    }
    TRequestInput input;
    input.Source = std::move(source);
    input.FileName = FromPath(path);
    input.Bytes = std::move(bytes);
    input.ReadError = readError;
    input.JournalId = journalId;
    // With three failures known from an earlier run, JournalBegin has set Attempts to 3, and this
    // try is number 4.
    if (const auto retry = m_retry.find(path); retry != m_retry.end())
        input.Attempt = retry->second.Attempts + 1;
    if (file)
        input.Reread = [&] {
            QByteArray again;
            file->ReadAll(again, MaxRequestBytes);
            return again;
        };
    const TRequestReport report = Process(input);
    if (!report.Result.IsRetry()) {
        // Any result other than Retry ends the waiting, so the attempts and delays kept for the
        // file go.
        m_retry.erase(path);
        if (report.Unreadable && file) {
            Unreadable(path, state, report);
            return true;
        }
        // The read-error calls pass no verdict pointer, so a file whose bytes were not obtained is
        // not deleted, whatever the report says.
        if (verdict)
            *verdict = true;
        return true;
    }
    Failed(path, state, report, journalId);
    // A failure of this request alone lets the tick go on with the next file; one that ends the
    // round would meet the following files too.
    return !report.Result.EndsRound();
}

void TInboxScanner::Changed(const fs::path& path)
{
    LogManager->WriteToLog(FromPath(path.filename()) + CHANGED, false);
    // The next tick records the file afresh and the one after may take it. Its m_retry entry is
    // judged by that next tick, which drops it if the state differs.
    m_seen.erase(path);
}

void TInboxScanner::TooLarge(const fs::path& path, const TFileState& state, qint64 size)
{
    // The bytes were not read, so the journal source has no digest; the entry is still needed for
    // the move to be recorded under an id.
    SetAside(path, state, JournalBegin(path, state, JournalSource(path, state)).Id,
        RequestTooLargeText(size, MaxRequestBytes));
}

void TInboxScanner::SetAside(const fs::path& path, const TFileState& state, qint64 journalId, const QString& why)
{
    if (MoveToFailed(path, why, journalId)) {
        m_retry.erase(path);
        return;
    }
    // Not moved: it stays, and is tried again like a request without a verdict.
    TRequestReport report;
    // Request scope, because the trouble lies with moving this one file and says nothing about the
    // connection or the token.
    report.Result = TRequestResult::Retry(TRetryScope::Request, why, TErrorKind::File);
    if (Journal)
        Journal->Attempted(journalId, nullptr, report.Result);
    Failed(path, state, report, journalId);
}

bool TInboxScanner::StillBeingWritten(const TFileIdentity& identity, const QByteArray& bytes) const
{
    const qint64 age = QDateTime::currentSecsSinceEpoch() - identity.TimeSec;
    // The absolute value also covers a file time slightly ahead of this machine's clock. With 30
    // seconds set, a truncated document changed 10 seconds ago waits, and one changed 30 seconds
    // ago goes on to Execute. The text is examined only when the file is that recent.
    return qAbs(age) < WriteSettleSeconds && RequestTextEndsEarly(bytes);
}

void TInboxScanner::Unreadable(const fs::path& path, const TFileState& state, const TRequestReport& report)
{
    // The reader's line has the attention; this one says where the data is kept.
    const QString why = QStringLiteral("Заявка не прочитана (") + report.Result.Reason() + u')';
    if (MoveToFailed(path, why, report.JournalId, false))
        return;
    TRequestReport retry;
    retry.Result = TRequestResult::Retry(TRetryScope::Request, why, TErrorKind::File);
    Failed(path, state, retry, report.JournalId);
}

void TInboxScanner::Dispose(const fs::path& path, const TFileIdentity& before)
{
    const QString name = FromPath(path.filename());
    TFileIdentity after;
    // The deletion below goes by name, and the request may have taken long, so the name is checked
    // again right before it.
    if (!IdentifyRegularFile(path, after) || !(after == before)) {
        // Replaced (or changed) while it was being handled: the new file gets its own turn.
        Changed(path);
        return;
    }
    std::error_code ec;
    const bool removed = fs::remove(path, ec);
    if (ec)
        LogManager->WriteToLog(
            name + QStringLiteral(" - Ошибка удаления файла - ") + QString::fromStdString(ec.message()), true);
    else if (!removed)
        LogManager->WriteToLog(name + QStringLiteral(" - Ошибка удаления файла"), true);
    else {
        ++m_handled;
        // A new file of the same name must wait its own tick.
        m_seen.erase(path);
    }
}

TJournalSource TInboxScanner::JournalSource(const fs::path& path, const TFileState& state, const QString& digest) const
{
    TJournalSource source;
    source.Kind = TJournalSource::TKind::Inbox;
    // For inbox "in", the file "in/a/b.xml" becomes "a/b.xml". An empty result means no relative
    // form exists, and the full path is used instead.
    const fs::path relative = path.lexically_relative(ToPath(InPath));
    source.Text = FromPath(relative.empty() ? path : relative);
    source.Path = FromPath(fs::absolute(path).lexically_normal());
    source.Device = state.Device;
    source.Inode = state.Inode;
    source.Size = state.Size;
    // Seconds and nanoseconds joined into one number: 2 s and 5 ns give 2000000005.
    source.ModifiedNs = state.TimeSec * 1000000000 + state.TimeNsec;
    source.Digest = digest;
    return source;
}

TJournalAttempts TInboxScanner::JournalBegin(
    const fs::path& path, const TFileState& state, const TJournalSource& source)
{
    if (!Journal)
        return {};
    const TJournalAttempts known = Journal->Begin(source);
    // An entry already here belongs to this run and keeps its own counters; only its journal id is
    // refreshed.
    auto [it, inserted] = m_retry.try_emplace(path);
    TRetry& retry = it->second;
    retry.JournalId = known.Id;
    if (!inserted || known.Attempts == 0) {
        // A first try must leave no entry behind: Failed sets First and State only when it inserts
        // the entry itself, and would otherwise work with unset ones.
        if (inserted)
            m_retry.erase(it);
        return known;
    }
    // Failed before this run: the hours count from the first failure.
    const TClock::time_point now = TClock::now();
    // The steady clock means nothing across runs, so the time since the first failure is measured
    // on the wall clock and taken off the steady now. A failure 2 hours ago leaves 22 of 24 hours.
    // A first failure lying in the future, or not known, counts as 0.
    const qint64 sinceMs
        = known.FirstFailure.isValid() ? qMax<qint64>(0, known.FirstFailure.msecsTo(QDateTime::currentDateTime())) : 0;
    retry.Attempts = known.Attempts;
    // The known attempts all count as faults here, so the delay continues where it stood: after 3
    // known attempts the next fault is the fourth and waits 40 s with the default settings.
    retry.Faults = known.Attempts;
    retry.First = now - std::chrono::milliseconds(sinceMs);
    retry.Next = now;
    retry.State = state;
    retry.LastError = known.LastError;
    return known;
}

void TInboxScanner::Failed(
    const fs::path& path, const TFileState& state, const TRequestReport& report, qint64 journalId)
{
    const QString error = report.Result.Error();
    const TClock::time_point now = TClock::now();
    auto [it, inserted] = m_retry.try_emplace(path);
    TRetry& retry = it->second;
    if (inserted) {
        retry.First = now;
        // Kept from the first failure on; Tick compares later sightings with it to see whether
        // this is still the same file.
        retry.State = state;
    }
    retry.JournalId = journalId;
    ++retry.Attempts;
    const QString name = FromPath(path.filename());
    // One alert per incident, decided where the request went.
    const bool attention = report.Attention;
    retry.LastError = error;

    // Fractional hours: 90 minutes give 1.5, so RetryHours may be a fraction too.
    const auto waited = std::chrono::duration<double, std::ratio<3600>>(now - retry.First).count();
    if (waited >= RetryHours) {
        // Written before the move because the line of MoveToFailed gives the hours waited, not the
        // last error.
        LogManager->WriteToLog(name + QStringLiteral(" - Заявка не обработана, попытка ")
                + QString::number(retry.Attempts) + QStringLiteral(" - ") + error,
            attention);
        if (MoveToFailed(path,
                QStringLiteral("Заявка не обработана за ") + QString::number(RetryHours) + QStringLiteral(" ч"),
                journalId)) {
            // The iterator is still valid: MoveToFailed erases from m_seen and leaves m_retry to
            // its callers. When the move fails, the code below schedules another try.
            m_retry.erase(it);
            return;
        }
    }

    // A token refusal is mended by the next log-in, not by time: due again at once.
    const TErrorKind kind = report.Result.Kind();
    const bool token = kind == TErrorKind::TokenRefused || kind == TErrorKind::NoToken;
    std::chrono::milliseconds delay(0);
    if (!token)
        delay = BackOff(++retry.Faults);
    retry.Next = now + delay;
    if (RetryScheduled) {
        const fs::path relative = path.lexically_relative(ToPath(InPath));
        RetryScheduled(FromPath(relative.empty() ? path : relative), retry.Attempts, delay);
    }
    // Past the limit the attempt was already logged above, so a failed move does not produce a
    // second line for it.
    if (waited < RetryHours)
        LogManager->WriteToLog(name + QStringLiteral(" - Заявка не обработана, попытка ")
                + QString::number(retry.Attempts) + QStringLiteral(" - ") + error
                + (token ? QStringLiteral(" - повторная попытка после нового входа")
                         : QStringLiteral(" - повторная попытка через ") + Seconds(delay) + QStringLiteral(" с")),
            attention);
}

std::chrono::milliseconds TInboxScanner::BackOff(int faults) const
{
    // 5 s, 10 s, 20 s, ... at most 5 minutes.
    std::chrono::milliseconds delay(FirstRetryDelayMs);
    // The first fault takes no doubling. With the defaults the seventh reaches 320 s and is cut to
    // 300 s below. Stopping at the maximum also keeps a large fault count from overflowing the
    // delay.
    for (int i = 1; i < faults && delay.count() < MaxRetryDelayMs; ++i)
        delay *= 2;
    return std::min(delay, std::chrono::milliseconds(MaxRetryDelayMs));
}

void TInboxScanner::Skip(const fs::path& path)
{
    LogManager->WriteToLog(FromPath(path.filename())
            + QStringLiteral(" - Не обычный файл (ссылка, канал, устройство), пропущен до следующей проверки"),
        true);
    // Taken again only once a regular file has stood still under the name for a tick.
    m_seen.erase(path);
}

// Returns false with m_seen, m_retry and the counters untouched, so the caller can treat the file
// as still waiting. On success the caller also has to drop its m_retry entry.
bool TInboxScanner::MoveToFailed(const fs::path& path, const QString& why, qint64 journalId, bool attention)
{
    // The place under the inbox is kept, so files of the same name in two
    // subfolders do not meet; an existing file is never replaced.
    const fs::path root = ToPath(QDir::cleanPath(QDir::current().absoluteFilePath(InPath)));
    const fs::path source = fs::absolute(path);
    fs::path relative = source.lexically_relative(root);
    // A path that does not lie under the inbox would lead out of the failed folder through "..",
    // so just the file name is kept.
    if (relative.empty() || *relative.begin() == "..")
        relative = path.filename();
    fs::path target = ToPath(FailedPath) / relative;
    const QString from = FromPath(path);
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (!ec) {
        const fs::path stem = target;
        // The suffix is added to the original target, giving a.xml, a.xml.1, a.xml.2 rather than
        // a.xml.1.2. Asking for the link's own status makes a dangling link count as a taken name.
        for (int n = 1; fs::exists(fs::symlink_status(target, ec)); ++n)
            target = fs::path(stem.native() + "." + std::to_string(n));
        // Finding a free name can leave a "not found" error in ec, which must not be taken for a
        // failure of the move.
        ec.clear();
        fs::rename(path, target, ec);
        // A rename cannot cross file systems. The copy is completed before the source is removed,
        // and copy_file without options refuses an existing target.
        if (ec == std::errc::cross_device_link) {
            ec.clear();
            fs::copy_file(path, target, ec);
            if (!ec)
                fs::remove(path, ec);
        }
    }
    const QString to = FromPath(target);
    if (ec) {
        LogManager->WriteToLog(FromPath(path.filename()) + QStringLiteral(" - Ошибка переноса файла ") + from
                + QStringLiteral(" в ") + to + QStringLiteral(" - ") + QString::fromStdString(ec.message()),
            true);
        return false;
    }
    LogManager->WriteToLog(FromPath(path.filename()) + QStringLiteral(" - ") + why
            + QStringLiteral(", файл перенесен из ") + from + QStringLiteral(" в ") + to,
        attention);
    if (Journal)
        Journal->Close(journalId, TJournalState::Failed, why + QStringLiteral(", файл перенесен в ") + to);
    m_seen.erase(path);
    ++m_failed;
    return true;
}
