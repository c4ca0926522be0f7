#pragma once

#include <QByteArray>
#include <QList>

// One parameter of a served operation, in wire order.
struct TWsdlParam {
    const char* Name;
    const char* Type; // "xs:..." or "ns1:..."
};

// What the WSDL document says of one operation: its parameters and the type name
// of its result record.
struct TWsdlOperation {
    const char* Name;
    QList<TWsdlParam> Params;
    const char* Result;
};

// The stand-in's WSDL document (rpc/encoded, service IOrionProservice, port
// IOrionProPort) for an endpoint on this loopback port; the record and array types
// come from the codec's field tables.
QByteArray WsdlDocument(int port, const QList<TWsdlOperation>& operations);
