// SDP offers and answers of a call, against SDP written by baresip and by hand.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "CallTestSupport.h"
#include "media/CodecRegistry.h"
#include "media/IceAgent.h"
#include "media/SdesCrypto.h"
#include "media/tests/IceTestSupport.h"

namespace qvsip {
namespace {
namespace offer_answer_test {

using calltest::addCall;
using calltest::Call;
using calltest::fixture;
using calltest::LogCapture;
using calltest::parsed;

// The callback edits the loopback configuration before it is moved into the user agent, so a test
// must make its settings there and not afterwards. The default is an empty std::function, which
// must not be called, hence the check before the call.
std::shared_ptr<UserAgent::Impl> makeCore(const std::function<void(UserAgentConfig&)>& adjust = {}) {
    UserAgentConfig config = calltest::loopbackConfig();
    if (adjust) adjust(config);
    return std::make_shared<UserAgent::Impl>(std::move(config));
}

// The separator goes in front of an item whenever something has been written already, so {"0",
// "8", "101"} gives "0 8 101" and an empty list gives "". Tests compare format lists as one
// string, which also fixes their order.
std::string join(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items) out += (out.empty() ? "" : " ") + item;
    return out;
}

// An ICE agent that has gathered its host candidates on the call's RTP
// sockets and sends nothing anywhere.
void giveGatheredIce(UserAgent::Impl& core, Call& call, bool controlling) {
    // The session comes first because its two sockets supply the addresses to gather. A failed
    // ASSERT leaves only this helper, which is why callers wrap it in ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(core.openRtpSession(call));
    auto agent = std::make_shared<IceAgent>(core.config.ice, 2, controlling,
                                            [](int, const uint8_t*, size_t, const SocketAddress&) { return false; });
    // The addresses are in component order, RTP as 1 and RTCP as 2, matching the component count
    // of 2 given to the agent. The tests rely on it when they ask for defaultCandidate(1) and
    // defaultCandidate(2).
    agent->gather({call.rtpSession->rtpSocket().localAddress(), call.rtpSession->rtcpSocket().localAddress()});
    call.iceAgent = agent;
    // The agent was attached by hand and not by the core, so the flag that gathering has ended is
    // set by hand too.
    call.iceGatheringDone = true;
}

// The call's RTP session, and with ice a gathered agent on it.
void giveMedia(UserAgent::Impl& core, Call& call, bool ice, bool controlling) {
    // Both branches open the RTP session exactly once, the ICE one inside giveGatheredIce. The
    // role flag has no effect without ICE.
    if (ice) {
        giveGatheredIce(core, call, controlling);
    } else {
        ASSERT_TRUE(core.openRtpSession(call));
    }
}

// Compares the whole text, so the order of lines, the codec order and the default packet time are
// all fixed here. A deliberate change of the default offer has to change this string.
TEST(OfferAnswer, FirstOfferWithDefaultSettings) {
    auto core = makeCore();
    Call& call = addCall(*core);
    ASSERT_TRUE(core->openRtpSession(call));
    const SdpSession offer = core->buildOffer(call);
    // The session id and the RTP port are not chosen by the test, so they are read from the call
    // and put into the expected text. The version in the o= line is a plain 1, since this is the
    // call's first SDP.
    const std::string sid = std::to_string(call.sdpSessionId);
    const std::string port = std::to_string(call.rtpSession->localPort());
    EXPECT_EQ(offer.toString(), "v=0\r\n"
                                "o=qvsip " + sid + " 1 IN IP4 127.0.0.1\r\n"
                                "s=QVSIP\r\n"
                                "c=IN IP4 127.0.0.1\r\n"
                                "t=0 0\r\n"
                                "m=audio " + port + " RTP/AVP 0 8 101\r\n"
                                "a=rtpmap:0 PCMU/8000\r\n"
                                "a=rtpmap:8 PCMA/8000\r\n"
                                "a=rtpmap:101 telephone-event/8000\r\n"
                                "a=fmtp:101 0-16\r\n"
                                "a=ptime:20\r\n"
                                "a=sendrecv\r\n");
    // Building an offer may create SRTP keys on the call; with the default settings it must leave
    // none behind.
    EXPECT_FALSE(call.srtpProfile);
    EXPECT_TRUE(call.cryptoOffers.empty());
}

// No RTP session is opened, so there is no port to name. The m-line is still written, with port 0.
TEST(OfferAnswer, OfferWithoutMediaHasPortZero) {
    auto core = makeCore();
    Call& call = addCall(*core);
    EXPECT_EQ(core->buildOffer(call).media.at(0).port, 0);
}

// One setting of DTMF method and payload number, checked in both roles: offerFormats is the format
// list of our own offer, acceptedFromPeer the number kept after the fixture's offer, with -1 for
// no telephone-event at all.
struct TelephoneEventCase {
    DtmfMethod method;
    int payloadType;
    const char* offerFormats;
    int acceptedFromPeer;  // baresip offers telephone-event as 101
};

// The configured number shapes only what we offer; when we answer, the peer's number counts. With
// 96 configured our offer reads "0 8 96", yet the answer to the fixture still reads "0 101". The
// rows around the limits show 96 and 127 taken, 95 and 128 left out.
TEST(OfferAnswer, TelephoneEventOfferedOnlyInRangeAndNotWithInfo) {
    const TelephoneEventCase cases[] = {
        {DtmfMethod::Auto, 101, "0 8 101", 101},   {DtmfMethod::Rfc4733, 96, "0 8 96", 101},
        {DtmfMethod::Auto, 127, "0 8 127", 101},   {DtmfMethod::Auto, 95, "0 8", 101},
        {DtmfMethod::Auto, 128, "0 8", 101},
        // PCMU's static number meets the telephone-event number and steps aside.
        {DtmfMethod::Auto, 0, "96 8", 101},
        {DtmfMethod::SipInfo, 101, "0 8", -1},     {DtmfMethod::InBand, 101, "0 8 101", 101},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(static_cast<int>(c.method)) + "/" + std::to_string(c.payloadType));
        auto core = makeCore([&](UserAgentConfig& config) {
            config.dtmfMethod = c.method;
            config.telephoneEventPayloadType = c.payloadType;
        });
        Call& caller = addCall(*core);
        // Neither call opens an RTP session, since the format list does not depend on a port. With
        // number 0 configured, PCMU moves to 96 and no event number is listed, which gives "96 8".
        EXPECT_EQ(join(core->buildOffer(caller).media.at(0).formats), c.offerFormats);

        // A second call is used so that nothing the offer left on the first can influence the
        // answer.
        Call& callee = addCall(*core);
        ASSERT_EQ(core->acceptOffer(callee, fixture("offer-g711.sdp")), 0);
        EXPECT_EQ(callee.telephoneEventPt, c.acceptedFromPeer);
        const SdpMedia answer = core->buildAnswer(callee, SdpDirection::SendRecv).media.at(0);
        // An answer names the one chosen codec and, if agreed, telephone-event, and not the whole
        // list of codecs we could take.
        EXPECT_EQ(join(answer.formats), c.acceptedFromPeer < 0 ? "0" : "0 101");
    }
}

// Seven made-up codecs are just enough to run into 101. PCMU keeps 0, XDYNA to XDYNE take 96 to
// 100, XDYNF skips 101 and takes 102, XDYNG takes 103, and telephone-event closes the list with
// 101.
TEST(OfferAnswer, DynamicCodecsStepAroundTheTelephoneEventNumber) {
    const std::vector<std::string> names{"XDYNA", "XDYNB", "XDYNC", "XDYND", "XDYNE", "XDYNF", "XDYNG"};
    for (const auto& name : names) {
        AudioCodecInfo info;
        info.name = name;
        // A payload type of -1 stands for no fixed number, so the offer has to assign one from the
        // dynamic range.
        info.payloadType = -1;
        info.fmtp = name == "XDYNA" ? "mode=30" : "";
        // The factory returns no codec object. That is enough here, because the test only builds
        // an offer and never starts media with these names.
        CodecRegistry::instance().registerCodec(info, [] { return std::unique_ptr<AudioCodec>(); });
    }
    auto core = makeCore([&](UserAgentConfig& config) {
        config.codecs = {"PCMU"};
        config.codecs.insert(config.codecs.end(), names.begin(), names.end());
    });
    Call& call = addCall(*core);
    const SdpMedia media = core->buildOffer(call).media.at(0);
    // The registry is reached through instance() and outlives this test, so the made-up codecs are
    // removed as soon as the offer exists. Left in, they would stay registered for tests that run
    // later in the same process.
    for (const auto& name : names) CodecRegistry::instance().remove(name);

    EXPECT_EQ(join(media.formats), "0 96 97 98 99 100 102 103 101");
    EXPECT_EQ(media.attribute("fmtp"), "96 mode=30");
    EXPECT_EQ(media.rtpMap(102)->encodingName, "XDYNF");
    EXPECT_EQ(media.rtpMap(103)->encodingName, "XDYNG");
}

// One baresip offer under one configuration, and what the call and our
// answer must then hold.
struct OfferCase {
    const char* file;
    // As the rows show, 0 takes no SRTP, 1 takes it when the offer has it and accepts plain RTP
    // otherwise, and 2 insists on it. The plain offer-g711.sdp is therefore accepted, accepted and
    // refused with 488.
    int srtpMode;
    bool ice;
    std::vector<SrtpSuite> suites;
    // What acceptOffer returns: 0 when the offer is taken, otherwise the SIP status to refuse it
    // with. In a refused row the remaining fields are not read.
    int status;
    bool srtp;
    // The answer repeats the profile of the offer and not one derived from our mode:
    // offer-srtp-optional.sdp is answered as RTP/AVP with SRTP keys even when SRTP is mandatory
    // for us.
    const char* answerProfile;
    std::vector<const char*> answerStreams;  // "type port-zero?" per m-line
};

TEST(OfferAnswer, BaresipOffers) {
    const std::vector<SrtpSuite> both{SrtpSuite::AesCm128HmacSha1_80, SrtpSuite::AesCm128HmacSha1_32};
    // The rows with only the _32 suite show what happens when no suite is shared. The optional
    // offer under mode 2 gets 488, and so does the mandatory offer under mode 1, because an
    // RTP/SAVP stream cannot fall back to plain RTP.
    const OfferCase cases[] = {
        {"offer-g711.sdp", 0, false, both, 0, false, "RTP/AVP", {"audio"}},
        {"offer-g711.sdp", 1, false, both, 0, false, "RTP/AVP", {"audio"}},
        {"offer-g711.sdp", 2, false, both, 488, false, "", {}},
        {"offer-g711-video.sdp", 0, false, both, 0, false, "RTP/AVP", {"audio", "video 0"}},
        {"offer-srtp-optional.sdp", 0, false, both, 0, false, "RTP/AVP", {"audio"}},
        {"offer-srtp-optional.sdp", 1, false, both, 0, true, "RTP/AVP", {"audio"}},
        {"offer-srtp-optional.sdp", 2, false, both, 0, true, "RTP/AVP", {"audio"}},
        {"offer-srtp-optional.sdp", 2, false, {SrtpSuite::AesCm128HmacSha1_32}, 488, false, "", {}},
        {"offer-srtp-mandatory.sdp", 0, false, both, 488, false, "", {}},
        {"offer-srtp-mandatory.sdp", 1, false, both, 0, true, "RTP/SAVP", {"audio"}},
        {"offer-srtp-mandatory.sdp", 1, false, {SrtpSuite::AesCm128HmacSha1_32}, 488, false, "", {}},
        {"offer-ice.sdp", 0, false, both, 0, false, "RTP/AVP", {"audio"}},
        {"offer-ice.sdp", 0, true, both, 0, false, "RTP/AVP", {"audio"}},
        {"offer-srtp-mandatory-ice-video.sdp", 2, true, both, 0, true, "RTP/SAVP", {"audio", "video 0"}},
        {"offer-srtp-mandatory-ice-video.sdp", 0, true, both, 488, false, "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " srtp " + std::to_string(c.srtpMode) + (c.ice ? " ice" : ""));
        auto core = makeCore([&](UserAgentConfig& config) {
            config.srtpMode = c.srtpMode;
            config.srtpSuites = c.suites;
            config.iceEnabled = c.ice;
        });
        Call& call = addCall(*core);
        // Media has to exist before the offer is accepted, since accepting an ICE offer is
        // expected to start the checks at once. The last argument is false because the peer made
        // the offer and so takes the controlling role.
        ASSERT_NO_FATAL_FAILURE(giveMedia(*core, call, c.ice, false));
        const SdpSession offer = fixture(c.file);
        ASSERT_FALSE(offer.media.empty());
        // Asserted and not merely expected: the answer built below only makes sense for a call
        // that took the offer.
        ASSERT_EQ(core->acceptOffer(call, offer), c.status);
        if (c.status != 0) {
            EXPECT_FALSE(call.remoteSdp);
            continue;
        }
        EXPECT_EQ(call.codec, "PCMU");
        EXPECT_EQ(call.payloadType, 0);
        EXPECT_EQ(call.ptimeMs, 20);
        EXPECT_EQ(call.telephoneEventPt, 101);
        EXPECT_FALSE(call.remoteHold);
        // Keys must be there for both directions or for neither; one of the two alone would leave
        // one direction that cannot be protected or read.
        EXPECT_EQ(call.remoteKeys.has_value(), c.srtp);
        EXPECT_EQ(call.localKeys.has_value(), c.srtp);
        EXPECT_EQ(call.remoteIce, c.ice);
        EXPECT_EQ(call.iceChecksStarted, c.ice);

        // The answer is written as text and parsed again, so the checks below see what the peer
        // would read and not the structure in memory. The false argument says that we are not
        // holding.
        const std::string text = core->buildAnswer(call, answerDirection(firstAudioMedia(offer)->direction(), false))
                                      .toString();
        const SdpSession answer = parsed(text);
        ASSERT_EQ(answer.media.size(), c.answerStreams.size()) << text;
        ASSERT_EQ(answer.media.size(), offer.media.size());
        for (size_t i = 0; i < answer.media.size(); ++i) {
            SCOPED_TRACE(i);
            const SdpMedia& ours = answer.media[i];
            const std::string expected = c.answerStreams[i];
            EXPECT_EQ(ours.mediaType, offer.media[i].mediaType);
            // A row such as "video 0" expects a refused stream. It must still hold its place in
            // the answer, with port 0, the offered profile and formats repeated and no attributes,
            // so that the peer can match m-lines by position.
            if (expected.find(" 0") != std::string::npos) {
                EXPECT_EQ(ours.port, 0);
                EXPECT_EQ(ours.proto, offer.media[i].proto);
                EXPECT_EQ(ours.formats, offer.media[i].formats);
                EXPECT_TRUE(ours.attributes.empty());
                continue;
            }
            EXPECT_NE(ours.port, 0);
            EXPECT_EQ(ours.proto, c.answerProfile);
            EXPECT_EQ(join(ours.formats), "0 101");
            EXPECT_EQ(ours.attribute("ptime"), "20");
            EXPECT_EQ(ours.direction(), SdpDirection::SendRecv);
            const auto cryptos = ours.attributes("crypto");
            // The offer may list several crypto lines, but an answer carries exactly the one that
            // was chosen, or none for plain RTP.
            ASSERT_EQ(cryptos.size(), c.srtp ? 1u : 0u);
            if (c.srtp) {
                const auto mine = parseCryptoAttribute(cryptos[0]);
                const auto theirs = parseCryptoAttribute(offer.media[i].attributes("crypto").at(0));
                ASSERT_TRUE(mine && theirs);
                // The tag and the suite point back to the line we chose, while the key must be our
                // own, since each side sends with its own key.
                EXPECT_EQ(mine->tag, theirs->tag);
                EXPECT_EQ(mine->keys.suite, theirs->keys.suite);
                EXPECT_NE(mine->keys.masterKey, theirs->keys.masterKey);
                // The keys written into the answer and the keys kept on the call have to be the
                // same, or the peer could not decrypt what we send.
                EXPECT_EQ(mine->keys, *call.localKeys);
                EXPECT_EQ(theirs->keys, *call.remoteKeys);
            }
            EXPECT_EQ(ours.attribute("ice-ufrag").has_value(), c.ice);
            EXPECT_EQ(!ours.attributes("candidate").empty(), c.ice);
            if (c.ice) {
                // With ICE the m-line port and the rtcp attribute come from the agent's default
                // candidates of component 1 and component 2, not directly from the sockets.
                EXPECT_EQ(ours.port, call.iceAgent->defaultCandidate(1)->address.port());
                EXPECT_EQ(ours.attribute("rtcp"),
                          std::to_string(call.iceAgent->defaultCandidate(2)->address.port()) + " IN IP4 127.0.0.1");
            }
        }
    }
}

// Our offer (one of the our-offer fixtures that baresip answered), baresip's
// answer, and what applying it leaves.
struct AnswerCase {
    const char* ours;
    const char* theirs;
    int srtpMode;
    bool ice;
    // What applyAnswer returns. The one false row is mandatory SRTP answered by a plain SDP; the
    // same plain answer to the optional SRTP offer is applied and leaves the call without keys.
    bool applied;
    bool srtp;
    // Whether ICE goes on after the answer. With our-offer-ice.sdp and answer-g711.sdp it does
    // not, and the agent is then expected to be gone from the call.
    bool remoteIce;
};

TEST(OfferAnswer, BaresipAnswers) {
    const AnswerCase cases[] = {
        {"our-offer-plain.sdp", "answer-g711.sdp", 0, false, true, false, false},
        {"our-offer-srtp-optional.sdp", "answer-srtp-optional.sdp", 1, false, true, true, false},
        {"our-offer-srtp-mandatory.sdp", "answer-srtp-mandatory.sdp", 2, false, true, true, false},
        {"our-offer-srtp-optional.sdp", "answer-g711.sdp", 1, false, true, false, false},
        {"our-offer-srtp-mandatory.sdp", "answer-g711.sdp", 2, false, false, false, false},
        {"our-offer-ice.sdp", "answer-ice.sdp", 0, true, true, false, true},
        {"our-offer-ice.sdp", "answer-g711.sdp", 0, true, true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.ours) + " <- " + c.theirs);
        auto core = makeCore([&](UserAgentConfig& config) {
            config.srtpMode = c.srtpMode;
            config.iceEnabled = c.ice;
        });
        Call& call = addCall(*core);
        // We are the offerer in this test, so the agent gets the controlling role.
        ASSERT_NO_FATAL_FAILURE(giveMedia(*core, call, c.ice, true));
        const SdpSession offer = fixture(c.ours);
        // The call is put into the state it would have after sending the fixture's offer. It
        // cannot build one itself, because the recorded answers refer to the tags in the recorded
        // offers and a new offer would have other keys.
        call.localSdp = offer;
        for (const auto& value : offer.media.at(0).attributes("crypto")) {
            call.cryptoOffers.push_back(*parseCryptoAttribute(value));
        }
        call.srtpProfile = offer.media.at(0).proto == "RTP/SAVP";
        // A copy is kept because applying an answer narrows the call's list to one line or clears
        // it, and the checks below need all lines that were offered.
        const auto offered = call.cryptoOffers;
        const SdpSession answer = fixture(c.theirs);
        ASSERT_FALSE(answer.media.empty());

        LogCapture log;
        ASSERT_EQ(core->applyAnswer(call, answer), c.applied);
        if (!c.applied) {
            EXPECT_TRUE(log.contains("call " + std::to_string(call.id) +
                                     ": SRTP required but the answer has no usable crypto"));
            // A failed answer must leave the call as it was: no remote SDP, no local keys, and the
            // offered lines still in place.
            EXPECT_FALSE(call.remoteSdp);
            EXPECT_EQ(call.cryptoOffers, offered);
            EXPECT_FALSE(call.localKeys);
            continue;
        }
        EXPECT_EQ(call.codec, "PCMU");
        EXPECT_EQ(call.payloadType, 0);
        EXPECT_EQ(call.telephoneEventPt, 101);
        EXPECT_EQ(call.remoteIce, c.remoteIce);
        // The pointer is compared and not just a flag: an agent was attached for every ICE row, so
        // null after the plain answer shows that applyAnswer dropped it.
        EXPECT_EQ(call.iceAgent != nullptr, c.remoteIce);
        EXPECT_EQ(call.iceChecksStarted, c.remoteIce);
        ASSERT_EQ(call.localKeys.has_value(), c.srtp);
        ASSERT_EQ(call.remoteKeys.has_value(), c.srtp);
        if (c.srtp) {
            const auto theirs = parseCryptoAttribute(answer.media.at(0).attributes("crypto").at(0));
            ASSERT_TRUE(theirs);
            EXPECT_EQ(*call.remoteKeys, theirs->keys);
            // Out of the offered lines only the one named by the answer's tag remains, so that a
            // later offer does not bring back lines the peer has passed over.
            ASSERT_EQ(call.cryptoOffers.size(), 1u);
            EXPECT_EQ(call.cryptoOffers[0].tag, theirs->tag);
            // Finds the offered line with the tag the answer chose. Its key is the one we send
            // with, while the key in the answer's line is the one we receive with.
            for (const auto& line : offered) {
                if (line.tag == theirs->tag) {
                    EXPECT_EQ(*call.localKeys, line.keys);
                }
            }
            EXPECT_EQ(call.cryptoOffers[0].keys, *call.localKeys);
        } else {
            // After a plain answer to an SRTP offer nothing of the SRTP attempt may remain, or the
            // next offer would repeat keys or a profile that the peer did not take.
            EXPECT_TRUE(call.cryptoOffers.empty());
            EXPECT_FALSE(call.srtpProfile);
        }
    }
}

// The negotiation fields of a call, to see that a refused offer changes none.
struct Negotiation {
    std::optional<SdpSession> remoteSdp;
    std::string codec;
    int payloadType;
    int ptimeMs;
    int telephoneEventPt;
    std::vector<SdesCrypto> cryptoOffers;
    std::optional<SrtpKeys> localKeys;
    std::optional<SrtpKeys> remoteKeys;
    // Held as a raw pointer to compare identity, so replacing the session by an equal one would
    // show as well. The call keeps the ownership.
    SrtpSession* srtpSession;
    bool srtpProfile;
    bool remoteHold;
    bool peerReceives;
    SdpDirection offeredDirection;
    bool remoteIce;
    // Included because a refused offer must not use up a version number of our own SDP.
    uint64_t sdpVersion;
    bool operator==(const Negotiation&) const = default;
};

Negotiation negotiationOf(const Call& call) {
    // The values are matched to the members of Negotiation by position. A new member needs its
    // value at the same place here; one added at the end without a value would be zero or empty in
    // both snapshots and always compare equal.
    return {call.remoteSdp,    call.codec,       call.payloadType,       call.ptimeMs, call.telephoneEventPt,
            call.cryptoOffers, call.localKeys,   call.remoteKeys,        call.srtpSession.get(),
            call.srtpProfile,  call.remoteHold,  call.peerReceives,      call.offeredDirection,
            call.remoteIce,    call.sdpVersion};
}

// Puts a fixed session part in front of the given media part, which must begin with its m= line
// and end each line with CRLF. The o= version stays 1, so SDPs from here differ only in their
// media.
std::string sdpWith(const std::string& media) {
    return "v=0\r\no=peer 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n" + media;
}

TEST(OfferAnswer, RefusedOfferChangesNothing) {
    // In order: no audio at all, audio with port 0, no codec of ours, a known number mapped to a
    // wrong clock rate, and then RTP/SAVP without a crypto line, with a suite that is not taken
    // and with a key that is too short.
    const char* refused[] = {
        "m=video 4000 RTP/AVP 96\r\na=rtpmap:96 VP8/90000\r\n",
        "m=audio 0 RTP/AVP 0 8\r\n",
        "m=audio 4000 RTP/AVP 9 18\r\n",
        "m=audio 4000 RTP/AVP 0\r\na=rtpmap:0 PCMU/16000\r\n",
        "m=audio 4000 RTP/SAVP 0\r\n",
        "m=audio 4000 RTP/SAVP 0\r\na=crypto:1 AES_256_CM_HMAC_SHA1_80 "
        "inline:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLQ==\r\n",
        "m=audio 4000 RTP/SAVP 0\r\na=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:short\r\n",
    };
    auto core = makeCore([](UserAgentConfig& config) { config.srtpMode = 1; });
    Call& call = addCall(*core);
    ASSERT_TRUE(core->openRtpSession(call));
    // A good SRTP offer is accepted first, so that the fields hold real values that a refused
    // offer could damage. On a fresh call many of them would be empty before and after.
    ASSERT_EQ(core->acceptOffer(call, fixture("offer-srtp-optional.sdp")), 0);
    // Placed by hand so that the snapshot also notices if a refused offer releases or replaces a
    // running SRTP session.
    call.srtpSession = std::make_shared<SrtpSession>();
    const Negotiation before = negotiationOf(call);
    for (const char* media : refused) {
        SCOPED_TRACE(media);
        const auto offer = parseSdp(sdpWith(media), nullptr);
        // Each text must parse, so that the 488 below comes from acceptOffer and not from the
        // parser.
        ASSERT_TRUE(offer);
        EXPECT_EQ(core->acceptOffer(call, *offer), 488);
        // All rows use the same call and the same snapshot, so a change made by one refused offer
        // would also make the rows after it fail.
        EXPECT_TRUE(negotiationOf(call) == before);
    }
}

struct HoldCase {
    const char* direction;
    const char* address;
    bool offerHolds;      // remote hold after accepting it as an offer
    bool answerHolds;     // ... after applying it as an answer, we not holding
    // False in all rows: while we hold, an answer that does not send is the normal reply to our
    // own hold and says nothing of a hold by the peer.
    bool answerHoldsWhileWeHold;
    bool peerReceives;    // we may send, as offer or answer
};

// The peer's SDP with the direction and the address at media level, or both
// at session level (RFC 4566 section 6).
std::string holdSdp(const HoldCase& c, bool sessionLevel) {
    // The lines go where SDP wants them: at session level c= stands before t= and the attribute
    // after it, at media level both follow the m-line.
    const std::string direction = "a=" + std::string(c.direction) + "\r\n";
    const std::string connection = "c=IN IP4 " + std::string(c.address) + "\r\n";
    return "v=0\r\no=peer 1 1 IN IP4 127.0.0.1\r\ns=-\r\n" + (sessionLevel ? connection : "") + "t=0 0\r\n" +
           (sessionLevel ? direction : "") + "m=audio 4000 RTP/AVP 0\r\n" + (sessionLevel ? "" : connection + direction);
}

TEST(OfferAnswer, RemoteHoldFromDirectionAndAddress) {
    const HoldCase cases[] = {
        {"sendrecv", "127.0.0.1", false, false, false, true}, {"sendonly", "127.0.0.1", true, false, false, false},
        {"inactive", "127.0.0.1", true, true, false, false},  {"recvonly", "127.0.0.1", false, false, false, true},
        {"sendrecv", "0.0.0.0", true, false, false, false},
    };
    auto core = makeCore();
    // Each row is run with the values at media level and again at session level, and both must
    // lead to the same result.
    for (const bool sessionLevel : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.direction) + " " + c.address + (sessionLevel ? " at session level" : ""));
            const SdpSession sdp = parsed(holdSdp(c, sessionLevel));
            Call& callee = addCall(*core);
            ASSERT_EQ(core->acceptOffer(callee, sdp), 0);
            EXPECT_EQ(callee.remoteHold, c.offerHolds);
            EXPECT_EQ(callee.peerReceives, c.peerReceives);
            EXPECT_EQ(callee.offeredDirection, sdp.direction(sdp.media.at(0)));

            Call& caller = addCall(*core);
            ASSERT_TRUE(core->applyAnswer(caller, sdp));
            EXPECT_EQ(caller.remoteHold, c.answerHolds);
            EXPECT_EQ(caller.peerReceives, c.peerReceives);
            Call& holding = addCall(*core);
            // The hold has to be set before the answer is applied, because the same SDP is judged
            // differently when we hold.
            holding.localHold = true;
            ASSERT_TRUE(core->applyAnswer(holding, sdp));
            EXPECT_EQ(holding.remoteHold, c.answerHoldsWhileWeHold);
        }
    }
}

// The far end holds us, we hold and resume while it holds on, it resumes;
// then our own re-offers meet answers that do not receive. We send only
// where the answer receives (RFC 3264 section 7), and the far end's hold
// stands until its own SDP ends it.
TEST(OfferAnswer, WeSendOnlyWhereTheAnswerReceivesAndTheFarEndsHoldStands) {
    struct Step {
        const char* what;
        bool ours;              // our offer and its answer, else the far end's offer
        bool localHold;
        SdpDirection offered;   // the direction of the offer
        const char* peer;       // the direction the far end writes
        bool remoteHold;
        SdpDirection media;
    };
    // The steps run on one call and depend on their order. The first sets the far end's hold, so
    // in the third we offer only "recvonly" although we no longer hold. The fourth ends it, and
    // the fifth can offer "sendrecv" again. A step moved or inserted changes what the later ones
    // start from.
    const Step steps[] = {
        {"it holds us", false, false, SdpDirection::SendOnly, "sendonly", true, SdpDirection::RecvOnly},
        {"we hold too", true, true, SdpDirection::Inactive, "inactive", true, SdpDirection::Inactive},
        {"we resume", true, false, SdpDirection::RecvOnly, "sendonly", true, SdpDirection::RecvOnly},
        {"it resumes", false, false, SdpDirection::SendRecv, "sendrecv", false, SdpDirection::SendRecv},
        {"our offer answered sendonly", true, false, SdpDirection::SendRecv, "sendonly", false,
         SdpDirection::RecvOnly},
        {"our offer answered recvonly", true, false, SdpDirection::SendRecv, "recvonly", false,
         SdpDirection::SendRecv},
        {"our hold answered inactive", true, true, SdpDirection::SendOnly, "inactive", false, SdpDirection::Inactive},
        {"our hold answered recvonly", true, true, SdpDirection::SendOnly, "recvonly", false, SdpDirection::SendOnly},
        {"our resume answered inactive", true, false, SdpDirection::SendRecv, "inactive", true,
         SdpDirection::RecvOnly},
    };
    auto core = makeCore();
    Call& call = addCall(*core);
    int version = 1;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        // The version in the far end's o= line grows with each step, so every SDP is a new
        // description and not a repetition of the last.
        const SdpSession sdp = parsed("v=0\r\no=peer 1 " + std::to_string(version++) +
                                      " IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                                      "m=audio 4000 RTP/AVP 0\r\na=" + step.peer + "\r\n");
        // Set before the offer is built, because the direction we offer is worked out from both
        // holds.
        call.localHold = step.localHold;
        if (step.ours) {
            EXPECT_EQ(core->buildOffer(call).media.at(0).direction(), step.offered);
            ASSERT_TRUE(core->applyAnswer(call, sdp));
        } else {
            ASSERT_EQ(core->acceptOffer(call, sdp), 0);
            // For an offer from the far end the expected direction is the one that acceptOffer
            // recorded; for ours it was read from the offer we built.
            EXPECT_EQ(call.offeredDirection, step.offered);
        }
        EXPECT_EQ(call.remoteHold, step.remoteHold);
        // The direction the media really takes can be narrower than the offer: "sendrecv" answered
        // with "sendonly" leaves us receiving only.
        EXPECT_EQ(mediaDirection(call), step.media);
    }
}

TEST(OfferAnswer, Directions) {
    struct Row {
        SdpDirection offered;
        bool localHold;
        SdpDirection answer;
    };
    // Our hold takes away our receiving, so "sendonly" becomes "inactive" instead of "recvonly".
    // For an offered "recvonly" it changes nothing, since we would only send anyway, and
    // "inactive" stays as it is.
    const Row rows[] = {
        {SdpDirection::SendRecv, false, SdpDirection::SendRecv}, {SdpDirection::SendRecv, true, SdpDirection::SendOnly},
        {SdpDirection::SendOnly, false, SdpDirection::RecvOnly}, {SdpDirection::SendOnly, true, SdpDirection::Inactive},
        {SdpDirection::RecvOnly, false, SdpDirection::SendOnly}, {SdpDirection::RecvOnly, true, SdpDirection::SendOnly},
        {SdpDirection::Inactive, false, SdpDirection::Inactive}, {SdpDirection::Inactive, true, SdpDirection::Inactive},
    };
    for (const auto& row : rows) EXPECT_EQ(answerDirection(row.offered, row.localHold), row.answer);

    // The first argument is our hold, the second the far end's. Ours alone leaves sending, theirs
    // alone leaves receiving, and the two together leave nothing.
    EXPECT_EQ(holdDirection(false, false), SdpDirection::SendRecv);
    EXPECT_EQ(holdDirection(false, true), SdpDirection::RecvOnly);
    EXPECT_EQ(holdDirection(true, false), SdpDirection::SendOnly);
    EXPECT_EQ(holdDirection(true, true), SdpDirection::Inactive);

    // A re-offer carries our hold.
    auto core = makeCore();
    Call& call = addCall(*core);
    call.localHold = true;
    EXPECT_EQ(core->buildOffer(call).media.at(0).direction(), SdpDirection::SendOnly);
    call.remoteHold = true;
    EXPECT_EQ(core->buildOffer(call).media.at(0).direction(), SdpDirection::Inactive);
}

TEST(OfferAnswer, PeerPreferenceAndPayloadNumbersAreKept) {
    auto core = makeCore();
    // The peer prefers PCMA.
    Call& first = addCall(*core);
    ASSERT_EQ(core->acceptOffer(first, parsed(sdpWith("m=audio 4000 RTP/AVP 8 0 101\r\n"
                                                       "a=rtpmap:101 telephone-event/8000\r\n"))),
              0);
    EXPECT_EQ(first.codec, "PCMA");
    EXPECT_EQ(first.payloadType, 8);
    // The first format in the peer's list that we support wins, so PCMA is chosen although our own
    // offers put PCMU first.
    EXPECT_EQ(join(core->buildAnswer(first, SdpDirection::SendRecv).media.at(0).formats), "8 101");

    // PCMU under a dynamic number, telephone-event at 16 kHz only.
    Call& second = addCall(*core);
    ASSERT_EQ(core->acceptOffer(second, parsed(sdpWith("m=audio 4000 RTP/AVP 96 8 97\r\n"
                                                        "a=rtpmap:96 pcmu/8000\r\n"
                                                        "a=rtpmap:97 telephone-event/16000\r\n"))),
              0);
    // The peer wrote "pcmu" in small letters and under number 96: the name is matched without
    // regard to case, and the number comes from its rtpmap.
    EXPECT_EQ(second.codec, "PCMU");
    EXPECT_EQ(second.payloadType, 96);
    // Telephone-event must run at the clock rate of the codec. The only one offered has 16000
    // against PCMU's 8000, so none is agreed.
    EXPECT_EQ(second.telephoneEventPt, -1);
    const SdpMedia reoffer = core->buildOffer(second).media.at(0);
    // A later offer keeps the number agreed for PCMU, 96 and not 0, so that it means the same
    // codec throughout the call. Telephone-event was not agreed and is offered anew with our own
    // number.
    EXPECT_EQ(join(reoffer.formats), "96 8 101");
    EXPECT_EQ(reoffer.rtpMap(96)->encodingName, "PCMU");
    EXPECT_EQ(join(core->buildAnswer(second, SdpDirection::SendRecv).media.at(0).formats), "96");
}

TEST(OfferAnswer, PeerPacketTimeIsTakenOnlyWithinBounds) {
    struct Row {
        const char* ptime;
        int expected;
    };
    // 200 is the largest value taken. Anything above it, zero, negative numbers and text fall back
    // to 20, without the offer being refused for it.
    const Row rows[] = {{"30", 30}, {"200", 200}, {"201", 20}, {"100000", 20}, {"0", 20}, {"-5", 20}, {"x", 20}};
    auto core = makeCore();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.ptime);
        Call& call = addCall(*core);
        ASSERT_EQ(core->acceptOffer(call, parsed(sdpWith(std::string("m=audio 4000 RTP/AVP 0\r\na=ptime:") + row.ptime +
                                                         "\r\n"))),
                  0);
        EXPECT_EQ(call.ptimeMs, row.expected);
    }
}

TEST(OfferAnswer, EverySdpOfACallTakesTheNextVersion) {
    auto core = makeCore();
    Call& call = addCall(*core);
    std::vector<uint64_t> versions;
    // Offers and answers draw on one counter, while applying or accepting the peer's SDP takes no
    // number. The four SDPs built here therefore have versions 1 to 4 without a gap, under one
    // session id.
    versions.push_back(core->buildOffer(call).sessionVersion);
    ASSERT_TRUE(core->applyAnswer(call, fixture("answer-g711.sdp")));
    versions.push_back(core->buildOffer(call).sessionVersion);
    ASSERT_EQ(core->acceptOffer(call, fixture("offer-g711.sdp")), 0);
    versions.push_back(core->buildAnswer(call, SdpDirection::SendRecv).sessionVersion);
    const SdpSession last = core->buildOffer(call);
    versions.push_back(last.sessionVersion);
    EXPECT_EQ(versions, (std::vector<uint64_t>{1, 2, 3, 4}));
    EXPECT_EQ(last.sessionId, call.sdpSessionId);
}

TEST(OfferAnswer, LocalIpv6AddressWithoutBrackets) {
    // The brackets belong to the way an address is written in a URI. In SDP they have to go, and
    // the address type must follow as IP6 in both the o= and the c= line.
    auto core = makeCore([](UserAgentConfig& config) { config.publicAddress = "[2001:db8::5]"; });
    Call& call = addCall(*core);
    const SdpSession offer = core->buildOffer(call);
    EXPECT_EQ(offer.originAddrType, "IP6");
    EXPECT_EQ(offer.originAddr, "2001:db8::5");
    EXPECT_EQ(offer.connectionAddrType, "IP6");
    EXPECT_EQ(offer.connectionAddr, "2001:db8::5");
}

TEST(OfferAnswer, OfferedKeysStayUntilTheAnswerNarrowsThem) {
    for (int mode : {1, 2}) {
        SCOPED_TRACE(mode);
        auto core = makeCore([&](UserAgentConfig& config) { config.srtpMode = mode; });
        Call& call = addCall(*core);
        const SdpMedia first = core->buildOffer(call).media.at(0);
        // Both modes offer the same two crypto lines; only the profile tells whether the peer may
        // decline them and stay with plain RTP.
        EXPECT_EQ(first.proto, mode == 2 ? "RTP/SAVP" : "RTP/AVP");
        const auto cryptos = first.attributes("crypto");
        ASSERT_EQ(cryptos.size(), 2u);
        const auto one = parseCryptoAttribute(cryptos[0]);
        const auto two = parseCryptoAttribute(cryptos[1]);
        ASSERT_TRUE(one && two);
        EXPECT_EQ(one->tag, 1);
        EXPECT_EQ(one->keys.suite, SrtpSuite::AesCm128HmacSha1_80);
        EXPECT_EQ(two->tag, 2);
        EXPECT_EQ(two->keys.suite, SrtpSuite::AesCm128HmacSha1_32);
        // Each line has a key of its own, so the keys tell which line was chosen.
        EXPECT_NE(one->keys.masterKey, two->keys.masterKey);
        // Offered again before any answer: the same lines.
        EXPECT_EQ(core->buildOffer(call).media.at(0).attributes("crypto"), cryptos);

        // The peer takes tag 2.
        SdesCrypto peer{2, makeSrtpKeys(SrtpSuite::AesCm128HmacSha1_32), ""};
        ASSERT_TRUE(core->applyAnswer(call, parsed(sdpWith(std::string("m=audio 4000 ") +
                                                           (mode == 2 ? "RTP/SAVP" : "RTP/AVP") +
                                                           " 0\r\na=crypto:" + formatCryptoAttribute(peer) + "\r\n"))));
        // The answer names tag 2, so we send with the key of our second line and receive with the
        // key the peer wrote.
        EXPECT_EQ(*call.localKeys, two->keys);
        EXPECT_EQ(*call.remoteKeys, peer.keys);
        const auto narrowed = core->buildOffer(call).media.at(0).attributes("crypto");
        ASSERT_EQ(narrowed.size(), 1u);
        // Only the chosen line is offered from now on, with the same tag and key, so a re-offer
        // does not change the keys of running media.
        EXPECT_EQ(*parseCryptoAttribute(narrowed[0]), (SdesCrypto{2, two->keys, ""}));
    }
}

TEST(OfferAnswer, UnmatchedAnswerTagFallsBackToPlainAndTheNextOfferHasNewKeys) {
    auto core = makeCore([](UserAgentConfig& config) { config.srtpMode = 1; });
    Call& call = addCall(*core);
    const auto first = core->buildOffer(call).media.at(0).attributes("crypto");
    ASSERT_EQ(first.size(), 2u);
    // Our lines have tags 1 and 2, so 7 matches neither, although the suite is one we offered. In
    // mode 1 the answer is still applied and the call goes on without SRTP.
    SdesCrypto peer{7, makeSrtpKeys(SrtpSuite::AesCm128HmacSha1_80), ""};
    ASSERT_TRUE(core->applyAnswer(
        call, parsed(sdpWith("m=audio 4000 RTP/AVP 0\r\na=crypto:" + formatCryptoAttribute(peer) + "\r\n"))));
    EXPECT_FALSE(call.localKeys);
    EXPECT_FALSE(call.remoteKeys);
    EXPECT_TRUE(call.cryptoOffers.empty());
    const auto next = core->buildOffer(call).media.at(0).attributes("crypto");
    ASSERT_EQ(next.size(), 2u);
    // The first keys were dropped together with the failed negotiation, so the next offer has to
    // make new ones for both lines.
    EXPECT_NE(parseCryptoAttribute(next[0])->keys, parseCryptoAttribute(first[0])->keys);
    EXPECT_NE(parseCryptoAttribute(next[1])->keys, parseCryptoAttribute(first[1])->keys);
}

TEST(OfferAnswer, RepeatedOfferKeepsKeysAndSessionNewRemoteKeyReleasesTheSession) {
    auto core = makeCore([](UserAgentConfig& config) { config.srtpMode = 1; });
    Call& call = addCall(*core);
    const SdpSession offer = fixture("offer-srtp-optional.sdp");
    ASSERT_EQ(core->acceptOffer(call, offer), 0);
    const SrtpKeys local = *call.localKeys;
    auto running = std::make_shared<SrtpSession>();
    // Stands in for the session of running media; the checks that follow see whether the call
    // keeps this very object or lets it go.
    call.srtpSession = running;

    ASSERT_EQ(core->acceptOffer(call, offer), 0);
    EXPECT_EQ(*call.localKeys, local);
    // A repeated offer with the same key must not replace the session, which holds the state of
    // the running streams.
    EXPECT_EQ(call.srtpSession, running);

    // Same tag and suite, only the peer's key is new. Our key can stay, but the session was set up
    // for the old remote key and is therefore released.
    SdesCrypto rekeyed = *parseCryptoAttribute(offer.media.at(0).attributes("crypto").at(0));
    rekeyed.keys = makeSrtpKeys(rekeyed.keys.suite);
    ASSERT_EQ(core->acceptOffer(call, parsed(sdpWith("m=audio 4000 RTP/AVP 0\r\na=crypto:" +
                                                     formatCryptoAttribute(rekeyed) + "\r\n"))),
              0);
    EXPECT_EQ(*call.localKeys, local);
    EXPECT_EQ(*call.remoteKeys, rekeyed.keys);
    EXPECT_EQ(call.srtpSession, nullptr);

    // Another suite: our key changes with it.
    SdesCrypto other{3, makeSrtpKeys(SrtpSuite::AesCm128HmacSha1_32), ""};
    ASSERT_EQ(core->acceptOffer(call, parsed(sdpWith("m=audio 4000 RTP/AVP 0\r\na=crypto:" +
                                                     formatCryptoAttribute(other) + "\r\n"))),
              0);
    EXPECT_EQ(call.localKeys->suite, SrtpSuite::AesCm128HmacSha1_32);
    EXPECT_NE(call.localKeys->masterKey, local.masterKey);
    // Our line takes over the tag of the peer's line, 3, together with the new key, since that is
    // how the answer refers to the offered line.
    EXPECT_EQ(call.cryptoOffers, (std::vector<SdesCrypto>{{3, *call.localKeys, ""}}));

    // A plain offer ends SRTP.
    ASSERT_EQ(core->acceptOffer(call, fixture("offer-g711.sdp")), 0);
    EXPECT_FALSE(call.localKeys);
    EXPECT_TRUE(call.cryptoOffers.empty());
}

TEST(OfferAnswer, StreamsNotTakenStayInTheAnswerAndInLaterOffers) {
    auto core = makeCore();
    Call& call = addCall(*core);
    ASSERT_TRUE(core->openRtpSession(call));
    // Two audio streams, the first without a codec of ours, then video.
    const SdpSession offer = parsed(sdpWith("m=audio 4000 RTP/AVP 9\r\na=rtpmap:9 G722/8000\r\n"
                                            "m=audio 4002 RTP/AVP 8\r\n"
                                            "m=video 4004 RTP/AVP 96\r\na=rtpmap:96 VP8/90000\r\n"));
    // The first audio stream offers only G722, which we lack, so the search goes on to the second
    // one, where PCMA is found. An unusable first stream does not refuse the whole offer.
    ASSERT_EQ(core->acceptOffer(call, offer), 0);
    EXPECT_EQ(call.codec, "PCMA");
    const SdpSession answer = core->buildAnswer(call, SdpDirection::SendRecv);
    ASSERT_EQ(answer.media.size(), 3u);
    EXPECT_EQ(answer.media[0].port, 0);
    EXPECT_EQ(join(answer.media[0].formats), "9");
    EXPECT_EQ(answer.media[1].port, call.rtpSession->localPort());
    EXPECT_EQ(join(answer.media[1].formats), "8");
    EXPECT_EQ(answer.media[2].mediaType, "video");
    EXPECT_EQ(answer.media[2].port, 0);

    // Recorded by hand as our last description, because the test sends nothing. The re-offer has
    // to keep its three m-lines in the same places, since SDP matches streams by position and
    // never drops one.
    call.localSdp = answer;
    call.localHold = true;
    const SdpSession reoffer = core->buildOffer(call);
    ASSERT_EQ(reoffer.media.size(), 3u);
    EXPECT_EQ(reoffer.media[0].port, 0);
    EXPECT_EQ(reoffer.media[1].port, call.rtpSession->localPort());
    EXPECT_EQ(reoffer.media[1].direction(), SdpDirection::SendOnly);
    // The codec in use comes first, then the others we support and telephone-event, so the
    // re-offer lets the peer change codec without suggesting it.
    EXPECT_EQ(join(reoffer.media[1].formats), "8 0 101");
    EXPECT_EQ(reoffer.media[2].port, 0);
    EXPECT_EQ(reoffer.media[2].mediaType, "video");
}

// An SRTP stream and a plain one for the same audio ("best effort"): the
// one whose security we can take is answered and carries the media, the
// other is refused with port 0 (RFC 3264 section 6).
TEST(OfferAnswer, BestEffortSrtpIsAnsweredOnTheStreamThatWorksTable) {
    const std::string key = formatCryptoAttribute(SdesCrypto{1, makeSrtpKeys(SrtpSuite::AesCm128HmacSha1_80), ""});
    struct Row {
        int srtpMode;
        // Appended directly behind the key in the crypto line, which is why a value that is not
        // empty begins with a space.
        const char* sessionParams;  // of the SRTP stream's only a=crypto line
        int status;
        // Also the index of that m-line: 0 is the SRTP stream, 1 the plain one. Not read when the
        // status is 488.
        size_t answered;            // the stream answered with a port
    };
    // The parameter makes the SRTP line unusable for us. Mode 1 then moves on to the plain stream,
    // while mode 2 may not take that one and is left with nothing to answer. Mode 0 takes the
    // plain stream from the start.
    const Row rows[] = {
        {0, "", 0, 1},
        {1, "", 0, 0},
        {1, " UNENCRYPTED_SRTP", 0, 1},
        {2, "", 0, 0},
        {2, " UNENCRYPTED_SRTP", 488, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.srtpMode) + row.sessionParams);
        auto core = makeCore([&](UserAgentConfig& config) { config.srtpMode = row.srtpMode; });
        Call& call = addCall(*core);
        ASSERT_TRUE(core->openRtpSession(call));
        const SdpSession offer = parsed(sdpWith("m=audio 4000 RTP/SAVP 0 8\r\na=crypto:" + key + row.sessionParams +
                                                "\r\nm=audio 4002 RTP/AVP 0 8\r\n"));
        ASSERT_EQ(core->acceptOffer(call, offer), row.status);
        if (row.status != 0) continue;
        EXPECT_EQ(call.codec, "PCMU");
        EXPECT_EQ(call.srtpProfile, row.answered == 0);
        EXPECT_EQ(call.remoteKeys.has_value(), row.answered == 0);

        const SdpSession answer = core->buildAnswer(call, SdpDirection::SendRecv);
        ASSERT_EQ(answer.media.size(), 2u);
        const SdpMedia& taken = answer.media[row.answered];
        // There are two streams, so 1 minus the answered index gives the other one.
        const SdpMedia& refused = answer.media[1 - row.answered];
        EXPECT_EQ(taken.port, call.rtpSession->localPort());
        EXPECT_EQ(taken.proto, row.answered == 0 ? "RTP/SAVP" : "RTP/AVP");
        EXPECT_EQ(taken.attributes("crypto").size(), row.answered == 0 ? 1u : 0u);
        EXPECT_EQ(refused.port, 0);
        EXPECT_EQ(refused.proto, row.answered == 0 ? "RTP/AVP" : "RTP/SAVP");

        core->startMedia(call);
        ASSERT_TRUE(call.media);
        // Shows that the media really goes to the stream that was answered: port 4000 belongs to
        // the SRTP stream and 4002 to the plain one.
        EXPECT_EQ(call.media->rtpSession().remoteAddress(), SocketAddress::parse("127.0.0.1", row.answered == 0 ? 4000 : 4002));
        core->stopMedia(call);
    }
}

// RFC 4568 section 5.1.1: an a=crypto line whose session parameters we do
// not keep to is refused and the next one tried, in offers and answers.
TEST(OfferAnswer, CryptoLinesWithSessionParametersWeCannotKeepAreSkippedTable) {
    // The two lines differ in suite and key, so the remote keys on the call show which line was
    // chosen.
    const SrtpKeys first = makeSrtpKeys(SrtpSuite::AesCm128HmacSha1_80);
    const SrtpKeys second = makeSrtpKeys(SrtpSuite::AesCm128HmacSha1_32);
    struct Row {
        const char* params;  // of the first line
        int chosenTag;       // 0: none, plain RTP
    };
    // WSH is only a hint about the replay window and can be accepted. The UNENCRYPTED and
    // UNAUTHENTICATED parameters switch off protection and KDR asks for repeated key derivation,
    // so those lines are passed over for the second one.
    const Row rows[] = {
        {"", 1},
        {"WSH=128", 1},
        {"UNENCRYPTED_SRTP", 2},
        {"UNAUTHENTICATED_SRTP", 2},
        {"UNENCRYPTED_SRTCP", 2},
        {"KDR=10", 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.params);
        auto core = makeCore([](UserAgentConfig& config) { config.srtpMode = 1; });
        Call& callee = addCall(*core);
        const SdpSession offer = parsed(sdpWith("m=audio 4000 RTP/SAVP 0\r\na=crypto:" +
                                                formatCryptoAttribute(SdesCrypto{1, first, row.params}) +
                                                "\r\na=crypto:" + formatCryptoAttribute(SdesCrypto{2, second, ""}) +
                                                "\r\n"));
        ASSERT_EQ(core->acceptOffer(callee, offer), 0);
        ASSERT_EQ(callee.cryptoOffers.size(), 1u);
        EXPECT_EQ(callee.cryptoOffers[0].tag, row.chosenTag);
        EXPECT_EQ(*callee.remoteKeys, row.chosenTag == 1 ? first : second);

        // Our offer's first line answered with those parameters.
        Call& caller = addCall(*core);
        // The offer has to be built before the answer is applied, since it creates the line with
        // tag 1 that the answer refers to.
        const auto ours = parseCryptoAttribute(core->buildOffer(caller).media.at(0).attributes("crypto").at(0));
        ASSERT_TRUE(ours);
        ASSERT_TRUE(core->applyAnswer(caller, parsed(sdpWith("m=audio 4000 RTP/AVP 0\r\na=crypto:" +
                                                             formatCryptoAttribute(SdesCrypto{1, first, row.params}) +
                                                             "\r\n"))));
        // The answer has just one line, so there is no second one to try. If its parameters are
        // refused, mode 1 continues as plain RTP and the answer still counts as applied.
        EXPECT_EQ(caller.remoteKeys.has_value(), row.chosenTag == 1);
        EXPECT_EQ(caller.cryptoOffers.size(), row.chosenTag == 1 ? 1u : 0u);
    }
}

TEST(OfferAnswer, AnswerWithoutCommonCodecIsRefusedWithAWarning) {
    auto core = makeCore();
    Call& call = addCall(*core);
    LogCapture log;
    EXPECT_FALSE(core->applyAnswer(call, parsed(sdpWith("m=audio 4000 RTP/AVP 9\r\n"))));
    EXPECT_TRUE(log.contains("call " + std::to_string(call.id) + ": no common codec in answer"));
    EXPECT_FALSE(core->applyAnswer(call, parsed(sdpWith("m=audio 0 RTP/AVP 0\r\n"))));
    // Checked after both refused answers: neither the one without a common codec nor the one with
    // port 0 may be stored as the peer's SDP.
    EXPECT_FALSE(call.remoteSdp);
}


// ---- offers and answers once ICE has selected its pairs ----

const SocketAddress kFarRtp = *SocketAddress::parse("127.0.0.1", 40020);
// These two addresses must agree with the host candidates written in farIceSdp, as the tests
// nominate them and look for them in our SDP.
const SocketAddress kFarRtcp = *SocketAddress::parse("127.0.0.1", 40021);
// Where the far end sees us, as a NAT between us would show it.
const SocketAddress kSeenRtp = *SocketAddress::parse("127.0.0.9", 41000);
const SocketAddress kSeenRtcp = *SocketAddress::parse("127.0.0.9", 41001);

// The far phone's SDP with ICE: two RTP candidates and, with rtcp, one of RTCP.
std::string farIceSdp(int version, const std::string& ufrag = "farU", const std::string& password = "farPasswordfarPassword12",
                      bool rtcp = true, const std::string& extra = "") {
    // With rtcp false there is no candidate for component 2, so the far phone has RTP alone. Text
    // in extra is put in as it is and must consist of whole lines ending in CRLF. The same ufrag
    // and password with a higher version make a re-offer that does not restart ICE.
    return "v=0\r\no=far 7 " + std::to_string(version) +
           " IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
           "m=audio 40020 RTP/AVP 0 101\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:101 telephone-event/8000\r\n"
           "a=ice-ufrag:" + ufrag + "\r\na=ice-pwd:" + password + "\r\n"
           "a=candidate:1 1 UDP 2130706431 127.0.0.1 40020 typ host\r\n"
           "a=candidate:2 1 UDP 2130706175 127.0.0.2 40030 typ host\r\n" +
           (rtcp ? "a=candidate:1 2 UDP 2130706430 127.0.0.1 40021 typ host\r\n" : "") + extra + "a=sendrecv\r\n";
}

// A call whose agent has gathered and whose checks run against the far
// phone's first SDP, which answered our offer when we control and offered
// otherwise.
void startIce(UserAgent::Impl& core, Call& call, bool controlling, bool farRtcp) {
    ASSERT_NO_FATAL_FAILURE(giveGatheredIce(core, call, controlling));
    if (controlling) {
        // Our offer is stored before the answer is applied, as it would be once sent. It takes
        // version 1, so a later SDP of ours in this call is a re-offer.
        call.localSdp = core.buildOffer(call);
        ASSERT_TRUE(core.applyAnswer(call, parsed(farIceSdp(1, "farU", "farPasswordfarPassword12", farRtcp))));
    } else {
        ASSERT_EQ(core.acceptOffer(call, parsed(farIceSdp(1, "farU", "farPasswordfarPassword12", farRtcp))), 0);
    }
    ASSERT_TRUE(call.iceChecksStarted);
}

struct ConcludedCase {
    const char* name;
    bool controlling;
    bool ourOffer;       // our re-offer, else our answer to the far phone's
    bool farRtcp;        // the far phone gave an RTCP candidate
    // Concluded means that each component the far phone uses has a pair. One nomination is thus
    // not enough when it gave an RTCP candidate, but is enough when it did not.
    int selected;        // components nominated: 0, 1 or 2
    bool concluded;      // only the selected local candidates are described
    // Expected only when we are controlling, make the offer and ICE has concluded. An answer never
    // carries the attribute, nor does an offer from the controlled side.
    bool remoteCandidates;
};

TEST(OfferAnswer, AfterIceConcludesOnlyTheSelectedLocalCandidatesAreDescribed) {
    const ConcludedCase cases[] = {
        {"controlled, answer to a re-offer", false, false, true, 2, true, false},
        {"controlled, our re-offer", false, true, true, 2, true, false},
        {"controlling, answer to a re-offer", true, false, true, 2, true, false},
        {"controlling, our re-offer", true, true, true, 2, true, true},
        {"controlling, RTCP not selected yet", true, true, true, 1, false, false},
        {"controlling, far phone without RTCP", true, true, false, 1, true, true},
        {"controlled, checks still running", false, false, true, 0, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto core = makeCore([](UserAgentConfig& config) { config.iceEnabled = true; });
        Call& call = addCall(*core);
        ASSERT_NO_FATAL_FAILURE(startIce(*core, call, c.controlling, c.farRtcp));
        const std::string ufrag = call.iceAgent->localUfrag();
        // Read before the nominations, to have the gathered host address for comparison with what
        // the SDP says afterwards.
        const auto host = call.iceAgent->defaultCandidate(1);
        ASSERT_TRUE(host);
        if (c.selected >= 1) {
            // Selects the pair directly without any check on the network. The last address is how
            // the far end sees us, and since it is not one we gathered, it must appear as a
            // peer-reflexive candidate.
            ASSERT_TRUE(IceAgentTestPeer::nominate(*call.iceAgent, 1, kFarRtp, kSeenRtp));
        }
        if (c.selected >= 2) {
            ASSERT_TRUE(IceAgentTestPeer::nominate(*call.iceAgent, 2, kFarRtcp, kSeenRtcp));
        }

        // The o= line stays that of the last description (RFC 3264 section
        // 8); a first one names where the session starts.
        const std::string origin = call.localSdp ? call.localSdp->originAddr : std::string("127.0.0.9");
        SdpSession ours;
        if (c.ourOffer) {
            ours = core->buildOffer(call);
        } else {
            // The far phone's re-offer has a new version but the same credentials, so the selected
            // pairs must survive it.
            ASSERT_EQ(core->acceptOffer(call, parsed(farIceSdp(2, "farU", "farPasswordfarPassword12", c.farRtcp))), 0);
            ours = core->buildAnswer(call, SdpDirection::SendRecv);
        }
        const SdpMedia& media = ours.media.at(0);
        const auto candidates = calltest::sdpCandidates(media);
        EXPECT_EQ(media.attribute("ice-ufrag"), ufrag);
        if (c.concluded) {
            ASSERT_EQ(candidates.size(), c.farRtcp ? 2u : 1u) << ours.toString();
            EXPECT_EQ(candidates[0].address, kSeenRtp);
            EXPECT_EQ(candidates[0].type, IceCandidateType::PeerReflexive);
            // The related address names the local host address behind the reflexive one, the only
            // place where it still appears once ICE has concluded.
            EXPECT_EQ(candidates[0].relatedAddress, host->address);
            EXPECT_EQ(ours.connectionAddr, "127.0.0.9");
            EXPECT_EQ(ours.originAddr, origin);
            EXPECT_EQ(media.port, kSeenRtp.port());
            if (c.farRtcp) {
                EXPECT_EQ(candidates[1].address, kSeenRtcp);
                EXPECT_EQ(media.attribute("rtcp"), "41001 IN IP4 127.0.0.9");
            } else {
                // Without RTCP on the far side there is no pair for component 2, so no address for
                // it may be given.
                EXPECT_FALSE(media.attribute("rtcp"));
            }
        } else {
            // As long as a component is without a pair, the SDP describes all gathered candidates
            // and the default host address, even if RTP has been selected already.
            EXPECT_EQ(candidates, call.iceAgent->localCandidates()) << ours.toString();
            EXPECT_EQ(ours.connectionAddr, host->address.ipString());
            EXPECT_EQ(media.port, host->address.port());
        }
        if (c.remoteCandidates) {
            EXPECT_EQ(media.attribute("remote-candidates"),
                      c.farRtcp ? "1 127.0.0.1 40020 2 127.0.0.1 40021" : "1 127.0.0.1 40020");
        } else {
            EXPECT_FALSE(media.attribute("remote-candidates")) << ours.toString();
        }
        core->stopMedia(call);
    }
}

// A best-effort offer whose SRTP stream, which we refuse, has ICE
// credentials of its own: the same offer again is no restart, since the
// credentials that count are those of the stream we answer.
TEST(OfferAnswer, TheRefusedStreamsIceCredentialsRestartNothing) {
    auto core = makeCore([](UserAgentConfig& config) { config.iceEnabled = true; });
    Call& call = addCall(*core);
    ASSERT_NO_FATAL_FAILURE(startIce(*core, call, false, true));
    const std::string ufrag = call.iceAgent->localUfrag();
    const auto bestEffort = [](int version) {
        const std::string plain = farIceSdp(version);
        const std::string key = formatCryptoAttribute(SdesCrypto{1, makeSrtpKeys(SrtpSuite::AesCm128HmacSha1_80), ""});
        const size_t m = plain.find("m=audio");
        // The SRTP stream is put in front, so the stream we answer is at index 1 and the refused
        // one at index 0. The key is new on each call, which does not matter for a stream that is
        // refused.
        return plain.substr(0, m) + "m=audio 40040 RTP/SAVP 0\r\na=crypto:" + key +
               "\r\na=ice-ufrag:savU\r\na=ice-pwd:savPasswordsavPassword12\r\n"
               "a=candidate:1 1 UDP 2130706431 127.0.0.1 40040 typ host\r\n" + plain.substr(m);
    };
    // The first best-effort offer is accepted before a pair is nominated. It gives the call the
    // two-stream layout, and our unchanged ufrag shows that adding the stream did not restart ICE
    // either.
    ASSERT_EQ(core->acceptOffer(call, parsed(bestEffort(2))), 0);
    ASSERT_EQ(core->buildAnswer(call, SdpDirection::SendRecv).media.at(1).attribute("ice-ufrag"), ufrag);
    ASSERT_TRUE(IceAgentTestPeer::nominate(*call.iceAgent, 1, kFarRtp, kSeenRtp));

    ASSERT_EQ(core->acceptOffer(call, parsed(bestEffort(3))), 0);
    EXPECT_EQ(core->buildAnswer(call, SdpDirection::SendRecv).media.at(1).attribute("ice-ufrag"), ufrag);
    // A restart would have discarded the selected pair, so its presence is a second sign next to
    // the unchanged ufrag.
    EXPECT_TRUE(IceAgentTestPeer::selectedPair(*call.iceAgent, 1).has_value());
    core->stopMedia(call);
}

TEST(OfferAnswer, NewIceCredentialsInAnOfferRestartIce) {
    struct RestartCase {
        const char* name;
        std::string ufrag;
        std::string password;
        bool restart;
    };
    // A change of either value alone is enough for a restart.
    const RestartCase cases[] = {
        {"same credentials", "farU", "farPasswordfarPassword12", false},
        {"new ufrag", "farV", "farPasswordfarPassword12", true},
        {"new password", "farU", "farPasswordfarPassword34", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto core = makeCore([](UserAgentConfig& config) { config.iceEnabled = true; });
        Call& call = addCall(*core);
        ASSERT_NO_FATAL_FAILURE(startIce(*core, call, false, true));
        const std::string ufrag = call.iceAgent->localUfrag();
        const std::string password = call.iceAgent->localPassword();
        ASSERT_TRUE(IceAgentTestPeer::nominate(*call.iceAgent, 1, kFarRtp, kSeenRtp));
        ASSERT_TRUE(IceAgentTestPeer::nominate(*call.iceAgent, 2, kFarRtcp, kSeenRtcp));

        ASSERT_EQ(core->acceptOffer(call, parsed(farIceSdp(2, c.ufrag, c.password))), 0);
        const SdpMedia media = core->buildAnswer(call, SdpDirection::SendRecv).media.at(0);
        // On a restart we must replace both our ufrag and our password, even if the far phone
        // changed only one of its own.
        EXPECT_EQ(media.attribute("ice-ufrag") != ufrag, c.restart);
        EXPECT_EQ(media.attribute("ice-pwd") != password, c.restart);
        EXPECT_EQ(IceAgentTestPeer::selectedPair(*call.iceAgent, 1).has_value(), !c.restart);
        if (c.restart) {
            // Checks run again from the gathered candidates, toward the new ones.
            EXPECT_TRUE(call.iceChecksStarted);
            EXPECT_EQ(call.iceAgent->state(), IceState::Checking);
            EXPECT_EQ(calltest::sdpCandidates(media), call.iceAgent->localCandidates());
            // Two RTP candidates and one for RTCP, all from the new offer. If the old ones had
            // been kept beside them, there would be more.
            EXPECT_EQ(IceAgentTestPeer::remote(*call.iceAgent).size(), 3u);
        } else {
            // Without a restart ICE stays concluded, so the answer lists one selected candidate
            // for each of the two components.
            EXPECT_EQ(calltest::sdpCandidates(media).size(), 2u);
        }
        core->stopMedia(call);
    }
}

TEST(OfferAnswer, ControlledAgentTakesThePairsAControllingReofferNames) {
    auto core = makeCore([](UserAgentConfig& config) { config.iceEnabled = true; });
    Call& call = addCall(*core);
    ASSERT_NO_FATAL_FAILURE(startIce(*core, call, false, true));
    // The far phone has to name our candidates exactly, so their ports are read from the agent
    // before its re-offer is written.
    const auto rtp = call.iceAgent->defaultCandidate(1);
    const auto rtcp = call.iceAgent->defaultCandidate(2);
    ASSERT_TRUE(rtp && rtcp);
    // The far phone concluded first: its re-offer lists the one candidate of
    // each component it uses and the ones of ours it selected.
    const std::string reoffer =
        "v=0\r\no=far 7 2 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
        "m=audio 40020 RTP/AVP 0 101\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:101 telephone-event/8000\r\n"
        "a=rtcp:40021 IN IP4 127.0.0.1\r\na=ice-ufrag:farU\r\na=ice-pwd:farPasswordfarPassword12\r\n"
        "a=candidate:1 1 UDP 2130706431 127.0.0.1 40020 typ host\r\n"
        "a=candidate:1 2 UDP 2130706430 127.0.0.1 40021 typ host\r\n"
        "a=remote-candidates:1 127.0.0.1 " + std::to_string(rtp->address.port()) + " 2 127.0.0.1 " +
        std::to_string(rtcp->address.port()) + "\r\na=sendrecv\r\n";
    ASSERT_EQ(core->acceptOffer(call, parsed(reoffer)), 0);
    ASSERT_TRUE(IceAgentTestPeer::selectedPair(*call.iceAgent, 1));
    ASSERT_TRUE(IceAgentTestPeer::selectedPair(*call.iceAgent, 2));
    EXPECT_EQ(call.iceAgent->selectedRemoteAddress(1), kFarRtp);
    EXPECT_EQ(call.iceAgent->selectedRemoteAddress(2), kFarRtcp);
    // Nothing was nominated through the test peer here: the pairs named in the re-offer alone
    // bring the controlled agent to its end.
    EXPECT_EQ(call.iceAgent->state(), IceState::Completed);
    const SdpMedia media = core->buildAnswer(call, SdpDirection::SendRecv).media.at(0);
    // The local sides are the gathered host candidates themselves, since those were the ones
    // named, and no reflexive address takes their place.
    EXPECT_EQ(calltest::sdpCandidates(media), (std::vector<IceCandidate>{*rtp, *rtcp}));
    EXPECT_FALSE(media.attribute("remote-candidates"));

    // Names that are not ours, or a malformed list, select nothing.
    for (const std::string list : {"1 127.0.0.1 9", "1 127.0.0.1", "x 127.0.0.1 9", "1 nohost 9"}) {
        SCOPED_TRACE(list);
        // Each list is tried on a fresh call, because the first one has its pairs already and
        // could not show that nothing was selected.
        Call& other = addCall(*core);
        ASSERT_NO_FATAL_FAILURE(startIce(*core, other, false, true));
        std::string text = reoffer;
        // 20 is the length of "a=remote-candidates:", so the replacement covers just the value up
        // to the end of its line. The lists tried are a port we do not have, a missing port, a
        // component that is no number and an address that is none.
        const auto at = text.find("a=remote-candidates:") + 20;
        text.replace(at, text.find("\r\n", at) - at, list);
        // A useless list does not refuse the offer; it is accepted, and the component is left
        // without a pair.
        ASSERT_EQ(core->acceptOffer(other, parsed(text)), 0);
        EXPECT_FALSE(IceAgentTestPeer::selectedPair(*other.iceAgent, 1));
        core->stopMedia(other);
    }
    core->stopMedia(call);
}

}  // namespace offer_answer_test
}  // namespace
}  // namespace qvsip
