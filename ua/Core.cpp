#include "ua/UserAgentImpl.h"

#include "sip/DnsClient.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "foundation/Logger.h"
#include "foundation/NetworkInterface.h"
#include "sip/StreamTransport.h"
#include "sip/UdpTransport.h"
#include "ua/messaging/Outgoing.h"
#include "ua/messaging/Subscription.h"
#include "ua/presence/Watcher.h"
#include "ua/call/Call.h"

namespace qvsip {

void logUa(LogLevel level, const std::string& text) {
    Logger& log = Logger::instance();
    if (log.shouldLog(level)) log.write(level, "UA", text);
}

namespace {

// A public resolver: the local address the system would use to reach it is
// the one a line without a domain puts into its address of record. Nothing
// is sent to it.
constexpr const char* kPublicResolver = "9.9.9.9";

// How often a shutdown looks whether its requests have their answers.
constexpr std::chrono::milliseconds kClosingPoll{10};

int64_t steadyMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// One received message on its way to the loop. It counts as waiting until it
// is destroyed: after it ran, or unrun when the loop discards it.
struct ReceivedMessage {
    ReceivedMessage(std::shared_ptr<UserAgent::Impl::Inbox> box, SipMessage m, const SipTarget& s)
        : inbox(std::move(box)), message(std::move(m)), source(s) {}
    ~ReceivedMessage() { inbox->queued.fetch_sub(1, std::memory_order_relaxed); }
    ReceivedMessage(const ReceivedMessage&) = delete;
    ReceivedMessage& operator=(const ReceivedMessage&) = delete;

    std::shared_ptr<UserAgent::Impl::Inbox> inbox;
    SipMessage message;
    SipTarget source;
};

// Takes a place in the inbox; false, with a warning at most once a second,
// when it is full.
bool admit(UserAgent::Impl::Inbox& inbox) {
    if (inbox.queued.fetch_add(1, std::memory_order_relaxed) < inbox.limit) return true;
    inbox.queued.fetch_sub(1, std::memory_order_relaxed);
    const uint64_t dropped = inbox.dropped.fetch_add(1, std::memory_order_relaxed) + 1;
    const int64_t now = steadyMs();
    int64_t last = inbox.lastWarnMs.load(std::memory_order_relaxed);
    if ((last == INT64_MIN || now - last >= 1000) &&
        inbox.lastWarnMs.compare_exchange_strong(last, now, std::memory_order_relaxed)) {
        const uint64_t unreported = dropped - inbox.reported.exchange(dropped, std::memory_order_relaxed);
        logUa(LogLevel::Warn, "dropped " + std::to_string(unreported) + " received SIP message(s): " +
                                  std::to_string(inbox.limit) + " already wait for the user agent");
    }
    return false;
}

// The handlers run on transport threads. They hold the core only weakly and
// the loop by address: transports are members declared after the loop, so
// the loop outlives every transport thread. The posted task looks the core
// up again on the loop and does nothing in another run.
SipTransport::MessageHandler makeMessageHandler(UserAgent::Impl& core) {
    std::weak_ptr<UserAgent::Impl> weak = core.weak_from_this();
    EventLoop* loop = &core.loop;
    std::shared_ptr<UserAgent::Impl::Inbox> inbox = core.inbox;
    const uint64_t run = core.run;
    return [weak, loop, inbox, run](SipMessage message, const SipTarget& source) {
        if (weak.expired() || !admit(*inbox)) return;
        if (inbox->admitted) inbox->admitted();
        auto received = std::make_shared<ReceivedMessage>(inbox, std::move(message), source);
        // A loop that stopped since admit() would keep it, counted, until a
        // restart: discarded at once instead.
        loop->postWhileRunning([weak, run, received = std::move(received)] {
            std::shared_ptr<UserAgent::Impl> self = weak.lock();
            if (!self || self->run != run || !self->transactions) return;
            self->transactions->onMessage(received->message, received->source);
        });
    };
}

SipTransport::FailureHandler makeFailureHandler(UserAgent::Impl& core) {
    std::weak_ptr<UserAgent::Impl> weak = core.weak_from_this();
    EventLoop* loop = &core.loop;
    const uint64_t run = core.run;
    return [weak, loop, run](const SipTarget& target) {
        if (weak.expired()) return;
        loop->post([weak, run, target] {
            std::shared_ptr<UserAgent::Impl> self = weak.lock();
            if (!self || self->run != run || !self->transactions) return;
            self->transactions->onTransportFailure(target);
            self->onConnectionLost(target);
        });
    };
}

bool isAnyAddress(const SocketAddress& address) {
    return address == SocketAddress::any(address.isIpv6(), address.port());
}

}  // namespace

UserAgent::Impl::Impl(UserAgentConfig&& configIn)
    : config(std::move(configIn)),
      loop("qvsip-ua"),
      dns(makeDnsClient(config)),
      taskPool(std::make_unique<TaskPool>(2)),
      rtpPorts(config.rtpPortMin, config.rtpPortMax) {}

UserAgent::Impl::~Impl() {
    // A core released without a shutdown must not let its loop run timers or
    // tasks against records that are already gone; after a shutdown this
    // does nothing.
    loop.stop();
}

bool UserAgent::Impl::start() {
    if (started.load()) return true;

    const std::optional<SocketAddress> bind = SocketAddress::parse(config.bindAddress, config.port);
    if (!bind) {
        logUa(LogLevel::Error, "invalid bind address " + config.bindAddress);
        return false;
    }

    // A new run: what the last one left queued or armed does nothing in it.
    ++run;
    resetLinesForRun();
    loop.start();

    transactions = std::make_unique<SipTransactionLayer>(
        loop, transports, SipTimers{config.t1.count(), config.t2.count(), config.t4.count()});
    transactions->requestHandler = [this](const SipMessage& request, const SipTarget& source,
                                          const std::string& key) { onRequest(request, source, key); };
    transactions->strayResponseHandler = [this](const SipMessage& response, const SipTarget& source) {
        onStrayResponse(response, source);
    };
    transactions->knownDialog = [this](const SipMessage& request) { return isKnownDialog(request); };
    transactions->statelessAnswer = [this](const SipMessage& request, const std::string& toTag) {
        return statelessAnswer(request, toTag);
    };
    transactions->senderOf = [this](const SipTarget& source) { return senderOf(source); };

    // The slots of the last run hold stopped transports; a kind that does not
    // start again must not stay listed for the resolver.
    for (auto& slot : transports.slots) slot.reset();

    int startedCount = 0;
    uint16_t udpPort = 0;
    if (config.enableUdp) {
        auto udp = std::make_unique<UdpTransport>();
        if (udp->start(*bind, makeMessageHandler(*this))) {
            udpPort = udp->localAddress().port();
            transports.set(std::move(udp));
            ++startedCount;
        }
    }

    StreamTransport::Config streamConfig;
    streamConfig.connectTimeoutMs = 5000;
    streamConfig.idleTimeoutSec = 600;
    streamConfig.keepAliveSec = config.keepAliveSec;
    streamConfig.maxMessageSize = 262144;

    if (config.enableTcp) {
        SocketAddress tcpBind = *bind;
        if (config.port == 0 && udpPort != 0) tcpBind.setPort(udpPort);
        auto tcp = std::make_unique<StreamTransport>(TransportKind::TCP, streamConfig);
        bool listening = tcp->start(tcpBind, makeMessageHandler(*this));
        if (!listening && config.port == 0) {
            // The number UDP got may be taken for TCP; any free port will do.
            tcpBind.setPort(0);
            listening = tcp->start(tcpBind, makeMessageHandler(*this));
        }
        if (listening) {
            transports.set(std::move(tcp));
            ++startedCount;
        }
    }

    if (config.enableTls) {
        std::string error;
        tlsContext = TlsContext::create(config.tls, &error);
        if (tlsContext) {
            StreamTransport::Config tlsConfig = streamConfig;
            tlsConfig.tls = tlsContext;
            SocketAddress tlsBind = *bind;
            tlsBind.setPort(config.tlsPort);
            auto tls = std::make_unique<StreamTransport>(TransportKind::TLS, tlsConfig);
            if (tls->start(tlsBind, makeMessageHandler(*this))) {
                transports.set(std::move(tls));
                ++startedCount;
            }
        } else {
            logUa(LogLevel::Error, "TLS transport disabled: " + error);
        }
    }

    if (startedCount == 0) {
        logUa(LogLevel::Error, "no SIP transport could be started");
        transports.stopAll();
        transactions.reset();
        loop.stop();
        return false;
    }

    transports.setFailureHandler(makeFailureHandler(*this));

    // The resolver skips servers the sockets' address family cannot reach.
    std::optional<AddressFamily> family;
    for (TransportKind kind : {TransportKind::UDP, TransportKind::TCP, TransportKind::TLS}) {
        if (SipTransport* transport = transports.get(kind)) {
            family = transport->localAddress().isIpv6() ? AddressFamily::Ipv6 : AddressFamily::Ipv4;
            break;
        }
    }
    resolver = std::make_unique<Resolver>(config.useDns ? dns : nullptr, transports.kinds(), family);

    started.store(true);
    startAddressWatch();

    loop.invoke([this] {
        // By id: a listener called from sendRegister may remove lines.
        std::vector<int> ids;
        for (const auto& [id, line] : lines) ids.push_back(id);
        for (int id : ids) {
            Line* line = findLine(id);
            if (line && line->config.registerEnabled && !line->config.domain.empty()) {
                sendRegister(*line, line->config.expires);
            }
        }
    });
    return true;
}

void UserAgent::Impl::shutdown(std::chrono::milliseconds wait) {
    if (!started.load()) return;
    // Nothing moves while the run ends.
    stopAddressWatch();
    using Clock = std::chrono::steady_clock;
    const Clock::time_point now = Clock::now();
    const Clock::time_point deadline =
        wait > std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now)
            ? Clock::time_point::max()
            : now + std::max(wait, std::chrono::milliseconds(0));

    loop.invoke([this] {
        shutdownSubscriptions();
        shutdownCalls();
        // A call whose BYE or CANCEL is out stays until that exchange ends,
        // so that it can be repeated and its challenge answered.
        std::erase_if(calls, [](const auto& entry) {
            return !entry.second || entry.second->state != CallState::Disconnecting;
        });
        cancelLineTimers();
        closing = true;
    });

    // RFC 3261 section 17.1.2: a request is repeated until it is answered.
    while (Clock::now() < deadline && !loop.invoke([this] { return closingSettled(); })) {
        std::this_thread::sleep_for(std::min<Clock::duration>(deadline - Clock::now(), kClosingPoll));
    }

    loop.invoke([this] {
        calls.clear();
        cancelLineTimers();
        if (transactions) transactions->clear();
        closing = false;
    });

    loop.stop();
    taskPool.reset();
    transports.stopAll();
    transactions.reset();
    taskPool = std::make_unique<TaskPool>(2);
    resetLinesForRun();
    started.store(false);
}

bool UserAgent::Impl::closingSettled() const {
    if (!calls.empty()) return false;
    for (const auto& [id, line] : lines) {
        if (line.state == RegistrationState::Unregistering) return false;
    }
    // A REGISTER that registers is not waited for: nothing would remove
    // the binding it makes. A refusal (the 480 of a call still ringing) is
    // repeated until its ACK, as a request is until its answer.
    return !transactions ||
           (transactions->unansweredClients("REGISTER") == 0 && transactions->unacknowledgedServers() == 0);
}

void UserAgent::Impl::cancelLineTimers() {
    for (auto& [id, line] : lines) {
        if (line.refreshTimer != 0) {
            loop.cancel(line.refreshTimer);
            line.refreshTimer = 0;
        }
    }
}

void UserAgent::Impl::resetLinesForRun() {
    // The loop of the last run has discarded its timers and the pending
    // REGISTERs and PUBLISHes went with the transaction layer.
    // A line removed while its un-REGISTER was under way stays removed: that
    // answer will never come.
    std::erase_if(lines, [](const auto& entry) { return entry.second.removing; });
    for (auto& [id, line] : lines) {
        line.refreshTimer = 0;
        line.refreshDelayMs = 0;
        line.bindingTimer = 0;
        // The last run's binding names a transport that has gone and no timer
        // watches its end: it keeps nothing registered in this run.
        line.boundUntil = {};
        line.keptFailureStatus = 0;
        line.keptFailureReason.clear();
        line.publishTimer = 0;
        line.resolving = false;
        line.publishInFlight = false;
        line.publishPending = false;
        line.targets.clear();
        line.targetIndex = 0;
        // Nor what its names resolved to for a challenge: the next run asks again.
        line.serverTargets.clear();
        line.serversUntil = {};
        line.serversLearning = false;
        // Connection ids start again with the new transports.
        line.flow = {};
        line.moveDue = false;
        line.quickFlowLosses = 0;
    }
}

std::function<void()> UserAgent::Impl::inRun(std::function<void()> task) {
    return [weak = weak_from_this(), r = run, task = std::move(task)] {
        std::shared_ptr<Impl> self = weak.lock();
        if (self && self->currentRun(r)) task();
    };
}

UserAgent::Impl::Line* UserAgent::Impl::findLine(int lineId) {
    auto found = lines.find(lineId);
    return found == lines.end() ? nullptr : &found->second;
}

UserAgent::Impl::Call* UserAgent::Impl::findCall(int callId) {
    auto found = calls.find(callId);
    return found == calls.end() ? nullptr : found->second.get();
}

UserAgent::Impl::Call* UserAgent::Impl::findCallByDialog(const std::string& callId, const std::string& localTag) {
    for (auto& [id, call] : calls) {
        if (call && call->callId == callId && (localTag.empty() || call->localTag == localTag)) return call.get();
    }
    return nullptr;
}

CallInfo UserAgent::Impl::makeCallInfo(const Call& call) const {
    CallInfo info;
    info.id = call.id;
    info.lineId = call.lineId;
    info.state = call.state;
    info.incoming = call.incoming;
    info.callId = call.callId;
    info.localUri = call.localAddr.uri.toString();
    info.remoteUri = call.remoteAddr.uri.toString();
    info.remoteDisplayName = call.remoteAddr.displayName;
    info.codec = call.codec;
    info.statusCode = call.statusCode;
    info.transport = toString(call.remoteTarget.hop.transport);
    info.localHold = call.localHold;
    info.remoteHold = call.remoteHold;
    info.srtp = call.srtpSession && call.srtpSession->isActive();
    info.ice = call.remoteIce;
    info.iceState = call.iceState;
    info.replacesCallId = call.replacesCallId;
    info.referCallId = call.referCallId;
    info.sessionExpires = call.sessionExpires;
    info.sessionRefresher = call.sessionExpires >= 1 && call.sessionRefresher;
    info.sessionRefreshCount = call.sessionRefreshCount;
    info.completedElsewhere = call.completedElsewhere;
    info.fromOwnServer = call.fromOwnServer;
    return info;
}

SipUri UserAgent::Impl::lineUri(const Line& line) {
    if (!line.config.domain.empty()) {
        auto [host, port] = splitHostPort(line.config.domain);
        return SipUri(line.config.user, host, port);
    }
    std::string host = "127.0.0.1";
    const std::optional<SocketAddress> bind = SocketAddress::parse(config.bindAddress, 0);
    if (bind && !isAnyAddress(*bind)) {
        host = bind->hostString();
    } else if (auto local = localAddressToward(*SocketAddress::parse(kPublicResolver, kDnsPort))) {
        host = local->hostString();
    }
    return SipUri(line.config.user, host, localPort(TransportKind::UDP));
}

}  // namespace qvsip
