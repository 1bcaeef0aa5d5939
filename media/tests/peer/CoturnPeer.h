#pragma once

// coturn as a STUN server for the peer tests: on loopback, or on an address
// of another network namespace it is started into; started by pid on a port
// the system chose, answering before start() returns, stopped by pid.

#include <cstdint>
#include <string>
#include <utility>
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
    Coturn() : Coturn("127.0.0.1") {}
    // Listens on `address`, reached from here. `launcher`, when given, is the
    // command line it runs under, one that execs the rest of its line in
    // place (into another network namespace, say), so its pid stays coturn's.
    explicit Coturn(std::string address, std::vector<std::string> launcher = {})
        : address_(std::move(address)), launcher_(std::move(launcher)), port_(freeUdpPort(false)) {}
    ~Coturn() { stop(); }

    static bool available() { return PeerProcess::installed(kTurnserver); }

    // A port found free can be taken by another program before coturn binds
    // it (test runs side by side); coturn then keeps trying that port and
    // never answers. A start that sees its bind fail goes again on another port.
    bool start(bool withIpv6) {
        for (int attempt = 0; attempt < kStarts; ++attempt) {
            if (attempt > 0) {
                process_.stop();
                port_ = freeUdpPort(false);
            }
            std::vector<std::string> args{"-n", "--stun-only", "--no-cli", "--no-tls", "--no-dtls", "--no-rfc5780",
                                          "-m", "1", "-L", address_};
            if (withIpv6) args.insert(args.end(), {"-L", "::1"});
            args.insert(args.end(), {"-p", std::to_string(port_), "--pidfile", process_.folder() + "/turnserver.pid",
                                     "--log-file", "stdout", "--no-stdout-log"});
            if (!launch(std::move(args))) return false;
            if (waitUntilAnswering()) return true;
        }
        return false;
    }

    void stop() { process_.stop(); }

    uint16_t port() const { return port_; }
    std::string output() const { return process_.output(); }

private:
    static constexpr int kStarts = 3;
    static constexpr const char* kTurnserver = "/usr/bin/turnserver";

    bool launch(std::vector<std::string> args) {
        if (launcher_.empty()) return process_.start(kTurnserver, std::move(args));
        std::vector<std::string> line(launcher_.begin() + 1, launcher_.end());
        line.push_back(kTurnserver);
        line.insert(line.end(), args.begin(), args.end());
        return process_.start(launcher_.front(), std::move(line));
    }

    // Binding requests until one is answered, for at most 10 s; false at once
    // when coturn could not bind its port.
    bool waitUntilAnswering() {
        UdpSocket socket;
        socket.open(false);
        socket.bind(SocketAddress::any(false, 0));
        const auto server = *SocketAddress::parse(address_, port_);
        for (int attempt = 0; attempt < 100; ++attempt) {
            const auto request = StunMessage(StunClass::Request, kStunMethodBinding).serialize({}, true);
            socket.sendTo(request.data(), request.size(), server);
            uint8_t buffer[1500];
            SocketAddress from;
            const int n = socket.recvFrom(buffer, sizeof buffer, from, 100);
            if (n > 0 && isStunPacket(buffer, size_t(n))) return true;
            if (process_.output().find("Cannot bind") != std::string::npos) return false;
        }
        return false;
    }

    std::string address_;
    std::vector<std::string> launcher_;
    uint16_t port_;
    PeerProcess process_{"velmora-coturn"};
};

}  // namespace qvsip::test
