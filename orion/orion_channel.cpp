/*
 * Sets up the HTTP channel with its bounds and interrupt, then binds the typed interface to it;
 * Rebind refreshes the address before a log-in.
 */
#include "orion/orion_channel.h"

#include "orion/THTTPRIO.h"
#include "orion/orion_settings.h"
#include "platform/http_client.h"

TOrionChannel::TOrionChannel(const TOrionSettings& settings, const TInterrupt* interrupt)
    : m_http(std::make_unique<THTTPRIO>())
    , m_wsdl(settings.DefWsdl)
    , m_endpointUrl(settings.EndpointUrl)
{
    m_http->SetTimeouts(settings.ConnectTimeout, settings.Timeout);
    // Widened before multiplying, because 2048 MB is already 2147483648 bytes, one more than a
    // 32-bit int holds.
    m_http->SetLimits(settings.CallTimeout, qint64(settings.MaxAnswerMb) * 1024 * 1024);
    m_http->SetInterrupt(interrupt);
    m_soap = NS_IOrionPro::GetIOrionPro(m_wsdl, m_http.get(), m_endpointUrl);
}

// The interface only borrows the channel, so it goes first.
TOrionChannel::~TOrionChannel()
{
    m_soap.reset();
}

QString TOrionChannel::Rebind()
{
    // The location is the same, but setting it drops the resolved address, which makes Endpoint()
    // read the document again.
    m_http->SetWSDLLocation(m_wsdl);
    const QString endpoint = DisplayUrl(m_http->Endpoint().toStdString());
    return QStringLiteral("Адрес сервиса СКУД: ") + endpoint
        + (m_endpointUrl.isEmpty() ? QStringLiteral(" (из документа WSDL)")
                                   : QStringLiteral(" (из настройки endpoint_url)"));
}
