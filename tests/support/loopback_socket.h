#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>
#include <utility>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

// A listening TCP socket on 127.0.0.1 with a port chosen by the system: its
// descriptor (-1 on failure) and the port in *port.
inline int ListenOnLoopback(int backlog, int* port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0
        || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 || ::listen(fd, backlog) != 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    *port = ntohs(address.sin_port);
    return fd;
}

// A TCP socket on 127.0.0.1 with a port chosen by the system. Listening, it
// takes connections into its backlog and never answers them; closed, its port
// is one where nothing listens.
class TLoopbackSocket
{
public:
    explicit TLoopbackSocket(bool listening)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), length) != 0
            || ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0
            || (listening && ::listen(m_fd, 16) != 0))
            return;
        m_port = ntohs(address.sin_port);
        if (!listening)
            Close();
    }
    ~TLoopbackSocket() { Close(); }
    TLoopbackSocket(const TLoopbackSocket&) = delete;
    TLoopbackSocket& operator=(const TLoopbackSocket&) = delete;

    int Port() const { return m_port; }

private:
    void Close()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }
    int m_fd = -1;
    int m_port = 0;
};

// A listening port on 127.0.0.1 whose accept queue is full: further handshakes
// are dropped, so a connect to it neither succeeds nor fails until its time-out.
class TUnreachablePort
{
public:
    TUnreachablePort()
    {
        int port = 0;
        m_listen = ListenOnLoopback(0, &port);
        m_port = port;
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (int& fd : m_fillers) {
            fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ~TUnreachablePort()
    {
        for (int fd : m_fillers)
            ::close(fd);
        if (m_listen >= 0)
            ::close(m_listen);
    }
    TUnreachablePort(const TUnreachablePort&) = delete;
    TUnreachablePort& operator=(const TUnreachablePort&) = delete;

    // 0 when the port could not be opened.
    int Port() const { return m_listen >= 0 ? m_port : 0; }

private:
    int m_listen = -1;
    int m_fillers[3] = { -1, -1, -1 };
    int m_port = 0;
};

// A test server on 127.0.0.1 with a thread of its own, one connection at a
// time: each accepted connection is handed to talk (on that thread) and closed
// after it. Declare it as the last member of the peer whose talk it runs, so
// that it stops before the rest of the peer goes.
class TLoopbackServer
{
public:
    explicit TLoopbackServer(std::function<void(int fd)> talk)
        : m_talk(std::move(talk))
    {
        int port = 0;
        m_listen = ListenOnLoopback(4, &port);
        if (m_listen < 0)
            return;
        m_port = port;
        m_thread = std::thread([this] { Serve(); });
    }
    ~TLoopbackServer()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        if (m_listen >= 0)
            ::close(m_listen);
    }
    TLoopbackServer(const TLoopbackServer&) = delete;
    TLoopbackServer& operator=(const TLoopbackServer&) = delete;

    // 0 when the port could not be opened.
    int Port() const { return m_port; }
    bool Stopped() const { return m_stop.load(); }
    // Waits for fd to become readable; false once the server is stopping.
    bool WaitReadable(int fd) const
    {
        while (!Stopped()) {
            pollfd p { fd, POLLIN, 0 };
            if (::poll(&p, 1, 50) > 0)
                return true;
        }
        return false;
    }

private:
    void Serve()
    {
        while (WaitReadable(m_listen)) {
            const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            m_talk(fd);
            ::close(fd);
        }
    }

    std::function<void(int fd)> m_talk;
    int m_listen = -1;
    int m_port = 0;
    std::atomic<bool> m_stop { false };
    std::thread m_thread;
};
