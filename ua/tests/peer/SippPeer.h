#pragma once

// sipp as the far side of the user agent's peer tests: one run of one of our
// scenarios, on loopback, ended by its pid. Needs VELMORA_SOURCE_DIR, which
// only the peer test program defines.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/SocketAddress.h"
#include "foundation/TcpSocket.h"
#include "foundation/UdpSocket.h"
#include "foundation/tests/PeerProcess.h"
#include "sip/tests/TransportTestSupport.h"
#include "ua/UserAgentConfig.h"

namespace qvsip::test {

inline constexpr const char* kSipp = "/usr/bin/sipp";

// A 127.0.0.1 port of [first, end) free for UDP, and for TCP as well when
// asked; 0 when none is. Each test file keeps to a range of its own so that
// the peer test programs can run side by side.
inline uint16_t freePortIn(uint16_t first, uint16_t end, bool tcpToo) {
    for (uint32_t port = first; port < end; ++port) {
        UdpSocket udp;
        TcpSocket tcp;
        const auto address = SocketAddress::parse("127.0.0.1", static_cast<uint16_t>(port));
        if (udp.open(false) && udp.bind(*address) && (!tcpToo || (tcp.open(false) && tcp.bind(*address)))) {
            return static_cast<uint16_t>(port);
        }
    }
    return 0;
}

// Each test file sets the T1 and T2 its scenarios want on top of the
// settings of the rig it uses.
inline UserAgentConfig withTimers(UserAgentConfig config, std::chrono::milliseconds t1,
                                  std::chrono::milliseconds t2) {
    config.t1 = t1;
    config.t2 = t2;
    return config;
}

struct SippRun {
    std::string scenario{};  // a file of ua/tests/peer
    uint16_t port = 0;
    uint16_t mediaPort = 0;  // 0: left to sipp
    std::string remote{};    // host:port it calls; empty when it is called
    int calls = 1;
    std::string timeout = "30s";  // the whole run, after which it fails
    std::vector<std::string> extra{};
    std::string transport = "u1";  // sipp's -t: "u1" or "t1"
};

inline std::vector<std::string> sippArguments(const SippRun& run) {
    std::vector<std::string> args;
    if (!run.remote.empty()) args.push_back(run.remote);
    const std::string scenario = std::string(VELMORA_SOURCE_DIR) + "/ua/tests/peer/" + run.scenario;
    args.insert(args.end(), {"-sf", scenario, "-t", run.transport, "-i", "127.0.0.1", "-p", std::to_string(run.port)});
    if (run.mediaPort != 0) args.insert(args.end(), {"-mi", "127.0.0.1", "-mp", std::to_string(run.mediaPort)});
    args.insert(args.end(), {"-m", std::to_string(run.calls), "-timeout", run.timeout, "-timeout_error", "-nostdin"});
    args.insert(args.end(), run.extra.begin(), run.extra.end());
    return args;
}

// One sipp run; its exit code (wait) is 0 when the scenario held. A called
// side is waited for (bounded) until its port is bound, so a test sends
// nothing before sipp can take it.
class SippPeer : public PeerProcess {
public:
    SippPeer(const std::string& tag, const SippRun& run) : PeerProcess(tag), port_(run.port) {
        started_ = start(kSipp, sippArguments(run));
        if (run.remote.empty()) {
            const bool tcp = run.transport == "t1";
            listening_ = waitUntil([&] { return tcp ? tcpPortListening(port_) : udpPortListed(port_); },
                                   std::chrono::milliseconds(10000));
        }
    }
    ~SippPeer() { stop(); }

    bool started() const { return started_; }
    bool listening() const { return listening_; }
    uint16_t port() const { return port_; }
    std::string hostPort() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    uint16_t port_;
    bool started_ = false;
    bool listening_ = false;
};

}  // namespace qvsip::test
