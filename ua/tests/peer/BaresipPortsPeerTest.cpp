// Starting baresip when another process takes a port of its block between
// the probe and baresip's bind: it is started again on another block.

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "foundation/SocketAddress.h"
#include "foundation/TcpSocket.h"
#include "foundation/tests/PeerProcess.h"
#include "ua/tests/peer/BaresipPorts.h"

namespace qvsip {
namespace {
namespace baresip_ports_peer_test {

const char* kBaresip = "/usr/bin/baresip";

void writeConfig(const std::string& folder, const test::BaresipPorts& ports) {
    std::ofstream(folder + "/config") << "poll_method\t\tepoll\n"
                                      << "sip_listen\t\t127.0.0.1:" << ports.sip << "\n"
                                      << "net_interface\t\t127.0.0.1\n"
                                      << "rtp_ports\t\t" << ports.rtpRange() << "\n"
                                      << "ctrl_tcp_listen\t\t127.0.0.1:" << ports.control << "\n"
                                      << "module_path\t\t/usr/lib/baresip/modules\n"
                                      << "module\t\t\tg711.so\n"
                                      << "module_tmp\t\tuuid.so\nmodule_tmp\t\taccount.so\n"
                                      << "module_app\t\tmenu.so\nmodule_app\t\tctrl_tcp.so\n";
    std::ofstream(folder + "/accounts") << "<sip:bob@127.0.0.1>;regint=0\n";
}

struct TakenCase {
    const char* name;
    // The port of the block another process takes first.
    uint16_t (*taken)(const test::BaresipPorts&);
};

const TakenCase kTakenCases[] = {
    // baresip ends at once.
    {"its SIP over TLS port", [](const test::BaresipPorts& p) { return static_cast<uint16_t>(p.sip + 1); }},
    // baresip runs on without its control port and says so.
    {"its control port", [](const test::BaresipPorts& p) { return p.control; }},
};

TEST(BaresipPorts, StartsAgainOnAnotherBlockWhenAPortIsTaken) {
    if (!test::PeerProcess::installed(kBaresip)) GTEST_SKIP() << "baresip is not installed";
    for (const auto& c : kTakenCases) {
        SCOPED_TRACE(c.name);
        test::PeerProcess baresip("velmora-baresip-ports");
        std::vector<test::BaresipPorts> tried;
        TcpSocket other;
        const auto ports = test::startBaresip(baresip, [&](const test::BaresipPorts& block) {
            tried.push_back(block);
            if (tried.size() == 1) {
                const auto address = SocketAddress::parse("127.0.0.1", c.taken(block));
                if (!other.open(false) || !other.bind(*address) || !other.listen(4)) return false;
            }
            writeConfig(baresip.folder(), block);
            return baresip.start(kBaresip, {"-f", baresip.folder(), "-t", "20"});
        });
        ASSERT_TRUE(ports) << baresip.output();
        ASSERT_EQ(tried.size(), 2u);
        EXPECT_NE(ports->sip, tried[0].sip);
        EXPECT_EQ(ports->sip, tried[1].sip);
        EXPECT_TRUE(baresip.running());
        EXPECT_EQ(baresip.output().find("Address already in use"), std::string::npos) << baresip.output();
        EXPECT_TRUE(test::udpPortListed(ports->sip));
        EXPECT_TRUE(test::tcpPortListening(ports->control));
        baresip.stop();
    }
}

}  // namespace baresip_ports_peer_test
}  // namespace
}  // namespace qvsip
