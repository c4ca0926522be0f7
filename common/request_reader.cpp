// The request reader: a request file or text into the request model, with the
// log lines the operator reads while a request is loaded.
#include "common/text.h"
#include "common/zayavka.h"

#include "common/log_manager.h"
#include "platform/app_paths.h"
#include "platform/error_names.h"
#include "platform/errors.h"
#include "platform/listed_file.h"
#include "platform/text_decoding.h"

#include <QFile>
#include <QSet>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>

namespace
{

const QByteArray UTF8_BOM("\xEF\xBB\xBF", 3);
const QString LIMIT_REFUSAL = QStringLiteral(" - Заявка отклонена: ");

void Log(TLogManager* log, const QString& text, bool attention)
{
    if (log)
        log->WriteToLog(text, attention);
}

// Appends UTF-8 text whose character and entity references are not decoded yet.
// An unknown entity or a malformed reference stays as it stands.
void AppendDecoded(QString& out, const char* begin, const char* end)
{
    const char* run = begin;
    const auto flush = [&](const char* upTo) {
        if (upTo > run)
            out += QString::fromUtf8(run, qsizetype(upTo - run));
    };
    for (const char* p = begin; p < end; ++p) {
        if (*p != '&')
            continue;
        const char* semicolon = static_cast<const char*>(std::memchr(p, ';', size_t(std::min<ptrdiff_t>(end - p, 32))));
        if (!semicolon)
            continue;
        const std::string_view name(p + 1, size_t(semicolon - p - 1));
        char32_t c = 0;
        bool known = true;
        if (name == "lt")
            c = '<';
        else if (name == "gt")
            c = '>';
        else if (name == "amp")
            c = '&';
        else if (name == "quot")
            c = '"';
        else if (name == "apos")
            c = '\'';
        else if (name.size() >= 2 && name[0] == '#') {
            const bool hex = name[1] == 'x';
            const std::string_view digits = name.substr(hex ? 2 : 1);
            quint64 value = 0;
            known = !digits.empty();
            for (const char d : digits) {
                int v = -1;
                if (d >= '0' && d <= '9')
                    v = d - '0';
                else if (hex && d >= 'a' && d <= 'f')
                    v = d - 'a' + 10;
                else if (hex && d >= 'A' && d <= 'F')
                    v = d - 'A' + 10;
                if (v < 0) {
                    known = false;
                    break;
                }
                value = std::min<quint64>(value * (hex ? 16 : 10) + quint64(v), 0x110000);
            }
            // No text can hold these: NUL would cut it where it stands.
            if (known && (value == 0 || value >= 0x110000 || (value >= 0xD800 && value <= 0xDFFF)))
                throw EXmlReferenceError { QStringLiteral("Reference &%1; to a character XML does not allow")
                                               .arg(QString::fromLatin1(name.data(), qsizetype(name.size()))) };
            c = char32_t(value);
        } else {
            known = false;
        }
        if (!known)
            continue;
        flush(p);
        // A valid scalar value (checked above), so these are the code units fromUcs4 would give.
        if (QChar::requiresSurrogates(c)) {
            out += QChar(QChar::highSurrogate(c));
            out += QChar(QChar::lowSurrogate(c));
        } else {
            out += QChar(c);
        }
        run = semicolon + 1;
        p = semicolon;
    }
    flush(end);
}

QString Decoded(const char* value)
{
    QString text;
    AppendDecoded(text, value, value + std::strlen(value));
    return text;
}

// The text of an element: its text and CDATA pieces; child elements make it unreadable.
QString ElementText(const pugi::xml_node& element)
{
    QString text;
    bool first = true;
    for (pugi::xml_node child = element.first_child(); child; child = child.next_sibling()) {
        switch (child.type()) {
        case pugi::node_element:
            throw EError(QStringLiteral("Element \"%1\" does not contain a single text node")
                             .arg(QString::fromUtf8(element.name())),
                E_DOM_PARSE_ERROR);
        case pugi::node_pcdata:
        case pugi::node_cdata: {
            const char* value = child.value();
            const QString piece = child.type() == pugi::node_pcdata
                ? Decoded(value)
                : QString::fromUtf8(value, qsizetype(std::strlen(value)));
            if (first)
                text = piece;
            else
                text += piece;
            first = false;
            break;
        }
        default: // comments and processing instructions carry no text
            break;
        }
    }
    return text;
}

// Senders that escape twice leave these sequences in the decoded text.
void ReplaceDoubleEscapes(QString& text)
{
    text.replace(QStringLiteral("&quot;"), QStringLiteral("\""));
    text.replace(QStringLiteral("&nbsp;"), QStringLiteral(" "));
}

// The only child of an element when it is one text piece (the usual case), else null.
pugi::xml_node SingleTextPiece(const pugi::xml_node& element)
{
    const pugi::xml_node only = element.first_child();
    if (!only || only.next_sibling())
        return {};
    const pugi::xml_node_type type = only.type();
    return type == pugi::node_pcdata || type == pugi::node_cdata ? only : pugi::xml_node();
}

// [begin, end) of value[0, end) without the bytes up to U+0020 at both ends: in
// UTF-8 those characters are single bytes, so trimming needs no conversion.
std::pair<size_t, size_t> TrimmedBytes(const char* value, size_t end)
{
    size_t begin = 0;
    while (end > 0 && static_cast<unsigned char>(value[end - 1]) <= ' ')
        --end;
    while (begin < end && static_cast<unsigned char>(value[begin]) <= ' ')
        ++begin;
    return { begin, end };
}

// node.child(name), with the first byte compared before the call: a visitor's
// thirty fields are each looked up among some twenty siblings.
pugi::xml_node Child(const pugi::xml_node& node, const char* name)
{
    for (pugi::xml_node n = node.first_child(); n; n = n.next_sibling()) {
        const char* own = n.name();
        if (own[0] == name[0] && std::strcmp(own, name) == 0)
            return n;
    }
    return {};
}

// The first child of each of a fixed list of names, found in one pass over the
// children: the nodes node.child(name) gives for each name, without searching a
// visitor's twenty children once for each of its thirty fields.
template <size_t N> class TChildren
{
public:
    TChildren(const pugi::xml_node& node, const std::array<const char*, N>& names)
        : Names(names)
    {
        for (pugi::xml_node n = node.first_child(); n; n = n.next_sibling()) {
            const char* own = n.name();
            for (size_t i = 0; i < N; ++i) {
                if (own[0] == names[i][0] && std::strcmp(own, names[i]) == 0) {
                    if (!Found[i])
                        Found[i] = n;
                    break;
                }
            }
        }
    }
    const pugi::xml_node& operator[](size_t i) const { return Found[i]; }
    const char* Name(size_t i) const { return Names[i]; }

private:
    const std::array<const char*, N>& Names;
    std::array<pugi::xml_node, N> Found;
};

// The text of a field's element (null: the element is missing).
QString ElementField(const pugi::xml_node& child)
{
    if (!child)
        return {};
    if (const pugi::xml_node only = SingleTextPiece(child)) {
        // One text piece: trimmed on the UTF-8 bytes, so a large text is converted once and never copied.
        const char* value = only.value();
        const size_t length = std::strlen(value);
        const bool ampersand = std::memchr(value, '&', length) != nullptr;
        if (ampersand && only.type() == pugi::node_pcdata) {
            // References may stand for blanks: decoded before trimming.
            QString text = TrimBlanks(Decoded(value));
            if (text.contains(u'&'))
                ReplaceDoubleEscapes(text);
            return text;
        }
        const auto [begin, end] = TrimmedBytes(value, length);
        QString text = QString::fromUtf8(value + begin, qsizetype(end - begin));
        // Trimming takes only blanks, so an '&' of the value is in the text.
        if (ampersand)
            ReplaceDoubleEscapes(text);
        return text;
    }
    QString text = TrimBlanks(ElementText(child));
    if (text.contains(u'&'))
        ReplaceDoubleEscapes(text);
    return text;
}

// A request beyond one of its limits: not read on. Not derived from
// std::exception, so the guarded date blocks let it pass.
struct ERequestLimit {
    QString Message;
};

QString LimitText(const QString& what, int limit, const char* key)
{
    return what + QStringLiteral(", предел %1 ([settings] %2)").arg(limit).arg(QString::fromLatin1(key));
}

// A text field within the request's field length. Most fields are far shorter
// than the limit in bytes, so their characters need no count.
QString CheckedLength(const TZayavka& z, QString text, const char* name)
{
    if (text.size() > z.Limits.MaxFieldLength)
        throw ERequestLimit { LimitText(
            QStringLiteral("поле %1 длиной %2 символов").arg(QString::fromUtf8(name)).arg(text.size()),
            z.Limits.MaxFieldLength, "max_field_length") };
    return text;
}

QString ReadText(const pugi::xml_node& node, const char* name)
{
    return ElementField(Child(node, name));
}

QString ReadField(const TZayavka& z, const pugi::xml_node& node, const char* name)
{
    return CheckedLength(z, ReadText(node, name), name);
}

// ReadField of an element found in TChildren.
template <size_t N> QString ReadField(const TZayavka& z, const TChildren<N>& children, size_t i)
{
    return CheckedLength(z, ElementField(children[i]), children.Name(i));
}

// The bytes [begin, begin + size) of the parse buffer as a byte array that shares
// the buffer instead of copying it: photos are most of a large request's bytes.
// The byte after the range is the value's NUL or a blank trimmed off, so it is
// made the NUL a QByteArray's data ends with.
QByteArray SharedSlice(QByteArray& buffer, char* begin, qsizetype size)
{
    QByteArray::DataPointer& whole = buffer.data_ptr();
    if (!whole.d_ptr())
        return QByteArray(begin, size);
    begin[size] = '\0';
    whole.d_ptr()->ref();
    return QByteArray(QByteArray::DataPointer(whole.d_ptr(), begin, size));
}

// ElementField for a photo: the same text as UTF-8 bytes, without a trip through UTF-16
// for the usual single text piece without references. buffer: what the document
// was parsed from, in place.
QByteArray ElementBytes(const pugi::xml_node& child, QByteArray& buffer)
{
    if (!child)
        return {};
    if (const pugi::xml_node only = SingleTextPiece(child)) {
        // Without a reference or double escape the bytes are taken as they stand.
        char* value = const_cast<char*>(only.value());
        const size_t length = std::strlen(value);
        if (!std::memchr(value, '&', length)) {
            const auto [begin, end] = TrimmedBytes(value, length);
            return SharedSlice(buffer, value + begin, qsizetype(end - begin));
        }
    }
    return ElementField(child).toUtf8();
}

QByteArray ReadAllBytes(const QString& path, qint64 maxBytes)
{
    QByteArray bytes;
    ReadChosenFile(path, maxBytes, bytes);
    return bytes;
}

QString RemoveBlanks(QString s)
{
    s.remove(u' ');
    return s;
}

// A message with the line and column of a byte offset of the text.
QString PositionedText(const QString& message, const char* data, size_t size, ptrdiff_t offset)
{
    long line = 1;
    long column = 1;
    const size_t end = std::min(size, size_t(std::max<ptrdiff_t>(offset, 0)));
    for (size_t i = 0; i < end; ++i) {
        if (data[i] == '\n') {
            ++line;
            column = 1;
        } else if ((static_cast<unsigned char>(data[i]) & 0xC0) != 0x80) {
            ++column;
        }
    }
    return QStringLiteral("%1 (line %2, column %3)").arg(message).arg(line).arg(column);
}

QString ParseErrorText(const pugi::xml_parse_result& result, const char* data, size_t size)
{
    return PositionedText(QString::fromUtf8(result.description()), data, size, result.offset);
}

bool IsNameByte(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'
        || c == '.' || c == ':' || c >= 0x80;
}

// The first '&' of a text or attribute value that starts no reference XML
// allows here (the five predefined entities, decimal or hexadecimal character
// references); null when every one does. The parser leaves such text as it
// stands, so well-formedness is checked here.
const char* BadReference(const char* value, const QSet<QByteArray>& declared, QString& problem)
{
    for (const char* p = std::strchr(value, '&'); p; p = std::strchr(p + 1, '&')) {
        const char* q = p + 1;
        if (*q == '#') {
            const bool hex = q[1] == 'x';
            q += hex ? 2 : 1;
            const char* digits = q;
            while (hex ? std::isxdigit(static_cast<unsigned char>(*q)) : std::isdigit(static_cast<unsigned char>(*q)))
                ++q;
            if (q > digits && *q == ';')
                continue;
            problem = QStringLiteral("Malformed character reference");
            return p;
        }
        while (IsNameByte(static_cast<unsigned char>(*q)))
            ++q;
        if (*q != ';' || q == p + 1) {
            problem = QStringLiteral("Unescaped '&'");
            return p;
        }
        const std::string_view name(p + 1, size_t(q - p - 1));
        // A declared entity is well-formed; it is read as it stands, never expanded.
        if (name != "lt" && name != "gt" && name != "amp" && name != "quot" && name != "apos"
            && !declared.contains(QByteArray(name.data(), qsizetype(name.size())))) {
            problem
                = QStringLiteral("Undeclared entity &%1;").arg(QString::fromUtf8(name.data(), qsizetype(name.size())));
            return p;
        }
    }
    return nullptr;
}

// Where the document type declaration of the text starts; -1 when there is none.
// It can only stand in the prolog, so the scan ends at the first element and
// never reads the body (most of a large request).
qsizetype DoctypeStart(const QByteArray& text)
{
    for (qsizetype at = text.indexOf('<'); at >= 0 && at + 1 < text.size(); at = text.indexOf('<', at + 1)) {
        const char next = text[at + 1];
        if (next == '?') {
            at = text.indexOf("?>", at + 2);
        } else if (QByteArrayView(text).sliced(at).startsWith("<!--")) {
            at = text.indexOf("-->", at + 4);
        } else if (next == '!') {
            return QByteArrayView(text).sliced(at).startsWith("<!DOCTYPE") ? at : -1;
        } else {
            return -1; // the document element
        }
        if (at < 0)
            return -1;
    }
    return -1;
}

// The general entities the document type declaration of the text declares.
QSet<QByteArray> DeclaredEntities(const QByteArray& text)
{
    QSet<QByteArray> names;
    const qsizetype doctype = DoctypeStart(text);
    if (doctype < 0)
        return names;
    const qsizetype end = text.indexOf("]>", doctype);
    for (qsizetype at = text.indexOf("<!ENTITY", doctype); at >= 0 && (end < 0 || at < end);
         at = text.indexOf("<!ENTITY", at + 1)) {
        qsizetype p = at + 8;
        while (p < text.size() && static_cast<unsigned char>(text[p]) <= ' ')
            ++p;
        const qsizetype start = p;
        while (p < text.size() && IsNameByte(static_cast<unsigned char>(text[p])))
            ++p;
        if (p > start)
            names.insert(text.mid(start, p - start));
    }
    return names;
}

// The first text or attribute value of the document that holds a bad reference:
// the value and the '&' in it; {null, null} when there is none.
std::pair<const char*, const char*> FindBadReference(
    const pugi::xml_node& root, const QSet<QByteArray>& declared, QString& problem)
{
    pugi::xml_node n = root;
    for (;;) {
        const pugi::xml_node_type type = n.type();
        bool descend = true;
        if (type == pugi::node_pcdata) {
            if (const char* bad = BadReference(n.value(), declared, problem))
                return { n.value(), bad };
        } else if (type == pugi::node_element) {
            for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute())
                if (const char* bad = BadReference(a.value(), declared, problem))
                    return { a.value(), bad };
            // A photo is Base64, which holds no reference: its decoder checks it. It
            // is most of a large request's bytes.
            const char* name = n.name();
            descend = !(name[0] == 'P' && std::strcmp(name, "Photo") == 0);
        }
        if (const pugi::xml_node child = descend ? n.first_child() : pugi::xml_node()) {
            n = child;
            continue;
        }
        for (;;) {
            if (n == root)
                return { nullptr, nullptr };
            if (const pugi::xml_node next = n.next_sibling()) {
                n = next;
                break;
            }
            n = n.parent();
        }
    }
}

// The first limit the request's visitors or vehicles go beyond; empty when none.
// Counted before anything is built, so a file of empty elements costs no more
// than its parse.
QString LimitBreach(const pugi::xml_node& visitors, const TRequestLimits& limits)
{
    int count = 0;
    for (pugi::xml_node entry = visitors.first_child(); entry; entry = entry.next_sibling()) {
        if (entry.type() != pugi::node_element)
            continue;
        if (++count > limits.MaxVisitors) {
            int total = count;
            for (pugi::xml_node rest = entry.next_sibling(); rest; rest = rest.next_sibling())
                total += rest.type() == pugi::node_element;
            return LimitText(QStringLiteral("посетителей %1").arg(total), limits.MaxVisitors, "max_visitors");
        }
        int vehicles = 0;
        for (pugi::xml_node te = Child(entry, "Transports").first_child(); te; te = te.next_sibling())
            vehicles += te.type() == pugi::node_element;
        if (vehicles > limits.MaxVehicles)
            return LimitText(QStringLiteral("у посетителя № %1 транспортных средств %2").arg(count).arg(vehicles),
                limits.MaxVehicles, "max_vehicles");
    }
    return {};
}

// The elements of a visitor, read from TChildren by their place in VISITOR_ELEMENTS.
enum TVisitorElement : size_t {
    V_ID,
    V_LAST_NAME,
    V_FIRST_NAME,
    V_MIDDLE_NAME,
    V_DATE_OF_BIRTH,
    V_PLACE_OF_BIRTH,
    V_NATIONALITY,
    V_CODE_OF_STATE,
    V_DOCUMENT_TYPE,
    V_DOCUMENT_NO,
    V_AUTHORITY,
    V_DATE_OF_ISSUE,
    V_DATE_OF_EXPIRE,
    V_ADDRESS,
    V_PHONE,
    V_EMAIL,
    V_AUTHORITY_CODE,
    V_POSITION,
    V_PHOTO,
    V_ORG_NAME,
    V_ORG_INN,
    V_TABLE_NO,
    V_PASS_NO,
    V_PASS_CARD_CODE,
    V_PASS_PERIOD_OF,
    V_PASS_PERIOD_TO,
    V_PASS_ISSUED,
    V_TRANSPORTS,
    V_COUNT
};
constexpr std::array<const char*, V_COUNT> VISITOR_ELEMENTS { "Id", "LastName", "FirstName", "MiddleName",
    "DateOfBirth", "PlaceOfBirth", "Nationality", "CodeofState", "DocumentType", "DocumentNo", "Authority",
    "DateOfIssue", "DateOfExpire", "Address", "Phone", "Email", "AuthorityCode", "Position", "Photo", "OrgName",
    "OrgInn", "TableNo", "PassNo", "PassCardCode", "PassPeriodOf", "PassPeriodTo", "PassIssued", "Transports" };

// The elements of a vehicle, likewise.
enum TVehicleElement : size_t {
    T_TYPE,
    T_MARK,
    T_MODEL,
    T_NUMBER,
    T_COLOR,
    T_OWNER,
    T_TRAILER,
    T_PASS_NO,
    T_PASS_CARD_CODE,
    T_PASS_PERIOD_OF,
    T_PASS_PERIOD_TO,
    T_COUNT
};
constexpr std::array<const char*, T_COUNT> VEHICLE_ELEMENTS { "Type", "Mark", "Model", "Number", "Color", "Owner",
    "Trailer", "PassNo", "PassCardCode", "PassPeriodOf", "PassPeriodTo" };

struct TVisitorDate {
    TVisitorElement Element;
    TDateTime TVisitor::*Field;
    QString Description;
    bool ReportMissing;
};

// Fills the request's own fields (number, dates, organisation, pass, vessels).
// Lines of a date that cannot be read are logged; the rest is read on.
void ReadRequestFields(TZayavka& z, const pugi::xml_node& root, const TFormatSettings& format)
{
    TLogManager* log = z.LogManager;
    z.AppNo = ReadField(z, root, "AppNo");

    try {
        const QString appDate = ReadField(z, root, "AppDate");
        if (appDate.isEmpty()) {
            Log(log, QStringLiteral("Дата подачи заявки не определена"), false);
            z.AppDate = z.ZeroDate;
        } else {
            z.AppDate = StrToDateTime(appDate, format);
        }
    } catch (const std::exception& e) {
        Log(log, QStringLiteral("Ошибка чтения даты подачи заявки - ") + ExceptionMessage(e), true);
    }

    z.AppStatus = ReadField(z, root, "AppStatus");
    z.Terminal = ReadField(z, root, "Terminal");
    z.Region = ReadField(z, root, "Region");
    z.OrgName = ReadField(z, root, "OrgName");
    z.OrgInn = ReadField(z, root, "OrgInn");
    z.OrgSubj = ReadField(z, root, "OrgSubj");

    PrepareOrgName(z.OrgSubj, z.OrgName, z.DeleteOrgNameQuotes);
    if (z.NeedToNormalizeOrgName)
        z.OrgName = NormalizeOrgName(z.OrgSubj, z.OrgName, z.DeleteOrgNameQuotes);

    z.PassType = ReadField(z, root, "PassType");
    z.TimeType = z.PassType == QStringLiteral("Разовый") ? QStringLiteral("one") : QStringLiteral("permanent");

    try {
        z.PeriodOf = StrToDate(ReadField(z, root, "PeriodOf"), format);
    } catch (const std::exception& e) {
        Log(log, QStringLiteral("Ошибка чтения даты начала действия пропуска (заявки) - ") + ExceptionMessage(e), true);
    }
    try {
        z.PeriodTo = StrToDate(ReadField(z, root, "PeriodTo"), format);
    } catch (const std::exception& e) {
        Log(log, QStringLiteral("Ошибка чтения даты окончания действия пропуска (заявки) - ") + ExceptionMessage(e),
            true);
    }

    z.Target = ReadField(z, root, "Target");
    z.VesselsStr = ReadField(z, root, "VesselVisit");
    for (pugi::xml_node vessel = root.child("Vessels").first_child(); vessel; vessel = vessel.next_sibling()) {
        if (vessel.type() != pugi::node_element)
            continue;
        // Vessel names are taken as they stand.
        const pugi::xml_node name = vessel.child("Name");
        z.VesselsStr += u' ';
        if (name)
            z.VesselsStr += CheckedLength(z, ElementText(name), "Name");
    }
}

// Reads one vehicle of the visitor and appends it to the visitor's list. The
// vehicle's pass number replaces the visitor's, and its card code too when it has one.
void ReadVehicle(TZayavka& z, TVisitor* v, const pugi::xml_node& te, const TFormatSettings& format)
{
    TLogManager* log = z.LogManager;
    // Owned here until it is appended, so a failed read cannot leak it.
    auto t = std::make_unique<TTransport>(log, v);
    const TChildren children(te, VEHICLE_ELEMENTS);
    t->Type = ReadField(z, children, T_TYPE);
    t->Mark = ReadField(z, children, T_MARK);
    t->Model = ReadField(z, children, T_MODEL);
    t->Number = ReadField(z, children, T_NUMBER);
    t->Color = ReadField(z, children, T_COLOR);
    t->Owner = ReadField(z, children, T_OWNER);
    t->Trailer = ReadField(z, children, T_TRAILER);
    // Moved in: the text is not shared, so removing the blanks needs no copy.
    t->Number = RemoveBlanks(std::move(t->Number));
    t->Trailer = RemoveBlanks(std::move(t->Trailer));
    t->PassNo = ReadField(z, children, T_PASS_NO);
    t->PassCardCode = ReadField(z, children, T_PASS_CARD_CODE);
    if (t->Model == QStringLiteral("-"))
        t->Model.clear();

    const auto readPassDate = [&](TVehicleElement element, TDateTime& field, const QString& errorText) {
        const QString text = ReadField(z, children, element);
        if (text.isEmpty()) {
            field = z.ZeroDate;
            return;
        }
        try {
            // Senders add a time ("2021-03-15T08:30:00"); only the day counts.
            field = StrToDate(text.left(10), format);
        } catch (const std::exception& e) {
            Log(log, errorText + ExceptionMessage(e), true);
        }
    };
    readPassDate(T_PASS_PERIOD_OF, t->PassPeriodOf,
        QStringLiteral("Ошибка чтения даты начала действия транспортного пропуска - "));
    readPassDate(T_PASS_PERIOD_TO, t->PassPeriodTo,
        QStringLiteral("Ошибка чтения даты окончания действия транспортного пропуска - "));

    if (v->PassPeriodOf == z.ZeroDate)
        v->PassPeriodOf = t->PassPeriodOf;
    if (v->PassPeriodTo == z.ZeroDate)
        v->PassPeriodTo = t->PassPeriodTo;

    const QString previousPassNo = v->PassNo;
    v->PassNo = t->PassNo;
    if (!previousPassNo.isEmpty())
        Log(log,
            QStringLiteral("Номер пропуска (") + previousPassNo
                + QStringLiteral(") задан для посетителя, но мы заменяем его номером пропуска транспортного средства (")
                + v->PassNo + QStringLiteral(")"),
            true);

    if (!t->PassCardCode.isEmpty()) {
        if (!v->PassCardCode.isEmpty())
            Log(log,
                QStringLiteral("Номер карты (") + v->PassCardCode
                    + QStringLiteral(
                        ") задан для посетителя, но мы заменяем его номером карты транспортного средства (")
                    + t->PassCardCode + QStringLiteral(")"),
                true);
        v->PassCardCode = t->PassCardCode;
    }

    v->Transports.append(t.release());
}

// Reads one visitor with its vehicles; the visitor joins the request's list first,
// so the request owns it even when a later read throws.
void ReadVisitor(TZayavka& z, const pugi::xml_node& entry, const TFormatSettings& format, QByteArray& buffer)
{
    static const TVisitorDate BIRTH { V_DATE_OF_BIRTH, &TVisitor::DateOfBirth, QStringLiteral("рождения посетителя"),
        true };
    static const TVisitorDate ISSUE_TEXT { V_DATE_OF_ISSUE, &TVisitor::DateOfIssue,
        QStringLiteral("выдачи документа посетителя"), true };
    static const TVisitorDate EXPIRE { V_DATE_OF_EXPIRE, &TVisitor::DateOfExpire,
        QStringLiteral("окончания срока действия документа посетителя"), false };
    static const TVisitorDate PASS_OF { V_PASS_PERIOD_OF, &TVisitor::PassPeriodOf,
        QStringLiteral("начала действия личного пропуска"), false };
    static const TVisitorDate PASS_TO { V_PASS_PERIOD_TO, &TVisitor::PassPeriodTo,
        QStringLiteral("окончания действия личного пропуска"), false };
    static const TVisitorDate ISSUED { V_PASS_ISSUED, &TVisitor::PassIssued, QStringLiteral("выдачи личного пропуска"),
        false };

    TLogManager* log = z.LogManager;
    TVisitor* v = new TVisitor(log, &z); // appends itself: owned by the request from here on
    const TChildren children(entry, VISITOR_ELEMENTS);
    const auto field = [&](TVisitorElement element) { return ReadField(z, children, element); };
    v->Id = field(V_ID);
    v->LastName = field(V_LAST_NAME);
    v->FirstName = field(V_FIRST_NAME);
    v->MiddleName = field(V_MIDDLE_NAME);
    bool fioLogged = false;
    const auto readDate = [&](const TVisitorDate& d) {
        v->*d.Field = z.GetDateFromStr(field(d.Element), v, fioLogged, d.Description, d.ReportMissing, format);
    };

    readDate(BIRTH);
    v->PlaceOfBirth = field(V_PLACE_OF_BIRTH);
    v->Nationality = field(V_NATIONALITY);
    v->CodeofState = field(V_CODE_OF_STATE);
    v->DocumentType = field(V_DOCUMENT_TYPE);
    v->DocumentNo = field(V_DOCUMENT_NO);
    v->Authority = field(V_AUTHORITY);
    readDate(ISSUE_TEXT);
    readDate(EXPIRE);
    v->Address = field(V_ADDRESS);
    v->Phone = field(V_PHONE);
    v->Email = field(V_EMAIL);
    v->AuthorityCode = field(V_AUTHORITY_CODE);
    v->Position = field(V_POSITION);
    v->Photo = ElementBytes(children[V_PHOTO], buffer);
    v->OrgName = field(V_ORG_NAME);
    v->OrgInn = field(V_ORG_INN);
    z.UpdateVisitorOrg(v);
    v->TableNo = field(V_TABLE_NO);
    v->PassNo = field(V_PASS_NO);
    v->PassCardCode = field(V_PASS_CARD_CODE);
    readDate(PASS_OF);
    readDate(PASS_TO);
    readDate(ISSUED);

    for (pugi::xml_node te = children[V_TRANSPORTS].first_child(); te; te = te.next_sibling())
        if (te.type() == pugi::node_element)
            ReadVehicle(z, v, te, format);
}

// " (<source>)": which file or attachment a load error is about.
QString LoadSource(const TZayavka& z, const QString& sourceName)
{
    return QStringLiteral(" (") + (z.Source.isEmpty() ? LastPathComponent(sourceName) : z.Source) + u')';
}

// Reads one request from valid UTF-8 text, parsing it in place: the buffer is consumed.
// original() gives the text again, only to place a parser error by line and column.
bool ReadRequest(TZayavka& z, const QString& sourceName, QByteArray& utf8, const std::function<QByteArray()>& original)
{
    TLogManager* log = z.LogManager;
    const TFormatSettings format = RequestDateFormat();

    pugi::xml_document doc;
    const QSet<QByteArray> declared = DeclaredEntities(utf8);
    // No DOCTYPE processing: entities beyond the predefined five are never expanded.
    const pugi::xml_parse_result parsed
        = doc.load_buffer_inplace(utf8.data(), size_t(utf8.size()), REQUEST_PARSE_OPTIONS, pugi::encoding_utf8);
    pugi::xml_node root = doc.document_element();
    if (!parsed || !root) {
        QString message = QStringLiteral("No document element found");
        if (!parsed) {
            const QByteArray text = original();
            message = ParseErrorText(parsed, text.constData(), size_t(text.size()));
        }
        Log(log, QStringLiteral("Ошибка загрузки данных из XML - ") + message + LoadSource(z, sourceName), true);
        return false;
    }
    int roots = 0;
    for (pugi::xml_node n = doc.first_child(); n; n = n.next_sibling())
        if (n.type() == pugi::node_element || n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata)
            ++roots;
    if (roots > 1) {
        Log(log,
            QStringLiteral("Ошибка загрузки данных из XML - Only one top level element is allowed")
                + LoadSource(z, sourceName),
            true);
        return false;
    }
    QString problem;
    if (const auto [value, bad] = FindBadReference(root, declared, problem); bad) {
        // Values were parsed in place and start where they stood in the text; only
        // line breaks inside a value may have been folded, never an '&', so the
        // place is found again by counting the '&'s before it.
        const QByteArray text = original();
        const ptrdiff_t start = value - utf8.constData();
        ptrdiff_t offset = start;
        const qsizetype before = qsizetype(std::count(value, bad, '&'));
        qsizetype at = text.indexOf('&', start);
        for (qsizetype i = 0; i < before && at >= 0; ++i)
            at = text.indexOf('&', at + 1);
        if (at >= 0)
            offset = at;
        Log(log,
            QStringLiteral("Ошибка загрузки данных из XML - ")
                + PositionedText(problem, text.constData(), size_t(text.size()), offset),
            true);
        return false;
    }

    const pugi::xml_node visitors = root.child("Visitors");
    if (const QString breach = LimitBreach(visitors, z.Limits); !breach.isEmpty()) {
        Log(log, LastPathComponent(sourceName) + LIMIT_REFUSAL + breach, true);
        return false;
    }
    try {
        ReadRequestFields(z, root, format);

        if (!visitors.find_child([](const pugi::xml_node& n) { return n.type() == pugi::node_element; })) {
            Log(log, LastPathComponent(sourceName) + QStringLiteral(" - В заявке отсутсвуют посетители"), true);
            return false;
        }
        for (pugi::xml_node entry = visitors.first_child(); entry; entry = entry.next_sibling())
            if (entry.type() == pugi::node_element)
                ReadVisitor(z, entry, format, utf8);
        z.LogMissingDates();
        return true;
    } catch (const ERequestLimit& e) {
        Log(log, LastPathComponent(sourceName) + LIMIT_REFUSAL + e.Message, true);
        return false;
    } catch (const EXmlReferenceError& e) {
        Log(log, QStringLiteral("Ошибка загрузки данных из XML - ") + e.Message + LoadSource(z, sourceName), true);
        return false;
    } catch (const std::exception& e) {
        Log(log,
            LastPathComponent(sourceName) + QStringLiteral(" - Ошибка парсинга XML данных - ") + ExceptionMessage(e),
            true);
        return false;
    }
}

} // namespace

bool RequestTextEndsEarly(const QByteArray& bytes)
{
    const auto blank = [](const char* p, const char* end) {
        return std::all_of(p, end, [](char c) { return static_cast<unsigned char>(c) <= ' '; });
    };
    const char* begin = bytes.constData();
    const char* end = begin + bytes.size();
    if (bytes.startsWith(UTF8_BOM))
        begin += UTF8_BOM.size();
    if (blank(begin, end))
        return true;
    pugi::xml_document doc;
    const pugi::xml_parse_result parsed
        = doc.load_buffer(begin, size_t(end - begin), REQUEST_PARSE_OPTIONS, pugi::encoding_utf8);
    if (parsed && doc.document_element())
        return false;
    // Without a document element, only a text of markup (a declaration, a comment) may be a beginning.
    const char* first = std::find_if(begin, end, [](char c) { return static_cast<unsigned char>(c) > ' '; });
    if (parsed.status == pugi::status_no_document_element && *first != '<')
        return false;
    // The parser stopped in the last tag or text of the file: no tag ends after
    // the place of the error (a closing tag may be cut inside its name).
    return std::find(begin + std::min<ptrdiff_t>(parsed.offset + 1, end - begin), end, '>') == end;
}

QString GetXmlValue(const pugi::xml_node& node, const QString& name)
{
    return ReadText(node, name.toUtf8().constData());
}

bool TZayavka::LoadFromFile(const QString& fileName, bool announce, qint64 maxBytes)
{
    QByteArray bytes;
    const TChosenFile file = ReadChosenFile(fileName, maxBytes, bytes);
    switch (file.Result) {
    case TChosenFile::TResult::Read:
        break;
    case TChosenFile::TResult::NotRegular:
        Log(LogManager,
            LastPathComponent(fileName) + QStringLiteral(" - Ошибка чтения данных из исходного файла - ")
                + QStringLiteral("не обычный файл (канал, устройство, папка)"),
            true);
        return false;
    case TChosenFile::TResult::TooLarge:
        Log(LogManager, LastPathComponent(fileName) + QStringLiteral(" - ") + RequestTooLargeText(file.Size, maxBytes),
            true);
        return false;
    case TChosenFile::TResult::Failed:
        Log(LogManager,
            LastPathComponent(fileName) + QStringLiteral(" - Ошибка чтения данных из исходного файла - ") + file.Error,
            true);
        return false;
    }
    return LoadFromBytes(fileName, std::move(bytes), announce, [&] { return ReadAllBytes(fileName, maxBytes); });
}

bool TZayavka::LoadFromBytes(
    const QString& fileName, QByteArray bytes, bool announce, const std::function<QByteArray()>& reread)
{
    if (bytes.startsWith(UTF8_BOM))
        bytes.remove(0, UTF8_BOM.size());
    if (bytes.isEmpty()) {
        Log(LogManager, LastPathComponent(fileName) + QStringLiteral(" - Получен XML файл с нулевым размером"), true);
        return false;
    }
    // UTF-8 goes to the parser as it is: line breaks are normalised by the XML
    // parser itself, and the file is not copied into a second text.
    if (announce) {
        Log(LogManager, QString(), false);
        Log(LogManager, LastPathComponent(fileName), false);
    }
    TDecodedText text = DecodeText(std::move(bytes), TUndeclaredBytes::Reject);
    if (!text.Ok()) {
        Log(LogManager, QStringLiteral("Ошибка загрузки данных из XML - ") + text.Error + LoadSource(*this, fileName),
            true);
        return false;
    }
    return ReadRequest(*this, fileName, text.Utf8, [&] { return DecodeText(reread(), TUndeclaredBytes::Reject).Utf8; });
}

bool TZayavka::LoadFromXML(const QString& sourceName, const QString& xml, bool announce)
{
    if (announce) {
        Log(LogManager, QString(), false);
        Log(LogManager, LastPathComponent(sourceName), false);
    }
    if (xml.isEmpty()) {
        Log(LogManager, QStringLiteral("Пришла пустая заявка (XML)"), true);
        return false;
    }
    QByteArray utf8 = xml.toUtf8();
    // QString's encoder always gives valid UTF-8 (a lone surrogate becomes "?").
    return ReadRequest(*this, sourceName, utf8, [&] { return xml.toUtf8(); });
}

void TZayavka::OutputFIO(TVisitor* visitor, bool& fioLogged)
{
    if (fioLogged)
        return;
    Log(LogManager,
        TrimBlanks(
            visitor->LastName + QStringLiteral(" ") + visitor->FirstName + QStringLiteral(" ") + visitor->MiddleName),
        false);
    fioLogged = true;
}

TDate TZayavka::GetDateFromStr(const QString& text, TVisitor* visitor, bool& fioLogged, const QString& description,
    bool reportMissing, TFormatSettings format)
{
    if (text.isEmpty() || text == QStringLiteral("null")) {
        // Once per request: the rest are counted, a request of many visitors writes no line for each.
        if (reportMissing && MissingDates[description]++ == 0) {
            OutputFIO(visitor, fioLogged);
            Log(LogManager, QStringLiteral("Дата ") + description + QStringLiteral(" не задана"), false);
        }
        return ZeroDate;
    }
    try {
        return StrToDateTime(text, format);
    } catch (const std::exception& e) {
        OutputFIO(visitor, fioLogged);
        Log(LogManager,
            QStringLiteral("Ошибка чтения даты ") + description + QStringLiteral(" - ") + ExceptionMessage(e), true);
        return ZeroDate;
    }
}

void TZayavka::LogMissingDates()
{
    for (auto it = MissingDates.cbegin(); it != MissingDates.cend(); ++it)
        if (it.value() > 1)
            Log(LogManager,
                QStringLiteral("Дата ") + it.key() + QStringLiteral(" не задана у посетителей: %1").arg(it.value()),
                false);
}
