#include "standin/standin_server.h"

#include "standin/standin_store.h"

#include "orion/soap_codec.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>

#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

namespace
{

const char* const XML_TYPE = "text/xml; charset=utf-8";
const char* const TEXT_TYPE = "text/plain; charset=utf-8";

// One line per call on stderr; never the parameters (they carry digests and tokens).
void LogCall(const QString& operation, const QString& outcome, qint64 ms)
{
    const QByteArray line = QStringLiteral("%1 %2 %3 (%4 ms)\n")
                                .arg(QDateTime::currentDateTime().toString(QStringLiteral("hh:mm:ss.zzz")),
                                    operation.isEmpty() ? QStringLiteral("-") : operation, outcome)
                                .arg(ms)
                                .toUtf8();
    // The line is built whole and written with one call, because stdio locks the stream per call
    // and lines from parallel handlers would otherwise mix.
    std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
    std::fflush(stderr);
}

// The server does not hand its handlers the socket: it is found among the
// process's descriptors by its two ports, and shut down so the client sees the
// connection end without an answer. Only shut down, never closed: the server
// still owns and closes the descriptor.
void DropConnection(int serverPort, int clientPort)
{
    for (int fd = 3; fd < 4096; ++fd) {
        struct stat st { };
        if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode))
            continue;
        sockaddr_in local {}, peer {};
        socklen_t localSize = sizeof local, peerSize = sizeof peer;
        // A listening socket has no peer, so getpeername fails on it and the server's own listener
        // is passed over.
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localSize) != 0
            || ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerSize) != 0)
            continue;
        // The local port is common to all of the server's connections, so the peer port has to
        // pick out the one. With server port 8090 and client port 51000, only the end with local
        // 8090 and peer 51000 matches; a client end in this same process has the two reversed.
        if (local.sin_family == AF_INET && ntohs(local.sin_port) == serverPort && ntohs(peer.sin_port) == clientPort)
            ::shutdown(fd, SHUT_RDWR);
    }
}

void SetAnswer(httplib::Response& res, const TSoapAnswer& answer)
{
    res.status = answer.Status;
    res.set_content(answer.Body.toStdString(), XML_TYPE);
}

} // namespace

// m_soap is built from m_service, so m_service has to stay declared before it in the class:
// members are initialised in order of declaration, not in the order of this list.
TStandinServer::TStandinServer(TStandinStore& store, const TStandinOptions& options)
    : m_http(std::make_unique<httplib::Server>())
    , m_store(store)
    , m_service(store, options.TokenLifetime)
    , m_soap(m_service, options.Style, options.WrapBase64)
{
    for (const auto& [option, value] : options.Rules) {
        QString error;
        m_control.Apply(option, value, &error); // checked by the option parser
    }
    // Headers and body go out in separate writes; without this a kept-alive
    // client waits for its delayed acknowledgement (~40 ms a call).
    m_http->set_tcp_nodelay(true);
    // The library closes a kept-alive connection after five requests; a real
    // server keeps it, and a client's cost per call is measured against this one.
    m_http->set_keep_alive_max_count(1000000);
    if (!options.RecordPath.isEmpty()) {
        // Append mode keeps what earlier runs recorded. If the file can't be opened, m_record
        // stays null, Record does nothing and the server still starts.
        m_record = std::fopen(QFile::encodeName(options.RecordPath).constData(), "ab");
        if (!m_record)
            std::fprintf(stderr, "cannot open %s for recording\n", qPrintable(options.RecordPath));
    }
    Route();
}

// Defined here, where httplib::Server is a complete type; the header only declares it, and the
// unique_ptr needs the full type to delete it.
TStandinServer::~TStandinServer()
{
    if (m_record)
        std::fclose(m_record);
}

// Flushed per call: the file is read while the server runs.
void TStandinServer::Record(const QString& operation, const std::string& body)
{
    if (!m_record)
        return;
    // The byte count lets a reader find the end of the body, which is written raw with nothing
    // after it. A GetCars body of 512 bytes gives "GetCars 512", a newline, then the 512 bytes.
    const QByteArray head = (operation.isEmpty() ? QStringLiteral("-") : operation).toUtf8() + ' '
        + QByteArray::number(qulonglong(body.size())) + '\n';
    // One lock spans both writes, so the head of one call can't be parted from its body by another
    // call.
    std::lock_guard lock(m_recordMutex);
    std::fwrite(head.constData(), 1, size_t(head.size()), m_record);
    std::fwrite(body.data(), 1, body.size(), m_record);
    std::fflush(m_record);
}

int TStandinServer::Bind(int port, QString* error)
{
    // The two library calls answer differently: the first returns the chosen port, the second only
    // whether it worked, hence the mapping to port or -1. The error pointer must not be null, as a
    // failure writes through it.
    if (port == 0) {
        m_port = m_http->bind_to_any_port("127.0.0.1");
    } else {
        m_port = m_http->bind_to_port("127.0.0.1", port) ? port : -1;
    }
    if (m_port <= 0) {
        *error = QStringLiteral("cannot listen on 127.0.0.1:%1").arg(port);
        m_port = -1;
    }
    return m_port;
}

// Needs a successful Bind first, and blocks the calling thread.
void TStandinServer::Run()
{
    m_http->listen_after_bind();
}

void TStandinServer::Route()
{
    // m_port is read at each request, not here: Route runs in the constructor, while the port is
    // still 0.
    m_http->Get("/wsdl/IOrionPro", [this](const httplib::Request&, httplib::Response& res) {
        res.set_content(TStandinSoap::Wsdl(m_port).toStdString(), XML_TYPE);
    });

    m_http->Post("/soap/IOrionPro", [this](const httplib::Request& req, httplib::Response& res) {
        QElapsedTimer timer;
        timer.start();
        const QByteArray envelope = QByteArray::fromStdString(req.body);
        const QString operation = TStandinSoap::OperationOf(envelope);
        // Unknown operations are listed too, but not envelopes without an operation name. The
        // inner block frees the lock early, so /calls can be read while this request is delayed or
        // stalled.
        if (!operation.isEmpty()) {
            std::lock_guard lock(m_callsMutex);
            m_calls.append(operation);
        }
        Record(operation, req.body);
        TSoapAnswer answer;
        QString action = QString::fromStdString(req.get_header_value("SOAPAction"));
        // The size check keeps a lone quote, which both starts and ends with one, from being taken
        // for a quoted pair.
        if (action.size() >= 2 && action.startsWith(QLatin1Char('"')) && action.endsWith(QLatin1Char('"')))
            action = action.mid(1, action.size() - 2);
        const QString expectedAction
            = QLatin1String(NS_IOrionPro::Soap::OPERATION_NAMESPACE) + QLatin1Char('#') + operation;
        // These checks come before the rules, so even a "*" rule leaves malformed or unknown
        // requests with their Client fault. A missing or empty SOAPAction is accepted.
        if (operation.isEmpty()) {
            answer = TStandinSoap::Fault(500, QStringLiteral("SOAP-ENV:Client"), QStringLiteral("Bad SOAP envelope"));
        } else if (!TStandinSoap::IsKnownOperation(operation)) {
            answer = TStandinSoap::Fault(
                500, QStringLiteral("SOAP-ENV:Client"), QStringLiteral("Unknown operation %1").arg(operation));
        } else if (!action.isEmpty() && action != expectedAction) {
            answer = TStandinSoap::Fault(500, QStringLiteral("SOAP-ENV:Client"),
                QStringLiteral("SOAPAction %1 does not match operation %2").arg(action, operation));
        } else {
            // A copy taken once: a rule changed during the delay doesn't alter this call's answer.
            // Only the stall loop asks again.
            const TOperationRule rule = m_control.RuleFor(operation);
            if (rule.DelayMs > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(rule.DelayMs));
            if (rule.Stall) {
                // Held until the rule is lifted (bounded, so a forgotten rule frees the thread).
                QElapsedTimer held;
                held.start();
                while (m_control.RuleFor(operation).Stall && held.elapsed() < 600000)
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                LogCall(operation, QStringLiteral("stalled"), timer.elapsed());
                DropConnection(m_port, req.remote_port);
                // The response is left unset; the shutdown just before is what keeps the client
                // from seeing it as an empty answer.
                return;
            }
            if (rule.Drop) {
                LogCall(operation, QStringLiteral("dropped"), timer.elapsed());
                DropConnection(m_port, req.remote_port);
                return;
            }
            // Taken after the waits, so a slow operation doesn't hold up others. A fault wins over
            // a refusal, and Omit has no effect on a fault.
            std::lock_guard lock(m_serviceMutex);
            if (rule.FaultStatus)
                answer = TStandinSoap::Fault(rule.FaultStatus, QStringLiteral("SOAP-ENV:Server"),
                    QStringLiteral("Forced fault of %1").arg(operation));
            else if (rule.Fail)
                answer
                    = m_soap.Refuse(operation, TStandinService::Error(rule.Fail->first, rule.Fail->second), rule.Omit);
            else
                answer = m_soap.Handle(envelope, rule.Omit);
        }
        LogCall(operation, answer.Outcome, timer.elapsed());
        SetAnswer(res, answer);
    });

    m_http->Post("/control", [this](const httplib::Request& req, httplib::Response& res) {
        QString error;
        if (m_control.ApplyText(QString::fromStdString(req.body), &error)) {
            res.set_content("ok\n", TEXT_TYPE);
        } else {
            res.status = 400;
            res.set_content((error + QLatin1Char('\n')).toStdString(), TEXT_TYPE);
        }
    });
    // A stalled request notices the reset at its next look, about 50 ms later, and its connection
    // is then dropped.
    m_http->Post("/control/reset", [this](const httplib::Request&, httplib::Response& res) {
        m_control.Reset();
        res.set_content("ok\n", TEXT_TYPE);
    });
    m_http->Post("/control/forget-tokens", [this](const httplib::Request&, httplib::Response& res) {
        // The tokens live in the same store the operations use, so this waits for a running
        // operation to finish.
        std::lock_guard lock(m_serviceMutex);
        m_store.ForgetTokens();
        res.set_content("ok\n", TEXT_TYPE);
    });
    m_http->Get("/calls", [this](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(m_callsMutex);
        QString text;
        for (const QString& call : m_calls)
            text += call + QLatin1Char('\n');
        res.set_content(text.toStdString(), TEXT_TYPE);
    });
    m_http->Post("/calls/reset", [this](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(m_callsMutex);
        m_calls.clear();
        res.set_content("ok\n", TEXT_TYPE);
    });
}
