#include "sip/Resolver.h"

#include <algorithm>

#include "foundation/Logger.h"
#include "foundation/SipParam.h"
#include "foundation/SocketStartup.h"
#include "foundation/TextUtil.h"
#include "sip/DnsClient.h"

namespace qvsip {
namespace {

void logResolver(LogLevel level, const std::string& message) {
    Logger& logger = Logger::instance();
    if (logger.shouldLog(level)) logger.write(level, "Resolver", message);
}

// Only a matched pair: dropping the last character of "[::1" would leave
// "::", a valid address the URI never named.
std::string withoutBrackets(const std::string& host) {
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

uint16_t defaultPort(TransportKind kind) { return kind == TransportKind::TLS ? 5061 : 5060; }

std::optional<TransportKind> naptrTransport(const std::string& services) {
    if (iequals(services, "SIP+D2U")) return TransportKind::UDP;
    if (iequals(services, "SIP+D2T")) return TransportKind::TCP;
    if (iequals(services, "SIPS+D2T")) return TransportKind::TLS;
    return std::nullopt;
}

}  // namespace

const char* srvPrefix(TransportKind kind) {
    switch (kind) {
        case TransportKind::TCP: return "_sip._tcp.";
        case TransportKind::TLS: return "_sips._tcp.";
        default: return "_sip._udp.";
    }
}

bool isIpLiteral(const std::string& host) {
    const std::string text = withoutBrackets(host);
    // parse() would take off a second pair, so "[[::1]]" must be refused here.
    if (text.empty() || text.front() == '[') return false;
    return SocketAddress::parse(text, 0).has_value();
}

Resolver::Resolver(std::shared_ptr<DnsClient> dns, std::vector<TransportKind> transports,
                   std::optional<AddressFamily> socketFamily)
    : dns_(std::move(dns)), transports_(std::move(transports)), socketFamily_(socketFamily) {}

bool Resolver::running(TransportKind kind) const {
    return std::find(transports_.begin(), transports_.end(), kind) != transports_.end();
}

TransportKind Resolver::defaultTransport(std::optional<TransportKind> forced) const {
    if (forced) return *forced;
    if (running(TransportKind::UDP)) return TransportKind::UDP;
    if (!transports_.empty()) return transports_.front();
    return TransportKind::UDP;
}

std::vector<SipTarget> Resolver::resolve(const SipUri& uri) const {
    const bool sips = iequals(uri.scheme, "sips");
    std::string host = uri.host;
    if (auto maddr = findParam(uri.params, "maddr"); maddr && !maddr->empty()) host = *maddr;
    const std::string targetHost = withoutBrackets(host);

    std::optional<TransportKind> forced;
    if (hasParam(uri.params, "transport")) {
        const std::string value = findParam(uri.params, "transport").value_or("");
        forced = parseTransport(value);
        if (!forced) {
            logResolver(LogLevel::Warn, "unsupported transport parameter " + value);
            return {};
        }
        if (sips && *forced == TransportKind::TCP) forced = TransportKind::TLS;
    } else if (sips) {
        forced = TransportKind::TLS;
    }
    if (forced && !running(*forced)) {
        logResolver(LogLevel::Warn, std::string("transport ") + toString(*forced) + " required by " + uri.toString() +
                                " is not enabled");
        return {};
    }

    if (isIpLiteral(host) || uri.port != 0) {
        const TransportKind transport = defaultTransport(forced);
        const uint16_t port = uri.port != 0 ? uri.port : defaultPort(transport);
        return hostTargets(host, port, transport, targetHost);
    }

    std::vector<SipTarget> targets;
    bool allAnswered = true;
    bool srvFound = false;
    // Without a server to ask, or for a name DNS cannot hold, only the system
    // resolver can know the host.
    if (dns_ && isValidDnsName(host) && !dns_->nameservers().empty()) {
        if (forced) {
            allAnswered = srvTargets(srvPrefix(*forced) + host, *forced, targetHost, targets, srvFound);
        } else {
            for (const DnsNaptrRecord& record : dns_->naptr(host)) {
                if (!iequals(record.flags, "s")) continue;
                const auto transport = naptrTransport(record.services);
                if (!transport || !running(*transport)) continue;
                allAnswered = srvTargets(record.replacement, *transport, targetHost, targets, srvFound) && allAnswered;
            }
            if (targets.empty()) {
                for (TransportKind transport : transports_) {
                    allAnswered = srvTargets(srvPrefix(transport) + host, transport, targetHost, targets, srvFound) &&
                                  allAnswered;
                }
            }
        }
    }
    if (targets.empty() && !allAnswered) {
        // The domain's address is often a web server: a call or REGISTER sent
        // there fails in ways that hide that DNS did not answer.
        logResolver(LogLevel::Warn, "no answer to the SRV lookup of " + host + "; not falling back to its address");
        return {};
    }
    if (targets.empty() && srvFound) {
        // The records say where the service is; the domain's address is not it.
        logResolver(LogLevel::Warn, "no usable address for the SRV targets of " + host +
                                        "; not falling back to its address");
        return {};
    }
    if (targets.empty()) {
        const TransportKind transport = defaultTransport(forced);
        targets = hostTargets(host, defaultPort(transport), transport, targetHost);
    }

    if (Logger::instance().shouldLog(LogLevel::Debug)) {
        std::string line = uri.toString() + " -> " + std::to_string(targets.size()) + " target(s)";
        if (!targets.empty()) line += ", first " + targets.front().toString();
        logResolver(LogLevel::Debug, line);
    }
    return targets;
}

bool Resolver::srvTargets(const std::string& srvName, TransportKind transport, const std::string& uriHost,
                          std::vector<SipTarget>& out, bool& found) const {
    std::optional<DnsResponse> response = dns_->query(srvName, kDnsTypeSrv);
    if (!response) return false;
    const std::vector<DnsSrvRecord> records = orderSrvRecords(std::move(response->srv));
    if (!records.empty()) found = true;
    for (const DnsSrvRecord& record : records) {
        auto found = hostTargets(record.target, record.port, transport, uriHost);
        out.insert(out.end(), found.begin(), found.end());
    }
    return true;
}

std::vector<SipTarget> Resolver::hostTargets(const std::string& host, uint16_t port, TransportKind transport,
                                             const std::string& uriHost) const {
    const std::string name = withoutBrackets(host);
    ensureWinsock();
    // Every address of the host is a server to fail over to (RFC 3263
    // section 4.3), in the order the system resolver gives them.
    std::vector<SocketAddress> addresses;
    if (std::optional<SocketAddress> numeric = SocketAddress::parse(name, port)) {
        addresses.push_back(*numeric);
    } else {
        addresses = SocketAddress::resolveAll(name, port, socketFamily_);
    }
    std::vector<SipTarget> targets;
    for (const SocketAddress& address : addresses) {
        if (socketFamily_ && address.isIpv6() != (*socketFamily_ == AddressFamily::Ipv6)) continue;
        SipTarget target;
        target.transport = transport;
        target.address = address;
        target.host = uriHost;
        targets.push_back(std::move(target));
    }
    return targets;
}

}  // namespace qvsip
