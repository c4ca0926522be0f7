/*
 * Stores records by wrapping each in a small SOAP message, so the codec that serves the wire also
 * defines the stored form. The public overloads fix the record types, and two templates do the
 * work for them.
 */
#include "standin/record_xml.h"

#include "orion/soap_codec.h"

using namespace NS_IOrionPro;

namespace
{

// Writer and reader share this name; changing it would make texts already stored unreadable.
const char* const RECORD = "record";

template <class T> QString ToXml(const T& value)
{
    Soap::TSoapWriter writer("Record");
    writer.Add(RECORD, value);
    return QString::fromStdString(writer.ToString());
}

template <class T> void FromXml(const QString& text, T& value)
{
    // Read assigns only when it succeeds, so without this reset a failure would leave the caller's
    // old values in place.
    value = T();
    const QByteArray utf8 = text.toUtf8();
    try {
        const Soap::TSoapReader reader(std::string_view(utf8.constData(), size_t(utf8.size())));
        value = reader.Read<T>(RecordElement(reader));
    } catch (const EError&) {
        // A damaged row reads as the empty record; the dump shows it as unreadable.
    }
}

} // namespace

pugi::xml_node RecordElement(const Soap::TSoapReader& reader)
{
    return reader.Child(reader.FirstBodyElement(), RECORD);
}

QString RecordToXml(const TCompany& value)
{
    return ToXml(value);
}
QString RecordToXml(const TDepartment& value)
{
    return ToXml(value);
}
QString RecordToXml(const TPosition& value)
{
    return ToXml(value);
}
QString RecordToXml(const TPersonData& value)
{
    return ToXml(value);
}
QString RecordToXml(const TCarData& value)
{
    return ToXml(value);
}

void RecordFromXml(const QString& text, TCompany& value)
{
    FromXml(text, value);
}
void RecordFromXml(const QString& text, TDepartment& value)
{
    FromXml(text, value);
}
void RecordFromXml(const QString& text, TPosition& value)
{
    FromXml(text, value);
}
void RecordFromXml(const QString& text, TPersonData& value)
{
    FromXml(text, value);
}
void RecordFromXml(const QString& text, TCarData& value)
{
    FromXml(text, value);
}
