/*
 * Binds a non-blocking Unix datagram socket to a path on construction and then returns, on
 * request, the datagrams queued there as one string each, so a test can read what a process sent
 * to that path.
 */
#pragma once

#include <QFile>
#include <QString>
#include <QStringList>

#include <cstdio>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

// A datagram socket of the test's own in place of the service manager's.
class TNotifySocket
{
public:
    explicit TNotifySocket(const QString& path)
    {
        m_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        const QByteArray bytes = QFile::encodeName(path);
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", bytes.constData());
        if (m_fd >= 0 && ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    ~TNotifySocket()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool IsOpen() const { return m_fd >= 0; }
    // Every message received since the last call.
    QStringList Take()
    {
        QStringList messages;
        char buffer[4096];
        // The socket does not block, so with nothing left in the queue recv returns -1 and the
        // loop ends instead of waiting for another message.
        for (ssize_t n; (n = ::recv(m_fd, buffer, sizeof buffer, 0)) > 0;)
            messages << QString::fromUtf8(buffer, int(n));
        return messages;
    }

private:
    int m_fd = -1;
};
