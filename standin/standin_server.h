#pragma once

#include "standin/standin_options.h"
#include "standin/standin_service.h"
#include "standin/standin_soap.h"

#include <QString>
#include <QStringList>

#include <cstdio>
#include <memory>
#include <mutex>

class TStandinStore;
namespace httplib
{
class Server;
}

// The HTTP side: the WSDL document, the SOAP endpoint, the control endpoint and
// the call list, on 127.0.0.1.
//   GET  /wsdl/IOrionPro   the WSDL document
//   POST /soap/IOrionPro   the 17 operations
//   POST /control          rule options, one per line ("--fail GetCars=E1:text")
//   POST /control/reset    drops every rule
//   POST /control/forget-tokens  drops every log-in token, as a restart does
//   GET  /calls            the operations received so far, one per line
//   POST /calls/reset      forgets them
class TStandinServer
{
public:
    TStandinServer(TStandinStore& store, const TStandinOptions& options);
    ~TStandinServer();

    // Binds (port 0: a free one) and returns the port, or -1 with the reason.
    int Bind(int port, QString* error);
    // Serves until the process ends.
    void Run();

private:
    void Route();
    void Record(const QString& operation, const std::string& body);

    std::unique_ptr<httplib::Server> m_http;
    TStandinStore& m_store;
    TStandinService m_service;
    TStandinSoap m_soap;
    TStandinControl m_control;
    std::mutex m_serviceMutex; // one operation at a time on the store
    std::mutex m_callsMutex;
    QStringList m_calls;
    int m_port = 0;
    std::FILE* m_record = nullptr; // --record
    std::mutex m_recordMutex;
};
