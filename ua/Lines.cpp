// Lines and their registration: REGISTER with digest answers, refresh before
// expiry, 423 Min-Expires, failover across the registrar's addresses and
// retry after failure. Runs on the core's loop thread only.

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/Logger.h"
#include "foundation/NameAddr.h"
#include "foundation/Random.h"
#include "foundation/SipParam.h"
#include "foundation/SocketAddress.h"
#include "foundation/TextUtil.h"
#include "sip/LogRedaction.h"
#include "sip/UdpTransport.h"
#include "ua/UserAgentImpl.h"
#include "ua/messaging/Subscription.h"

namespace qvsip {

namespace {


// No registrar keeps a binding longer than a day; a larger grant is read as a day.
constexpr int64_t kMaxExpiresSeconds = 86400;
// Retry delays after a failure; a registrar's Retry-After may lengthen them up
// to kMaxRetryAfterSeconds but never shorten them.
constexpr int64_t kRetryAfterTimeoutSeconds = 30;
constexpr int64_t kRetryAfterFailureSeconds = 60;
constexpr int64_t kMaxRetryAfterSeconds = 3600;
// 401/407/423 retries of one REGISTER in total.
constexpr int32_t kMaxIntervalRetries = 3;
// Refused credentials (RFC 3261 section 21.4.4: a 403 is not to be repeated;
// RFC 2617 section 3.2.1: a new challenge without stale means they are wrong)
// go again after the usual minute, then after twice as long each time up to
// half an hour: a registrar, or the filter in front of it, bans an account or
// an office's address after a few failed logins.
constexpr int64_t kMaxRefusedRetrySeconds = 1800;
// A refresh that failed while its binding runs goes again halfway through the
// time left, or after the registrar's Retry-After, but not sooner than this.
constexpr int64_t kMinKeptRetrySeconds = 5;
// A binding whose connection dies registers again at once, unless the
// connections before died this soon after the binding came onto them: then
// it backs off from 30 s up to half an hour (RFC 5626 section 4.5), so that a
// registrar that drops every connection gets no REGISTER loop.
constexpr int64_t kSettledFlowSeconds = 30;

// A count of seconds sent by a peer: a decimal integer from 0 up. Negative
// values and text are refused; larger values are the caller's to cap.
std::optional<int64_t> peerSeconds(std::string_view text) {
    const auto value = toInt64(text);
    if (!value || *value < 0) return std::nullopt;
    return value;
}

// The retry delay after a failure: the default, or the registrar's longer
// Retry-After up to an hour.
int64_t retryDelay(int64_t defaultSeconds, const SipMessage* response) {
    const auto asked = retryAfterSeconds(response);
    if (!asked) return defaultSeconds;
    return std::clamp(int64_t{*asked}, defaultSeconds, std::max(defaultSeconds, kMaxRetryAfterSeconds));
}

int64_t refusedRetrySeconds(int32_t refusals) {
    int64_t delay = kRetryAfterFailureSeconds;
    for (int32_t n = 1; n < refusals && delay < kMaxRefusedRetrySeconds; ++n) delay *= 2;
    return std::min(delay, kMaxRefusedRetrySeconds);
}

// Refresh half a minute before expiry, or halfway through a short grant.
int64_t refreshDelaySeconds(int64_t granted) {
    if (granted > 60) return granted - 30;
    return std::max<int64_t>(granted / 2, 1);
}

std::string withoutAngleBrackets(std::string_view text) {
    if (text.size() >= 2 && text.front() == '<' && text.back() == '>') text = text.substr(1, text.size() - 2);
    return std::string(text);
}

// A Contact URI's transport; a "sip" URI without the parameter means UDP.
std::string transportOf(const SipUri& uri) {
    const std::string named = uri.transportParam();
    if (!named.empty()) return named;
    return uri.scheme == "sips" ? "tls" : "udp";
}

// Hosts compare as addresses when both are numeric (IPv6 has many spellings).
bool sameHost(const std::string& a, const std::string& b) {
    const auto left = SocketAddress::parse(a, 0);
    const auto right = SocketAddress::parse(b, 0);
    if (left && right) return *left == *right;
    return iequals(a, b);
}

// The Contact we sent, as the registrar lists it when nothing rewrote it.
bool isSentContact(const SipUri& contact, const SipUri& sent) {
    return contact.user == sent.user && sameHost(contact.host, sent.host) &&
           contact.defaultPort() == sent.defaultPort() && transportOf(contact) == transportOf(sent);
}

bool carriesInstance(const NameAddr& contact, const std::string& instanceId) {
    if (instanceId.empty()) return false;
    const auto instance = findParam(contact.params, "+sip.instance");
    return instance && iequals(withoutAngleBrackets(unquote(*instance)), withoutAngleBrackets(instanceId));
}

// A binding that names a device other than ours (RFC 5626 section 4.1).
bool carriesOtherInstance(const NameAddr& contact, const std::string& instanceId) {
    return findParam(contact.params, "+sip.instance") && !carriesInstance(contact, instanceId);
}

// Where the registrar saw our REGISTER come from: "received" and "rport" of
// the 2xx's top Via (RFC 3581). None when it stamped neither: the sent-by is
// then only what we wrote.
std::optional<SocketAddress> seenAt(const SipMessage& response) {
    const auto via = response.topVia();
    if (!via) return std::nullopt;
    const auto received = findParam(via->params, "received");
    const auto rport = findParam(via->params, "rport");
    if ((!received || received->empty()) && (!rport || rport->empty())) return std::nullopt;
    return viaResponseAddress(*via, SocketAddress{});
}

bool isAt(const SipUri& contact, const SocketAddress& address) {
    const auto host = SocketAddress::parse(contact.host, contact.defaultPort());
    return host && *host == address;
}

// The seconds a 2xx granted our binding. It lists every binding of the
// address of record (RFC 3261 section 10.3 step 8), other devices of the
// account included, so ours is picked by the surest sign first: the Contact
// we sent, our instance id, the address the registrar saw us at. When a sign
// fits several, the shortest grant wins: an early refresh costs a REGISTER, a
// late one loses calls. A binding with expires 0 is being removed (an older
// binding of ours), so it decides only when no live one of ours is listed.
// With no sign, a binding listed alone is ours, rewritten past recognition,
// unless it names another device; among several the unrecognised ones are
// other devices', and the Expires header decides. A binding without an
// expires parameter has the Expires header's grant (fallback).
int64_t ourGrant(const SipMessage& response, const NameAddr& sent, const std::string& instanceId,
                 int64_t fallback) {
    std::vector<NameAddr> listed = response.contacts();
    std::erase_if(listed, [](const NameAddr& contact) { return contact.wildcard; });
    auto grantOf = [&](const NameAddr& binding) {
        const auto param = findParam(binding.params, "expires");
        return param ? peerSeconds(*param).value_or(fallback) : fallback;
    };
    const auto seen = seenAt(response);
    const std::function<bool(const NameAddr&)> signs[] = {
        [&](const NameAddr& c) { return isSentContact(c.uri, sent.uri); },
        [&](const NameAddr& c) { return carriesInstance(c, instanceId); },
        [&](const NameAddr& c) { return seen && isAt(c.uri, *seen); },
    };
    bool removed = false;
    for (const auto& isOurs : signs) {
        std::optional<int64_t> shortest;
        for (const NameAddr& binding : listed) {
            if (carriesOtherInstance(binding, instanceId) || !isOurs(binding)) continue;
            const int64_t granted = grantOf(binding);
            if (granted == 0) removed = true;
            else shortest = std::min(shortest.value_or(granted), granted);
        }
        if (shortest) return *shortest;
    }
    if (removed) return 0;
    if (listed.size() == 1 && !carriesOtherInstance(listed.front(), instanceId)) return grantOf(listed.front());
    return fallback;
}

// The Request-URI of a line's REGISTER: the domain's host and port, no user.
SipUri registrarUri(const LineConfig& config) {
    const auto [host, port] = splitHostPort(config.domain);
    return SipUri("", host, port);
}

using Line = UserAgent::Impl::Line;

// The host name the line's requests go to (its outbound proxy, else its
// domain); empty when it gives an address or nothing.
const std::string& serverByName(const LineConfig& config) {
    static const std::string none;
    const std::string& named = config.proxy.empty() ? config.domain : config.proxy;
    return named.empty() || isIpLiteral(splitHostPort(named).first) ? none : named;
}

void cancelRefresh(EventLoop& loop, Line& line) {
    if (line.refreshTimer != 0) loop.cancel(line.refreshTimer);
    line.refreshTimer = 0;
    line.refreshDelayMs = 0;
}

void forgetBinding(EventLoop& loop, Line& line) {
    if (line.bindingTimer != 0) loop.cancel(line.bindingTimer);
    line.bindingTimer = 0;
    line.boundUntil = {};
    line.keptFailureStatus = 0;
    line.keptFailureReason.clear();
}

void armBindingEnd(UserAgent::Impl& ua, Line& line, int64_t seconds) {
    forgetBinding(ua.loop, line);
    line.boundUntil = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    line.bindingTimer =
        ua.loop.schedule(seconds * 1000, ua.inRun([&ua, lineId = line.id] { ua.onBindingEnd(lineId); }));
}

int64_t bindingLeftMs(const Line& line) {
    if (line.boundUntil == std::chrono::steady_clock::time_point{}) return 0;
    return std::chrono::duration_cast<std::chrono::milliseconds>(line.boundUntil - std::chrono::steady_clock::now())
        .count();
}

// A refresh failed for a passing reason while the binding it was to renew
// still runs: the line stays registered, as it is, and tries again within the
// time left, or after the registrar's Retry-After when it names one. False
// when there is no such binding or no time left to try again.
bool keepRunningBinding(UserAgent::Impl& ua, Line& line, int status, const std::string& reason,
                        const SipMessage* response) {
    if (line.pendingExpires == 0 || !line.config.registerEnabled || line.removing) return false;
    const int64_t left = (bindingLeftMs(line) + 500) / 1000;
    const auto asked = retryAfterSeconds(response);
    const int64_t delay = asked ? std::clamp<int64_t>(*asked, kMinKeptRetrySeconds, kMaxRetryAfterSeconds)
                                : std::max<int64_t>(left / 2, kMinKeptRetrySeconds);
    if (left < 1 || (!asked && delay >= left)) return false;
    line.state = RegistrationState::Registered;
    line.keptFailureStatus = status;
    line.keptFailureReason = reason;
    logUa(LogLevel::Info, "line " + std::to_string(line.id) + ": refresh failed (" + std::to_string(status) + " " +
                              escapeLogField(reason) + "), again in " + std::to_string(delay) + " s; the binding runs " +
                              std::to_string(left) + " s more");
    ua.scheduleReRegister(line, delay);
    return true;
}

// Ends a registration attempt in Failed: arms the retry (a registration while
// the line's register flag is set) or erases a line being removed, then
// reports. The report comes last because the listener may call back into the
// user agent and change or remove the line.
void failLine(UserAgent::Impl& ua, Line& line, int statusCode, const std::string& reason, int64_t retrySeconds) {
    line.state = RegistrationState::Failed;
    forgetBinding(ua.loop, line);
    const int id = line.id;
    const bool removing = line.removing;
    if (!removing && line.config.registerEnabled && line.pendingExpires >= 1) ua.scheduleReRegister(line, retrySeconds);
    ua.notifyRegistration(line, statusCode, reason);
    if (removing) ua.lines.erase(id);
}

void logPushSupport(const Line& line) {
    if (!Logger::instance().shouldLog(LogLevel::Info)) return;
    std::string text = "line " + std::to_string(line.id) + ": push " + line.config.push.provider +
                       (line.pushSupport.supported ? " supported" : " not announced") + " by the registrar";
    if (line.pushSupport.refreshSeconds != 0)
        text += ", refresh push " + std::to_string(line.pushSupport.refreshSeconds) + " s before expiry";
    Logger::instance().write(LogLevel::Info, "UA", text);
}

// The connection a 2xx came over carries the binding from now on.
void noteFlow(Line& line, const SipTarget& source) {
    if (source.sameConnection(line.flow)) return;
    line.flow = source.connectionId != 0 ? source : SipTarget{};
    line.flowSince = std::chrono::steady_clock::now();
}

int64_t flowLossDelaySeconds(int32_t quickLosses) {
    if (quickLosses <= 1) return 0;
    int64_t delay = kRetryAfterTimeoutSeconds;
    for (int32_t n = 2; n < quickLosses && delay < kMaxRefusedRetrySeconds; ++n) delay *= 2;
    return std::min(delay, kMaxRefusedRetrySeconds);
}

// A 2xx to the line's REGISTER or un-REGISTER.
void registerSucceeded(UserAgent::Impl& ua, Line& line, const SipMessage& response, const SipTarget& source) {
    line.authAttempts = 0;
    line.registerAttempt = {};
    line.refusals = 0;
    line.registeredTarget = line.targets.empty() ? SipTarget{} : line.targets[line.targetIndex];

    if (line.pendingExpires == 0) {
        line.state = RegistrationState::Unregistered;
        forgetBinding(ua.loop, line);
        const int id = line.id;
        ua.notifyRegistration(line, response.statusCode, response.reason);
        const Line* after = ua.findLine(id);
        if (after && after->removing) ua.lines.erase(id);
        return;
    }

    int64_t granted = line.pendingExpires;
    if (const auto header = response.header("Expires")) {
        if (const auto value = peerSeconds(*header)) granted = *value;
    }
    if (const auto sent = NameAddr::parse(ua.registerContact(line, line.registeredTarget)))
        granted = ourGrant(response, *sent, line.config.instanceId, granted);
    granted = std::min(granted, kMaxExpiresSeconds);

    // A grant of 0 seconds removed the binding: a failure to retry later, not
    // a refresh every second.
    if (granted == 0) {
        failLine(ua, line, response.statusCode, "registrar granted 0 seconds",
                 retryDelay(kRetryAfterFailureSeconds, &response));
        return;
    }

    const PushParams& push = line.config.push;
    if (!push.provider.empty() && !push.prid.empty()) {
        line.pushSupport = UserAgent::Impl::parsePushSupport(response, push.provider);
        logPushSupport(line);
    } else {
        line.pushSupport = {};
    }
    line.state = RegistrationState::Registered;
    noteFlow(line, source);
    armBindingEnd(ua, line, granted);
    ua.scheduleReRegister(line, refreshDelaySeconds(granted));
    ua.notifyRegistration(line, response.statusCode, response.reason);
}

}  // namespace

UserAgent::Impl::Line::Line() : regCallId(randomToken(24)), regFromTag(randomToken(10)) {}

int UserAgent::Impl::addLine(const LineConfig& lineConfig) {
    const int id = nextLineId++;
    Line& line = lines[id];
    line.id = id;
    line.config = lineConfig;
    if (line.config.registerEnabled && started.load() && !line.config.domain.empty())
        sendRegister(line, line.config.expires);
    return id;
}

bool UserAgent::Impl::removeLine(int lineId) {
    Line* line = findLine(lineId);
    if (!line) return false;
    cancelRefresh(loop, *line);
    if (line->state == RegistrationState::Registered && started.load()) {
        line->removing = true;
        sendRegister(*line, 0);
    } else {
        forgetBinding(loop, *line);
        lines.erase(lineId);
    }
    return true;
}

bool UserAgent::Impl::registerLine(int lineId) {
    Line* line = findLine(lineId);
    if (!line || !started.load() || line->config.domain.empty()) return false;
    line->config.registerEnabled = true;
    line->authAttempts = 0;
    line->registerAttempt = {};
    sendRegister(*line, line->config.expires);
    return true;
}

bool UserAgent::Impl::unregisterLine(int lineId) {
    Line* line = findLine(lineId);
    if (!line || !started.load()) return false;
    line->authAttempts = 0;
    line->registerAttempt = {};
    sendRegister(*line, 0);
    return true;
}

bool UserAgent::Impl::setPush(int lineId, const PushParams& params) {
    Line* line = findLine(lineId);
    if (!line) return false;
    if (line->config.push == params) return true;
    line->config.push = params;
    line->pushSupport = {};
    const bool active =
        line->state == RegistrationState::Registering || line->state == RegistrationState::Registered;
    if (active && started.load() && line->config.registerEnabled && !line->config.domain.empty()) {
        line->authAttempts = 0;
        line->registerAttempt = {};
        sendRegister(*line, line->config.expires);
    }
    return true;
}

void UserAgent::Impl::sendRegister(Line& line, int expires) {
    cancelRefresh(loop, line);
    line.pendingExpires = expires;
    line.state = expires > 0 ? RegistrationState::Registering : RegistrationState::Unregistering;
    if (!line.targets.empty()) {
        sendRegisterTo(line, expires);
        return;
    }
    if (line.resolving) return;
    line.resolving = true;
    // The REGISTER after the resolution carries the latest pendingExpires: an
    // un-register asked for meanwhile is not turned back into a registration.
    // The completion runs only in the run that asked.
    resolveAsync(outboundUri(line, registrarUri(line.config)),
                 [this, lineId = line.id](std::vector<SipTarget> targets) {
                     Line* resolved = findLine(lineId);
                     if (!resolved || !resolved->resolving) return;
                     resolved->resolving = false;
                     resolved->targets = std::move(targets);
                     resolved->targetIndex = 0;
                     if (!resolved->targets.empty()) {
                         sendRegisterTo(*resolved, resolved->pendingExpires);
                         return;
                     }
                     if (keepRunningBinding(*this, *resolved, 503, "cannot resolve registrar", nullptr)) return;
                     failLine(*this, *resolved, 503, "cannot resolve registrar", kRetryAfterFailureSeconds);
                 });
}

bool UserAgent::Impl::awaitLineServers(int lineId, const SipMessage& request, const SipTarget& hop,
                                       const DialogOrigin* dialog, std::function<void()> then) {
    Line* line = findLine(lineId);
    if (!line || throughOwnServer(*line, request, hop, dialog)) return false;
    const std::string& named = serverByName(line->config);
    if (named.empty()) return false;
    if (std::chrono::steady_clock::now() < line->serversUntil) return false;
    logUa(LogLevel::Info, "line " + std::to_string(lineId) + ": resolving " + escapeLogField(named) +
                              " to judge a challenge from " + hop.toString());
    // Each waiting challenge has a resolution of its own: its request ends
    // whether or not the line is still there when it completes.
    resolveLineServers(*line, std::move(then));
    return true;
}

void UserAgent::Impl::learnUnregisteredLineServers() {
    const auto now = std::chrono::steady_clock::now();
    for (auto& [id, line] : lines) {
        if (line.serversLearning || now < line.serversUntil) continue;
        if (line.config.registerEnabled && !line.config.domain.empty()) continue;
        if (serverByName(line.config).empty()) continue;
        line.serversLearning = true;
        resolveLineServers(line, [this, lineId = id] {
            if (Line* learnt = findLine(lineId)) learnt->serversLearning = false;
        });
    }
}

void UserAgent::Impl::resolveLineServers(const Line& line, std::function<void()> then) {
    resolveAsync(outboundUri(line, registrarUri(line.config)),
                 [this, lineId = line.id, then = std::move(then)](std::vector<SipTarget> targets) {
                     if (Line* resolved = findLine(lineId)) {
                         // As long as a registration keeps what it resolved;
                         // a name that resolved to nothing is asked again
                         // after a registration's retry delay.
                         const int64_t keep = targets.empty()
                                                  ? kRetryAfterFailureSeconds
                                                  : std::clamp<int64_t>(resolved->config.expires,
                                                                        kRetryAfterFailureSeconds, kMaxExpiresSeconds);
                         resolved->serverTargets = std::move(targets);
                         resolved->serversUntil = std::chrono::steady_clock::now() + std::chrono::seconds(keep);
                     }
                     then();
                 });
}

void UserAgent::Impl::sendRegisterTo(Line& line, int expires) {
    if (!transactions || line.targets.empty()) return;
    if (line.targetIndex >= line.targets.size()) line.targetIndex = 0;
    const SipTarget target = line.targets[line.targetIndex];
    const SipUri requestUri = registrarUri(line.config);
    const SipUri aor = lineUri(line);

    const uint32_t cseq = ++line.cseq;
    line.sentFrom = sourceHost(target.address);
    SipMessage request =
        newLineRequest("REGISTER", requestUri, target, line, aor, line.regFromTag, aor, line.regCallId, cseq);
    request.addHeader("Contact", registerContact(line, target));
    request.addHeader("Expires", std::to_string(expires));
    request.addHeader("Allow", kAllowedMethods);
    request.addHeader("Supported", config.enable100rel ? "100rel, replaces, timer" : "replaces, timer");
    request.addHeader("User-Agent", config.userAgent);
    authorize(line.id, line.auth, request, target);

    // Only the line's newest REGISTER counts: the outcome of one that a later
    // REGISTER replaced (a re-register or un-register sent while it was under
    // way) would report a state the line has already left.
    transactions->sendRequestWithSource(
        request, target,
        [this, lineId = line.id, runAtSend = run, cseq](const SipMessage* response, const SipTarget& source) {
            if (!currentRun(runAtSend)) return;
            const Line* current = findLine(lineId);
            if (!current || current->cseq != cseq) return;
            onRegisterResponse(lineId, response, source);
        });
}

void UserAgent::Impl::onRegisterResponse(int lineId, const SipMessage* response, const SipTarget& source) {
    Line* line = findLine(lineId);
    if (!line) return;
    if (response && response->statusCode < 200) return;
    const int status = response ? response->statusCode : 408;
    if (line->targetIndex < line->targets.size()) noteServerOutcome(line->targets[line->targetIndex], response);

    if (!response || status == 503) {
        if (line->targetIndex + 1 < line->targets.size()) {
            ++line->targetIndex;
            // Another server: its challenges are its own.
            line->registerAttempt = {};
            logUa(LogLevel::Info, "line " + std::to_string(line->id) + ": trying next server " +
                                      line->targets[line->targetIndex].toString());
            sendRegisterTo(*line, line->pendingExpires);
            return;
        }
        line->targets.clear();
        line->targetIndex = 0;
        const std::string reason = response ? response->reason : std::string("Request Timeout");
        if (keepRunningBinding(*this, *line, status, reason, response)) return;
        failLine(*this, *line, status, reason, retryDelay(kRetryAfterTimeoutSeconds, response));
        return;
    }

    if (status >= 200 && status < 300) {
        registerSucceeded(*this, *line, *response, source);
        return;
    }

    // sendRegisterTo builds the new REGISTER, CSeq and credentials included.
    if ((status == 401 || status == 407) && line->auth.takeChallenges(*response, line->registerAttempt)) {
        ++line->authAttempts;
        sendRegisterTo(*line, line->pendingExpires);
        return;
    }

    if (status == 423 && line->pendingExpires > 0 && line->authAttempts < kMaxIntervalRetries) {
        const auto header = response->header("Min-Expires");
        const auto minExpires = header ? peerSeconds(*header) : std::nullopt;
        if (minExpires && *minExpires > 0 && *minExpires <= kMaxExpiresSeconds) {
            ++line->authAttempts;
            line->config.expires = static_cast<int32_t>(*minExpires);
            line->pendingExpires = line->config.expires;
            sendRegisterTo(*line, line->pendingExpires);
            return;
        }
    }

    if (isPassingFailure(status) && keepRunningBinding(*this, *line, status, response->reason, response)) return;
    // The same credentials refused again and again are not sent every minute.
    const bool refused =
        status == 403 || ((status == 401 || status == 407) && !line->registerAttempt.answers.empty());
    const int64_t retrySeconds = refused ? refusedRetrySeconds(++line->refusals) : kRetryAfterFailureSeconds;
    failLine(*this, *line, status, response->reason, retryDelay(retrySeconds, response));
}

void UserAgent::Impl::scheduleReRegister(Line& line, int64_t seconds) {
    cancelRefresh(loop, line);
    const int64_t delayMs = std::clamp<int64_t>(seconds, 0, kMaxExpiresSeconds) * 1000;
    line.refreshDelayMs = delayMs;
    line.refreshTimer = loop.schedule(delayMs, inRun([this, lineId = line.id] {
        Line* due = findLine(lineId);
        if (!due) return;
        due->refreshTimer = 0;
        due->refreshDelayMs = 0;
        due->authAttempts = 0;
        due->registerAttempt = {};
        sendRegister(*due, due->config.expires);
    }));
}

// The registrar can reach us only over the connection the binding rides on
// (behind NAT the usual case): with it gone the line cannot be called, so it
// says Registering, not Registered, and registers again over a new one (RFC
// 5626 section 4.4.1). A REGISTER already under way reports for itself.
void UserAgent::Impl::onConnectionLost(const SipTarget& failed) {
    std::vector<int> ids;
    for (const auto& [id, line] : lines) {
        if (line.flow.sameConnection(failed) && bindingLeftMs(line) > 0) ids.push_back(id);
    }
    for (int id : ids) {
        Line* line = findLine(id);
        if (!line) continue;
        const auto carried = std::chrono::steady_clock::now() - line->flowSince;
        const bool settled = carried >= std::chrono::seconds(kSettledFlowSeconds);
        line->quickFlowLosses = settled ? 0 : line->quickFlowLosses + 1;
        line->flow = {};
        forgetBinding(loop, *line);
        // A shutdown under way takes nothing new.
        const bool registering =
            !closing && line->config.registerEnabled && !line->removing && line->pendingExpires > 0;
        if (!registering || (line->state != RegistrationState::Registered &&
                             line->state != RegistrationState::Registering)) {
            continue;
        }
        const bool underWay = line->state == RegistrationState::Registering;
        const int64_t delay = flowLossDelaySeconds(line->quickFlowLosses);
        logUa(LogLevel::Info, "line " + std::to_string(id) + ": the connection of its binding (" + failed.toString() +
                                  ") closed, registering again" +
                                  (delay > 0 ? " in " + std::to_string(delay) + " s" : std::string()));
        if (!underWay) scheduleReRegister(*line, delay);
        line->state = RegistrationState::Registering;
        notifyRegistration(*line, 503, "connection to the registrar closed");
    }
}

void UserAgent::Impl::registerFromNewAddress(Line& line) {
    logUa(LogLevel::Info, "line " + std::to_string(line.id) + ": its address " + escapeLogField(line.sentFrom) +
                              " has left the host, registering again");
    // The registrar's binding leads where we no longer are: it keeps the
    // line reachable no longer than the REGISTER now under way takes.
    forgetBinding(loop, line);
    line.flow = {};
    line.authAttempts = 0;
    line.registerAttempt = {};
    sendRegister(line, line.config.expires);
}

void UserAgent::Impl::onBindingEnd(int lineId) {
    Line* line = findLine(lineId);
    if (!line) return;
    line->bindingTimer = 0;
    if (line->boundUntil == std::chrono::steady_clock::time_point{} || bindingLeftMs(*line) > 0) return;
    const int status = line->keptFailureStatus != 0 ? line->keptFailureStatus : 408;
    const std::string reason = line->keptFailureStatus != 0 ? line->keptFailureReason : std::string("Request Timeout");
    forgetBinding(loop, *line);
    // Reported Registered, with a refresh or its retry under way or armed:
    // without a binding the line is not registered any more.
    if (line->state != RegistrationState::Registered && line->state != RegistrationState::Registering) return;
    line->state = RegistrationState::Failed;
    logUa(LogLevel::Info, "line " + std::to_string(line->id) + ": the binding ran out before a refresh renewed it");
    notifyRegistration(*line, status, reason);
}

void UserAgent::Impl::notifyRegistration(Line& line, int statusCode, const std::string& reason) {
    if (Logger::instance().shouldLog(LogLevel::Info)) {
        Logger::instance().write(LogLevel::Info, "UA",
                                 "line " + std::to_string(line.id) + " registration " + toString(line.state) + " (" +
                                     std::to_string(statusCode) + " " + escapeLogField(reason) + ")");
    }
    // A copy: the listener may replace itself while it runs.
    const std::shared_ptr<UserAgentListener> current = listener;
    if (current) current->onRegistrationState(line.id, line.state, statusCode, reason);
}

}  // namespace qvsip
