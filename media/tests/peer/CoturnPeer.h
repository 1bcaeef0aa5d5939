#pragma once

// coturn as a STUN server on loopback for the peer tests: started by pid on
// a port the system chose, answering before start() returns, stopped by pid.

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/SocketAddress.h"
#include "foundation/UdpSocket.h"
#include "foundation/tests/PeerProcess.h"
#include "media/StunMessage.h"

namespace qvsip::test {

// A free UDP port on loopback, chosen by the system.
inline uint16_t freeUdpPort(bool ipv6) {
    UdpSocket probe;
    probe.open(ipv6);
    probe.bind(*SocketAddress::parse(ipv6 ? "::1" : "127.0.0.1", 0));
    return probe.localAddress().port();
}

class Coturn {
public:
    Coturn() : port_(freeUdpPort(false)) {}
    ~Coturn() { stop(); }

    static bool available() { return PeerProcess::installed("/usr/bin/turnserver"); }

    bool start(bool withIpv6) {
        std::vector<std::string> args{"-n", "--stun-only", "--no-cli", "--no-tls", "--no-dtls", "--no-rfc5780",
                                      "-m", "1", "-L", "127.0.0.1"};
        if (withIpv6) args.insert(args.end(), {"-L", "::1"});
        args.insert(args.end(), {"-p", std::to_string(port_), "--pidfile", process_.folder() + "/turnserver.pid",
                                 "--log-file", "stdout", "--no-stdout-log"});
        return process_.start("/usr/bin/turnserver", std::move(args)) && waitUntilAnswering();
    }

    void stop() { process_.stop(); }

    uint16_t port() const { return port_; }

private:
    // Binding requests until one is answered, for at most 10 s.
    bool waitUntilAnswering() {
        UdpSocket socket;
        socket.open(false);
        socket.bind(*SocketAddress::parse("127.0.0.1", 0));
        const auto server = *SocketAddress::parse("127.0.0.1", port_);
        for (int attempt = 0; attempt < 100; ++attempt) {
            const auto request = StunMessage(StunClass::Request, kStunMethodBinding).serialize({}, true);
            socket.sendTo(request.data(), request.size(), server);
            uint8_t buffer[1500];
            SocketAddress from;
            const int n = socket.recvFrom(buffer, sizeof buffer, from, 100);
            if (n > 0 && isStunPacket(buffer, size_t(n))) return true;
        }
        return false;
    }

    uint16_t port_;
    PeerProcess process_{"velmora-coturn"};
};

}  // namespace qvsip::test
