// A connected call whose local address left the host tells its peer the new
// one: a target refresh (UPDATE where the peer allows it, else a re-INVITE)
// with the new Contact and a new offer naming the new media address, the
// hold kept; a refresh that finds the dialog gone ends the call, one refused
// keeps the old session. On loopback the new address is the configured
// public address the core names from then on.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "ReofferTestSupport.h"
#include "foundation/SocketAddress.h"
#include "media/IceAgent.h"
#include "media/SdpSession.h"
#include "ua/UserAgentConfig.h"
#include "ua/call/Call.h"

namespace qvsip {
namespace {
namespace address_move_test {

using namespace std::chrono_literals;
using namespace reoffertest;

const char* const kOld = "127.0.0.1";
const char* const kNew = "127.0.0.2";

SocketAddress host(const char* text) { return *SocketAddress::parse(text, 0); }

// The host's addresses change: `gone` left it, `current` are its own now, and
// the core names `named` in what it sends from then on.
void move(Rig& rig, const char* named, std::vector<SocketAddress> gone, std::vector<SocketAddress> current) {
    rig.onLoop([&](UserAgent::Impl& core) {
        core.config.publicAddress = named;
        core.refreshCallsAfterAddressChange(gone, current);
        return 0;
    });
}

void moveToNew(Rig& rig) { move(rig, kNew, {host(kOld)}, {host(kNew)}); }

// Our description in the call as it stands (none when the call is gone).
std::optional<SdpSession> ourSdp(Rig& rig, int id) {
    return rig.onLoop([&](UserAgent::Impl& core) -> std::optional<SdpSession> {
        const auto* call = core.findCall(id);
        return call ? call->localSdp : std::nullopt;
    });
}

// Our requests that carry an offer in that call, each once, in order.
std::vector<SipMessage> refreshesOf(FarPhone& phone, const std::string& callId) {
    std::vector<SipMessage> out;
    for (const char* method : {"INVITE", "UPDATE"}) {
        for (const auto& r : distinct(phone, method)) {
            if (r.message.callId() == callId) out.push_back(r.message);
        }
    }
    std::ranges::sort(out, {}, [](const SipMessage& m) { return m.cseq()->number; });
    return out;
}

std::vector<SipMessage> waitRefreshes(FarPhone& phone, const std::string& callId, size_t n,
                                      std::chrono::milliseconds bound = 10s) {
    phone.waitFor([&] { return refreshesOf(phone, callId).size() >= n; }, bound);
    return refreshesOf(phone, callId);
}

bool connectedAndSettled(Rig& rig, int id) {
    return rig.onLoop([&](UserAgent::Impl& core) {
        const auto* call = core.findCall(id);
        return call && call->state == CallState::Connected && !call->offerPending && !call->addressRefreshSent &&
               !call->addressRefreshDue;
    });
}

// The offer tells the new address in Contact and c=, with the same port and
// the given direction. Its o= line is the last description's, one version
// on (RFC 3264 section 8): the origin names the session, not where it is.
void expectMovedOffer(const SipMessage& request, const SdpSession& before, SdpDirection direction) {
    const std::string contact = request.header("Contact").value_or("");
    EXPECT_NE(contact.find(std::string("@") + kNew + ":"), std::string::npos) << contact;
    const std::optional<SdpSession> offer = parseSdp(request.body, nullptr);
    ASSERT_TRUE(offer);
    EXPECT_EQ(offer->connectionAddr, kNew);
    EXPECT_EQ(offer->originUser, before.originUser);
    EXPECT_EQ(offer->originAddrType, before.originAddrType);
    EXPECT_EQ(offer->originAddr, before.originAddr);
    EXPECT_EQ(offer->sessionId, before.sessionId);
    EXPECT_EQ(offer->sessionVersion, before.sessionVersion + 1);
    ASSERT_FALSE(offer->media.empty());
    ASSERT_FALSE(before.media.empty());
    EXPECT_EQ(offer->media[0].port, before.media[0].port);
    EXPECT_EQ(offer->media[0].direction(), direction);
}

struct MethodCase {
    const char* name;
    bool peerAllowsUpdate;
    const char* method;
};

TEST(AddressMove, AMovedCallSendsATargetRefreshWithTheNewContactAndMediaAddressTable) {
    const MethodCase cases[] = {
        {"the peer allows UPDATE", true, "UPDATE"},
        {"the peer does not", false, "INVITE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HoldRig rig;
        Connected call = connect(rig);  // the caller's Allow lists UPDATE
        ASSERT_NE(call.id, -1);
        if (!c.peerAllowsUpdate) {
            rig.onLoop([&](UserAgent::Impl& core) {
                core.findCall(call.id)->peerAllow = {"INVITE, ACK, CANCEL, BYE"};
                return 0;
            });
        }
        const std::optional<SdpSession> before = ourSdp(rig, call.id);
        ASSERT_TRUE(before);
        EXPECT_EQ(before->connectionAddr, kOld);

        moveToNew(rig);
        const auto sent = waitRefreshes(*rig.phone, call.dialog.callId, 1);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].method, c.method);
        expectMovedOffer(sent[0], *before, SdpDirection::SendRecv);

        rig.phone->send(reply(sent[0], 200, farSdp("sendrecv", 2)));
        if (std::string(c.method) == "INVITE") EXPECT_EQ(requestsOf(*rig.phone, "ACK", 1).size(), 1u);
        EXPECT_TRUE(calltest::eventually([&] { return connectedAndSettled(rig, call.id); }));
        EXPECT_EQ(rig.ua.callInfo(call.id).value_or(CallInfo{}).state, CallState::Connected);
    }
}

TEST(AddressMove, AHeldCallStaysHeldInItsRefresh) {
    HoldRig rig;
    Connected call = connect(rig);
    ASSERT_NE(call.id, -1);
    ASSERT_TRUE(rig.ua.holdCall(call.id));
    const SipMessage hold = requestsOf(*rig.phone, "INVITE", 1).at(0);
    rig.phone->send(reply(hold, 200, farSdp("recvonly", 2)));
    ASSERT_TRUE(calltest::eventually([&] { return connectedAndSettled(rig, call.id); }));
    const std::optional<SdpSession> before = ourSdp(rig, call.id);
    ASSERT_TRUE(before);

    moveToNew(rig);
    const auto sent = waitRefreshes(*rig.phone, call.dialog.callId, 2);
    ASSERT_EQ(sent.size(), 2u);
    expectMovedOffer(sent[1], *before, SdpDirection::SendOnly);
    rig.phone->send(reply(sent[1], 200, farSdp("recvonly", 3)));
    EXPECT_TRUE(calltest::eventually([&] { return connectedAndSettled(rig, call.id); }));
    const CallInfo info = rig.ua.callInfo(call.id).value_or(CallInfo{});
    EXPECT_TRUE(info.localHold);
    EXPECT_FALSE(info.remoteHold);
    EXPECT_TRUE(calltest::eventually([&] {
        return rig.onLoop([&](UserAgent::Impl& core) {
            const auto* c = core.findCall(call.id);
            return c && c->media && c->media->direction() == static_cast<int>(SdpDirection::SendOnly);
        });
    }));
}

TEST(AddressMove, OnlyCallsThatNamedTheGoneAddressAreRefreshed) {
    HoldRig rig;
    Connected moved = connect(rig);
    ASSERT_NE(moved.id, -1);
    // The second call is made while the host names another address, one it keeps.
    rig.onLoop([](UserAgent::Impl& core) {
        core.config.publicAddress = "127.0.0.3";
        return 0;
    });
    Connected stays = connect(rig);
    ASSERT_NE(stays.id, -1);
    ASSERT_EQ(ourSdp(rig, stays.id).value_or(SdpSession{}).connectionAddr, "127.0.0.3");

    move(rig, kNew, {host(kOld)}, {host(kNew), host("127.0.0.3")});
    ASSERT_EQ(waitRefreshes(*rig.phone, moved.dialog.callId, 1).size(), 1u);
    // Both would have gone in the same turn of the loop.
    EXPECT_TRUE(connectedAndSettled(rig, stays.id));
    EXPECT_TRUE(refreshesOf(*rig.phone, stays.dialog.callId).empty());
}

TEST(AddressMove, TwoMovedCallsAreEachRefreshedInTheirOwnSession) {
    HoldRig rig;
    const Connected calls[] = {connect(rig), connect(rig)};
    std::vector<SdpSession> before;
    for (const Connected& call : calls) {
        ASSERT_NE(call.id, -1);
        const std::optional<SdpSession> sdp = ourSdp(rig, call.id);
        ASSERT_TRUE(sdp);
        before.push_back(*sdp);
    }
    ASSERT_NE(before[0].sessionId, before[1].sessionId);

    moveToNew(rig);
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const auto sent = waitRefreshes(*rig.phone, calls[i].dialog.callId, 1);
        ASSERT_EQ(sent.size(), 1u);
        expectMovedOffer(sent[0], before[i], SdpDirection::SendRecv);
        rig.phone->send(reply(sent[0], 200, farSdp("sendrecv", 2)));
        EXPECT_TRUE(calltest::eventually([&] { return connectedAndSettled(rig, calls[i].id); }));
    }
}

struct OutcomeCase {
    const char* name;
    int status;  // 0: no response at all
    bool ends;
};

// RFC 3261 sections 12.2.1.2 and 14.1, RFC 5057 section 5.1: 481, 408, no
// response, or a refusal that says the remote target cannot be reached mean
// the dialog is gone and the call ends with BYE; another refusal leaves the
// dialog and its old session.
TEST(AddressMove, ARefreshThatFailsEndsTheCallOnlyWhenTheDialogIsGoneTable) {
    const OutcomeCase cases[] = {
        {"dialog gone", 481, true},
        {"timed out at the peer", 408, true},
        {"no response", 0, true},
        {"target not found", 404, true},
        {"target gone", 410, true},
        {"target scheme unsupported", 416, true},
        {"loop", 482, true},
        {"too many hops", 483, true},
        {"target incomplete", 484, true},
        {"target ambiguous", 485, true},
        {"bad gateway", 502, true},
        {"target exists nowhere", 604, true},
        {"offer refused", 488, false},
        {"server error", 500, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UserAgentConfig config = incomingtest::loopbackConfig();
        config.t1 = 50ms;  // the refresh times out after 64 x T1
        HoldRig rig(config);
        Connected call = connect(rig);
        ASSERT_NE(call.id, -1);
        const std::optional<SdpSession> remoteBefore = rig.onLoop([&](UserAgent::Impl& core) {
            return core.findCall(call.id)->remoteSdp;
        });
        moveToNew(rig);
        const auto sent = waitRefreshes(*rig.phone, call.dialog.callId, 1);
        ASSERT_EQ(sent.size(), 1u);
        if (c.status != 0) rig.phone->send(reply(sent[0], c.status));
        if (c.ends) {
            EXPECT_EQ(requestsOf(*rig.phone, "BYE", 1).size(), 1u);
            EXPECT_NE(rig.ua.callInfo(call.id).value_or(CallInfo{}).state, CallState::Connected);
            continue;
        }
        ASSERT_TRUE(calltest::eventually([&] { return connectedAndSettled(rig, call.id); }));
        EXPECT_FALSE(rig.ua.callInfo(call.id).value_or(CallInfo{}).localHold);
        EXPECT_EQ(rig.onLoop([&](UserAgent::Impl& core) { return core.findCall(call.id)->remoteSdp; }), remoteBefore);
        EXPECT_TRUE(distinct(*rig.phone, "BYE").empty());
        // The dialog takes a new offer at once.
        EXPECT_TRUE(rig.ua.holdCall(call.id));
        EXPECT_EQ(waitRefreshes(*rig.phone, call.dialog.callId, 2).size(), 2u);
    }
}

TEST(AddressMove, ARefreshAnswered491GoesAgainWithTheNewAddress) {
    HoldRig rig;
    Connected call = connect(rig);
    ASSERT_NE(call.id, -1);
    const std::optional<SdpSession> before = ourSdp(rig, call.id);
    ASSERT_TRUE(before);
    moveToNew(rig);
    const auto first = waitRefreshes(*rig.phone, call.dialog.callId, 1);
    ASSERT_EQ(first.size(), 1u);
    expectMovedOffer(first[0], *before, SdpDirection::SendRecv);
    const std::optional<SdpSession> refused = parseSdp(first[0].body, nullptr);
    ASSERT_TRUE(refused);
    rig.phone->send(reply(first[0], 491));
    // The peer placed the call: the retry comes within 2 s (RFC 3261 section 14.1).
    const auto again = waitRefreshes(*rig.phone, call.dialog.callId, 2, 5s);
    ASSERT_EQ(again.size(), 2u);
    expectMovedOffer(again[1], *refused, SdpDirection::SendRecv);
    rig.phone->send(reply(again[1], 200, farSdp("sendrecv", 2)));
    EXPECT_TRUE(calltest::eventually([&] { return connectedAndSettled(rig, call.id); }));
}

// The far phone's description with ICE, under the given credentials.
std::string farIceSdp(int version, const std::string& ufrag) {
    return "v=0\r\no=far 7 " + std::to_string(version) +
           " IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 40020 RTP/AVP 0\r\n"
           "a=rtpmap:0 PCMU/8000\r\na=ice-ufrag:" + ufrag + "\r\na=ice-pwd:" + ufrag +
           "Password0123456789ab\r\na=candidate:1 1 UDP 2130706431 127.0.0.1 40020 typ host\r\na=sendrecv\r\n";
}

// RFC 8445 section 9, RFC 8839 section 4.4.1.1.1: the refresh restarts ICE
// with new credentials and the candidates gathered again, in the same role.
TEST(AddressMove, WithIceTheRefreshRestartsItInTheSameRole) {
    UserAgentConfig config = incomingtest::loopbackConfig();
    config.iceEnabled = true;
    HoldRig rig(config);
    Connected call = connect(rig, farIceSdp(1, "farA"));
    ASSERT_NE(call.id, -1);
    const auto role = [&] {
        return rig.onLoop([&](UserAgent::Impl& core) {
            const auto* c = core.findCall(call.id);
            return c && c->iceAgent ? std::optional<bool>(c->iceAgent->isControlling()) : std::nullopt;
        });
    };
    const std::optional<bool> roleBefore = role();
    ASSERT_TRUE(roleBefore);
    const std::optional<SdpSession> before = ourSdp(rig, call.id);
    ASSERT_TRUE(before);
    ASSERT_FALSE(before->media.empty());

    moveToNew(rig);
    const auto sent = waitRefreshes(*rig.phone, call.dialog.callId, 1);
    ASSERT_EQ(sent.size(), 1u);
    const std::optional<SdpSession> offer = parseSdp(sent[0].body, nullptr);
    ASSERT_TRUE(offer);
    ASSERT_FALSE(offer->media.empty());
    const SdpMedia& media = offer->media[0];
    EXPECT_NE(media.attribute("ice-ufrag"), before->media[0].attribute("ice-ufrag"));
    EXPECT_NE(media.attribute("ice-pwd"), before->media[0].attribute("ice-pwd"));
    EXPECT_FALSE(media.attributes("candidate").empty());
    EXPECT_FALSE(media.attribute("remote-candidates"));
    EXPECT_EQ(offer->sessionVersion, before->sessionVersion + 1);
    EXPECT_EQ(offer->originAddr, before->originAddr);
    EXPECT_EQ(role(), roleBefore);

    rig.phone->send(reply(sent[0], 200, farIceSdp(2, "farB")));
    EXPECT_TRUE(calltest::eventually([&] { return connectedAndSettled(rig, call.id); }));
    EXPECT_TRUE(rig.onLoop([&](UserAgent::Impl& core) {
        const auto* c = core.findCall(call.id);
        return c && c->remoteIce && c->iceChecksStarted;
    }));
    EXPECT_EQ(role(), roleBefore);
}

TEST(AddressMove, WithoutAnAddressTheRefreshWaitsForTheNextOne) {
    HoldRig rig;
    Connected call = connect(rig);
    ASSERT_NE(call.id, -1);
    const std::optional<SdpSession> before = ourSdp(rig, call.id);
    ASSERT_TRUE(before);

    move(rig, "", {host(kOld)}, {});
    EXPECT_TRUE(rig.onLoop([&](UserAgent::Impl& core) {
        const auto* c = core.findCall(call.id);
        return c && c->addressRefreshDue && !c->offerPending;
    }));
    EXPECT_TRUE(refreshesOf(*rig.phone, call.dialog.callId).empty());

    // The link comes back with another address, and nothing else left.
    move(rig, kNew, {}, {host(kNew)});
    const auto sent = waitRefreshes(*rig.phone, call.dialog.callId, 1);
    ASSERT_EQ(sent.size(), 1u);
    expectMovedOffer(sent[0], *before, SdpDirection::SendRecv);
}

TEST(AddressMove, ARefreshWaitsForTheReofferUnderWay) {
    HoldRig rig;
    Connected call = connect(rig);
    ASSERT_NE(call.id, -1);
    ASSERT_TRUE(rig.ua.holdCall(call.id));
    const SipMessage hold = requestsOf(*rig.phone, "INVITE", 1).at(0);
    moveToNew(rig);
    EXPECT_EQ(refreshesOf(*rig.phone, call.dialog.callId).size(), 1u);
    const std::optional<SdpSession> before = ourSdp(rig, call.id);
    ASSERT_TRUE(before);
    rig.phone->send(reply(hold, 200, farSdp("recvonly", 2)));
    const auto sent = waitRefreshes(*rig.phone, call.dialog.callId, 2);
    ASSERT_EQ(sent.size(), 2u);
    expectMovedOffer(sent[1], *before, SdpDirection::SendOnly);
}

}  // namespace address_move_test
}  // namespace
}  // namespace qvsip
