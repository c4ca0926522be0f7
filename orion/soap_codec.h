#pragma once

// SOAP 1.1 RPC/encoded messages of the IOrionPro service, for both ends: the
// typed client (IOrionPro.cpp) and the loopback stand-in server.
//
// Field tables. Each record type has one TRecordInfo<T> below naming its wire
// type and listing its fields in wire order; each array its TArrayInfo<Item>.
// One generic writer and one generic reader handle every type from them:
//   int -> xsd:int, bool -> xsd:boolean, QString -> xsd:string,
//   QByteArray -> xsd:base64Binary, TXSDateTime -> xsd:dateTime (local time,
//   milliseconds, +hh:mm or Z, a value read without a zone as it came; the element
//   is left out when absent; a set value it cannot carry throws EError
//   E_SOAP_REQUEST_ERROR, never left out silently),
//   QString -> xsd:string without the characters XML 1.0 forbids,
//   record -> NS2:<TypeName>, std::optional<record> -> the record or xsi:nil="true",
//   QList<record> / TStrings -> SOAP-ENC array NS2:<ArrayName> with
//   SOAP-ENC:arrayType="NS2:<Item>[n]" and one <item> per element.
// NS1 is "urn:OrionProIntf-IOrionPro" (operations), NS2 "urn:OrionProIntf" (types);
// every prefix is declared on the Envelope.
//
// Writing a message (request, or a server's answer in inline style):
//   TSoapWriter w("GetPersons");                  // Envelope/Body/NS1:GetPersons
//   w.Add("WithoutPhoto", true); w.Add("Filter", filter); ...
//   std::string xml = w.ToString();               // UTF-8, no indentation, operation first in Body
//   Answer:  TSoapWriter w("GetPersonsResponse"); w.Add("return", result);
//   Fault:   std::string xml = FaultEnvelope("SOAP-ENV:Server", "text");
//   w.Document() / w.Element() give the DOM to rearrange (e.g. into multi-reference form).
//
// Reading a message:
//   TSoapReader r(text);        // EError "ESoapResponseError" unless XML with Envelope/Body
//   r.ThrowIfFault();           // EError "ESoapFault", message = faultstring
//   pugi::xml_node op = r.FirstBodyElement();       // server: LocalName(op) is the operation
//   auto filter = r.Param<TStrings>("Filter");      // a parameter of that element
//   auto v = r.Read<T>(r.Child(someElement, "Name"));
//   Names compare by local name (any prefix); href="#id" is followed to the element
//   with that id anywhere in the document; absent, empty or nil values read as
//   the type's default (absent records as std::nullopt; an array's nil record items
//   are skipped). A malformed scalar throws EError "ESoapResponseError". A text or
//   binary referenced many times is decoded once: the values read share its storage.
//   What an answer costs is bounded by its size (ESoapResponseError beyond): its
//   tree at most 8 times its bytes, its href references at most twice the
//   elements with an id, the records, texts and binaries read at most 4 times
//   its bytes (the first beyond 4 MB, the last beyond 16 MB).
//   Client: ReadResponse<TOperationResultPersons>(text, "GetPersons", TPayloadNeed::Required)
//   reads the "return" of "GetPersonsResponse". Only an explicit Success is a
//   verdict: an answer without "return", without Success, or with Success true
//   but without the OperationResult the call needs is unreadable.

#include "orion/IOrionPro.h"
#include "platform/error_names.h"
#include "platform/errors.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>

#include <pugixml.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>

namespace NS_IOrionPro::Soap
{

inline constexpr char OPERATION_NAMESPACE[] = "urn:OrionProIntf-IOrionPro";
inline constexpr char TYPES_NAMESPACE[] = "urn:OrionProIntf";
inline constexpr char ENVELOPE_NAMESPACE[] = "http://schemas.xmlsoap.org/soap/envelope/";
inline constexpr char ENCODING_NAMESPACE[] = "http://schemas.xmlsoap.org/soap/encoding/";
inline constexpr char XSD_NAMESPACE[] = "http://www.w3.org/2001/XMLSchema";
inline constexpr char XSI_NAMESPACE[] = "http://www.w3.org/2001/XMLSchema-instance";

// The SOAPAction header value, quotes included: "urn:OrionProIntf-IOrionPro#<operation>".
std::string SoapAction(std::string_view operation);

// ---- Field tables -------------------------------------------------------

template <class R, class M> struct TField {
    const char* Name;
    M R::*Member;
};
template <class R, class M> constexpr TField<R, M> Field(const char* name, M R::*member)
{
    return { name, member };
}
// The wire name of a field is its member name.
#define PG_SOAP_FIELD(Record, Member) ::NS_IOrionPro::Soap::Field(#Member, &Record::Member)

template <class T> struct TRecordInfo;
template <class Item> struct TArrayInfo;

template <class T>
concept SoapRecord = requires
{
    TRecordInfo<T>::TypeName;
};

template <> struct TRecordInfo<TServiceError> {
    static constexpr const char* TypeName = "TServiceError";
    static constexpr auto Fields = std::make_tuple(PG_SOAP_FIELD(TServiceError, ErrorCode),
        PG_SOAP_FIELD(TServiceError, Description), PG_SOAP_FIELD(TServiceError, InnerExceptionMessage));
};

template <> struct TRecordInfo<TServiceInfo> {
    static constexpr const char* TypeName = "TServiceInfo";
    static constexpr auto Fields = std::make_tuple(PG_SOAP_FIELD(TServiceInfo, ServiceVersion),
        PG_SOAP_FIELD(TServiceInfo, SoftwareVersion), PG_SOAP_FIELD(TServiceInfo, SoftwareName),
        PG_SOAP_FIELD(TServiceInfo, DatabaseVersion), PG_SOAP_FIELD(TServiceInfo, ServerTime));
};

template <> struct TRecordInfo<TCompany> {
    static constexpr const char* TypeName = "TCompany";
    static constexpr auto Fields = std::make_tuple(PG_SOAP_FIELD(TCompany, Id), PG_SOAP_FIELD(TCompany, Name),
        PG_SOAP_FIELD(TCompany, Address), PG_SOAP_FIELD(TCompany, Phone), PG_SOAP_FIELD(TCompany, CompanyType));
};

template <> struct TRecordInfo<TDepartment> {
    static constexpr const char* TypeName = "TDepartment";
    static constexpr auto Fields = std::make_tuple(PG_SOAP_FIELD(TDepartment, Id), PG_SOAP_FIELD(TDepartment, Name),
        PG_SOAP_FIELD(TDepartment, Description), PG_SOAP_FIELD(TDepartment, CompanyId),
        PG_SOAP_FIELD(TDepartment, AccessLevelId));
};

template <> struct TRecordInfo<TPosition> {
    static constexpr const char* TypeName = "TPosition";
    static constexpr auto Fields = std::make_tuple(PG_SOAP_FIELD(TPosition, Id), PG_SOAP_FIELD(TPosition, Name));
};

template <> struct TRecordInfo<TCarData> {
    static constexpr const char* TypeName = "TCarData";
    static constexpr auto Fields
        = std::make_tuple(PG_SOAP_FIELD(TCarData, Id), PG_SOAP_FIELD(TCarData, Model), PG_SOAP_FIELD(TCarData, Color),
            PG_SOAP_FIELD(TCarData, Number), PG_SOAP_FIELD(TCarData, UserIndex), PG_SOAP_FIELD(TCarData, Vin));
};

template <> struct TRecordInfo<TPersonCustomField> {
    static constexpr const char* TypeName = "TPersonCustomField";
    static constexpr auto Fields = std::make_tuple(PG_SOAP_FIELD(TPersonCustomField, Id),
        PG_SOAP_FIELD(TPersonCustomField, Name), PG_SOAP_FIELD(TPersonCustomField, Value));
};

template <> struct TRecordInfo<TPersonData> {
    static constexpr const char* TypeName = "TPersonData";
    static constexpr auto Fields = std::make_tuple(PG_SOAP_FIELD(TPersonData, Id), PG_SOAP_FIELD(TPersonData, LastName),
        PG_SOAP_FIELD(TPersonData, FirstName), PG_SOAP_FIELD(TPersonData, MiddleName),
        PG_SOAP_FIELD(TPersonData, BirthDate), PG_SOAP_FIELD(TPersonData, Company),
        PG_SOAP_FIELD(TPersonData, Department), PG_SOAP_FIELD(TPersonData, Position),
        PG_SOAP_FIELD(TPersonData, CompanyId), PG_SOAP_FIELD(TPersonData, DepartmentId),
        PG_SOAP_FIELD(TPersonData, PositionId), PG_SOAP_FIELD(TPersonData, TabNum), PG_SOAP_FIELD(TPersonData, Phone),
        PG_SOAP_FIELD(TPersonData, HomePhone), PG_SOAP_FIELD(TPersonData, Address), PG_SOAP_FIELD(TPersonData, Photo),
        PG_SOAP_FIELD(TPersonData, AccessLevelId), PG_SOAP_FIELD(TPersonData, Status),
        PG_SOAP_FIELD(TPersonData, ContactIdIndex), PG_SOAP_FIELD(TPersonData, IsLockedDayCrossing),
        PG_SOAP_FIELD(TPersonData, IsFreeShedule), PG_SOAP_FIELD(TPersonData, ExternalId),
        PG_SOAP_FIELD(TPersonData, AdditionalExternalId), PG_SOAP_FIELD(TPersonData, IsInArchive),
        PG_SOAP_FIELD(TPersonData, DocumentType), PG_SOAP_FIELD(TPersonData, DocumentSerials),
        PG_SOAP_FIELD(TPersonData, DocumentNumber), PG_SOAP_FIELD(TPersonData, DocumentIssueDate),
        PG_SOAP_FIELD(TPersonData, DocumentEndingDate), PG_SOAP_FIELD(TPersonData, DocumentIsser),
        PG_SOAP_FIELD(TPersonData, DocumentIsserCode), PG_SOAP_FIELD(TPersonData, Sex),
        PG_SOAP_FIELD(TPersonData, Birthplace), PG_SOAP_FIELD(TPersonData, EmailList),
        PG_SOAP_FIELD(TPersonData, ArchivingTimeStamp), PG_SOAP_FIELD(TPersonData, IsInBlackList),
        PG_SOAP_FIELD(TPersonData, IsDismissed), PG_SOAP_FIELD(TPersonData, BlackListComment),
        PG_SOAP_FIELD(TPersonData, ChangeTime), PG_SOAP_FIELD(TPersonData, Itn),
        PG_SOAP_FIELD(TPersonData, DismissedComment), PG_SOAP_FIELD(TPersonData, RoomId),
        PG_SOAP_FIELD(TPersonData, ExitGroupId), PG_SOAP_FIELD(TPersonData, ExitGroup));
};

template <> struct TArrayInfo<QString> {
    static constexpr const char* TypeName = "TStrings";
};
template <> struct TArrayInfo<TPersonData> {
    static constexpr const char* TypeName = "TPersons";
};
template <> struct TArrayInfo<TCompany> {
    static constexpr const char* TypeName = "TCompanies";
};
template <> struct TArrayInfo<TDepartment> {
    static constexpr const char* TypeName = "TDepartments";
};
template <> struct TArrayInfo<TPosition> {
    static constexpr const char* TypeName = "TPositions";
};
template <> struct TArrayInfo<TCarData> {
    static constexpr const char* TypeName = "TCars";
};
template <> struct TArrayInfo<TPersonCustomField> {
    static constexpr const char* TypeName = "TPersonCustomFields";
};

// The result records: Success, ServiceError, OperationResult, except the
// service information, whose payload comes before the error part.
template <> struct TRecordInfo<TOperationResultServiceInfo> {
    static constexpr const char* TypeName = "TOperationResultServiceInfo";
    static constexpr auto Fields = std::make_tuple(PG_SOAP_FIELD(TOperationResultServiceInfo, Success),
        PG_SOAP_FIELD(TOperationResultServiceInfo, OperationResult),
        PG_SOAP_FIELD(TOperationResultServiceInfo, ServiceError));
};
#define PG_SOAP_RESULT_INFO(Result)                                                                                    \
    template <> struct TRecordInfo<Result> {                                                                           \
        static constexpr const char* TypeName = #Result;                                                               \
        static constexpr auto Fields = std::make_tuple(PG_SOAP_FIELD(Result, Success),                                 \
            PG_SOAP_FIELD(Result, ServiceError), PG_SOAP_FIELD(Result, OperationResult));                              \
    };
PG_SOAP_RESULT_INFO(TOperationResultString)
PG_SOAP_RESULT_INFO(TOperationResultCompanies)
PG_SOAP_RESULT_INFO(TOperationResultCompany)
PG_SOAP_RESULT_INFO(TOperationResultDepartments)
PG_SOAP_RESULT_INFO(TOperationResultDepartment)
PG_SOAP_RESULT_INFO(TOperationResultPositions)
PG_SOAP_RESULT_INFO(TOperationResultPosition)
PG_SOAP_RESULT_INFO(TOperationResultPersonData)
PG_SOAP_RESULT_INFO(TOperationResultPersons)
PG_SOAP_RESULT_INFO(TOperationResultPersonCustomFields)
PG_SOAP_RESULT_INFO(TOperationResultPersonCustomField)
PG_SOAP_RESULT_INFO(TOperationResultCars)
PG_SOAP_RESULT_INFO(TOperationResultCar)
#undef PG_SOAP_RESULT_INFO

// ---- Scalar conversions (shared by both directions) -----------------------

// xsd:dateTime text of a moment: local time with milliseconds and the UTC offset.
// Where the zone database gives an offset that is not a whole number of minutes
// (local mean time of old dates) the zone's standard offset of today is written
// instead, as Windows does; a local value keeps its wall clock then. A value
// ParseXsdDateTime read without a zone goes back with its wall clock and without
// a zone. nullopt for an invalid value.
std::optional<std::string> FormatXsdDateTime(const QDateTime& value);
// With or without fraction; offset, Z or no zone. The moment comes in the zone the
// text gives (UTC or a fixed offset); without a zone it is the local clock's (a
// time the local clock skipped counts as the first time after the gap) while the
// value keeps the wall clock read (a fixed-offset zone of its own, so that
// FormatXsdDateTime writes it back unchanged); nullopt for malformed text.
std::optional<QDateTime> ParseXsdDateTime(std::string_view text);

// The name without its namespace prefix.
std::string_view LocalName(pugi::xml_node element);
// A qualified name (element, attribute or type) without its prefix.
std::string_view LocalPart(std::string_view name);
// The first child element of that local name, or null.
pugi::xml_node FirstElementNamed(pugi::xml_node parent, std::string_view localName);
// A document as sent: UTF-8, no indentation, every CR as a character reference
// (a raw CR would reach the reader as LF).
std::string Serialise(const pugi::xml_document& doc);

namespace Detail
{

template <class T> struct IsOptional : std::false_type { };
template <class T> struct IsOptional<std::optional<T>> : std::true_type { };
template <class T> struct IsList : std::false_type { };
template <class T> struct IsList<QList<T>> : std::true_type { };

pugi::xml_node AddElement(pugi::xml_node parent, const char* name, const char* xsiType);
pugi::xml_node AddTypedElement(pugi::xml_node parent, const char* name, const char* typeName); // NS2:typeName
void AddNil(pugi::xml_node parent, const char* name, const char* typeName);
void SetText(pugi::xml_node element, const std::string& text);
// UTF-8 of the text without the characters XML 1.0 does not allow (controls
// other than tab, LF and CR; U+FFFE, U+FFFF; unpaired surrogates).
std::string XmlText(const QString& value);
// Throws EError(E_SOAP_REQUEST_ERROR) for a value xsd:dateTime cannot carry.
void SetDateTime(pugi::xml_node parent, const char* name, const QDateTime& value);
void SetArrayType(pugi::xml_node array, const char* itemType, bool typesNamespace, qsizetype count);

template <class T> void WriteValue(pugi::xml_node parent, const char* name, const T& value)
{
    if constexpr (std::is_same_v<T, int>) {
        SetText(AddElement(parent, name, "xsd:int"), std::to_string(value));
    } else if constexpr (std::is_same_v<T, bool>) {
        SetText(AddElement(parent, name, "xsd:boolean"), value ? "true" : "false");
    } else if constexpr (std::is_same_v<T, QString>) {
        SetText(AddElement(parent, name, "xsd:string"), XmlText(value));
    } else if constexpr (std::is_same_v<T, QByteArray>) {
        SetText(AddElement(parent, name, "xsd:base64Binary"), value.toBase64().toStdString());
    } else if constexpr (std::is_same_v<T, TXSDateTime>) {
        if (value)
            SetDateTime(parent, name, *value);
    } else if constexpr (IsOptional<T>::value) {
        using Record = typename T::value_type;
        if (value)
            WriteValue(parent, name, *value);
        else
            AddNil(parent, name, TRecordInfo<Record>::TypeName);
    } else if constexpr (IsList<T>::value) {
        using Item = typename T::value_type;
        pugi::xml_node array = AddTypedElement(parent, name, TArrayInfo<Item>::TypeName);
        if constexpr (std::is_same_v<Item, QString>)
            SetArrayType(array, "xsd:string", false, value.size());
        else
            SetArrayType(array, TRecordInfo<Item>::TypeName, true, value.size());
        for (const Item& item : value)
            WriteValue(array, "item", item);
    } else {
        static_assert(SoapRecord<T>, "no field table for this type");
        pugi::xml_node record = AddTypedElement(parent, name, TRecordInfo<T>::TypeName);
        std::apply([&](const auto&... field) { (WriteValue(record, field.Name, value.*(field.Member)), ...); },
            TRecordInfo<T>::Fields);
    }
}

} // namespace Detail

// ---- Writing --------------------------------------------------------------

// One message whose Body holds one element in the operation namespace.
class TSoapWriter
{
public:
    explicit TSoapWriter(std::string_view elementName);

    template <class T> TSoapWriter& Add(const char* name, const T& value)
    {
        Detail::WriteValue(m_element, name, value);
        return *this;
    }
    // A record parameter given by pointer: null is sent as nil.
    template <class T>
    requires SoapRecord<std::remove_const_t<T>> TSoapWriter& Add(const char* name, T* value)
    {
        if (value)
            Detail::WriteValue(m_element, name, *value);
        else
            Detail::AddNil(m_element, name, TRecordInfo<std::remove_const_t<T>>::TypeName);
        return *this;
    }

    std::string ToString() const;
    pugi::xml_document& Document() { return m_doc; }
    pugi::xml_node Element() const { return m_element; }

private:
    pugi::xml_document m_doc;
    pugi::xml_node m_element;
};

// A Fault envelope (the server's side).
std::string FaultEnvelope(std::string_view faultCode, std::string_view faultString);

// ---- Reading --------------------------------------------------------------

class TSoapReader
{
public:
    // Throws EError(E_SOAP_RESPONSE_ERROR) when the text is not XML or has no Envelope/Body.
    explicit TSoapReader(std::string_view text);
    TSoapReader(const TSoapReader&) = delete;
    TSoapReader& operator=(const TSoapReader&) = delete;

    pugi::xml_node Body() const { return m_body; }
    pugi::xml_node FirstBodyElement() const;
    // True when the Body's first element is a Fault; faultString gets its text.
    bool IsFault(QString* faultString = nullptr) const;
    // Throws EError(E_SOAP_FAULT) carrying the faultstring when the Body holds a Fault.
    void ThrowIfFault() const;
    // The element named "<operation>Response" among the Body's children; throws when missing.
    pugi::xml_node ResponseElement(std::string_view operation) const;
    // Its "return" (references followed); throws MissingElementError when absent or nil.
    pugi::xml_node ResultElement(std::string_view operation) const;
    // Throws MissingElementError unless the result carries Success with a value.
    void CheckSuccess(pugi::xml_node result, std::string_view operation) const;
    // Whether the result carries an OperationResult element; a nil one counts when nilIsValue.
    bool HasPayload(pugi::xml_node result, bool nilIsValue) const;

    // The element itself or, when it carries href="#id", the element with that id.
    pugi::xml_node Resolve(pugi::xml_node element) const;
    // First child element with this local name, references followed; null when absent.
    pugi::xml_node Child(pugi::xml_node parent, std::string_view name) const;

    template <class T> T Read(pugi::xml_node element) const
    {
        T value {};
        ReadInto(Resolve(element), value);
        return value;
    }
    // Bytes of the records, texts and binaries read so far (a shared value counts once).
    size_t DecodedBytes() const { return m_decoded; }
    // A parameter of the Body's first element (server side).
    template <class T> T Param(std::string_view name) const { return Read<T>(Child(FirstBodyElement(), name)); }

private:
    static bool IsNil(pugi::xml_node element);
    static std::string Text(pugi::xml_node element);
    [[noreturn]] static void Malformed(pugi::xml_node element, const char* type, const std::string& text);
    pugi::xml_node FindChild(pugi::xml_node parent, std::string_view name, pugi::xml_node& cursor) const;

    void ReadScalar(pugi::xml_node e, int& out) const;
    void ReadScalar(pugi::xml_node e, bool& out) const;
    void ReadScalar(pugi::xml_node e, QString& out) const;
    void ReadScalar(pugi::xml_node e, QByteArray& out) const;
    void ReadScalar(pugi::xml_node e, TXSDateTime& out) const;

    // e is resolved already; null means absent.
    template <class T> void ReadInto(pugi::xml_node e, T& out) const
    {
        if constexpr (
            std::is_same_v<T,
                int> || std::is_same_v<T, bool> || std::is_same_v<T, QString> || std::is_same_v<T, QByteArray> || std::is_same_v<T, TXSDateTime>) {
            if (e && !IsNil(e))
                ReadScalar(e, out);
        } else if constexpr (Detail::IsOptional<T>::value) {
            // An element with neither child elements nor text holds no record.
            if (e && !IsNil(e) && HasElementChild(e)) {
                typename T::value_type record {};
                ReadInto(e, record);
                out = std::move(record);
            }
        } else if constexpr (Detail::IsList<T>::value) {
            using Item = typename T::value_type;
            if (!e || IsNil(e))
                return;
            for (pugi::xml_node item = e.first_child(); item; item = item.next_sibling()) {
                if (item.type() != pugi::node_element)
                    continue;
                pugi::xml_node resolved = Resolve(item);
                if constexpr (std::is_same_v<Item, QString>) {
                    Charge(sizeof(QString));
                    QString text;
                    ReadInto(resolved, text);
                    out.append(std::move(text));
                } else {
                    if (IsNil(resolved))
                        continue;
                    Item record {};
                    ReadInto(resolved, record);
                    out.append(std::move(record));
                }
            }
        } else {
            static_assert(SoapRecord<T>, "no field table for this type");
            if (!e || IsNil(e))
                return;
            Charge(sizeof(T));
            pugi::xml_node cursor = e.first_child();
            std::apply(
                [&](const auto&... field) {
                    ((ReadInto(Resolve(FindChild(e, field.Name, cursor)), out.*(field.Member))), ...);
                },
                TRecordInfo<T>::Fields);
        }
    }
    static bool HasElementChild(pugi::xml_node e);
    // Counts what reading builds; past the budget the answer is unreadable.
    void Charge(size_t bytes) const;

    pugi::xml_document m_doc;
    pugi::xml_node m_body;
    mutable bool m_indexed = false;
    mutable std::unordered_map<std::string_view, pugi::xml_node> m_ids;
    // Once the answer uses references, texts and binaries are decoded once per
    // element and every copy shares that storage: a thousand references to one
    // long value cost one value, not a thousand.
    mutable std::unordered_map<const void*, QString> m_texts;
    mutable std::unordered_map<const void*, QByteArray> m_binaries;
    const size_t m_decodeBudget;
    mutable size_t m_decoded = 0;
};

// Whether a call's caller relies on OperationResult when Success is true.
enum class TPayloadNeed {
    Optional, // absent means "none" (no such person) or is not used
    Required, // the record, list or text the caller goes on with
};

// "Ответ сервера СКУД на <operation> не содержит <element>" (E_SOAP_RESPONSE_ERROR).
EError MissingElementError(std::string_view operation, std::string_view element);

// The result of a call from a response text: Fault -> EError(E_SOAP_FAULT);
// unreadable -> EError(E_SOAP_RESPONSE_ERROR), among them an answer without
// "return" or Success, or, when `need` is Required, a Success true without the
// OperationResult (a record with its fields, a list element, a text that is not nil).
template <class TResult>
TResult ReadResponse(std::string_view text, std::string_view operation, TPayloadNeed need = TPayloadNeed::Optional)
{
    TSoapReader reader(text);
    reader.ThrowIfFault();
    const pugi::xml_node ret = reader.ResultElement(operation);
    TResult result = reader.Read<TResult>(ret);
    reader.CheckSuccess(ret, operation);
    if (result.Success && need == TPayloadNeed::Required) {
        bool present;
        if constexpr (Detail::IsOptional<decltype(result.OperationResult)>::value)
            present = result.OperationResult.has_value();
        else
            present = reader.HasPayload(ret, Detail::IsList<decltype(result.OperationResult)>::value);
        if (!present)
            throw MissingElementError(operation, "OperationResult");
    }
    return result;
}

} // namespace NS_IOrionPro::Soap
