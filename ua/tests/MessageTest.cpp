// Instant messages: the MESSAGE we send (headers, failover, digest answers,
// the one report per message) and the MESSAGE we receive (answer, line and
// call, what reaches the listener), against a far phone on loopback.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "IncomingTestSupport.h"
#include "MessageTestSupport.h"
#include "foundation/UdpSocket.h"
#include "ua/messaging/Outgoing.h"

namespace qvsip {
namespace {
namespace message_test {

using namespace std::chrono_literals;
using incomingtest::CallListener;
using incomingtest::FarPhone;
using incomingtest::Rig;

// Records the message reports besides the call reports.
using MessageListener = test::MessageRecorder<CallListener>;

std::string branchOf(const SipMessage& message) {
    const auto via = message.topVia();
    return via ? findParam(via->params, "branch").value_or("") : std::string();
}

// A rig whose line "alice" has the far phone's address as its domain, so a
// bare number goes to the far phone.
struct MessageRig {
    explicit MessageRig(bool withDomain = true) : rig(incomingtest::loopbackConfig(), false) {
        listener = std::make_shared<MessageListener>();
        rig.listener = listener;
        rig.ua.setListener(listener);
        LineConfig line;
        line.user = "alice";
        line.displayName = "Alice";
        line.password = "secret";
        line.authUser = "alice-auth";
        if (withDomain) line.domain = rig.phone->hostPort();
        line.registerEnabled = false;
        lineId = rig.ua.addLine(line);
    }

    // The MESSAGE requests the far phone received, each once: our UDP
    // transactions repeat a request until it is answered.
    std::vector<SipMessage> distinct() const {
        std::vector<SipMessage> out;
        std::vector<std::string> branches;
        for (const auto& r : rig.phone->requests("MESSAGE")) {
            const std::string branch = branchOf(r.message);
            if (std::find(branches.begin(), branches.end(), branch) != branches.end()) continue;
            branches.push_back(branch);
            out.push_back(r.message);
        }
        return out;
    }

    // Answers the n-th distinct MESSAGE (1-based) with status and the extra
    // headers; twice, in case Wine loses one datagram.
    void answer(size_t n, int status, const std::vector<std::pair<std::string, std::string>>& headers = {}) {
        ASSERT_TRUE(rig.phone->waitFor([&] { return distinct().size() >= n; }));
        const SipMessage request = distinct()[n - 1];
        SipMessage response = SipMessage::createResponse(request, status, std::string(), "far" + std::to_string(n));
        for (const auto& [name, value] : headers) response.addHeader(name, value);
        rig.phone->send(response);
        rig.phone->send(response);
    }
    SipMessage request(size_t n) const { return distinct().at(n - 1); }

    Rig rig;
    std::shared_ptr<MessageListener> listener;
    int lineId = -1;
};

const std::string kChallenge = "Digest realm=\"far\", nonce=\"n0nce\", algorithm=MD5, qop=\"auth\"";

TEST(MessageOut, BareNumberGoesToTheLineDomainAndIsReported) {
    MessageRig m;
    ASSERT_TRUE(m.rig.started);
    const int id = m.rig.ua.sendMessage(m.lineId, "bob", "hello there", "");
    ASSERT_GT(id, 0);
    m.answer(1, 200);
    const auto result = m.listener->waitResult(id);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 200);
    EXPECT_EQ(result->reason, "OK");

    const SipMessage sent = m.request(1);
    EXPECT_EQ(sent.requestUri.toString(), "sip:bob@" + m.rig.phone->hostPort());
    std::vector<std::string> names;
    for (const auto& h : sent.headers) names.push_back(h.name);
    EXPECT_EQ(names, (std::vector<std::string>{"Via", "Max-Forwards", "From", "To", "Call-ID", "CSeq", "User-Agent",
                                               "Content-Type", "Content-Length"}));
    EXPECT_EQ(*sent.header("Content-Type"), "text/plain");
    EXPECT_EQ(sent.body, "hello there");
    EXPECT_EQ(sent.cseq()->number, 1u);
    EXPECT_EQ(sent.from()->displayName, "Alice");
    EXPECT_EQ(incomingtest::toTag(sent), "");
    EXPECT_EQ(findParam(sent.from()->params, "tag").value_or("").size(), 10u);
    EXPECT_EQ(sent.callId().size(), 24u);

    // The next message takes the next id, with its own content type.
    const int second = m.rig.ua.sendMessage(m.lineId, "sip:carol@" + m.rig.phone->hostPort(), "<b/>", "text/html");
    EXPECT_EQ(second, id + 1);
    m.answer(2, 202);
    ASSERT_TRUE(m.listener->waitResult(second));
    EXPECT_EQ(m.listener->waitResult(second)->status, 202);
    EXPECT_EQ(*m.request(2).header("Content-Type"), "text/html");
}

TEST(MessageOut, RefusedAtOnceWithoutLineOrUri) {
    MessageRig m(false);
    ASSERT_TRUE(m.rig.started);
    EXPECT_EQ(m.rig.ua.sendMessage(m.lineId, "bob", "x", ""), -1);
    EXPECT_EQ(m.rig.ua.sendMessage(m.lineId + 5, "sip:bob@127.0.0.1", "x", ""), -1);
    EXPECT_EQ(m.rig.ua.sendMessage(m.lineId, "sip:", "x", ""), -1);
    EXPECT_EQ(m.listener->resultCount(), 0u);
}

TEST(MessageOut, UnresolvableDestinationIs503) {
    MessageRig m;
    ASSERT_TRUE(m.rig.started);
    // TLS does not run, so a sips URI has no address to go to.
    const int id = m.rig.ua.sendMessage(m.lineId, "sips:bob@127.0.0.1", "x", "");
    ASSERT_GT(id, 0);
    const auto result = m.listener->waitResult(id);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 503);
    EXPECT_EQ(result->reason, "Cannot resolve destination");
}

struct AuthCase {
    const char* name;
    std::vector<int> challenges;  // the statuses answered before the final one
    int final;
    int reported;
    size_t requests;
};

// Each challenge is answered once; one repeated is the outcome.
const AuthCase kAuthCases[] = {
    {"407 then 200", {407}, 200, 200, 2},
    {"401 then 200", {401}, 200, 200, 2},
    {"401, 407, 200", {401, 407}, 200, 200, 3},
    {"a repeated challenge reported", {407}, 407, 407, 2},
    {"403 after an answer", {401}, 403, 403, 2},
};

TEST(MessageOut, DigestAnswersTable) {
    for (const auto& c : kAuthCases) {
        SCOPED_TRACE(c.name);
        MessageRig m;
        ASSERT_TRUE(m.rig.started);
        const int id = m.rig.ua.sendMessage(m.lineId, "bob", "secret text", "text/plain");
        ASSERT_GT(id, 0);
        size_t n = 1;
        for (int status : c.challenges) {
            m.answer(n++, status, {{status == 401 ? "WWW-Authenticate" : "Proxy-Authenticate", kChallenge}});
        }
        m.answer(n, c.final,
                 c.final == 407 ? std::vector<std::pair<std::string, std::string>>{{"Proxy-Authenticate", kChallenge}}
                                : std::vector<std::pair<std::string, std::string>>{});
        const auto result = m.listener->waitResult(id);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, c.reported);
        EXPECT_EQ(m.distinct().size(), c.requests);
        for (size_t i = 2; i <= c.requests; ++i) {
            const SipMessage again = m.request(i);
            EXPECT_EQ(again.cseq()->number, i);
            EXPECT_EQ(again.callId(), m.request(1).callId());
            EXPECT_EQ(again.body, "secret text");
            // One answer to each challenge so far, in the header its kind asks
            // for (RFC 3261 section 22.3), its nonce counted from its first use.
            for (const int kind : {401, 407}) {
                const char* header = kind == 407 ? "Proxy-Authorization" : "Authorization";
                const auto first = std::find(c.challenges.begin(), c.challenges.end(), kind);
                const size_t since = static_cast<size_t>(first - c.challenges.begin());
                if (first == c.challenges.end() || since > i - 2) {
                    EXPECT_EQ(again.headers(header).size(), 0u) << header;
                    continue;
                }
                EXPECT_EQ(again.headers(header).size(), 1u) << header;
                const std::string answer = again.header(header).value_or("");
                EXPECT_NE(answer.find("username=\"alice-auth\""), std::string::npos) << answer;
                EXPECT_NE(answer.find("nc=0000000" + std::to_string(i - 1 - since)), std::string::npos) << answer;
            }
            EXPECT_NE(branchOf(again), branchOf(m.request(i - 1)));
        }
    }
}

// The sender alone: addresses tried in turn with the same request and a new
// branch each time, the callback called once.
struct FailoverRig {
    FailoverRig() {
        silent.open(false);
        silent.bind(*SocketAddress::parse("127.0.0.1", 0));
    }

    SipTarget target(const SocketAddress& address) const {
        SipTarget t;
        t.address = address;
        return t;
    }

    // Sends a MESSAGE over the given addresses; the outcome lands in the
    // returned record once the callback ran.
    struct Outcome {
        std::mutex mutex;
        std::condition_variable done;
        int calls = 0;
        int status = 0;
        std::string reason;
        SipTarget target;
    };
    std::shared_ptr<Outcome> send(std::vector<SipTarget> targets) {
        auto outcome = std::make_shared<Outcome>();
        m.rig.onLoop([&](UserAgent::Impl& core) {
            auto outgoing = std::make_shared<UserAgent::Impl::Outgoing>();
            outgoing->lineId = m.lineId;
            outgoing->targets = std::move(targets);
            const SipTarget first = outgoing->targets.empty() ? SipTarget() : outgoing->targets.front();
            // To the line's domain, whose addresses these are: only its
            // servers' challenges get the line's credentials.
            outgoing->request = core.newRequest("MESSAGE", *SipUri::parse("sip:bob@" + m.rig.phone->hostPort()), first);
            outgoing->request.addHeader("From", "<sip:alice@127.0.0.1>;tag=abc");
            outgoing->request.addHeader("To", "<sip:bob@127.0.0.1>");
            outgoing->request.addHeader("Call-ID", "failover-call");
            outgoing->request.addHeader("CSeq", "7 MESSAGE");
            outgoing->callback = [outcome](const SipMessage* response, const SipMessage&, const SipTarget& target) {
                std::lock_guard lock(outcome->mutex);
                ++outcome->calls;
                outcome->status = response ? response->statusCode : 0;
                outcome->reason = response ? response->reason : std::string();
                outcome->target = target;
                outcome->done.notify_all();
            };
            core.sendOutgoing(outgoing);
            return 0;
        });
        return outcome;
    }
    static bool wait(Outcome& outcome, std::chrono::milliseconds bound = 15s) {
        std::unique_lock lock(outcome.mutex);
        return outcome.done.wait_for(lock, bound, [&] { return outcome.calls > 0; });
    }

    MessageRig m;
    UdpSocket silent;
};

TEST(MessageOut, SilentFirstAddressFailsOverToTheSecond) {
    FailoverRig f;
    ASSERT_TRUE(f.m.rig.started);
    const SipTarget second = f.target(*SocketAddress::parse("127.0.0.1", f.m.rig.phone->port()));
    auto outcome = f.send({f.target(f.silent.localAddress()), second});
    // Timer F with T1 = 30 ms ends the first attempt after 1.92 s.
    f.m.answer(1, 200);
    ASSERT_TRUE(FailoverRig::wait(*outcome));
    std::lock_guard lock(outcome->mutex);
    EXPECT_EQ(outcome->status, 200);
    EXPECT_EQ(outcome->target.address, second.address);
    EXPECT_EQ(f.m.request(1).cseq()->number, 7u);
    EXPECT_EQ(f.m.request(1).headers("Via").size(), 1u);
}

// The next request over the same addresses does not wait on the one that
// just failed: it goes to the other first, and nothing reaches the silent one.
TEST(MessageOut, ASilentAddressIsTriedLastByTheNextRequest) {
    FailoverRig f;
    ASSERT_TRUE(f.m.rig.started);
    const SipTarget silent = f.target(f.silent.localAddress());
    const SipTarget phone = f.target(*SocketAddress::parse("127.0.0.1", f.m.rig.phone->port()));
    auto copiesAtTheSilent = [&] {
        int copies = 0;
        uint8_t buffer[4096];
        SocketAddress from;
        while (copies < 100 && f.silent.recvFrom(buffer, sizeof buffer, from, 0) > 0) ++copies;
        return copies;
    };
    auto first = f.send({silent, phone});
    f.m.answer(1, 200);
    ASSERT_TRUE(FailoverRig::wait(*first));
    EXPECT_GT(copiesAtTheSilent(), 0);

    auto second = f.send({silent, phone});
    f.m.answer(2, 200);
    ASSERT_TRUE(FailoverRig::wait(*second));
    EXPECT_EQ(copiesAtTheSilent(), 0);
    std::lock_guard lock(second->mutex);
    EXPECT_EQ(second->status, 200);
    EXPECT_EQ(second->target.address, phone.address);
}

// A server that answered 100 took the request: what the far end then does
// (nothing, or a 503 passed back) is no failure of that server.
TEST(MessageOut, AServerThatSaidTryingIsNotHeldBack) {
    const int finals[] = {0, 503};  // 0: no final response, Timer F ends it
    for (const int final : finals) {
        SCOPED_TRACE(final);
        FailoverRig f;
        ASSERT_TRUE(f.m.rig.started);
        const SipTarget phone = f.target(*SocketAddress::parse("127.0.0.1", f.m.rig.phone->port()));
        auto outcome = f.send({phone});
        f.m.answer(1, 100);
        if (final != 0) f.m.answer(1, final);
        ASSERT_TRUE(FailoverRig::wait(*outcome));
        EXPECT_FALSE(f.m.rig.onLoop(
            [&](UserAgent::Impl& core) { return core.serverHoldOff.held(phone, std::chrono::steady_clock::now()); }));
    }
}

TEST(MessageOut, FiveHundredThreeFromEveryAddressIsTheOutcome) {
    FailoverRig f;
    ASSERT_TRUE(f.m.rig.started);
    const SipTarget phone = f.target(*SocketAddress::parse("127.0.0.1", f.m.rig.phone->port()));
    auto outcome = f.send({phone, phone});
    f.m.answer(1, 503);
    f.m.answer(2, 503);
    ASSERT_TRUE(FailoverRig::wait(*outcome));
    EXPECT_EQ(f.m.request(1).cseq()->number, f.m.request(2).cseq()->number);
    EXPECT_NE(branchOf(f.m.request(1)), branchOf(f.m.request(2)));
    std::lock_guard lock(outcome->mutex);
    EXPECT_EQ(outcome->status, 503);
    EXPECT_EQ(outcome->calls, 1);
}

// The next address is another server: its challenge is its own, answered
// even when the first one's named the same realm.
TEST(MessageOut, AChallengeOfTheNextAddressIsAnswered) {
    FailoverRig f;
    ASSERT_TRUE(f.m.rig.started);
    const SipTarget phone = f.target(*SocketAddress::parse("127.0.0.1", f.m.rig.phone->port()));
    auto outcome = f.send({phone, phone});
    const std::string second = "Digest realm=\"far\", nonce=\"other\", algorithm=MD5, qop=\"auth\"";
    f.m.answer(1, 401, {{"WWW-Authenticate", kChallenge}});
    f.m.answer(2, 503);
    f.m.answer(3, 401, {{"WWW-Authenticate", second}});
    f.m.answer(4, 200);
    ASSERT_TRUE(FailoverRig::wait(*outcome));
    std::lock_guard lock(outcome->mutex);
    EXPECT_EQ(outcome->status, 200);
    EXPECT_EQ(outcome->calls, 1);
    EXPECT_NE(f.m.request(4).header("Authorization").value_or("").find("nonce=\"other\""), std::string::npos);
}

TEST(MessageOut, NoTargetCallsBackAtOnceWithNothing) {
    FailoverRig f;
    ASSERT_TRUE(f.m.rig.started);
    auto outcome = f.send({});
    ASSERT_TRUE(FailoverRig::wait(*outcome, 0ms));
    std::lock_guard lock(outcome->mutex);
    EXPECT_EQ(outcome->status, 0);
    EXPECT_TRUE(outcome->target.address.empty());
}

// ---- received messages ----

// Sends the request until it is answered with status, as a UAC repeats it
// over UDP: Wine may lose a datagram to a socket it has just bound.
std::optional<SipMessage> sendUntilAnswered(FarPhone& phone, const SipMessage& request, int status) {
    std::optional<SipMessage> answer;
    for (int attempt = 0; attempt < 5 && !answer; ++attempt) {
        phone.send(request);
        answer = phone.response("MESSAGE", status, 2s);
    }
    return answer;
}

struct IncomingCase {
    const char* name;
    std::optional<std::string> contentType;
    std::string expectedType;
};

const IncomingCase kIncomingCases[] = {
    {"charset kept", "text/plain;charset=UTF-8", "text/plain;charset=UTF-8"},
    {"case kept", "Text/Plain", "Text/Plain"},
    {"no content type", std::nullopt, "text/plain"},
};

// RFC 3428 section 7: what the phone cannot show is refused with 415 and an
// Accept naming what it takes, and never reaches the listener.
TEST(MessageIn, BodyThePhoneCannotShowGets415Table) {
    const char* const types[] = {"application/im-iscomposing+xml", "text/html", "message/cpim",
                                 "text/plainer", "application/octet-stream"};
    for (const char* type : types) {
        SCOPED_TRACE(type);
        MessageRig m;
        ASSERT_TRUE(m.rig.started);
        FarPhone::Dialog dialog;
        SipMessage request = m.rig.phone->newRequest("MESSAGE", dialog, 1);
        request.setBody("<x/>", type);
        const auto refused = sendUntilAnswered(*m.rig.phone, request, 415);
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->header("Accept"), "text/plain");
        EXPECT_FALSE(incomingtest::toTag(*refused).empty());
        EXPECT_TRUE(m.rig.phone->responses("MESSAGE", 200).empty());
        EXPECT_EQ(m.listener->messageCount(), 0u);
    }
}

TEST(MessageIn, AnsweredAndReportedTable) {
    for (const auto& c : kIncomingCases) {
        SCOPED_TRACE(c.name);
        MessageRig m;
        ASSERT_TRUE(m.rig.started);
        FarPhone::Dialog dialog;
        SipMessage request = m.rig.phone->newRequest("MESSAGE", dialog, 1);
        request.body = "hi \xC3\xA9";
        if (c.contentType) request.addHeader("Content-Type", *c.contentType);
        const auto ok = sendUntilAnswered(*m.rig.phone, request, 200);
        ASSERT_TRUE(ok);
        EXPECT_FALSE(incomingtest::toTag(*ok).empty());
        const auto message = m.listener->waitMessage(1);
        ASSERT_TRUE(message);
        EXPECT_EQ(message->lineId, m.lineId);
        EXPECT_EQ(message->callId, -1);
        EXPECT_EQ(message->from, "sip:bob@" + m.rig.phone->hostPort());
        EXPECT_EQ(message->fromName, "Bob");
        EXPECT_EQ(message->to, request.to()->uri.toString());
        EXPECT_EQ(message->contentType, c.expectedType);
        EXPECT_EQ(message->body, "hi \xC3\xA9");
        EXPECT_EQ(m.listener->messageCount(), 1u);
    }
}

TEST(MessageIn, InsideACallCarriesItsId) {
    MessageRig m;
    ASSERT_TRUE(m.rig.started);
    incomingtest::Ringing call = incomingtest::ring(m.rig, std::string());
    ASSERT_NE(call.id, -1);
    ASSERT_FALSE(call.dialog.toTag.empty());
    SipMessage request = m.rig.phone->newRequest("MESSAGE", call.dialog, call.dialog.cseq + 1);
    request.setBody("in call", "text/plain");
    const auto ok = sendUntilAnswered(*m.rig.phone, request, 200);
    ASSERT_TRUE(ok);
    EXPECT_EQ(incomingtest::toTag(*ok), call.dialog.toTag);
    const auto message = m.listener->waitMessage(1);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->callId, call.id);
    EXPECT_EQ(message->lineId, m.lineId);
}

TEST(MessageIn, InsideACallABodyThePhoneCannotShowGets415WithTheCallsTag) {
    MessageRig m;
    ASSERT_TRUE(m.rig.started);
    incomingtest::Ringing call = incomingtest::ring(m.rig, std::string());
    ASSERT_NE(call.id, -1);
    SipMessage request = m.rig.phone->newRequest("MESSAGE", call.dialog, call.dialog.cseq + 1);
    request.setBody("<isComposing/>", "application/im-iscomposing+xml");
    const auto refused = sendUntilAnswered(*m.rig.phone, request, 415);
    ASSERT_TRUE(refused);
    EXPECT_EQ(incomingtest::toTag(*refused), call.dialog.toTag);
    EXPECT_EQ(refused->header("Accept"), "text/plain");
    EXPECT_EQ(m.listener->messageCount(), 0u);
}

TEST(MessageIn, UnknownDialogIs481AndNoLineIs404) {
    {
        MessageRig m;
        ASSERT_TRUE(m.rig.started);
        FarPhone::Dialog dialog;
        dialog.toTag = "nosuchtag";
        const auto answer = sendUntilAnswered(*m.rig.phone, m.rig.phone->newRequest("MESSAGE", dialog, 1), 481);
        ASSERT_TRUE(answer);
        EXPECT_EQ(incomingtest::toTag(*answer), "nosuchtag");
    }
    {
        Rig rig(incomingtest::loopbackConfig(), false);
        auto listener = std::make_shared<MessageListener>();
        rig.ua.setListener(listener);
        ASSERT_TRUE(rig.started);
        FarPhone::Dialog dialog;
        ASSERT_TRUE(sendUntilAnswered(*rig.phone, rig.phone->newRequest("MESSAGE", dialog, 1), 404));
        EXPECT_EQ(listener->messageCount(), 0u);
    }
}

}  // namespace message_test
}  // namespace
}  // namespace qvsip
