#include "sip/DnsClient.h"

#include <algorithm>
#include <random>

#include "foundation/Logger.h"
#include "foundation/Random.h"
#include "foundation/RandomBytes.h"
#include "foundation/TcpSocket.h"
#include "foundation/TextUtil.h"
#include "foundation/UdpSocket.h"

namespace qvsip {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kUdpBufferSize = 4096;

std::mutex& overrideMutex() {
    static std::mutex mutex;
    return mutex;
}

std::vector<SocketAddress>& overrideList() {
    static std::vector<SocketAddress> list;
    return list;
}

void log(LogLevel level, const std::string& message) {
    Logger& logger = Logger::instance();
    if (logger.shouldLog(level)) logger.write(level, "DNS", message);
}

std::mt19937& srvGenerator() {
    thread_local std::mt19937 generator(random32());
    return generator;
}

// The query id is what stops an off-path forger (RFC 5452 section 4.3); it
// comes from the system's cryptographic generator, not a predictable one.
uint16_t newQueryId() {
    uint8_t bytes[2];
    randomBytes(bytes, sizeof bytes);
    return static_cast<uint16_t>((bytes[0] << 8) | bytes[1]);
}

}  // namespace

DnsClient::DnsClient() : DnsClient(Config{}) {}

DnsClient::DnsClient(Config config) : config_(std::move(config)) {
    if (config_.attempts < 1) config_.attempts = 1;
    if (config_.timeoutMs < 1) config_.timeoutMs = 1500;
}

void appendNameserver(std::vector<SocketAddress>& list, SocketAddress address) {
    if (address.empty()) return;
    address.setPort(53);
    if (istartsWith(address.ipString(), "fec0:")) return;
    if (std::find(list.begin(), list.end(), address) != list.end()) return;
    list.push_back(address);
}

std::vector<SocketAddress> DnsClient::nameserversFromResolvConf(std::string_view text) {
    std::vector<SocketAddress> list;
    for (std::string_view line : split(text, '\n')) {
        line = trim(line);
        const size_t comment = line.find_first_of("#;");
        if (comment != std::string_view::npos) line = trim(line.substr(0, comment));
        if (!line.starts_with("nameserver")) continue;
        line.remove_prefix(10);
        if (line.empty() || (line.front() != ' ' && line.front() != '\t')) continue;
        line = trim(line);
        const size_t end = line.find_first_of(" \t");
        if (end != std::string_view::npos) line = line.substr(0, end);
        // A scoped address (fe80::1%eth0) cannot be parsed and is left out.
        if (auto address = SocketAddress::parse(std::string(line), 53)) appendNameserver(list, *address);
    }
    return list;
}

void DnsClient::setNameserverOverride(std::vector<SocketAddress> servers) {
    for (auto& server : servers) {
        if (server.port() == 0) server.setPort(53);
    }
    std::lock_guard lock(overrideMutex());
    overrideList() = std::move(servers);
}

std::vector<SocketAddress> DnsClient::systemNameservers() {
    {
        std::lock_guard lock(overrideMutex());
        if (!overrideList().empty()) return overrideList();
    }
    return platformNameservers();
}

std::vector<SocketAddress> DnsClient::nameservers() const {
    if (!config_.nameservers.empty()) return config_.nameservers;
    return systemNameservers();
}

std::chrono::seconds dnsCacheLifetime(const DnsResponse& response) {
    long long seconds;
    if (response.rcode == 3 || (response.srv.empty() && response.naptr.empty() && response.addresses.empty()))
        seconds = 60;
    else
        seconds = std::max<long long>(response.minTtl, 1);
    return std::chrono::seconds(std::min<long long>(seconds, 3600));
}

void DnsClient::store(const std::pair<std::string, uint16_t>& key, const DnsResponse& response) {
    const auto now = Clock::now();
    std::lock_guard lock(mutex_);
    if (cache_.size() >= kMaxCacheEntries && cache_.find(key) == cache_.end()) {
        std::erase_if(cache_, [now](const auto& entry) { return entry.second.expires <= now; });
        if (cache_.size() >= kMaxCacheEntries) {
            auto soonest = std::min_element(cache_.begin(), cache_.end(), [](const auto& a, const auto& b) {
                return a.second.expires < b.second.expires;
            });
            cache_.erase(soonest);
        }
    }
    cache_[key] = CacheEntry{response, now + dnsCacheLifetime(response)};
}

std::optional<DnsResponse> DnsClient::query(const std::string& name, uint16_t type) {
    std::string lookupName = toLower(name);
    if (!lookupName.empty() && lookupName.back() == '.') lookupName.pop_back();
    // A name outside RFC 1035's syntax or limits is never sent: it can only
    // come from a bad URI or a bad record.
    if (lookupName.empty() || lookupName.back() == '.' || !isValidDnsName(lookupName)) return std::nullopt;
    const auto key = std::make_pair(lookupName, type);

    if (config_.cacheEnabled) {
        std::lock_guard lock(mutex_);
        auto it = cache_.find(key);
        if (it != cache_.end()) {
            if (Clock::now() < it->second.expires) return it->second.response;
            cache_.erase(it);
        }
    }

    const std::vector<SocketAddress> servers = inAskingOrder(nameservers());
    if (servers.empty()) {
        log(LogLevel::Debug, "no nameservers known; skipping " + lookupName);
        return std::nullopt;
    }

    std::optional<DnsResponse> accepted;
    for (int attempt = 0; attempt < config_.attempts && !accepted; ++attempt) {
        for (const SocketAddress& server : servers) {
            auto response = exchange(server, lookupName, type);
            noteSilent(server, !response);
            if (response && (response->rcode == 0 || response->rcode == 3)) {
                accepted = std::move(response);
                break;
            }
        }
    }
    if (!accepted) {
        log(LogLevel::Warn, "no answer for " + lookupName + " type " + std::to_string(type));
        return std::nullopt;
    }
    if (config_.cacheEnabled) store(key, *accepted);
    return accepted;
}

std::vector<SocketAddress> DnsClient::inAskingOrder(std::vector<SocketAddress> servers) {
    const auto now = Clock::now();
    std::lock_guard lock(mutex_);
    std::erase_if(silentUntil_, [now](const auto& entry) { return entry.second <= now; });
    std::stable_partition(servers.begin(), servers.end(), [this](const SocketAddress& server) {
        return silentUntil_.find(server.toString()) == silentUntil_.end();
    });
    return servers;
}

void DnsClient::noteSilent(const SocketAddress& server, bool silent) {
    std::lock_guard lock(mutex_);
    if (!silent) {
        silentUntil_.erase(server.toString());
        return;
    }
    // Entries leave when their time is up: the map holds no more than the
    // servers asked in that time.
    silentUntil_[server.toString()] = Clock::now() + std::chrono::milliseconds(config_.silentServerHoldOffMs);
}

std::vector<DnsNaptrRecord> DnsClient::naptr(const std::string& name) {
    auto response = query(name, kDnsTypeNaptr);
    if (!response) return {};
    std::vector<DnsNaptrRecord> records = std::move(response->naptr);
    std::stable_sort(records.begin(), records.end(), [](const DnsNaptrRecord& a, const DnsNaptrRecord& b) {
        return a.order != b.order ? a.order < b.order : a.preference < b.preference;
    });
    return records;
}

std::vector<DnsSrvRecord> DnsClient::srv(const std::string& name) {
    auto response = query(name, kDnsTypeSrv);
    if (!response) return {};
    return orderSrvRecords(std::move(response->srv));
}

void DnsClient::clearCache() {
    std::lock_guard lock(mutex_);
    cache_.clear();
}

size_t DnsClient::cacheSize() {
    std::lock_guard lock(mutex_);
    return cache_.size();
}

std::optional<DnsResponse> DnsClient::exchange(const SocketAddress& server, const std::string& name, uint16_t type) {
    const uint16_t id = newQueryId();
    const std::vector<uint8_t> message = buildDnsQuery(id, name, type);

    UdpSocket udp;
    if (!udp.open(server.isIpv6())) return std::nullopt;
    if (!udp.sendTo(message.data(), message.size(), server)) return std::nullopt;

    std::optional<DnsResponse> response;
    std::vector<uint8_t> buffer(kUdpBufferSize);
    const auto deadline = Clock::now() + std::chrono::milliseconds(config_.timeoutMs);
    while (!response) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left < 1) return std::nullopt;
        SocketAddress from;
        const int n = udp.recvFrom(buffer.data(), buffer.size(), from, static_cast<int>(left));
        if (n < 0) return std::nullopt;
        if (n == 0 || !(from == server)) continue;
        // Id, question and sender must all match (RFC 5452 section 9.1).
        response = parseDnsResponse(buffer.data(), static_cast<size_t>(n), id, name, type);
    }
    udp.close();
    if (!response->truncated || !config_.tcpFallback) return response;

    // RFC 1035 section 4.2.2: the same message behind a two-byte length.
    TcpSocket tcp;
    if (!tcp.open(server.isIpv6()) || !tcp.connect(server, config_.timeoutMs)) return std::nullopt;
    std::vector<uint8_t> framed;
    framed.reserve(message.size() + 2);
    framed.push_back(static_cast<uint8_t>(message.size() >> 8));
    framed.push_back(static_cast<uint8_t>(message.size()));
    framed.insert(framed.end(), message.begin(), message.end());
    if (!tcp.sendAll(framed.data(), framed.size(), config_.timeoutMs)) return std::nullopt;
    uint8_t lengthBytes[2];
    if (!tcp.recvAll(lengthBytes, 2, config_.timeoutMs)) return std::nullopt;
    const size_t length = (size_t(lengthBytes[0]) << 8) | lengthBytes[1];
    std::vector<uint8_t> body(length);
    if (!tcp.recvAll(body.data(), length, config_.timeoutMs)) return std::nullopt;
    return parseDnsResponse(body.data(), body.size(), id, name, type);
}

std::vector<DnsSrvRecord> orderSrvRecords(std::vector<DnsSrvRecord> records) {
    std::erase_if(records, [](const DnsSrvRecord& r) { return r.target.empty() || r.target == "."; });
    std::stable_sort(records.begin(), records.end(),
                     [](const DnsSrvRecord& a, const DnsSrvRecord& b) { return a.priority < b.priority; });
    std::vector<DnsSrvRecord> ordered;
    ordered.reserve(records.size());
    auto runStart = records.begin();
    while (runStart != records.end()) {
        auto runEnd = std::find_if(runStart, records.end(),
                                   [&](const DnsSrvRecord& r) { return r.priority != runStart->priority; });
        std::vector<DnsSrvRecord> run(runStart, runEnd);
        std::stable_sort(run.begin(), run.end(),
                         [](const DnsSrvRecord& a, const DnsSrvRecord& b) { return a.weight < b.weight; });
        while (!run.empty()) {
            uint32_t sum = 0;
            for (const auto& r : run) sum += r.weight;
            uint32_t draw = 0;
            if (sum > 0) draw = std::uniform_int_distribution<uint32_t>(0, sum)(srvGenerator());
            uint32_t running = 0;
            size_t chosen = run.size() - 1;
            for (size_t i = 0; i < run.size(); ++i) {
                running += run[i].weight;
                if (running >= draw) {
                    chosen = i;
                    break;
                }
            }
            ordered.push_back(std::move(run[chosen]));
            run.erase(run.begin() + static_cast<std::ptrdiff_t>(chosen));
        }
        runStart = runEnd;
    }
    return ordered;
}

}  // namespace qvsip
