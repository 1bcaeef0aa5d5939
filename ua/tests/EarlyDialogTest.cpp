// The early dialogs of a forked outgoing INVITE: each fork's requests go to
// its own target through its own route set, an UPDATE changes only its own
// fork's session, and the 2xx takes up the session of the fork it confirms.
// A proxy on loopback forks the INVITE; fork A is record-routed through it,
// fork B answers from its own address without Record-Route.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "OutgoingTestSupport.h"
#include "foundation/Random.h"
#include "foundation/SipParam.h"
#include "foundation/UdpSocket.h"
#include "media/SdesCrypto.h"
#include "media/SrtpKeys.h"
#include "sip/tests/TransportTestSupport.h"

namespace qvsip {
namespace {
namespace early_dialog_test {

using namespace std::chrono_literals;
using outtest::Caller;
using outtest::FarEnd;
using outtest::headerOf;
using outtest::toTagOf;

std::string sdpAt(uint64_t sessionId, uint64_t version, uint16_t port, const std::optional<SdesCrypto>& crypto = {}) {
    return "v=0\r\no=fork " + std::to_string(sessionId) + " " + std::to_string(version) +
           " IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio " + std::to_string(port) +
           " RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n" +
           (crypto ? "a=crypto:" + formatCryptoAttribute(*crypto) + "\r\n" : std::string()) + "a=sendrecv\r\n";
}

// The crypto line of an SDP with that tag.
std::optional<SdesCrypto> cryptoOf(const std::string& sdpText, int32_t tag) {
    const auto sdp = parseSdp(sdpText, nullptr);
    if (!sdp || sdp->media.empty()) return std::nullopt;
    for (const auto& value : sdp->media[0].attributes("crypto")) {
        if (auto crypto = parseCryptoAttribute(value); crypto && crypto->tag == tag) return crypto;
    }
    return std::nullopt;
}

// A fork's endpoint: answers PRACK and BYE in its dialog.
FarEnd::Script endpoint() {
    return [](FarEnd& far, const SipMessage& request) {
        if (request.method == "PRACK" || request.method == "BYE") far.respond(request, 200, toTagOf(request));
    };
}

// A proxy that forks: its INVITE script sends the forks' responses, and it
// answers the requests record-routed through it.
struct Forks {
    Forks() { onInvite({}); }
    // The proxy's script reads the forks' addresses: no thread may run while
    // the members go.
    ~Forks() {
        proxy.stop();
        a.stop();
        b.stop();
    }

    // What the forks do with the INVITE; set through the proxy's script, which
    // its receive thread takes under its lock.
    void onInvite(std::function<void(const SipMessage&)> forward) {
        proxy.setScript([forward = std::move(forward)](FarEnd& far, const SipMessage& request) {
            if (request.method == "PRACK" || request.method == "BYE") far.respond(request, 200, toTagOf(request));
            if (request.method == "INVITE" && forward) forward(request);
        });
    }

    // A response of fork A (record-routed, Contact at a) or B (Contact at b,
    // no Record-Route), sent through the proxy.
    SipMessage response(const SipMessage& invite, char fork, int status,
                        const std::vector<std::pair<std::string, std::string>>& headers = {},
                        const std::string& sdp = {}) {
        SipMessage r = SipMessage::createResponse(invite, status, "", fork == 'A' ? "forkA" : "forkB");
        r.addHeader("Contact", "<" + contactOf(fork) + ">");
        if (fork == 'A') r.addHeader("Record-Route", "<sip:" + proxy.hostPort() + ";lr>");
        for (const auto& [name, value] : headers) r.addHeader(name, value);
        if (!sdp.empty()) r.setBody(sdp, "application/sdp");
        return r;
    }
    void send(const SipMessage& invite, char fork, int status,
              const std::vector<std::pair<std::string, std::string>>& headers = {}, const std::string& sdp = {}) {
        proxy.send(response(invite, fork, status, headers, sdp));
    }

    std::string contactOf(char fork) const {
        return fork == 'A' ? "sip:carol@" + a.hostPort() + ";fork=a" : "sip:dave@" + b.hostPort() + ";fork=b";
    }

    // A request of a fork inside its dialog, sent from that fork's endpoint
    // straight to the user agent's Contact.
    SipMessage request(const SipMessage& invite, char fork, const std::string& method, uint32_t cseq,
                       const std::string& sdp = {}, const std::string& branch = "z9hG4bK" + randomToken(16)) {
        FarEnd& from = fork == 'A' ? a : b;
        const SipUri ua = invite.contacts().front().uri;
        SipMessage m = SipMessage::makeRequest(method, ua);
        m.addHeader("Via", "SIP/2.0/UDP " + from.hostPort() + ";branch=" + branch + ";rport");
        m.addHeader("Max-Forwards", "70");
        NameAddr to = *invite.to();
        setParam(to.params, "tag", fork == 'A' ? "forkA" : "forkB");
        m.addHeader("From", to.toString());
        m.addHeader("To", headerOf(invite, "From"));
        m.addHeader("Call-ID", invite.callId());
        m.addHeader("CSeq", std::to_string(cseq) + " " + method);
        m.addHeader("Contact", "<" + contactOf(fork) + ">");
        if (!sdp.empty()) m.setBody(sdp, "application/sdp");
        from.sendTo(m, *SocketAddress::parse(ua.host, ua.port));
        return m;
    }

    // Waits (bounded) until the call rings with early media and a PRACK
    // went out.
    bool earlyMediaAndPrack(Caller& caller, int id) {
        return caller.waitState(id, CallState::Ringing) &&
               caller.listener->waitFor([&] { return !caller.listener->media.empty(); }) &&
               test::waitUntil([&] { return proxy.count("PRACK") + b.count("PRACK") >= 1; }, 10000ms);
    }

    FarEnd proxy;
    FarEnd a{endpoint()};
    FarEnd b{endpoint()};
};

// A loopback socket standing for a fork's media.
struct MediaPort {
    MediaPort() { ready = socket.open(false) && socket.bind(*SocketAddress::parse("127.0.0.1", 0)); }
    uint16_t port() const { return socket.localAddress().port(); }
    SocketAddress address() const { return socket.localAddress(); }

    // Sends PCMU packets of one stream until the session counts `wanted`
    // more received ones; false when it did not (bounded).
    bool played(MediaSession& media, uint16_t to, uint64_t wanted = 3) {
        const uint64_t start = media.rtpSession().stats().packetsReceived;
        const SocketAddress target = *SocketAddress::parse("127.0.0.1", to);
        for (uint16_t seq = 1; seq <= 200; ++seq) {
            std::vector<uint8_t> packet(12 + 160, 0xFF);
            packet[0] = 0x80;
            packet[1] = 0;
            packet[2] = static_cast<uint8_t>(seq >> 8);
            packet[3] = static_cast<uint8_t>(seq);
            const uint32_t timestamp = seq * 160u;
            for (int i = 0; i < 4; ++i) packet[4 + i] = static_cast<uint8_t>(timestamp >> (24 - 8 * i));
            for (int i = 0; i < 4; ++i) packet[8 + i] = static_cast<uint8_t>(0x5EED0000u >> (24 - 8 * i));
            socket.sendTo(packet.data(), packet.size(), target);
            if (test::waitUntil([&] { return media.rtpSession().stats().packetsReceived >= start + wanted; }, 50ms)) {
                return true;
            }
        }
        return false;
    }

    UdpSocket socket;
    bool ready = false;
};

uint16_t offeredPort(const SipMessage& invite) {
    const auto offer = parseSdp(invite.body, nullptr);
    return offer && !offer->media.empty() ? offer->media[0].port : 0;
}

// ---- requests in early dialogs ----

// Reliable 183s of the two forks in the order given (fork and RSeq); each
// PRACK must reach its own fork: A's through the proxy with A's route set,
// B's straight to B's Contact without Route.
struct PrackCase {
    const char* name;
    std::vector<std::pair<char, int>> provisionals;
};

const PrackCase kPrackCases[] = {
    {"A then B", {{'A', 10}, {'B', 70}}},
    {"B then A", {{'B', 70}, {'A', 10}}},
    {"A again after B", {{'A', 10}, {'B', 70}, {'A', 11}}},
    {"B again after A", {{'B', 70}, {'A', 10}, {'B', 71}}},
};

TEST(EarlyDialog, EachForksPrackGoesToItsOwnTargetThroughItsOwnRouteSet) {
    for (const auto& c : kPrackCases) {
        SCOPED_TRACE(c.name);
        Forks forks;
        forks.onInvite([&](const SipMessage& invite) {
            forks.send(invite, 'A', 100);
            for (const auto& [fork, rseq] : c.provisionals) {
                forks.send(invite, fork, 183, {{"Require", "100rel"}, {"RSeq", std::to_string(rseq)}});
            }
        });
        Caller caller(forks.proxy.hostPort());
        ASSERT_TRUE(caller.ready);
        const int id = caller.ua.makeCall(1, "bob");
        ASSERT_TRUE(caller.waitState(id, CallState::Ringing));

        size_t wantA = 0, wantB = 0;
        for (const auto& provisional : c.provisionals) ++(provisional.first == 'A' ? wantA : wantB);
        ASSERT_TRUE(test::waitUntil([&] {
            return forks.proxy.count("PRACK") + forks.b.count("PRACK") >= c.provisionals.size();
        }, 10000ms));
        const auto viaProxy = forks.proxy.requests("PRACK");
        const auto atB = forks.b.requests("PRACK");
        EXPECT_EQ(viaProxy.size(), wantA);
        EXPECT_EQ(atB.size(), wantB);
        for (const SipMessage& prack : viaProxy) {
            EXPECT_EQ(toTagOf(prack), "forkA");
            EXPECT_EQ(prack.requestUri.toString(), forks.contactOf('A'));
            EXPECT_EQ(prack.headers("Route"), std::vector<std::string>{"<sip:" + forks.proxy.hostPort() + ";lr>"});
        }
        for (const SipMessage& prack : atB) {
            EXPECT_EQ(toTagOf(prack), "forkB");
            EXPECT_EQ(prack.requestUri.toString(), forks.contactOf('B'));
            EXPECT_TRUE(prack.headers("Route").empty());
        }
        EXPECT_EQ(forks.a.count("PRACK"), 0u);
    }
}

// Fork A plays early media through the proxy; fork B rings with a reliable
// 183 from its own address. The PRACK of one of them is challenged (by the
// proxy for A, by B itself): the copy with credentials goes again to that
// fork's own target and route set, with the next CSeq of its early dialog
// and the same RAck, not where the call's dialog goes.
struct PrackChallengeCase {
    const char* name;
    char challenged;
    int status;
};

// Fork A's dialog goes through the account's proxy (its Record-Route): its
// challenge is answered. Fork B's goes straight to B, a far end: its
// challenge gets no credentials and the PRACK ends with it.
const PrackChallengeCase kPrackChallengeCases[] = {
    {"fork B's PRACK, 401 from B", 'B', 401},
    {"fork A's PRACK, 407 from the proxy", 'A', 407},
};

// A fork's endpoint whose first PRACK (with status 0, none) is answered
// with that challenge.
FarEnd::Script challengingFork(char fork, int status) {
    return [fork, status](FarEnd& far, const SipMessage& request) {
        if (status != 0 && request.method == "PRACK" && toTagOf(request) == (fork == 'A' ? "forkA" : "forkB") &&
            far.requests("PRACK").size() == 1) {
            far.respond(request, status, toTagOf(request),
                        {{status == 407 ? "Proxy-Authenticate" : "WWW-Authenticate",
                          "Digest realm=\"fork.test\", nonce=\"f1\", qop=\"auth\""}});
            return;
        }
        if (request.method == "PRACK" || request.method == "BYE") far.respond(request, 200, toTagOf(request));
    };
}

TEST(EarlyDialog, AChallengedPrackGoesAgainToItsOwnFork) {
    for (const auto& c : kPrackChallengeCases) {
        SCOPED_TRACE(c.name);
        // After B's challenge, a fence: a copy of the PRACK would go before its answer.
        // B sets it on its first PRACK in every row, so it outlives the forks'
        // threads, which the forks stop as they go.
        std::promise<SipMessage> fence;
        Forks forks;
        const FarEnd::Script bFork = challengingFork('B', c.challenged == 'B' ? c.status : 0);
        forks.b.setScript([&fence, bFork](FarEnd& far, const SipMessage& request) {
            bFork(far, request);
            if (request.method == "PRACK" && far.requests("PRACK").size() == 1) {
                const SipVia via = request.topVia().value_or(SipVia{});
                fence.set_value(outtest::sendFence(far, SipUri("", via.host, via.port)));
            }
        });
        std::function<void(const SipMessage&)> forward = [&](const SipMessage& invite) {
            forks.send(invite, 'A', 183, {{"Require", "100rel"}, {"RSeq", "10"}}, sdpAt(7, 1, 40000));
            forks.send(invite, 'B', 183, {{"Require", "100rel"}, {"RSeq", "70"}});
        };
        const FarEnd::Script proxyFork = challengingFork('A', c.challenged == 'A' ? c.status : 0);
        forks.proxy.setScript([&forward, proxyFork](FarEnd& far, const SipMessage& request) {
            if (request.method == "INVITE") {
                forward(request);
                return;
            }
            proxyFork(far, request);
        });
        Caller caller(forks.proxy.hostPort());
        ASSERT_TRUE(caller.ready);
        const int id = caller.ua.makeCall(1, "bob");
        ASSERT_TRUE(caller.waitState(id, CallState::Ringing));
        FarEnd& challenger = c.challenged == 'A' ? forks.proxy : forks.b;
        if (c.challenged == 'B') {
            std::future<SipMessage> sent = fence.get_future();
            ASSERT_EQ(sent.wait_for(10s), std::future_status::ready);
            EXPECT_NE(forks.b.waitForResponseTo(sent.get()).statusCode, 0);
            const auto prack = challenger.requests("PRACK");
            ASSERT_EQ(prack.size(), 1u);
            EXPECT_FALSE(prack[0].hasHeader("Authorization"));
            EXPECT_FALSE(prack[0].hasHeader("Proxy-Authorization"));
            EXPECT_EQ(forks.a.count("PRACK"), 0u);
            continue;
        }
        const SipMessage copy = challenger.waitFor("PRACK", 2);
        ASSERT_EQ(copy.method, "PRACK");
        const SipMessage first = challenger.requests("PRACK").front();

        const std::string tag = c.challenged == 'A' ? "forkA" : "forkB";
        EXPECT_EQ(toTagOf(copy), tag);
        EXPECT_EQ(copy.requestUri.toString(), forks.contactOf(c.challenged));
        EXPECT_EQ(copy.headers("Route"), first.headers("Route"));
        EXPECT_EQ(copy.headers("Route").empty(), c.challenged == 'B');
        EXPECT_EQ(headerOf(copy, "RAck"), headerOf(first, "RAck"));
        EXPECT_EQ(copy.cseq()->number, first.cseq()->number + 1);
        EXPECT_TRUE(copy.hasHeader(c.status == 407 ? "Proxy-Authorization" : "Authorization"));
        // Each fork got one PRACK but the challenged one, two; none strayed to A's own address.
        FarEnd& other = c.challenged == 'A' ? forks.b : forks.proxy;
        ASSERT_EQ(other.waitFor("PRACK", 1).method, "PRACK");
        EXPECT_EQ(forks.proxy.count("PRACK"), c.challenged == 'A' ? 2u : 1u);
        EXPECT_EQ(forks.b.count("PRACK"), c.challenged == 'B' ? 2u : 1u);
        EXPECT_EQ(forks.a.count("PRACK"), 0u);
        const uint32_t cseq = caller.onCall(id, [&](auto* call) {
            const CallDialog* dialog = call ? call->dialogOf(tag) : nullptr;
            return dialog ? dialog->localCSeq : 0u;
        });
        EXPECT_EQ(cseq, copy.cseq()->number);
    }
}

// ---- UPDATE in early dialogs, and the 2xx that confirms one ----

// Fork A plays early media (an unreliable 183 with SDP); fork B sends a
// reliable 183 with its answer. Then one fork offers new media by UPDATE in
// its early dialog and one fork answers the call with a 200 without SDP:
// the media goes where that fork's session says, and its RTP is played.
struct UpdateCase {
    const char* name;
    char updater;
    char answerer;
    char mediaAfterUpdate;  // whose media the call plays before the 2xx: A, B or U (the UPDATE's)
    char mediaAfter2xx;
};

const UpdateCase kUpdateCases[] = {
    {"B updates, B answers", 'B', 'B', 'A', 'U'},
    {"B updates, A answers", 'B', 'A', 'A', 'A'},
    {"A (early media) updates, A answers", 'A', 'A', 'U', 'U'},
    {"A (early media) updates, B answers", 'A', 'B', 'U', 'B'},
};

TEST(EarlyDialog, AnUpdateChangesOnlyItsOwnForksSessionAndThe2xxTakesItUp) {
    for (const auto& c : kUpdateCases) {
        SCOPED_TRACE(c.name);
        MediaPort mediaA, mediaB, mediaU;
        ASSERT_TRUE(mediaA.ready && mediaB.ready && mediaU.ready);
        const auto portOf = [&](char which) {
            return which == 'A' ? mediaA.port() : which == 'B' ? mediaB.port() : mediaU.port();
        };
        Forks forks;
        forks.onInvite([&](const SipMessage& invite) {
            forks.send(invite, 'A', 183, {}, sdpAt(1, 1, mediaA.port()));
            forks.send(invite, 'B', 183, {{"Require", "100rel"}, {"RSeq", "5"}}, sdpAt(2, 1, mediaB.port()));
        });
        Caller caller(forks.proxy.hostPort());
        ASSERT_TRUE(caller.ready);
        const int id = caller.ua.makeCall(1, "bob");
        ASSERT_TRUE(forks.earlyMediaAndPrack(caller, id));
        const SipMessage invite = forks.proxy.waitFor("INVITE");
        const auto media = caller.ua.callMedia(id);
        ASSERT_NE(media, nullptr);

        // The UPDATE's offer moves that fork's media to U.
        FarEnd& updater = c.updater == 'A' ? forks.a : forks.b;
        forks.request(invite, c.updater, "UPDATE", 2, sdpAt(c.updater == 'A' ? 1 : 2, 2, mediaU.port()));
        const SipMessage ok = updater.waitForResponse(200);
        ASSERT_EQ(ok.statusCode, 200);
        EXPECT_EQ(toTagOf(ok), findParam(invite.from()->params, "tag").value_or(""));
        const auto answer = parseSdp(ok.body, nullptr);
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->media[0].port, offeredPort(invite));
        // Our 200 leaves before the media moves: wait (bounded) for the move.
        const auto mediaAt = [&](char which) {
            return test::waitUntil([&] {
                return media->rtpSession().remoteAddress() == SocketAddress::parse("127.0.0.1", portOf(which));
            }, 5000ms);
        };
        EXPECT_TRUE(mediaAt(c.mediaAfterUpdate));

        forks.send(invite, c.answerer, 200);
        ASSERT_TRUE(caller.waitState(id, CallState::Connected));
        // A's dialog is record-routed through the proxy, B's is not.
        FarEnd& acked = c.answerer == 'A' ? forks.proxy : forks.b;
        EXPECT_EQ(toTagOf(acked.waitFor("ACK")), c.answerer == 'A' ? "forkA" : "forkB");
        EXPECT_EQ(caller.ua.callMedia(id), media);
        EXPECT_TRUE(mediaAt(c.mediaAfter2xx));
        MediaPort& sender = c.mediaAfter2xx == 'A' ? mediaA : c.mediaAfter2xx == 'B' ? mediaB : mediaU;
        EXPECT_TRUE(sender.played(*media, offeredPort(invite)));
        EXPECT_EQ(forks.proxy.count("BYE") + forks.b.count("BYE"), 0u);
    }
}

// With SRTP: fork A answers early with our crypto tag 1, fork B reliably
// with tag 2, then B's UPDATE offers new keys on tag 1 and our 200 answers
// them with keys of ours. The fork that answers the call brings its own
// keys: B the UPDATE's and ours of that answer, A its early answer's and
// those of our INVITE's tag 1.
TEST(EarlyDialog, TheAnsweringForksKeysHoldAfterAnUpdateOfFork) {
    for (const char answerer : {'B', 'A'}) {
        SCOPED_TRACE(std::string("answered by ") + answerer);
        const SdesCrypto keysA{1, makeSrtpKeys(SrtpSuite::AesCm128HmacSha1_80), ""};
        const SdesCrypto keysB{2, makeSrtpKeys(SrtpSuite::AesCm128HmacSha1_32), ""};
        const SdesCrypto keysU{1, makeSrtpKeys(SrtpSuite::AesCm128HmacSha1_80), ""};
        Forks forks;
        forks.onInvite([&](const SipMessage& invite) {
            forks.send(invite, 'A', 183, {}, sdpAt(1, 1, 40000, keysA));
            forks.send(invite, 'B', 183, {{"Require", "100rel"}, {"RSeq", "5"}}, sdpAt(2, 1, 40200, keysB));
        });
        UserAgentConfig config = outtest::callConfig();
        config.srtpMode = 1;
        Caller caller(forks.proxy.hostPort(), config);
        ASSERT_TRUE(caller.ready);
        const int id = caller.ua.makeCall(1, "bob");
        ASSERT_TRUE(forks.earlyMediaAndPrack(caller, id));
        const SipMessage invite = forks.proxy.waitFor("INVITE");

        forks.request(invite, 'B', "UPDATE", 2, sdpAt(2, 2, 40300, keysU));
        const SipMessage ok = forks.b.waitForResponse(200);
        ASSERT_EQ(ok.statusCode, 200);
        const std::optional<SdesCrypto> ourAnswer = cryptoOf(ok.body, 1);
        ASSERT_TRUE(ourAnswer.has_value());
        // Until a 2xx, the media's keys stay those of A's early answer.
        EXPECT_EQ(caller.onCall(id, [](auto* call) { return call->remoteKeys; }), keysA.keys);

        forks.send(invite, answerer, 200);
        ASSERT_TRUE(caller.waitState(id, CallState::Connected));
        const std::optional<SdesCrypto> ourOffer = cryptoOf(invite.body, 1);
        ASSERT_TRUE(ourOffer.has_value());
        EXPECT_EQ(caller.onCall(id, [](auto* call) { return call->remoteKeys; }),
                  answerer == 'B' ? keysU.keys : keysA.keys);
        EXPECT_EQ(caller.onCall(id, [](auto* call) { return call->localKeys; }),
                  answerer == 'B' ? ourAnswer->keys : ourOffer->keys);
        const auto media = caller.ua.callMedia(id);
        ASSERT_NE(media, nullptr);
        EXPECT_TRUE(media->rtpSession().isSrtpActive());
        EXPECT_EQ(media->rtpSession().remoteAddress(),
                  SocketAddress::parse("127.0.0.1", answerer == 'B' ? 40300 : 40000));
    }
}

// ---- after the answer ----

// Fork A answers the call (200 without SDP after its early media); then a
// fork sends a request: the confirmed dialog's UPDATE or re-INVITE moves the
// media; fork B's early dialog is no longer the call's.
struct AfterCase {
    const char* name;
    char fork;
    const char* method;
    int status;
    bool moves;
};

const AfterCase kAfterCases[] = {
    {"UPDATE in the confirmed dialog", 'A', "UPDATE", 200, true},
    {"re-INVITE in the confirmed dialog", 'A', "INVITE", 200, true},
    {"UPDATE of the fork not answering", 'B', "UPDATE", 481, false},
    {"re-INVITE of the fork not answering", 'B', "INVITE", 481, false},
};

TEST(EarlyDialog, AfterTheAnswerOnlyTheConfirmedDialogChangesTheMedia) {
    for (const auto& c : kAfterCases) {
        SCOPED_TRACE(c.name);
        MediaPort mediaA, mediaB, mediaU;
        ASSERT_TRUE(mediaA.ready && mediaB.ready && mediaU.ready);
        Forks forks;
        forks.onInvite([&](const SipMessage& invite) {
            forks.send(invite, 'A', 183, {}, sdpAt(1, 1, mediaA.port()));
            forks.send(invite, 'B', 183, {{"Require", "100rel"}, {"RSeq", "5"}}, sdpAt(2, 1, mediaB.port()));
            forks.send(invite, 'A', 200);
        });
        Caller caller(forks.proxy.hostPort());
        ASSERT_TRUE(caller.ready);
        const int id = caller.ua.makeCall(1, "bob");
        ASSERT_TRUE(caller.waitState(id, CallState::Connected));
        const SipMessage invite = forks.proxy.waitFor("INVITE");
        const auto media = caller.ua.callMedia(id);
        ASSERT_NE(media, nullptr);
        ASSERT_EQ(media->rtpSession().remoteAddress(), mediaA.address());

        FarEnd& from = c.fork == 'A' ? forks.a : forks.b;
        const SipMessage request = forks.request(invite, c.fork, c.method, 2, sdpAt(c.fork == 'A' ? 1 : 2, 2,
                                                                                      mediaU.port()));
        const SipMessage response = from.waitForResponse(c.status);
        ASSERT_EQ(response.statusCode, c.status);
        if (std::string(c.method) == "INVITE") {
            SipMessage ack = SipMessage::makeRequest("ACK", request.requestUri);
            ack.addHeader("Via", "SIP/2.0/UDP " + from.hostPort() + ";branch=z9hG4bK" + randomToken(16) + ";rport");
            ack.addHeader("Max-Forwards", "70");
            ack.addHeader("From", headerOf(request, "From"));
            ack.addHeader("To", headerOf(response, "To"));
            ack.addHeader("Call-ID", request.callId());
            ack.addHeader("CSeq", "2 ACK");
            from.sendTo(ack, *SocketAddress::parse(request.requestUri.host, request.requestUri.port));
        }
        const SocketAddress expected = c.moves ? mediaU.address() : mediaA.address();
        EXPECT_TRUE(test::waitUntil([&] { return media->rtpSession().remoteAddress() == expected; }, 2000ms));
        EXPECT_EQ(caller.ua.callInfo(id).value_or(CallInfo{}).state, CallState::Connected);
        MediaPort& sender = c.moves ? mediaU : mediaA;
        EXPECT_TRUE(sender.played(*media, offeredPort(invite)));
    }
}

// Fork A's early media is an announcement that writes a=sendonly before its
// m-line: the microphone stays ours until fork B answers the call with a
// session that receives.
TEST(EarlyDialog, AnAnnouncementAtSessionLevelGetsNoMicrophoneAndTheAnswerDoes) {
    MediaPort mediaA, mediaB;
    ASSERT_TRUE(mediaA.ready && mediaB.ready);
    Forks forks;
    forks.onInvite([&](const SipMessage& invite) {
        forks.send(invite, 'A', 183, {},
                   "v=0\r\no=fork 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\na=sendonly\r\n"
                   "m=audio " + std::to_string(mediaA.port()) + " RTP/AVP 0\r\n");
    });
    Caller caller(forks.proxy.hostPort());
    ASSERT_TRUE(caller.ready);
    const int id = caller.ua.makeCall(1, "bob");
    ASSERT_TRUE(caller.waitState(id, CallState::Ringing));
    ASSERT_TRUE(caller.listener->waitFor([&] { return !caller.listener->media.empty(); }));
    const auto media = caller.ua.callMedia(id);
    ASSERT_NE(media, nullptr);
    EXPECT_EQ(media->direction(), static_cast<int>(SdpDirection::RecvOnly));
    const SipMessage invite = forks.proxy.waitFor("INVITE");
    EXPECT_TRUE(mediaA.played(*media, offeredPort(invite)));

    forks.send(invite, 'B', 200, {}, sdpAt(2, 1, mediaB.port()));
    ASSERT_TRUE(caller.waitState(id, CallState::Connected));
    EXPECT_EQ(caller.ua.callMedia(id), media);
    EXPECT_TRUE(test::waitUntil([&] { return media->rtpSession().remoteAddress() == mediaB.address(); }, 2000ms));
    EXPECT_TRUE(test::waitUntil(
        [&] { return media->direction() == static_cast<int>(SdpDirection::SendRecv); }, 2000ms));
}

// The 200 of the fork whose early answer we play says how the stream goes on:
// under the early answer's o= line it renegotiates nothing, yet its direction
// stands, as gateways that play an announcement sendonly write it. A 200
// without SDP after a sendonly announcement (reliable 183) connects the
// microphone too: gateways send it when the caller is answered, and a
// sendonly session would leave the caller unheard for the whole call.
TEST(EarlyDialog, The2xxOfTheEarlyForkSetsTheDirectionOfTheStream) {
    struct Case {
        const char* name;
        const char* early;
        const char* final;  // nullptr: the 200 has no SDP
        SdpDirection during;
        SdpDirection after;
    };
    const Case cases[] = {
        {"sendonly, then sendrecv under the same o=", "sendonly", "sendrecv", SdpDirection::RecvOnly,
         SdpDirection::SendRecv},
        {"sendonly, then no SDP", "sendonly", nullptr, SdpDirection::RecvOnly, SdpDirection::SendRecv},
        {"sendrecv, then sendonly under the same o=", "sendrecv", "sendonly", SdpDirection::SendRecv,
         SdpDirection::RecvOnly},
        {"sendrecv, then no SDP", "sendrecv", nullptr, SdpDirection::SendRecv, SdpDirection::SendRecv},
    };
    const auto withDirection = [](uint16_t port, const std::string& direction) {
        std::string sdp = sdpAt(1, 1, port);
        sdp.replace(sdp.find("a=sendrecv"), 10, "a=" + direction);
        return sdp;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MediaPort mediaA;
        ASSERT_TRUE(mediaA.ready);
        Forks forks;
        forks.onInvite([&](const SipMessage& invite) {
            forks.send(invite, 'A', 183, {{"Require", "100rel"}, {"RSeq", "1"}}, withDirection(mediaA.port(), c.early));
        });
        Caller caller(forks.proxy.hostPort());
        ASSERT_TRUE(caller.ready);
        const int id = caller.ua.makeCall(1, "bob");
        ASSERT_TRUE(forks.earlyMediaAndPrack(caller, id));
        const auto media = caller.ua.callMedia(id);
        ASSERT_NE(media, nullptr);
        EXPECT_EQ(media->direction(), static_cast<int>(c.during));

        const SipMessage invite = forks.proxy.waitFor("INVITE");
        forks.send(invite, 'A', 200, {}, c.final ? withDirection(mediaA.port(), c.final) : std::string());
        ASSERT_TRUE(caller.waitState(id, CallState::Connected));
        EXPECT_TRUE(test::waitUntil([&] { return media->direction() == static_cast<int>(c.after); }, 2000ms))
            << "direction " << media->direction();
        EXPECT_EQ(media->rtpSession().remoteAddress(), mediaA.address());
        EXPECT_FALSE(caller.ua.callInfo(id).value_or(CallInfo{}).remoteHold);
    }
}

// Fork B's reliable 183 was PRACKed after fork A's; A answers, then B's 2xx
// arrives: B's dialog gets its ACK and a BYE at its own target and route
// set, with a CSeq above that of its PRACK.
TEST(EarlyDialog, ALate2xxOfAnotherForkIsEndedAboveItsPrack) {
    Forks forks;
    forks.onInvite([&](const SipMessage& invite) {
        forks.send(invite, 'A', 183, {{"Require", "100rel"}, {"RSeq", "1"}}, sdpAt(1, 1, 40000));
        forks.send(invite, 'B', 183, {{"Require", "100rel"}, {"RSeq", "9"}}, sdpAt(2, 1, 40200));
    });
    Caller caller(forks.proxy.hostPort());
    ASSERT_TRUE(caller.ready);
    const int id = caller.ua.makeCall(1, "bob");
    ASSERT_TRUE(test::waitUntil([&] { return forks.proxy.count("PRACK") + forks.b.count("PRACK") >= 2; }, 10000ms));
    const SipMessage invite = forks.proxy.waitFor("INVITE");
    const SipMessage prackB = forks.b.waitFor("PRACK");
    ASSERT_EQ(prackB.method, "PRACK");

    forks.send(invite, 'A', 200);
    ASSERT_TRUE(caller.waitState(id, CallState::Connected));
    forks.send(invite, 'B', 200, {}, sdpAt(2, 1, 40200));
    const SipMessage ackB = forks.b.waitFor("ACK");
    ASSERT_EQ(ackB.method, "ACK");
    EXPECT_EQ(toTagOf(ackB), "forkB");
    EXPECT_EQ(headerOf(ackB, "CSeq"), "1 ACK");
    const SipMessage byeB = forks.b.waitFor("BYE");
    ASSERT_EQ(byeB.method, "BYE");
    EXPECT_EQ(toTagOf(byeB), "forkB");
    EXPECT_EQ(byeB.requestUri.toString(), forks.contactOf('B'));
    EXPECT_TRUE(byeB.headers("Route").empty());
    EXPECT_GT(byeB.cseq()->number, prackB.cseq()->number);
    EXPECT_EQ(caller.onCall(id, [](auto* call) { return call->remoteTag; }), "forkA");
    EXPECT_EQ(caller.ua.callInfo(id).value_or(CallInfo{}).state, CallState::Connected);
}

}  // namespace early_dialog_test
}  // namespace
}  // namespace qvsip
