// Every wait of the SOAP channel is bounded: a server that takes a call and
// never answers, one that closes the connection, and a peer that accepts and
// never says a word. The stand-in's --stall and --drop rules, switched at run time.
#include "orion/IOrionPro.h"
#include "orion/THTTPRIO.h"
#include "platform/errors.h"
#include "tests/support/loopback_socket.h"
#include "tests/support/standin_process.h"
#include "tests/support/test_support.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QThread>

#include <gtest/gtest.h>

using namespace NS_IOrionPro;

namespace
{

// Runs call, expecting a transport error; returns its message and how long it took.
template <typename Call> QString TransportError(Call call, qint64* ms)
{
    QElapsedTimer timer;
    timer.start();
    try {
        call();
    } catch (const EError& e) {
        *ms = timer.elapsed();
        EXPECT_EQ(e.ClassName(), QStringLiteral("ESOAPHTTPException")) << e.Message().toStdString();
        return e.Message();
    }
    *ms = timer.elapsed();
    ADD_FAILURE() << "the call succeeded";
    return QString();
}

TEST(SoapBounds, StalledAndDroppedCallsFailWithinTheBoundAndTheChannelRecovers)
{
    TTestInstall install { QString() };
    TStandinProcess standin({ "--user", "admin", "--password", "secret" });
    ASSERT_TRUE(standin.IsRunning());
    THTTPRIO channel;
    channel.SetTimeouts(2, 1);
    const IOrionProPtr soap = GetIOrionPro(standin.WsdlUrl(), &channel);
    ASSERT_TRUE(soap);
    ASSERT_TRUE(soap->GetServiceInfo().Success);

    qint64 ms = 0;
    ASSERT_TRUE(standin.Control("--stall GetServiceInfo"));
    const QString stalled = TransportError([&] { soap->GetServiceInfo(); }, &ms);
    EXPECT_TRUE(
        stalled.startsWith(QStringLiteral("Истекло время ожидания сервера (соединение - 2 с, без данных - 1 с): ")))
        << stalled.toStdString();
    EXPECT_TRUE(stalled.endsWith(QStringLiteral(" - URL: ") + standin.SoapUrl())) << stalled.toStdString();
    EXPECT_GE(ms, 900);
    EXPECT_LT(ms, 10000);

    ASSERT_TRUE(standin.Control("--stall GetServiceInfo=-\n--drop GetServiceInfo"));
    TransportError([&] { soap->GetServiceInfo(); }, &ms);
    EXPECT_LT(ms, 5000) << "a closed connection is noticed at once";

    ASSERT_TRUE(standin.Control("--drop GetServiceInfo=-"));
    EXPECT_TRUE(soap->GetServiceInfo().Success) << "the same channel works again";
    // The held call lets go once the rule is lifted (it polls the rule).
    QDeadlineTimer deadline(3000);
    while (!standin.LogText().contains(QStringLiteral("GetServiceInfo stalled")) && !deadline.hasExpired())
        QThread::msleep(50);
    EXPECT_TRUE(standin.LogText().contains(QStringLiteral("GetServiceInfo stalled")))
        << standin.LogText().toStdString();
    EXPECT_TRUE(standin.LogText().contains(QStringLiteral("GetServiceInfo dropped")));
}

TEST(SoapBounds, WsdlFetchFromAPeerThatNeverAnswersEndsAtTheStallBound)
{
    const TLoopbackSocket silent(true);
    ASSERT_GT(silent.Port(), 0);
    THTTPRIO channel;
    channel.SetTimeouts(2, 1);
    channel.SetWSDLLocation(QStringLiteral("http://127.0.0.1:%1/wsdl/IOrionPro").arg(silent.Port()));
    qint64 ms = 0;
    const QString message = TransportError([&] { channel.Endpoint(); }, &ms);
    EXPECT_TRUE(message.startsWith(QStringLiteral("Истекло время ожидания сервера"))) << message.toStdString();
    EXPECT_LT(ms, 10000);
}

// A listener whose accept queue is full drops further handshakes: only the
// connect bound can end the call (the stall bound is far away).
TEST(SoapBounds, ConnectionNeverAcceptedEndsAtTheConnectBound)
{
    const TUnreachablePort unreachable;
    ASSERT_GT(unreachable.Port(), 0);
    THTTPRIO channel;
    channel.SetTimeouts(1, 60);
    channel.SetWSDLLocation(QStringLiteral("http://127.0.0.1:%1/wsdl/IOrionPro").arg(unreachable.Port()));
    qint64 ms = 0;
    const QString message = TransportError([&] { channel.Endpoint(); }, &ms);
    EXPECT_TRUE(
        message.startsWith(QStringLiteral("Истекло время ожидания сервера (соединение - 1 с, без данных - 60 с): ")))
        << message.toStdString();
    EXPECT_GE(ms, 900);
    EXPECT_LT(ms, 10000);
}

} // namespace
