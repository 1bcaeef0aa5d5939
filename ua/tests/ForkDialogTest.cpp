// Each fork of our INVITE is a dialog of its own (RFC 3261 12.1.2, 13.2.2.4):
// our SDP versions count in it, its own responses give its Allow, target,
// route set, session timer and RSeq space, its requests before the 2xx match
// it alone, and another fork's 2xx gets its ACK and BYE for 64 x T1 after the
// first 2xx, also once the call is over. A proxy on loopback forks the
// INVITE; fork A is record-routed through it, fork B answers from its own
// address.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "OutgoingTestSupport.h"
#include "foundation/Random.h"
#include "foundation/SipParam.h"
#include "sip/tests/TransportTestSupport.h"

namespace qvsip {
namespace {
namespace fork_dialog_test {

using namespace std::chrono_literals;
using outtest::Caller;
using outtest::FarEnd;
using outtest::headerOf;
using outtest::toTagOf;
using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr uint16_t kPortA = 40000;
constexpr uint16_t kPortB = 40200;
constexpr uint16_t kPortUpdate = 40300;
const char* const kAllowWithUpdate = "INVITE, ACK, CANCEL, BYE, PRACK, UPDATE";
const char* const kAllowWithoutUpdate = "INVITE, ACK, CANCEL, BYE, PRACK";

// A fork's To tag; any other letter is a fork the proxy never made.
std::string tagOf(char fork) { return fork == 'A' ? "forkA" : fork == 'B' ? "forkB" : "forkX"; }

// A fork's description: A's session is 1, B's 2.
std::string sdpAt(char fork, uint64_t version, uint16_t port, const std::string& direction = "sendrecv") {
    return "v=0\r\no=fork " + std::string(fork == 'A' ? "1" : "2") + " " + std::to_string(version) +
           " IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio " + std::to_string(port) +
           " RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na=" + direction + "\r\n";
}

// The o= version of a message's SDP; 0 without one.
uint64_t versionOf(const SipMessage& message) {
    const auto sdp = parseSdp(message.body, nullptr);
    return sdp ? sdp->sessionVersion : 0;
}

// The direction a far end answers an offer with.
std::string answeringDirection(const std::string& offer) {
    if (offer.find("a=sendonly") != std::string::npos) return "recvonly";
    if (offer.find("a=recvonly") != std::string::npos) return "sendonly";
    if (offer.find("a=inactive") != std::string::npos) return "inactive";
    return "sendrecv";
}

// How a fork's endpoint, or a proxy on its path, answers our requests in its
// dialog: PRACK and BYE with 200 (A's BYE not while `holdByeOfA` is set),
// re-INVITE and UPDATE with 200 and the fork's Contact, with an answer when
// they offer. It captures values only: it runs on a far end's thread while
// the others may be going.
FarEnd::Script answerInDialog(const std::string& contactA, const std::string& contactB,
                              std::shared_ptr<std::atomic<bool>> holdByeOfA) {
    return [contactA, contactB, holdByeOfA](FarEnd& far, const SipMessage& request) {
        const std::string tag = toTagOf(request);
        if (request.method == "PRACK") far.respond(request, 200, tag);
        if (request.method == "BYE" && !(tag == "forkA" && *holdByeOfA)) far.respond(request, 200, tag);
        if ((request.method == "INVITE" || request.method == "UPDATE") && !tag.empty()) {
            const char fork = tag == "forkA" ? 'A' : 'B';
            SipMessage ok = SipMessage::createResponse(request, 200, "", tag);
            ok.addHeader("Contact", "<" + (fork == 'A' ? contactA : contactB) + ">");
            if (!request.body.empty()) {
                const uint64_t version = 100 + (request.cseq() ? request.cseq()->number : 0);
                ok.setBody(sdpAt(fork, version, fork == 'A' ? kPortA : kPortB, answeringDirection(request.body)),
                           "application/sdp");
            }
            far.send(ok);
        }
    };
}

// A proxy that forks our INVITE to A and B, their endpoints, and `edge`, a
// proxy that B's 2xx may record-route through.
struct Forks {
    Forks() {
        inDialog_ = answerInDialog(contactOf('A'), contactOf('B'), holdByeOfA);
        for (FarEnd* far : {&a, &b, &edge}) far->setScript(inDialog_);
        onInvite({});
    }

    // What the forks do with the INVITE; set through the proxy's script, which
    // its receive thread takes under its lock.
    void onInvite(std::function<void(const SipMessage&)> forward) {
        proxy.setScript([inDialog = inDialog_, forward = std::move(forward)](FarEnd& far, const SipMessage& request) {
            if (request.method == "INVITE" && toTagOf(request).empty()) {
                if (forward) forward(request);
                return;
            }
            inDialog(far, request);
        });
    }

    // A response of fork A (record-routed through the proxy) or B, sent
    // through the proxy.
    SipMessage response(const SipMessage& invite, char fork, int status, const Headers& headers = {},
                        const std::string& sdp = {}) {
        SipMessage r = SipMessage::createResponse(invite, status, "", tagOf(fork));
        r.addHeader("Contact", "<" + contactOf(fork) + ">");
        if (fork == 'A') r.addHeader("Record-Route", routeVia(proxy));
        for (const auto& [name, value] : headers) r.addHeader(name, value);
        if (!sdp.empty()) r.setBody(sdp, "application/sdp");
        return r;
    }
    void send(const SipMessage& invite, char fork, int status, const Headers& headers = {},
              const std::string& sdp = {}) {
        proxy.send(response(invite, fork, status, headers, sdp));
    }

    std::string contactOf(char fork) const {
        return fork == 'A' ? "sip:carol@" + a.hostPort() + ";fork=a" : "sip:dave@" + b.hostPort() + ";fork=b";
    }
    static std::string routeVia(const FarEnd& hop) { return "<sip:" + hop.hostPort() + ";lr>"; }
    FarEnd& endpointOf(char fork) { return fork == 'A' ? a : b; }

    // A request of a fork inside its dialog, sent from its endpoint (B's for
    // an unknown fork) straight to the user agent's Contact.
    SipMessage request(const SipMessage& invite, char fork, const std::string& method, uint32_t cseq,
                       const std::string& body = {}, const std::string& type = "application/sdp") {
        FarEnd& from = endpointOf(fork);
        const SipUri ua = invite.contacts().front().uri;
        SipMessage m = SipMessage::makeRequest(method, ua);
        m.addHeader("Via", "SIP/2.0/UDP " + from.hostPort() + ";branch=z9hG4bK" + randomToken(16) + ";rport");
        m.addHeader("Max-Forwards", "70");
        NameAddr to = *invite.to();
        setParam(to.params, "tag", tagOf(fork));
        m.addHeader("From", to.toString());
        m.addHeader("To", headerOf(invite, "From"));
        m.addHeader("Call-ID", invite.callId());
        m.addHeader("CSeq", std::to_string(cseq) + " " + method);
        m.addHeader("Contact", "<" + contactOf(fork) + ">");
        if (!body.empty()) m.setBody(body, type);
        from.sendTo(m, *SocketAddress::parse(ua.host, ua.port));
        return m;
    }

    // Sends an OPTIONS from that far end to the user agent and waits
    // (bounded) for its answer: the agent has then handled what was sent to
    // it before, and this far end has read what the agent sent it before
    // answering (one socket, read in order).
    static bool fence(const SipMessage& invite, FarEnd& from) {
        const SipMessage m = outtest::sendFence(from, invite.contacts().front().uri);
        return from.waitForResponseTo(m).statusCode == 200;
    }

    // Waits (bounded) until the call rings with early media and a PRACK
    // went out.
    bool earlyMediaAndPrack(Caller& caller, int id) {
        return caller.waitState(id, CallState::Ringing) &&
               caller.listener->waitFor([&] { return !caller.listener->media.empty(); }) &&
               test::waitUntil([&] { return proxy.count("PRACK") + b.count("PRACK") >= 1; }, 10000ms);
    }

    std::shared_ptr<std::atomic<bool>> holdByeOfA = std::make_shared<std::atomic<bool>>(false);
    FarEnd::Script inDialog_;
    FarEnd proxy;
    FarEnd a;
    FarEnd b;
    FarEnd edge;
};

// Waits (bounded) for our first re-INVITE or UPDATE that reached that far end.
SipMessage reofferAt(FarEnd& at) {
    SipMessage found;
    test::waitUntil([&] {
        for (const SipMessage& request : at.requests()) {
            if ((request.method == "INVITE" || request.method == "UPDATE") && !toTagOf(request).empty()) {
                found = request;
                return true;
            }
        }
        return false;
    }, 10000ms);
    return found;
}

uint32_t cseqOf(const SipMessage& message) {
    const auto cseq = message.cseq();
    return cseq ? cseq->number : 0;
}

// Runs each row of a table under its name: a failed assertion ends its row
// only.
template <typename Case, size_t N>
void eachRow(const Case (&cases)[N], void (*row)(const Case&)) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        row(c);
    }
}

Headers with(Headers headers, const Headers& more) {
    headers.insert(headers.end(), more.begin(), more.end());
    return headers;
}

// ---- our SDP versions ----

// RFC 3264 section 8: our next description in a session has the version of
// our last one plus one, and each fork's dialog is a session of its own that
// starts from our INVITE's offer (version N). Fork A plays early media, fork
// B answered reliably; each step's description must carry N + `above`.
enum class Step { Update, Answer, Hold };

struct VersionStep {
    Step step;
    char fork;
    uint64_t above;
};

struct VersionCase {
    const char* name;
    std::vector<VersionStep> steps;
};

const VersionCase kVersionCases[] = {
    {"B's UPDATE, then A's own", {{Step::Update, 'B', 1}, {Step::Update, 'A', 1}}},
    {"A's UPDATE, then B's own", {{Step::Update, 'A', 1}, {Step::Update, 'B', 1}}},
    {"B's UPDATE, A answers, hold", {{Step::Update, 'B', 1}, {Step::Answer, 'A', 0}, {Step::Hold, 'A', 1}}},
    {"A's UPDATE, B answers, hold", {{Step::Update, 'A', 1}, {Step::Answer, 'B', 0}, {Step::Hold, 'B', 1}}},
    {"B's UPDATE, B answers, hold", {{Step::Update, 'B', 1}, {Step::Answer, 'B', 0}, {Step::Hold, 'B', 2}}},
    {"A's UPDATE, A answers, hold", {{Step::Update, 'A', 1}, {Step::Answer, 'A', 0}, {Step::Hold, 'A', 2}}},
};

void versionRow(const VersionCase& c) {
    Forks forks;
    forks.onInvite([&](const SipMessage& invite) {
        forks.send(invite, 'A', 183, {}, sdpAt('A', 1, kPortA));
        forks.send(invite, 'B', 183, {{"Require", "100rel"}, {"RSeq", "5"}}, sdpAt('B', 1, kPortB));
    });
    Caller caller(forks.proxy.hostPort());
    ASSERT_TRUE(caller.ready);
    const int id = caller.ua.makeCall(1, "bob");
    ASSERT_TRUE(forks.earlyMediaAndPrack(caller, id));
    const SipMessage invite = forks.proxy.waitFor("INVITE");
    const uint64_t offered = versionOf(invite);
    ASSERT_NE(offered, 0u);

    for (const auto& step : c.steps) {
        SCOPED_TRACE(std::string(1, step.fork));
        if (step.step == Step::Update) {
            const SipMessage update =
                forks.request(invite, step.fork, "UPDATE", 2, sdpAt(step.fork, 2, kPortUpdate));
            const SipMessage ok = forks.endpointOf(step.fork).waitForResponseTo(update);
            ASSERT_EQ(ok.statusCode, 200);
            EXPECT_EQ(versionOf(ok), offered + step.above) << "our answer to the UPDATE";
        } else if (step.step == Step::Answer) {
            forks.send(invite, step.fork, 200);
            ASSERT_TRUE(caller.waitState(id, CallState::Connected));
        } else {
            ASSERT_TRUE(caller.ua.holdCall(id));
            const SipMessage hold = reofferAt(step.fork == 'A' ? forks.proxy : forks.b);
            ASSERT_EQ(hold.method, "INVITE");
            EXPECT_EQ(toTagOf(hold), tagOf(step.fork));
            EXPECT_EQ(versionOf(hold), offered + step.above) << "our hold offer";
        }
    }
}

TEST(ForkDialog, OurSdpVersionCountsInEachForksDialog) { eachRow(kVersionCases, versionRow); }

// ---- what each fork's own responses decide ----

// Both forks ring (A's 180 first, each with the given headers), then one
// answers with a 200 carrying its answer; B's 2xx may record-route through
// the edge.
struct Ringing {
    Headers a180;
    Headers b180;
    char answerer;
    Headers ok;
};

void ringThenAnswer(Forks& forks, const Ringing& ringing) {
    forks.onInvite([&forks, ringing](const SipMessage& invite) {
        forks.send(invite, 'A', 180, ringing.a180);
        forks.send(invite, 'B', 180, ringing.b180);
        forks.send(invite, ringing.answerer, 200, ringing.ok,
                   sdpAt(ringing.answerer, 1, ringing.answerer == 'A' ? kPortA : kPortB));
    });
}

// RFC 3261 section 20.5: a fork's Allow tells what that fork's dialog
// supports; another fork's list decides nothing there. With UPDATE preferred,
// our hold (or session refresh) goes as UPDATE only where the answering fork
// itself listed it, in its 2xx or before in its dialog.
enum class Trigger { Hold, Refresh };

struct AllowCase {
    const char* name;
    Headers a180;
    Headers b180;
    char answerer;
    Headers ok;
    Trigger trigger;
    const char* method;
};

const AllowCase kAllowCases[] = {
    {"B lists UPDATE, A answers without Allow", {}, {{"Allow", kAllowWithUpdate}}, 'A', {}, Trigger::Hold, "INVITE"},
    {"A listed UPDATE in its 180, its 200 has no Allow", {{"Allow", kAllowWithUpdate}}, {}, 'A', {}, Trigger::Hold,
     "UPDATE"},
    {"A listed UPDATE, B's later 180 lists it not, A answers", {{"Allow", kAllowWithUpdate}},
     {{"Allow", kAllowWithoutUpdate}}, 'A', {}, Trigger::Hold, "UPDATE"},
    {"A lists nothing, B lists UPDATE and answers", {}, {{"Allow", kAllowWithUpdate}}, 'B', {}, Trigger::Hold,
     "UPDATE"},
    {"B lists UPDATE, A's 200 lists it not", {}, {{"Allow", kAllowWithUpdate}}, 'A', {{"Allow", kAllowWithoutUpdate}},
     Trigger::Hold, "INVITE"},
    {"refresh: B lists UPDATE, A answers without Allow", {}, {{"Allow", kAllowWithUpdate}}, 'A', {}, Trigger::Refresh,
     "INVITE"},
    {"refresh: A listed UPDATE in its 180, its 200 has no Allow", {{"Allow", kAllowWithUpdate}}, {}, 'A', {},
     Trigger::Refresh, "UPDATE"},
};

void allowRow(const AllowCase& c) {
    Forks forks;
    UserAgentConfig config = outtest::callConfig();
    config.preferUpdate = true;
    Headers ok = c.ok;
    if (c.trigger == Trigger::Refresh) {
        // We refresh after half of a 2 s interval.
        config.sessionExpires = 2;
        config.minSE = 1;
        ok = with(ok, {{"Session-Expires", "2;refresher=uac"}, {"Require", "timer"}});
    }
    ringThenAnswer(forks, {c.a180, c.b180, c.answerer, ok});
    Caller caller(forks.proxy.hostPort(), config);
    ASSERT_TRUE(caller.ready);
    const int id = caller.ua.makeCall(1, "bob");
    ASSERT_TRUE(caller.waitState(id, CallState::Connected));
    if (c.trigger == Trigger::Hold) ASSERT_TRUE(caller.ua.holdCall(id));
    const SipMessage reoffer = reofferAt(c.answerer == 'A' ? forks.proxy : forks.b);
    EXPECT_EQ(reoffer.method, c.method);
    EXPECT_EQ(toTagOf(reoffer), tagOf(c.answerer));
}

TEST(ForkDialog, OneForksAllowDoesNotChooseTheMethodInAnothersDialog) { eachRow(kAllowCases, allowRow); }

// The two forks give different values of each dialog field; after the 2xx
// the answering fork's are used: its Contact as target, the route set of its
// 2xx (A's through the proxy, B's through the edge), our CSeq above the PRACK
// of its dialog, and the session timer of its 2xx (none: our hold proposes
// our own interval). Both 180s are reliable. Allow is in the table above, the
// SDP session in the early-dialog tests.
struct FieldCase {
    const char* name;
    char answerer;
    Headers a180;
    Headers b180;
    Headers ok;
    const char* sessionExpires;  // of our hold
};

const FieldCase kFieldCases[] = {
    {"A answers: its target, route set and CSeq", 'A', {}, {}, {}, "1800"},
    {"B answers: its target, route set and CSeq", 'B', {}, {}, {}, "1800"},
    {"A's 2xx timer, not B's 180's", 'A', {}, {{"Session-Expires", "600;refresher=uas"}, {"Supported", "timer"}},
     {{"Session-Expires", "1200;refresher=uac"}, {"Require", "timer"}}, "1200;refresher=uac"},
    {"B's 2xx without a timer, not A's 180's", 'B', {{"Session-Expires", "600;refresher=uac"}, {"Require", "timer"}},
     {}, {}, "1800"},
    {"B's 2xx timer refreshed by B, not A's 180's", 'B', {{"Session-Expires", "600;refresher=uac"}},
     {}, {{"Session-Expires", "1200;refresher=uas"}, {"Require", "timer"}}, "1200;refresher=uas"},
};

void fieldRow(const FieldCase& c) {
    Forks forks;
    FarEnd& hop = c.answerer == 'A' ? forks.proxy : forks.edge;
    const Headers ok = c.answerer == 'B' ? with(c.ok, {{"Record-Route", Forks::routeVia(forks.edge)}}) : c.ok;
    ringThenAnswer(forks, {with(c.a180, {{"Require", "100rel"}, {"RSeq", "10"}}),
                           with(c.b180, {{"Require", "100rel"}, {"RSeq", "70"}}), c.answerer, ok});
    Caller caller(forks.proxy.hostPort());
    ASSERT_TRUE(caller.ready);
    const int id = caller.ua.makeCall(1, "bob");
    ASSERT_TRUE(caller.waitState(id, CallState::Connected));
    const SipMessage prack = (c.answerer == 'A' ? forks.proxy : forks.b).waitFor("PRACK");
    ASSERT_EQ(prack.method, "PRACK");
    ASSERT_EQ(toTagOf(prack), tagOf(c.answerer));

    ASSERT_TRUE(caller.ua.holdCall(id));
    const SipMessage hold = reofferAt(hop);
    ASSERT_EQ(hold.method, "INVITE");
    EXPECT_EQ(toTagOf(hold), tagOf(c.answerer));
    EXPECT_EQ(hold.requestUri.toString(), forks.contactOf(c.answerer));
    EXPECT_EQ(hold.headers("Route"), std::vector<std::string>{Forks::routeVia(hop)});
    EXPECT_GT(cseqOf(hold), cseqOf(prack));
    EXPECT_EQ(headerOf(hold, "Session-Expires"), c.sessionExpires);
    ASSERT_EQ(hop.waitFor("ACK").method, "ACK");

    ASSERT_TRUE(caller.ua.hangupCall(id));
    const SipMessage bye = hop.waitFor("BYE");
    ASSERT_EQ(bye.method, "BYE");
    EXPECT_EQ(toTagOf(bye), tagOf(c.answerer));
    EXPECT_EQ(bye.requestUri.toString(), forks.contactOf(c.answerer));
    EXPECT_EQ(bye.headers("Route"), std::vector<std::string>{Forks::routeVia(hop)});
    EXPECT_GT(cseqOf(bye), cseqOf(hold));
    ASSERT_TRUE(caller.waitState(id, CallState::Terminated));
}

TEST(ForkDialog, TheAnsweringForksDialogFieldsHoldAfterItsAnswer) { eachRow(kFieldCases, fieldRow); }

// RFC 3262 section 4: each fork counts its RSeq from a start of its own, so
// one fork's number neither stops nor allows a PRACK in another's dialog.
// After the row, each fork sends the one after its first, whose PRACK shows
// that all before it were handled.
struct RseqCase {
    const char* name;
    std::vector<std::pair<char, int>> provisionals;
    size_t pracksA;
    size_t pracksB;
};

const RseqCase kRseqCases[] = {
    {"A's RSeq below B's starts A's own count", {{'B', 70}, {'A', 10}}, 1, 1},
    {"A's repeat after B's gets no second PRACK", {{'A', 10}, {'B', 70}, {'A', 10}}, 1, 1},
    {"A's older one after B's gets no PRACK", {{'A', 10}, {'B', 70}, {'A', 9}}, 1, 1},
    {"B's repeat below A's gets no second PRACK", {{'B', 5}, {'A', 10}, {'B', 5}}, 1, 1},
    {"A's gap is not closed by B's next", {{'A', 10}, {'B', 70}, {'A', 12}, {'B', 71}}, 1, 1},
};

void rseqRow(const RseqCase& c) {
    // Each fork's first RSeq of the row, and so its next.
    std::map<char, int> next;
    for (const auto& [fork, rseq] : c.provisionals) next.emplace(fork, rseq + 1);
    Forks forks;
    forks.onInvite([&](const SipMessage& invite) {
        for (const auto& [fork, rseq] : c.provisionals) {
            forks.send(invite, fork, 183, {{"Require", "100rel"}, {"RSeq", std::to_string(rseq)}});
        }
        for (const char fork : {'A', 'B'}) {
            forks.send(invite, fork, 183, {{"Require", "100rel"}, {"RSeq", std::to_string(next.at(fork))}});
        }
    });
    Caller caller(forks.proxy.hostPort());
    ASSERT_TRUE(caller.ready);
    const int id = caller.ua.makeCall(1, "bob");
    ASSERT_TRUE(caller.waitState(id, CallState::Ringing));
    const auto nextAcknowledged = [&](FarEnd& at, char fork) {
        return test::waitUntil([&] {
            for (const SipMessage& prack : at.requests("PRACK")) {
                if (headerOf(prack, "RAck").rfind(std::to_string(next.at(fork)) + " ", 0) == 0) return true;
            }
            return false;
        }, 10000ms);
    };
    ASSERT_TRUE(nextAcknowledged(forks.proxy, 'A'));
    ASSERT_TRUE(nextAcknowledged(forks.b, 'B'));
    EXPECT_EQ(forks.proxy.count("PRACK"), c.pracksA + 1);
    EXPECT_EQ(forks.b.count("PRACK"), c.pracksB + 1);
}

TEST(ForkDialog, EachForkCountsItsOwnRSeq) { eachRow(kRseqCases, rseqRow); }

// ---- requests of a fork before the 2xx ----

// RFC 3261 section 12.2.2: before the 2xx, a request of a fork belongs to
// that fork's early dialog whichever fork the media follows or rang last;
// a tag no fork gave matches no dialog. Fork A plays early media, fork B
// rings reliably, in the order given. Only a digit of the fork whose early
// media plays is reported: it is the one the user hears.
struct InfoCase {
    const char* name;
    bool bFirst;
    char sender;
    int status;
    size_t reported;
};

const InfoCase kInfoCases[] = {
    {"B rang before A's early media: B's INFO", true, 'B', 200, 0},
    {"B rang after A's early media: A's INFO", false, 'A', 200, 1},
    {"B rang after A's early media: B's INFO", false, 'B', 200, 0},
    {"B rang before A's early media: A's INFO", true, 'A', 200, 1},
    {"an INFO of a tag no fork gave", false, 'X', 481, 0},
};

void infoRow(const InfoCase& c) {
    Forks forks;
    forks.onInvite([&](const SipMessage& invite) {
        if (c.bFirst) forks.send(invite, 'B', 180, {{"Require", "100rel"}, {"RSeq", "5"}});
        forks.send(invite, 'A', 183, {}, sdpAt('A', 1, kPortA));
        if (!c.bFirst) forks.send(invite, 'B', 180, {{"Require", "100rel"}, {"RSeq", "5"}});
    });
    Caller caller(forks.proxy.hostPort());
    ASSERT_TRUE(caller.ready);
    const int id = caller.ua.makeCall(1, "bob");
    ASSERT_TRUE(forks.earlyMediaAndPrack(caller, id));
    const SipMessage invite = forks.proxy.waitFor("INVITE");

    const SipMessage info = forks.request(invite, c.sender, "INFO", 7, "Signal=5\r\nDuration=160\r\n",
                                          "application/dtmf-relay");
    EXPECT_EQ(forks.endpointOf(c.sender).waitForResponseTo(info).statusCode, c.status);
    EXPECT_EQ(caller.ua.callInfo(id).value_or(CallInfo{}).state, CallState::Ringing);
    // The report goes out with the 200, on the same turn of the loop.
    size_t reported = 0;
    caller.listener->waitFor([&] {
        reported = caller.listener->digits.size();
        return true;
    });
    EXPECT_EQ(reported, c.reported);
}

TEST(ForkDialog, AnInfoBeforeThe2xxBelongsToItsForksEarlyDialog) { eachRow(kInfoCases, infoRow); }

// ---- another fork's 2xx ----

// RFC 3261 13.2.2.4 with RFC 6026: for 64 x T1 after the first 2xx we ACK
// every 2xx of our INVITE and end each other fork's dialog with BYE, also
// once the call itself is over; a retransmitted 2xx gets its ACK again and
// no second BYE. After the window a 2xx is no longer ours to answer. Fork A
// answers; then fork B's 200 (record-routed through the edge) arrives.
enum class When { CallOver, ByeToAPending, AfterWindow };

struct LateCase {
    const char* name;
    bool bRang;
    When when;
};

const LateCase kLateCases[] = {
    {"B rang; its 2xx after the call is over", true, When::CallOver},
    {"B never rang; its 2xx after the call is over", false, When::CallOver},
    {"B rang; its 2xx while our BYE to A is pending", true, When::ByeToAPending},
    {"B never rang; its 2xx while our BYE to A is pending", false, When::ByeToAPending},
    {"B rang; its 2xx after 64 x T1 while the call goes on", true, When::AfterWindow},
};

void late2xxRow(const LateCase& c) {
    Forks forks;
    forks.onInvite([&](const SipMessage& invite) {
        if (c.bRang) forks.send(invite, 'B', 180, {{"Require", "100rel"}, {"RSeq", "4"}});
        forks.send(invite, 'A', 200, {}, sdpAt('A', 1, kPortA));
    });
    UserAgentConfig config = outtest::callConfig();
    // A window of 12.8 s that no loaded machine overruns, or one of 1.28 s
    // for the row that waits it out.
    config.t1 = c.when == When::AfterWindow ? 20ms : 200ms;
    Caller caller(forks.proxy.hostPort(), config);
    ASSERT_TRUE(caller.ready);
    const int id = caller.ua.makeCall(1, "bob");
    ASSERT_TRUE(caller.waitState(id, CallState::Connected));
    const auto answered = std::chrono::steady_clock::now();
    const SipMessage invite = forks.proxy.waitFor("INVITE");
    SipMessage prackB;
    if (c.bRang) {
        prackB = forks.b.waitFor("PRACK");
        ASSERT_EQ(prackB.method, "PRACK");
    }

    SipMessage byeA;
    if (c.when != When::AfterWindow) {
        *forks.holdByeOfA = c.when == When::ByeToAPending;
        ASSERT_TRUE(caller.ua.hangupCall(id));
        byeA = forks.proxy.waitFor("BYE");
        ASSERT_EQ(byeA.method, "BYE");
    }
    if (c.when == When::CallOver) {
        ASSERT_TRUE(caller.waitState(id, CallState::Terminated));
        ASSERT_TRUE(test::waitUntil([&] { return !caller.ua.callInfo(id).has_value(); }, 10000ms));
    }
    if (c.when == When::AfterWindow) {
        // Waiting out the user agent's window is the point of the row;
        // three times its length leaves a loaded machine room.
        std::this_thread::sleep_until(answered + 3 * 64 * config.t1);
    }

    const SipMessage okB = forks.response(invite, 'B', 200, {{"Record-Route", Forks::routeVia(forks.edge)}},
                                          sdpAt('B', 1, kPortB));
    forks.proxy.send(okB);
    if (c.when == When::AfterWindow) {
        ASSERT_TRUE(Forks::fence(invite, forks.edge));
        EXPECT_EQ(forks.edge.arrivals("ACK"), 0u);
        EXPECT_EQ(forks.edge.arrivals("BYE"), 0u);
        EXPECT_EQ(caller.ua.callInfo(id).value_or(CallInfo{}).state, CallState::Connected);
        return;
    }

    const SipMessage ack = forks.edge.waitFor("ACK");
    ASSERT_EQ(ack.method, "ACK");
    EXPECT_EQ(toTagOf(ack), "forkB");
    EXPECT_EQ(ack.callId(), invite.callId());
    EXPECT_EQ(ack.requestUri.toString(), forks.contactOf('B'));
    EXPECT_EQ(ack.headers("Route"), std::vector<std::string>{Forks::routeVia(forks.edge)});
    EXPECT_EQ(headerOf(ack, "CSeq"), std::to_string(cseqOf(invite)) + " ACK");
    const SipMessage bye = forks.edge.waitFor("BYE");
    ASSERT_EQ(bye.method, "BYE");
    EXPECT_EQ(toTagOf(bye), "forkB");
    EXPECT_EQ(bye.callId(), invite.callId());
    EXPECT_EQ(headerOf(bye, "From"), headerOf(invite, "From"));
    EXPECT_EQ(bye.requestUri.toString(), forks.contactOf('B'));
    EXPECT_EQ(bye.headers("Route"), std::vector<std::string>{Forks::routeVia(forks.edge)});
    EXPECT_GT(cseqOf(bye), cseqOf(invite));
    if (c.bRang) EXPECT_GT(cseqOf(bye), cseqOf(prackB));

    forks.proxy.send(okB);
    ASSERT_TRUE(Forks::fence(invite, forks.edge));
    EXPECT_EQ(forks.edge.arrivals("ACK"), 2u);
    EXPECT_EQ(forks.edge.count("BYE"), 1u);

    if (c.when == When::ByeToAPending) {
        forks.proxy.respond(byeA, 200, "forkA");
        EXPECT_TRUE(caller.waitState(id, CallState::Terminated));
    }
    EXPECT_FALSE(caller.ua.callInfo(id).has_value());
    EXPECT_EQ(caller.reports(id).back().info.state, CallState::Terminated);
}

TEST(ForkDialog, AnotherForks2xxIsAckedAndEndedForTheWholeWindow) { eachRow(kLateCases, late2xxRow); }

}  // namespace fork_dialog_test
}  // namespace
}  // namespace qvsip
