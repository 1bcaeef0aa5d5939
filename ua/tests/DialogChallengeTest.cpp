// Digest challenges to the requests we send, in a dialog and not: what goes
// again, with which credentials and CSeq, and that a refused answer ends the
// exchange instead of looping (RFC 3261 sections 8.1.3.5, 22.2 and 22.3).

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "OutgoingTestSupport.h"
#include "CallTestSupport.h"
#include "ProviderLineSupport.h"
#include "ScriptedRegistrar.h"
#include "sip/Digest.h"
#include "sip/DnsClient.h"
#include "sip/DnsMessage.h"
#include "sip/tests/DnsScriptedServer.h"
#include "sip/tests/DnsTestMessages.h"
#include "ua/UserAgentImpl.h"
#include "ua/messaging/Subscription.h"
#include "sip/tests/TransportTestSupport.h"

namespace qvsip {
namespace {
namespace dialog_challenge_test {

using namespace std::chrono_literals;
using outtest::answerSdp;
using outtest::branchOf;
using outtest::Caller;
using outtest::FarEnd;
using outtest::headerOf;
using outtest::toTagOf;
using providertest::endOf;
using providertest::IncomingListener;

constexpr const char* kPassword = "s3cret-pw";
constexpr const char* kFarRealm = "far.test";
constexpr const char* kProxyRealm = "proxy.test";

// One answer of the far end to a copy of the request: a challenge, or
// (status 0) its success.
struct Answer {
    int status = 0;
    const char* nonce = "";
    bool stale = false;
};

std::string challengeValue(int status, const std::string& nonce, bool stale) {
    return std::string("Digest realm=\"") + (status == 407 ? kProxyRealm : kFarRealm) + "\", nonce=\"" + nonce +
           "\", qop=\"auth\", algorithm=MD5" + (stale ? ", stale=true" : "");
}

void challengeOrAccept(FarEnd& far, const SipMessage& request, const Answer& answer, int success,
                       const std::string& sdp = {}) {
    if (answer.status == 0) {
        far.respond(request, success, "far1", {}, sdp);
        return;
    }
    far.respond(request, answer.status, "far1",
                {{answer.status == 407 ? "Proxy-Authenticate" : "WWW-Authenticate",
                  challengeValue(answer.status, answer.nonce, answer.stale)}});
}

// The parameters of one digest header, empty when it is absent.
std::map<std::string, std::string> digestOf(const SipMessage& request, const char* header) {
    const auto value = request.header(header);
    return value ? parseAuthParams(*value, nullptr) : std::map<std::string, std::string>{};
}

// What the request's header must answer: a nonce and its count, or nothing.
struct Expected {
    const char* nonce = nullptr;
    const char* nc = nullptr;
};

void expectAnswer(const SipMessage& request, const char* header, const std::string& method, const char* realm,
                  const Expected& expected) {
    SCOPED_TRACE(header);
    if (expected.nonce == nullptr) {
        EXPECT_FALSE(request.hasHeader(header));
        return;
    }
    EXPECT_EQ(request.headers(header).size(), 1u);
    EXPECT_TRUE(verifyDigestAuthorization(headerOf(request, header), method, kPassword, realm, expected.nonce));
    EXPECT_EQ(digestOf(request, header)["nc"], expected.nc);
}

// Waits (bounded) until the probe, run on the core's loop, holds.
bool eventually(Caller& caller, const std::function<bool(UserAgent::Impl&)>& probe) {
    for (int i = 0; i < 2000; ++i) {
        if (caller.core().loop.invoke([&] { return probe(caller.core()); })) return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

// The fence OPTIONS to the user agent that sent the request (its Via).
SipMessage fenceAfter(FarEnd& far, const SipMessage& request) {
    const SipVia via = request.topVia().value_or(SipVia{});
    const std::optional<SipUri> ua = SipUri::parse("sip:" + via.host + ":" + std::to_string(via.port));
    return outtest::sendFence(far, ua.value_or(SipUri{}));
}

// ---- requests in a dialog ----

// Records, besides the call events, the last transfer status reported.
class TransferListener : public calltest::RecordingListener {
public:
    void onTransferStatus(const CallInfo&, int statusCode, bool) override { transferStatus = statusCode; }
    std::atomic<int> transferStatus{0};
};

// How one method is sent in the call and how its exchange is seen to end.
struct DialogMethod {
    const char* name;
    const char* method;
    int success;
    bool preferUpdate;
    std::function<bool(UserAgent&, int)> send;
    // Run on the loop with the last transfer status reported.
    std::function<bool(UserAgent::Impl&, int, int)> ended;
};

const DialogMethod kDialogMethods[] = {
    {"BYE", "BYE", 200, false, [](UserAgent& ua, int id) { return ua.hangupCall(id); },
     [](UserAgent::Impl& core, int id, int) { return core.findCall(id) == nullptr; }},
    {"re-INVITE", "INVITE", 200, false, [](UserAgent& ua, int id) { return ua.holdCall(id); },
     [](UserAgent::Impl& core, int id, int) { return !core.findCall(id)->offerPending; }},
    {"UPDATE", "UPDATE", 200, true, [](UserAgent& ua, int id) { return ua.holdCall(id); },
     [](UserAgent::Impl& core, int id, int) { return !core.findCall(id)->offerPending; }},
    {"REFER", "REFER", 202, false, [](UserAgent& ua, int id) { return ua.transferCall(id, "carol"); },
     [](UserAgent::Impl&, int, int transferStatus) { return transferStatus != 0; }},
    {"INFO", "INFO", 200, false, [](UserAgent& ua, int id) { return ua.sendDtmf(id, "5", DtmfMethod::SipInfo); },
     [](UserAgent::Impl& core, int id, int) { return !core.findCall(id)->infoInFlight; }},
};

struct ChallengeCase {
    const char* name;
    std::vector<Answer> answers;  // to the copies in turn; past them, success
    size_t copies;
    bool succeeds;
    // What the last copy carries in Proxy-Authorization and Authorization.
    Expected proxy;
    Expected far;
};

const ChallengeCase kChallengeCases[] = {
    {"401", {{401, "n1"}}, 2, true, {}, {"n1", "00000001"}},
    {"407", {{407, "p1"}}, 2, true, {"p1", "00000001"}, {}},
    {"407 then 401", {{407, "p1"}, {401, "n1"}}, 3, true, {"p1", "00000002"}, {"n1", "00000001"}},
    {"the same nonce twice", {{401, "n1"}, {401, "n1"}}, 2, false, {}, {"n1", "00000001"}},
    {"a new nonce, not stale", {{401, "n1"}, {401, "n2"}}, 2, false, {}, {"n1", "00000001"}},
    {"stale=true", {{401, "n1"}, {401, "n2", true}}, 3, true, {}, {"n2", "00000001"}},
};

// The copies of the method under test the far end received.
std::vector<SipMessage> copiesOf(const FarEnd& far, const DialogMethod& m) {
    std::vector<SipMessage> found;
    for (const SipMessage& request : far.requests(m.method)) {
        if (!toTagOf(request).empty()) found.push_back(request);
    }
    return found;
}

TEST(DialogChallenge, EveryMethodInADialogAnswersEachChallengeOnce) {
    for (const DialogMethod& m : kDialogMethods) {
        for (const ChallengeCase& c : kChallengeCases) {
            SCOPED_TRACE(std::string(m.name) + ", " + c.name);
            FarEnd far([&m, &c](FarEnd& far, const SipMessage& request) {
                if (request.method == "ACK") return;
                if (request.method == "INVITE" && toTagOf(request).empty()) {
                    far.respond(request, 200, "far1", {{"Allow", "INVITE, ACK, BYE, CANCEL, UPDATE, REFER, INFO"}},
                                answerSdp());
                    return;
                }
                if (request.method != m.method) {
                    far.respond(request, 200);
                    return;
                }
                const size_t index = copiesOf(far, m).size() - 1;
                const Answer answer = index < c.answers.size() ? c.answers[index] : Answer{};
                const bool offer = request.method == "INVITE" || request.method == "UPDATE";
                challengeOrAccept(far, request, answer, m.success, offer ? answerSdp(2) : std::string());
            });
            UserAgentConfig config = outtest::callConfig();
            config.preferUpdate = m.preferUpdate;
            Caller caller(far.hostPort(), config);
            ASSERT_TRUE(caller.ready);
            const auto listener = std::make_shared<TransferListener>();
            caller.listener = listener;
            caller.ua.setListener(listener);
            const int id = caller.ua.makeCall(1, "bob");
            ASSERT_TRUE(caller.waitState(id, CallState::Connected));
            ASSERT_TRUE(m.send(caller.ua, id));
            ASSERT_TRUE(eventually(caller, [&](UserAgent::Impl& core) {
                return m.ended(core, id, listener->transferStatus.load());
            }));

            const std::vector<SipMessage> copies = copiesOf(far, m);
            ASSERT_EQ(copies.size(), c.copies);
            EXPECT_FALSE(copies[0].hasHeader("Authorization"));
            EXPECT_FALSE(copies[0].hasHeader("Proxy-Authorization"));
            for (size_t i = 1; i < copies.size(); ++i) {
                SCOPED_TRACE("copy " + std::to_string(i + 1));
                const SipMessage& before = copies[i - 1];
                const SipMessage& copy = copies[i];
                EXPECT_EQ(copy.cseq()->number, before.cseq()->number + 1);
                EXPECT_EQ(copy.cseq()->method, m.method);
                EXPECT_EQ(copy.callId(), before.callId());
                EXPECT_EQ(headerOf(copy, "From"), headerOf(before, "From"));
                EXPECT_EQ(headerOf(copy, "To"), headerOf(before, "To"));
                EXPECT_EQ(copy.requestUri, before.requestUri);
                EXPECT_NE(branchOf(copy), branchOf(before));
                EXPECT_EQ(copy.body, before.body);
            }
            expectAnswer(copies.back(), "Proxy-Authorization", m.method, kProxyRealm, c.proxy);
            expectAnswer(copies.back(), "Authorization", m.method, kFarRealm, c.far);

            if (std::string(m.method) == "BYE") {
                EXPECT_EQ(caller.last(id, CallState::Terminated).statusCode,
                          c.succeeds ? 200 : c.answers.back().status);
            } else if (std::string(m.method) == "REFER") {
                // The NOTIFYs of the transfer name the REFER that was taken.
                const uint32_t refer = caller.onCall(id, [](auto* call) { return call->referCSeq; });
                EXPECT_EQ(refer, c.succeeds ? copies.back().cseq()->number : 0u);
            }
            if (std::string(m.method) == "INVITE") {
                // The ACK of the 2xx carries the CSeq of the copy it answers.
                if (c.succeeds) {
                    // After the INVITE's ACK and the transaction's ACK of each challenge.
                    const SipMessage ack = far.waitFor("ACK", 1 + c.copies);
                    EXPECT_EQ(headerOf(ack, "CSeq"), std::to_string(copies.back().cseq()->number) + " ACK");
                }
            }
            if (std::string(m.method) != "BYE") {
                // The dialog numbers on past the copies.
                EXPECT_EQ(caller.onCall(id, [](auto* call) { return call->localCSeq; }),
                          copies.back().cseq()->number);
            }
        }
    }
}

// A BYE after a challenged INVITE carries the answer kept for the proxy's
// realm, its nonce counted on; the proxy's new nonce starts the count again.
TEST(DialogChallenge, KeptCredentialsCountPerNonce) {
    FarEnd far([](FarEnd& far, const SipMessage& request) {
        if (request.method == "ACK") return;
        if (request.method == "INVITE") {
            if (!request.hasHeader("Proxy-Authorization")) {
                far.respond(request, 407, "far1", {{"Proxy-Authenticate", challengeValue(407, "p1", false)}});
            } else {
                far.respond(request, 200, "far1", {}, answerSdp());
            }
            return;
        }
        if (request.method == "BYE") {
            const bool first = digestOf(request, "Proxy-Authorization")["nonce"] == "p1";
            if (first) {
                far.respond(request, 407, "far1", {{"Proxy-Authenticate", challengeValue(407, "p2", true)}});
            } else {
                far.respond(request, 200);
            }
        }
    });
    Caller caller(far.hostPort());
    ASSERT_TRUE(caller.ready);
    const int id = caller.ua.makeCall(1, "bob");
    ASSERT_TRUE(caller.waitState(id, CallState::Connected));
    ASSERT_TRUE(caller.ua.hangupCall(id));
    ASSERT_TRUE(caller.waitState(id, CallState::Terminated));
    EXPECT_EQ(caller.last(id, CallState::Terminated).statusCode, 200);

    const auto invites = far.requests("INVITE");
    ASSERT_EQ(invites.size(), 2u);
    expectAnswer(invites[1], "Proxy-Authorization", "INVITE", kProxyRealm, {"p1", "00000001"});
    const auto byes = far.requests("BYE");
    ASSERT_EQ(byes.size(), 2u);
    expectAnswer(byes[0], "Proxy-Authorization", "BYE", kProxyRealm, {"p1", "00000002"});
    expectAnswer(byes[1], "Proxy-Authorization", "BYE", kProxyRealm, {"p2", "00000001"});
}

// A request of the dialog challenged after our BYE went out is not sent
// again: the dialog is ending.
TEST(DialogChallenge, NothingButTheByeGoesAgainOnceTheByeIsOut) {
    std::promise<SipMessage> fence;
    FarEnd far([&fence](FarEnd& far, const SipMessage& request) {
        if (request.method == "ACK") return;
        if (request.method == "INVITE" && toTagOf(request).empty()) {
            far.respond(request, 200, "far1", {}, answerSdp());
            return;
        }
        if (request.method != "BYE") return;
        // The re-INVITE's challenge comes after the BYE was sent.
        for (const SipMessage& reinvite : far.requests("INVITE")) {
            if (!toTagOf(reinvite).empty()) {
                challengeOrAccept(far, reinvite, {401, "n1"}, 200);
            }
        }
        far.respond(request, 200);
        fence.set_value(fenceAfter(far, request));
    });
    Caller caller(far.hostPort());
    ASSERT_TRUE(caller.ready);
    const int id = caller.ua.makeCall(1, "bob");
    ASSERT_TRUE(caller.waitState(id, CallState::Connected));
    ASSERT_TRUE(caller.ua.holdCall(id));
    ASSERT_FALSE(far.waitFor("INVITE", 2).method.empty());
    ASSERT_TRUE(caller.ua.hangupCall(id));
    ASSERT_TRUE(caller.waitState(id, CallState::Terminated));
    std::future<SipMessage> sent = fence.get_future();
    ASSERT_EQ(sent.wait_for(10s), std::future_status::ready);
    EXPECT_NE(far.waitForResponseTo(sent.get()).statusCode, 0);
    EXPECT_EQ(far.requests("INVITE").size(), 2u);
    EXPECT_EQ(far.requests("BYE").size(), 1u);
}

// A target refresh that comes while a request of ours is under way moves
// the Request-URI of the copy its challenge sends with the first hop (RFC
// 3261 section 12.2.1.1).
TEST(DialogChallenge, TheCopyOfAChallengedRequestGoesToTheTargetRefreshedMeanwhile) {
    FarEnd far([](FarEnd& far, const SipMessage& request) {
        if (request.method == "ACK") return;
        if (request.method == "INVITE" && toTagOf(request).empty()) {
            far.respond(request, 200, "far1", {}, answerSdp());
            return;
        }
        if (request.method != "INFO") return;
        if (far.requests("INFO").size() == 1) {
            // The move reaches the user agent before the challenge.
            outtest::dialogRequest(far, far.requests("INVITE").front(), "far1", "UPDATE", 2, {},
                                   "<sip:moved@" + far.hostPort() + ">");
            challengeOrAccept(far, request, {401, "n1"}, 200);
            return;
        }
        far.respond(request, 200);
    });
    Caller caller(far.hostPort());
    ASSERT_TRUE(caller.ready);
    const int id = caller.ua.makeCall(1, "bob");
    ASSERT_TRUE(caller.waitState(id, CallState::Connected));
    ASSERT_TRUE(caller.ua.sendDtmf(id, "5", DtmfMethod::SipInfo));
    const SipMessage copy = far.waitFor("INFO", 2);
    ASSERT_EQ(copy.method, "INFO");
    EXPECT_EQ(copy.requestUri.user, "moved");
    EXPECT_EQ(far.requests("INFO").front().requestUri.user, "bob");
    expectAnswer(copy, "Authorization", "INFO", kFarRealm, {"n1", "00000001"});
}

// RFC 3261 section 13.2.2.4: the ACK of a 2xx carries the credentials of
// the INVITE copy it answers, every one of them, for a re-INVITE too.
struct AckCase {
    const char* name;
    // The challenges of the first INVITE and of the first re-INVITE (none:
    // no hold), each header of one challenge response.
    std::vector<std::pair<std::string, std::string>> invite;
    std::vector<std::pair<std::string, std::string>> reinvite;
    bool hold;
    size_t acks;  // the ACK of the last 2xx is this one
    size_t credentials;
};

const AckCase kAckCases[] = {
    {"INVITE, two proxies' realms",
     {{"Proxy-Authenticate", "Digest realm=\"proxy-a.test\", nonce=\"a1\", qop=\"auth\""},
      {"Proxy-Authenticate", "Digest realm=\"proxy-b.test\", nonce=\"b1\", qop=\"auth\""}},
     {}, false, 2, 2},
    {"re-INVITE challenged", {}, {{"WWW-Authenticate", challengeValue(401, "r1", false)}}, true, 3, 1},
    {"re-INVITE with the INVITE's kept answer", {{"WWW-Authenticate", challengeValue(401, "n1", false)}}, {}, true,
     3, 1},
};

TEST(DialogChallenge, TheAckOfA2xxCarriesTheCredentialsOfItsInvite) {
    for (const AckCase& c : kAckCases) {
        SCOPED_TRACE(c.name);
        FarEnd far([&c](FarEnd& far, const SipMessage& request) {
            if (request.method == "ACK") return;
            if (request.method != "INVITE") {
                far.respond(request, 200);
                return;
            }
            const bool initial = toTagOf(request).empty();
            const auto& challenge = initial ? c.invite : c.reinvite;
            const bool answered = request.hasHeader("Authorization") || request.hasHeader("Proxy-Authorization");
            const bool first = initial ? !answered : far.requests("INVITE").size() == 2 + (c.invite.empty() ? 0 : 1);
            if (!challenge.empty() && first) {
                far.respond(request, challenge.front().first == "Proxy-Authenticate" ? 407 : 401, "far1", challenge);
                return;
            }
            far.respond(request, 200, "far1", {}, answerSdp(initial ? 1 : 2));
        });
        Caller caller(far.hostPort());
        ASSERT_TRUE(caller.ready);
        const int id = caller.ua.makeCall(1, "bob");
        ASSERT_TRUE(caller.waitState(id, CallState::Connected));
        if (c.hold) ASSERT_TRUE(caller.ua.holdCall(id));
        const SipMessage ack = far.waitFor("ACK", c.acks);
        ASSERT_FALSE(ack.method.empty());
        const SipMessage invite = far.requests("INVITE").back();
        EXPECT_EQ(headerOf(ack, "CSeq"), std::to_string(invite.cseq()->number) + " ACK");
        for (const char* header : {"Authorization", "Proxy-Authorization"}) {
            SCOPED_TRACE(header);
            EXPECT_EQ(ack.headers(header), invite.headers(header));
        }
        EXPECT_EQ(ack.headers("Authorization").size() + ack.headers("Proxy-Authorization").size(), c.credentials);
    }
}

// A reliable 183's PRACK (RFC 3262) challenged in its early dialog goes
// again like any request of a dialog: a new CSeq in that dialog, the same
// RAck; the far end answers the INVITE once the PRACK exchange has ended.
TEST(DialogChallenge, APrackAnswersEachChallengeOnceWithItsRAck) {
    for (const ChallengeCase& c : kChallengeCases) {
        SCOPED_TRACE(c.name);
        std::promise<SipMessage> fence;
        FarEnd far([&c, &fence](FarEnd& far, const SipMessage& request) {
            if (request.method == "ACK") return;
            if (request.method == "INVITE") {
                far.respond(request, 183, "far1", {{"Require", "100rel"}, {"RSeq", "31"}}, answerSdp());
                return;
            }
            if (request.method != "PRACK") {
                far.respond(request, 200);
                return;
            }
            const size_t index = far.requests("PRACK").size() - 1;
            const Answer answer = index < c.answers.size() ? c.answers[index] : Answer{};
            challengeOrAccept(far, request, answer, 200);
            if (index + 1 < c.copies) return;
            // The exchange ended: a copy too many would go before the fence's answer.
            fence.set_value(fenceAfter(far, request));
            far.respond(far.requests("INVITE").front(), 200, "far1", {}, answerSdp());
        });
        Caller caller(far.hostPort());
        ASSERT_TRUE(caller.ready);
        const int id = caller.ua.makeCall(1, "bob");
        ASSERT_TRUE(caller.waitState(id, CallState::Connected));
        std::future<SipMessage> sent = fence.get_future();
        ASSERT_EQ(sent.wait_for(10s), std::future_status::ready);
        EXPECT_NE(far.waitForResponseTo(sent.get()).statusCode, 0);

        const std::vector<SipMessage> copies = far.requests("PRACK");
        ASSERT_EQ(copies.size(), c.copies);
        const SipMessage invite = far.requests("INVITE").front();
        for (size_t i = 0; i < copies.size(); ++i) {
            SCOPED_TRACE("copy " + std::to_string(i + 1));
            EXPECT_EQ(headerOf(copies[i], "RAck"), "31 " + std::to_string(invite.cseq()->number) + " INVITE");
            EXPECT_EQ(toTagOf(copies[i]), "far1");
            if (i == 0) continue;
            EXPECT_EQ(copies[i].cseq()->number, copies[i - 1].cseq()->number + 1);
            EXPECT_EQ(copies[i].requestUri, copies[i - 1].requestUri);
            EXPECT_NE(branchOf(copies[i]), branchOf(copies[i - 1]));
        }
        expectAnswer(copies.back(), "Proxy-Authorization", "PRACK", kProxyRealm, c.proxy);
        expectAnswer(copies.back(), "Authorization", "PRACK", kFarRealm, c.far);
        // The dialog numbers on past the copies.
        EXPECT_EQ(caller.onCall(id, [](auto* call) { return call->localCSeq; }), copies.back().cseq()->number);
    }
}

// RFC 3261 section 13.2.2.4: a forking proxy may still forward a 2xx of the
// INVITE copy that was challenged, from a fork that answered it. That 2xx
// makes a dialog of its own: it gets an ACK with the copy's CSeq and a BYE,
// its retransmission the ACK alone, and the call goes on with the retried
// INVITE, whose 2xx still confirms it.
struct CopyAnswerCase {
    const char* name;
    // Whether the retried INVITE is answered before the copy's 2xx comes.
    bool retryAnsweredFirst;
};

const CopyAnswerCase kCopyAnswerCases[] = {
    {"the copy's 2xx first", false},
    {"the retry's 2xx first", true},
};

size_t countTagged(const FarEnd& far, const std::string& method, const std::string& tag) {
    size_t seen = 0;
    for (const SipMessage& request : far.requests(method)) seen += toTagOf(request) == tag ? 1 : 0;
    return seen;
}

TEST(DialogChallenge, A2xxOfTheChallengedInviteCopyIsAcknowledgedAndEnded) {
    for (const CopyAnswerCase& c : kCopyAnswerCases) {
        SCOPED_TRACE(c.name);
        FarEnd far([](FarEnd& far, const SipMessage& request) {
            if (request.method == "BYE") far.respond(request, 200, toTagOf(request));
            if (request.method == "INVITE" && !request.hasHeader("Authorization")) {
                far.respond(request, 401, "proxy1", {{"WWW-Authenticate", challengeValue(401, "n1", false)}});
            }
        });
        Caller caller(far.hostPort());
        ASSERT_TRUE(caller.ready);
        const int id = caller.ua.makeCall(1, "bob");
        const SipMessage retry = far.waitFor("INVITE", 2);
        ASSERT_EQ(retry.method, "INVITE");
        const SipMessage first = far.requests("INVITE").front();
        const uint32_t firstCSeq = first.cseq()->number;
        ASSERT_EQ(retry.cseq()->number, firstCSeq + 1);

        if (c.retryAnsweredFirst) {
            far.respond(retry, 200, "forkA", {}, answerSdp());
            ASSERT_TRUE(caller.waitState(id, CallState::Connected));
        }
        // Fork B answered the first copy; the proxy forwards its 2xx.
        far.respond(first, 200, "forkB", {}, answerSdp(1, 40002));
        ASSERT_TRUE(test::waitUntil([&] { return countTagged(far, "BYE", "forkB") == 1; }, 3000ms))
            << "the copy's 2xx was not ended";
        ASSERT_EQ(countTagged(far, "ACK", "forkB"), 1u);
        for (const SipMessage& ack : far.requests("ACK")) {
            if (toTagOf(ack) != "forkB") continue;
            EXPECT_EQ(headerOf(ack, "CSeq"), std::to_string(firstCSeq) + " ACK");
            EXPECT_EQ(ack.headers("Authorization"), first.headers("Authorization"));
        }
        // Its retransmission: the ACK alone.
        far.respond(first, 200, "forkB", {}, answerSdp(1, 40002));
        EXPECT_TRUE(test::waitUntil([&] { return countTagged(far, "ACK", "forkB") == 2; }, 3000ms));

        if (!c.retryAnsweredFirst) {
            EXPECT_NE(caller.onCall(id, [](auto* call) { return call->state; }), CallState::Connected);
            far.respond(retry, 200, "forkA", {}, answerSdp());
            ASSERT_TRUE(caller.waitState(id, CallState::Connected));
        }
        EXPECT_EQ(caller.onCall(id, [](auto* call) { return call ? call->remoteTag : std::string(); }), "forkA");
        EXPECT_EQ(caller.onCall(id, [](auto* call) { return call ? call->state : CallState::Terminated; }),
                  CallState::Connected);
        EXPECT_EQ(countTagged(far, "BYE", "forkB"), 1u);
        EXPECT_EQ(countTagged(far, "BYE", "forkA"), 0u);
        // The ACK of the retry's 2xx carries its CSeq and credentials.
        ASSERT_TRUE(test::waitUntil([&] { return countTagged(far, "ACK", "forkA") >= 1; }, 3000ms));
        for (const SipMessage& ack : far.requests("ACK")) {
            if (toTagOf(ack) != "forkA") continue;
            EXPECT_EQ(headerOf(ack, "CSeq"), std::to_string(firstCSeq + 1) + " ACK");
            EXPECT_EQ(ack.headers("Authorization"), retry.headers("Authorization"));
        }
    }
}

// One nonce, one count (RFC 7616 section 3.4): the BYE that ends another
// fork's dialog and the call's own requests number on together, whichever
// goes first.
enum class CallSends { ByeAfter, InfoBefore, ByeBefore };

struct SharedNonceCase {
    const char* name;
    // What the call sends, and whether before the other fork's 2xx comes.
    CallSends sends;
};

const SharedNonceCase kSharedNonceCases[] = {
    {"the other fork's BYE, then the call's BYE", CallSends::ByeAfter},
    {"the call's INFO, then the other fork's BYE", CallSends::InfoBefore},
    {"the call's BYE, then the other fork's BYE", CallSends::ByeBefore},
};

TEST(DialogChallenge, AnotherForksByeAndTheCallCountOneNonceTogether) {
    for (const SharedNonceCase& c : kSharedNonceCases) {
        SCOPED_TRACE(c.name);
        FarEnd far([](FarEnd& far, const SipMessage& request) {
            if (request.method == "BYE" || request.method == "INFO") far.respond(request, 200, toTagOf(request));
            if (request.method == "INVITE" && !request.hasHeader("Proxy-Authorization")) {
                far.respond(request, 407, "proxy1", {{"Proxy-Authenticate", challengeValue(407, "p1", false)}});
            }
        });
        Caller caller(far.hostPort());
        ASSERT_TRUE(caller.ready);
        const int id = caller.ua.makeCall(1, "bob");
        const SipMessage retry = far.waitFor("INVITE", 2);
        ASSERT_EQ(retry.method, "INVITE");
        far.respond(retry, 180, "forkA");
        far.respond(retry, 180, "forkB");
        far.respond(retry, 200, "forkA", {}, answerSdp());
        ASSERT_TRUE(caller.waitState(id, CallState::Connected));
        if (c.sends == CallSends::InfoBefore) {
            ASSERT_TRUE(caller.ua.sendDtmf(id, "5", DtmfMethod::SipInfo));
            ASSERT_EQ(far.waitFor("INFO").method, "INFO");
        }
        if (c.sends == CallSends::ByeBefore) {
            ASSERT_TRUE(caller.ua.hangupCall(id));
            ASSERT_TRUE(caller.waitState(id, CallState::Terminated));
        }
        far.respond(retry, 200, "forkB", {}, answerSdp(1, 40002));
        ASSERT_TRUE(test::waitUntil([&] { return countTagged(far, "BYE", "forkB") == 1; }, 3000ms));
        if (c.sends == CallSends::ByeAfter) {
            ASSERT_TRUE(caller.ua.hangupCall(id));
            ASSERT_TRUE(test::waitUntil([&] { return countTagged(far, "BYE", "forkA") == 1; }, 3000ms));
        }
        std::vector<std::string> counts{digestOf(retry, "Proxy-Authorization")["nc"]};
        for (const char* method : {"BYE", "INFO"}) {
            for (const SipMessage& request : far.requests(method)) {
                EXPECT_EQ(digestOf(request, "Proxy-Authorization")["nonce"], "p1");
                counts.push_back(digestOf(request, "Proxy-Authorization")["nc"]);
            }
        }
        std::sort(counts.begin(), counts.end());
        EXPECT_EQ(counts, (std::vector<std::string>{"00000001", "00000002", "00000003"}));
    }
}

// ---- requests outside dialogs ----

// How one out-of-dialog request is sent from line 1 and when it has ended.
struct LineMethod {
    const char* method;
    int success;
    std::function<void(UserAgent&)> send;
};

const LineMethod kLineMethods[] = {
    {"INVITE", 200, [](UserAgent& ua) { ua.makeCall(1, "bob"); }},
    {"MESSAGE", 200, [](UserAgent& ua) { ua.sendMessage(1, "bob", "hello", "text/plain"); }},
    {"REGISTER", 200, [](UserAgent& ua) { ua.registerLine(1); }},
    {"SUBSCRIBE", 200, [](UserAgent& ua) { ua.subscribe(1, "bob", "presence", 600); }},
};

struct LineCase {
    const char* name;
    std::vector<Answer> answers;
    size_t copies;
    Expected proxy;
    Expected far;
};

const LineCase kLineCases[] = {
    // RFC 3261 section 22.3: a proxy's and the far end's challenge are both
    // answered, each in its own header.
    {"407 then 401", {{407, "p1"}, {401, "n1"}}, 3, {"p1", "00000002"}, {"n1", "00000001"}},
    // RFC 2617 section 3.2.2: nc counts the requests sent with one nonce.
    {"stale=true", {{401, "n1"}, {401, "n2", true}}, 3, {}, {"n2", "00000001"}},
    {"the same nonce twice", {{401, "n1"}, {401, "n1"}}, 2, {}, {"n1", "00000001"}},
};

TEST(DialogChallenge, RequestsOutsideDialogsAnswerEveryRealm) {
    for (const LineMethod& m : kLineMethods) {
        for (const LineCase& c : kLineCases) {
            SCOPED_TRACE(std::string(m.method) + ", " + c.name);
            std::promise<SipMessage> fence;
            FarEnd far([&m, &c, &fence](FarEnd& far, const SipMessage& request) {
                if (request.method != m.method) {
                    if (request.method != "ACK") far.respond(request, 200);
                    return;
                }
                const size_t index = far.requests(m.method).size() - 1;
                const Answer answer = index < c.answers.size() ? c.answers[index] : Answer{};
                std::vector<std::pair<std::string, std::string>> headers;
                if (m.method == std::string("REGISTER")) headers.emplace_back("Expires", "3600");
                if (m.method == std::string("SUBSCRIBE")) headers.emplace_back("Expires", "600");
                if (answer.status == 0) {
                    far.respond(request, m.success, "far1", headers,
                                m.method == std::string("INVITE") ? answerSdp() : std::string());
                } else {
                    challengeOrAccept(far, request, answer, m.success);
                }
                if (index + 1 == c.copies) fence.set_value(fenceAfter(far, request));
            });
            Caller caller(far.hostPort());
            ASSERT_TRUE(caller.ready);
            m.send(caller.ua);
            const SipMessage last = far.waitFor(m.method, c.copies);
            ASSERT_FALSE(last.method.empty());
            // A copy too many would go as the answer to the last one is
            // handled, before the fence's answer.
            std::future<SipMessage> sent = fence.get_future();
            ASSERT_EQ(sent.wait_for(10s), std::future_status::ready);
            EXPECT_NE(far.waitForResponseTo(sent.get()).statusCode, 0);
            const auto copies = far.requests(m.method);
            EXPECT_EQ(copies.size(), c.copies);
            EXPECT_EQ(copies.back().cseq()->number, copies.front().cseq()->number + c.copies - 1);
            expectAnswer(last, "Proxy-Authorization", m.method, kProxyRealm, c.proxy);
            expectAnswer(last, "Authorization", m.method, kFarRealm, c.far);
        }
    }
}

// ---- whose challenges the account's credentials answer ----

struct OwnServerCase {
    const char* name;
    const char* domain;
    const char* proxy;
    std::vector<const char*> registrar;  // the addresses the registrar resolved to
    const char* requestUri;
    const char* route;  // the first Route, empty for none
    bool own;
};

TEST(OwnServer, WhichFirstHopsAreTheAccountsTable) {
    const OwnServerCase cases[] = {
        {"any request through the outbound proxy", "example.com", "proxy.example.com:5080", {},
         "sip:bob@198.51.100.9:5099", "", true},
        {"to the account's domain", "example.com", "", {}, "sip:bob@example.com", "", true},
        {"to the domain at another port, any case", "example.com", "", {}, "sip:bob@EXAMPLE.com:5070", "", true},
        {"straight to a far end's address", "example.com", "", {}, "sip:bob@198.51.100.9", "", false},
        {"to another domain", "example.com", "", {}, "sip:bob@other.example", "", false},
        {"a Record-Route of the registrar's address", "example.com", "", {"203.0.113.5:5060"},
         "sip:bob@198.51.100.9:5099", "<sip:203.0.113.5;lr>", true},
        {"a Record-Route of another address", "example.com", "", {"203.0.113.5:5060"}, "sip:bob@198.51.100.9:5099",
         "<sip:203.0.113.6;lr>", false},
        {"a Route elsewhere before the domain", "example.com", "", {}, "sip:bob@example.com",
         "<sip:198.51.100.9;lr>", false},
        {"a domain given as an address", "127.0.0.1:5070", "", {}, "sip:bob@127.0.0.1:5070", "", true},
        {"the domain's address at another port", "127.0.0.1:5070", "", {}, "sip:bob@127.0.0.1:5080", "", false},
        {"the domain's address with the default port", "127.0.0.1", "", {}, "sip:bob@127.0.0.1:5060", "", true},
        {"a line without domain or proxy has no server", "", "", {}, "sip:bob@127.0.0.1:5060", "", false},
    };
    Caller caller("127.0.0.1:5060");
    ASSERT_TRUE(caller.ready);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UserAgent::Impl::Line line;
        line.config.domain = c.domain;
        line.config.proxy = c.proxy;
        for (const char* address : c.registrar) {
            SipTarget target;
            const auto [host, port] = splitHostPort(address);
            target.address = *SocketAddress::parse(host, port);
            line.targets.push_back(target);
        }
        SipMessage request = SipMessage::makeRequest("BYE", *SipUri::parse(c.requestUri));
        if (*c.route) request.addHeader("Route", c.route);
        EXPECT_EQ(caller.core().throughOwnServer(line, request, SipTarget{}), c.own);
    }
}

// The proxy of the account challenges our INVITE and a BYE routed through
// it: both answered. A far end whose Contact we reach directly challenges
// our BYE with the provider's realm: the BYE ends with that 401 and no
// digest of the password (neither an answer nor the one the INVITE kept)
// leaves for it.
TEST(OwnServer, OnlyTheAccountsServersGetItsCredentials) {
    // The proxy's Record-Route names its address, or a host name of its own
    // that the BYE reaches the way the INVITE did.
    for (const std::string recordRoute : {"", "address", "edge.provider.test"}) {
        SCOPED_TRACE(recordRoute.empty() ? "the BYE goes straight" : "the BYE goes through the Record-Route " + recordRoute);
        FarEnd direct([](FarEnd& far, const SipMessage& request) {
            if (request.method == "BYE") {
                far.respond(request, 401, "far1", {{"WWW-Authenticate", challengeValue(401, "d1", false)}});
            }
        });
        FarEnd proxy([&direct, recordRoute](FarEnd& far, const SipMessage& request) {
            if (request.method == "ACK") return;
            const bool answered = request.hasHeader("Proxy-Authorization");
            if (!answered) {
                far.respond(request, 407, "far1", {{"Proxy-Authenticate", challengeValue(407, "p1", false)}});
                return;
            }
            if (request.method == "INVITE") {
                SipMessage ok = SipMessage::createResponse(request, 200, "", "far1");
                ok.addHeader("Contact", "<sip:bob@" + direct.hostPort() + ">");
                if (!recordRoute.empty()) {
                    const std::string host = recordRoute == "address" ? far.hostPort() : recordRoute;
                    ok.addHeader("Record-Route", "<sip:" + host + ";lr>");
                }
                ok.setBody(answerSdp(), "application/sdp");
                far.send(ok);
                return;
            }
            far.respond(request, 200);
        });
        Caller caller(proxy.hostPort());
        ASSERT_TRUE(caller.ready);
        const int id = caller.ua.makeCall(1, "bob");
        ASSERT_TRUE(caller.waitState(id, CallState::Connected));
        const auto invites = proxy.requests("INVITE");
        ASSERT_EQ(invites.size(), 2u);
        expectAnswer(invites[1], "Proxy-Authorization", "INVITE", kProxyRealm, {"p1", "00000001"});

        ASSERT_TRUE(caller.ua.hangupCall(id));
        ASSERT_TRUE(caller.waitState(id, CallState::Terminated));
        if (!recordRoute.empty()) {
            EXPECT_EQ(caller.last(id, CallState::Terminated).statusCode, 200);
            EXPECT_TRUE(direct.requests("BYE").empty());
            const auto byes = proxy.requests("BYE");
            ASSERT_FALSE(byes.empty());
            expectAnswer(byes.back(), "Proxy-Authorization", "BYE", kProxyRealm, {"p1", byes.size() == 1 ? "00000002" : "00000001"});
        } else {
            EXPECT_EQ(caller.last(id, CallState::Terminated).statusCode, 401);
            const auto byes = direct.requests("BYE");
            ASSERT_EQ(byes.size(), 1u);
            EXPECT_FALSE(byes[0].hasHeader("Authorization"));
            EXPECT_FALSE(byes[0].hasHeader("Proxy-Authorization"));
            EXPECT_TRUE(proxy.requests("BYE").empty());
        }
    }
}

// The provider's DNS: each name given has its SIP over UDP at a loopback
// port by SRV (so no question goes to the machine's resolver); every other
// question has no answer records. Its answers are not to be cached, so a
// name moved by point() is seen at the next question.
class ProviderDns {
public:
    explicit ProviderDns(std::map<std::string, uint16_t> sipPorts)
        : ports_(std::move(sipPorts)), server_([this](const std::vector<uint8_t>& query) {
              uint16_t type = 0;
              const std::string name = dnstest::queryName(query.data(), query.size(), &type);
              dnstest::Wire answer;
              std::optional<uint16_t> port;
              if (type == kDnsTypeSrv && name.starts_with("_sip._udp.")) {
                  const std::lock_guard lock(mutex_);
                  const auto found = ports_.find(name.substr(std::string("_sip._udp.").size()));
                  if (found != ports_.end()) port = found->second;
              }
              if (!port) {
                  answer.header(dnstest::queryId(query.data()), 0x8183, 1, 0, 0, 0).question(name, type);
              } else {
                  answer.header(dnstest::queryId(query.data()), 0x8180, 1, 1, 0, 0).question(name, type);
                  answer.srv(name, 0, 0, 0, *port, "127.0.0.1");
              }
              return std::vector<dnstest::Datagram>{{answer.bytes}};
          }) {}

    bool ready() const { return server_.ready(); }
    UserAgentConfig config() const {
        UserAgentConfig config = outtest::callConfig();
        config.useDns = true;
        config.dnsServers = {"127.0.0.1:" + std::to_string(server_.address().port())};
        return config;
    }
    // The provider moved `name` to another port.
    void point(const std::string& name, uint16_t sipPort) {
        const std::lock_guard lock(mutex_);
        ports_[name] = sipPort;
    }

private:
    std::mutex mutex_;
    std::map<std::string, uint16_t> ports_;
    dnstest::ScriptedDnsServer server_;
};

// A call the caller at `far` places to line 1 of `ua` and we answer; its
// Contact is `contact` (the caller's own address when empty), with the
// Record-Route given. The call's id, or -1.
int answeredCallFrom(UserAgent& ua, IncomingListener& listener, FarEnd& far, const std::string& contact,
                     const std::string& recordRoute) {
    const SocketAddress ours = ua.localAddress(TransportKind::UDP);
    const SipUri uri = *SipUri::parse("sip:alice@" + ours.toString());
    const std::string from = "<sip:mallory@" + far.hostPort() + ">;tag=" + randomToken(8);
    const std::string callId = randomToken(16);
    SipMessage invite = SipMessage::makeRequest("INVITE", uri);
    invite.addHeader("Via", "SIP/2.0/UDP " + far.hostPort() + ";branch=z9hG4bK" + randomToken(16) + ";rport");
    invite.addHeader("Max-Forwards", "70");
    invite.addHeader("From", from);
    invite.addHeader("To", "<" + uri.toString() + ">");
    invite.addHeader("Call-ID", callId);
    invite.addHeader("CSeq", "1 INVITE");
    invite.addHeader("Contact", !contact.empty() ? contact : "<sip:mallory@" + far.hostPort() + ">");
    if (!recordRoute.empty()) invite.addHeader("Record-Route", recordRoute);
    invite.setBody(answerSdp(), "application/sdp");
    far.sendTo(invite, ours);

    for (int i = 0; i < 2000 && listener.incomingId.load() == -1; ++i) std::this_thread::sleep_for(5ms);
    const int id = listener.incomingId.load();
    if (id == -1 || !ua.answerCall(id)) return -1;
    const SipMessage ok = far.waitForResponse(200);
    if (ok.statusCode != 200) return -1;
    SipMessage ack = SipMessage::makeRequest("ACK", uri);
    ack.addHeader("Via", "SIP/2.0/UDP " + far.hostPort() + ";branch=z9hG4bK" + randomToken(16) + ";rport");
    ack.addHeader("Max-Forwards", "70");
    ack.addHeader("From", from);
    ack.addHeader("To", headerOf(ok, "To"));
    ack.addHeader("Call-ID", callId);
    ack.addHeader("CSeq", "1 ACK");
    far.sendTo(ack, ours);
    return id;
}

// A caller that reaches us straight, whatever its Contact and Record-Route
// name, takes our BYE itself: its challenge with the provider's realm gets
// no digest of the password, on a line with an outbound proxy too.
struct StraightCallerCase {
    const char* name;
    const char* proxy;
    const char* contact;      // the caller's Contact, its own address when empty
    const char* recordRoute;  // none when empty
};

TEST(OwnServer, AStraightCallerGetsNoCredentialsWhateverItNamesTable) {
    const StraightCallerCase cases[] = {
        {"its Contact names the account's domain", "", "<sip:mallory@provider.test>", ""},
        {"its Record-Route names the account's domain", "", "", "<sip:provider.test;lr>"},
        {"the line has an outbound proxy", "proxy.provider.test", "", ""},
        {"the line has an outbound proxy, the Contact names it", "proxy.provider.test",
         "<sip:mallory@proxy.provider.test>", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FarEnd far([](FarEnd& end, const SipMessage& request) {
            if (request.method == "BYE") {
                end.respond(request, 401, "far1", {{"WWW-Authenticate", challengeValue(401, "h1", false)}});
            }
        });
        // The account's servers are elsewhere: their names are looked up
        // before the caller's challenge is refused.
        FarEnd provider;
        const ProviderDns dns({{"provider.test", provider.port()}, {"proxy.provider.test", provider.port()}});
        ASSERT_TRUE(dns.ready());
        providertest::ProviderPhone phone(dns.config(), providertest::providerLine("provider.test", c.proxy, false));
        ASSERT_TRUE(phone.ready);
        UserAgent& ua = phone.ua;
        const int id = answeredCallFrom(ua, *phone.listener, far, c.contact, c.recordRoute);
        ASSERT_NE(id, -1);

        ASSERT_TRUE(ua.hangupCall(id));
        ASSERT_TRUE(endOf(*phone.listener, id, 10s));
        const auto byes = far.requests("BYE");
        EXPECT_EQ(byes.size(), 1u);
        for (const SipMessage& bye : byes) {
            EXPECT_FALSE(bye.hasHeader("Authorization"));
            EXPECT_FALSE(bye.hasHeader("Proxy-Authorization"));
        }
        EXPECT_TRUE(provider.requests().empty());
        ua.stop();
    }
}

// The provider's proxy, which also takes REGISTERs: it challenges every
// request of ours until it answers a nonce given for its own method; the
// kept answer to another's nonce is stale.
FarEnd::Script challengingEveryRequest() {
    return [](FarEnd& far, const SipMessage& request) {
        if (request.method == "ACK") return;
        if (request.method == "REGISTER") {
            far.respond(request, 200, "reg1", {{"Expires", "3600"}});
            return;
        }
        const std::string nonce = "p-" + request.method;
        if (digestOf(request, "Proxy-Authorization")["nonce"] != nonce) {
            const bool stale = request.hasHeader("Proxy-Authorization");
            far.respond(request, 407, "far1", {{"Proxy-Authenticate", challengeValue(407, nonce, stale)}});
            return;
        }
        far.respond(request, 200, "far1", {}, request.method == "INVITE" ? answerSdp(2) : std::string());
    };
}

// How a line names one of the provider's servers.
enum class Named { Not, ByName, ByAddress };

// A provider that sends calls to a fixed address, on hosts it names: its
// proxy challenges every request of ours in the call. Whether the line
// registers or not, and whether it names the proxy and the domain by name or
// by address, the hold re-INVITE and the BYE go again with the account's
// credentials and reach the far end. With an outbound proxy, the proxy alone
// leads to the provider: the domain is another host, and a domain given by
// address says nothing of where the proxy's name leads. A stranger at
// another address, with the same names on the line, gets none, and its
// refused BYE is not reported as completed.
struct NamedProviderCase {
    const char* name;
    Named proxy;
    Named domain;
    bool registers;
    bool stranger;  // the call comes from an address the names do not lead to
};

TEST(OwnServer, AProviderOnNamedHostsGetsItsChallengesAnsweredTable) {
    using enum Named;
    const NamedProviderCase cases[] = {
        {"proxy by name, domain by name, no registration", ByName, ByName, false, false},
        {"proxy by name, domain by address, no registration", ByName, ByAddress, false, false},
        {"proxy by address, domain by name, no registration", ByAddress, ByName, false, false},
        {"proxy by address, domain by address, no registration", ByAddress, ByAddress, false, false},
        {"domain by name, no proxy, no registration", Not, ByName, false, false},
        {"domain by address, no proxy, no registration", Not, ByAddress, false, false},
        {"proxy by name, domain by name, registered", ByName, ByName, true, false},
        {"proxy by name, domain by address, registered", ByName, ByAddress, true, false},
        {"proxy by address, domain by name, registered", ByAddress, ByName, true, false},
        {"proxy by address, domain by address, registered", ByAddress, ByAddress, true, false},
        {"domain by address, no proxy, registered", Not, ByAddress, true, false},
        {"domain by name, no proxy, registered", Not, ByName, true, false},
        {"a stranger, domain by name", Not, ByName, false, true},
        {"a stranger, proxy by name", ByName, ByName, false, true},
        {"a stranger, proxy by name, domain by address", ByName, ByAddress, false, true},
        {"a stranger, proxy by address, domain by address", ByAddress, ByAddress, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FarEnd provider(challengingEveryRequest());
        FarEnd stranger(challengingEveryRequest());
        // The name that leads to the provider: the proxy's where there is one.
        std::map<std::string, uint16_t> names;
        if (c.proxy == ByName) names["proxy.provider.test"] = provider.port();
        if (c.proxy == Not && c.domain == ByName) names["provider.test"] = provider.port();
        const ProviderDns dns(names);
        ASSERT_TRUE(dns.ready());
        // A domain by address behind a proxy is another host, where nothing listens.
        const std::string domainAddress = c.proxy == Not ? provider.hostPort() : "192.0.2.1";
        providertest::ProviderPhone phone(
            dns.config(),
            providertest::providerLine(c.domain == ByName ? "provider.test" : domainAddress,
                                       c.proxy == ByName      ? "proxy.provider.test"
                                       : c.proxy == ByAddress ? provider.hostPort()
                                                              : "",
                                       c.registers));
        ASSERT_TRUE(phone.ready);
        UserAgent& ua = phone.ua;
        IncomingListener& listener = *phone.listener;
        FarEnd& caller = c.stranger ? stranger : provider;
        // The provider's proxy records its route by address, as it received the INVITE.
        const int id = answeredCallFrom(ua, listener, caller, "", "<sip:" + caller.hostPort() + ";lr>");
        ASSERT_NE(id, -1);

        ASSERT_TRUE(ua.holdCall(id));
        const std::optional<bool> held = providertest::holdOutcome(listener, id, 10000ms);
        ASSERT_TRUE(held);
        EXPECT_EQ(*held, !c.stranger);
        ASSERT_TRUE(ua.hangupCall(id));
        const auto ended = endOf(listener, id, 10s);
        ASSERT_TRUE(ended);
        const auto& end = *ended;
        ua.stop();

        std::vector<SipMessage> reinvites;
        for (const SipMessage& invite : caller.requests("INVITE")) {
            if (!toTagOf(invite).empty()) reinvites.push_back(invite);
        }
        const std::vector<SipMessage> byes = caller.requests("BYE");
        if (c.stranger) {
            EXPECT_EQ(reinvites.size(), 1u);
            EXPECT_EQ(byes.size(), 1u);
            for (const std::vector<SipMessage>* sent : {&std::as_const(reinvites), &byes}) {
                for (const SipMessage& request : *sent) {
                    EXPECT_FALSE(request.hasHeader("Proxy-Authorization"));
                    EXPECT_FALSE(request.hasHeader("Authorization"));
                }
            }
            EXPECT_EQ(end.statusCode, 407);
            EXPECT_EQ(end.reason, "BYE not completed");
            continue;
        }
        ASSERT_EQ(reinvites.size(), 2u);
        expectAnswer(reinvites[1], "Proxy-Authorization", "INVITE", kProxyRealm, {"p-INVITE", "00000001"});
        EXPECT_NE(reinvites[1].body.find("a=sendonly"), std::string::npos);
        ASSERT_EQ(byes.size(), 2u);
        expectAnswer(byes[1], "Proxy-Authorization", "BYE", kProxyRealm, {"p-BYE", "00000001"});
        EXPECT_EQ(end.statusCode, 200);
        EXPECT_EQ(end.reason, "BYE completed");
    }
}

// What the line's names resolved to is not carried into the next run, as a
// registration's resolution is not: the provider moved meanwhile, and the
// address it left is a stranger whose challenge gets no credentials.
TEST(OwnServer, ARestartForgetsWhatTheLinesNamesResolvedTo) {
    FarEnd left(challengingEveryRequest());
    FarEnd provider(challengingEveryRequest());
    ProviderDns dns({{"provider.test", left.port()}});
    ASSERT_TRUE(dns.ready());
    UserAgent ua(dns.config());
    auto before = std::make_shared<IncomingListener>();
    ua.setListener(before);
    ASSERT_TRUE(ua.start());
    ASSERT_EQ(ua.addLine(outtest::lineFor("provider.test")), 1);
    const std::string route = "<sip:" + left.hostPort() + ";lr>";
    const int first = answeredCallFrom(ua, *before, left, "", route);
    ASSERT_NE(first, -1);
    ASSERT_TRUE(ua.hangupCall(first));
    const auto firstEnd = endOf(*before, first, 10s);
    ASSERT_TRUE(firstEnd);
    EXPECT_EQ(firstEnd->statusCode, 200);
    ASSERT_EQ(left.requests("BYE").size(), 2u);
    ua.stop();

    dns.point("provider.test", provider.port());
    // Until the name's last answer has left the DNS client's cache.
    ASSERT_TRUE(test::waitUntil(
        [&] {
            const std::optional<DnsResponse> answer = ua.core()->dns->query("_sip._udp.provider.test", kDnsTypeSrv);
            return answer && !answer->srv.empty() && answer->srv.front().port == provider.port();
        },
        10000ms));
    auto after = std::make_shared<IncomingListener>();
    ua.setListener(after);
    ASSERT_TRUE(ua.start());
    const int second = answeredCallFrom(ua, *after, left, "", route);
    ASSERT_NE(second, -1);
    ASSERT_TRUE(ua.hangupCall(second));
    const auto ended = endOf(*after, second, 10s);
    ASSERT_TRUE(ended);
    const auto& end = *ended;
    ua.stop();

    const std::vector<SipMessage> byes = left.requests("BYE");
    ASSERT_EQ(byes.size(), 3u);
    EXPECT_FALSE(byes[2].hasHeader("Proxy-Authorization"));
    EXPECT_FALSE(byes[2].hasHeader("Authorization"));
    EXPECT_EQ(end.statusCode, 407);
    EXPECT_EQ(end.reason, "BYE not completed");
    EXPECT_TRUE(provider.requests().empty());
}

// A server we subscribed to straight (not the account's) names the
// account's domain in its Contact: our un-SUBSCRIBE still goes to it, and
// its challenge gets no digest of the password.
TEST(OwnServer, AStraightNotifiersChallengeOfOurSubscribeGetsNoCredentials) {
    FarEnd notifier([](FarEnd& far, const SipMessage& request) {
        if (request.method != "SUBSCRIBE") return;
        if (toTagOf(request).empty()) {
            SipMessage ok = SipMessage::createResponse(request, 200, "", "n1");
            ok.addHeader("Contact", "<sip:bob@provider.test>");
            ok.addHeader("Expires", "600");
            far.send(ok);
            return;
        }
        far.respond(request, 401, "n1", {{"WWW-Authenticate", challengeValue(401, "s1", false)}});
    });
    Caller caller("provider.test");
    ASSERT_TRUE(caller.ready);
    const int id = caller.ua.subscribe(1, "sip:bob@" + notifier.hostPort(), "presence", 600);
    ASSERT_GT(id, 0);
    ASSERT_TRUE(eventually(caller, [id](UserAgent::Impl& core) {
        const auto found = core.subscriptions.find(id);
        return found != core.subscriptions.end() && found->second->dialogEstablished;
    }));
    ASSERT_TRUE(caller.ua.unsubscribe(id));
    ASSERT_TRUE(eventually(caller, [id](UserAgent::Impl& core) { return core.subscriptions.count(id) == 0; }));
    const auto subscribes = notifier.requests("SUBSCRIBE");
    EXPECT_EQ(subscribes.size(), 2u);
    for (const SipMessage& subscribe : subscribes) {
        EXPECT_FALSE(subscribe.hasHeader("Authorization"));
        EXPECT_FALSE(subscribe.hasHeader("Proxy-Authorization"));
    }
}

}  // namespace dialog_challenge_test
}  // namespace
}  // namespace qvsip
