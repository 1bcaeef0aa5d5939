#include "ua/UserAgentImpl.h"

#include "sip/DnsClient.h"

#include <algorithm>
#include <chrono>
#include <string_view>

#include "foundation/NameAddr.h"
#include "foundation/NetworkInterface.h"
#include "foundation/Random.h"
#include "foundation/SipParam.h"
#include "foundation/TextUtil.h"
#include "sip/Places.h"
#include "sip/Resolver.h"
#include "sip/SipTransport.h"
#include "ua/call/Call.h"
#include "ua/messaging/Subscription.h"

namespace qvsip {

namespace {

constexpr uint16_t kSipPort = 5060;
constexpr uint16_t kSipsPort = 5061;

// A port text; 0 when it is not a decimal number of a port. A number past
// 65535 names no port rather than some other one.
uint16_t portOf(std::string_view text) {
    const std::optional<uint32_t> value = toUInt32(text);
    return value && *value <= 0xFFFF ? static_cast<uint16_t>(*value) : 0;
}

std::string withoutBrackets(const std::string& host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

const char* transportParamValue(TransportKind kind) {
    switch (kind) {
        case TransportKind::TCP: return "tcp";
        case TransportKind::TLS: return "tls";
        default: return "udp";
    }
}

bool isStream(TransportKind kind) { return kind == TransportKind::TCP || kind == TransportKind::TLS; }

bool isAlphanumeric(unsigned char byte) {
    return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9');
}

bool isHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Every byte but alphanumerics and those of `kept` as %XX; with
// `keepEscapes`, a '%' followed by two hex digits stays too.
std::string escapeExcept(std::string_view value, std::string_view kept, bool keepEscapes) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    for (size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        const auto byte = static_cast<unsigned char>(c);
        const bool escape = c == '%' && keepEscapes && i + 2 < value.size() && isHexDigit(value[i + 1]) &&
                            isHexDigit(value[i + 2]);
        if (isAlphanumeric(byte) || kept.find(c) != std::string_view::npos || escape) {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(kHex[byte >> 4]);
            out.push_back(kHex[byte & 0x0F]);
        }
    }
    return out;
}

}  // namespace

std::pair<std::string, uint16_t> splitHostPort(const std::string& text) {
    if (!text.empty() && text.front() == '[') {
        const size_t close = text.find(']');
        if (close == std::string::npos) return {text, 0};
        std::string host = text.substr(0, close + 1);
        if (close + 1 < text.size() && text[close + 1] == ':') {
            return {std::move(host), portOf(std::string_view(text).substr(close + 2))};
        }
        return {std::move(host), 0};
    }
    const size_t colon = text.find(':');
    if (colon == std::string::npos) return {text, 0};
    return {text.substr(0, colon), portOf(std::string_view(text).substr(colon + 1))};
}

std::string escapeUriParam(const std::string& value) { return escapeExcept(value, "-_.!~*'()[]/:&+$", false); }

std::string escapeUriUser(std::string_view user) {
    // unreserved marks, then user-unreserved (RFC 3261 section 25.1).
    return escapeExcept(user, "-_.!~*'()&=+$,;?/", true);
}

SipUri UserAgent::Impl::outboundUri(const Line& line, const SipUri& target) const {
    SipUri uri;
    if (!line.config.proxy.empty()) {
        auto [host, port] = splitHostPort(line.config.proxy);
        uri = SipUri("", host, port);
        uri.params.push_back(SipParam{"lr", std::nullopt});
    } else {
        uri = target;
        uri.headers.clear();
    }
    if (line.config.transport && !hasParam(uri.params, "transport")) {
        uri.params.push_back(SipParam{"transport", std::string(transportParamValue(*line.config.transport))});
    }
    return uri;
}

void UserAgent::Impl::resolveAsync(const SipUri& uri, std::function<void(std::vector<SipTarget>)> completion) {
    auto found = std::make_shared<std::vector<SipTarget>>();
    // The worker reads the resolver of this run: a new one is made only by the
    // next start, after the shutdown has joined every worker.
    const Resolver* locator = resolver.get();
    runAsync(
        [locator, uri, found] {
            if (locator) *found = locator->resolve(uri);
        },
        [this, found, completion = std::move(completion)] {
            serverHoldOff.order(*found, std::chrono::steady_clock::now());
            completion(*found);
        });
}

void UserAgent::Impl::noteServerOutcome(const SipTarget& server, const SipMessage* response) {
    if (response && response->statusCode != 503) {
        serverHoldOff.answered(server);
        return;
    }
    const std::chrono::seconds held =
        serverHoldOff.failed(server, std::chrono::steady_clock::now(), retryAfterSeconds(response));
    logUa(LogLevel::Info, "server " + server.toString() + (response ? " answered 503" : " did not answer") +
                              "; new requests try it last for " + std::to_string(held.count()) + " s");
}

void UserAgent::Impl::runAsync(std::function<void()> job, std::function<void()> completion) {
    // Its completion could never run: the next start begins another run.
    if (!started.load()) return;
    std::weak_ptr<Impl> weak = weak_from_this();
    // The loop outlives the pool's workers (the pool is a later member and is
    // joined first), so a worker may post to it by address without holding
    // the core.
    EventLoop* eventLoop = &loop;
    taskPool->post([weak, eventLoop, job = std::move(job), completion = inRun(std::move(completion))]() mutable {
        if (weak.expired()) return;
        job();
        if (weak.expired()) return;
        eventLoop->post(std::move(completion));
    });
}

SipTarget UserAgent::Impl::dialogTarget(int lineId, const SipUri& remoteTarget, const std::vector<std::string>& routeSet,
                                        const SipTarget& fallback) {
    const Line* line = findLine(lineId);
    if (line && !line->config.proxy.empty()) return fallback;

    SipUri uri = remoteTarget;
    if (!routeSet.empty()) {
        if (std::optional<NameAddr> route = NameAddr::parse(routeSet.front())) uri = route->uri;
    }
    if (!isIpLiteral(uri.host)) return fallback;

    TransportKind kind = fallback.transport;
    if (std::optional<TransportKind> named = parseTransport(uri.transportParam())) {
        kind = *named;
    } else if (uri.scheme == "sips") {
        kind = TransportKind::TLS;
    }
    const uint16_t port = uri.port != 0 ? uri.port : (kind == TransportKind::TLS ? kSipsPort : kSipPort);
    const std::optional<SocketAddress> address = SocketAddress::parse(withoutBrackets(uri.host), port);
    if (!address || !transports.get(kind)) return fallback;

    SipTarget target;
    target.transport = kind;
    target.address = *address;
    target.connectionId = isStream(kind) && kind == fallback.transport ? fallback.connectionId : 0;
    target.host = fallback.host;
    return target;
}

namespace {

// Whether an address the line knows as its servers' is `same`: the domain or
// outbound proxy given as an address, or an address the registrar or the
// line's named servers resolved to (a Record-Route of the provider's proxy
// names it so).
template <typename Same>
bool anyServerAddress(const UserAgent::Impl::Line& line, uint16_t defaultPort, Same same) {
    for (const std::string* server : {&line.config.domain, &line.config.proxy}) {
        const auto [host, port] = splitHostPort(*server);
        if (server->empty() || !isIpLiteral(host)) continue;
        const std::optional<SocketAddress> address =
            SocketAddress::parse(withoutBrackets(host), port != 0 ? port : defaultPort);
        if (address && same(*address)) return true;
    }
    if (!line.registeredTarget.address.empty() && same(line.registeredTarget.address)) return true;
    const auto at = [&](const SipTarget& target) { return !target.address.empty() && same(target.address); };
    if (std::chrono::steady_clock::now() < line.serversUntil && std::ranges::any_of(line.serverTargets, at)) return true;
    return std::ranges::any_of(line.targets, at);
}

// Whether the address is one of the account's servers.
bool isServerAddress(const UserAgent::Impl::Line& line, const SocketAddress& address, uint16_t defaultPort) {
    if (address.empty()) return false;
    return anyServerAddress(line, defaultPort, [&](const SocketAddress& server) { return server == address; });
}

}  // namespace

bool UserAgent::Impl::throughOwnServer(const Line& line, const SipMessage& request, const SipTarget& hop,
                                       const DialogOrigin* dialog) const {
    if (dialog) {
        // A dialog's request goes where its hop says, whatever names its
        // Route or Request-URI carry (dialogTarget): a peer that opened the
        // dialog may name the account's domain and still take the request.
        const uint16_t defaultPort = hop.transport == TransportKind::TLS ? kSipsPort : kSipPort;
        if (isServerAddress(line, hop.address, defaultPort)) return true;
        return dialog->ownServer && !hop.address.empty() && hop.address == dialog->firstHop.address;
    }
    // Every request of the line outside a dialog goes to its outbound proxy.
    if (!line.config.proxy.empty()) return true;
    if (line.config.domain.empty()) return false;
    SipUri first = request.requestUri;
    if (const std::vector<NameAddr> routes = request.routes(); !routes.empty()) first = routes.front().uri;
    const auto [domainHost, domainPort] = splitHostPort(line.config.domain);
    if (!isIpLiteral(first.host)) {
        // A name leads where its owner's DNS says, whatever the port.
        return !isIpLiteral(domainHost) && iequals(first.host, domainHost);
    }
    const uint16_t defaultPort = first.scheme == "sips" ? kSipsPort : kSipPort;
    const std::optional<SocketAddress> address =
        SocketAddress::parse(withoutBrackets(first.host), first.port != 0 ? first.port : defaultPort);
    return address && isServerAddress(line, *address, defaultPort);
}

bool UserAgent::Impl::fromOwnServer(const Line& line, const SipTarget& source) const {
    if (source.address.empty()) return false;
    const std::string host = source.address.ipString();
    return anyServerAddress(line, kSipPort,
                            [&](const SocketAddress& server) { return server.ipString() == host; });
}

Sender UserAgent::Impl::senderOf(const SipTarget& source) const {
    const auto hasServers = [](const auto& entry) {
        return !entry.second.config.domain.empty() || !entry.second.config.proxy.empty();
    };
    if (std::ranges::none_of(lines, hasServers)) return Sender::Peer;
    const auto ownServer = [&](const auto& entry) { return fromOwnServer(entry.second, source); };
    return std::ranges::any_of(lines, ownServer) ? Sender::OwnServer : Sender::Stranger;
}

SipTarget UserAgent::Impl::refreshedTarget(int lineId, const SipUri& remoteTarget,
                                           const std::vector<std::string>& routeSet, const SipTarget& fallback,
                                           const SipTarget& previous) {
    SipTarget hop = dialogTarget(lineId, remoteTarget, routeSet, fallback);
    const bool stayed = hop.transport == previous.transport && hop.address == previous.address;
    // The fallback's connection leads where the fallback does; a dialog's
    // first hop may use it only while the hop stays where it was (a peer
    // behind NAT whose Contact is unreachable reuses its connection). A hop
    // that moved off it does not take it back by staying at its new address.
    const bool onFallbackConnection = previous.address.empty() || (stayed && previous.connectionId != 0);
    if (!onFallbackConnection && hop.address != fallback.address) hop.connectionId = 0;
    return hop;
}

uint16_t UserAgent::Impl::localPort(TransportKind kind) const {
    const SipTransport* transport = transports.get(kind);
    return transport ? transport->localAddress().port() : 0;
}

std::string UserAgent::Impl::localHost(const SocketAddress& peer) const {
    if (!config.publicAddress.empty()) return config.publicAddress;
    return sourceHost(peer);
}

std::string UserAgent::Impl::sourceHost(const SocketAddress& peer) const {
    if (const std::optional<SocketAddress> bind = SocketAddress::parse(config.bindAddress, 0)) {
        if (*bind != SocketAddress::any(bind->isIpv6(), 0)) return bind->hostString();
    }
    if (!peer.empty()) {
        if (const std::optional<SocketAddress> local = localAddressToward(peer)) return local->hostString();
    }
    return "127.0.0.1";
}

std::string UserAgent::Impl::viaValue(const SipTarget& target) const {
    return std::string("SIP/2.0/") + toString(target.transport) + " " + localHost(target.address) + ":" +
           std::to_string(localPort(target.transport)) + ";branch=" + newBranch() + ";rport";
}

SipMessage UserAgent::Impl::newRequest(const std::string& method, const SipUri& requestUri,
                                       const SipTarget& target) const {
    SipMessage request = SipMessage::makeRequest(method, requestUri);
    request.addHeader("Via", viaValue(target));
    request.addHeader("Max-Forwards", "70");
    return request;
}

SipMessage UserAgent::Impl::newLineRequest(const std::string& method, const SipUri& requestUri,
                                           const SipTarget& target, const Line& line, const SipUri& from,
                                           const std::string& fromTag, const SipUri& to, const std::string& callId,
                                           uint32_t cseq) const {
    SipMessage request = newRequest(method, requestUri, target);
    if (!line.config.proxy.empty()) request.addHeader("Route", "<" + outboundUri(line, requestUri).toString() + ">");
    NameAddr fromAddr;
    fromAddr.displayName = line.config.displayName;
    fromAddr.uri = from;
    fromAddr.params.emplace_back("tag", fromTag);
    request.addHeader("From", fromAddr.toString());
    NameAddr toAddr;
    toAddr.uri = to;
    request.addHeader("To", toAddr.toString());
    request.addHeader("Call-ID", callId);
    request.addHeader("CSeq", std::to_string(cseq) + " " + method);
    return request;
}

std::string UserAgent::Impl::contactUri(const std::string& user, const SipTarget& target) const {
    SipUri uri(user, localHost(target.address), localPort(target.transport));
    if (isStream(target.transport)) {
        uri.params.push_back(SipParam{"transport", std::string(transportParamValue(target.transport))});
    }
    std::string value = "<";
    value += uri.toString();
    value += '>';
    return value;
}

std::optional<SipUri> UserAgent::Impl::targetUri(const Line& line, const std::string& text) {
    std::optional<SipUri> uri;
    if (istartsWith(text, "sip:") || istartsWith(text, "sips:")) {
        uri = SipUri::parse(text);
    } else if (text.find('@') != std::string::npos) {
        uri = SipUri::parse("sip:" + text);
    } else {
        if (line.config.domain.empty()) return std::nullopt;
        const SipUri record = lineUri(line);
        uri = SipUri(text, record.host, record.port);
    }
    if (uri) {
        uri->headers.clear();
        // What the user typed or pasted becomes the user part as it must be written.
        uri->user = escapeUriUser(uri->user);
    }
    return uri;
}

std::shared_ptr<DnsClient> UserAgent::Impl::makeDnsClient(const UserAgentConfig& config) {
    DnsClient::Config dnsConfig;
    dnsConfig.timeoutMs = 1500;
    dnsConfig.attempts = 2;
    dnsConfig.tcpFallback = true;
    dnsConfig.cacheEnabled = true;
    for (const std::string& entry : config.dnsServers) {
        auto [host, port] = splitHostPort(entry);
        const std::optional<SocketAddress> server =
            SocketAddress::parse(withoutBrackets(host), port == 0 ? kDnsPort : port);
        if (server) dnsConfig.nameservers.push_back(*server);
    }
    return std::make_shared<DnsClient>(std::move(dnsConfig));
}

std::vector<TransportKind> UserAgent::Impl::enabledTransports() const { return transports.kinds(); }

void UserAgent::Impl::notifyCallUpdated(const Call& call) {
    // A copy: the listener may replace itself from inside the call.
    const std::shared_ptr<UserAgentListener> current = listener;
    if (current) current->onCallUpdated(makeCallInfo(call));
}

}  // namespace qvsip
