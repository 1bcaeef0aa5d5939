#pragma once

// A host that moves between networks, for the native peer tests (root, POSIX
// only): two network namespaces of the test's own joined by a veth pair. The
// phone lives in "phone" on one of two subnets; kamailio and the far phones
// live in "server", which routes both subnets and has the servers' address
// on its loopback. move() takes the phone to the other subnet as a laptop
// that goes to another network: its address deleted, one of the other subnet
// added, the default route moved. Kamailio here is a registrar and
// record-routing proxy on UDP and TCP that reaches a phone over TCP only by
// the connection its REGISTER came on (as behind NAT). The server side
// answers both subnets from the servers' address, as a far end with one
// address does: its media keeps its source when the phone moves.

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "foundation/tests/PeerProcess.h"
#include "peer/KamailioProxy.h"
#include "sip/tests/TransportTestSupport.h"

namespace qvsip::test {

inline constexpr const char* kIpTool = "/usr/sbin/ip";

// Whether the process (in whatever namespace it runs) sees a socket bound
// to the port: its own /proc view of the namespace's sockets. For TCP only
// listeners count.
inline bool portBoundIn(pid_t pid, uint16_t port, bool tcp) {
    FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/net/" + (tcp ? "tcp" : "udp")).c_str(), "r");
    if (!f) return false;
    char line[512];
    bool found = false;
    while (!found && std::fgets(line, sizeof line, f)) {
        unsigned localPort = 0, state = 0;
        if (std::sscanf(line, " %*[0-9]: %*[0-9A-Fa-f]:%x %*[0-9A-Fa-f]:%*x %x", &localPort, &state) == 2)
            found = localPort == port && (!tcp || state == 0x0A);
    }
    std::fclose(f);
    return found;
}

class MovingHost {
public:
    static constexpr const char* kServerAddress = "10.82.0.1";
    static constexpr const char* kFirstPhoneAddress = "10.82.1.2";
    static constexpr const char* kSecondPhoneAddress = "10.82.2.2";

    // tag: a few letters of the test's own; the process id makes the names
    // unique to the run. Both namespaces go with the object.
    explicit MovingHost(const std::string& tag) : prefix_(tag + std::to_string(getpid())), owner_(true) {}
    // The namespaces another process of the test built, by their prefix():
    // this one moves the phone and starts peers there, and deletes nothing.
    struct Joined {};
    MovingHost(Joined, std::string prefix) : prefix_(std::move(prefix)), owner_(false) {}
    ~MovingHost() {
        if (!owner_) return;
        for (const std::string& name : {phone(), server()}) runShell(std::string(kIpTool) + " netns del " + name);
    }
    MovingHost(const MovingHost&) = delete;
    MovingHost& operator=(const MovingHost&) = delete;

    const std::string& prefix() const { return prefix_; }
    std::string phone() const { return prefix_ + "-phone"; }
    std::string server() const { return prefix_ + "-server"; }
    // Where the phone is now.
    const char* phoneAddress() const { return moved_ ? kSecondPhoneAddress : kFirstPhoneAddress; }

    bool build(std::string& output) {
        const std::string ip = kIpTool;
        const std::string p = ip + " -n " + phone() + " ";
        const std::string s = ip + " -n " + server() + " ";
        return runShell("set -e\n" + ip + " netns add " + phone() + "\n" + ip + " netns add " + server() + "\n" + p +
                            "link add lan type veth peer name lan0 netns " + server() + "\n" + s +
                            "addr add 10.82.1.1/24 dev lan0\n" + s + "addr add 10.82.2.1/24 dev lan0\n" + s +
                            "addr add " + kServerAddress + "/32 dev lo\n" + s + "link set lo up\n" + s +
                            "link set lan0 up\n" + s + "route replace 10.82.1.0/24 dev lan0 src " + kServerAddress + "\n" + s +
                            "route replace 10.82.2.0/24 dev lan0 src " + kServerAddress + "\n" + p + "addr add " + kFirstPhoneAddress + "/24 dev lan\n" + p +
                            "link set lo up\n" + p + "link set lan up\n" + p + "route add default via 10.82.1.1\n" +
                            linkRunning(),
                        &output);
    }

    // The phone to the other subnet, with its default route.
    bool move(std::string* output = nullptr) {
        const std::string p = std::string(kIpTool) + " -n " + phone() + " ";
        const bool done = runShell("set -e\n" + p + "addr del " + phoneAddress() + "/24 dev lan\n" + p + "addr add " +
                                       (moved_ ? kFirstPhoneAddress : kSecondPhoneAddress) + "/24 dev lan\n" + p +
                                       "route replace default via " + (moved_ ? "10.82.1.1" : "10.82.2.1") + "\n",
                                   output);
        if (done) moved_ = !moved_;
        return done;
    }

    // A pulled cable and its return: the phone's link down or up.
    bool setLink(bool up) {
        return runShell(std::string(kIpTool) + " -n " + phone() + " link set lan " + (up ? "up\n" + linkRunning() : "down"));
    }

    // The arguments of `ip` that run the program in a namespace (ip execs it:
    // its pid is the program's).
    static std::vector<std::string> inNamespace(const std::string& name, const std::string& program,
                                                std::vector<std::string> args) {
        args.insert(args.begin(), {"netns", "exec", name, program});
        return args;
    }

    // A program in the server namespace, stopped by its pid.
    bool startInServer(PeerProcess& process, const std::string& program, std::vector<std::string> args) const {
        return process.start(kIpTool, inNamespace(server(), program, std::move(args)));
    }

    // kamailio in the server namespace on the servers' address, UDP and TCP
    // port 5060; true once it listens on both.
    bool startKamailio(PeerProcess& process) const {
        const std::string& folder = process.folder();
        std::filesystem::create_directories(folder + "/run");
        std::ofstream(folder + "/kamailio.cfg")
            << "#!KAMAILIO\n"
               "debug=2\nlog_stderror=yes\nchildren=1\ntcp_children=2\nauto_aliases=no\n"
               "listen=udp:" << kServerAddress << ":5060\nlisten=tcp:" << kServerAddress << ":5060\n"
            << flowRegistrarScript();
        if (!startInServer(process, kKamailio,
                           {"-DD", "-E", "-f", folder + "/kamailio.cfg", "-Y", folder + "/run", "-m", "32", "-M", "4"})) {
            return false;
        }
        const pid_t pid = process.pid();
        return waitUntil([&] { return portBoundIn(pid, 5060, false) && portBoundIn(pid, 5060, true); },
                         std::chrono::milliseconds(10000));
    }

private:
    // A shell loop, bounded, until the phone's link runs: the kernel marks
    // it so a moment after it is set up, and only then lists its addresses
    // as those of an adapter that is up.
    std::string linkRunning() const {
        return "for i in $(seq 200); do " + std::string(kIpTool) + " -n " + phone() +
               " link show lan | grep -q 'state UP' && exit 0; sleep 0.05; done; exit 1\n";
    }

    std::string prefix_;
    bool owner_;
    bool moved_ = false;
};

}  // namespace qvsip::test
