// Offers of the other address family than our RTP sockets: refused with 488
// where our media could not reach the peer, whether in the INVITE (no call
// is reported) or in a re-INVITE or UPDATE (the call keeps its session and
// media); hold addresses, streams refused with port 0 and ICE candidates of
// our family are taken.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "ReofferTestSupport.h"
#include "foundation/SipMessage.h"
#include "foundation/SocketAddress.h"
#include "foundation/UdpSocket.h"
#include "media/MediaSession.h"
#include "media/RtpSession.h"
#include "media/SdpSession.h"
#include "ua/UserAgent.h"

namespace qvsip {
namespace {
namespace offer_family_test {

using namespace std::chrono_literals;
using incomingtest::FarPhone;
using reoffertest::Connected;
using reoffertest::HoldRig;

constexpr const char* kIpv4 = "127.0.0.1";
constexpr const char* kIpv6 = "::1";

// A PCMU stream at that port, with a c= line of its own when one is given.
std::string audio(int port, const std::string& connection = {}, const std::string& extra = {}) {
    std::string text = "m=audio " + std::to_string(port) + " RTP/AVP 0\r\n";
    if (!connection.empty()) text += "c=" + connection + "\r\n";
    return text + "a=rtpmap:0 PCMU/8000\r\n" + extra;
}

// An offer with that session c= line and those streams.
std::string offer(const std::string& connection, const std::string& streams = audio(40020), int version = 1) {
    return "v=0\r\no=far 7 " + std::to_string(version) + " IN IP4 127.0.0.1\r\ns=-\r\nc=" + connection +
           "\r\nt=0 0\r\n" + streams;
}

// ICE credentials and one host candidate for RTP at that address.
std::string ice(const std::string& address) {
    return "a=ice-ufrag:F7gh\r\na=ice-pwd:x9cml8Ydv0Wq3ZmVb5Kd2sTe\r\na=candidate:1 1 UDP 2130706431 " + address +
           " 40020 typ host\r\n";
}

// A host candidate for RTCP (component 2) at that address.
std::string rtcpCandidate(const std::string& address) {
    return "a=candidate:2 2 UDP 2130706430 " + address + " 40021 typ host\r\n";
}

// A machine without an IPv6 loopback runs the IPv4 rows alone.
bool runs(const std::string& bind) {
    static const bool ipv6 = [] {
        UdpSocket socket;
        return socket.open(true) && socket.bind(*SocketAddress::parse(kIpv6, 0));
    }();
    return bind != kIpv6 || ipv6;
}

// The loopback call settings with our sockets on that address, and the far
// phone on the loopback address of the same family, so SIP itself gets
// through.
std::unique_ptr<HoldRig> rigOn(const std::string& bind, bool iceEnabled = false) {
    UserAgentConfig config = incomingtest::loopbackConfig();
    config.bindAddress = bind;
    config.iceEnabled = iceEnabled;
    auto rig = std::make_unique<HoldRig>(std::move(config));
    rig->phone = std::make_unique<FarPhone>(rig->ua.localAddress(TransportKind::UDP), bind);
    return rig;
}

// Our final response to the INVITE, the INVITE sent again until it comes
// (Wine now and then loses the first datagram to a new socket).
std::optional<SipMessage> finalToInvite(HoldRig& rig, const SipMessage& invite) {
    for (int attempt = 0; attempt < 7; ++attempt) {
        rig.phone->send(invite);
        if (auto answer = reoffertest::finalAnswer(*rig.phone, invite, 2s)) return answer;
    }
    return std::nullopt;
}

struct InviteCase {
    const char* name;
    const char* bind;
    bool iceEnabled;
    std::string sdp;
    bool refused;
};

TEST(OfferAddressFamily, AnInviteOfferOurMediaCannotReachIsRefusedBeforeTheCallIsReportedTable) {
    const InviteCase cases[] = {
        {"IPv6 media to a phone on IPv4", kIpv4, false, offer("IN IP6 ::1"), true},
        {"IPv4 media to a phone on IPv6", kIpv6, false, offer("IN IP4 127.0.0.1"), true},
        {"IPv4 media to a phone on IPv4", kIpv4, false, offer("IN IP4 127.0.0.1"), false},
        {"IPv6 media to a phone on IPv6", kIpv6, false, offer("IN IP6 ::1"), false},
        {"the IPv6 hold address to a phone on IPv4", kIpv4, false, offer("IN IP6 ::"), false},
        {"the IPv4 hold address to a phone on IPv6", kIpv6, false, offer("IN IP4 0.0.0.0"), false},
        {"a stream's IPv4 c= over the session's IPv6", kIpv4, false,
         offer("IN IP6 ::1", audio(40020, "IN IP4 127.0.0.1")), false},
        {"a stream's IPv6 c= over the session's IPv4", kIpv4, false,
         offer("IN IP4 127.0.0.1", audio(40020, "IN IP6 ::1")), true},
        {"an IPv6 stream refused with port 0 before an IPv4 one", kIpv4, false,
         offer("IN IP4 127.0.0.1", audio(0, "IN IP6 ::1") + audio(40020)), false},
        {"a host name, looked up in our family", kIpv4, false, offer("IN IP4 localhost"), false},
        {"IPv6 media with an IPv4 ICE candidate to a phone on IPv4", kIpv4, true,
         offer("IN IP6 ::1", audio(40020, {}, ice("127.0.0.1"))), false},
        {"IPv4 media with an IPv6 ICE candidate to a phone on IPv6", kIpv6, true,
         offer("IN IP4 127.0.0.1", audio(40020, {}, ice("::1"))), false},
        {"IPv6 media with only IPv6 ICE candidates to a phone on IPv4", kIpv4, true,
         offer("IN IP6 ::1", audio(40020, {}, ice("::1"))), true},
        {"IPv6 media whose only IPv4 ICE candidate is for RTCP to a phone on IPv4", kIpv4, true,
         offer("IN IP6 ::1", audio(40020, {}, ice("::1") + rtcpCandidate("127.0.0.1"))), true},
        {"an IPv4 ICE candidate to a phone on IPv4 without ICE", kIpv4, false,
         offer("IN IP6 ::1", audio(40020, {}, ice("127.0.0.1"))), true},
        {"a c= with a TTL", kIpv4, false, offer("IN IP4 127.0.0.1/127"), false},
        {"an IP6 c= naming a host, looked up in our family", kIpv4, false, offer("IN IP6 localhost"), false},
        {"an inactive stream of the other family", kIpv4, false,
         offer("IN IP6 ::1", audio(40020, {}, "a=inactive\r\n")), true},
        {"IPv6 media of an ICE-lite peer with an IPv4 candidate", kIpv4, true,
         offer("IN IP6 ::1", "a=ice-lite\r\n" + audio(40020, {}, ice("127.0.0.1"))), false},
        {"IPv6 media with an IPv4 candidate over TCP only", kIpv4, true,
         offer("IN IP6 ::1", audio(40020, {},
                                   "a=ice-ufrag:F7gh\r\na=ice-pwd:x9cml8Ydv0Wq3ZmVb5Kd2sTe\r\n"
                                   "a=candidate:1 1 TCP 2128609279 127.0.0.1 9 typ host tcptype active\r\n")),
         true},
    };
    for (const InviteCase& c : cases) {
        SCOPED_TRACE(c.name);
        if (!runs(c.bind)) continue;
        auto rig = rigOn(c.bind, c.iceEnabled);
        ASSERT_TRUE(rig->started);
        if (!c.refused) {
            EXPECT_NE(incomingtest::ring(*rig, c.sdp).id, -1);
            continue;
        }
        FarPhone::Dialog dialog;
        const SipMessage invite = rig->phone->invite(dialog, c.sdp);
        const std::optional<SipMessage> answer = finalToInvite(*rig, invite);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->statusCode, 488);
        EXPECT_EQ(answer->header("Warning"), "301 QVSIP \"Incompatible network address formats\"");
        dialog.toTag = incomingtest::toTag(*answer);
        // The ACK of a non-2xx goes in the INVITE's transaction.
        SipMessage ack = rig->phone->ack(dialog);
        ack.setHeader("Via", invite.header("Via").value_or(""));
        rig->phone->send(ack);
        // The refusal went before any report would have: what the loop did
        // by now is all it does with this INVITE.
        EXPECT_EQ(rig->onLoop([](UserAgent::Impl& core) { return core.calls.size(); }), 0u);
        EXPECT_TRUE(rig->listener->incoming().empty());
        EXPECT_TRUE(rig->phone->responses("INVITE", 180).empty());
        EXPECT_TRUE(rig->listener->states().empty());
    }
}

// What a refused re-offer must leave as it was.
struct MediaSnapshot {
    std::string localSdp;
    std::string remoteSdp;
    bool remoteHold;
    const MediaSession* media;
    std::optional<SocketAddress> remoteRtp;
    int32_t sessionExpires;
    bool sessionRefresher;
    int32_t sessionRefreshCount;
    uint64_t sessionTimer;
    bool operator==(const MediaSnapshot&) const = default;
};

MediaSnapshot mediaOf(HoldRig& rig, int id) {
    return rig.onLoop([&](UserAgent::Impl& core) {
        const auto& c = *core.findCall(id);
        return MediaSnapshot{c.localSdp ? c.localSdp->toString() : "", c.remoteSdp ? c.remoteSdp->toString() : "",
                             c.remoteHold, c.media.get(),
                             c.media ? c.media->rtpSession().remoteAddress() : std::nullopt,
                             c.sessionExpires, c.sessionRefresher, c.sessionRefreshCount, c.sessionTimer};
    });
}

// Our sockets' address, a c= line of their family and one of the other.
struct FamilyCase {
    const char* bind;
    const char* own;
    const char* other;
};
constexpr FamilyCase kFamilies[] = {
    {kIpv4, "IN IP4 127.0.0.1", "IN IP6 ::1"},
    {kIpv6, "IN IP6 ::1", "IN IP4 127.0.0.1"},
};

TEST(OfferAddressFamily, AReofferOfTheOtherFamilyIsRefusedAndEveryCallKeepsItsSessionTable) {
    for (const FamilyCase& c : kFamilies) {
        for (const char* method : {"INVITE", "UPDATE"}) {
            SCOPED_TRACE(std::string(c.bind) + " " + method);
            if (!runs(c.bind)) continue;
            auto rig = rigOn(c.bind);
            ASSERT_TRUE(rig->started);
            Connected call = reoffertest::connect(*rig, offer(c.own));
            ASSERT_NE(call.id, -1);
            // A second call at the same time, which the refusal leaves alone.
            const Connected bystander = reoffertest::connect(*rig, offer(c.own, audio(40040)));
            ASSERT_NE(bystander.id, -1);
            const MediaSnapshot before = mediaOf(*rig, call.id);
            const MediaSnapshot beside = mediaOf(*rig, bystander.id);
            ASSERT_NE(before.media, nullptr);
            ASSERT_TRUE(before.remoteRtp);
            const size_t updates = rig->updates->updates().size();

            SipMessage refused =
                reoffertest::inDialog(*rig, call, method, offer(c.other, audio(40030, {}, "a=sendonly\r\n"), 2));
            // Nor does its session timer change or restart.
            refused.addHeader("Supported", "timer");
            refused.addHeader("Session-Expires", "300;refresher=uac");
            rig->phone->send(refused);
            const auto answer = reoffertest::finalAnswer(*rig->phone, refused);
            ASSERT_TRUE(answer);
            EXPECT_EQ(answer->statusCode, 488);
            EXPECT_TRUE(mediaOf(*rig, call.id) == before);
            EXPECT_TRUE(mediaOf(*rig, bystander.id) == beside);
            EXPECT_EQ(rig->ua.callInfo(call.id)->state, CallState::Connected);
            EXPECT_EQ(rig->ua.callInfo(bystander.id)->state, CallState::Connected);
            EXPECT_EQ(rig->updates->updates().size(), updates);

            // The dialog goes on: the next offer of our family is taken.
            const SipMessage taken =
                reoffertest::inDialog(*rig, call, method, offer(c.own, audio(40030, {}, "a=sendonly\r\n"), 2));
            rig->phone->send(taken);
            const auto ok = reoffertest::finalAnswer(*rig->phone, taken);
            ASSERT_TRUE(ok);
            EXPECT_EQ(ok->statusCode, 200);
            EXPECT_EQ(mediaOf(*rig, call.id).remoteRtp->port(), 40030);
        }
    }
}

// The offer of an UPDATE while the call rings (its INVITE had none) meets
// the same rule, and the call rings on without a session.
TEST(OfferAddressFamily, AnUpdateOfTheOtherFamilyWhileRingingIsRefusedAndTheCallRingsOn) {
    for (const FamilyCase& c : kFamilies) {
        SCOPED_TRACE(c.bind);
        if (!runs(c.bind)) continue;
        auto rig = rigOn(c.bind);
        ASSERT_TRUE(rig->started);
        incomingtest::Ringing ringing = incomingtest::ring(*rig, std::string());
        ASSERT_NE(ringing.id, -1);
        ASSERT_FALSE(ringing.dialog.toTag.empty());
        Connected call{ringing.dialog, ringing.id};

        const SipMessage refused = reoffertest::inDialog(*rig, call, "UPDATE", offer(c.other));
        rig->phone->send(refused);
        const auto answer = reoffertest::finalAnswer(*rig->phone, refused);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->statusCode, 488);
        EXPECT_EQ(rig->onLoop([&](UserAgent::Impl& core) { return core.findCall(call.id)->remoteSdp.has_value(); }),
                  false);
        EXPECT_EQ(rig->ua.callInfo(call.id)->state, CallState::Incoming);

        const SipMessage taken = reoffertest::inDialog(*rig, call, "UPDATE", offer(c.own));
        rig->phone->send(taken);
        const auto ok = reoffertest::finalAnswer(*rig->phone, taken);
        ASSERT_TRUE(ok);
        EXPECT_EQ(ok->statusCode, 200);
    }
}

// An IPv4-mapped IPv6 address names an IPv4 host: our IPv4 sockets send to
// that host, RTCP too, and IPv6-only ones cannot reach it.
TEST(OfferAddressFamily, AnIpv4MappedAddressIsTheIpv4HostItNames) {
    const std::string mapped =
        offer("IN IP6 ::ffff:127.0.0.1", audio(40020, {}, "a=rtcp:40031 IN IP6 ::ffff:127.0.0.1\r\n"));
    if (runs(kIpv6)) {
        SCOPED_TRACE(kIpv6);
        auto rig = rigOn(kIpv6);
        ASSERT_TRUE(rig->started);
        FarPhone::Dialog dialog;
        const std::optional<SipMessage> answer = finalToInvite(*rig, rig->phone->invite(dialog, mapped));
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->statusCode, 488);
        EXPECT_TRUE(rig->listener->incoming().empty());
    }
    SCOPED_TRACE(kIpv4);
    auto rig = rigOn(kIpv4);
    ASSERT_TRUE(rig->started);
    const Connected call = reoffertest::connect(*rig, mapped);
    ASSERT_NE(call.id, -1);
    const auto sent = rig->onLoop([&](UserAgent::Impl& core) {
        const RtpSession& rtp = core.findCall(call.id)->media->rtpSession();
        return std::make_pair(rtp.remoteAddress(), rtp.remoteRtcpAddress());
    });
    EXPECT_EQ(sent.first, SocketAddress::parse(kIpv4, 40020));
    EXPECT_EQ(sent.second, SocketAddress::parse(kIpv4, 40031));
}

// "0.0.0.0" and "::" are where nobody receives, in a description of either
// family: the call is held and our media sends nothing there.
TEST(OfferAddressFamily, EitherHoldAddressHoldsTheCallInEitherFamilyTable) {
    for (const char* bind : {kIpv4, kIpv6}) {
        for (const char* connection : {"IN IP4 0.0.0.0", "IN IP6 ::"}) {
            SCOPED_TRACE(std::string(bind) + " " + connection);
            if (!runs(bind)) continue;
            auto rig = rigOn(bind);
            ASSERT_TRUE(rig->started);
            const Connected call = reoffertest::connect(*rig, offer(connection));
            ASSERT_NE(call.id, -1);
            const MediaSnapshot held = mediaOf(*rig, call.id);
            EXPECT_TRUE(held.remoteHold);
            EXPECT_EQ(held.remoteRtp, std::nullopt);
            EXPECT_FALSE(rig->onLoop([&](UserAgent::Impl& core) { return core.findCall(call.id)->peerReceives; }));
        }
    }
}

// An offer of the same audio at an address of each family (the older
// dual-stack form without ICE): we take the stream of ours, wherever it
// stands, and refuse the other with port 0.
TEST(OfferAddressFamily, OfTwoStreamsOneOfEachFamilyOursIsTakenTable) {
    for (const FamilyCase& c : kFamilies) {
        SCOPED_TRACE(c.bind);
        if (!runs(c.bind)) continue;
        auto rig = rigOn(c.bind);
        ASSERT_TRUE(rig->started);
        const Connected call = reoffertest::connect(*rig, offer(c.other, audio(40020) + audio(40030, c.own)));
        ASSERT_NE(call.id, -1);
        const MediaSnapshot taken = mediaOf(*rig, call.id);
        ASSERT_TRUE(taken.remoteRtp);
        EXPECT_EQ(*taken.remoteRtp, SocketAddress::parse(c.bind, 40030));
        const std::optional<SdpSession> answer = parseSdp(taken.localSdp, nullptr);
        ASSERT_TRUE(answer);
        ASSERT_EQ(answer->media.size(), 2u);
        EXPECT_EQ(answer->media[0].port, 0);
        EXPECT_NE(answer->media[1].port, 0);
    }
}

}  // namespace offer_family_test
}  // namespace
}  // namespace qvsip
