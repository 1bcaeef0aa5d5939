#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/SocketAddress.h"
#include "sip/DnsMessage.h"

namespace qvsip {

inline constexpr uint16_t kDnsPort = 53;

// The SIP stack's blocking DNS stub client: NAPTR and SRV questions over UDP
// to recursive servers, a truncated answer asked again over TCP, answers
// cached for their TTL, SRV records in RFC 2782 order, servers that went
// silent asked last for a while.
// Thread: any; every call blocks (run it on a TaskPool worker, never on the
// EventLoop). The mutex guards the cache and the silent servers and is never
// held during network traffic.
// Owner: shared (std::make_shared) by the user agent and its Resolver;
// destroying it releases the cache and never blocks.
class DnsClient {
public:
    struct Config {
        // Servers to ask, in order; empty means the override list, else the
        // system's servers.
        std::vector<SocketAddress> nameservers;
        int timeoutMs = 1500;
        int attempts = 2;
        bool tcpFallback = true;
        bool cacheEnabled = true;
        // A server that gave no answer is asked after the others for this
        // long, so a dead first server does not cost a time-out per question.
        int silentServerHoldOffMs = 300000;
    };

    struct CacheEntry {
        DnsResponse response;
        std::chrono::steady_clock::time_point expires;
    };

    // The cache holds at most this many answers; a full cache first drops
    // what has expired, then the entry that would expire soonest.
    static constexpr size_t kMaxCacheEntries = 1024;

    DnsClient();
    explicit DnsClient(Config config);
    DnsClient(const DnsClient&) = delete;
    DnsClient& operator=(const DnsClient&) = delete;

    // One question, from the cache or the network; empty when no server gave
    // an acceptable answer (RCODE 0 or 3) or the name is not a valid DNS name.
    // Servers are asked in their order, those silent of late last.
    std::optional<DnsResponse> query(const std::string& name, uint16_t type);
    // NAPTR records sorted by order, then preference.
    std::vector<DnsNaptrRecord> naptr(const std::string& name);
    // SRV records in RFC 2782 order, "." targets removed.
    std::vector<DnsSrvRecord> srv(const std::string& name);
    void clearCache();
    size_t cacheSize();

    // Replaces the process-wide server list used when a client has none
    // configured; port 0 becomes 53.
    static void setNameserverOverride(std::vector<SocketAddress> servers);

    // The configured servers, else systemNameservers(); read anew every time.
    std::vector<SocketAddress> nameservers() const;
    // The override list when set, else the platform's servers: the adapters'
    // on Windows, /etc/resolv.conf's nameserver lines on POSIX.
    static std::vector<SocketAddress> systemNameservers();
    // The nameserver lines of a resolv.conf text, with the same filters as the
    // adapters' servers: port 53, no fec0: site-local defaults, no duplicates.
    static std::vector<SocketAddress> nameserversFromResolvConf(std::string_view text);

    // One question to one server: UDP, then TCP when truncated.
    std::optional<DnsResponse> exchange(const SocketAddress& server, const std::string& name, uint16_t type);

    const Config& config() const { return config_; }

private:
    static std::vector<SocketAddress> platformNameservers();
    void store(const std::pair<std::string, uint16_t>& key, const DnsResponse& response);
    // The servers with those that did not answer lately moved to the end.
    std::vector<SocketAddress> inAskingOrder(std::vector<SocketAddress> servers);
    void noteSilent(const SocketAddress& server, bool silent);

    Config config_;
    std::mutex mutex_;
    std::map<std::pair<std::string, uint16_t>, CacheEntry> cache_;
    // Server text -> until when it is asked last; at most one entry per
    // server of the list.
    std::map<std::string, std::chrono::steady_clock::time_point> silentUntil_;
};

// How long an answer stays cached: 60 s for a name error or an answer without
// SRV, NAPTR or address records; otherwise its minTtl, at least 1 s; never
// more than 3600 s.
std::chrono::seconds dnsCacheLifetime(const DnsResponse& response);

// RFC 2782: drops "." targets, sorts by priority and, within a priority,
// draws by weight (zero weights first, taken only when the draw is 0).
std::vector<DnsSrvRecord> orderSrvRecords(std::vector<DnsSrvRecord> records);

// Adds a DNS server address unless it is empty, a fec0: site-local default
// or already listed; the port becomes 53.
void appendNameserver(std::vector<SocketAddress>& list, SocketAddress address);

}  // namespace qvsip
