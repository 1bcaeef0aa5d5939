// The requests that end a run's subscriptions and publication at the stop
// (the un-SUBSCRIBE, the PUBLISH that removes) against a scripted server that
// challenges them: within the stop's bound they go again with credentials.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "CoreTestSupport.h"
#include "EventTestSupport.h"
#include "sip/Digest.h"
#include "ua/messaging/Subscription.h"

namespace qvsip {
namespace {
namespace shutdown_events_test {

using namespace std::chrono_literals;
using eventtest::EventAgent;
using eventtest::eventually;

constexpr const char* kRealm = "events.test";

// Challenges every request that ends something (Expires 0) until it carries
// credentials; grants the others.
std::vector<SipMessage> challengingTheEnd(const SipMessage& r, const std::string& contact) {
    const bool ending = r.header("Expires") == "0";
    if (ending && !r.hasHeader("Authorization")) {
        return {test::answer(r, 401, {{"WWW-Authenticate", std::string("Digest realm=\"") + kRealm +
                                                               "\", nonce=\"end1\", qop=\"auth\", algorithm=MD5"}})};
    }
    if (r.method == "PUBLISH") return {test::answer(r, 200, {{"SIP-ETag", "e1"}, {"Expires", ending ? "0" : "3600"}})};
    if (r.method == "SUBSCRIBE") return {test::answer(r, 200, {{"Expires", ending ? "0" : "600"}, {"Contact", contact}})};
    return {test::answer(r, 200)};
}

struct EndingCase {
    const char* name;
    const char* method;
};

TEST(ShutdownEvents, TheEndingRequestsOfTheStopAnswerTheirChallengeTable) {
    const EndingCase cases[] = {
        {"un-SUBSCRIBE", "SUBSCRIBE"},
        {"the PUBLISH that removes", "PUBLISH"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool publish = std::string(c.method) == "PUBLISH";
        EventAgent agent([publish](LineConfig& line) { line.publishPresence = publish; });
        ASSERT_TRUE(agent.ready);
        const std::string contact = "<sip:bob@" + agent.server.hostPort() + ">";
        agent.setScript([contact](const SipMessage& r) { return challengingTheEnd(r, contact); });
        if (publish) {
            PresenceStatus status;
            status.note = "away";
            ASSERT_TRUE(agent.ua.setPresence(1, status));
            ASSERT_TRUE(eventually([&] {
                return agent.onCore([](UserAgent::Impl& core) { return !core.findLine(1)->etag.empty(); });
            }));
        } else {
            const int id = agent.ua.subscribe(1, "bob", "presence", 600);
            ASSERT_TRUE(eventually([&] {
                return agent.onCore([&](UserAgent::Impl& core) {
                    auto found = core.subscriptions.find(id);
                    return found != core.subscriptions.end() && found->second->dialogEstablished;
                });
            }));
        }
        const size_t before = agent.serverRequests(c.method).size();

        auto stopped = std::async(std::launch::async, [&] { agent.ua.stop(std::chrono::minutes(1)); });
        ASSERT_EQ(stopped.wait_for(30s), std::future_status::ready);

        const auto sent = agent.serverRequests(c.method);
        ASSERT_EQ(sent.size(), before + 2);
        const SipMessage& first = sent[before];
        const SipMessage& again = sent[before + 1];
        EXPECT_EQ(first.header("Expires"), "0");
        EXPECT_EQ(again.header("Expires"), "0");
        EXPECT_EQ(again.cseq()->number, first.cseq()->number + 1);
        EXPECT_EQ(again.callId(), first.callId());
        EXPECT_TRUE(verifyDigestAuthorization(again.header("Authorization").value_or(""), c.method, "s3cret-pw",
                                              kRealm, "end1"));
    }
}

}  // namespace shutdown_events_test
}  // namespace
}  // namespace qvsip
