/*
 * Finds the address of the SOAP service and exchanges envelopes with it over one HTTP client.
 * Invoke asks Endpoint() for the address on each call: a fixed URL wins, then an address resolved
 * earlier, and otherwise ResolveEndpoint reads the WSDL from a file or over HTTP and keeps the
 * result in m_endpoint. The setters of location, service and port clear that kept address, so a
 * change takes effect at the next call. The code in each EError thrown here tells an unusable
 * description, an HTTP failure and a SOAP fault apart.
 */
#include "orion/THTTPRIO.h"

#include "orion/soap_codec.h"
#include "platform/app_paths.h"
#include "platform/error_names.h"
#include "platform/errors.h"
#include "platform/http_client.h"
#include "platform/trace.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QUrl>

#include <pugixml.hpp>

#include <cstdio>

namespace
{

// A document chooses its own namespace prefixes, so names are compared without them:
// "soap:address" and "address" both give "address". The result is a view into the argument's text.
std::string_view LocalPart(std::string_view name)
{
    const size_t colon = name.find(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// Returns the first matching child element, or a null node. A null nameAttribute accepts any name,
// while an empty but non-null one matches only an element whose name is empty or missing. A null
// parent has no children, so lookups can be chained unchecked.
pugi::xml_node ChildNamed(pugi::xml_node parent, std::string_view localName, const QString& nameAttribute)
{
    for (pugi::xml_node c = parent.first_child(); c; c = c.next_sibling()) {
        if (c.type() != pugi::node_element || LocalPart(c.name()) != localName)
            continue;
        if (nameAttribute.isNull() || QString::fromUtf8(c.attribute("name").value()) == nameAttribute)
            return c;
    }
    return {};
}

// A WSDL location that names a local file, as desktop SOAP clients accept it:
// a file:// URL or a path (relative paths start at the executable's folder, where
// the settings file is). Null for an HTTP(S) address.
QString LocalWsdlFile(const QString& location)
{
    const QString trimmed = location.trimmed();
    const QUrl url(trimmed);
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("file"))
        return url.toLocalFile();
    // A one-letter "scheme" is a Windows drive letter.
    if (!scheme.isEmpty() && scheme.size() > 1)
        return QString();
    // absoluteFilePath returns an absolute path unchanged; only a relative one is joined to the
    // folder.
    return QDir(ExecutableDir()).absoluteFilePath(trimmed);
}

void TraceLine(const std::string& line)
{
    std::fprintf(stderr, "soap %s\n", line.c_str());
    std::fflush(stderr);
}

bool IsSuccess(long status)
{
    return status >= 200 && status < 300;
}

QString StatusText(const THttpResponse& r)
{
    QString text = QStringLiteral("HTTP %1").arg(r.Status);
    if (!r.Reason.empty())
        text += QStringLiteral(" (%1)").arg(QString::fromStdString(r.Reason));
    return text;
}

} // namespace

THTTPRIO::THTTPRIO()
    : m_trace(TraceEnabled(u"soap"))
    , m_http(std::make_unique<THttpClient>(E_SOAP_HTTP_EXCEPTION))
{
    if (m_trace)
        m_http->SetTrace(TraceLine);
}

// Defined here because the unique_ptr needs the complete THttpClient to delete it, and the header
// only declares that class.
THTTPRIO::~THTTPRIO() = default;

void THTTPRIO::SetWSDLLocation(const QString& url)
{
    m_wsdlLocation = url;
    m_endpoint.clear();
}

void THTTPRIO::SetService(const QString& name)
{
    m_service = name;
    m_endpoint.clear();
}

void THTTPRIO::SetPort(const QString& name)
{
    m_port = name;
    m_endpoint.clear();
}

void THTTPRIO::SetInterrupt(const TInterrupt* interrupt)
{
    m_http->SetInterrupt(interrupt);
}

void THTTPRIO::SetTimeouts(int connectSeconds, int stallSeconds)
{
    m_http->SetTimeouts(connectSeconds, stallSeconds);
}

void THTTPRIO::SetLimits(int callSeconds, qint64 maxAnswerBytes)
{
    m_http->SetLimits(callSeconds, maxAnswerBytes);
}

// m_endpoint is kept, so emptying the URL later goes back to the address already resolved, if
// there is one.
void THTTPRIO::SetURL(const QString& url)
{
    m_url = url;
}

QString THTTPRIO::Endpoint()
{
    if (!m_url.isEmpty())
        return m_url;
    if (m_endpoint.isEmpty())
        ResolveEndpoint();
    return m_endpoint;
}

void THTTPRIO::ResolveEndpoint()
{
    const std::string wsdl = m_wsdlLocation.toStdString();
    if (wsdl.empty())
        throw EError(QStringLiteral("Не задан адрес документа WSDL"), E_WSDL_ERROR);
    std::string document;
    QUrl base(m_wsdlLocation);
    const QString localFile = LocalWsdlFile(m_wsdlLocation);
    if (!localFile.isNull()) {
        if (m_trace)
            TraceLine("file " + localFile.toStdString());
        QFile file(localFile);
        if (!file.open(QIODevice::ReadOnly))
            throw EError(
                QStringLiteral("Ошибка загрузки документа WSDL: %1 - файл: %2").arg(file.errorString(), localFile),
                E_WSDL_ERROR);
        document = file.readAll().toStdString();
        base = QUrl::fromLocalFile(localFile);
    } else {
        if (m_trace)
            TraceLine("GET " + DisplayUrl(wsdl).toStdString());
        THttpResponse response = m_http->Get(wsdl);
        if (!IsSuccess(response.Status))
            throw EError(QStringLiteral("Ошибка загрузки документа WSDL: %1 - URL: %2")
                             .arg(StatusText(response), DisplayUrl(wsdl)),
                E_SOAP_HTTP_EXCEPTION);
        document = std::move(response.Body);
    }

    pugi::xml_document doc;
    const pugi::xml_parse_result parsed = doc.load_buffer(document.data(), document.size());
    if (!parsed)
        throw EError(QStringLiteral("Документ WSDL не является документом XML: %1 - URL: %2")
                         .arg(QString::fromUtf8(parsed.description()), DisplayUrl(wsdl)),
            E_WSDL_ERROR);
    // A missing service, port or address element gives null nodes down the chain and so an empty
    // location, which the single check below reports.
    const pugi::xml_node service = ChildNamed(doc.document_element(), "service", m_service);
    const pugi::xml_node port = ChildNamed(service, "port", m_port);
    const pugi::xml_node address = ChildNamed(port, "address", QString());
    const QString location = QString::fromUtf8(address.attribute("location").value()).trimmed();
    if (location.isEmpty())
        throw EError(QStringLiteral("В документе WSDL нет адреса порта %1 службы %2 - URL: %3")
                         .arg(m_port, m_service, DisplayUrl(wsdl)),
            E_WSDL_ERROR);
    const QUrl endpoint = base.resolved(QUrl(location));
    if (endpoint.scheme() != QLatin1String("http") && endpoint.scheme() != QLatin1String("https"))
        throw EError(QStringLiteral("Адрес порта %1 службы %2 в документе WSDL не является адресом HTTP: %3 - URL: %4")
                         .arg(m_port, m_service, DisplayUrl(endpoint.toString().toStdString()), DisplayUrl(wsdl)),
            E_WSDL_ERROR);
    // Stored only after every check has passed, so a failed attempt leaves m_endpoint empty and
    // the next call reads the document again.
    m_endpoint = endpoint.toString();
    if (m_trace)
        TraceLine("endpoint " + DisplayUrl(m_endpoint.toStdString()).toStdString());
}

std::string THTTPRIO::Invoke(std::string_view operation, const std::string& envelope, const QStringList& secrets)
{
    const std::string endpoint = Endpoint().toStdString();
    const std::vector<std::string> headers {
        "Content-Type: text/xml; charset=utf-8",
        "SOAPAction: " + NS_IOrionPro::Soap::SoapAction(operation),
    };
    if (m_trace)
        TraceBody(">", operation, envelope, secrets);
    THttpResponse response = m_http->Post(endpoint, envelope, headers);
    if (m_trace)
        TraceBody("<", operation, response.Body, secrets);
    if (IsSuccess(response.Status))
        return std::move(response.Body);

    // Servers send a fault with status 500 as a rule; the fault tells more than the status.
    std::optional<QString> fault;
    try {
        const NS_IOrionPro::Soap::TSoapReader reader(response.Body);
        QString text;
        if (reader.IsFault(&text))
            fault = text;
    } catch (const EError&) {
        // not a SOAP message: the status speaks
    }
    // Thrown outside the try block, whose EError handler would otherwise swallow it. The optional
    // keeps a fault with an empty text distinct from no fault.
    if (fault)
        throw EError(*fault, E_SOAP_FAULT);
    throw EError(
        QStringLiteral("Ошибка %1 - URL: %2").arg(StatusText(response), DisplayUrl(endpoint)), E_SOAP_HTTP_EXCEPTION);
}

void THTTPRIO::TraceBody(
    const char* direction, std::string_view operation, const std::string& body, const QStringList& secrets) const
{
    // The answer to a log-in or a renewal carries the token itself, in whatever layout.
    const bool answerIsSecret
        = direction[0] == '<' && (operation == "GetLoginToken" || operation == "ExtendTokenExpiration");
    if (answerIsSecret) {
        TraceLine(std::string(direction) + " (" + std::to_string(body.size()) + " bytes, hidden)");
        return;
    }
    QString text = QString::fromUtf8(body);
    // Empty secrets are skipped because replacing an empty string would insert the mask between
    // all the characters.
    for (const QString& secret : secrets)
        if (!secret.isEmpty())
            text.replace(secret, QStringLiteral("***"));
    // Masks by element name as well, with or without a prefix or attributes. The opening tag is
    // kept and the text up to the next "<" replaced: <ns:Token>abc</ns:Token> becomes
    // <ns:Token>***</ns:Token>.
    static const QRegularExpression secretElement(
        QStringLiteral(R"((<(?:[\w.-]+:)?(?:Md5Passw|Token)(?:\s[^>]*)?>)[^<]*)"));
    text.replace(secretElement, QStringLiteral("\\1***"));
    // A photo makes a body of many kilobytes; the start tells enough.
    constexpr qsizetype TRACE_LIMIT = 8192;
    // The cut comes after the masking, since cutting first could split a secret and leave a part
    // that no longer matches. The limit counts QString characters, while the size reported is the
    // body's bytes.
    if (text.size() > TRACE_LIMIT)
        text = text.left(TRACE_LIMIT) + QStringLiteral("... (%1 bytes)").arg(body.size());
    TraceLine(std::string(direction) + " " + text.toStdString());
}
