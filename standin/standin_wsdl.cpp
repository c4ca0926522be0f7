#include "standin/standin_wsdl.h"

#include "orion/soap_codec.h"

#include <sstream>
#include <string>
#include <type_traits>

using namespace NS_IOrionPro;

namespace
{

const char* const NS_SOAP_ENC = Soap::ENCODING_NAMESPACE;
const char* const NS_XSD = Soap::XSD_NAMESPACE;
const char* const NS_SERVICE = Soap::OPERATION_NAMESPACE;
const char* const NS_TYPES = Soap::TYPES_NAMESPACE;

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
    schema.append_attribute("targetNamespace") = NS_TYPES;
    schema.append_attribute("xmlns") = NS_TYPES;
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

} // namespace

QByteArray WsdlDocument(int port, const QList<TWsdlOperation>& operations)
{
    pugi::xml_document doc;
    pugi::xml_node decl = doc.append_child(pugi::node_declaration);
    decl.append_attribute("version") = "1.0";
    decl.append_attribute("encoding") = "utf-8";
    pugi::xml_node defs = doc.append_child("definitions");
    defs.append_attribute("xmlns") = "http://schemas.xmlsoap.org/wsdl/";
    defs.append_attribute("xmlns:wsdl") = "http://schemas.xmlsoap.org/wsdl/";
    defs.append_attribute("xmlns:xs") = NS_XSD;
    defs.append_attribute("xmlns:soap") = "http://schemas.xmlsoap.org/wsdl/soap/";
    defs.append_attribute("xmlns:soapenc") = NS_SOAP_ENC;
    defs.append_attribute("xmlns:tns") = "http://tempuri.org/";
    defs.append_attribute("xmlns:ns1") = NS_TYPES;
    defs.append_attribute("name") = "IOrionProservice";
    defs.append_attribute("targetNamespace") = "http://tempuri.org/";

    AppendWsdlTypes(defs);

    for (const TWsdlOperation& op : operations) {
        pugi::xml_node request = defs.append_child("message");
        request.append_attribute("name") = (std::string(op.Name) + "Request").c_str();
        for (const TWsdlParam& p : op.Params) {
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
    for (const TWsdlOperation& op : operations) {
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
    for (const TWsdlOperation& op : operations) {
        pugi::xml_node operation = binding.append_child("operation");
        operation.append_attribute("name") = op.Name;
        pugi::xml_node soapOperation = operation.append_child("soap:operation");
        soapOperation.append_attribute("soapAction") = (std::string(NS_SERVICE) + "#" + op.Name).c_str();
        soapOperation.append_attribute("style") = "rpc";
        for (const char* direction : { "input", "output" }) {
            pugi::xml_node body = operation.append_child(direction).append_child("soap:body");
            body.append_attribute("use") = "encoded";
            body.append_attribute("encodingStyle") = NS_SOAP_ENC;
            body.append_attribute("namespace") = NS_SERVICE;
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
