// An INVITE retried after 401, 407 or 422 is a new transaction: the early
// dialog of the abandoned one (its answer and media, RSeq, route set, remote
// target and the peer's Allow) ended with its final response and must not
// serve the retry. A scripted far end on loopback gives a 183 to the first
// INVITE, then the challenge, then answers the retry as each row says.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "OutgoingTestSupport.h"
#include "sip/tests/TransportTestSupport.h"

namespace qvsip {
namespace {
namespace invite_retry_test {

using namespace std::chrono_literals;
using outtest::answerSdp;
using outtest::Caller;
using outtest::FarEnd;
using outtest::headerOf;
using outtest::toTagOf;

constexpr uint16_t kEarlyPort = 40000;
constexpr uint16_t kRetryPort = 40100;

// A response of the far end: RSeq 0 is unreliable, port 0 carries no SDP;
// its Contact is that user at the far end (none without one), and a routed
// one record-routes through the far end as well.
struct Reply {
    int status = 0;  // 0: none
    const char* tag = "";
    uint32_t rseq = 0;
    uint16_t port = 0;
    const char* contactUser = "bob";
    bool routed = false;
    bool allowsUpdate = false;
};

// What a row looks at once the retry was answered.
enum class Look {
    MediaAtRetryAnswer,  // the RTP goes to the retry's early answer
    NoEarlyMedia,        // nothing goes to the abandoned early answer
    NoAnswer,            // a 2xx without SDP is answerless: BYE
    Prack,               // the retry's reliable 183 is PRACKed in the retry's dialog
    AckTarget,           // the 2xx's ACK goes by that 2xx, else by the INVITE
    ReinviteForHold,     // the peer's Allow is the 2xx's: no UPDATE
};

struct RetryCase {
    const char* name;
    int challenge;
    Reply early;  // to the first INVITE, before the challenge
    Reply retry;
    Look look;
};

// What the early dialog held as a dialog: its RSeq, route set and remote
// target.
const RetryCase kDialogCases[] = {
    {"reliable 183, same RSeq", 401, {183, "far1", 50, kEarlyPort}, {183, "far1", 50, kRetryPort}, Look::Prack},
    {"reliable 183, lower RSeq", 422, {183, "far1", 50}, {183, "far1", 7}, Look::Prack},
    {"reliable 183 unrouted after a routed one", 401, {183, "far1", 50, 0, "old", true}, {183, "far1", 51, 0, "new"},
     Look::Prack},
    {"2xx unrouted after a routed 183", 407, {183, "far1", 0, 0, "old", true}, {200, "far1", 0, kRetryPort, "new"},
     Look::AckTarget},
    {"2xx without Contact after a 183 with one", 401, {183, "far1", 0, 0, "old", true},
     {200, "far1", 0, kRetryPort, nullptr}, Look::AckTarget},
};

// What the early dialog brought to the call: its answer with the media that
// plays it, and the peer's Allow.
const RetryCase kSessionCases[] = {
    {"retry's early answer, new tag", 401, {183, "far1", 0, kEarlyPort}, {183, "far2", 0, kRetryPort},
     Look::MediaAtRetryAnswer},
    {"retry's early answer, same tag", 407, {183, "far1", 0, kEarlyPort}, {183, "far1", 0, kRetryPort},
     Look::MediaAtRetryAnswer},
    {"no early answer to the retry yet", 401, {183, "far1", 0, kEarlyPort}, {}, Look::NoEarlyMedia},
    {"2xx without SDP, same tag as the early answer", 401, {183, "far1", 0, kEarlyPort}, {200, "far1"},
     Look::NoAnswer},
    {"2xx without SDP, new tag", 422, {183, "far1", 0, kEarlyPort}, {200, "far2"}, Look::NoAnswer},
    {"2xx without Allow after a 183 allowing UPDATE", 401, {183, "far1", 0, 0, "bob", false, true},
     {200, "far1", 0, kRetryPort}, Look::ReinviteForHold},
};

void send(FarEnd& far, const SipMessage& invite, const Reply& reply) {
    SipMessage response = SipMessage::createResponse(invite, reply.status, "", reply.tag);
    if (reply.contactUser) {
        response.addHeader("Contact", "<sip:" + std::string(reply.contactUser) + "@" + far.hostPort() + ">");
    }
    if (reply.routed) response.addHeader("Record-Route", "<sip:" + far.hostPort() + ";lr;early=old>");
    if (reply.allowsUpdate) response.addHeader("Allow", "INVITE, ACK, BYE, CANCEL, OPTIONS, PRACK, UPDATE");
    if (reply.rseq != 0) {
        response.addHeader("Require", "100rel");
        response.addHeader("RSeq", std::to_string(reply.rseq));
    }
    // Each port its own description: the o= version is the port.
    if (reply.port != 0) response.setBody(answerSdp(reply.port, reply.port), "application/sdp");
    far.send(response);
}

void challenge(FarEnd& far, const SipMessage& invite, int status) {
    const char* const digest = "Digest realm=\"velmora.test\", nonce=\"n1\", qop=\"auth\", algorithm=MD5";
    const char* const header = status == 407 ? "Proxy-Authenticate" : status == 401 ? "WWW-Authenticate" : "Min-SE";
    far.respond(invite, status, "auth1", {{header, status == 422 ? "600" : digest}});
}

// One row; a failed assertion ends that row only.
void play(const RetryCase& row) {
    FarEnd far([](FarEnd& far, const SipMessage& request) {
        if (request.method == "PRACK" || request.method == "BYE") far.respond(request, 200, toTagOf(request));
    });
    UserAgentConfig config = outtest::callConfig();
    config.preferUpdate = true;
    Caller caller(far.hostPort(), config);
    ASSERT_TRUE(caller.ready);
    const int id = caller.ua.makeCall(1, "bob");
    // Where the call's RTP goes; empty for nowhere.
    const auto remoteRtp = [&] {
        const auto media = caller.ua.callMedia(id);
        const auto address = media ? media->rtpSession().remoteAddress() : std::nullopt;
        return address ? address->toString() : std::string();
    };
    const auto local = [](uint16_t port) { return "127.0.0.1:" + std::to_string(port); };

    const SipMessage first = far.waitFor("INVITE");
    ASSERT_EQ(first.method, "INVITE");
    send(far, first, row.early);
    ASSERT_TRUE(caller.waitState(id, CallState::Ringing));
    if (row.early.port != 0) {
        ASSERT_TRUE(test::waitUntil([&] { return remoteRtp() == local(kEarlyPort); }, 10000ms));
    }
    if (row.early.rseq != 0) ASSERT_EQ(far.waitFor("PRACK").method, "PRACK");
    challenge(far, first, row.challenge);
    const SipMessage retried = far.waitFor("INVITE", 2);
    ASSERT_EQ(retried.method, "INVITE");
    const uint32_t retryCSeq = retried.cseq()->number;
    if (row.retry.status != 0) send(far, retried, row.retry);

    switch (row.look) {
        case Look::MediaAtRetryAnswer:
            EXPECT_TRUE(test::waitUntil([&] { return remoteRtp() == local(kRetryPort); }, 5000ms))
                << "the media stays at " << remoteRtp();
            break;
        case Look::NoEarlyMedia:
            // The early dialog was dropped before the retry left.
            EXPECT_NE(remoteRtp(), local(kEarlyPort));
            break;
        case Look::NoAnswer: {
            const SipMessage bye = far.waitFor("BYE", 1, 5000ms);
            EXPECT_EQ(bye.method, "BYE") << "the call took the abandoned early answer";
            if (bye.method == "BYE") EXPECT_EQ(toTagOf(bye), row.retry.tag);
            EXPECT_NE(caller.ua.callInfo(id).value_or(CallInfo{}).state, CallState::Connected);
            break;
        }
        case Look::Prack: {
            const SipMessage prack = far.waitFor("PRACK", row.early.rseq != 0 ? 2 : 1, 5000ms);
            ASSERT_EQ(prack.method, "PRACK") << "the retry's reliable 183 got no PRACK";
            EXPECT_EQ(headerOf(prack, "RAck"),
                      std::to_string(row.retry.rseq) + " " + std::to_string(retryCSeq) + " INVITE");
            EXPECT_EQ(toTagOf(prack), row.retry.tag);
            EXPECT_GT(prack.cseq()->number, retryCSeq);
            EXPECT_EQ(prack.requestUri.user, row.retry.contactUser);
            EXPECT_TRUE(prack.headers("Route").empty());
            break;
        }
        case Look::AckTarget: {
            ASSERT_TRUE(caller.waitState(id, CallState::Connected));
            ASSERT_TRUE(test::waitUntil([&] {
                for (const SipMessage& ack : far.requests("ACK")) {
                    if (toTagOf(ack) == row.retry.tag) return true;
                }
                return false;
            }, 5000ms));
            for (const SipMessage& ack : far.requests("ACK")) {
                if (toTagOf(ack) != row.retry.tag) continue;
                EXPECT_EQ(ack.requestUri.user, row.retry.contactUser ? row.retry.contactUser : "bob");
                EXPECT_TRUE(ack.headers("Route").empty());
                EXPECT_EQ(ack.cseq()->number, retryCSeq);
            }
            break;
        }
        case Look::ReinviteForHold: {
            ASSERT_TRUE(caller.waitState(id, CallState::Connected));
            ASSERT_TRUE(caller.ua.holdCall(id));
            ASSERT_TRUE(test::waitUntil([&] { return far.count("UPDATE") + far.count("INVITE") >= 3; }, 5000ms));
            EXPECT_EQ(far.count("UPDATE"), 0u) << "the hold went by UPDATE, which the 2xx did not allow";
            break;
        }
    }
}

TEST(InviteRetry, TheAbandonedEarlyDialogIsNotTheRetrysDialog) {
    for (const RetryCase& row : kDialogCases) {
        SCOPED_TRACE(row.name);
        play(row);
    }
}

// A retried INVITE plays nothing of the first attempt and allows what its own answer says.
TEST(InviteRetry, TheAbandonedEarlyAnswerMediaAndAllowServeNothing) {
    for (const RetryCase& row : kSessionCases) {
        SCOPED_TRACE(row.name);
        play(row);
    }
}

}  // namespace invite_retry_test
}  // namespace
}  // namespace qvsip
