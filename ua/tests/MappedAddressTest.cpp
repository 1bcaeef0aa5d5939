// The media address of a call behind a NAT: what STUN found for the call's
// sockets stays the address of every description we send a far end that
// speaks no ICE, as the first offer named it; a far end with ICE keeps the
// agent, and a line without STUN names its host address.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "CallTestSupport.h"
#include "NatStunServer.h"

namespace qvsip {
namespace {
namespace mapped_address_test {

using calltest::addCall;
using calltest::Call;
using calltest::eventually;
using calltest::parsed;

constexpr const char* kPublicAddress = "198.51.100.20";
// The NAT maps each socket to another port, as most do.
constexpr uint16_t kPortShift = 1000;

// A started user agent with ICE on, STUN through the NAT or none.
struct Phone {
    explicit Phone(std::optional<uint16_t> stunPort) {
        UserAgentConfig config = calltest::loopbackConfig();
        config.iceEnabled = true;
        if (stunPort) config.ice.stunServers = {"127.0.0.1:" + std::to_string(*stunPort)};
        agent = std::make_unique<UserAgent>(std::move(config));
        started = agent->start();
    }
    ~Phone() {
        if (agent) agent->stop();
    }
    UserAgent::Impl& core() { return *agent->core(); }
    template <typename F>
    auto onLoop(F&& f) {
        return core().loop.invoke(std::forward<F>(f));
    }

    std::unique_ptr<UserAgent> agent;
    bool started = false;
};

// The far end's descriptions: plain, or with ICE credentials and a candidate.
std::string farEnd(int version, const std::string& direction, bool ice) {
    std::string text = "v=0\r\no=far 7 " + std::to_string(version) +
                       " IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 4000 RTP/AVP 0\r\n"
                       "a=rtpmap:0 PCMU/8000\r\na=" + direction + "\r\n";
    if (ice) {
        text += "a=ice-ufrag:farU\r\na=ice-pwd:farPasswordOfTwentyTwo1\r\n"
                "a=candidate:1 1 UDP 2130706431 127.0.0.1 4000 typ host\r\n";
    }
    return text;
}

struct Seen {
    std::string name;
    std::string connection;
    uint16_t port = 0;
    std::string rtcp;
    bool ice = false;
};

Seen seen(const std::string& name, const SdpSession& sdp) {
    Seen out{name};
    const SdpMedia* media = firstAudioMedia(sdp);
    if (!media) return out;
    out.connection = sdp.connectionAddress(*media);
    out.port = media->port;
    out.rtcp = media->attribute("rtcp").value_or("");
    out.ice = media->attribute("ice-ufrag").has_value();
    return out;
}

struct PathCase {
    const char* name;
    bool stun;
    bool weOffer;      // an outgoing call, or the offer in the 2xx of an offerless INVITE
    bool controlling;  // the outgoing call's agent
    bool farEndIce;
    bool forkPending;  // another fork of our INVITE might still answer the first one
};

// Every description of one call, from the first offer or answer through hold,
// resume, the far end's re-INVITE with an offer and one without.
std::vector<Seen> descriptions(Phone& phone, const PathCase& c, uint16_t& localPort) {
    int callId = -1;
    phone.onLoop([&] {
        Call& call = addCall(phone.core());
        callId = call.id;
        if (!phone.core().openRtpSession(call)) return;
        localPort = phone.core().localRtpPort(call);
        phone.core().setupIce(call, c.controlling, [] {});
        // An incoming offer is read as the INVITE arrives, before gathering ends.
        if (!c.weOffer) phone.core().acceptOffer(call, parsed(farEnd(1, "sendrecv", c.farEndIce)));
    });
    const bool gathered = eventually([&] {
        return phone.onLoop([&] {
            const Call* call = phone.core().findCall(callId);
            // As answering does: it waits while the agent gathers.
            return call && (!call->iceAgent || call->iceGatheringDone);
        });
    });
    if (!gathered) return {};
    return phone.onLoop([&] {
        UserAgent::Impl& core = phone.core();
        Call& call = *core.findCall(callId);
        std::vector<Seen> out;
        if (c.weOffer) {
            call.localSdp = core.buildOffer(call);
            out.push_back(seen("first offer", *call.localSdp));
            call.finalAnswerPending = c.forkPending;
            core.applyAnswer(call, parsed(farEnd(1, "sendrecv", c.farEndIce)));
            // The 2xx of the fork that answers ends the wait.
            call.finalAnswerPending = false;
            if (call.iceAgent && !call.remoteIce) core.dropIce(call);
        } else {
            out.push_back(seen("answer", core.buildAnswer(call, SdpDirection::SendRecv)));
        }
        call.localHold = true;
        out.push_back(seen("hold offer", core.buildOffer(call)));
        core.applyAnswer(call, parsed(farEnd(2, "recvonly", c.farEndIce)));
        call.localHold = false;
        out.push_back(seen("resume offer", core.buildOffer(call)));
        core.applyAnswer(call, parsed(farEnd(3, "sendrecv", c.farEndIce)));
        if (core.acceptOffer(call, parsed(farEnd(4, "sendrecv", c.farEndIce))) == 0) {
            out.push_back(seen("answer to a re-INVITE", core.buildAnswer(call, SdpDirection::SendRecv)));
        }
        out.push_back(seen("offer to an offerless re-INVITE", core.buildOffer(call)));
        core.stopMedia(call);
        return out;
    });
}

TEST(MappedAddress, EveryDescriptionNamesWhatStunFoundWhileTheFarEndHasNoIce) {
    const PathCase cases[] = {
        {"incoming offer without ICE", true, false, false, false, false},
        {"incoming offer with ICE", true, false, false, true, false},
        {"outgoing, answer without ICE", true, true, true, false, false},
        {"outgoing, answer with ICE", true, true, true, true, false},
        {"outgoing, another fork might answer", true, true, true, false, true},
        {"offer in the 2xx of an offerless INVITE, answer without ICE", true, true, false, false, false},
        {"incoming offer, no STUN server", false, false, false, false, false},
        {"outgoing, no STUN server", false, true, true, false, false},
    };
    test::NatStunServer stun(kPublicAddress, kPortShift);
    ASSERT_TRUE(stun.start());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Phone phone(c.stun ? std::optional<uint16_t>(stun.port()) : std::nullopt);
        ASSERT_TRUE(phone.started);
        uint16_t localPort = 0;
        const std::vector<Seen> all = descriptions(phone, c, localPort);
        ASSERT_EQ(all.size(), 5u);
        const std::string address = c.stun ? kPublicAddress : "127.0.0.1";
        const uint16_t port = c.stun ? static_cast<uint16_t>(localPort + kPortShift) : localPort;
        const std::string rtcp =
            c.stun ? std::to_string(port + 1) + " IN IP4 " + kPublicAddress : std::string();
        for (size_t i = 0; i < all.size(); ++i) {
            const Seen& s = all[i];
            SCOPED_TRACE(s.name);
            EXPECT_EQ(s.connection, address);
            EXPECT_EQ(s.port, port);
            // Without STUN the RTCP port is the RTP port's neighbour and goes unsaid.
            if (c.stun || !c.weOffer || i > 0) EXPECT_EQ(s.rtcp, rtcp);
            // Only a far end that spoke ICE hears of it after our first offer.
            EXPECT_EQ(s.ice, c.farEndIce || (c.weOffer && i == 0));
        }
    }
}

}  // namespace mapped_address_test
}  // namespace
}  // namespace qvsip
