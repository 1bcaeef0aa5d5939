#include <gtest/gtest.h>

#include "CoreTestSupport.h"
#include "EventTestSupport.h"
#include "foundation/tests/UnresolvableHost.h"

namespace qvsip {
namespace {
namespace publication_test {

using namespace std::chrono_literals;
using eventtest::EventAgent;
using eventtest::eventually;

void publishing(LineConfig& line) { line.publishPresence = true; }

SipMessage published(const SipMessage& request, int status, const std::string& etag, const std::string& expires) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!etag.empty()) headers.emplace_back("SIP-ETag", etag);
    if (!expires.empty()) headers.emplace_back("Expires", expires);
    return test::answer(request, status, headers);
}

PresenceStatus withNote(const std::string& note) {
    PresenceStatus status;
    status.note = note;
    return status;
}

uint64_t publishTimer(EventAgent& agent) {
    return agent.onCore([](UserAgent::Impl& core) { return core.findLine(1)->publishTimer; });
}

TEST(Publication, PublishRefreshAndRemoval) {
    EventAgent agent(publishing);
    ASSERT_TRUE(agent.ready);
    agent.setScript([](const SipMessage& r) {
        return std::vector<SipMessage>{published(r, 200, "e1", r.body.empty() ? "1" : "120")};
    });
    ASSERT_TRUE(agent.ua.setPresence(1, withNote("in a meeting")));
    const auto first = agent.serverRequest("PUBLISH");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->requestUri.toString(), "sip:alice@" + agent.server.hostPort());
    EXPECT_EQ(first->header("Event"), "presence");
    EXPECT_EQ(first->header("Expires"), "3600");
    EXPECT_EQ(first->header("CSeq"), "1 PUBLISH");
    EXPECT_FALSE(first->hasHeader("SIP-If-Match"));
    EXPECT_FALSE(first->hasHeader("Contact"));
    EXPECT_EQ(eventtest::tagOf(first->to()), "");
    EXPECT_EQ(first->contentType(), "application/pidf+xml");
    EXPECT_NE(first->body.find("in a meeting"), std::string::npos);
    ASSERT_TRUE(eventually([&] { return publishTimer(agent) != 0; }));

    // The refresh (here run at once) carries the tag and no document; its
    // grant of 1 s refreshes again within 800 ms.
    agent.onCore([](UserAgent::Impl& core) {
        core.publishPresence(*core.findLine(1), false, 3600);
        return 0;
    });
    const auto refresh = agent.serverRequest("PUBLISH", 2);
    ASSERT_TRUE(refresh);
    EXPECT_EQ(refresh->header("SIP-If-Match"), "e1");
    EXPECT_EQ(refresh->header("Expires"), "3600");
    EXPECT_TRUE(refresh->body.empty());
    EXPECT_NE(refresh->callId(), first->callId());
    const auto timed = agent.serverRequest("PUBLISH", 3);
    ASSERT_TRUE(timed);
    EXPECT_EQ(timed->header("SIP-If-Match"), "e1");

    // Shutdown removes the publication.
    ASSERT_TRUE(eventually([&] { return publishTimer(agent) != 0; }));
    const size_t before = agent.serverRequests("PUBLISH").size();
    agent.ua.stop();
    const auto removal = agent.serverRequest("PUBLISH", before + 1);
    ASSERT_TRUE(removal);
    EXPECT_EQ(removal->header("Expires"), "0");
    EXPECT_EQ(removal->header("SIP-If-Match"), "e1");
    EXPECT_TRUE(removal->body.empty());
}

TEST(Publication, ChangesWhileInFlightCollapseIntoOne) {
    EventAgent agent(publishing);
    ASSERT_TRUE(agent.ready);
    // Answer nothing until both changes are made.
    ASSERT_TRUE(agent.ua.setPresence(1, withNote("one")));
    ASSERT_TRUE(agent.serverRequest("PUBLISH"));
    ASSERT_TRUE(agent.ua.setPresence(1, withNote("two")));
    ASSERT_TRUE(agent.ua.setPresence(1, withNote("three")));
    agent.setScript([](const SipMessage& r) { return std::vector<SipMessage>{published(r, 200, "e9", "600")}; });
    // The first goes unanswered until it times out; then one more PUBLISH.
    const auto second = agent.serverRequest("PUBLISH", 2);
    ASSERT_TRUE(second);
    EXPECT_NE(second->body.find("three"), std::string::npos);
    EXPECT_EQ(second->header("Expires"), "3600");
    ASSERT_TRUE(eventually([&] { return publishTimer(agent) != 0; }));
    EXPECT_EQ(agent.serverRequests("PUBLISH").size(), 2u);
}

TEST(Publication, A412SendsOneFreshPublication) {
    EventAgent agent(publishing);
    ASSERT_TRUE(agent.ready);
    agent.setScript([](const SipMessage& r) {
        if (r.hasHeader("SIP-If-Match")) return std::vector<SipMessage>{published(r, 412, "", "")};
        return std::vector<SipMessage>{published(r, 200, "fresh", "600")};
    });
    agent.onCore([](UserAgent::Impl& core) {
        core.findLine(1)->etag = "stale";
        core.publishPresence(*core.findLine(1), false, 3600);
        return 0;
    });
    const auto fresh = agent.serverRequest("PUBLISH", 2);
    ASSERT_TRUE(fresh);
    EXPECT_FALSE(fresh->hasHeader("SIP-If-Match"));
    EXPECT_EQ(fresh->header("Expires"), "3600");
    EXPECT_FALSE(fresh->body.empty());
    ASSERT_TRUE(eventually([&] {
        return agent.onCore([](UserAgent::Impl& core) { return core.findLine(1)->etag; }) == "fresh";
    }));
}

TEST(Publication, AFailureIsLoggedAndNotRetried) {
    test::AllLogs logs(LogLevel::Warn);
    EventAgent agent(publishing);
    ASSERT_TRUE(agent.ready);
    agent.setScript([](const SipMessage& r) { return std::vector<SipMessage>{published(r, 403, "", "")}; });
    agent.onCore([](UserAgent::Impl& core) {
        core.findLine(1)->etag = "kept";
        return 0;
    });
    ASSERT_TRUE(agent.ua.setPresence(1, withNote("x")));
    ASSERT_TRUE(eventually([&] {
        for (const auto& line : logs.lines())
            if (line == "UA: line 1: PUBLISH failed with 403") return true;
        return false;
    }));
    EXPECT_EQ(publishTimer(agent), 0u);
    EXPECT_EQ(agent.onCore([](UserAgent::Impl& core) { return core.findLine(1)->etag; }), "kept");
    // The next change publishes again, still conditional on the kept tag.
    ASSERT_TRUE(agent.ua.setPresence(1, withNote("y")));
    const auto again = agent.serverRequest("PUBLISH", 2);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->header("SIP-If-Match"), "kept");
    EXPECT_FALSE(again->body.empty());
}

TEST(Publication, UnknownLineAndAServerThatCannotBeResolved) {
    test::AllLogs logs(LogLevel::Warn);
    EventAgent agent([](LineConfig& line) { line.publishPresence = true; });
    ASSERT_TRUE(agent.ready);
    EXPECT_FALSE(agent.ua.setPresence(7, PresenceStatus{}));
    LineConfig nowhere = test::lineTo(test::kUnresolvableHost);
    nowhere.registerEnabled = false;
    nowhere.publishPresence = true;
    const int line = agent.ua.addLine(nowhere);
    ASSERT_TRUE(agent.ua.setPresence(line, withNote("z")));
    ASSERT_TRUE(eventually([&] {
        for (const auto& text : logs.lines())
            if (text == "UA: line " + std::to_string(line) + ": cannot resolve the presence server") return true;
        return false;
    }));
}

int64_t publishDelay(EventAgent& agent) {
    return agent.onCore([](UserAgent::Impl& core) { return core.findLine(1)->publishDelayMs; });
}

TEST(Publication, A423IsAskedAgainWithMinExpiresFromThenOn) {
    EventAgent agent(publishing);
    ASSERT_TRUE(agent.ready);
    agent.setScript([](const SipMessage& r) {
        if (r.header("Expires") == "3600") return std::vector<SipMessage>{test::answer(r, 423, {{"Min-Expires", "7200"}})};
        return std::vector<SipMessage>{published(r, 200, "e1", "2")};
    });
    ASSERT_TRUE(agent.ua.setPresence(1, withNote("away")));
    const auto retry = agent.serverRequest("PUBLISH", 2);
    ASSERT_TRUE(retry);
    EXPECT_EQ(retry->header("Expires"), "7200");
    EXPECT_FALSE(retry->hasHeader("SIP-If-Match"));
    EXPECT_NE(retry->body.find("away"), std::string::npos);
    // The grant of 2 s is refreshed within 1.6 s, still asking for 7200.
    const auto refresh = agent.serverRequest("PUBLISH", 3);
    ASSERT_TRUE(refresh);
    EXPECT_EQ(refresh->header("Expires"), "7200");
    EXPECT_EQ(refresh->header("SIP-If-Match"), "e1");
    EXPECT_TRUE(refresh->body.empty());
    // And so does the next change.
    ASSERT_TRUE(agent.ua.setPresence(1, withNote("back")));
    ASSERT_TRUE(eventually([&] {
        for (const auto& r : agent.serverRequests("PUBLISH"))
            if (r.body.find("back") != std::string::npos) return r.header("Expires") == "7200";
        return false;
    }));
}

TEST(Publication, AFailedRefreshIsTriedAgainBeforeTheTagRunsOut) {
    struct Case {
        const char* name;
        int status;
        const char* retryAfter;
        bool change;  // a new document rather than a refresh
        bool lapsed;  // the granted expiry has passed when the answer comes
        int64_t delayMs;  // of the next try; 0: at once or never
        bool retried;
        bool fresh;  // the next try is a new publication
    };
    const Case cases[] = {
        {"500", 500, "", false, false, 30000, true, false},
        {"503 with Retry-After", 503, "1", false, false, 1000, true, false},
        {"503 to a change", 503, "1", true, false, 1000, true, false},
        {"no answer", 0, "", false, false, 30000, true, false},
        {"500 after the expiry", 500, "", false, true, 0, true, true},
        {"403", 403, "", false, false, 0, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EventAgent agent(publishing);
        ASSERT_TRUE(agent.ready);
        agent.setScript([&c](const SipMessage& r) {
            if (!r.hasHeader("SIP-If-Match")) return std::vector<SipMessage>{published(r, 200, "e2", "600")};
            if (c.status == 0) return std::vector<SipMessage>{};
            std::vector<std::pair<std::string, std::string>> headers;
            if (*c.retryAfter) headers.emplace_back("Retry-After", c.retryAfter);
            return std::vector<SipMessage>{test::answer(r, c.status, headers)};
        });
        agent.onCore([&](UserAgent::Impl& core) {
            UserAgent::Impl::Line& line = *core.findLine(1);
            line.etag = "e1";
            line.publishValidUntil = std::chrono::steady_clock::now() + (c.lapsed ? 0s : 600s);
            core.publishPresence(line, c.change, 3600);
            return 0;
        });
        ASSERT_TRUE(agent.serverRequest("PUBLISH", 1));
        if (!c.retried) {
            ASSERT_TRUE(eventually([&] { return !agent.onCore([](UserAgent::Impl& core) {
                return core.findLine(1)->publishInFlight; }); }));
            EXPECT_EQ(publishTimer(agent), 0u);
            continue;
        }
        if (c.delayMs != 0) {
            ASSERT_TRUE(eventually([&] { return publishDelay(agent) == c.delayMs; }, 15s));
            if (c.delayMs > 1000) continue;
        }
        const auto next = agent.serverRequest("PUBLISH", 2);
        ASSERT_TRUE(next);
        EXPECT_EQ(next->hasHeader("SIP-If-Match"), !c.fresh);
        EXPECT_EQ(next->body.empty(), !c.fresh && !c.change);
        EXPECT_EQ(next->header("Expires"), "3600");
    }
}

}  // namespace publication_test
}  // namespace
}  // namespace qvsip
