#pragma once

#include "orion/IOrionPro.h"

#include <QString>

#include <memory>

class THTTPRIO;
class TInterrupt;
struct TOrionSettings;

// The SOAP channel of the access-control service and the typed interface
// bound to it: the one place the gateway's calls to the server are made from.
class TOrionChannel
{
public:
    // The service description, the endpoint and the bounds from [orion]; a
    // stop requested on interrupt abandons the call in flight.
    TOrionChannel(const TOrionSettings& settings, const TInterrupt* interrupt);
    ~TOrionChannel();
    TOrionChannel(const TOrionChannel&) = delete;
    TOrionChannel& operator=(const TOrionChannel&) = delete;

    NS_IOrionPro::IOrionPro& Soap() { return *m_soap; }
    // Reads the service description again, so a moved endpoint is seen at the
    // next log-in, and returns the line naming where the calls go. Throws when
    // the description cannot be read.
    QString Rebind();

private:
    std::unique_ptr<THTTPRIO> m_http;
    NS_IOrionPro::IOrionProPtr m_soap;
    QString m_wsdl;
    QString m_endpointUrl;
};
