#include "foundation/UdpSocket.h"

namespace qvsip {

UdpSocket::~UdpSocket() { close(); }

bool UdpSocket::bind(const SocketAddress& address) {
    if (!isOpen() || address.empty()) return false;
    return bindSocket(handle_, address);
}

void UdpSocket::close() {
    if (!isOpen()) return;
    closeSocket(handle_);
    handle_ = kInvalidSocket;
}

SocketAddress UdpSocket::localAddress() const {
    if (!isOpen()) return {};
    return socketLocalAddress(handle_);
}

}  // namespace qvsip
