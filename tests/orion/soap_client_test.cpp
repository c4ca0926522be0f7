// The typed client over real HTTP on loopback: what goes on the wire, where it
// goes (WSDL endpoint, endpoint_url, a local WSDL file), and how channel failures come back.

#include "orion/IOrionPro.h"
#include "orion/THTTPRIO.h"
#include "orion/soap_codec.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <QFile>
#include <QTemporaryDir>
#include <QUrl>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

using namespace NS_IOrionPro;

namespace
{

// Reads the fixture whole and unchanged, line ends included, which matters where a body is
// compared byte by byte.
std::string Fixture(const char* name)
{
    return ReadAll(SourcePath(QStringLiteral("tests/data/soap/") + QLatin1String(name))).toStdString();
}

// Builds the answer element from the operation's name: GetLoginToken gives GetLoginTokenResponse.
// The token goes in unescaped, so it must not contain XML markup.
std::string TokenAnswer(const std::string& operation, const std::string& token)
{
    return "<?xml version=\"1.0\"?><S:Envelope xmlns:S=\"http://schemas.xmlsoap.org/soap/envelope/\"><S:Body><"
        + operation + "Response><return><Success>true</Success><OperationResult>" + token
        + "</OperationResult></return></" + operation + "Response></S:Body></S:Envelope>";
}

// Sent with both HTTP 200 and HTTP 500 below, since a fault has to be recognised by its body and
// not by the status.
const std::string FAULT_ENVELOPE = "<S:Envelope xmlns:S=\"http://schemas.xmlsoap.org/soap/envelope/\"><S:Body><S:Fault>"
                                   "<faultcode>S:Server</faultcode><faultstring>Неверный токен</faultstring>"
                                   "</S:Fault></S:Body></S:Envelope>";

// A loopback HTTP server standing for the service: serves the WSDL document
// (pointing at its own SOAP path), records every POST and answers with what
// the test sets.
class TLoopbackService
{
public:
    // One recorded POST. RemotePort is the client's side of the connection, so two requests with
    // equal ports came over the same one.
    struct TRequest {
        std::string Path;
        std::string Body;
        std::string SoapAction;
        std::string ContentType;
        int RemotePort = 0;
    };

    // Routes are registered and the port is bound before the thread starts, so Url() is usable as
    // soon as the constructor returns. The three SOAP paths share one handler; the recorded Path
    // tells which of them was called.
    TLoopbackService()
    {
        // Handlers run on the server's threads while the test changes and reads the same fields,
        // hence the lock here and in the methods below.
        m_server.Get("/wsdl/IOrionPro", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lock(m_mutex);
            ++m_wsdlGets;
            std::string wsdl = Fixture("wsdl_IOrionPro.xml");
            // Ten is the length of the marker. The address is put in on every GET, so a path set
            // by MoveSoapPath() shows at the next read of the document. A fixture without the
            // marker would make replace() throw.
            wsdl.replace(wsdl.find("@ENDPOINT@"), 10, Url(m_soapPath));
            res.set_content(wsdl, "text/xml");
        });
        auto onPost = [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(m_mutex);
            // The request is recorded before any answer is sent, so a test that has its answer
            // already finds the request in Requests().
            m_requests.push_back({ req.path, req.body, req.get_header_value("SOAPAction"),
                req.get_header_value("Content-Type"), req.remote_port });
            if (m_handler) {
                // The handler is called with the mutex held, so it must not call this object's
                // locking methods. Content providers it installs run later, when the lock has been
                // released.
                m_handler(res);
                return;
            }
            res.status = m_status;
            res.set_content(m_answer, "text/xml; charset=utf-8");
        };
        m_server.Post("/soap/IOrionPro", onPost);
        m_server.Post("/moved/soap", onPost);
        m_server.Post("/direct/soap", onPost);
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
    }
    ~TLoopbackService()
    {
        // stop() has an effect only on a running server. Without this wait a service destroyed
        // right after its construction could miss the stop, and join() would then never return.
        // The wait is bounded at 2000 sleeps of 1 ms, about two seconds.
        for (int i = 0; i < 2000 && !m_server.is_running(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        m_server.stop();
        // The thread uses m_server, so it must have ended before the members are destroyed.
        m_thread.join();
    }

    std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(m_port) + path; }
    QString WsdlUrl() const { return QString::fromStdString(Url("/wsdl/IOrionPro")); }

    void Answer(int status, const std::string& body)
    {
        std::lock_guard lock(m_mutex);
        m_status = status;
        m_answer = body;
        // A handler takes precedence over the fixed answer, so it has to be dropped here for the
        // new answer to be used.
        m_handler = nullptr;
    }
    void AnswerWith(std::function<void(httplib::Response&)> handler)
    {
        std::lock_guard lock(m_mutex);
        // The fixed status and body stay stored but are not used until Answer() removes the
        // handler.
        m_handler = std::move(handler);
    }
    void MoveSoapPath(const std::string& path)
    {
        std::lock_guard lock(m_mutex);
        m_soapPath = path;
    }
    // Gives a copy made under the lock, so the caller can examine it while the server goes on
    // recording.
    std::vector<TRequest> Requests() const
    {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }
    int WsdlGets() const
    {
        std::lock_guard lock(m_mutex);
        return m_wsdlGets;
    }

private:
    httplib::Server m_server;
    std::thread m_thread;
    int m_port = 0;
    // Mutable because the const readers have to lock it too.
    mutable std::mutex m_mutex;
    std::vector<TRequest> m_requests;
    int m_wsdlGets = 0;
    int m_status = 200;
    std::string m_answer;
    std::string m_soapPath = "/soap/IOrionPro";
    // Empty means that m_status and m_answer are sent.
    std::function<void(httplib::Response&)> m_handler;
};

} // namespace

TEST(SoapClient, RequestOnTheWireAndKeptAliveConnection)
{
    TLoopbackService service;
    TTestInstall install;
    THTTPRIO channel;
    // The channel is the test's own and is declared before the interface, so the interface is
    // released first.
    const IOrionProPtr soap = GetIOrionPro(service.WsdlUrl(), &channel);

    service.Answer(200, Fixture("persons_inline.xml"));
    // The filters carry Cyrillic text and the other arguments are fixed, because this very request
    // is compared with the stored one below.
    const auto persons
        = soap->GetPersons(true, 0, 1, { QStringLiteral("LastName=Иванов"), QStringLiteral("FirstName=Пётр") }, false,
            true, QStringLiteral("tok-123"));
    ASSERT_EQ(persons.OperationResult.size(), 2);
    EXPECT_EQ(persons.OperationResult[0].LastName, QStringLiteral("Иванов"));

    service.Answer(200, TokenAnswer("GetLoginToken", "T1"));
    EXPECT_EQ(
        soap->GetLoginToken(QStringLiteral("operator"), QStringLiteral("0123")).OperationResult, QStringLiteral("T1"));

    const auto requests = service.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].Path, "/soap/IOrionPro");
    EXPECT_EQ(requests[0].ContentType, "text/xml; charset=utf-8");
    // The quotation marks are part of the header's value and are compared with it.
    EXPECT_EQ(requests[0].SoapAction, "\"urn:OrionProIntf-IOrionPro#GetPersons\"");
    EXPECT_EQ(requests[1].SoapAction, "\"urn:OrionProIntf-IOrionPro#GetLoginToken\"");
    // Line ends at the end of the fixture belong to the file and not to the request. The rest is
    // compared byte for byte, so a change in element order, spacing or encoding shows up here.
    std::string golden = Fixture("get_persons_request.xml");
    while (!golden.empty() && (golden.back() == '\n' || golden.back() == '\r'))
        golden.pop_back();
    EXPECT_EQ(requests[0].Body, golden);
    // A second connection would normally come from another client port.
    EXPECT_EQ(requests[0].RemotePort, requests[1].RemotePort) << "the connection was not kept alive";
    // Two calls, one read: the endpoint found for the first call serves the second as well.
    EXPECT_EQ(service.WsdlGets(), 1);
}

TEST(SoapClient, EndpointFromWsdlOrEndpointUrl)
{
    TLoopbackService service;
    // Nothing is expected to listen on this port, so an attempt to read the WSDL from it fails.
    // That makes it proof of non-use where an endpoint is given, and the failing case where none
    // is.
    const QString deadWsdl = QStringLiteral("http://127.0.0.1:%1/wsdl/IOrionPro").arg(FreeLoopbackPort());
    service.Answer(200, TokenAnswer("ExtendTokenExpiration", "x"));
    // Makes one call through the given interface and returns the path of the newest recorded
    // request, which shows where the endpoint led.
    auto callAndPath = [&](const IOrionProPtr& soap) {
        soap->ExtendTokenExpiration(QStringLiteral("t"));
        return service.Requests().back().Path;
    };
    // The service's WSDL document as a file of the installation.
    auto wsdlFile = [&](const TTestInstall& install, const QString& name) {
        // The file names /moved/soap while the served document normally names /soap/IOrionPro, so
        // the path of the call shows which of the two was used.
        std::string wsdl = Fixture("wsdl_IOrionPro.xml");
        wsdl.replace(wsdl.find("@ENDPOINT@"), 10, service.Url("/moved/soap"));
        install.WriteFile(name, QByteArray::fromStdString(wsdl));
        return install.Path(name);
    };

    {
        SCOPED_TRACE("the WSDL decides");
        TTestInstall install;
        THTTPRIO channel;
        EXPECT_EQ(callAndPath(GetIOrionPro(service.WsdlUrl(), &channel)), "/soap/IOrionPro");
        // The address taken from the WSDL is not stored as the channel's URL, which stays empty
        // unless set explicitly.
        EXPECT_TRUE(channel.URL().isEmpty());
        // A new binding reads the WSDL document again and follows a moved endpoint.
        service.MoveSoapPath("/moved/soap");
        EXPECT_EQ(callAndPath(GetIOrionPro(service.WsdlUrl(), &channel)), "/moved/soap");
        // Put back so that the served document differs again from the local file tested below.
        service.MoveSoapPath("/soap/IOrionPro");
        // One read for each of the two bindings, although both use the same channel.
        EXPECT_EQ(service.WsdlGets(), 2);
    }
    {
        SCOPED_TRACE("an endpoint given: calls go there and the WSDL is not read");
        TTestInstall install;
        // The counter runs for the whole life of the service, so each block compares it with its
        // own starting value.
        const int gets = service.WsdlGets();
        // No channel given: the interface owns one.
        EXPECT_EQ(callAndPath(GetIOrionPro(deadWsdl, nullptr, QString::fromStdString(service.Url("/direct/soap")))),
            "/direct/soap");
        EXPECT_EQ(service.WsdlGets(), gets);
    }
    {
        SCOPED_TRACE("the WSDL is a local file: a path, a path beside the executable, a file:// URL");
        TTestInstall install;
        const QString path = wsdlFile(install, QStringLiteral("IOrionPro.wsdl"));
        // Three spellings of one file; each must lead to the same endpoint without a read over
        // HTTP.
        const QString locations[] = { path, QStringLiteral("IOrionPro.wsdl"), QUrl::fromLocalFile(path).toString() };
        for (const QString& location : locations) {
            SCOPED_TRACE(location.toStdString());
            const int gets = service.WsdlGets();
            THTTPRIO channel;
            EXPECT_EQ(callAndPath(GetIOrionPro(location, &channel)), "/moved/soap");
            EXPECT_EQ(channel.Endpoint(), QString::fromStdString(service.Url("/moved/soap")));
            EXPECT_EQ(service.WsdlGets(), gets);
        }
        // Binding and call are both inside the lambda, so the check holds whichever of them reads
        // the file and throws.
        const TCaught caught = Catch([&] { GetIOrionPro(install.Path("missing.wsdl"))->GetCars(QStringLiteral("t")); });
        EXPECT_EQ(caught.ClassName, QStringLiteral("EWSDLError"));
        EXPECT_TRUE(caught.Message.contains(QStringLiteral("missing.wsdl"))) << caught.Message.toStdString();
    }
    {
        SCOPED_TRACE("WSDL unreachable, no endpoint: the call fails on the WSDL");
        TTestInstall install;
        const TCaught caught = Catch([&] { GetIOrionPro(deadWsdl)->GetCars(QStringLiteral("t")); });
        // An unreachable document is a transport failure and so has a different class from a
        // missing file or a missing port, which give EWSDLError.
        EXPECT_EQ(caught.ClassName, QStringLiteral("ESOAPHTTPException"));
        EXPECT_TRUE(caught.Message.contains(deadWsdl)) << caught.Message.toStdString();
    }
    {
        SCOPED_TRACE("WSDL document without the service's port");
        TTestInstall install;
        THTTPRIO channel;
        // The channel is set up by hand here, because the port has to be one that the document
        // does not contain.
        channel.SetWSDLLocation(service.WsdlUrl());
        channel.SetService(QStringLiteral("IOrionProservice"));
        channel.SetPort(QStringLiteral("NoSuchPort"));
        // Endpoint() resolves the address by itself, so the error appears without any SOAP call.
        const TCaught caught = Catch([&] { channel.Endpoint(); });
        EXPECT_EQ(caught.ClassName, QStringLiteral("EWSDLError"));
        EXPECT_TRUE(caught.Message.contains(QStringLiteral("NoSuchPort"))) << caught.Message.toStdString();
    }
}

TEST(SoapClient, ChannelFailuresThrow)
{
    TLoopbackService service;
    TTestInstall install;
    THTTPRIO channel;
    const IOrionProPtr soap = GetIOrionPro(service.WsdlUrl(), &channel);
    const std::string persons = Fixture("persons_inline.xml");

    // Arrange prepares the service just before the call. The class and a part of the message are
    // then compared with what the call threw.
    struct TCase {
        const char* Name;
        std::function<void()> Arrange;
        const char* ClassName;
        const char* MessagePart;
    };
    // A fault in the body gives ESoapFault under either status. Without one, an error status gives
    // ESOAPHTTPException, and a 200 whose body cannot be parsed gives ESoapResponseError. The
    // truncated document is complete as an HTTP answer, with only its last 60 bytes left out, so
    // it fails in parsing; the cut connection fails in the transport.
    const std::vector<TCase> cases = {
        { "fault with HTTP 200", [&] { service.Answer(200, FAULT_ENVELOPE); }, "ESoapFault", "Неверный токен" },
        { "fault with HTTP 500", [&] { service.Answer(500, FAULT_ENVELOPE); }, "ESoapFault", "Неверный токен" },
        { "HTTP 404 without fault", [&] { service.Answer(404, "<html>Not here</html>"); }, "ESOAPHTTPException",
            "HTTP 404" },
        { "HTTP 500 without fault", [&] { service.Answer(500, "Internal error"); }, "ESOAPHTTPException",
            "HTTP 500 (Internal Server Error)" },
        { "non-XML body", [&] { service.Answer(200, "Service temporarily unavailable"); }, "ESoapResponseError",
            "не является документом XML" },
        { "truncated XML", [&] { service.Answer(200, persons.substr(0, persons.size() - 60)); }, "ESoapResponseError",
            "не является документом XML" },
        { "connection cut inside the body",
            [&] {
                // The document is captured by value at each level, because the provider runs after
                // this handler has returned.
                service.AnswerWith([persons](httplib::Response& res) {
                    res.set_content_provider(
                        persons.size(), "text/xml", [persons](size_t, size_t, httplib::DataSink& sink) {
                            // The answer announces the full size, but 100 bytes are written and
                            // false ends it, so the client sees the connection close with data
                            // outstanding. The fixture must be longer than 100 bytes for this.
                            sink.write(persons.data(), 100);
                            return false;
                        });
                });
            },
            "ESOAPHTTPException", "URL: http://127.0.0.1" },
    };
    // All cases share one channel, so each also shows that the failure before it did not spoil the
    // next call.
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        c.Arrange();
        const TCaught caught = Catch([&] { soap->SearchPosition(QStringLiteral("Водитель"), QStringLiteral("t")); });
        EXPECT_EQ(caught.ClassName.toStdString(), c.ClassName);
        EXPECT_TRUE(caught.Message.contains(QString::fromUtf8(c.MessagePart))) << caught.Message.toStdString();
    }
    // The fault's text is the whole message.
    service.Answer(500, FAULT_ENVELOPE);
    // Compared whole and not by a part: no class, status or address may be added to the server's
    // text.
    EXPECT_EQ(Catch([&] { soap->GetCars(QStringLiteral("t")); }).Message, QStringLiteral("Неверный токен"));

    // And the channel still works after all that.
    service.Answer(200, TokenAnswer("GetLoginToken", "T2"));
    EXPECT_EQ(soap->GetLoginToken(QStringLiteral("u"), QStringLiteral("p")).OperationResult, QStringLiteral("T2"));

    SCOPED_TRACE("refused connection");
    // Setting the URL redirects an interface that is already bound: its next call goes to this
    // address and not to the one from the WSDL.
    channel.SetURL(QStringLiteral("http://127.0.0.1:%1/soap/IOrionPro").arg(FreeLoopbackPort()));
    const TCaught refused = Catch([&] { soap->GetCars(QStringLiteral("t")); });
    EXPECT_EQ(refused.ClassName, QStringLiteral("ESOAPHTTPException"));
    EXPECT_TRUE(refused.Message.contains(QStringLiteral("127.0.0.1"))) << refused.Message.toStdString();
}

// An answer without end is cut at the size limit, and one that trickles ends at
// the overall bound, though bytes keep moving.
TEST(SoapClient, AnswersAreBoundedInSizeAndTime)
{
    const std::string chunk(64 * 1024, 'x'); // outlives the server's threads
    TLoopbackService service;
    TTestInstall install;
    THTTPRIO channel;
    // Three seconds for the whole exchange and 1 MiB for the answer, the same figures that the
    // expected messages quote.
    channel.SetLimits(3, 1024 * 1024);
    const IOrionProPtr soap = GetIOrionPro(service.WsdlUrl(), &channel);

    struct TCase {
        const char* Name;
        std::function<void(httplib::Response&)> Answer;
        const char* MessagePart;
    };
    const std::vector<TCase> cases = {
        { "endless",
            [&](httplib::Response& res) {
                // Sixteen chunks of 64 KiB make exactly 1 MiB, so the seventeenth goes over the
                // limit. When the client hangs up, write() returns false, which ends the provider;
                // otherwise it would go on for ever.
                res.set_chunked_content_provider("text/xml",
                    [&](size_t, httplib::DataSink& sink) { return sink.write(chunk.data(), chunk.size()); });
            },
            "Ответ сервера больше предела 1 МБ" },
        { "announced too large",
            [&](httplib::Response& res) {
                // Here the size is declared beforehand: 2 MiB, twice the limit, or 32 chunks if it
                // were sent in full.
                res.set_content_provider(2 * 1024 * 1024, "text/xml",
                    [&](size_t, size_t, httplib::DataSink& sink) { return sink.write(chunk.data(), chunk.size()); });
            },
            "Ответ сервера больше предела 1 МБ" },
        { "two bytes a second",
            [](httplib::Response& res) {
                res.set_chunked_content_provider("text/xml", [](size_t, httplib::DataSink& sink) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(500));
                    // Length 1 sends just the first character. One byte each half second makes
                    // about six in three seconds, far below the size limit and without a long
                    // pause, so only the overall bound can end the answer.
                    return sink.write("<a", 1);
                });
            },
            "Истекло общее время обращения к серверу (3 с)" },
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        service.AnswerWith(c.Answer);
        // The steady clock is not moved by changes of the system time.
        const auto started = std::chrono::steady_clock::now();
        const TCaught caught = Catch([&] { soap->GetCars(QStringLiteral("t")); });
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(caught.ClassName.toStdString(), "ESOAPHTTPException");
        EXPECT_TRUE(caught.Message.contains(QString::fromUtf8(c.MessagePart))) << caught.Message.toStdString();
        // Twice the three-second bound: room for a slow machine, yet short enough to show that the
        // call was cut off.
        EXPECT_LT(took, std::chrono::seconds(6));
    }
    // The same channel goes on with answers inside the bounds.
    service.Answer(200, TokenAnswer("GetLoginToken", "T3"));
    EXPECT_EQ(soap->GetLoginToken(QStringLiteral("u"), QStringLiteral("p")).OperationResult, QStringLiteral("T3"));
}

TEST(SoapClient, TraceMasksDigestAndTokens)
{
    const QByteArray digest = "5F4DCC3B5AA765D61D8327DEB882CF99";
    const QByteArray token = "TOKEN-0f9e8d7c6b5a4";
    TLoopbackService service;
    TTestInstall install;
    QTemporaryDir dir;
    const QString tracePath = dir.filePath(QStringLiteral("trace.txt"));

    // The trace is asked for before the channel is made, and soap is the second name in the list,
    // so it has to be recognised beside another name.
    qputenv("PASS_GATEWAY_TRACE", "imap,soap");
    // Text still buffered would otherwise be written to the trace file once descriptor 2 has been
    // switched.
    std::fflush(stderr);
    // A duplicate keeps the real stderr open, so it can be put back after the calls.
    const int savedStderr = ::dup(2);
    const int traceFd = ::open(tracePath.toLocal8Bit().constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(traceFd, 2);
    {
        // The inner scope destroys the interface and the channel while stderr still goes to the
        // file, so anything they write at their end is captured too.
        THTTPRIO channel;
        const IOrionProPtr soap = GetIOrionPro(service.WsdlUrl(), &channel);
        service.Answer(200, TokenAnswer("GetLoginToken", token.toStdString()));
        // The digest goes out in the request and the token comes back in the answer, so both
        // directions of one call have to be masked.
        soap->GetLoginToken(QStringLiteral("operator"), QString::fromLatin1(digest));
        service.Answer(200, TokenAnswer("ExtendTokenExpiration", token.toStdString()));
        // The same token now stands in the request and in the answer.
        soap->ExtendTokenExpiration(QString::fromLatin1(token));
        service.Answer(200, Fixture("persons_inline.xml"));
        // Here the token is one argument among several and the answer carries none, so this answer
        // should appear in the trace unmasked.
        soap->GetPersons(true, 0, 1, {}, false, true, QString::fromLatin1(token));
    }
    // Flushed before descriptor 2 is restored, or the end of the trace would go to the real
    // stderr. No assertion stands between the two switches, because an early return there would
    // leave stderr redirected for the rest of the process.
    std::fflush(stderr);
    ::dup2(savedStderr, 2);
    ::close(savedStderr);
    ::close(traceFd);
    // The environment belongs to the whole process, so the variable would otherwise turn on
    // tracing in later tests.
    qunsetenv("PASS_GATEWAY_TRACE");

    const QByteArray trace = ReadAll(tracePath);
    // The text that must be present is checked first: an empty trace would satisfy the two absence
    // checks at the end.
    EXPECT_TRUE(trace.contains("SOAPAction: \"urn:OrionProIntf-IOrionPro#GetLoginToken\"")) << trace.toStdString();
    // The login stays readable although the digest in the same request is masked, so masking
    // applies to single values and not to the whole body.
    EXPECT_TRUE(trace.contains("<Login xsi:type=\"xsd:string\">operator</Login>")) << trace.toStdString();
    EXPECT_TRUE(trace.contains("Иванов")) << "answers other than the token's are traced";
    EXPECT_FALSE(trace.contains(digest)) << trace.toStdString();
    EXPECT_FALSE(trace.contains(token)) << trace.toStdString();
}
