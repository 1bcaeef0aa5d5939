#pragma once

// baresip as a far phone driven over its control port (ctrl_tcp, JSON
// netstrings): aufile plays tone.wav of its folder as its microphone and
// records what it hears in heard.wav; it answers a call when told ("accept").

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>

#include "foundation/SocketAddress.h"
#include "foundation/TcpSocket.h"
#include "ua/tests/peer/BaresipPorts.h"

namespace qvsip::test {

inline constexpr const char* kBaresip = "/usr/bin/baresip";

// The config and account "bob" of a baresip on `address` and the ports of
// `ports`, in `folder`.
inline void writeBaresipConfig(const std::string& folder, const std::string& address, const BaresipPorts& ports) {
    std::ofstream config(folder + "/config");
    config << "poll_method\t\tepoll\n"
           << "sip_listen\t\t" << address << ":" << ports.sip << "\n"
           << "net_interface\t\t" << address << "\n"
           << "audio_player\t\taufile," << folder << "/heard.wav\n"
           << "audio_source\t\taufile," << folder << "/tone.wav\n"
           << "audio_alert\t\taufile," << folder << "/alert.wav\n"
           << "rtp_ports\t\t" << ports.rtpRange() << "\nrtcp_mux\t\tno\n"
           << "ctrl_tcp_listen\t\t" << address << ":" << ports.control << "\n"
           << "module_path\t\t/usr/lib/baresip/modules\n"
           << "module\t\t\tg711.so\nmodule\t\t\taufile.so\n"
           << "module_tmp\t\tuuid.so\nmodule_tmp\t\taccount.so\nmodule_app\t\tmenu.so\n"
           << "module_app\t\tctrl_tcp.so\n";
    std::ofstream(folder + "/accounts") << "<sip:bob@" << address << ":" << ports.sip << ">;regint=0\n";
}

// One command to the control port of a baresip on `address`; true once it
// was sent (its answer, or the bound, is waited for).
inline bool baresipCommand(const std::string& address, uint16_t controlPort, const std::string& name,
                           const std::string& params = "") {
    TcpSocket socket;
    const std::optional<SocketAddress> control = SocketAddress::parse(address, controlPort);
    if (!control || !socket.open(control->isIpv6()) || !socket.connect(*control, 2000)) return false;
    std::string json = R"({"command":")" + name + R"(")";
    if (!params.empty()) json += R"(,"params":")" + params + R"(")";
    json += R"(,"token":"t"})";
    const std::string netstring = std::to_string(json.size()) + ":" + json + ",";
    const bool sent = socket.sendAll(netstring.data(), netstring.size(), 2000);
    char reply[512];
    socket.recvAll(reply, 1, 2000);
    return sent;
}

}  // namespace qvsip::test
