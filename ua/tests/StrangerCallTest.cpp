// INVITEs straight from senders that are none of the line's servers: the
// line they reach or their 404, the share of call places one sender rings at
// most, and the places kept for the calls the line's servers bring.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "CallTestSupport.h"
#include "foundation/Random.h"
#include "foundation/TcpSocket.h"
#include "foundation/UdpSocket.h"
#include "IncomingTestSupport.h"
#include "sip/Places.h"
#include "sip/SipTarget.h"
#include "sip/SipTransactionLayer.h"
#include "sip/tests/TransportTestSupport.h"
#include "ua/UserAgentImpl.h"
#include "ua/call/Call.h"

namespace qvsip {
namespace {
namespace stranger_call_test {

using namespace std::chrono_literals;
using incomingtest::FarPhone;
using incomingtest::Rig;
using Dialog = FarPhone::Dialog;

const std::string kOffer = calltest::fixtureText("offer-g711.sdp");

// The host a line's servers send from; strangers send from others.
constexpr const char* kServerHost = "127.0.0.2";

// Whether a socket bound to another loopback host sends from that host, so
// that it can stand for another machine: under Wine it is seen as 127.0.0.1.
bool otherLoopbackHostsSendAsThemselves() {
    static const bool distinct = [] {
        UdpSocket receiver;
        UdpSocket sender;
        if (!receiver.open(false) || !receiver.bind(*SocketAddress::parse("127.0.0.1", 0))) return false;
        if (!sender.open(false) || !sender.bind(*SocketAddress::parse(kServerHost, 0))) return false;
        const char probe = 'x';
        if (!sender.sendTo(&probe, 1, receiver.localAddress())) return false;
        char buffer[8];
        SocketAddress from;
        return receiver.recvFrom(buffer, sizeof buffer, from, 2000) == 1 && from.ipString() == kServerHost;
    }();
    return distinct;
}

constexpr const char* kNoOtherHosts = "loopback hosts other than 127.0.0.1 send as it here";

// A line "alice" whose domain is the server phone's address.
LineConfig lineAt(const FarPhone& server, bool registers, const std::string& user = "alice") {
    LineConfig line;
    line.user = user;
    line.domain = server.hostPort();
    line.registerEnabled = registers;
    return line;
}

// An INVITE of `from` to `user` (none: the address alone) in the Request-URI
// and `toUser` in To, as a scanner writes them.
SipMessage inviteTo(const FarPhone& from, const SocketAddress& ua, Dialog& dialog, const std::string& user,
                    const std::string& toUser) {
    SipMessage invite = from.invite(dialog, kOffer);
    invite.requestUri.user = user;
    const std::string host = ua.hostString() + ":" + std::to_string(ua.port());
    invite.setHeader("To", "<sip:" + (toUser.empty() ? host : toUser + "@" + host) + ">");
    invite.setHeader("User-Agent", "friendly-scanner");
    return invite;
}

// The final status the phone gave the dialog's INVITE (0: none in time), or
// 180 once it rings.
int outcome(FarPhone& phone, const Dialog& dialog) {
    int status = 0;
    phone.waitFor([&] {
        for (const auto& r : phone.received()) {
            const auto cseq = r.message.cseq();
            if (r.message.isRequest || r.message.callId() != dialog.callId || !cseq || cseq->method != "INVITE") {
                continue;
            }
            if (r.message.statusCode == 180 || r.message.statusCode >= 300) status = r.message.statusCode;
        }
        return status != 0;
    });
    return status;
}

// A user agent with 8 call places: a stranger's share and the servers'
// reserve are 2 each.
UserAgentConfig eightPlaces() {
    UserAgentConfig config = incomingtest::loopbackConfig();
    config.maxCalls = 8;
    return config;
}

// A line that does not register, whose proxy is the phone on 127.0.0.1
// named as "localhost", in that domain (none: the proxy alone).
LineConfig unregisteredBehind(const FarPhone& proxy, const std::string& user,
                              const std::string& domain = "provider.invalid") {
    LineConfig line;
    line.user = user;
    line.domain = domain;
    line.proxy = "localhost" + proxy.hostPort().substr(proxy.hostPort().rfind(':'));
    line.registerEnabled = false;
    return line;
}

// Waits (bounded) until the line knows what its named server resolved to;
// the calls a test sends next tell whether it did.
bool awaitServersLearnt(Rig& rig, int lineId) {
    return test::waitUntil(
        [&] {
            return rig.onLoop([&](UserAgent::Impl& core) {
                const UserAgent::Impl::Line* found = core.findLine(lineId);
                return found && !found->serverTargets.empty();
            });
        },
        15s);
}

struct LineCase {
    const char* name;
    bool registers;
    bool fromServer;
    const char* user;
    const char* toUser;
    bool replaces;
    // 180 when it rings (on the line), else the refusal.
    int status;
};

TEST(StrangerInvites, TheLineItReachesOrItsRefusalTable) {
    if (!otherLoopbackHostsSendAsThemselves()) GTEST_SKIP() << kNoOtherHosts;
    const LineCase cases[] = {
        {"registering, stranger, the line's user", true, false, "alice", "alice", false, 180},
        {"registering, stranger, the line's user in To only", true, false, "100", "alice", false, 180},
        {"registering, stranger, another user", true, false, "100", "100", false, 404},
        {"registering, stranger, no user", true, false, "", "", false, 404},
        {"registering, stranger, Replaces naming nothing", true, false, "100", "100", true, 481},
        {"registering, server, the line's user", true, true, "alice", "alice", false, 180},
        {"registering, server, another user (a dialled number)", true, true, "100", "100", false, 180},
        {"registering, server, no user", true, true, "", "", false, 180},
        {"peer to peer, stranger, another user", false, false, "100", "100", false, 180},
        {"peer to peer, stranger, no user", false, false, "", "", false, 180},
        {"peer to peer, server, no user", false, true, "", "", false, 180},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(incomingtest::loopbackConfig(), false);
        ASSERT_TRUE(rig.started);
        const SocketAddress ua = rig.ua.localAddress(TransportKind::UDP);
        FarPhone server(ua, kServerHost);
        ASSERT_EQ(rig.ua.addLine(lineAt(server, c.registers)), 1);
        FarPhone& sender = c.fromServer ? server : *rig.phone;
        Dialog dialog;
        SipMessage invite = inviteTo(sender, ua, dialog, c.user, c.toUser);
        if (c.replaces) invite.addHeader("Replaces", "nothing@here;to-tag=a;from-tag=b");
        sender.send(invite);
        EXPECT_EQ(outcome(sender, dialog), c.status);
        if (c.status != 180) {
            EXPECT_TRUE(rig.listener->incoming().empty());
            continue;
        }
        const std::optional<CallInfo> info = rig.listener->waitIncoming();
        ASSERT_TRUE(info);
        EXPECT_EQ(info->lineId, 1);
        EXPECT_EQ(info->fromOwnServer, c.fromServer);
    }
}

// Two lines that register at servers of their own: what a line's servers
// bring for no line's user is that line's call, also from another port of
// the server's host (a TCP connection or a second socket of it).
TEST(StrangerInvites, WhatALinesServersBringForNoUserIsThatLinesCall) {
    if (!otherLoopbackHostsSendAsThemselves()) GTEST_SKIP() << kNoOtherHosts;
    Rig rig(incomingtest::loopbackConfig(), false);
    ASSERT_TRUE(rig.started);
    const SocketAddress ua = rig.ua.localAddress(TransportKind::UDP);
    FarPhone serverA(ua, kServerHost);
    FarPhone serverB(ua, "127.0.0.3");
    FarPhone serverBOtherPort(ua, "127.0.0.3");
    ASSERT_EQ(rig.ua.addLine(lineAt(serverA, true, "alice")), 1);
    ASSERT_EQ(rig.ua.addLine(lineAt(serverB, true, "bob")), 2);
    const std::pair<FarPhone*, int> cases[] = {{&serverB, 2}, {&serverBOtherPort, 2}, {&serverA, 1}};
    for (const auto& [server, line] : cases) {
        SCOPED_TRACE(server->hostPort());
        const size_t reported = rig.listener->incoming().size();
        Dialog dialog;
        server->send(inviteTo(*server, ua, dialog, "4930123", "4930123"));
        const std::optional<CallInfo> info = rig.listener->waitIncoming(reported + 1);
        ASSERT_TRUE(info);
        EXPECT_EQ(info->lineId, line);
        EXPECT_TRUE(info->fromOwnServer);
    }
}

// A registrar by name whose resolution gave several addresses: an INVITE
// from any of them is the line's servers', not only from the one the
// binding went to.
TEST(StrangerInvites, AnyAddressTheRegistrarResolvedToIsTheLinesServer) {
    if (!otherLoopbackHostsSendAsThemselves()) GTEST_SKIP() << kNoOtherHosts;
    Rig rig(incomingtest::loopbackConfig(), false);
    ASSERT_TRUE(rig.started);
    const SocketAddress ua = rig.ua.localAddress(TransportKind::UDP);
    FarPhone second(ua, "127.0.0.4");
    LineConfig line;
    line.user = "alice";
    line.domain = "provider.invalid";
    const int lineId = rig.ua.addLine(line);
    ASSERT_EQ(lineId, 1);
    // The name resolves to nothing here; the line is given what a resolver
    // would have found once that failure is in.
    ASSERT_TRUE(test::waitUntil(
        [&] { return rig.onLoop([&](UserAgent::Impl& core) { return !core.findLine(lineId)->resolving; }); }, 15s));
    rig.onLoop([&](UserAgent::Impl& core) {
        SipTarget first;
        first.address = *SocketAddress::parse("127.0.0.5", 5060);
        SipTarget other;
        other.address = *SocketAddress::parse("127.0.0.4", 5060);
        core.findLine(lineId)->targets = {first, other};
        return true;
    });
    Dialog fromServer;
    second.send(inviteTo(second, ua, fromServer, "", ""));
    EXPECT_EQ(outcome(second, fromServer), 180);
    Dialog fromStranger;
    rig.phone->send(inviteTo(*rig.phone, ua, fromStranger, "", ""));
    EXPECT_EQ(outcome(*rig.phone, fromStranger), 404);
}

// An INVITE over a TCP connection of its own, from an ephemeral port, is
// judged by its host as over UDP: the servers' rings, a stranger's to no
// user gets 404.
TEST(StrangerInvites, OverTcpTheSendersHostIsJudgedAsOverUdp) {
    if (!otherLoopbackHostsSendAsThemselves()) GTEST_SKIP() << kNoOtherHosts;
    UserAgentConfig config = incomingtest::loopbackConfig();
    config.enableTcp = true;
    Rig rig(config, false);
    ASSERT_TRUE(rig.started);
    const SocketAddress ua = rig.ua.localAddress(TransportKind::UDP);
    const SocketAddress tcp = rig.ua.localAddress(TransportKind::TCP);
    ASSERT_FALSE(tcp.empty());
    FarPhone server(ua, kServerHost);
    ASSERT_EQ(rig.ua.addLine(lineAt(server, true)), 1);
    const std::pair<const char*, const char*> cases[] = {{kServerHost, "SIP/2.0 180 "}, {"127.0.0.1", "SIP/2.0 404 "}};
    for (const auto& [host, expected] : cases) {
        SCOPED_TRACE(host);
        TcpSocket socket;
        ASSERT_TRUE(socket.open(false));
        ASSERT_TRUE(socket.bind(*SocketAddress::parse(host, 0)));
        ASSERT_TRUE(socket.connect(tcp, 5000));
        Dialog dialog;
        SipMessage invite = inviteTo(*rig.phone, ua, dialog, "", "");
        invite.setHeader("Via", "SIP/2.0/TCP " + socket.localAddress().toString() + ";branch=z9hG4bK" +
                                    randomToken(12) + ";rport");
        const std::string text = invite.toString();
        ASSERT_TRUE(socket.sendAll(text.data(), text.size(), 5000));
        ASSERT_TRUE(socket.setNonBlocking(true));
        std::string received;
        const auto end = std::chrono::steady_clock::now() + 15s;
        while (received.find(expected) == std::string::npos && std::chrono::steady_clock::now() < end) {
            char buffer[4096];
            const int n = socket.recv(buffer, sizeof buffer);
            if (n > 0) {
                received.append(buffer, static_cast<size_t>(n));
            } else if (n == -2) {
                std::this_thread::sleep_for(5ms);
            } else {
                break;
            }
        }
        EXPECT_NE(received.find(expected), std::string::npos) << received;
    }
}

// With 8 call places: one stranger rings at most 2 at once, from any of its
// ports, and a call of its that ends frees its place in the share;
// strangers together leave the last 2 places to the line's servers, whose
// calls take every place left.
TEST(StrangerInvites, OneSenderRingsAtMostAShareAndTheServersKeepTheirPlaces) {
    if (!otherLoopbackHostsSendAsThemselves()) GTEST_SKIP() << kNoOtherHosts;
    Rig rig(eightPlaces(), false);
    ASSERT_TRUE(rig.started);
    const SocketAddress ua = rig.ua.localAddress(TransportKind::UDP);
    FarPhone server(ua, kServerHost);
    ASSERT_EQ(rig.ua.addLine(lineAt(server, true)), 1);
    FarPhone& stranger = *rig.phone;
    FarPhone strangerOtherPort(ua);
    FarPhone second(ua, "127.0.0.3");
    FarPhone third(ua, "127.0.0.4");
    FarPhone fourth(ua, "127.0.0.5");

    // Each to the line's own user: the share, not the 404, holds them.
    struct Step {
        FarPhone* from;
        int status;
        // The stranger cancels its oldest ringing call first.
        bool cancelFirst = false;
    };
    std::vector<Dialog> ringing;
    const Step steps[] = {
        {&stranger, 180},
        {&stranger, 180},
        {&stranger, 486},
        {&strangerOtherPort, 486},
        {&stranger, 180, true},
        {&second, 180},
        {&second, 180},
        {&second, 486},
        {&third, 180},
        {&third, 180},
        // Six places taken: the last two are the servers'.
        {&fourth, 486},
        {&server, 180},
        {&server, 180},
        {&server, 486},
    };
    int n = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE("step " + std::to_string(++n) + " from " + step.from->hostPort());
        if (step.cancelFirst) {
            ASSERT_FALSE(ringing.empty());
            const size_t cancelled = stranger.responses("INVITE", 487).size();
            stranger.send(stranger.cancel(ringing.front()));
            ringing.erase(ringing.begin());
            ASSERT_TRUE(stranger.waitFor([&] { return stranger.responses("INVITE", 487).size() > cancelled; }));
        }
        Dialog dialog;
        step.from->send(inviteTo(*step.from, ua, dialog, "alice", "alice"));
        ASSERT_EQ(outcome(*step.from, dialog), step.status);
        if (step.status == 180 && step.from == &stranger) ringing.push_back(dialog);
    }
    EXPECT_EQ(rig.onLoop([](UserAgent::Impl& core) { return core.calls.size(); }), 8u);
}

struct ShareSourceCase {
    const char* name;
    // The ringing calls, by the address and port their INVITE came from.
    std::vector<std::pair<const char*, uint16_t>> ringingFrom;
    std::pair<const char*, uint16_t> asking;
    bool mayRing;
};

// A sender's share of the call places is its source's as the transaction
// table counts it: an IPv4 address whatever its port, an IPv6 /64 whatever
// its hosts, which one machine holds whole.
TEST(StrangerInvites, OneSourceIsAnAddressOrAnIpv6SlashSixtyFourTable) {
    Rig rig(eightPlaces(), false);
    ASSERT_TRUE(rig.started);
    const std::vector<std::pair<const char*, uint16_t>> oneSlashSixtyFour = {{"2001:db8:1:2::1", 5060},
                                                                              {"2001:db8:1:2:ffff::9", 5062}};
    const std::vector<std::pair<const char*, uint16_t>> oneAddress = {{"198.51.100.7", 5060},
                                                                      {"198.51.100.7", 5070}};
    const ShareSourceCase cases[] = {
        {"another host of the /64", oneSlashSixtyFour, {"2001:db8:1:2:a:b:c:d", 5060}, false},
        {"a host of the next /64", oneSlashSixtyFour, {"2001:db8:1:3::1", 5060}, true},
        {"another port of the address", oneAddress, {"198.51.100.7", 5080}, false},
        {"another address", oneAddress, {"198.51.100.8", 5060}, true},
    };
    for (const ShareSourceCase& c : cases) {
        SCOPED_TRACE(c.name);
        const bool mayRing = rig.onLoop([&](UserAgent::Impl& core) {
            std::vector<int32_t> ids;
            for (const auto& [address, port] : c.ringingFrom) {
                auto call = std::make_unique<UserAgent::Impl::Call>();
                call->id = 1000 + static_cast<int32_t>(ids.size());
                call->incoming = true;
                call->state = CallState::Incoming;
                call->inviteTarget.address = *SocketAddress::parse(address, port);
                ids.push_back(call->id);
                core.calls.emplace(call->id, std::move(call));
            }
            SipTarget asking;
            asking.address = *SocketAddress::parse(c.asking.first, c.asking.second);
            const bool result = core.mayTakeCallPlace(Sender::Stranger, asking) &&
                                core.mayTakeCallPlace(Sender::Peer, asking);
            for (const int32_t id : ids) core.calls.erase(id);
            return result;
        });
        EXPECT_EQ(mayRing, c.mayRing);
    }
}

// A sweep that fills all of the transaction table strangers may take: INVITEs
// to nobody here from as many loopback hosts, handed to the layer as if
// received, each refused 404 and kept for its ACK. The places then taken.
size_t sweepTheTable(Rig& rig, const FarPhone& sweep, const SocketAddress& ua) {
    return rig.onLoop([&](UserAgent::Impl& core) {
        const size_t general = kMaxServerTransactions - kReservedServerTransactions;
        for (size_t n = 0; n < kMaxServerTransactions && core.transactions->serverCount() < general; ++n) {
            Dialog dialog;
            SipTarget from;
            from.transport = TransportKind::UDP;
            from.address =
                *SocketAddress::parse("127.1." + std::to_string(n / 200) + "." + std::to_string(1 + n % 200), 5060);
            core.transactions->onMessage(inviteTo(sweep, ua, dialog, "nobody", "nobody"), from);
        }
        return core.transactions->serverCount();
    });
}

// A stranger's call that rang or was answered before a sweep filled the
// table ends as its caller ends it: a ringing one by its CANCEL, a connected
// one by its BYE, neither refused for want of a place.
TEST(StrangerInvites, AStrangersCallEndsThoughASweepFillsTheTable) {
    for (const bool connected : {false, true}) {
        SCOPED_TRACE(connected ? "connected, hung up" : "ringing, cancelled");
        Rig rig(incomingtest::loopbackConfig(), false);
        ASSERT_TRUE(rig.started);
        const SocketAddress ua = rig.ua.localAddress(TransportKind::UDP);
        FarPhone server(ua, kServerHost);
        ASSERT_EQ(rig.ua.addLine(lineAt(server, true)), 1);
        incomingtest::Ringing call = incomingtest::ring(rig, kOffer);
        ASSERT_NE(call.id, -1);
        if (connected) {
            ASSERT_TRUE(rig.ua.answerCall(call.id));
            ASSERT_TRUE(rig.phone->response("INVITE", 200));
            rig.phone->send(rig.phone->ack(call.dialog));
            ASSERT_TRUE(rig.listener->waitState(call.id, CallState::Connected));
        }
        FarPhone sweep(ua);
        ASSERT_EQ(sweepTheTable(rig, sweep, ua), kMaxServerTransactions - kReservedServerTransactions);
        const char* method = connected ? "BYE" : "CANCEL";
        rig.phone->send(connected ? rig.phone->bye(call.dialog) : rig.phone->cancel(call.dialog));
        ASSERT_TRUE(rig.phone->waitFor([&] { return !rig.phone->responses(method).empty(); }));
        EXPECT_EQ(rig.phone->responses(method).front().message.statusCode, 200);
        if (!connected) EXPECT_TRUE(rig.phone->response("INVITE", 487));
        EXPECT_TRUE(rig.listener->waitState(call.id, CallState::Terminated));
    }
}

// A line that does not register and names its proxy by host name, in a
// domain or with none: that name's addresses are its servers too. Strangers'
// ringing calls up to their limit leave the proxy's call its place.
TEST(StrangerInvites, AProxyByNameOfALineWithoutRegistrationKeepsItsPlaces) {
    if (!otherLoopbackHostsSendAsThemselves()) GTEST_SKIP() << kNoOtherHosts;
    for (const char* domain : {"provider.invalid", ""}) {
        SCOPED_TRACE(*domain ? "in a domain" : "without a domain");
        Rig rig(eightPlaces(), false);
        ASSERT_TRUE(rig.started);
        const SocketAddress ua = rig.ua.localAddress(TransportKind::UDP);
        FarPhone& proxy = *rig.phone;
        const int lineId = rig.ua.addLine(unregisteredBehind(proxy, "alice", domain));
        ASSERT_EQ(lineId, 1);
        FarPhone second(ua, "127.0.0.3");
        FarPhone third(ua, "127.0.0.4");
        FarPhone fourth(ua, "127.0.0.5");
        FarPhone fifth(ua, "127.0.0.6");
        for (FarPhone* stranger : {&second, &second, &third, &third, &fourth}) {
            Dialog dialog;
            stranger->send(inviteTo(*stranger, ua, dialog, "alice", "alice"));
            ASSERT_EQ(outcome(*stranger, dialog), 180);
        }
        // What the name resolves to is known soon after a stranger's INVITE
        // made the line look it up.
        awaitServersLearnt(rig, lineId);
        Dialog last;
        fourth.send(inviteTo(fourth, ua, last, "alice", "alice"));
        ASSERT_EQ(outcome(fourth, last), 180);
        // Six places taken: the last two are the proxy's, also for a
        // stranger far within its share.
        for (FarPhone* stranger : {&fourth, &fifth}) {
            Dialog refused;
            stranger->send(inviteTo(*stranger, ua, refused, "alice", "alice"));
            EXPECT_EQ(outcome(*stranger, refused), 486);
        }
        for (int n = 0; n < 2; ++n) {
            Dialog dialog;
            proxy.send(inviteTo(proxy, ua, dialog, "4930123", "4930123"));
            EXPECT_EQ(outcome(proxy, dialog), 180);
        }
        // Our 180 leaves before the call is reported.
        ASSERT_TRUE(rig.listener->waitIncoming(8));
        const std::vector<CallInfo> calls = rig.listener->incoming();
        ASSERT_EQ(calls.size(), 8u);
        EXPECT_TRUE(calls.back().fromOwnServer);
    }
}

// Beside a line that registers, a line that does not and names its proxy
// by host name: a stranger's INVITE refused 404 has it look the name up too,
// and its proxy's INVITE for a dialled number is then its call.
TEST(StrangerInvites, AStrangersRefusedInviteAlsoHasTheProxyByNameLookedUp) {
    if (!otherLoopbackHostsSendAsThemselves()) GTEST_SKIP() << kNoOtherHosts;
    Rig rig(incomingtest::loopbackConfig(), false);
    ASSERT_TRUE(rig.started);
    const SocketAddress ua = rig.ua.localAddress(TransportKind::UDP);
    FarPhone registrar(ua, kServerHost);
    ASSERT_EQ(rig.ua.addLine(lineAt(registrar, true, "alice")), 1);
    FarPhone& proxy = *rig.phone;
    const int lineId = rig.ua.addLine(unregisteredBehind(proxy, "bob"));
    ASSERT_EQ(lineId, 2);
    FarPhone stranger(ua, "127.0.0.3");
    Dialog refused;
    stranger.send(inviteTo(stranger, ua, refused, "", ""));
    ASSERT_EQ(outcome(stranger, refused), 404);
    awaitServersLearnt(rig, lineId);
    Dialog dialog;
    proxy.send(inviteTo(proxy, ua, dialog, "4930123", "4930123"));
    ASSERT_EQ(outcome(proxy, dialog), 180);
    const std::optional<CallInfo> info = rig.listener->waitIncoming();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->lineId, lineId);
    EXPECT_TRUE(info->fromOwnServer);
}

// A stop while a line without registration looks its proxy's name up: that
// lookup's answer never comes, and the restarted user agent looks the name
// up again for the next stranger's INVITE.
TEST(StrangerInvites, ARestartedLineWithoutRegistrationLooksItsProxyByNameUpAgain) {
    if (!otherLoopbackHostsSendAsThemselves()) GTEST_SKIP() << kNoOtherHosts;
    Rig rig(incomingtest::loopbackConfig(), false);
    ASSERT_TRUE(rig.started);
    const int lineId = rig.ua.addLine(unregisteredBehind(*rig.phone, "alice"));
    ASSERT_EQ(lineId, 1);
    // As the stop in the middle of the lookup leaves the line.
    rig.onLoop([&](UserAgent::Impl& core) {
        core.findLine(lineId)->serversLearning = true;
        return true;
    });
    rig.ua.stop();
    ASSERT_TRUE(rig.ua.start());
    const SocketAddress ua = rig.ua.localAddress(TransportKind::UDP);
    FarPhone proxy(ua);
    FarPhone stranger(ua, "127.0.0.3");
    Dialog first;
    stranger.send(inviteTo(stranger, ua, first, "alice", "alice"));
    ASSERT_EQ(outcome(stranger, first), 180);
    ASSERT_TRUE(awaitServersLearnt(rig, lineId));
    Dialog dialog;
    proxy.send(inviteTo(proxy, ua, dialog, "4930123", "4930123"));
    ASSERT_EQ(outcome(proxy, dialog), 180);
    const std::optional<CallInfo> info = rig.listener->waitIncoming(dialog.callId);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->lineId, lineId);
    EXPECT_TRUE(info->fromOwnServer);
}

}  // namespace stranger_call_test
}  // namespace
}  // namespace qvsip
