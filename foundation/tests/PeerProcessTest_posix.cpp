// The peer tests' guard ends what a peer started, not only the peer: a
// server that forks workers (kamailio) or children (dnsmasq) leaves nothing
// running when its test stops it, kills it or fails half-way.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "PeerProcess.h"

namespace qvsip {
namespace {
namespace peer_process_test {

using namespace std::chrono_literals;

// True while the process runs (a zombie has ended).
bool alive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    const size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

bool endsWithin(pid_t pid, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (alive(pid)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// A shell that starts a child of its own (its pid in child.pid) and waits
// for it: on SIGTERM the shell ends and the child would live on.
pid_t startParentOfAChild(test::PeerProcess& peer) {
    if (!peer.start("/bin/sh", {"-c", "sleep 300 & echo $! > child.pid; wait"})) return -1;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream file(peer.folder() + "/child.pid");
        pid_t child = -1;
        if (file >> child && child > 0) return child;
        std::this_thread::sleep_for(10ms);
    }
    return -1;
}

struct EndCase {
    const char* name;
    void (*end)(std::unique_ptr<test::PeerProcess>& peer);
};

const EndCase kEndCases[] = {
    {"stopped", [](std::unique_ptr<test::PeerProcess>& peer) { peer->stop(2000ms); }},
    {"killed", [](std::unique_ptr<test::PeerProcess>& peer) { peer->kill(); }},
    {"its guard went out of scope (a test failed)", [](std::unique_ptr<test::PeerProcess>& peer) { peer.reset(); }},
};

TEST(PeerProcess, EndingAPeerEndsTheProcessesItStarted) {
    for (const EndCase& c : kEndCases) {
        SCOPED_TRACE(c.name);
        auto peer = std::make_unique<test::PeerProcess>("velmora-peer-process");
        const pid_t child = startParentOfAChild(*peer);
        ASSERT_GT(child, 0) << peer->output();
        ASSERT_TRUE(alive(child));
        c.end(peer);
        const bool ended = endsWithin(child, 5000ms);
        if (!ended) ::kill(child, SIGKILL);
        EXPECT_TRUE(ended) << "the peer's child outlived it";
    }
}

}  // namespace peer_process_test
}  // namespace
}  // namespace qvsip
