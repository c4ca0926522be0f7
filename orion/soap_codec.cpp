/*
 * Turns calls into SOAP envelopes and reads the answers back, on top of pugixml. TSoapWriter
 * builds the envelope, the Detail helpers add typed elements, and Serialise gives the text.
 * TSoapReader first checks what the markup would cost, then parses it and finds the Body; its
 * methods lead from the fault check through the response element and its return value down to
 * single fields. An element may be an href reference, so look-ups go through Resolve, which
 * indexes the ids on first need; from then on string and binary values are cached by element.
 */
#include "orion/soap_codec.h"

#include "platform/date_time.h"
#include "platform/error_names.h"

#include <QTimeZone>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <unordered_map>

namespace NS_IOrionPro::Soap
{

namespace
{

// The number of references Resolve follows from one element. Two elements that refer to each other
// would otherwise keep it looping for ever.
constexpr int MAX_HREF_CHAIN = 32;
// Limits the text quoted in an error message, since a malformed field can be as large as a whole
// photo.
constexpr qsizetype QUOTED_VALUE_LIMIT = 64;

bool IsXmlSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The result is a view into the caller's characters, so the string behind it has to outlive it.
// That is why the ReadScalar overloads keep Text() in a local variable.
std::string_view Trim(std::string_view s)
{
    while (!s.empty() && IsXmlSpace(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && IsXmlSpace(s.back()))
        s.remove_suffix(1);
    return s;
}

// Folds only A to Z, whatever the locale; other bytes must match exactly.
bool EqualsNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = char(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = char(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

// Compares without the prefix, so "xsi:nil" and "nil" are the same here, whichever prefix the
// server chose. The first match wins.
pugi::xml_attribute FindAttribute(pugi::xml_node element, std::string_view localName)
{
    for (pugi::xml_attribute a = element.first_attribute(); a; a = a.next_attribute())
        if (LocalPart(a.name()) == localName)
            return a;
    return {};
}

// Reads exactly `count` decimal digits.
bool ReadDigits(std::string_view s, size_t& pos, size_t count, int& out)
{
    // A failure leaves pos and out as they were, because both are written only after the last
    // digit has been checked.
    if (pos + count > s.size())
        return false;
    int v = 0;
    for (size_t i = 0; i < count; ++i) {
        const char c = s[pos + i];
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + (c - '0');
    }
    pos += count;
    out = v;
    return true;
}

bool Expect(std::string_view s, size_t& pos, char c)
{
    if (pos >= s.size() || s[pos] != c)
        return false;
    ++pos;
    return true;
}

// Declares the prefixes that the writing code puts into names and values as plain text, such as
// NS1 for the operation and NS2 for the types. Renaming one here without its uses would leave an
// unbound prefix in the message. Returns the Body, to which the caller appends.
pugi::xml_node MakeEnvelope(pugi::xml_document& doc)
{
    pugi::xml_node decl = doc.append_child(pugi::node_declaration);
    decl.append_attribute("version") = "1.0";
    decl.append_attribute("encoding") = "utf-8";
    pugi::xml_node envelope = doc.append_child("SOAP-ENV:Envelope");
    envelope.append_attribute("xmlns:SOAP-ENV") = ENVELOPE_NAMESPACE;
    envelope.append_attribute("xmlns:xsd") = XSD_NAMESPACE;
    envelope.append_attribute("xmlns:xsi") = XSI_NAMESPACE;
    envelope.append_attribute("xmlns:SOAP-ENC") = ENCODING_NAMESPACE;
    envelope.append_attribute("xmlns:NS1") = OPERATION_NAMESPACE;
    envelope.append_attribute("xmlns:NS2") = TYPES_NAMESPACE;
    pugi::xml_node body = envelope.append_child("SOAP-ENV:Body");
    body.append_attribute("SOAP-ENV:encodingStyle") = ENCODING_NAMESPACE;
    return body;
}

// pugixml hands the document over in pieces, so each write appends.
struct TStringWriter : pugi::xml_writer {
    std::string Out;
    void write(const void* data, size_t size) override { Out.append(static_cast<const char*>(data), size); }
};

EError ResponseError(const QString& message)
{
    return EError(message, E_SOAP_RESPONSE_ERROR);
}

// What pugixml keeps per node and per attribute (64-bit), to price an answer's
// tree before building it.
constexpr size_t DOM_NODE_BYTES = 64;
constexpr size_t DOM_ATTRIBUTE_BYTES = 40;
// An answer may cost this many times its own size as a tree, and again as the
// values read from it, beyond a floor small answers never reach. Typed fields
// cost 3 to 6 times their bytes as a tree; empty elements cost 16 times.
constexpr size_t DOM_BYTES_PER_BYTE = 8;
constexpr size_t DECODED_BYTES_PER_BYTE = 4;
// With these numbers an answer of 1 MiB may cost 4 + 8 = 12 MiB as a tree, and the values read
// from it may take 16 + 4 = 20 MiB.
constexpr size_t TREE_FLOOR_BYTES = size_t(4) << 20;
constexpr size_t DECODED_FLOOR_BYTES = size_t(16) << 20;
// A server refers to each value it sends about once; many references to few
// values only multiply one record.
constexpr size_t REFERENCES_PER_ID = 2;
// With 5000 ids an answer may hold 10000 + 2 * 5000 = 20000 references.
constexpr size_t REFERENCE_FLOOR = 10000;

struct TMarkupCount {
    size_t Nodes = 0;
    size_t Attributes = 0;
    size_t References = 0;
    size_t Ids = 0;
};

// Gets the text before an equals sign and walks back from its end, first over blanks, then over
// the name. From text ending in "item SOAP-ENC:href " it takes "SOAP-ENC:href", of which LocalPart
// leaves "href".
void CountAttribute(std::string_view beforeEquals, TMarkupCount& count)
{
    size_t end = beforeEquals.size();
    while (end > 0 && IsXmlSpace(beforeEquals[end - 1]))
        --end;
    size_t start = end;
    while (start > 0 && !IsXmlSpace(beforeEquals[start - 1]) && beforeEquals[start - 1] != '<')
        --start;
    const std::string_view name = LocalPart(beforeEquals.substr(start, end - start));
    ++count.Attributes;
    if (name == "href")
        ++count.References;
    else if (name == "id")
        ++count.Ids;
}

// Skips a comment, CDATA section, declaration or processing instruction starting
// at `at` ('<'); returns the index of its last character.
size_t SkipSpecial(std::string_view text, size_t at, TMarkupCount& count)
{
    // A construct that is never closed counts as reaching the end of the text, which ends the scan
    // in CountMarkup.
    const auto skipTo = [&](std::string_view end) {
        const size_t found = text.find(end, at + 2);
        return found == std::string_view::npos ? text.size() - 1 : found + end.size() - 1;
    };
    const std::string_view rest = text.substr(at);
    if (rest.starts_with("<!--"))
        return skipTo("-->");
    if (rest.starts_with("<![CDATA[")) {
        // A CDATA section becomes a node of the tree. Under the parse options used here pugixml
        // drops comments, declarations and processing instructions, so they add nothing.
        ++count.Nodes;
        return skipTo("]]>");
    }
    return skipTo(rest.starts_with("<?") ? "?>" : ">");
}

// Nodes, attributes, references and ids as pugixml would build them, without
// building them.
TMarkupCount CountMarkup(std::string_view text)
{
    // The scan is a small state machine: inside quotes, inside a tag, or between tags. An element
    // with one attribute and the text "x", followed by its closing tag, counts as two nodes and
    // one attribute.
    TMarkupCount count;
    bool inTag = false, inText = false;
    char quote = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quote) {
            // Inside a quoted value '>' and '=' are plain characters; only the matching quote ends
            // it.
            quote = c == quote ? 0 : quote;
        } else if (inTag) {
            if (c == '>')
                inTag = false;
            else if (c == '"' || c == '\'')
                quote = c;
            else if (c == '=')
                CountAttribute(text.substr(0, i), count);
        } else if (c == '<') {
            inText = false;
            // A '<' at the very end of the text is treated like a closing tag and adds no node.
            const char next = i + 1 < text.size() ? text[i + 1] : '/';
            if (next == '!' || next == '?') {
                // SkipSpecial gives the last character of the construct; the loop's own increment
                // then steps past it.
                i = SkipSpecial(text, i, count);
                continue;
            }
            inTag = true;
            count.Nodes += next != '/';
        } else if (!inText && !IsXmlSpace(c)) {
            // A run of text is one node, counted at its first non-blank character. inText keeps
            // the rest of the run from being counted until the next '<'.
            inText = true;
            ++count.Nodes;
        }
    }
    return count;
}

// Below this size no answer can pass either bound: every node, attribute and
// reference takes at least one byte of text.
constexpr size_t UNCOUNTED_BYTES
    = std::min(REFERENCE_FLOOR, TREE_FLOOR_BYTES / (DOM_NODE_BYTES + DOM_ATTRIBUTE_BYTES - DOM_BYTES_PER_BYTE));

// Refuses, before parsing, an answer whose tree would cost far more than its bytes.
void CheckMarkupCost(std::string_view text)
{
    // The threshold is the smaller of 10000 and 4194304 / (64 + 40 - 8) = 43690, so texts of up to
    // 10000 bytes skip the count.
    if (text.size() <= UNCOUNTED_BYTES)
        return;
    const TMarkupCount count = CountMarkup(text);
    const size_t treeBytes = count.Nodes * DOM_NODE_BYTES + count.Attributes * DOM_ATTRIBUTE_BYTES;
    // Text of 1 MiB made up of empty four-byte elements holds 262144 nodes, which is 16 MiB as a
    // tree against a bound of 12 MiB, so it is refused.
    if (treeBytes > TREE_FLOOR_BYTES + DOM_BYTES_PER_BYTE * text.size())
        throw ResponseError(QStringLiteral("Ответ сервера СКУД не читается: %1 узлов XML на %2 байт")
                                .arg(count.Nodes)
                                .arg(text.size()));
    if (count.References > REFERENCE_FLOOR + REFERENCES_PER_ID * count.Ids)
        throw ResponseError(QStringLiteral("Ответ сервера СКУД не читается: ссылок href %1, элементов с id %2")
                                .arg(count.References)
                                .arg(count.Ids));
}

// A date-time read without a zone lives in a fixed-offset zone of this family:
// its moment is the local clock's, and its wall clock, even one the local clock
// skipped, stays as read, so it goes back to the server as it came.
constexpr char UNZONED_ID_PREFIX[] = "Unzoned/";

// The cache belongs to one thread, so it needs no lock. An offset of 10800 gives the id
// "Unzoned/10800", which IsUnzoned recognises later.
QTimeZone UnzonedZone(int offsetSeconds)
{
    // Few offsets occur, and making a zone looks its name up in the zone database.
    thread_local std::unordered_map<int, QTimeZone> zones;
    auto found = zones.find(offsetSeconds);
    if (found == zones.end())
        found = zones
                    .emplace(offsetSeconds,
                        QTimeZone(
                            UNZONED_ID_PREFIX + QByteArray::number(offsetSeconds), offsetSeconds, QString(), QString()))
                    .first;
    return found->second;
}

// The prefix of the zone's id is the mark that the server sent no zone; by it FormatXsdDateTime
// knows to leave the zone out again.
bool IsUnzoned(const QDateTime& value)
{
    return value.timeSpec() == Qt::TimeZone && value.timeZone().id().startsWith(UNZONED_ID_PREFIX);
}

} // namespace

// Cuts at the first colon: "NS2:TCarData" gives "TCarData", and a name without a colon comes back
// whole. The prefix is not checked against a namespace.
std::string_view LocalPart(std::string_view name)
{
    const size_t colon = name.find(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

pugi::xml_node FirstElementNamed(pugi::xml_node parent, std::string_view localName)
{
    for (pugi::xml_node c = parent.first_child(); c; c = c.next_sibling())
        if (c.type() == pugi::node_element && LocalName(c) == localName)
            return c;
    return {};
}

std::string Serialise(const pugi::xml_document& doc)
{
    TStringWriter writer;
    doc.save(writer, "", pugi::format_raw, pugi::encoding_utf8);
    // pugixml leaves CR as it is, and any XML reader turns a raw CR into LF: send it
    // as a character reference. Raw output holds no CR of its own.
    std::string& out = writer.Out;
    // The search goes on five characters later, just past the reference that was written.
    for (size_t at = out.find('\r'); at != std::string::npos; at = out.find('\r', at + 5))
        out.replace(at, 1, "&#13;");
    // out is a reference to the writer's member, so without the move the return would copy the
    // whole text.
    return std::move(out);
}

// The quotes are part of the value, as SOAP 1.1 has it for the SOAPAction header.
std::string SoapAction(std::string_view operation)
{
    std::string action;
    action.reserve(sizeof(OPERATION_NAMESPACE) + operation.size() + 3);
    action += '"';
    action += OPERATION_NAMESPACE;
    action += '#';
    action += operation;
    action += '"';
    return action;
}

// Gives nothing for an invalid date-time. A value that was read without a zone keeps its own wall
// clock; other values are converted to local time and written with an offset.
std::optional<std::string> FormatXsdDateTime(const QDateTime& value)
{
    if (!value.isValid())
        return std::nullopt;
    const bool unzoned = IsUnzoned(value);
    const QDateTime local = unzoned ? value : value.toLocalTime();
    QDate d = local.date();
    QTime t = local.time();
    int offset = local.offsetFromUtc();
    if (!unzoned && offset % 60 != 0) {
        // The zone database's local mean time (before a zone had standard time,
        // e.g. Moscow +02:30:17 until 1919). Windows keeps none: it applies the
        // zone's standard offset of today to such dates, and a server reading
        // "+02:30" would see another moment than the one meant (its zero date
        // 1899-12-30 00:00 would become 00:30). A local value keeps its wall clock
        // under the standard offset; a value with its own offset keeps its moment.
        const QTimeZone zone = QTimeZone::systemTimeZone();
        const int standard = zone.isValid() ? zone.standardTimeOffset(QDateTime::currentDateTime()) : offset / 60 * 60;
        if (value.timeSpec() != Qt::LocalTime) {
            // In Moscow the moment 1899-12-29 21:00 UTC is 23:30:17 by the local mean time of
            // +02:30:17. Under a standard offset of 10800 seconds it is written as
            // 1899-12-30T00:00:00.000+03:00, which is still the same moment.
            const QDateTime shifted = value.toOffsetFromUtc(standard);
            d = shifted.date();
            t = shifted.time();
        }
        offset = standard;
    }
    // Years before 1 (a server's minimum date seen from a zone west of it) keep
    // four digits after the sign, as xsd:dateTime writes them.
    QString text = QString::asprintf("%s%04d-%02d-%02dT%02d:%02d:%02d.%03d", d.year() < 0 ? "-" : "",
        std::abs(d.year()), d.month(), d.day(), t.hour(), t.minute(), t.second(), t.msec());
    const int offsetMinutes = offset / 60;
    if (unzoned) {
        // back without a zone, as it came
    } else if (offsetMinutes == 0) {
        text += u'Z';
    } else {
        // The sign is printed on its own, so hours and minutes come from the absolute value: -270
        // minutes gives "-04:30".
        const int a = std::abs(offsetMinutes);
        text += QString::asprintf("%c%02d:%02d", offsetMinutes < 0 ? '-' : '+', a / 60, a % 60);
    }
    return text.toStdString();
}

// "Z", "+hh:mm", "-hh:mm" or nothing at pos; false when it is none of these.
static bool ReadZone(std::string_view s, size_t& pos, std::optional<int>& offsetSeconds)
{
    if (pos < s.size() && s[pos] == 'Z') {
        ++pos;
        offsetSeconds = 0;
        return true;
    }
    // Having no zone is a valid case and leaves offsetSeconds empty. Other characters also give
    // true here but stay unread, and ParseXsdDateTime then refuses the text because pos is not at
    // its end.
    if (pos >= s.size() || (s[pos] != '+' && s[pos] != '-'))
        return true;
    const int sign = s[pos] == '-' ? -1 : 1;
    ++pos;
    int oh = 0, om = 0;
    if (!ReadDigits(s, pos, 2, oh) || !Expect(s, pos, ':') || !ReadDigits(s, pos, 2, om) || oh > 14 || om > 59)
        return false;
    // "-04:30" gives -(4 * 3600 + 30 * 60) = -16200.
    offsetSeconds = sign * (oh * 3600 + om * 60);
    return true;
}

// Reads strictly from left to right and gives nothing when a part is missing, out of range or
// followed by other text. The result keeps the kind of zone it was read with: none, UTC or a fixed
// offset.
std::optional<QDateTime> ParseXsdDateTime(std::string_view text)
{
    const std::string_view s = Trim(text);
    size_t pos = 0;
    const bool negativeYear = !s.empty() && s[0] == '-';
    if (negativeYear)
        ++pos;
    size_t yearDigits = 0;
    while (pos + yearDigits < s.size() && s[pos + yearDigits] >= '0' && s[pos + yearDigits] <= '9')
        ++yearDigits;
    // The upper limit also keeps the year well within an int.
    if (yearDigits < 4 || yearDigits > 6)
        return std::nullopt;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!ReadDigits(s, pos, yearDigits, year) || !Expect(s, pos, '-') || !ReadDigits(s, pos, 2, month)
        || !Expect(s, pos, '-') || !ReadDigits(s, pos, 2, day) || !Expect(s, pos, 'T') || !ReadDigits(s, pos, 2, hour)
        || !Expect(s, pos, ':') || !ReadDigits(s, pos, 2, minute) || !Expect(s, pos, ':')
        || !ReadDigits(s, pos, 2, second))
        return std::nullopt;
    int msec = 0;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        size_t digits = 0;
        // Only the first three digits count and the others are read past: ".1239" gives 123 ms.
        // The loop further down fills up shorter fractions, so ".5" goes from 5 to 50 to 500.
        for (; pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; ++pos, ++digits)
            if (digits < 3)
                msec = msec * 10 + (s[pos] - '0');
        if (digits == 0)
            return std::nullopt;
        for (; digits < 3; ++digits)
            msec *= 10;
    }
    std::optional<int> offsetSeconds;
    if (!ReadZone(s, pos, offsetSeconds) || pos != s.size())
        return std::nullopt;
    // QDate has no year 0, so the check below refuses "0000"; it refuses 24:00:00 and second 60 as
    // well, which QTime does not hold.
    const QDate date(negativeYear ? -year : year, month, day);
    const QTime time(hour, minute, second, msec);
    if (!date.isValid() || !time.isValid())
        return std::nullopt;
    if (!offsetSeconds) {
        // The moment of the local clock (a time it skipped counts as the first
        // time after the gap); the wall clock stays as read.
        const QDateTime local = LocalDateTime(date, time);
        if (!local.isValid())
            return local;
        // The wall clock taken as if it were UTC, less the true moment, is the offset: 12:00 on a
        // clock three hours ahead of UTC gives 12:00 - 09:00, or 10800 seconds.
        const qint64 offset = (QDateTime(date, time, Qt::UTC).toMSecsSinceEpoch() - local.toMSecsSinceEpoch()) / 1000;
        return QDateTime(date, time, UnzonedZone(int(offset)));
    }
    // Kept in the zone given: the same moment, without the cost of a time-zone look-up.
    if (*offsetSeconds == 0)
        return QDateTime(date, time, Qt::UTC);
    return QDateTime(date, time, Qt::OffsetFromUTC, *offsetSeconds);
}

// A null element has an empty name in pugixml, so comparing it with a wanted name simply fails.
std::string_view LocalName(pugi::xml_node element)
{
    return LocalPart(element.name());
}

// ---- Writing ----------------------------------------------------------------

namespace Detail
{

pugi::xml_node AddElement(pugi::xml_node parent, const char* name, const char* xsiType)
{
    pugi::xml_node e = parent.append_child(name);
    e.append_attribute("xsi:type") = xsiType;
    return e;
}

// To pugixml the type is an ordinary attribute value, so its prefix has to be written out; NS2 is
// the one MakeEnvelope binds to the types namespace.
pugi::xml_node AddTypedElement(pugi::xml_node parent, const char* name, const char* typeName)
{
    return AddElement(parent, name, (std::string("NS2:") + typeName).c_str());
}

void AddNil(pugi::xml_node parent, const char* name, const char* typeName)
{
    pugi::xml_node e = AddTypedElement(parent, name, typeName);
    e.append_attribute("xsi:nil") = "true";
}

// An empty text adds no text node, and ReadScalar reads such an element back as an empty string.
void SetText(pugi::xml_node element, const std::string& text)
{
    if (!text.empty())
        element.text().set(text.c_str());
}

// XML 1.0 allows tab, LF, CR and U+0020-U+D7FF, U+E000-U+FFFD, U+10000-U+10FFFF.
std::string XmlText(const QString& value)
{
    const auto allowed = [](char32_t c) {
        return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD)
            || (c >= 0x10000 && c <= 0x10FFFF);
    };
    const QChar* p = value.constData();
    const qsizetype n = value.size();
    qsizetype i = 0;
    // The first pass only looks for a character that has to go; when there is none, the value is
    // converted without an extra copy.
    for (; i < n; ++i) {
        const char16_t c = p[i].unicode();
        if (c >= 0x20 && c < 0xD800)
            continue;
        // A whole surrogate pair stands for a character from U+10000 to U+10FFFF, which XML
        // allows, so both halves are passed over together. A half on its own is refused.
        if (QChar::isHighSurrogate(c) && i + 1 < n && QChar::isLowSurrogate(p[i + 1].unicode())) {
            ++i;
            continue;
        }
        if (QChar::isSurrogate(c) || !allowed(c))
            break;
    }
    if (i == n)
        return value.toStdString();
    // A character the server's parser would refuse faults the whole call; it is left out.
    QString clean;
    clean.reserve(n);
    // i stands on the first refused character, so all before it is taken over in one step. For
    // "A", U+0001, "B" the scan stops at 1, "A" is copied, U+0001 is skipped and the result is
    // "AB".
    clean.append(p, i);
    for (; i < n; ++i) {
        const char16_t c = p[i].unicode();
        if (QChar::isHighSurrogate(c) && i + 1 < n && QChar::isLowSurrogate(p[i + 1].unicode())) {
            clean.append(p[i]).append(p[i + 1]);
            ++i;
        } else if (!QChar::isSurrogate(c) && allowed(c)) {
            clean.append(p[i]);
        }
    }
    return clean.toStdString();
}

// A date that can't be written throws while the request is still being built, with the field's
// name in the message.
void SetDateTime(pugi::xml_node parent, const char* name, const QDateTime& value)
{
    const std::optional<std::string> text = FormatXsdDateTime(value);
    if (!text)
        throw EError(QStringLiteral("Значение поля %1 (%2) не может быть передано как xsd:dateTime")
                         .arg(QString::fromLatin1(name),
                             value.isValid() ? value.toString(Qt::ISODate) : QStringLiteral("неверная дата")),
            E_SOAP_REQUEST_ERROR);
    SetText(AddElement(parent, name, "xsd:dateTime"), *text);
}

// Three items of TCarData with typesNamespace set give "NS2:TCarData[3]". Without it itemType has
// to bring its own prefix, as in "xsd:string[2]".
void SetArrayType(pugi::xml_node array, const char* itemType, bool typesNamespace, qsizetype count)
{
    std::string value = typesNamespace ? "NS2:" : "";
    value += itemType;
    value += '[';
    value += std::to_string(count);
    value += ']';
    array.append_attribute("SOAP-ENC:arrayType") = value.c_str();
}

} // namespace Detail

// m_element is only a handle; the nodes belong to m_doc and live as long as it does.
TSoapWriter::TSoapWriter(std::string_view elementName)
{
    pugi::xml_node body = MakeEnvelope(m_doc);
    m_element = body.append_child(("NS1:" + std::string(elementName)).c_str());
}

std::string TSoapWriter::ToString() const
{
    return Serialise(m_doc);
}

// The copies into std::string supply the closing NUL that pugixml needs and a string_view may
// lack.
std::string FaultEnvelope(std::string_view faultCode, std::string_view faultString)
{
    pugi::xml_document doc;
    pugi::xml_node fault = MakeEnvelope(doc).append_child("SOAP-ENV:Fault");
    fault.append_child("faultcode").text().set(std::string(faultCode).c_str());
    fault.append_child("faultstring").text().set(std::string(faultString).c_str());
    return Serialise(doc);
}

// ---- Reading ----------------------------------------------------------------

TSoapReader::TSoapReader(std::string_view text)
    : m_decodeBudget(DECODED_FLOOR_BYTES + DECODED_BYTES_PER_BYTE * text.size())
{
    // This has to come before load_buffer, since building the tree is what would spend the memory.
    CheckMarkupCost(text);
    // load_buffer works on its own copy, so text need not outlive the constructor.
    // parse_ws_pcdata_single keeps white space that is an element's only content, so a string
    // field of blanks is not read as empty.
    const pugi::xml_parse_result parsed = m_doc.load_buffer(
        text.data(), text.size(), pugi::parse_default | pugi::parse_ws_pcdata_single, pugi::encoding_auto);
    if (!parsed)
        throw ResponseError(QStringLiteral("Сообщение SOAP не является документом XML: %1 (позиция %2)")
                                .arg(QString::fromUtf8(parsed.description()))
                                .arg(parsed.offset));
    const pugi::xml_node envelope = m_doc.document_element();
    if (LocalName(envelope) != "Envelope")
        throw ResponseError(QStringLiteral("Документ XML не является конвертом SOAP (Envelope)"));
    m_body = FirstElementNamed(envelope, "Body");
    if (!m_body)
        throw ResponseError(QStringLiteral("В конверте SOAP нет элемента Body"));
}

pugi::xml_node TSoapReader::FirstBodyElement() const
{
    for (pugi::xml_node c = m_body.first_child(); c; c = c.next_sibling())
        if (c.type() == pugi::node_element)
            return c;
    return {};
}

// Only the first element of the Body is looked at. faultString may be null when just the yes or no
// matters; otherwise it gets a text in each case, with a fixed one as the last resort.
bool TSoapReader::IsFault(QString* faultString) const
{
    const pugi::xml_node fault = FirstBodyElement();
    if (!fault || LocalName(fault) != "Fault")
        return false;
    if (faultString) {
        // SOAP 1.1 faultstring; a SOAP 1.2 Reason/Text or the bare code as fallbacks.
        std::string text = Text(Resolve(FirstElementNamed(fault, "faultstring")));
        if (Trim(text).empty())
            text = Text(FirstElementNamed(FirstElementNamed(fault, "Reason"), "Text"));
        if (Trim(text).empty())
            text = Text(FirstElementNamed(fault, "faultcode"));
        *faultString = Trim(text).empty() ? QStringLiteral("SOAP Fault") : QString::fromUtf8(Trim(text));
    }
    return true;
}

// Has to run before ResponseElement, which would report a fault merely as a missing response. Its
// own error code keeps a server's fault apart from an answer that can't be read.
void TSoapReader::ThrowIfFault() const
{
    QString text;
    if (IsFault(&text))
        throw EError(text, E_SOAP_FAULT);
}

// Searches the Body's children by name instead of taking the first, because referenced values may
// stand beside the response.
pugi::xml_node TSoapReader::ResponseElement(std::string_view operation) const
{
    const std::string name = std::string(operation) + "Response";
    const pugi::xml_node response = FirstElementNamed(m_body, name);
    if (!response)
        throw ResponseError(QStringLiteral("В ответе сервера нет элемента %1").arg(QString::fromStdString(name)));
    return response;
}

EError MissingElementError(std::string_view operation, std::string_view element)
{
    return ResponseError(QStringLiteral("Ответ сервера СКУД на %1 не содержит %2")
                             .arg(QString::fromUtf8(operation.data(), qsizetype(operation.size())),
                                 QString::fromUtf8(element.data(), qsizetype(element.size()))));
}

// A missing return and a nil one are treated alike, so the element handed out is neither null nor
// nil.
pugi::xml_node TSoapReader::ResultElement(std::string_view operation) const
{
    const pugi::xml_node result = Child(ResponseElement(operation), "return");
    if (!result || IsNil(result))
        throw MissingElementError(operation, "return");
    return result;
}

// Tests only that Success holds some text; what the text says is for ReadScalar to judge.
void TSoapReader::CheckSuccess(pugi::xml_node result, std::string_view operation) const
{
    // An empty or nil Success says nothing: read as false it would be taken for a refusal.
    const pugi::xml_node success = Child(result, "Success");
    if (!success || IsNil(success) || Trim(Text(success)).empty())
        throw MissingElementError(operation, "Success");
}

// An absent OperationResult is no payload in either case; nilIsValue decides only about one that
// is present but nil.
bool TSoapReader::HasPayload(pugi::xml_node result, bool nilIsValue) const
{
    const pugi::xml_node payload = Child(result, "OperationResult");
    return payload && (nilIsValue || !IsNil(payload));
}

// Gives back the element itself when it has no href, and otherwise the element the references end
// at. Null gives null, so the result of a failed search can be passed straight in.
pugi::xml_node TSoapReader::Resolve(pugi::xml_node element) const
{
    for (int step = 0; element; ++step) {
        const pugi::xml_attribute href = FindAttribute(element, "href");
        if (!href)
            return element;
        if (step == MAX_HREF_CHAIN)
            throw ResponseError(QStringLiteral("Слишком длинная цепочка ссылок href в сообщении SOAP"));
        // The index is built at the first href met, so a document without references doesn't pay
        // for it. m_indexed also switches on the caches in ReadScalar, because one element may
        // then be reached through several references.
        if (!m_indexed) {
            // Every element with an id, anywhere in the document: servers put the
            // referenced values beside the response element or inside it.
            pugi::xml_node n = m_doc.document_element();
            while (n) {
                if (n.type() == pugi::node_element)
                    if (const pugi::xml_attribute id = FindAttribute(n, "id"))
                        m_ids.emplace(std::string_view(id.value()), n);
                if (n.first_child()) {
                    n = n.first_child();
                    continue;
                }
                // Climbs until an ancestor has a next sibling. Following links instead of
                // recursing keeps a deeply nested document from using up the stack; above the root
                // n becomes null and the walk ends.
                while (n && !n.next_sibling())
                    n = n.parent();
                if (n)
                    n = n.next_sibling();
            }
            m_indexed = true;
        }
        std::string_view target = href.value();
        // "#7" and "7" both lead to the element whose id is "7".
        if (!target.empty() && target.front() == '#')
            target.remove_prefix(1);
        const auto found = m_ids.find(target);
        if (found == m_ids.end())
            throw ResponseError(QStringLiteral("Ссылка href=\"%1\" в сообщении SOAP никуда не ведёт")
                                    .arg(QString::fromUtf8(href.value()).left(QUOTED_VALUE_LIMIT)));
        // The target may be a reference itself, so the loop checks it in turn.
        element = found->second;
    }
    return element;
}

// A single look-up from the first child on; the cursor it moves is thrown away.
pugi::xml_node TSoapReader::Child(pugi::xml_node parent, std::string_view name) const
{
    pugi::xml_node cursor = parent.first_child();
    return Resolve(FindChild(parent, name, cursor));
}

// Fields usually come in table order: look from the cursor on first, then from the start.
pugi::xml_node TSoapReader::FindChild(pugi::xml_node parent, std::string_view name, pugi::xml_node& cursor) const
{
    // Reading the fields A, B and C in order costs one pass over the children. If C was found last
    // and A is wanted next, this loop finds nothing and the one below searches from the first
    // child up to the cursor. The element is returned unresolved.
    for (pugi::xml_node c = cursor; c; c = c.next_sibling())
        if (c.type() == pugi::node_element && LocalName(c) == name) {
            cursor = c.next_sibling();
            return c;
        }
    for (pugi::xml_node c = parent.first_child(); c && c != cursor; c = c.next_sibling())
        if (c.type() == pugi::node_element && LocalName(c) == name)
            return c;
    return {};
}

// Adds to one running total for the whole message. Values taken from the caches in ReadScalar
// don't come here again, since Qt shares their data instead of copying it.
void TSoapReader::Charge(size_t bytes) const
{
    m_decoded += bytes;
    if (m_decoded > m_decodeBudget)
        throw ResponseError(QStringLiteral("Ответ сервера СКУД не читается: прочитанные данные больше %1 МБ")
                                .arg(double(m_decodeBudget) / 1048576.0, 0, 'f', 1));
}

// An element without the attribute is not nil, nor is one where it holds another value, such as
// "false" or "0".
bool TSoapReader::IsNil(pugi::xml_node element)
{
    const pugi::xml_attribute nil = FindAttribute(element, "nil");
    if (!nil)
        return false;
    const std::string_view v = Trim(nil.value());
    return v == "true" || v == "1";
}

bool TSoapReader::HasElementChild(pugi::xml_node e)
{
    for (pugi::xml_node c = e.first_child(); c; c = c.next_sibling())
        if (c.type() == pugi::node_element)
            return true;
    return false;
}

// Joins text that is split up by CDATA sections or child elements; the text inside child elements
// is left out. A null element gives an empty string.
std::string TSoapReader::Text(pugi::xml_node element)
{
    std::string text;
    for (pugi::xml_node c = element.first_child(); c; c = c.next_sibling())
        if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata)
            text += c.value();
    return text;
}

// Does not return: the readers have no other exit for a bad value and depend on the throw.
void TSoapReader::Malformed(pugi::xml_node element, const char* type, const std::string& text)
{
    throw ResponseError(QStringLiteral("Неверное значение %1 в элементе %2: \"%3\"")
                            .arg(QString::fromLatin1(type), QString::fromUtf8(element.name()),
                                QString::fromUtf8(text).left(QUOTED_VALUE_LIMIT)));
}

void TSoapReader::ReadScalar(pugi::xml_node e, int& out) const
{
    const std::string text = Text(e);
    std::string_view s = Trim(text);
    // An empty element counts as 0, not as an error.
    if (s.empty()) {
        out = 0;
        return;
    }
    // xsd:int allows a leading plus, which std::from_chars does not accept.
    if (s.front() == '+')
        s.remove_prefix(1);
    int value = 0;
    const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
    // Both checks are needed: "2147483648" gives a range error, while "12a" converts to 12 and
    // shows only by the character left over.
    if (error != std::errc() || end != s.data() + s.size())
        Malformed(e, "xsd:int", text);
    out = value;
}

// An empty element reads as false, which is why CheckSuccess has to look for an empty Success
// separately.
void TSoapReader::ReadScalar(pugi::xml_node e, bool& out) const
{
    const std::string text = Text(e);
    const std::string_view s = Trim(text);
    if (s.empty() || s == "0" || EqualsNoCase(s, "false"))
        out = false;
    else if (s == "1" || EqualsNoCase(s, "true"))
        out = true;
    else
        Malformed(e, "xsd:boolean", text);
}

// Strings keep their blanks, unlike numbers and dates. The cache key is the node, so a string that
// many references lead to is decoded once. The charge is two bytes for each UTF-16 unit.
void TSoapReader::ReadScalar(pugi::xml_node e, QString& out) const
{
    if (m_indexed) {
        if (const auto found = m_texts.find(e.internal_object()); found != m_texts.end()) {
            out = found->second;
            return;
        }
    }
    out = QString::fromUtf8(Text(e));
    Charge(size_t(out.size()) * sizeof(QChar));
    if (m_indexed)
        m_texts.emplace(e.internal_object(), out);
}

void TSoapReader::ReadScalar(pugi::xml_node e, QByteArray& out) const
{
    if (m_indexed) {
        if (const auto found = m_binaries.find(e.internal_object()); found != m_binaries.end()) {
            out = found->second;
            return;
        }
    }
    // Line breaks every 76 characters are common; any XML white space is skipped.
    const std::string text = Text(e);
    // Blanks can only shorten the text, so its full length is enough room; truncate then cuts off
    // the part that was not written.
    QByteArray compact(qsizetype(text.size()), Qt::Uninitialized);
    char* end = compact.data();
    for (char c : text)
        if (!IsXmlSpace(c))
            *end++ = c;
    compact.truncate(end - compact.constData());
    // Without this flag Qt skips characters it can't decode and would hand back damaged bytes as a
    // good value.
    auto decoded = QByteArray::fromBase64Encoding(compact, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        Malformed(e, "xsd:base64Binary", text);
    out = std::move(decoded.decoded);
    Charge(size_t(out.size()));
    if (m_indexed)
        m_binaries.emplace(e.internal_object(), out);
}

// Empty means that there is no date and clears out; a text that can't be read throws instead.
void TSoapReader::ReadScalar(pugi::xml_node e, TXSDateTime& out) const
{
    const std::string text = Text(e);
    if (Trim(text).empty()) {
        out.reset();
        return;
    }
    out = ParseXsdDateTime(text);
    if (!out)
        Malformed(e, "xsd:dateTime", text);
}

} // namespace NS_IOrionPro::Soap
