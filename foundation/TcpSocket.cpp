#include "foundation/TcpSocket.h"

#include <chrono>
#include <vector>

#include "foundation/SocketPoll.h"

namespace qvsip {
namespace {

using Clock = std::chrono::steady_clock;

// Whole milliseconds left, rounded toward zero.
long long millisecondsLeft(Clock::time_point deadline) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
}

Clock::time_point deadlineAfter(int timeoutMs) {
    return Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
}

int clampTimeout(long long ms) { return ms > 0x7fffffff ? 0x7fffffff : static_cast<int>(ms); }

}  // namespace

TcpSocket::~TcpSocket() { close(); }

bool TcpSocket::bind(const SocketAddress& address) {
    if (!isOpen() || address.empty()) return false;
    return bindSocket(handle_, address);
}

SocketAddress TcpSocket::localAddress() const {
    if (!isOpen()) return {};
    return socketLocalAddress(handle_);
}

SocketAddress TcpSocket::peerAddress() const {
    if (!isOpen()) return {};
    return socketPeerAddress(handle_);
}

void TcpSocket::close() {
    if (!isOpen()) return;
    closeSocket(handle_);
    handle_ = kInvalidSocket;
}

void TcpSocket::setReuseAddress(bool) {}

bool TcpSocket::connect(const SocketAddress& address, int timeoutMs) {
    if (!isOpen() || !setNonBlocking(true)) return false;
    bool ok = false;
    switch (startConnect(address)) {
        case 0: ok = true; break;
        case 1: {
            std::vector<PollEntry> entries(1);
            entries[0].socket = handle_;
            entries[0].wantWrite = true;
            const int rc = pollSockets(entries, timeoutMs < 0 ? 0 : timeoutMs);
            ok = rc >= 1 && (entries[0].writable || entries[0].error) && connectSucceeded();
            break;
        }
        default: break;
    }
    setNonBlocking(false);
    return ok;
}

bool TcpSocket::recvAll(void* buffer, size_t size, int timeoutMs) {
    const auto deadline = deadlineAfter(timeoutMs);
    auto* bytes = static_cast<unsigned char*>(buffer);
    size_t done = 0;
    while (done < size) {
        if (!isOpen()) return false;
        const long long left = millisecondsLeft(deadline);
        if (left < 1) return false;
        std::vector<PollEntry> entries(1);
        entries[0].socket = handle_;
        entries[0].wantRead = true;
        if (pollSockets(entries, clampTimeout(left)) < 1) return false;
        if (!isOpen()) return false;
        const int n = recv(bytes + done, size - done);
        if (n == -2) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool TcpSocket::sendAll(const void* data, size_t size, int timeoutMs) {
    const auto deadline = deadlineAfter(timeoutMs);
    const auto* bytes = static_cast<const unsigned char*>(data);
    size_t done = 0;
    while (done < size) {
        if (!isOpen()) return false;
        const int n = send(bytes + done, size - done);
        if (n < 0) return false;
        if (n == 0) {
            const long long left = millisecondsLeft(deadline);
            if (left < 1) return false;
            std::vector<PollEntry> entries(1);
            entries[0].socket = handle_;
            entries[0].wantWrite = true;
            pollSockets(entries, clampTimeout(left));
            continue;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace qvsip
