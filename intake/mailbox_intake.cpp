#include "intake/mailbox_intake.h"
#include "platform/interrupt.h"

#include "common/incidents.h"
#include "common/log_manager.h"
#include "common/request_journal.h"
#include "mail/mime_message.h"
#include "platform/app_paths.h"
#include "platform/date_time.h"
#include "platform/error_names.h"
#include "platform/errors.h"
#include "platform/listed_file.h"
#include "platform/text_decoding.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSaveFile>
#include <QUuid>

#include <algorithm>
#include <utility>

namespace
{

const QString MAILBOX = QStringLiteral("INBOX");
// IMAP matches SUBJECT as a case-insensitive substring.
const QString SEARCH_CRITERIA = QStringLiteral("SUBJECT \"XML application\" UNSEEN");
const QString XML_CONTENT_TYPE = QStringLiteral("application/xml");

// Saves the bytes under name inside folder, replacing a file of that name; a
// half-written file never replaces the old one; ownerOnly: readable by the
// service alone, whatever the folder's group. Returns the path.
QString SaveAttachment(const QString& folder, const QString& fileName, const QByteArray& data, bool ownerOnly = false)
{
    // The sender's file name may carry a folder, with either separator.
    const QString name = LastPathComponent(fileName);
    if (name.isEmpty() || name == QStringLiteral(".") || name == QStringLiteral(".."))
        throw EError(QStringLiteral("Недопустимое имя файла \"%1\"").arg(fileName), E_F_CREATE_ERROR);
    const QString path = QDir(folder).filePath(name);
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)
        || (ownerOnly && !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)))
        throw EError(QStringLiteral("Не удалось создать файл \"%1\": %2")
                         .arg(QDir::toNativeSeparators(path), file.errorString()),
            E_F_CREATE_ERROR);
    if (file.write(data) != data.size() || !file.commit())
        throw EError(QStringLiteral("Не удалось записать файл \"%1\": %2")
                         .arg(QDir::toNativeSeparators(path), file.errorString()),
            E_WRITE_ERROR);
    return path;
}

// The mailbox's kept UIDs as the state file holds them.
struct TUnfetchedState {
    QByteArray Mailbox;
    quint32 Validity = 0;
    QList<quint32> Uids;
    QSet<quint32> NotSaved;
    QList<quint32> InHand; // being handled when the list was written
    QMap<quint32, int> Deaths; // UID -> runs that ended while it was in hand
    QSet<quint32> Poison; // left unread for good: its handling ended the program too often
};

// One "word N" line, or "deaths N D"; false when it is none of them.
bool ParseUnfetchedLine(const QList<QByteArray>& words, TUnfetchedState& state)
{
    bool ok = false;
    const quint32 value = words.size() >= 2 ? words[1].toUInt(&ok) : 0;
    if (!ok || value == 0)
        return false;
    if (words[0] == "deaths" && words.size() == 3) {
        const int count = words[2].toInt(&ok);
        state.Deaths.insert(value, count);
        return ok && count > 0;
    }
    if (words.size() != 2)
        return false;
    if (words[0] == "uidvalidity") {
        state.Validity = value;
    } else if (words[0] == "uid" || words[0] == "unsaved") {
        if (!state.Uids.contains(value))
            state.Uids.append(value);
        if (words[0] == "unsaved")
            state.NotSaved.insert(value);
    } else if (words[0] == "inhand") {
        state.InHand.append(value);
    } else if (words[0] == "poison") {
        state.Poison.insert(value);
    } else {
        return false;
    }
    return true;
}

// "mailbox <user@host:port>", "uidvalidity N", "uid N", "unsaved N", "inhand N",
// "deaths N D" and "poison N" lines and "; " comments; false for anything else,
// or a list without its mailbox or validity.
bool ParseUnfetched(const QByteArray& text, TUnfetchedState& state)
{
    for (const QByteArray& raw : text.split('\n')) {
        const QByteArray line = raw.trimmed();
        if (line.isEmpty() || line.startsWith(';'))
            continue;
        if (line.startsWith("mailbox ")) {
            state.Mailbox = line.mid(8).trimmed();
            continue;
        }
        if (!ParseUnfetchedLine(line.simplified().split(' '), state))
            return false;
    }
    return !state.Mailbox.isEmpty() && state.Validity != 0;
}

// Runs that may end while one message is in hand before it is left alone.
constexpr int MAX_DEATHS = 3;

} // namespace

TMailboxIntake::TMailboxIntake(TLogManager* logManager, TRequestProcessor process, const TImapSettings& imap,
    const QString& dataPath, bool needToSaveFiles)
    : LogManager(logManager)
    , Process(std::move(process))
    , DataPath(dataPath)
    , NeedToSaveFiles(needToSaveFiles)
    , Imap(imap)
{ }

QString TMailboxIntake::SourceOf(const TMimePart& part) const
{
    return m_source + QStringLiteral(", вложение ") + LastPathComponent(part.FileName);
}

void TMailboxIntake::Log(const QString& text, bool attention)
{
    if (LogManager)
        LogManager->WriteToLog(text, attention);
}

void TMailboxIntake::Tick(bool readyToWork)
{
    if (!readyToWork || m_busy)
        return;
    m_busy = true;
    struct TBusyReset {
        bool& Flag;
        ~TBusyReset() { Flag = false; }
    } busyReset { m_busy };

    // One connection per tick: the client's destructor closes whatever is left open.
    TImapClient client;
    static_cast<TImapSettings&>(client) = Imap;
    client.Trace = Trace;
    client.Interrupt = Interrupt;
    try {
        client.Connect();
    } catch (const std::exception& e) {
        Log(QStringLiteral("Ошибка соединения с почтовым ящиком - ") + ExceptionText(e), MailboxFailed(e));
        return;
    }
    if (!client.Authenticated()) {
        Log(QStringLiteral("Соединение с почтовым ящиком не установлено"), MailboxFailed());
        return;
    }

    try {
        if (Poll(client))
            Disconnect(client);
    } catch (const std::exception& e) {
        Log(QStringLiteral("Ошибка получения списка писем - ") + ExceptionText(e), MailboxFailed(e));
    }
}

bool TMailboxIntake::Poll(TImapClient& client)
{
    m_more = false;
    LoadUnfetched();
    RestoreUnfetched(client);
    QList<quint32> uids;
    if (!client.SearchUids(MAILBOX, SEARCH_CRITERIA, &uids))
        return true;
    if (Incidents)
        Incidents->Works(TIncidentCause::Mailbox);
    AdoptValidity(client.UidValidity());
    // A message whose fetch failed more than once goes last, so one that
    // always fails cannot hold up the messages behind it.
    std::stable_partition(uids.begin(), uids.end(), [&](quint32 uid) { return m_fetchFailures.value(uid) < 2; });
    QElapsedTimer clock;
    clock.start();
    int handled = 0;
    for (quint32 uid : uids) {
        // A stop takes no new message: the rest stay unread for the next run.
        if (Interrupt && Interrupt->Requested())
            break;
        if (m_poison.contains(uid))
            continue;
        // The inbox folder shares this thread: a long backlog is taken a slice at a time.
        if (handled > 0 && clock.elapsed() >= PollBudgetMs) {
            m_more = true;
            break;
        }
        ++handled;
        const TMailStep step = HandleMessage(client, uid);
        if (step.Next == TMailStep::TNext::EndTick) {
            // The connection is left to the client's destructor, as after a failed command.
            Log(QStringLiteral("Ошибка получения списка писем - ") + step.Error,
                step.Attention ? *step.Attention : MailboxFailed());
            return false;
        }
        if (ProcessMessages)
            ProcessMessages();
    }
    return true;
}

void TMailboxIntake::Disconnect(TImapClient& client)
{
    try {
        client.Disconnect();
    } catch (const std::exception& e) {
        Log(QStringLiteral("Ошибка разрыва соединения с почтовым ящиком - ") + ExceptionText(e), true);
    }
}

bool TMailboxIntake::MailboxFailed(const std::exception& e) const
{
    // A stop abandoning the poll is nobody's incident.
    if (ExceptionKind(e) == TErrorKind::Aborted)
        return false;
    return MailboxFailed();
}

bool TMailboxIntake::MailboxFailed() const
{
    return Incidents ? Incidents->Failed(TIncidentCause::Mailbox) : true;
}

QString TMailboxIntake::RestoredLine(quint32 uid) const
{
    if (m_crashed.contains(uid))
        return QStringLiteral("Сообщение (UID %1) обрабатывалось, когда работа программы прервалась, и снова помечено "
                              "как непрочитанное")
            .arg(uid);
    if (m_notSaved.contains(uid))
        return QStringLiteral("Сообщение (UID %1) снова помечено как непрочитанное: заявку из него не удалось "
                              "сохранить для повторной обработки")
            .arg(uid);
    return QStringLiteral("Сообщение (UID %1) не было получено полностью и снова помечено как непрочитанное").arg(uid);
}

void TMailboxIntake::RestoreUnfetched(TImapClient& client)
{
    while (!m_unfetched.isEmpty()) {
        const quint32 uid = m_unfetched.first();
        // A refusal will not change on the next tick: the UID is forgotten either way.
        const bool marked = client.MarkUnread(MAILBOX, uid, m_unfetchedValidity);
        if (!marked && client.UidValidity() != 0 && client.UidValidity() != m_unfetchedValidity)
            ForgetUnfetched(uid);
        if (marked)
            Log(RestoredLine(uid), false);
        m_unfetched.removeFirst();
        m_notSaved.remove(uid);
        m_crashed.remove(uid);
        SaveUnfetched();
    }
}

QByteArray TMailboxIntake::MailboxName() const
{
    return (Imap.Username + u'@' + Imap.Host + u':' + QString::number(Imap.Port)).toUtf8().replace('\n', ' ');
}

void TMailboxIntake::LoadUnfetched()
{
    if (m_stateLoaded)
        return;
    m_stateLoaded = true;
    if (StatePath.isEmpty() || !QFile::exists(StatePath))
        return;
    // A UID taken from a damaged list would mark a handled message unread
    // again: a list that does not parse is not used at all.
    QFile file(StatePath);
    constexpr qint64 MAX_STATE_BYTES = 1024 * 1024;
    TUnfetchedState state;
    if (!file.open(QIODevice::ReadOnly) || file.size() > MAX_STATE_BYTES
        || !ParseUnfetched(file.read(MAX_STATE_BYTES), state)) {
        Log(QStringLiteral("Файл состояния \"%1\" не распознан и не используется")
                .arg(QDir::toNativeSeparators(StatePath)),
            true);
        return;
    }
    // A list kept for another mailbox is not used.
    if (state.Mailbox != MailboxName())
        return;
    m_unfetchedValidity = state.Validity;
    for (quint32 uid : std::as_const(state.Uids))
        if (!m_unfetched.contains(uid))
            m_unfetched.append(uid);
    m_notSaved.unite(state.NotSaved);
    m_deaths = state.Deaths;
    m_poison = state.Poison;
    for (quint32 uid : std::as_const(state.InHand))
        Crashed(uid);
    // The counts must outlive a run that ends again before its next message.
    SaveUnfetched();
}

void TMailboxIntake::Crashed(quint32 uid)
{
    // The server marked it read at the fetch; the request may be half registered,
    // which the next handling completes without duplicates.
    if (!m_unfetched.contains(uid))
        m_unfetched.append(uid);
    m_crashed.insert(uid);
    if (++m_deaths[uid] < MAX_DEATHS)
        return;
    m_deaths.remove(uid);
    m_poison.insert(uid);
    Log(QStringLiteral("Сообщение (UID %1) обрабатывалось, когда работа программы прервалась, уже %2 раза - оно "
                       "оставлено непрочитанным и больше не обрабатывается; заявку из него нужно проверить")
            .arg(uid)
            .arg(MAX_DEATHS),
        true);
}

void TMailboxIntake::ForgetUnfetched(quint32 uid)
{
    // Its UID may name another message now: the message stays read, and only
    // its sender can bring the request back.
    Log(QStringLiteral("Сообщение (UID %1) не удалось снова пометить непрочитанным: изменился UIDVALIDITY "
                       "почтового ящика - заявку из него нужно переслать заново")
            .arg(uid),
        true);
}

void TMailboxIntake::AdoptValidity(quint32 uidValidity)
{
    if (uidValidity == 0 || m_unfetchedValidity == uidValidity)
        return;
    for (quint32 kept : std::as_const(m_unfetched))
        ForgetUnfetched(kept);
    // Every other UID kept names another message now, or none.
    m_unfetched.clear();
    m_notSaved.clear();
    m_crashed.clear();
    m_fetchFailures.clear();
    m_deaths.clear();
    m_poison.clear();
    m_unfetchedValidity = uidValidity;
    SaveUnfetched();
}

void TMailboxIntake::KeepUnread(quint32 uid, quint32 uidValidity, bool notSaved)
{
    AdoptValidity(uidValidity);
    // Only the counts are bounded: a kept UID is a message still to be made unread.
    if (m_fetchFailures.size() > 1000)
        m_fetchFailures.clear();
    m_unfetchedValidity = uidValidity;
    if (!m_unfetched.contains(uid))
        m_unfetched.append(uid);
    if (notSaved)
        m_notSaved.insert(uid);
    SaveUnfetched();
}

void TMailboxIntake::SaveUnfetched()
{
    if (StatePath.isEmpty())
        return;
    if (m_unfetched.isEmpty() && m_inHand == 0 && m_deaths.isEmpty() && m_poison.isEmpty()) {
        // A stale list would make handled messages unread again on the next start.
        if (QFile::exists(StatePath) && !QFile::remove(StatePath))
            Log(QStringLiteral("Не удалось удалить файл \"%1\"").arg(QDir::toNativeSeparators(StatePath)), true);
        return;
    }
    QByteArray text = "; Mailbox messages to be marked unread on the next poll: their fetch broke off, their "
                      "request could not be kept, or the program ended while one was in hand\n";
    text += "mailbox " + MailboxName() + '\n';
    text += "uidvalidity " + QByteArray::number(m_unfetchedValidity) + '\n';
    for (quint32 uid : std::as_const(m_unfetched))
        text += (m_notSaved.contains(uid) ? "unsaved " : "uid ") + QByteArray::number(uid) + '\n';
    if (m_inHand != 0)
        text += "inhand " + QByteArray::number(m_inHand) + '\n';
    for (auto it = m_deaths.cbegin(); it != m_deaths.cend(); ++it)
        text += "deaths " + QByteArray::number(it.key()) + ' ' + QByteArray::number(it.value()) + '\n';
    for (quint32 uid : std::as_const(m_poison))
        text += "poison " + QByteArray::number(uid) + '\n';
    QSaveFile file(StatePath);
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size() || !file.commit())
        Log(QStringLiteral("Не удалось записать файл \"%1\": %2")
                .arg(QDir::toNativeSeparators(StatePath), file.errorString()),
            true);
}

void TMailboxIntake::TooLargeLine(quint32 uid, const QString& size)
{
    const auto mb = [](qint64 n) { return QString::number((n + MEBIBYTE - 1) / MEBIBYTE); };
    Log(QStringLiteral("Сообщение (UID %1) слишком велико: %2 МБ, предел %3 МБ - оставлено непрочитанным")
            .arg(uid)
            .arg(size, mb(MaxMessageBytes)),
        true);
}

bool TMailboxIntake::KnownTooLarge(quint32 uidValidity, quint32 uid)
{
    if (MaxMessageBytes <= 0)
        return false;
    if (m_tooLargeValidity != uidValidity) {
        m_tooLarge.clear();
        m_tooLargeValidity = uidValidity;
    }
    return m_tooLarge.contains(uid);
}

bool TMailboxIntake::TooLarge(quint32 uid, qint64 size)
{
    // Asked before the fetch, which would take the whole message into memory and mark it read.
    if (MaxMessageBytes <= 0 || size <= MaxMessageBytes)
        return false;
    m_tooLarge.insert(uid);
    TooLargeLine(uid, QString::number((size + MEBIBYTE - 1) / MEBIBYTE));
    return true;
}

TMailboxIntake::TMailStep TMailboxIntake::HandleMessage(TImapClient& client, quint32 uid)
{
    if (KnownTooLarge(client.UidValidity(), uid))
        return {};
    // The size answer also brings the server's notice of a message expunged meanwhile.
    qint64 size = 0;
    if (!client.SizeUid(MAILBOX, uid, &size)) {
        Vanished(uid);
        return {};
    }
    if (TooLarge(uid, size))
        return {};
    // Recorded before the fetch marks the message read: a run that ends before
    // its verdict leaves the UID for the next start to restore (and count).
    m_inHand = uid;
    SaveUnfetched();
    TMailStep step;
    try {
        step = FetchAndHandle(client, uid);
    } catch (...) {
        // No fault of the message: it is made unread again on the next poll.
        m_inHand = 0;
        KeepUnread(uid, client.UidValidity(), false);
        throw;
    }
    m_inHand = 0;
    m_deaths.remove(uid);
    SaveUnfetched();
    return step;
}

void TMailboxIntake::Vanished(quint32 uid)
{
    Log(QStringLiteral("Сообщение (UID %1) не получено: его больше нет в почтовом ящике - пропущено").arg(uid), false);
}

TMailboxIntake::TMailStep TMailboxIntake::LeftForSize(TImapClient& client, quint32 uid)
{
    // The stated size was too small: the bytes told. The fetch marked it read.
    m_tooLarge.insert(uid);
    TooLargeLine(uid, QStringLiteral("более %1").arg(client.FetchedBytes() / MEBIBYTE));
    if (!client.MarkUnread(MAILBOX, uid))
        KeepUnread(uid, client.UidValidity(), false);
    return {};
}

TMailboxIntake::TMailStep TMailboxIntake::FetchAndHandle(TImapClient& client, quint32 uid)
{
    QByteArray raw;
    bool fetched = false;
    client.MaxFetchBytes = MaxMessageBytes;
    try {
        fetched = client.FetchUid(MAILBOX, uid, &raw);
    } catch (const std::exception& e) {
        // The server marks the message read when it takes the command, whether
        // or not the message reached us: it must become unread again.
        if (client.FetchSent()) {
            KeepUnread(uid, client.UidValidity(), false);
            ++m_fetchFailures[uid];
        }
        return { TMailStep::TNext::EndTick, ExceptionText(e), false, std::nullopt };
    }
    m_fetchFailures.remove(uid);
    if (client.FetchTooLarge())
        return LeftForSize(client, uid);
    if (!fetched || raw.isEmpty()) {
        // Expunged by another client since the size was asked (or refused): nothing to handle.
        Vanished(uid);
        return {};
    }
    return HandleFetched(client, uid, raw);
}

TMailboxIntake::TMailStep TMailboxIntake::HandleFetched(TImapClient& client, quint32 uid, const QByteArray& raw)
{
    TMimeMessage message;
    message.Parse(raw);
    // Without a usable Date header the message's date is the cleared one, the zero date.
    m_source = QStringLiteral("письма UID %1 (%2)").arg(uid).arg(message.MessageId);
    m_uid = uid;
    m_messageId = message.MessageId;
    Log(QStringLiteral("Обрабатываем сообщение \"") + message.Subject + QStringLiteral("\", полученное ")
            + FormatLogTimestamp(message.Date.isValid() ? message.Date : QDateTimeFromDateTime(0)),
        false);

    // Only an XML attachment that is the message's first part is a request; a
    // failed save or read moves on to the next part.
    TMailStep step;
    bool keepUnread = false;
    for (const TMimePart& part : message.Parts) {
        if (part.ContentType != XML_CONTENT_TYPE)
            break;
        step = HandleAttachment(part);
        keepUnread = keepUnread || step.KeepUnread;
        if (step.Next != TMailStep::TNext::NextPart)
            break;
    }
    // A request that got no verdict and could not be handed over to the inbox
    // either exists only in this message: it is made unread again for the next
    // poll, also when the error ends the tick.
    if (keepUnread) {
        try {
            KeepUnread(uid, client.UidValidity(), true);
        } catch (...) { }
    }
    if (step.Next != TMailStep::TNext::EndTick)
        return {};
    return step;
}

TMailboxIntake::TMailStep TMailboxIntake::HandleAttachment(const TMimePart& part)
{
    if (!NeedToSaveFiles)
        return Execute(part, part.FileName, true);
    QString path;
    try {
        path = SaveAttachment(DataPath, part.FileName, part.Data);
    } catch (const std::exception& e) {
        Log(part.FileName + QStringLiteral(" - Ошибка сохранения файла на диск - ") + ExceptionText(e), true);
        // The message is marked read already: a request that cannot be saved
        // is read from memory rather than lost. The examination goes on.
        TMailStep step = Execute(part, part.FileName, true);
        step.Next = TMailStep::TNext::NextPart;
        return step;
    }
    return Execute(part, path, false);
}

TMailboxIntake::TMailStep TMailboxIntake::Execute(const TMimePart& part, const QString& fileName, bool inMemory)
{
    TRequestInput input;
    input.Source.Kind = TJournalSource::TKind::Mail;
    input.Source.Text = SourceOf(part);
    input.Source.Mailbox = QString::fromUtf8(MailboxName());
    input.Source.Uid = m_uid;
    input.Source.MessageId = m_messageId;
    input.FileName = fileName;
    input.Bytes = part.Data;
    input.Reread = [&part] { return part.Data; };
    input.InMemory = inMemory;
    const TRequestReport report = Process(input);
    if (!report.Result.IsRetry())
        return {};
    return HandOver(part, report, inMemory);
}

TMailboxIntake::TMailStep TMailboxIntake::HandOver(const TMimePart& part, const TRequestReport& report, bool inMemory)
{
    if (RetryPath.isEmpty()) {
        // Nowhere to keep it: read from memory, the error ends only this part;
        // saved, it ends the poll.
        if (inMemory) {
            Log(part.FileName + QStringLiteral(" - Ошибка чтения файла в поток - ") + report.Result.Error(),
                report.Attention);
            return { TMailStep::TNext::NextPart, QString(), false, std::nullopt };
        }
        return { TMailStep::TNext::EndTick, report.Result.Error(), false, report.Attention };
    }
    // The message is marked read already: the request lives on as an inbox
    // file. The name is unique, so two mails never meet, and ends in ".xml".
    const QString name = QStringLiteral("mail-%1-%2.xml")
                             .arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-hhmmss")),
                                 QUuid::createUuid().toString(QUuid::Id128).left(12));
    QString path;
    try {
        // The inbox belongs to the upload accounts' group: the copy is not theirs to read.
        path = SaveAttachment(RetryPath, name, part.Data, true);
    } catch (const std::exception& saveError) {
        // The request now exists only in this message: it is made unread again for the next poll.
        Log(part.FileName + QStringLiteral(" - Заявку из письма не удалось сохранить для повторной обработки - ")
                + ExceptionText(saveError),
            true);
        return { TMailStep::TNext::NextPart, QString(), true, std::nullopt };
    }
    Log(part.FileName + QStringLiteral(" - Заявка из письма не обработана - ") + report.Result.Error()
            + QStringLiteral(" - сохранена для повторной обработки в ") + QDir::toNativeSeparators(path),
        report.Attention);
    if (Journal)
        Journal->Close(report.JournalId, TJournalState::HandedOver,
            QStringLiteral("Сохранена для повторной обработки в ") + QDir::toNativeSeparators(path));
    return {};
}
