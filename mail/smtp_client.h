#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <atomic>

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
    // Reaching the server (TCP connect).
    int ConnectTimeoutMs = 10000;
    // Every later wait: the TLS set-up, each answer of the server, and a transfer
    // in which no byte moved for this long. A slow but moving message goes through.
    int TimeoutMs = 30000;
    // When set, a send in progress gives up soon after it turns true (process exit).
    const std::atomic<bool>* Cancel = nullptr;

    enum class TStage {
        Sent, // the server accepted the message
        Connecting, // failed before the log-in (TCP, TLS, greeting, EHLO)
        Sending, // failed from the log-in on (AUTH, MAIL FROM, RCPT TO, DATA)
    };
    struct TResult {
        TStage Stage = TStage::Sent;
        QString Error; // curl's error text; never holds the password
        // After a sent message: why the goodbye (QUIT) failed; empty when the
        // server said goodbye. A failed send closes without one.
        QString DisconnectError;
    };

    // from and recipients are bare addresses ("a@b.c"); message is the whole
    // message with CR LF line ends. Set PASS_GATEWAY_TRACE=smtp to trace the
    // dialogue on stderr (credentials masked).
    TResult Send(const QString& from, const QStringList& recipients, const QByteArray& message) const;
};
