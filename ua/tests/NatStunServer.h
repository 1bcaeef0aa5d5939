#pragma once

// A STUN server as a phone behind a NAT sees it, for ICE and media-address
// tests on loopback.

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>

#include "foundation/SocketAddress.h"
#include "foundation/UdpSocket.h"
#include "media/StunMessage.h"

namespace qvsip::test {

// Answers every Binding request with `publicAddress` and the request's source
// port moved by `portShift`, so the agent gets a server-reflexive candidate per
// component that becomes its default address, as behind a NAT.
// Thread: its own receive thread; start and the destructor from the test's.
class NatStunServer {
public:
    explicit NatStunServer(std::string publicAddress, uint16_t portShift = 0)
        : publicAddress_(std::move(publicAddress)), portShift_(portShift) {}
    NatStunServer(const NatStunServer&) = delete;
    NatStunServer& operator=(const NatStunServer&) = delete;
    ~NatStunServer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }

    bool start() {
        const auto mapped = SocketAddress::parse(publicAddress_, 0);
        if (!mapped || !socket_.open(false) || !socket_.bind(*SocketAddress::parse("127.0.0.1", 0))) return false;
        thread_ = std::thread([this, base = *mapped] {
            uint8_t buffer[1500];
            while (!stop_) {
                SocketAddress from;
                const int n = socket_.recvFrom(buffer, sizeof buffer, from, 50);
                if (n <= 0 || !isStunPacket(buffer, static_cast<size_t>(n))) continue;
                const auto request = StunMessage::parse(buffer, static_cast<size_t>(n));
                if (!request || request->messageClass != StunClass::Request) continue;
                StunMessage response;
                response.method = kStunMethodBinding;
                response.messageClass = StunClass::SuccessResponse;
                response.transactionId = request->transactionId;
                SocketAddress address = base;
                address.setPort(static_cast<uint16_t>(from.port() + portShift_));
                response.addXorMappedAddress(address);
                const auto bytes = response.serialize({}, true);
                socket_.sendTo(bytes.data(), bytes.size(), from);
            }
        });
        return true;
    }
    uint16_t port() const { return socket_.localAddress().port(); }

private:
    const std::string publicAddress_;
    const uint16_t portShift_;
    UdpSocket socket_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace qvsip::test
