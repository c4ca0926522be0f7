/*
 * Turns a SOAP request envelope into a typed call on the service, and the typed result back into
 * an envelope. One static table ties each operation name to its WSDL parameters, a runner and a
 * refuser, and lookup, dispatch, forced refusals and the WSDL document all draw on it. Handle
 * parses the request, runs the table entry, reads the outcome from the written answer and passes
 * the document to Finish. Finish drops an omitted element, moves compound values behind
 * references, serialises and wraps base64, in that order. An unknown operation or an EError
 * becomes a fault, while a refused call is an ordinary answer with status 200.
 */
#include "standin/standin_soap.h"

#include "standin/standin_service.h"
#include "standin/standin_wsdl.h"

#include "orion/soap_codec.h"

#include <QList>

#include <cstring>
#include <deque>
#include <functional>
#include <set>
#include <sstream>

namespace
{

using namespace NS_IOrionPro;
using Soap::FirstElementNamed;
using Soap::LocalPart;
using Soap::TSoapReader;
using Soap::TSoapWriter;

// One served operation: its parameters in wire order (for the WSDL document), the
// call on the service and the refused answer, both typed by the operation's result.
struct TOperationInfo {
    // Kept as a bare pointer, so it must outlive the table; the entries pass string literals.
    const char* Name;
    QList<TWsdlParam> Params;
    const char* Result;
    // Reads the parameters, calls the service and adds the result to the writer as the "return"
    // element.
    std::function<void(TStandinService&, const TSoapReader&, TSoapWriter&)> Run;
    // Writes the same "return" element without touching the service.
    std::function<void(const TServiceError&, TSoapWriter&)> Refuse;
};

// Builds one table entry from a name, the parameters and a lambda. The lambda's return type R
// supplies the WSDL result name and the type of the refused answer, so a normal and a refused
// answer of one operation cannot differ in type.
template <class F> TOperationInfo Op(const char* name, QList<TWsdlParam> params, F run)
{
    using R = std::invoke_result_t<F, TStandinService&, const TSoapReader&>;
    return TOperationInfo { name, std::move(params), Soap::TRecordInfo<R>::TypeName,
        [run](
            TStandinService& service, const TSoapReader& in, TSoapWriter& out) { out.Add("return", run(service, in)); },
        [](const TServiceError& error, TSoapWriter& out) {
            // Everything except Success and ServiceError keeps the default of R.
            R result;
            result.Success = false;
            result.ServiceError = error;
            out.Add("return", result);
        } };
}

// A record parameter: absent or nil reads as null.
template <class T> struct TRecordParam {
    // Owns the decoded record, because the service takes a plain pointer and something has to hold
    // the value during the call.
    std::optional<T> Value;
    TRecordParam(const TSoapReader& in, const char* name)
        : Value(in.Param<std::optional<T>>(name))
    { }
    // The pointer is good only while this object lives. The table creates the object as a
    // temporary inside the call expression, so it lasts until the service method has returned and
    // no longer.
    const T* Get() const { return Value ? &*Value : nullptr; }
};

QString Str(const TSoapReader& in, const char* name)
{
    return in.Param<QString>(name);
}

// The table is built on the first call and lives until the program ends, so pointers to its
// entries stay valid. A new operation needs one entry here to be dispatched, refusable and listed
// in the WSDL.
const QList<TOperationInfo>& Operations()
{
    using S = TStandinService&;
    using I = const TSoapReader&;
    // The names in a parameter list go into the WSDL, while the lambda reads the request by names
    // of its own. The two must be kept equal by hand, since nothing here compares them. Parameters
    // are read as arguments of the service call, so an EError thrown while reading one leaves the
    // service uncalled.
    static const QList<TOperationInfo> operations = {
        Op("GetServiceInfo", {}, [](S s, I) { return s.GetServiceInfo(); }),
        Op("GetLoginToken", { { "Login", "xs:string" }, { "Md5Passw", "xs:string" } },
            [](S s, I in) { return s.GetLoginToken(Str(in, "Login"), Str(in, "Md5Passw")); }),
        Op("ExtendTokenExpiration", { { "Token", "xs:string" } },
            [](S s, I in) { return s.ExtendTokenExpiration(Str(in, "Token")); }),
        Op("SearchCompany", { { "Name", "xs:string" }, { "Token", "xs:string" } },
            [](S s, I in) { return s.SearchCompany(Str(in, "Name"), Str(in, "Token")); }),
        Op("CreateCompany", { { "Company", "ns1:TCompany" }, { "Token", "xs:string" } },
            [](S s, I in) { return s.CreateCompany(TRecordParam<TCompany>(in, "Company").Get(), Str(in, "Token")); }),
        Op("SearchDepartment", { { "Name", "xs:string" }, { "Token", "xs:string" } },
            [](S s, I in) { return s.SearchDepartment(Str(in, "Name"), Str(in, "Token")); }),
        Op("CreateDepartment", { { "Department", "ns1:TDepartment" }, { "Token", "xs:string" } },
            [](S s, I in) {
                return s.CreateDepartment(TRecordParam<TDepartment>(in, "Department").Get(), Str(in, "Token"));
            }),
        Op("SearchPosition", { { "Name", "xs:string" }, { "Token", "xs:string" } },
            [](S s, I in) { return s.SearchPosition(Str(in, "Name"), Str(in, "Token")); }),
        Op("CreatePosition", { { "Position", "ns1:TPosition" }, { "Token", "xs:string" } },
            [](S s, I in) {
                return s.CreatePosition(TRecordParam<TPosition>(in, "Position").Get(), Str(in, "Token"));
            }),
        Op("GetPersonByExternalId",
            { { "ExternalId", "xs:string" }, { "WithoutPhoto", "xs:boolean" }, { "Token", "xs:string" } },
            [](S s, I in) {
                return s.GetPersonByExternalId(Str(in, "ExternalId"), in.Param<bool>("WithoutPhoto"), Str(in, "Token"));
            }),
        Op("GetPersons",
            { { "WithoutPhoto", "xs:boolean" }, { "Offset", "xs:int" }, { "Count", "xs:int" },
                { "Filter", "ns1:TStrings" }, { "IsEmployees", "xs:boolean" }, { "IsVisitors", "xs:boolean" },
                { "Token", "xs:string" } },
            [](S s, I in) {
                return s.GetPersons(in.Param<bool>("WithoutPhoto"), in.Param<int>("Offset"), in.Param<int>("Count"),
                    in.Param<TStrings>("Filter"), in.Param<bool>("IsEmployees"), in.Param<bool>("IsVisitors"),
                    Str(in, "Token"));
            }),
        Op("AddPerson", { { "PersonData", "ns1:TPersonData" }, { "Token", "xs:string" } },
            [](S s, I in) { return s.AddPerson(TRecordParam<TPersonData>(in, "PersonData").Get(), Str(in, "Token")); }),
        Op("GetPersonCustomFields", { { "PersonId", "xs:int" }, { "Token", "xs:string" } },
            [](S s, I in) { return s.GetPersonCustomFields(in.Param<int>("PersonId"), Str(in, "Token")); }),
        Op("SetPersonCustomFieldValue",
            { { "PersonId", "xs:int" }, { "Field", "ns1:TPersonCustomField" }, { "Token", "xs:string" } },
            [](S s, I in) {
                return s.SetPersonCustomFieldValue(
                    in.Param<int>("PersonId"), TRecordParam<TPersonCustomField>(in, "Field").Get(), Str(in, "Token"));
            }),
        Op("GetCars", { { "Token", "xs:string" } }, [](S s, I in) { return s.GetCars(Str(in, "Token")); }),
        Op("AddCar", { { "Car", "ns1:TCarData" }, { "Token", "xs:string" } },
            [](S s, I in) { return s.AddCar(TRecordParam<TCarData>(in, "Car").Get(), Str(in, "Token")); }),
        Op("AddPersonCar", { { "Car", "ns1:TCarData" }, { "Person", "ns1:TPersonData" }, { "Token", "xs:string" } },
            [](S s, I in) {
                return s.AddPersonCar(TRecordParam<TCarData>(in, "Car").Get(),
                    TRecordParam<TPersonData>(in, "Person").Get(), Str(in, "Token"));
            }),
    };
    return operations;
}

// Compares the whole name with case, and gives null for an unknown one.
const TOperationInfo* FindOperation(const QString& name)
{
    for (const TOperationInfo& info : Operations())
        if (name == QLatin1String(info.Name))
            return &info;
    return nullptr;
}

// Skips text, comments and other nodes that are not elements, so whitespace between tags does not
// matter. Gives a null node when there is no element.
pugi::xml_node FirstElement(const pugi::xml_node& parent)
{
    for (pugi::xml_node child = parent.first_child(); child; child = child.next_sibling())
        if (child.type() == pugi::node_element)
            return child;
    return {};
}

// Matches Envelope and Body by local name, so the prefix may be anything. A document with another
// root gives a null node, on which pugixml lookups simply find nothing.
pugi::xml_node BodyOf(const pugi::xml_document& doc)
{
    const pugi::xml_node envelope = doc.document_element();
    if (envelope.type() != pugi::node_element || Soap::LocalName(envelope) != "Envelope")
        return {};
    return FirstElementNamed(envelope, "Body");
}

// The prefix bound to a namespace on the Envelope, or empty.
std::string PrefixOf(const pugi::xml_node& envelope, const char* uri)
{
    // Only prefixed declarations count: xmlns:enc="uri" gives "enc", the text after the six
    // characters of "xmlns:". A default xmlns is passed over because it supplies no prefix for an
    // attribute.
    for (const pugi::xml_attribute& a : envelope.attributes())
        if (std::strncmp(a.name(), "xmlns:", 6) == 0 && std::strcmp(a.value(), uri) == 0)
            return a.name() + 6;
    return {};
}

// The xsi:type value of an element (an attribute named "type" under any prefix), or empty.
const char* TypeOf(const pugi::xml_node& node)
{
    // A declaration such as xmlns:type also has the local part "type", hence the second test. The
    // returned pointer belongs to the document, so copy the text before removing the attribute.
    for (const pugi::xml_attribute& a : node.attributes())
        if (LocalPart(a.name()) == "type" && std::strncmp(a.name(), "xmlns", 5) != 0)
            return a.value();
    return "";
}

// Tells a compound value from a scalar or an empty array.
bool HasElementChild(const pugi::xml_node& node)
{
    return bool(FirstElement(node));
}

} // namespace

// Keeps a reference to the service, which must therefore outlive this object.
TStandinSoap::TStandinSoap(TStandinService& service, EAnswerStyle style, bool wrapBase64)
    : m_service(service)
    , m_style(style)
    , m_wrapBase64(wrapBase64)
{ }

// Parses the envelope just to learn the name and does not look it up, so the result may be an
// operation that IsKnownOperation rejects.
QString TStandinSoap::OperationOf(const QByteArray& envelope)
{
    try {
        const TSoapReader in(std::string_view(envelope.constData(), size_t(envelope.size())));
        return QString::fromUtf8(Soap::LocalName(in.FirstBodyElement()));
    } catch (const EError&) {
        return {};
    }
}

bool TStandinSoap::IsKnownOperation(const QString& operation)
{
    return FindOperation(operation) != nullptr;
}

TSoapAnswer TStandinSoap::Fault(int status, const QString& faultCode, const QString& faultString)
{
    return TSoapAnswer { status,
        QByteArray::fromStdString(Soap::FaultEnvelope(faultCode.toStdString(), faultString.toStdString())),
        QStringLiteral("fault %1").arg(status) };
}

// The parameters are read and the service has done its work before omit is applied, so leaving an
// element out changes the answer but not what was stored.
TSoapAnswer TStandinSoap::Handle(const QByteArray& envelope, const QString& omit)
{
    try {
        const TSoapReader in(std::string_view(envelope.constData(), size_t(envelope.size())));
        const QString name = QString::fromUtf8(Soap::LocalName(in.FirstBodyElement()));
        const TOperationInfo* op = FindOperation(name);
        if (!op)
            return Fault(500, QStringLiteral("SOAP-ENV:Client"), QStringLiteral("Unknown operation %1").arg(name));
        TSoapWriter out(std::string(op->Name) + "Response");
        // The service refuses through its result, not by throwing, so the code below has to look
        // into the written answer to learn how the call went.
        op->Run(m_service, in, out);
        // A refusal is data, but the call log should show it (read before references are made).
        const pugi::xml_node ret = FirstElementNamed(out.Element(), "return");
        // This must come before Finish, which may remove Success on request or move it out of
        // "return" behind a reference.
        const bool success = std::strcmp(FirstElementNamed(ret, "Success").text().get(), "true") == 0;
        const QString code
            = QString::fromUtf8(FirstElementNamed(FirstElementNamed(ret, "ServiceError"), "ErrorCode").text().get());
        TSoapAnswer answer = Finish(out.Document(), omit);
        // Finish starts the outcome with "ok"; mid(2) cuts these two characters and keeps the
        // rest. With code X and Success omitted, "ok without Success" becomes "refused X without
        // Success".
        if (!success)
            answer.Outcome = QStringLiteral("refused %1").arg(code) + answer.Outcome.mid(2);
        return answer;
    } catch (const EError& e) {
        return Fault(500, QStringLiteral("SOAP-ENV:Client"), e.Message());
    }
}

// Answers without running the operation, so the store stays as it was. The answer goes through
// Finish like a real one and differs in the log by "(forced)".
TSoapAnswer TStandinSoap::Refuse(const QString& operation, const TServiceError& error, const QString& omit)
{
    const TOperationInfo* op = FindOperation(operation);
    if (!op)
        return Fault(500, QStringLiteral("SOAP-ENV:Client"), QStringLiteral("Unknown operation %1").arg(operation));
    TSoapWriter out(std::string(op->Name) + "Response");
    op->Refuse(error, out);
    TSoapAnswer answer = Finish(out.Document(), omit);
    answer.Outcome = QStringLiteral("refused %1 (forced)").arg(error.ErrorCode) + answer.Outcome.mid(2);
    return answer;
}

TSoapAnswer TStandinSoap::Finish(pugi::xml_document& doc, const QString& omit)
{
    // Handle and Refuse cut exactly two characters from the front of this text, so a change of the
    // word must be made there too.
    QString outcome = QStringLiteral("ok");
    if (!omit.isEmpty()) {
        // The answer of a server that did the work but says less than the call needs.
        pugi::xml_node response = FirstElement(BodyOf(doc));
        // The omission works on the inline layout, where Success and OperationResult are still
        // children of "return". Once the answer style is applied, "return" may hold nothing but an
        // href.
        pugi::xml_node ret = FirstElementNamed(response, "return");
        if (omit == QLatin1String("return"))
            response.remove_child(ret);
        else
            ret.remove_child(FirstElementNamed(ret, omit.toStdString()));
        outcome += QStringLiteral(" without ") + omit;
    }
    ApplyAnswerStyle(doc, m_style);
    // Serialising comes after the restyling, and the wrapping works on the written text, because
    // the codec would write a CR inside a value as a character reference.
    std::string text = Soap::Serialise(doc);
    if (m_wrapBase64)
        text = WrapBase64Text(doc, std::move(text));
    return TSoapAnswer { 200, QByteArray::fromStdString(text), outcome };
}

// Works breadth first: each compound value is moved to a new element, and its children are queued
// to be moved in turn. A "return" holding one array of two records gives id 1 to the return value,
// 2 to the array, and 3 and 4 to the records.
void ApplyAnswerStyle(pugi::xml_document& doc, EAnswerStyle style)
{
    if (style == EAnswerStyle::Inline)
        return;
    const pugi::xml_node envelope = doc.document_element();
    pugi::xml_node body = BodyOf(doc);
    pugi::xml_node response = FirstElement(body);
    const pugi::xml_node ret = FirstElementNamed(response, "return");
    // "return" can be missing on purpose, when the caller asked for it to be omitted.
    if (!ret)
        return;
    // Looked up once, as the declarations on the Envelope do not change below.
    const std::string encPrefix = PrefixOf(envelope, Soap::ENCODING_NAMESPACE);

    int nextId = 1;
    std::deque<pugi::xml_node> pending { ret };
    while (!pending.empty()) {
        pugi::xml_node value = pending.front();
        pending.pop_front();
        if (!HasElementChild(value))
            continue; // scalars and empty arrays stay where they are
        // Ids follow the order of the queue and start at 1 in every document, so they are unique
        // within one answer.
        const std::string id = std::to_string(nextId++);
        // Sibling answers name the element after its type, inside answers after the property
        // (but never "return" twice): both occur in the field, and readers must resolve by id alone.
        const bool byType = style == EAnswerStyle::MultirefSibling || value == ret;
        // Copied into a string because the attributes of the value are removed further down. A
        // value without a type keeps its own element name.
        const std::string name = byType && *TypeOf(value) ? TypeOf(value) : value.name();
        // Either way the new elements stand in id order: appended at the end of Body, or each
        // inserted directly before "return" and so after the earlier ones.
        pugi::xml_node target = style == EAnswerStyle::MultirefSibling
            ? body.append_child(name.c_str())
            : response.insert_child_before(name.c_str(), ret);
        target.append_attribute("id") = id.c_str();
        // Declarations in scope where the value stood must stay in scope where it goes.
        for (pugi::xml_node scope = value; scope && scope != envelope; scope = scope.parent())
            for (const pugi::xml_attribute& a : scope.attributes())
                if (std::strncmp(a.name(), "xmlns", 5) == 0 && !target.attribute(a.name()))
                    target.append_attribute(a.name()) = a.value();
        // The remaining attributes, xsi:type among them, describe the value and go with it. Names
        // already present are skipped, which keeps the id set above.
        for (const pugi::xml_attribute& a : value.attributes())
            if (std::strncmp(a.name(), "xmlns", 5) != 0 && !target.attribute(a.name()))
                target.append_attribute(a.name()) = a.value();
        // In SOAP encoding, root="0" marks an element that is not the root of the serialised data.
        // Without a bound prefix the attribute name would be undeclared, so it is left out.
        if (!encPrefix.empty())
            target.append_attribute((encPrefix + ":root").c_str()) = "0";
        // The nodes are moved, not copied, and each move takes the first child, so the order of
        // the children is kept.
        while (pugi::xml_node child = value.first_child())
            target.append_move(child);
        // The place where the value stood keeps its element name and, after this loop, nothing but
        // the href.
        while (pugi::xml_attribute a = value.first_attribute())
            value.remove_attribute(a);
        value.append_attribute("href") = ("#" + id).c_str();
        // Queued only now, when the children already stand under the target. Their search for
        // declarations then climbs through the target, which carries the ones copied above.
        for (pugi::xml_node child = target.first_child(); child; child = child.next_sibling())
            if (child.type() == pugi::node_element)
                pending.push_back(child);
    }
}

// Collects the long base64 texts from the document and replaces them in the serialised text. The
// text must have been written from this same document and not be wrapped yet, or the search finds
// nothing.
std::string WrapBase64Text(const pugi::xml_document& doc, std::string text)
{
    // The codec sends a CR of a value as a reference; these line breaks go raw, as
    // the server's own do. Base64 text needs no escaping, so it stands in the
    // written text as it stands in the document.
    struct TWalker : pugi::xml_tree_walker {
        // A set, so that a text occurring in several elements is handled once; the replacement
        // below covers all its occurrences.
        std::set<std::string> Long;
        bool for_each(pugi::xml_node& node) override
        {
            // A text of 76 characters or fewer fits on one line and stays as it is.
            if (node.type() == pugi::node_element && LocalPart(TypeOf(node)) == "base64Binary"
                && std::strlen(node.text().get()) > 76)
                Long.insert(node.text().get());
            return true;
        }
    } walker;
    pugi::xml_node root = doc; // a handle: traverse is not const
    root.traverse(walker);
    for (const std::string& base64 : walker.Long) {
        std::string wrapped = ">";
        // The break goes before each line but the first, so none trails: 100 characters give 76,
        // CR LF, 24, and 152 give two full lines.
        for (size_t i = 0; i < base64.size(); i += 76) {
            if (i)
                wrapped += "\r\n";
            wrapped += base64.substr(i, 76);
        }
        wrapped += '<';
        // The brackets tie the match to the whole text of an element, so a value that merely
        // contains this text is not hit.
        const std::string plain = '>' + base64 + '<';
        // The search resumes behind the inserted text.
        for (size_t at = text.find(plain); at != std::string::npos; at = text.find(plain, at + wrapped.size()))
            text.replace(at, plain.size(), wrapped);
    }
    return text;
}

// Built from the same table that dispatches the calls, so it lists the operations that Handle
// accepts.
QByteArray TStandinSoap::Wsdl(int port)
{
    QList<TWsdlOperation> operations;
    for (const TOperationInfo& op : Operations())
        operations.append(TWsdlOperation { op.Name, op.Params, op.Result });
    return WsdlDocument(port, operations);
}
