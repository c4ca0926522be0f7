#include "standin/standin_soap.h"

#include "standin/standin_service.h"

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

struct TParam {
    const char* Name;
    const char* Type; // "xs:..." or "ns1:..."
};

// One served operation: its parameters in wire order (for the WSDL document), the
// call on the service and the refused answer, both typed by the operation's result.
struct TOperationInfo {
    const char* Name;
    QList<TParam> Params;
    const char* Result;
    std::function<void(TStandinService&, const TSoapReader&, TSoapWriter&)> Run;
    std::function<void(const TServiceError&, TSoapWriter&)> Refuse;
};

template <class F> TOperationInfo Op(const char* name, QList<TParam> params, F run)
{
    using R = std::invoke_result_t<F, TStandinService&, const TSoapReader&>;
    return TOperationInfo { name, std::move(params), Soap::TRecordInfo<R>::TypeName,
        [run](
            TStandinService& service, const TSoapReader& in, TSoapWriter& out) { out.Add("return", run(service, in)); },
        [](const TServiceError& error, TSoapWriter& out) {
            R result;
            result.Success = false;
            result.ServiceError = error;
            out.Add("return", result);
        } };
}

// A record parameter: absent or nil reads as null.
template <class T> struct TRecordParam {
    std::optional<T> Value;
    TRecordParam(const TSoapReader& in, const char* name)
        : Value(in.Param<std::optional<T>>(name))
    {
    }
    const T* Get() const { return Value ? &*Value : nullptr; }
};

QString Str(const TSoapReader& in, const char* name)
{
    return in.Param<QString>(name);
}

const QList<TOperationInfo>& Operations()
{
    using S = TStandinService&;
    using I = const TSoapReader&;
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

const TOperationInfo* FindOperation(const QString& name)
{
    for (const TOperationInfo& info : Operations())
        if (name == QLatin1String(info.Name))
            return &info;
    return nullptr;
}

// ---- WSDL types, from the codec's field tables ----

template <class M> std::string XsdTypeOf()
{
    if constexpr (std::is_same_v<M, int>)
        return "xs:int";
    else if constexpr (std::is_same_v<M, bool>)
        return "xs:boolean";
    else if constexpr (std::is_same_v<M, QString>)
        return "xs:string";
    else if constexpr (std::is_same_v<M, QByteArray>)
        return "xs:base64Binary";
    else if constexpr (std::is_same_v<M, TXSDateTime>)
        return "xs:dateTime";
    else if constexpr (Soap::Detail::IsOptional<M>::value)
        return std::string("ns1:") + Soap::TRecordInfo<typename M::value_type>::TypeName;
    else if constexpr (Soap::Detail::IsList<M>::value)
        return std::string("ns1:") + Soap::TArrayInfo<typename M::value_type>::TypeName;
    else
        return std::string("ns1:") + Soap::TRecordInfo<M>::TypeName;
}

template <class T> void AppendRecordType(pugi::xml_node schema)
{
    pugi::xml_node type = schema.append_child("xs:complexType");
    type.append_attribute("name") = Soap::TRecordInfo<T>::TypeName;
    pugi::xml_node sequence = type.append_child("xs:sequence");
    std::apply(
        [&](const auto&... field) {
            auto add = [&](const char* name, std::string xsdType) {
                pugi::xml_node element = sequence.append_child("xs:element");
                element.append_attribute("name") = name;
                element.append_attribute("type") = xsdType.c_str();
            };
            (add(field.Name, XsdTypeOf<std::remove_cvref_t<decltype(T().*(field.Member))>>()), ...);
        },
        Soap::TRecordInfo<T>::Fields);
}

template <class Item> void AppendArrayType(pugi::xml_node schema)
{
    pugi::xml_node type = schema.append_child("xs:complexType");
    type.append_attribute("name") = Soap::TArrayInfo<Item>::TypeName;
    pugi::xml_node restriction = type.append_child("xs:complexContent").append_child("xs:restriction");
    restriction.append_attribute("base") = "soapenc:Array";
    pugi::xml_node attribute = restriction.append_child("xs:attribute");
    attribute.append_attribute("ref") = "soapenc:arrayType";
    attribute.append_attribute("wsdl:arrayType") = (XsdTypeOf<Item>() + "[]").c_str();
}

void AppendWsdlTypes(pugi::xml_node definitions)
{
    pugi::xml_node schema = definitions.append_child("types").append_child("xs:schema");
    schema.append_attribute("targetNamespace") = Soap::kTypesNamespace;
    schema.append_attribute("xmlns") = Soap::kTypesNamespace;
    AppendRecordType<TServiceError>(schema);
    AppendRecordType<TServiceInfo>(schema);
    AppendRecordType<TCompany>(schema);
    AppendRecordType<TDepartment>(schema);
    AppendRecordType<TPosition>(schema);
    AppendRecordType<TCarData>(schema);
    AppendRecordType<TPersonCustomField>(schema);
    AppendRecordType<TPersonData>(schema);
    AppendArrayType<QString>(schema);
    AppendArrayType<TPersonData>(schema);
    AppendArrayType<TCompany>(schema);
    AppendArrayType<TDepartment>(schema);
    AppendArrayType<TPosition>(schema);
    AppendArrayType<TCarData>(schema);
    AppendArrayType<TPersonCustomField>(schema);
    AppendRecordType<TOperationResultServiceInfo>(schema);
    AppendRecordType<TOperationResultString>(schema);
    AppendRecordType<TOperationResultCompanies>(schema);
    AppendRecordType<TOperationResultCompany>(schema);
    AppendRecordType<TOperationResultDepartments>(schema);
    AppendRecordType<TOperationResultDepartment>(schema);
    AppendRecordType<TOperationResultPositions>(schema);
    AppendRecordType<TOperationResultPosition>(schema);
    AppendRecordType<TOperationResultPersonData>(schema);
    AppendRecordType<TOperationResultPersons>(schema);
    AppendRecordType<TOperationResultPersonCustomFields>(schema);
    AppendRecordType<TOperationResultPersonCustomField>(schema);
    AppendRecordType<TOperationResultCars>(schema);
    AppendRecordType<TOperationResultCar>(schema);
}

pugi::xml_node FirstElement(const pugi::xml_node& parent)
{
    for (pugi::xml_node child = parent.first_child(); child; child = child.next_sibling())
        if (child.type() == pugi::node_element)
            return child;
    return {};
}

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
    for (const pugi::xml_attribute& a : envelope.attributes())
        if (std::strncmp(a.name(), "xmlns:", 6) == 0 && std::strcmp(a.value(), uri) == 0)
            return a.name() + 6;
    return {};
}

// The xsi:type value of an element (an attribute named "type" under any prefix), or empty.
const char* TypeOf(const pugi::xml_node& node)
{
    for (const pugi::xml_attribute& a : node.attributes())
        if (LocalPart(a.name()) == "type" && std::strncmp(a.name(), "xmlns", 5) != 0)
            return a.value();
    return "";
}

bool HasElementChild(const pugi::xml_node& node)
{
    return bool(FirstElement(node));
}

} // namespace

TStandinSoap::TStandinSoap(TStandinService& service, EAnswerStyle style, bool wrapBase64)
    : m_service(service)
    , m_style(style)
    , m_wrapBase64(wrapBase64)
{
}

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

TSoapAnswer TStandinSoap::Handle(const QByteArray& envelope)
{
    try {
        const TSoapReader in(std::string_view(envelope.constData(), size_t(envelope.size())));
        const QString name = QString::fromUtf8(Soap::LocalName(in.FirstBodyElement()));
        const TOperationInfo* op = FindOperation(name);
        if (!op)
            return Fault(500, QStringLiteral("SOAP-ENV:Client"), QStringLiteral("Unknown operation %1").arg(name));
        TSoapWriter out(std::string(op->Name) + "Response");
        op->Run(m_service, in, out);
        // A refusal is data, but the call log should show it (read before references are made).
        const pugi::xml_node ret = FirstElementNamed(out.Element(), "return");
        const bool success = std::strcmp(FirstElementNamed(ret, "Success").text().get(), "true") == 0;
        const QString code
            = QString::fromUtf8(FirstElementNamed(FirstElementNamed(ret, "ServiceError"), "ErrorCode").text().get());
        TSoapAnswer answer = Finish(out.Document());
        if (!success)
            answer.Outcome = QStringLiteral("refused %1").arg(code);
        return answer;
    } catch (const EError& e) {
        return Fault(500, QStringLiteral("SOAP-ENV:Client"), e.Message());
    }
}

TSoapAnswer TStandinSoap::Refuse(const QString& operation, const TServiceError& error)
{
    const TOperationInfo* op = FindOperation(operation);
    if (!op)
        return Fault(500, QStringLiteral("SOAP-ENV:Client"), QStringLiteral("Unknown operation %1").arg(operation));
    TSoapWriter out(std::string(op->Name) + "Response");
    op->Refuse(error, out);
    TSoapAnswer answer = Finish(out.Document());
    answer.Outcome = QStringLiteral("refused %1 (forced)").arg(error.ErrorCode);
    return answer;
}

TSoapAnswer TStandinSoap::Finish(pugi::xml_document& doc)
{
    ApplyAnswerStyle(doc, m_style);
    std::string text = Soap::Serialise(doc);
    if (m_wrapBase64)
        text = WrapBase64Text(doc, std::move(text));
    return TSoapAnswer { 200, QByteArray::fromStdString(text), QStringLiteral("ok") };
}

void ApplyAnswerStyle(pugi::xml_document& doc, EAnswerStyle style)
{
    if (style == EAnswerStyle::Inline)
        return;
    const pugi::xml_node envelope = doc.document_element();
    pugi::xml_node body = BodyOf(doc);
    pugi::xml_node response = FirstElement(body);
    const pugi::xml_node ret = FirstElementNamed(response, "return");
    if (!ret)
        return;
    const std::string encPrefix = PrefixOf(envelope, Soap::kEncodingNamespace);

    int nextId = 1;
    std::deque<pugi::xml_node> pending { ret };
    while (!pending.empty()) {
        pugi::xml_node value = pending.front();
        pending.pop_front();
        if (!HasElementChild(value))
            continue; // scalars and empty arrays stay where they are
        const std::string id = std::to_string(nextId++);
        // Sibling answers name the element after its type, inside answers after the property
        // (but never "return" twice): both occur in the field, and readers must resolve by id alone.
        const bool byType = style == EAnswerStyle::MultirefSibling || value == ret;
        const std::string name = byType && *TypeOf(value) ? TypeOf(value) : value.name();
        pugi::xml_node target = style == EAnswerStyle::MultirefSibling
            ? body.append_child(name.c_str())
            : response.insert_child_before(name.c_str(), ret);
        target.append_attribute("id") = id.c_str();
        // Declarations in scope where the value stood must stay in scope where it goes.
        for (pugi::xml_node scope = value; scope && scope != envelope; scope = scope.parent())
            for (const pugi::xml_attribute& a : scope.attributes())
                if (std::strncmp(a.name(), "xmlns", 5) == 0 && !target.attribute(a.name()))
                    target.append_attribute(a.name()) = a.value();
        for (const pugi::xml_attribute& a : value.attributes())
            if (std::strncmp(a.name(), "xmlns", 5) != 0 && !target.attribute(a.name()))
                target.append_attribute(a.name()) = a.value();
        if (!encPrefix.empty())
            target.append_attribute((encPrefix + ":root").c_str()) = "0";
        while (pugi::xml_node child = value.first_child())
            target.append_move(child);
        while (pugi::xml_attribute a = value.first_attribute())
            value.remove_attribute(a);
        value.append_attribute("href") = ("#" + id).c_str();
        for (pugi::xml_node child = target.first_child(); child; child = child.next_sibling())
            if (child.type() == pugi::node_element)
                pending.push_back(child);
    }
}

std::string WrapBase64Text(const pugi::xml_document& doc, std::string text)
{
    // The codec sends a CR of a value as a reference; these line breaks go raw, as
    // the server's own do. Base64 text needs no escaping, so it stands in the
    // written text as it stands in the document.
    struct TWalker : pugi::xml_tree_walker {
        std::set<std::string> Long;
        bool for_each(pugi::xml_node& node) override
        {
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
        for (size_t i = 0; i < base64.size(); i += 76) {
            if (i)
                wrapped += "\r\n";
            wrapped += base64.substr(i, 76);
        }
        wrapped += '<';
        const std::string plain = '>' + base64 + '<';
        for (size_t at = text.find(plain); at != std::string::npos; at = text.find(plain, at + wrapped.size()))
            text.replace(at, plain.size(), wrapped);
    }
    return text;
}

QByteArray TStandinSoap::Wsdl(int port)
{
    pugi::xml_document doc;
    pugi::xml_node decl = doc.append_child(pugi::node_declaration);
    decl.append_attribute("version") = "1.0";
    decl.append_attribute("encoding") = "utf-8";
    pugi::xml_node defs = doc.append_child("definitions");
    defs.append_attribute("xmlns") = "http://schemas.xmlsoap.org/wsdl/";
    defs.append_attribute("xmlns:wsdl") = "http://schemas.xmlsoap.org/wsdl/";
    defs.append_attribute("xmlns:xs") = Soap::kXsdNamespace;
    defs.append_attribute("xmlns:soap") = "http://schemas.xmlsoap.org/wsdl/soap/";
    defs.append_attribute("xmlns:soapenc") = Soap::kEncodingNamespace;
    defs.append_attribute("xmlns:tns") = "http://tempuri.org/";
    defs.append_attribute("xmlns:ns1") = Soap::kTypesNamespace;
    defs.append_attribute("name") = "IOrionProservice";
    defs.append_attribute("targetNamespace") = "http://tempuri.org/";

    AppendWsdlTypes(defs);

    for (const TOperationInfo& op : Operations()) {
        pugi::xml_node request = defs.append_child("message");
        request.append_attribute("name") = (std::string(op.Name) + "Request").c_str();
        for (const TParam& p : op.Params) {
            pugi::xml_node part = request.append_child("part");
            part.append_attribute("name") = p.Name;
            part.append_attribute("type") = p.Type;
        }
        pugi::xml_node response = defs.append_child("message");
        response.append_attribute("name") = (std::string(op.Name) + "Response").c_str();
        pugi::xml_node part = response.append_child("part");
        part.append_attribute("name") = "return";
        part.append_attribute("type") = (std::string("ns1:") + op.Result).c_str();
    }

    pugi::xml_node portType = defs.append_child("portType");
    portType.append_attribute("name") = "IOrionPro";
    for (const TOperationInfo& op : Operations()) {
        pugi::xml_node operation = portType.append_child("operation");
        operation.append_attribute("name") = op.Name;
        operation.append_child("input").append_attribute("message")
            = (std::string("tns:") + op.Name + "Request").c_str();
        operation.append_child("output").append_attribute("message")
            = (std::string("tns:") + op.Name + "Response").c_str();
    }

    pugi::xml_node binding = defs.append_child("binding");
    binding.append_attribute("name") = "IOrionProbinding";
    binding.append_attribute("type") = "tns:IOrionPro";
    pugi::xml_node soapBinding = binding.append_child("soap:binding");
    soapBinding.append_attribute("style") = "rpc";
    soapBinding.append_attribute("transport") = "http://schemas.xmlsoap.org/soap/http";
    for (const TOperationInfo& op : Operations()) {
        pugi::xml_node operation = binding.append_child("operation");
        operation.append_attribute("name") = op.Name;
        pugi::xml_node soapOperation = operation.append_child("soap:operation");
        soapOperation.append_attribute("soapAction") = (std::string(Soap::kOperationNamespace) + "#" + op.Name).c_str();
        soapOperation.append_attribute("style") = "rpc";
        for (const char* direction : { "input", "output" }) {
            pugi::xml_node body = operation.append_child(direction).append_child("soap:body");
            body.append_attribute("use") = "encoded";
            body.append_attribute("encodingStyle") = Soap::kEncodingNamespace;
            body.append_attribute("namespace") = Soap::kOperationNamespace;
        }
    }

    pugi::xml_node service = defs.append_child("service");
    service.append_attribute("name") = "IOrionProservice";
    pugi::xml_node servicePort = service.append_child("port");
    servicePort.append_attribute("name") = "IOrionProPort";
    servicePort.append_attribute("binding") = "tns:IOrionProbinding";
    servicePort.append_child("soap:address").append_attribute("location")
        = ("http://127.0.0.1:" + std::to_string(port) + "/soap/IOrionPro").c_str();

    std::ostringstream out;
    doc.save(out, "  ", pugi::format_indent, pugi::encoding_utf8);
    return QByteArray::fromStdString(out.str());
}
