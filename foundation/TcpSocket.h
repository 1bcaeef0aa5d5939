#pragma once

#include <cstddef>
#include <memory>

#include "foundation/SocketAddress.h"
#include "foundation/SocketHandle.h"

namespace qvsip {

// An owning TCP socket: the SIP stream transport's listener and connections,
// and DNS over TCP. Never logs, never throws; operations on a closed socket
// do nothing and return their failure value.
// Thread: one at a time. Owner: whoever holds it; destroying it closes the
// socket.
class TcpSocket {
public:
    TcpSocket() = default;
    ~TcpSocket();
    TcpSocket(const TcpSocket&) = delete;
    TcpSocket& operator=(const TcpSocket&) = delete;

    bool open(bool ipv6);
    // Sets nothing: the listener must not share its port with another one.
    void setReuseAddress(bool on);
    bool bind(const SocketAddress& address);
    bool listen(int backlog);
    // The next connection, non-blocking with TCP_NODELAY; null when none or
    // on failure.
    std::unique_ptr<TcpSocket> accept(SocketAddress& peer);

    // 0 connected at once, 1 in progress, 2 failed or closed.
    int startConnect(const SocketAddress& address);
    // Connect within timeoutMs; the socket is blocking again afterwards.
    bool connect(const SocketAddress& address, int timeoutMs);
    // The pending socket error reads as 0.
    bool connectSucceeded() const;

    SocketAddress localAddress() const;
    SocketAddress peerAddress() const;

    // > 0 bytes read, 0 peer closed, -2 would block, -1 error or closed.
    int recv(void* buffer, size_t size);
    // Exactly size bytes before the deadline.
    bool recvAll(void* buffer, size_t size, int timeoutMs);
    // Bytes taken (maybe fewer than size), 0 would block, -1 error or closed.
    int send(const void* data, size_t size);
    // Every byte before the deadline.
    bool sendAll(const void* data, size_t size, int timeoutMs);

    void setNoDelay(bool on);
    bool setNonBlocking(bool on);
    void close();
    bool isOpen() const { return handle_ != kInvalidSocket; }
    SocketHandle handle() const { return handle_; }

private:
    explicit TcpSocket(SocketHandle handle) : handle_(handle) {}

    SocketHandle handle_ = kInvalidSocket;
};

}  // namespace qvsip
