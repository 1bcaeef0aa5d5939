#pragma once

// baresip as a peer on ports of its own: a block probed free on loopback from
// a random place, so that test runs side by side on one machine seldom reach
// for the same ports, and a start that finds a port taken all the same is
// made again on another block.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "foundation/SocketAddress.h"
#include "foundation/TcpSocket.h"
#include "foundation/UdpSocket.h"
#include "foundation/tests/PeerProcess.h"

namespace qvsip::test {

// One baresip's ports: SIP on `sip` for UDP and TCP, its SIP over TLS on
// sip + 1, its control (ctrl_tcp or the UDP console) on `control`, and RTP
// and RTCP within [rtpFirst, rtpLast].
struct BaresipPorts {
    uint16_t sip = 0;
    uint16_t control = 0;
    uint16_t rtpFirst = 0;
    uint16_t rtpLast = 0;

    std::string rtpRange() const { return std::to_string(rtpFirst) + "-" + std::to_string(rtpLast); }
};

namespace baresip_ports {

// Blocks of 50 from 30100 up to below 32700: apart from the ranges the other
// tests bind (10000-19800, 20000-30000, 25100-25999, 40000 on) and below
// the system's ephemeral range.
inline constexpr uint32_t kFirst = 30100;
inline constexpr uint32_t kBlock = 50;
inline constexpr uint32_t kBlocks = (32700 - kFirst) / kBlock;
inline constexpr uint16_t kControlOffset = 5;
inline constexpr uint16_t kRtpOffset = 10;

inline bool udpFree(uint16_t port) {
    UdpSocket probe;
    return probe.open(false) && probe.bind(*SocketAddress::parse("127.0.0.1", port));
}

inline bool tcpFree(uint16_t port) {
    TcpSocket probe;
    return probe.open(false) && probe.bind(*SocketAddress::parse("127.0.0.1", port));
}

inline bool blockFree(const BaresipPorts& ports) {
    if (!udpFree(ports.sip) || !tcpFree(ports.sip) || !tcpFree(static_cast<uint16_t>(ports.sip + 1)) ||
        !udpFree(ports.control) || !tcpFree(ports.control)) {
        return false;
    }
    for (uint32_t port = ports.rtpFirst; port <= ports.rtpLast; ++port) {
        if (!udpFree(static_cast<uint16_t>(port))) return false;
    }
    return true;
}

inline BaresipPorts blockAt(uint32_t base) {
    return BaresipPorts{.sip = static_cast<uint16_t>(base),
                        .control = static_cast<uint16_t>(base + kControlOffset),
                        .rtpFirst = static_cast<uint16_t>(base + kRtpOffset),
                        .rtpLast = static_cast<uint16_t>(base + kBlock - 1)};
}

}  // namespace baresip_ports

// A free block, none this program handed out before while another is left
// (a baresip binds its RTP ports only in a call, so a probe cannot see them
// taken); nullopt when every block is taken.
inline std::optional<BaresipPorts> freeBaresipPorts() {
    namespace bp = baresip_ports;
    static std::mutex mutex;
    static std::vector<uint32_t> handedOut;
    std::lock_guard lock(mutex);
    if (handedOut.size() >= bp::kBlocks) handedOut.clear();
    std::random_device random;
    const uint32_t start = random() % bp::kBlocks;
    for (uint32_t i = 0; i < bp::kBlocks; ++i) {
        const uint32_t base = bp::kFirst + ((start + i) % bp::kBlocks) * bp::kBlock;
        if (std::find(handedOut.begin(), handedOut.end(), base) != handedOut.end()) continue;
        const BaresipPorts ports = bp::blockAt(base);
        if (bp::blockFree(ports)) {
            handedOut.push_back(base);
            return ports;
        }
    }
    return std::nullopt;
}

// Starts baresip: `launch(ports)` writes its config from the block and starts
// `process`. Ready once it says so with every port bound; when another
// process took a port in the moment between probe and bind, baresip exits or
// reports it, and it is started again on another block (three tries in all).
// The block it runs on, or nullopt.
template <typename Launch>
std::optional<BaresipPorts> startBaresip(PeerProcess& process, Launch launch,
                                         std::chrono::milliseconds bound = std::chrono::milliseconds(10000)) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        const auto ports = freeBaresipPorts();
        if (!ports || !launch(*ports)) return std::nullopt;
        const auto end = std::chrono::steady_clock::now() + bound;
        bool taken = false;
        while (std::chrono::steady_clock::now() < end) {
            const std::string output = process.output();
            taken = output.find("Address already in use") != std::string::npos;
            if (taken) break;
            if (output.find("baresip is ready.") != std::string::npos) return ports;
            if (process.ended()) {
                taken = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        process.kill();
        if (!taken) return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace qvsip::test
