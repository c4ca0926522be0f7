#pragma once

#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <memory>
#include <string>
#include <string_view>

class THttpClient;
class TInterrupt;

// The HTTP SOAP channel of the IOrionPro service. It finds the endpoint in the
// service's WSDL document (soap:address of port Port of service Service) or
// takes the one set with SetURL, and carries one call at a time over a single
// kept-alive HTTP connection. Blocking; used by one thread at a time. The WSDL
// location is an HTTP(S) URL, a file:// URL or a local path (a relative one
// starts at the executable's folder).
//
// Ownership: a channel handed to GetIOrionPro stays its creator's, who deletes
// it after the last interface bound to it is released.
//
// Tracing: with PASS_GATEWAY_TRACE containing "soap" in the environment, every
// exchange is written to stderr; passwords and tokens are masked.
class THTTPRIO
{
public:
    THTTPRIO();
    ~THTTPRIO();
    THTTPRIO(const THTTPRIO&) = delete;
    THTTPRIO& operator=(const THTTPRIO&) = delete;

    // Setting any of these makes the next call read the WSDL document again.
    void SetWSDLLocation(const QString& url);
    void SetService(const QString& name);
    void SetPort(const QString& name);
    const QString& WSDLLocation() const { return m_wsdlLocation; }
    const QString& Service() const { return m_service; }
    const QString& Port() const { return m_port; }

    // A fixed endpoint ([orion] endpoint_url): when not empty the WSDL document is
    // not consulted.
    void SetURL(const QString& url);
    const QString& URL() const { return m_url; }

    // Bounds of the WSDL fetch and of every call, in seconds: to connect, and
    // without a byte moving (see THttpClient).
    void SetTimeouts(int connectSeconds, int stallSeconds);
    // Bounds of the WSDL fetch and of every call as a whole: seconds and answer
    // bytes, 0 for none (see THttpClient::SetLimits).
    void SetLimits(int callSeconds, qint64 maxAnswerBytes);

    // A stop requested on interrupt abandons the WSDL fetch or call in flight (see THttpClient).
    void SetInterrupt(const TInterrupt* interrupt);

    // The endpoint calls go to; reads the WSDL document when needed.
    // Throws EError "ESOAPHTTPException" (no document) or "EWSDLError" (no such address).
    QString Endpoint();

    // Posts one envelope and returns the body of a 2xx answer. A SOAP Fault with
    // any status throws EError "ESoapFault" (message: the faultstring); other HTTP
    // failures throw EError "ESOAPHTTPException". `secrets` are masked in the trace.
    std::string Invoke(std::string_view operation, const std::string& envelope, const QStringList& secrets = {});

private:
    void ResolveEndpoint();
    void TraceBody(
        const char* direction, std::string_view operation, const std::string& body, const QStringList& secrets) const;

    QString m_wsdlLocation;
    QString m_service;
    QString m_port;
    QString m_url;
    QString m_endpoint; // resolved from the WSDL; empty until needed
    bool m_trace = false;
    std::unique_ptr<THttpClient> m_http;
};
