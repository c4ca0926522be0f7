#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// SMTP submission over implicit TLS (smtps://) with libcurl: one call connects,
// logs in, hands one message to the server and quits. The server certificate
// and host name are always verified (system roots, or CaFile when set).
class TSmtpClient
{
public:
    QString Host;
    quint16 Port = 25;
    QString Username;
    QString Password;
    // PEM file of trusted CA certificates; empty: the system's trusted roots.
    QString CaFile;
    // Upper bound of TCP connect + TLS handshake + greeting + log-in, and of the whole exchange.
    int ConnectTimeoutMs = 10000;
    int TimeoutMs = 60000;

    enum class TStage {
        Sent, // the server accepted the message
        Connecting, // failed before the server accepted the log-in (TCP, TLS, greeting, AUTH)
        Sending, // failed after the log-in (MAIL FROM, RCPT TO, DATA)
    };
    struct TResult {
        TStage Stage = TStage::Sent;
        QString Error; // curl's error text; never holds the password
    };

    // from and recipients are bare addresses ("a@b.c"); message is the whole
    // message with CR LF line ends. Set PASS_GATEWAY_TRACE=smtp to trace the
    // dialogue on stderr (credentials masked).
    TResult Send(const QString& from, const QStringList& recipients, const QByteArray& message) const;
};
