#pragma once

// An outside peer for the native peer tests and benchmarks (sipp, dnsmasq,
// coturn): spawned in a scratch folder of its own, where its output goes, and
// always ended by its pid, with the processes it started (kamailio's workers,
// dnsmasq's TCP children), also when a test fails half-way and only the
// guard's destructor ends it. POSIX only.

#include <algorithm>
#include <initializer_list>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "foundation/SocketAddress.h"
#include "foundation/TcpSocket.h"
#include "foundation/UdpSocket.h"

namespace qvsip::test {

class PeerProcess {
public:
    // Makes the scratch folder /tmp/<tag>-XXXXXX; start() runs the program there.
    explicit PeerProcess(const std::string& tag)
    {
        std::string pattern = "/tmp/" + tag + "-XXXXXX";
        if (mkdtemp(pattern.data())) folder_ = pattern;
    }
    ~PeerProcess()
    {
        kill();
        if (!folder_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(folder_, ignored);
        }
    }
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    static bool installed(const std::string& program) { return access(program.c_str(), X_OK) == 0; }

    // Runs `program` with `args` (argv[0] is the program); stdout and stderr
    // go to "output.txt" in the folder, stdin is /dev/null.
    bool start(const std::string& program, std::vector<std::string> args)
    {
        if (folder_.empty() || pid_ > 0) return false;
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        const std::string out = folder_ + "/output.txt";
        // posix_spawn rather than fork: a child forked from a loaded,
        // sanitized process with many threads can hang on a lock another
        // thread held at the fork, before it reaches exec.
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addchdir_np(&actions, folder_.c_str());
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        pid_t pid = 0;
        const int failed = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        pid_ = failed ? -1 : pid;
        return pid_ > 0;
    }

    bool running() const { return pid_ > 0; }
    // True once the program has ended (it is reaped then), or never started.
    bool ended() { return pid_ <= 0 || reaped(); }
    pid_t pid() const { return pid_; }
    const std::string& folder() const { return folder_; }

    // The exit code, or -1 when it did not end within the bound (it is killed then).
    int wait(std::chrono::milliseconds bound = std::chrono::milliseconds(30000))
    {
        if (pid_ <= 0) return exitCode_;
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (std::chrono::steady_clock::now() < deadline) {
            if (reaped()) return exitCode_;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        kill();
        return -1;
    }

    void signal(int number)
    {
        if (pid_ > 0) ::kill(pid_, number);
    }

    // SIGTERM, then SIGKILL when it has not ended within the grace time;
    // what it started and left running is killed either way.
    void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(5000))
    {
        if (pid_ <= 0) return;
        const std::vector<Started> children = descendants(pid_, false);
        ::kill(pid_, SIGTERM);
        if (wait(grace) == -1) kill();
        for (const Started& child : children) {
            if (startTime(child.pid) == child.start) ::kill(child.pid, SIGKILL);
        }
    }

    // SIGKILL to it and every process below it. It is held (SIGSTOP) first,
    // and each child as it is found, so that none forks one unseen.
    void kill()
    {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGSTOP);
        for (const Started& child : descendants(pid_, true)) {
            if (startTime(child.pid) == child.start) ::kill(child.pid, SIGKILL);
        }
        ::kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        exitCode_ = -1;
    }

    std::string output() const
    {
        std::string text;
        if (FILE* f = std::fopen((folder_ + "/output.txt").c_str(), "r")) {
            char buffer[4096];
            size_t n;
            while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
            std::fclose(f);
        }
        return text;
    }

private:
    // A process and when it started (its number may be handed out again
    // once it has ended).
    struct Started {
        pid_t pid;
        unsigned long long start;
    };

    // Field 22 of /proc/<pid>/stat, and its parent (field 4); 0 when gone.
    static unsigned long long startTime(pid_t pid, pid_t* parent = nullptr)
    {
        char path[64];
        std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
        FILE* f = std::fopen(path, "r");
        if (!f) return 0;
        char line[1024] = {};
        const bool read = std::fgets(line, sizeof line, f) != nullptr;
        std::fclose(f);
        // The name in parentheses may hold spaces: the fields follow its last ')'.
        const char* rest = read ? std::strrchr(line, ')') : nullptr;
        int ppid = 0;
        unsigned long long start = 0;
        if (!rest || std::sscanf(rest + 1, " %*c %d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu",
                                 &ppid, &start) != 2)
            return 0;
        if (parent) *parent = ppid;
        return start;
    }

    // Every process below `root`, found by parent ids; with `hold`, each is
    // stopped as it is found and the search runs again until none is new.
    static std::vector<Started> descendants(pid_t root, bool hold)
    {
        std::vector<Started> found;
        for (int round = 0; round < 10; ++round) {
            bool added = false;
            std::error_code error;
            for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
                const std::string name = entry.path().filename().string();
                if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
                const pid_t pid = static_cast<pid_t>(std::stol(name));
                pid_t parent = 0;
                const unsigned long long start = startTime(pid, &parent);
                if (start == 0) continue;
                const bool below = parent == root || std::any_of(found.begin(), found.end(), [&](const Started& s) {
                                       return s.pid == parent;
                                   });
                const bool known = std::any_of(found.begin(), found.end(), [&](const Started& s) { return s.pid == pid; });
                if (!below || known) continue;
                if (hold) ::kill(pid, SIGSTOP);
                found.push_back({pid, start});
                added = true;
            }
            if (!added) break;
        }
        return found;
    }

    bool reaped()
    {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
        pid_ = -1;
        exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return true;
    }

    std::string folder_;
    pid_t pid_ = -1;
    int exitCode_ = -1;
};

// True once some socket is bound to the UDP port, read from /proc/net/udp so
// that the check itself never holds the port (a probing bind could make the
// peer's own bind fail).
inline bool udpPortListed(uint16_t port)
{
    char needle[16];
    std::snprintf(needle, sizeof needle, ":%04X ", static_cast<unsigned>(port));
    FILE* f = std::fopen("/proc/net/udp", "r");
    if (!f) return false;
    char line[512];
    bool found = false;
    while (!found && std::fgets(line, sizeof line, f)) {
        // "  sl  local_address rem_address ..." : the first address is the local one.
        const char* local = std::strchr(line, ':');
        if (local && std::strstr(local + 1, needle) == std::strchr(local + 1, ':')) found = true;
    }
    std::fclose(f);
    return found;
}

// The sockets listening on the TCP port (several share it with
// SO_REUSEPORT), read from /proc/net/tcp for the same reason.
inline size_t tcpListenerCount(uint16_t port)
{
    FILE* f = std::fopen("/proc/net/tcp", "r");
    if (!f) return 0;
    char line[512];
    size_t count = 0;
    while (std::fgets(line, sizeof line, f)) {
        // "  sl  local_address rem_address   st ...": "0100007F:1F90 00000000:0000 0A" is a listener.
        unsigned localPort = 0, state = 0;
        if (std::sscanf(line, " %*[0-9]: %*[0-9A-Fa-f]:%x %*[0-9A-Fa-f]:%*x %x", &localPort, &state) == 2 &&
            localPort == port && state == 0x0A) {
            ++count;
        }
    }
    std::fclose(f);
    return count;
}

// True once some socket listens on the TCP port.
inline bool tcpPortListening(uint16_t port) { return tcpListenerCount(port) > 0; }

// A 127.0.0.1 port free for both UDP and TCP at the time of asking; 0 when
// none was found.
inline uint16_t freeLoopbackPort()
{
    for (int tries = 0; tries < 50; ++tries) {
        UdpSocket udp;
        if (!udp.open(false) || !udp.bind(*SocketAddress::parse("127.0.0.1", 0))) continue;
        const SocketAddress address = udp.localAddress();
        TcpSocket tcp;
        if (tcp.open(false) && tcp.bind(address)) return address.port();
    }
    return 0;
}

// A free loopback port that none of `taken` names: the ports of two lookups
// in a row may be the same one, and a peer given both fails to bind.
inline uint16_t freeLoopbackPortBesides(std::initializer_list<uint16_t> taken)
{
    for (int tries = 0; tries < 50; ++tries) {
        const uint16_t port = freeLoopbackPort();
        if (std::find(taken.begin(), taken.end(), port) == taken.end()) return port;
    }
    return 0;
}

// Runs a shell command line, bounded; true when it ended with 0.
inline bool runShell(const std::string& line, std::string* output = nullptr)
{
    PeerProcess process("velmora-shell");
    if (!process.start("/bin/sh", {"-c", line})) return false;
    const int code = process.wait(std::chrono::milliseconds(20000));
    if (output) *output = process.output();
    return code == 0;
}

// Whether this program can run a test again in namespaces of its own.
inline bool canUnshare()
{
    return geteuid() == 0 && PeerProcess::installed("/usr/bin/unshare") && PeerProcess::installed("/usr/sbin/ip");
}

// The arguments of env(1) that run this program again with only `filter` and
// the variables `assignments` ("NAME=value") set; empty when the program is
// not found. A sharded run's shard is not passed on: the case the filter
// names may fall in another shard of the same split, and the run would test
// nothing and pass.
inline std::vector<std::string> selfAgainArgs(const std::string& filter, const std::vector<std::string>& assignments)
{
    char self[4096] = {};
    if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return {};
    std::vector<std::string> args{"-u", "GTEST_SHARD_INDEX", "-u", "GTEST_TOTAL_SHARDS"};
    args.insert(args.end(), assignments.begin(), assignments.end());
    args.insert(args.end(), {self, "--gtest_filter=" + filter});
    return args;
}

// Runs this program again with only `filter`, through unshare with `flags`
// (a network namespace at least), after `prelude` (shell, run first; loopback
// is brought up before it), with `variable` set so the run knows where it is.
// Its exit code (-1 when it did not end within the bound) and its output.
inline int rerunInNamespace(const std::string& filter, const std::vector<std::string>& flags,
                            const std::string& prelude, const char* variable, std::string& output,
                            std::chrono::milliseconds bound)
{
    const std::vector<std::string> again = selfAgainArgs(filter, {std::string(variable) + "=1"});
    if (again.empty()) return -1;
    PeerProcess child("velmora-namespace");
    std::string script = "ip link set lo up && ";
    if (!prelude.empty()) script += prelude + " && ";
    script += "exec env";
    for (const std::string& arg : again) script += " '" + arg + "'";
    std::vector<std::string> args = flags;
    args.insert(args.end(), {"/bin/sh", "-c", script});
    if (!child.start("/usr/bin/unshare", std::move(args))) return -1;
    const int code = child.wait(bound);
    output = child.output();
    return code;
}

// Whether this program can run a test again with a name server of its own.
inline bool canUnshareWithNameServer()
{
    return canUnshare() && PeerProcess::installed("/usr/bin/mount");
}

// rerunInNamespace in mount and network namespaces of its own whose
// /etc/resolv.conf names 127.0.0.1 alone, so that the system resolver asks
// only the name server the test keeps there. `prelude` runs after the mount.
inline int rerunWithLoopbackNameServer(const std::string& filter, const std::string& prelude, const char* variable,
                                       std::string& output, std::chrono::milliseconds bound)
{
    PeerProcess scratch("velmora-resolv");
    const std::string conf = scratch.folder() + "/resolv.conf";
    FILE* f = std::fopen(conf.c_str(), "w");
    if (!f) return -1;
    std::fputs("nameserver 127.0.0.1\n", f);
    std::fclose(f);
    std::string script = "mount --bind '" + conf + "' /etc/resolv.conf";
    if (!prelude.empty()) script += " && " + prelude;
    return rerunInNamespace(filter, {"--mount", "--net", "--propagation", "private"}, script, variable, output,
                            bound);
}

}  // namespace qvsip::test
