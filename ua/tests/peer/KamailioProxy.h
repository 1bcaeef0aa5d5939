#pragma once

// kamailio for the peer tests, started one way with the routing each test
// gives it; and as a stateful, record-routing proxy: requests inside a
// dialog follow their Route; new ones go to their Request-URI, or, as a
// registrar, to every device registered for it at once (parallel forking).
// Started on a free loopback port, stopped by its pid.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "foundation/tests/PeerProcess.h"
#include "sip/tests/TransportTestSupport.h"

namespace qvsip::test {

inline constexpr const char* kKamailio = "/usr/sbin/kamailio";

// Starts kamailio on UDP at 127.0.0.1:port with the modules every proxy of
// these tests loads, then `modules` (more modules and their settings) and
// `routes` (its request_route and any other route); true once it listens.
inline bool startKamailio(PeerProcess& process, uint16_t port, const std::string& modules,
                          const std::string& routes) {
    const std::string& folder = process.folder();
    std::filesystem::create_directories(folder + "/run");
    std::ofstream(folder + "/kamailio.cfg")
        << "#!KAMAILIO\n"
           "debug=2\nlog_stderror=yes\nchildren=1\ndisable_tcp=yes\nauto_aliases=no\n"
           "listen=udp:127.0.0.1:" << port << "\n"
        << "loadmodule \"tm.so\"\nloadmodule \"sl.so\"\nloadmodule \"rr.so\"\nloadmodule \"pv.so\"\n"
           "loadmodule \"maxfwd.so\"\nloadmodule \"siputils.so\"\nloadmodule \"textops.so\"\n"
        << modules << routes;
    if (!process.start(kKamailio, {"-DD", "-E", "-f", folder + "/kamailio.cfg", "-Y", folder + "/run", "-m", "32",
                                   "-M", "4"})) {
        return false;
    }
    return waitUntil([&] { return udpPortListed(port); }, std::chrono::milliseconds(10000));
}

// The modules and routing (after the listen lines) of kamailio as registrar
// and proxy of alice: a REGISTER over TCP keeps its binding with the address
// it came from (fix_nated_register), so calls to alice go back over that
// connection or not at all; other requests go to their Request-URI. Bindings
// live in memory only, so a restart forgets them.
inline std::string flowRegistrarScript() {
    return "loadmodule \"tm.so\"\nloadmodule \"sl.so\"\nloadmodule \"rr.so\"\nloadmodule \"pv.so\"\n"
           "loadmodule \"maxfwd.so\"\nloadmodule \"siputils.so\"\nloadmodule \"textops.so\"\n"
           "loadmodule \"usrloc.so\"\nloadmodule \"registrar.so\"\nloadmodule \"nathelper.so\"\n"
           "modparam(\"usrloc\", \"db_mode\", 0)\n"
           "modparam(\"nathelper\", \"received_avp\", \"$avp(RECEIVED)\")\n"
           "modparam(\"registrar\", \"received_avp\", \"$avp(RECEIVED)\")\n"
           "request_route {\n"
           "    if (!mf_process_maxfwd_header(\"10\")) { sl_send_reply(\"483\", \"Too Many Hops\"); exit; }\n"
           "    if (has_totag()) { loose_route(); t_relay(); exit; }\n"
           "    if (is_method(\"CANCEL\")) { if (t_check_trans()) t_relay(); exit; }\n"
           "    remove_hf(\"Route\");\n"
           "    if (is_method(\"REGISTER\")) {\n"
           "        if (proto == TCP) fix_nated_register();\n"
           "        if (!save(\"location\")) sl_send_reply(\"500\", \"Cannot Save\");\n"
           "        exit;\n"
           "    }\n"
           "    if (is_method(\"INVITE\")) record_route();\n"
           "    if ($rU == \"alice\" && !lookup(\"location\")) { sl_send_reply(\"404\", \"Not Found\"); exit; }\n"
           "    t_relay();\n"
           "}\n";
}

class RecordRoutingProxy {
public:
    RecordRoutingProxy() : process_("velmora-kamailio-proxy") {}
    ~RecordRoutingProxy() { process_.stop(); }

    // recordRoutePort: when not 0, only the branch to that port is
    // record-routed, as a proxy that stays in the path of some devices only.
    bool start(bool registrar = false, uint16_t recordRoutePort = 0) {
        port_ = freeLoopbackPort();
        const std::string modules = registrar ? "loadmodule \"usrloc.so\"\nloadmodule \"registrar.so\"\n"
                                                "modparam(\"usrloc\", \"db_mode\", 0)\n"
                                              : "";
        std::string routes =
            "request_route {\n"
            "    if (!mf_process_maxfwd_header(\"10\")) { sl_send_reply(\"483\", \"Too Many Hops\"); exit; }\n"
            "    if (has_totag()) {\n"
            "        if (loose_route()) { t_relay(); exit; }\n"
            "        if (is_method(\"ACK\")) { if (t_check_trans()) t_relay(); exit; }\n"
            "        sl_send_reply(\"404\", \"Not Here\");\n"
            "        exit;\n"
            "    }\n"
            "    if (is_method(\"CANCEL\")) { if (t_check_trans()) t_relay(); exit; }\n";
        if (registrar) {
            routes +=
                "    if (is_method(\"REGISTER\")) {\n"
                "        if (!save(\"location\")) sl_send_reply(\"500\", \"Cannot Save\");\n"
                "        exit;\n"
                "    }\n"
                "    if (!lookup(\"location\")) { sl_send_reply(\"404\", \"Not Found\"); exit; }\n";
        }
        routes += "    remove_hf(\"Route\");\n";
        routes += recordRoutePort != 0 ? "    if (is_method(\"INVITE\")) t_on_branch(\"ONE\");\n"
                                       : "    if (is_method(\"INVITE\")) record_route();\n";
        routes += "    t_relay();\n}\n";
        if (recordRoutePort != 0) {
            routes += "branch_route[ONE] {\n    if ($rp == " + std::to_string(recordRoutePort) + ") record_route();\n}\n";
        }
        return startKamailio(process_, port_, modules, routes);
    }
    std::string hostPort() const { return "127.0.0.1:" + std::to_string(port_); }
    uint16_t port() const { return port_; }
    std::string output() const { return process_.output(); }

private:
    PeerProcess process_;
    uint16_t port_ = 0;
};

}  // namespace qvsip::test
