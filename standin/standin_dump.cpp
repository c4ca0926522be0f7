/*
 * Prints the store from the raw record texts instead of typed records, so a field appears without
 * being named here. DumpStore asks Records for one kind at a time, and Records passes each text to
 * FieldLines. Field order is therefore that of the stored XML.
 */
#include "standin/standin_dump.h"

#include "standin/record_xml.h"
#include "standin/standin_store.h"

#include "orion/soap_codec.h"

#include <pugixml.hpp>

#include <cstring>
#include <optional>

namespace
{

// One value per line: line breaks (and the escape character itself) are escaped.
QString OneLine(QString value)
{
    // The backslash goes first; done later, it would double the backslashes that the other two
    // replacements insert.
    return value.replace(QLatin1Char('\\'), QLatin1String("\\\\"))
        .replace(QLatin1Char('\n'), QLatin1String("\\n"))
        .replace(QLatin1Char('\r'), QLatin1String("\\r"));
}

// Cuts the namespace prefix, so "xsi:nil" gives "nil" whatever prefix the writer chose. The result
// points into the argument and is valid only as long as that is.
const char* LocalName(const char* name)
{
    const char* colon = std::strrchr(name, ':');
    return colon ? colon + 1 : name;
}

// The stored element's fields that are set: not nil, not empty, not 0 or false.
QString FieldLines(const QString& recordXml)
{
    const QByteArray utf8 = recordXml.toUtf8();
    // The optional lets the reader be built inside the try block and still be used after it.
    std::optional<NS_IOrionPro::Soap::TSoapReader> reader;
    try {
        reader.emplace(std::string_view(utf8.constData(), size_t(utf8.size())));
    } catch (const EError&) {
        return QStringLiteral("  (unreadable record)\n");
    }
    QString lines;
    for (const pugi::xml_node& field : RecordElement(*reader).children()) {
        if (field.type() != pugi::node_element)
            continue;
        // Both facts come from attributes: a true nil hides the field, and a base64Binary type has
        // its size shown instead of its content.
        bool nil = false;
        bool binary = false;
        for (const pugi::xml_attribute& a : field.attributes()) {
            nil = nil || (std::strcmp(LocalName(a.name()), "nil") == 0 && a.as_bool());
            binary = binary
                || (std::strcmp(LocalName(a.name()), "type") == 0
                    && std::strcmp(LocalName(a.value()), "base64Binary") == 0);
        }
        const QString value = QString::fromUtf8(field.text().get());
        // The test is on the text alone, so a string field holding just "0" is skipped as well,
        // while "0.0" would be shown.
        if (nil || value.isEmpty() || value == QLatin1String("0") || value == QLatin1String("false"))
            continue;
        const QString name = QString::fromUtf8(LocalName(field.name()));
        // The size is that of the decoded data: four base64 characters without padding count as 3
        // bytes.
        if (binary)
            lines += QStringLiteral("  %1: %2 bytes\n").arg(name).arg(QByteArray::fromBase64(value.toLatin1()).size());
        else
            lines += QStringLiteral("  %1: %2\n").arg(name, OneLine(value));
    }
    return lines;
}

QString Records(TStandinStore& store, TStandinStore::EKind kind, const QString& title)
{
    QString text;
    // Each record starts with its title and id, so it gets a line even when none of its fields is
    // set.
    for (const auto& [id, xml] : store.RawRecords(kind)) {
        text += QStringLiteral("%1 %2\n").arg(title).arg(id);
        text += FieldLines(xml);
        if (kind == TStandinStore::EKind::Person)
            for (const auto& field : store.PersonCustomFields(id))
                if (!field.Value.isEmpty())
                    text += QStringLiteral("  Custom %1: %2\n").arg(OneLine(field.Name), OneLine(field.Value));
    }
    return text;
}

} // namespace

QString DumpStore(TStandinStore& store)
{
    QString text;
    text += Records(store, TStandinStore::EKind::Company, QStringLiteral("Company"));
    text += Records(store, TStandinStore::EKind::Department, QStringLiteral("Department"));
    text += Records(store, TStandinStore::EKind::Position, QStringLiteral("Position"));
    text += Records(store, TStandinStore::EKind::Person, QStringLiteral("Person"));
    text += Records(store, TStandinStore::EKind::Car, QStringLiteral("Car"));
    // Links come last, after the persons and cars whose ids they name.
    for (const auto& [person, car] : store.PersonCars())
        text += QStringLiteral("PersonCar %1 %2\n").arg(person).arg(car);
    return text;
}
