#pragma once

#include "orion/IOrionPro.h"
#include "standin/standin_options.h"

#include <QByteArray>
#include <QString>

#include <pugixml.hpp>

#include <string>

class TStandinService;

// One HTTP answer of the SOAP endpoint.
struct TSoapAnswer {
    int Status = 200;
    QByteArray Body;
    QString Outcome; // for the call log line: "ok", "refused CODE", "fault ..."
};

// The SOAP side of the stand-in: reads a request envelope, runs the operation on
// the service and writes the answer in the configured style.
class TStandinSoap
{
public:
    TStandinSoap(TStandinService& service, EAnswerStyle style, bool wrapBase64);

    // The operation a request envelope names (local name of the Body's first element),
    // empty when the text is no SOAP envelope.
    static QString OperationOf(const QByteArray& envelope);
    static bool IsKnownOperation(const QString& operation);

    // Handles a request whose operation is known. The caller serialises calls.
    // omit: an element left out of the answer after the operation has done its
    // work ("return", "Success" or "OperationResult"); empty: none.
    TSoapAnswer Handle(const QByteArray& envelope, const QString& omit = {});
    // The answer of a known operation refused with this error (Success false).
    TSoapAnswer Refuse(const QString& operation, const NS_IOrionPro::TServiceError& error, const QString& omit = {});

    static TSoapAnswer Fault(int status, const QString& faultCode, const QString& faultString);
    // The WSDL document for an endpoint on this port.
    static QByteArray Wsdl(int port);

private:
    TSoapAnswer Finish(pugi::xml_document& doc, const QString& omit);

    TStandinService& m_service;
    EAnswerStyle m_style;
    bool m_wrapBase64;
};

// Moves every compound value of the response (records, arrays and their items) into
// its own element referenced by href="#id": after the response element under Body
// (sibling) or inside it before "return" (inside). Inline leaves the document alone.
void ApplyAnswerStyle(pugi::xml_document& doc, EAnswerStyle style);
// The document's written text with every xsd:base64Binary text in lines of 76
// characters separated by a raw CR LF.
std::string WrapBase64Text(const pugi::xml_document& doc, std::string text);
