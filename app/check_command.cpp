/*
 * Runs the gateway's one-shot commands and returns the exit status; RunCommandLine picks the
 * command by the first argument. The request check reads the settings once, then takes each file
 * through the size limit, the reader and the refusal test, and prints what would be sent for a
 * request that passes. Log lines reach the output through a listener that collects them in
 * TCheckLines, so they can be flushed under the file being checked. The settings check lets the
 * readers run over the settings file, then lists the keys they asked for and the findings.
 */
#include "app/check_command.h"

#include "app/form_settings.h"
#include "app/journal_command.h"
#include "app/status_command.h"
#include "core/settings_check.h"

#include "common/additional_fields.h"
#include "common/gateway_settings.h"
#include "common/log_manager.h"
#include "common/request_result.h"
#include "common/text.h"
#include "common/zayavka.h"
#include "mail/mail_settings.h"
#include "orion/orion_settings.h"
#include "platform/date_time.h"
#include "platform/error_names.h"
#include "platform/errors.h"
#include "platform/listed_file.h"
#include "platform/settings_file.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QTextStream>

#include <memory>
#include <new>

namespace
{

// The parser in app/command_line.cpp keeps its own list of these spellings; an option renamed here
// alone would be refused there first.
const QString CHECK_OPTION = QStringLiteral("--check");
const QString CHECK_CONFIG_OPTION = QStringLiteral("--check-config");

// The adapter's settings that decide what is sent, read as the adapter reads them.
struct TCheckSettings {
    QString AllowTimeType;
    bool UseDepartmensAsCompanies = true;
    QString ParentCompanyName;
    // Null until CheckRequestFiles fills it, because it needs the log that lives there;
    // PrintVisitor tests it before use.
    std::unique_ptr<TAdditionalFields> AdditionalFields;
};

// One line per option; the exit statuses of each command follow the list.
void PrintUsage(QTextStream& out)
{
    // The exit codes in this text repeat what CheckRequestFiles, CheckConfig and RunCommandLine
    // return, so a change to either side must be made in both.
    out << "Шлюз заявок на пропуска: регистрирует посетителей из заявок (папка входящих, почтовый ящик) в СКУД.\n"
           "Использование: pass-gateway [ПАРАМЕТР]\n"
           "               pass-gatewayd [ПАРАМЕТР] - то же без окна (только Qt Core), все параметры, кроме окна\n"
           "  (без параметров)          шлюз с окном; нужен дисплей (DISPLAY, WAYLAND_DISPLAY или QT_QPA_PLATFORM)\n"
           "  -platform ИМЯ ...         параметры Qt для окна (-platform, -style, -geometry, -reverse и другие)\n"
           "  --service                 шлюз без окна и дисплея (служба): состояние в stdout, важные строки лога в "
           "stderr\n"
           "  --check ФАЙЛ...           проверить файлы заявок, ничего не отправляя в СКУД и не записывая в лог\n"
           "  --check-config            проверить файл настроек: ключи в силе, пути полностью, ошибки, предупреждения\n"
           "  --journal [ТЕКСТ]         заявки журнала (state/journal.sqlite), новые первыми; ТЕКСТ ищется в ФИО, "
           "номерах, ТС\n"
           "  --journal --since ДАТА    ... полученные с этого дня (ГГГГ-ММ-ДД)\n"
           "  --journal --failed        ... перенесенные в папку необработанных заявок\n"
           "  --journal --waiting       ... ждущие повторной попытки\n"
           "  --status [--critical-after СЕКУНДЫ]  состояние работающего шлюза одной строкой для мониторинга\n"
           "  --version                 версия\n"
           "  -h, --help                эта справка\n"
           "Настройки: pass-gateway.ini рядом с программой; лог: logs/ там же.\n"
           "Коды завершения: 0 - успех; 1 - --check: не все заявки будут переданы, --check-config: есть ошибки,\n"
           "шлюз: ошибка запуска или уже запущен; 2 - неизвестный параметр, нет дисплея, --check: файл больше\n"
           "[settings] max_request_mb или сбой проверки, --journal: журнал не читается.\n"
           "--status: 0 - норма, 1 - предупреждение, 2 - нет связи с СКУД дольше --critical-after (300 с),\n"
           "3 - шлюз не запущен или состояние неизвестно.\n";
}

QString DateText(TDate date)
{
    return date == 0 ? QStringLiteral("не задана") : FormatDDMMYYYY(date);
}

// Blank parts are dropped before joining, so a missing name leaves no double space: "Иванов", ""
// and " Иван " give "Иванов Иван".
QString Joined(const QStringList& parts)
{
    QStringList kept;
    for (const QString& part : parts)
        if (!part.trimmed().isEmpty())
            kept << part.trimmed();
    return kept.join(u' ');
}

// Every line goes out through PrintableText: a name in a request cannot move
// the terminal's cursor or start a line of its own.
void PutLine(QTextStream& out, const QString& line)
{
    out << PrintableText(line) << '\n';
}

void PrintVisitor(const TCheckSettings& orion, TVisitor* visitor, int number, QTextStream& out)
{
    PutLine(out,
        QStringLiteral("  Посетитель %1: ").arg(number)
            + Joined({ visitor->LastName, visitor->FirstName, visitor->MiddleName }));
    const QString org = visitor->OrgName
        + (visitor->OrgInn.isEmpty() ? QString() : QStringLiteral(" (ИНН: ") + visitor->OrgInn + u')');
    if (orion.UseDepartmensAsCompanies)
        PutLine(out,
            QStringLiteral("    Подразделение: ") + org + QStringLiteral(" (организация ") + orion.ParentCompanyName
                + u')');
    else
        PutLine(out, QStringLiteral("    Организация: ") + org);
    PutLine(out, QStringLiteral("    Должность: ") + visitor->Position);
    PutLine(out,
        QStringLiteral("    Документ: серия ") + visitor->GetDocumentSeries() + QStringLiteral(", номер ")
            + visitor->GetDocumentNumber());
    PutLine(out, QStringLiteral("    Дата рождения: ") + DateText(visitor->DateOfBirth));
    // Vehicles go to the server last to first.
    for (qsizetype i = visitor->Transports.size() - 1; i >= 0; --i) {
        const TTransport* t = visitor->Transports[i];
        if (!t)
            continue;
        // Type, mark, model and colour go through Joined, so blank ones vanish; the trailer brings
        // its own label only when it is filled in.
        PutLine(out,
            QStringLiteral("    Транспорт: ") + t->Number + QStringLiteral(" - ")
                + Joined({ t->Type, t->Mark, t->Model, t->Color })
                + (t->Trailer.isEmpty() ? QString() : QStringLiteral(", прицеп ") + t->Trailer));
    }
    // GetValues may log while it works; those lines wait in TCheckLines until CheckRequestFile
    // flushes them after the last visitor.
    if (orion.AdditionalFields)
        for (const QString& line : orion.AdditionalFields->GetValues(visitor, nullptr, QStringLiteral("staff")))
            PutLine(out, QStringLiteral("    Поле: ") + line);
}

// The reader's log lines, printed under the file they belong to.
class TCheckLines
{
public:
    explicit TCheckLines(QTextStream& out)
        : m_out(out)
    { }
    void Add(const QString& text, bool attention)
    {
        if (!text.isEmpty())
            m_lines << (attention ? QStringLiteral("  ! ") : QStringLiteral("  | ")) + text;
    }
    bool Any() const { return !m_lines.isEmpty(); }
    void Flush()
    {
        for (const QString& line : std::as_const(m_lines))
            PutLine(m_out, line);
        // Emptied after printing, so the next Flush shows only newer lines and none appears under
        // two files.
        m_lines.clear();
    }

private:
    QTextStream& m_out;
    QStringList m_lines;
};

// Settings only: no adapter, so no server and no data folder.
TCheckSettings ReadCheckSettings(qint64& maxRequestBytes)
{
    const TSettingsFile ini;
    // Checked against defaults, a request could pass here and be refused in service.
    if (!ini.ReadError().isEmpty())
        throw EError(
            QStringLiteral("файл настроек не читается: ") + ini.FileName() + QStringLiteral(" - ") + ini.ReadError(),
            E_INI_FILE_EXCEPTION);
    const TOrionSettings settings = TOrionSettings::Read(ini);
    const TGatewaySettings gateway = TGatewaySettings::Read(ini);
    // The cast comes before the multiplication to keep it in 64 bits: 2048 MiB is 2147483648
    // bytes, one more than a 32-bit int can hold.
    maxRequestBytes = qint64(gateway.MaxRequestMb) * MEBIBYTE;
    TCheckSettings orion;
    orion.AllowTimeType = gateway.AllowTimeType;
    orion.UseDepartmensAsCompanies = settings.UseDepartmensAsCompanies;
    orion.ParentCompanyName = settings.ParentCompanyName;
    return orion;
}

// One request file: the reader's verdict and lines, then what would be sent. True when it would be sent.
bool CheckRequestFile(const QString& file, qint64 maxRequestBytes, const TCheckSettings& orion, TLogManager& log,
    TCheckLines& lines, QTextStream& out)
{
    const auto zayavka = std::make_unique<TZayavka>(&log);
    // The adapter's own checks (the token check aside), with its log lines.
    const bool ok
        = zayavka->LoadFromFile(file, true, maxRequestBytes) && !RequestRefusal(*zayavka, orion.AllowTimeType, log);
    // Flushed before the verdict, so the reasons stand above it. They come from the reader and,
    // only if loading succeeded, from RequestRefusal, since && stops at the first false.
    lines.Flush();
    out << (ok ? "  Итог: заявка будет передана в СКУД\n" : "  Итог: заявка НЕ будет передана в СКУД\n");
    if (!ok)
        return false;
    PutLine(out,
        QStringLiteral("  Заявка ") + zayavka->AppNo + QStringLiteral(", тип пропуска \"") + zayavka->PassType
            + QStringLiteral("\", с ") + DateText(zayavka->PeriodOf) + QStringLiteral(" по ")
            + DateText(zayavka->PeriodTo));
    int number = 0;
    // Only non-null visitors raise the number: a list of A, null, B prints visitors 1 and 2.
    for (TVisitor* visitor : std::as_const(zayavka->Visitors))
        if (visitor)
            PrintVisitor(orion, visitor, ++number, out);
    lines.Flush(); // field values may log their own lines
    return true;
}

// The path settings as the gateway resolves them, by "section/key" in lower case:
// relative ones are taken from the working directory or the executable's folder.
QHash<QString, QString> ResolvedPaths(const TSettingsFile& ini)
{
    const TGatewaySettings gateway = TGatewaySettings::Read(ini);
    QHash<QString, QString> paths;
    paths.insert(QStringLiteral("settings/path"), InboxFolder(gateway.Path));
    paths.insert(QStringLiteral("settings/failed_path"), FailedFolder(gateway.Path, gateway.FailedPath));
    paths.insert(QStringLiteral("settings/state_path"),
        StateFolder(gateway.StatePath, QDir::currentPath() + QStringLiteral("/data")));
    // curl opens a CA file from the working directory; empty: the system's roots.
    const auto caFile
        = [](const QString& file) { return file.isEmpty() ? file : QDir::current().absoluteFilePath(file); };
    // Started in /srv/gate, a ca_file of "ca.pem" becomes /srv/gate/ca.pem; an absolute path keeps
    // its place.
    paths.insert(QStringLiteral("mail/ca_file"), caFile(TMailSettings::Read(ini).CaFile));
    paths.insert(QStringLiteral("imap/ca_file"), caFile(TMailboxSettings::Read(ini).CaFile));
    return paths;
}

// "key = value    (source)"; a path shows the absolute path in use and, when
// the file says otherwise, what it says.
QString KeyLine(const TSettingsRead& key, const QHash<QString, QString>& paths)
{
    // Lowered to match the keys of ResolvedPaths: [Settings] Path gives settings/path.
    const QString id = (key.Section + u'/' + key.Key).toLower();
    QString source = key.InFile ? QStringLiteral("файл") : QStringLiteral("по умолчанию");
    // The raw Value is printed only for path keys below; other keys show just what Shown returns,
    // so a value it masks stays masked.
    QString value = TSettingsCheck::Shown(key);
    if (const auto path = paths.constFind(id); path != paths.constEnd()) {
        // A ca_file of "ca.pem" is shown as the absolute path with the source файл: "ca.pem". A
        // default, or a file value equal to the resolved path, gets no such addition.
        if (key.InFile && key.Value != *path)
            source += QStringLiteral(": \"") + key.Value + u'"';
        value = *path;
    }
    return QStringLiteral("  ") + key.Key + QStringLiteral(" = ") + value + QStringLiteral("    (") + source + u')';
}

} // namespace

// Expects arguments that ParseCommandLine has accepted: an option not matched here gets the usage
// text, not a complaint.
int RunCommandLine(const QStringList& arguments, QTextStream& out)
{
    const QString first = arguments.value(1);
    if (first == QStringLiteral("--version")) {
        out << "pass-gateway " << QCoreApplication::applicationVersion() << '\n';
        return 0;
    }
    if (first == CHECK_CONFIG_OPTION)
        return CheckConfig(out);
    if (first == JOURNAL_OPTION)
        return RunJournalCommand(arguments.mid(2), out);
    if (first == STATUS_OPTION)
        return RunStatusCommand(arguments.mid(2), out);
    // More than two arguments means the program, the option and at least one file; a bare --check
    // falls through to the usage text and returns 1.
    if (first == CHECK_OPTION && arguments.size() > 2) {
        // Whatever goes wrong (memory included) is a message, never an abort.
        try {
            return CheckRequestFiles(arguments.mid(2), out);
        } catch (const std::bad_alloc&) {
            // Caught ahead of std::exception, its base class; the message is a fixed literal, so
            // no exception text has to be built when memory is short.
            out << "Ошибка проверки - недостаточно памяти\n";
        } catch (const std::exception& e) {
            out << "Ошибка проверки - " << ExceptionText(e) << '\n';
        } catch (...) {
            out << "Ошибка проверки - неизвестная ошибка\n";
        }
        out.flush();
        return 2;
    }
    PrintUsage(out);
    return first == CHECK_OPTION ? 1 : 0;
}

// Sets up log, listener and settings once, then judges the files in order. Throws when the
// settings file cannot be read, which RunCommandLine turns into status 2.
int CheckRequestFiles(const QStringList& files, QTextStream& out)
{
    // Lines stay in memory: the command leaves no log behind and mails nobody.
    TLogManager log(false);
    TCheckLines lines(out);
    // Set before TAdditionalFields is created, so that what its creation logs is caught too and
    // printed under its own heading, ahead of the first file.
    log.SetListener([&lines](const QString& text, bool attention) { lines.Add(text, attention); });
    qint64 maxRequestBytes = 0;
    // Declared after log, so the fields object, which is given the log's address, is destroyed
    // before the log.
    TCheckSettings orion = ReadCheckSettings(maxRequestBytes);
    orion.AdditionalFields = std::make_unique<TAdditionalFields>(&log);
    if (lines.Any()) {
        out << "additional_fields.xml:\n";
        lines.Flush();
    }

    bool allExecuted = true;
    bool tooLarge = false;
    for (const QString& file : files) {
        PutLine(out, QStringLiteral("== ") + file);
        // The intake never reads such a file: neither does the check.
        if (const QFileInfo info(file); info.isFile() && info.size() > maxRequestBytes) {
            // Only a regular file is turned away here; a folder or a missing path goes on to the
            // reader for its verdict. The limit itself is allowed: at 1000 bytes, a file of 1000
            // is read and one of 1001 is not.
            out << "  ! " << RequestTooLargeText(info.size(), maxRequestBytes) << '\n';
            out << "  Итог: заявка НЕ будет передана в СКУД\n";
            out.flush();
            tooLarge = true;
            continue;
        }
        // The call stands to the left of &&, so a file is still checked after an earlier one
        // failed; the other order would skip it.
        allExecuted = CheckRequestFile(file, maxRequestBytes, orion, log, lines, out) && allExecuted;
        out.flush();
    }
    // A file over the limit outweighs a refused one: one of each gives 2, a refused one alone
    // gives 1, and 0 needs every file to pass.
    return tooLarge ? 2 : allExecuted ? 0 : 1;
}

int CheckConfig(QTextStream& out)
{
    const TSettingsFile ini;
    // The lambda adds the window's reader, so the [form] keys are asked for as well and count as
    // known.
    const TSettingsCheck check = CheckSettings(ini, { [](const TSettingsFile& f) { TFormSettings::Read(f); } });
    out << "Файл настроек: " << check.FileName << (check.FileExists ? "" : " (не найден: всё по умолчанию)") << '\n';
    if (!ini.ReadError().isEmpty()) {
        out << "ОШИБКА: файл настроек не читается - " << ini.ReadError() << '\n';
        return 1;
    }
    // Grouped by section, in the order the readers first asked for each.
    QStringList sections;
    // Compared without case, so [Mail] and [mail] form one group under the spelling met first; the
    // loop below picks its keys the same way.
    for (const TSettingsRead& key : check.Keys)
        if (!sections.contains(key.Section, Qt::CaseInsensitive))
            sections << key.Section;
    const QHash<QString, QString> paths = ResolvedPaths(ini);
    for (const QString& section : std::as_const(sections)) {
        out << '[' << section << "]\n";
        for (const TSettingsRead& key : check.Keys)
            if (key.Section.compare(section, Qt::CaseInsensitive) == 0)
                out << KeyLine(key, paths) << '\n';
    }
    int errors = 0;
    // Warnings are printed but not counted, so three warnings and no error end with status 0.
    for (const TSettingsFinding& finding : check.Findings) {
        out << (finding.Error ? "ОШИБКА: " : "ПРЕДУПРЕЖДЕНИЕ: ") << finding.Text << '\n';
        if (finding.Error)
            ++errors;
    }
    // A remark, not a finding: it changes neither the error count nor the exit status.
    if (TMailSettings::Read(ini).Host.isEmpty())
        out << "Замечание: Почтовые уведомления отключены: не задан [mail] host\n";
    out << "Ошибок: " << errors << '\n';
    return errors > 0 ? 1 : 0;
}
