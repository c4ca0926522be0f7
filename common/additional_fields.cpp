/*
 * Loads the configured extra person fields from an XML file beside the executable and turns them
 * into "id=value" lines for one visitor. The constructor reads the file once; a failure there is
 * logged instead of thrown, so the object is usable afterwards with whatever fields were read
 * before it. GetValues then picks the fields of one target and has each evaluate its ParamName, a
 * small template of field names and quoted text, against the visitor and transport.
 */
#include "common/additional_fields.h"
#include "common/text.h"

#include "common/log_manager.h"
#include "common/zayavka.h"
#include "platform/app_paths.h"
#include "platform/error_names.h"
#include "platform/errors.h"
#include "platform/text_decoding.h"

#include <QFile>

#include <pugixml.hpp>

#include <algorithm>

namespace
{

const QString FILE_NAME = QStringLiteral("additional_fields.xml");

// Every message thrown through here while loading ends in the constructor's catch, which writes it
// to the log.
[[noreturn]] void ThrowXmlError(const QString& message)
{
    throw EError(message, E_DOM_PARSE_ERROR);
}

// "line L, column C" of a byte offset, for parse error messages.
QString Position(const QByteArray& utf8, ptrdiff_t offset)
{
    int line = 1;
    qsizetype lineStart = 0;
    for (qsizetype i = 0; i < offset && i < utf8.size(); ++i)
        if (utf8[i] == '\n') {
            ++line;
            lineStart = i + 1;
        }
    // The column counts characters, not bytes. For a second line "Я<" starting at byte 4, an error
    // at byte 6 covers two bytes but one letter, which gives column 2.
    const int column = int(QString::fromUtf8(utf8.mid(lineStart, offset - lineStart)).size()) + 1;
    return QStringLiteral("строка %1, позиция %2").arg(line).arg(column);
}

// Text of the first child element of that name as the parser gives it; empty
// when missing. An element holding elements has no single text.
QString ChildText(const pugi::xml_node& node, const char* name)
{
    const pugi::xml_node child = node.child(name);
    if (!child)
        return {};
    // CDATA or a comment splits the text into several nodes, so the pieces are joined: "A<![CDATA[
    // + ]]>B" gives "A + B".
    QString text;
    for (const pugi::xml_node& part : child.children()) {
        if (part.type() == pugi::node_element)
            ThrowXmlError(QStringLiteral("Элемент %1 содержит вложенные элементы").arg(QLatin1String(name)));
        if (part.type() == pugi::node_pcdata || part.type() == pugi::node_cdata)
            text += QString::fromUtf8(part.value());
    }
    return text;
}

bool IsNameStop(QChar c)
{
    return c == u' ' || c == u'+' || c == u'\'';
}

} // namespace

TAdditionalFields::TAdditionalFields(TLogManager* logManager)
    : LogManager(logManager)
{
    // The name is appended directly, so ExecutableDir() has to end with a separator.
    const QString fileName = ExecutableDir() + FILE_NAME;
    if (LogManager)
        LogManager->WriteToLog(QStringLiteral("AdditionalFieldsFileName: ") + fileName, false);
    try {
        QFile file(fileName);
        if (!file.open(QIODevice::ReadOnly))
            ThrowXmlError(
                QStringLiteral("Не удалось открыть файл ") + fileName + QStringLiteral(": ") + file.errorString());
        // Hand-edited on Windows as a rule: bytes that are not UTF-8 and declare no
        // encoding are read as windows-1251, as the settings file is.
        const TDecodedText text = DecodeText(file.readAll(), TUndeclaredBytes::Windows1251);
        if (!text.Ok())
            ThrowXmlError(text.Error);
        const QByteArray& utf8 = text.Utf8;
        pugi::xml_document document;
        // The parser gets the decoded bytes and is told they are UTF-8, so parsed.offset counts in
        // the same buffer that Position walks through.
        const pugi::xml_parse_result parsed
            = document.load_buffer(utf8.constData(), size_t(utf8.size()), pugi::parse_default, pugi::encoding_utf8);
        if (!parsed)
            ThrowXmlError(
                QString::fromUtf8(parsed.description()) + QStringLiteral(" (") + Position(utf8, parsed.offset) + u')');
        const pugi::xml_node root = document.document_element();
        if (!root)
            ThrowXmlError(QStringLiteral("Документ не содержит корневого элемента"));
        // Only elements are fields; comments and processing instructions are not.
        for (const pugi::xml_node& node : root.children()) {
            if (node.type() != pugi::node_element)
                continue;
            // Held by a unique_ptr until all four texts are read: if ChildText throws, the
            // half-filled field is freed, the earlier ones stay in the list and the rest of the
            // file is not read.
            auto field = std::make_unique<TAdditionalField>();
            field->FieldId = ChildText(node, "id");
            field->Target = ChildText(node, "target");
            field->ParamName = ChildText(node, "param");
            field->Type = ChildText(node, "type");
            // From here the list owns the raw pointer, and the destructor deletes it.
            FieldsList.append(field.release());
        }
    } catch (const std::exception& e) {
        if (LogManager)
            LogManager->WriteToLog(
                QStringLiteral("Ошибка загрузки данных о дополнительных полях из XML - ") + ExceptionMessage(e), true);
    }
}

TAdditionalFields::~TAdditionalFields()
{
    qDeleteAll(FieldsList);
    FieldsList.clear();
}

QStringList TAdditionalFields::GetValues(TVisitor* visitor, TTransport* transport, const QString& target) const
{
    QStringList lines;
    const auto lessNoCase
        = [](const QString& a, const QString& b) { return QString::compare(a, b, Qt::CaseInsensitive) < 0; };
    for (const TAdditionalField* field : FieldsList) {
        if (!field || field->Target != target)
            continue;
        const QString value = field->GetValue(visitor, transport);
        if (value.isEmpty())
            continue;
        const QString line = field->FieldId + u'=' + value;
        // The lines are kept sorted by this same comparison, which lower_bound relies on; the
        // place found is either the duplicate or where the new line belongs. The order is that of
        // text, so "10=x" comes before "9=x".
        const auto at = std::lower_bound(lines.begin(), lines.end(), line, lessNoCase);
        if (at != lines.end() && QString::compare(*at, line, Qt::CaseInsensitive) == 0)
            continue; // a duplicate without regard to case is kept once
        lines.insert(at, line);
    }
    return lines;
}

// Walks ParamName as a state machine with three states: in a name, between parts, in a literal.
// For "A+'-'+B", the plus ends A and resolves it, the quotes add "-", and B is resolved after the
// loop. With no visitor, names add nothing but literals stay.
QString TAdditionalField::GetValue(TVisitor* visitor, TTransport* transport) const
{
    QString value;
    QString pendingName;
    // Starting inside a name lets the first character begin one; if it is a quote instead, the
    // pending name is empty and is not resolved.
    bool inName = true;
    bool inLiteral = false;
    const auto resolve = [&](const QString& name) {
        if (visitor)
            value += visitor->GetFieldValue(name, transport);
    };

    for (const QChar c : ParamName) {
        if (inName) {
            if (!IsNameStop(c)) {
                pendingName += c;
                continue;
            }
            inName = false;
            if (!pendingName.isEmpty())
                resolve(pendingName);
            if (c == u'\'')
                inLiteral = true;
        } else if (!inLiteral) {
            if (c == u'\'')
                inLiteral = true;
            else if (c != u' ' && c != u'+') {
                inName = true;
                pendingName = c;
            }
        } else if (c == u'\'') {
            inLiteral = false;
        } else {
            value += c;
        }
    }
    // The last name has no stop character after it, so the loop leaves it pending.
    if (inName && !pendingName.isEmpty())
        resolve(pendingName);

    // An empty middle part leaves two blanks, as in "A  B", which become one. Blanks written as
    // "&nbsp;" are put in afterwards and so are not merged.
    value.replace(QStringLiteral("  "), QStringLiteral(" "));
    value.replace(QStringLiteral("&nbsp;"), QStringLiteral(" "));
    // An empty last part leaves its separator behind: "A - " becomes "A". This comes before the
    // trim because the endings tested include their trailing blank.
    if (value.endsWith(QStringLiteral(" - ")))
        value.chop(3);
    if (value.endsWith(QStringLiteral(", ")))
        value.chop(2);
    return TrimBlanks(value);
}
