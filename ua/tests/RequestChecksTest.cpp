// The checks every request we take passes before anything acts on it: the
// extensions it requires (RFC 3261 section 8.2.2.3) and a body we can read
// (section 8.2.3), in a dialog and out of one, against a far phone on loopback.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ReofferTestSupport.h"
#include "ua/presence/Watcher.h"

namespace qvsip {
namespace {
namespace request_checks_test {

using namespace std::chrono_literals;
using namespace reoffertest;

// The far phone's offer to hold us.
std::string holdOffer() { return farSdp("sendonly", 2); }

// Hears what a request could set off besides the call reports.
class ActsListener : public incomingtest::CallListener {
public:
    void onMessage(const MessageInfo&) override { ++messages; }
    void onDtmf(const CallInfo&, char, int) override { ++digits; }
    void onTransferRequested(const CallInfo&, const std::string&, int) override { ++transfers; }
    std::atomic<int> messages{0};
    std::atomic<int> digits{0};
    std::atomic<int> transfers{0};
};

// A call the far phone placed and we answered, heard by the listener.
Connected connectHeard(Rig& rig, const std::shared_ptr<ActsListener>& listener) {
    rig.ua.setListener(listener);
    rig.listener = listener;
    return connect(rig);
}

// One kind of request: how it is written (in the connected call's dialog or
// out of any), what we read in its body, and whether it set anything off.
struct Kind {
    const char* name;
    const char* method;
    bool inDialog;
    const char* accept;
    std::function<void(SipMessage&)> fill;
    std::function<bool(Rig&, ActsListener&, int callId)> untouched;
};

bool callUntouched(Rig& rig, int callId) {
    const std::optional<CallInfo> info = rig.ua.callInfo(callId);
    return info && info->state == CallState::Connected && !info->remoteHold && rig.ua.calls().size() == 1;
}

const Kind kKinds[] = {
    {"OPTIONS", "OPTIONS", false, "application/sdp", [](SipMessage&) {},
     [](Rig& rig, ActsListener&, int id) { return callUntouched(rig, id); }},
    {"MESSAGE", "MESSAGE", false, "text/plain", [](SipMessage& m) { m.setBody("hello", "text/plain"); },
     [](Rig&, ActsListener& l, int) { return l.messages == 0; }},
    {"new INVITE", "INVITE", false, "application/sdp",
     [](SipMessage& m) {
         m.addHeader("Contact", "<sip:carol@127.0.0.1:5999>");
         m.setBody(farSdp(), "application/sdp");
     },
     [](Rig& rig, ActsListener& l, int) { return l.incoming().size() == 1 && rig.ua.calls().size() == 1; }},
    {"re-INVITE", "INVITE", true, "application/sdp", [](SipMessage& m) { m.setBody(holdOffer(), "application/sdp"); },
     [](Rig& rig, ActsListener&, int id) { return callUntouched(rig, id); }},
    {"UPDATE", "UPDATE", true, "application/sdp", [](SipMessage& m) { m.setBody(holdOffer(), "application/sdp"); },
     [](Rig& rig, ActsListener&, int id) { return callUntouched(rig, id); }},
    {"INFO", "INFO", true, "application/dtmf-relay, application/dtmf",
     [](SipMessage& m) { m.setBody("Signal=5\r\nDuration=160\r\n", "application/dtmf-relay"); },
     [](Rig&, ActsListener& l, int) { return l.digits == 0; }},
    {"SUBSCRIBE", "SUBSCRIBE", false, "",
     [](SipMessage& m) {
         m.addHeader("Event", "presence");
         m.addHeader("Expires", "600");
         m.addHeader("Contact", "<sip:carol@127.0.0.1:5999>");
     },
     [](Rig& rig, ActsListener&, int) { return rig.onLoop([](UserAgent::Impl& core) { return core.watchers.empty(); }); }},
    {"REFER", "REFER", true, "",
     [](SipMessage& m) {
         m.addHeader("Refer-To", "<sip:carol@127.0.0.1:5999>");
         m.addHeader("Contact", "<sip:bob@127.0.0.1:5998>");
     },
     [](Rig& rig, ActsListener& l, int id) { return l.transfers == 0 && callUntouched(rig, id); }},
};

// What the request carries that we cannot honour.
enum class Carries { UnknownRequire, UnreadableBody, EncodedBody };

struct CarryCase {
    const char* name;
    Carries carries;
};

const CarryCase kCarries[] = {
    {"Require: x-unknown-ext, precondition", Carries::UnknownRequire},
    {"a multipart/mixed body", Carries::UnreadableBody},
    {"a gzip-encoded body", Carries::EncodedBody},
};

TEST(RequestChecks, WhatWeCannotHonourIsRefusedAndNothingActsTable) {
    for (const Kind& kind : kKinds) {
        for (const CarryCase& carry : kCarries) {
            // A MESSAGE's own handler reads its body; encodings are not its.
            if (carry.carries == Carries::EncodedBody && std::string(kind.method) == "MESSAGE") continue;
            SCOPED_TRACE(std::string(kind.name) + " with " + carry.name);
            auto listener = std::make_shared<ActsListener>();
            Rig rig;
            const Connected call = connectHeard(rig, listener);
            ASSERT_NE(call.id, -1);

            Dialog dialog;
            if (kind.inDialog) dialog = call.dialog;
            SipMessage request = rig.phone->newRequest(kind.method, dialog, dialog.cseq + 1);
            kind.fill(request);
            switch (carry.carries) {
                case Carries::UnknownRequire:
                    request.addHeader("Require", "timer, x-unknown-ext");
                    request.addHeader("Require", "precondition");
                    break;
                case Carries::UnreadableBody:
                    request.setBody("--b1\r\nContent-Type: application/isup\r\n\r\n\x01\x02\r\n--b1--\r\n",
                                    "multipart/mixed;boundary=b1");
                    break;
                case Carries::EncodedBody:
                    if (request.body.empty()) request.setBody(farSdp(), "application/sdp");
                    request.addHeader("Content-Encoding", "gzip");
                    break;
            }
            rig.phone->send(request);
            const std::optional<SipMessage> answer = finalAnswer(*rig.phone, request);
            ASSERT_TRUE(answer);
            if (kind.inDialog) EXPECT_EQ(incomingtest::toTag(*answer), dialog.toTag);
            switch (carry.carries) {
                case Carries::UnknownRequire:
                    EXPECT_EQ(answer->statusCode, 420);
                    EXPECT_EQ(incomingtest::joined(*answer, "Unsupported"), "x-unknown-ext, precondition");
                    break;
                case Carries::UnreadableBody:
                    EXPECT_EQ(answer->statusCode, 415);
                    EXPECT_EQ(incomingtest::joined(*answer, "Accept"), kind.accept);
                    // An empty Accept takes no body (RFC 3261 section 20.1); our
                    // parser keeps no empty list header, so it is read where it is made.
                    if (std::string(kind.method) != "MESSAGE") EXPECT_TRUE(rig.onLoop([&](UserAgent::Impl& core) {
                        const auto refusal = core.unreadableBody(request, "t1");
                        return refusal && refusal->header("Accept") == std::string(kind.accept);
                    }));
                    break;
                case Carries::EncodedBody:
                    EXPECT_EQ(answer->statusCode, 415);
                    EXPECT_EQ(answer->header("Accept-Encoding"), "identity");
                    break;
            }
            // What a request acts on happens before its answer leaves.
            EXPECT_TRUE(kind.untouched(rig, *listener, call.id));
        }
    }
}

// The same requests without what they could not honour are taken: the
// table's refusals come from the checks, not from the requests themselves.
TEST(RequestChecks, TheSameRequestsWithoutItAreTakenTable) {
    const struct {
        const char* method;
        int status;
    } taken[] = {{"re-INVITE", 200}, {"UPDATE", 200}, {"OPTIONS", 200}, {"INFO", 200}, {"MESSAGE", 200}};
    for (const auto& t : taken) {
        const Kind* kind = nullptr;
        for (const Kind& k : kKinds) {
            if (std::string(k.name) == t.method) kind = &k;
        }
        ASSERT_NE(kind, nullptr);
        SCOPED_TRACE(kind->name);
        auto listener = std::make_shared<ActsListener>();
        Rig rig;
        const Connected call = connectHeard(rig, listener);
        ASSERT_NE(call.id, -1);
        Dialog dialog;
        if (kind->inDialog) dialog = call.dialog;
        SipMessage request = rig.phone->newRequest(kind->method, dialog, dialog.cseq + 1);
        kind->fill(request);
        request.addHeader("Require", "timer");
        rig.phone->send(request);
        const std::optional<SipMessage> answer = finalAnswer(*rig.phone, request);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->statusCode, t.status);
    }
}

}  // namespace request_checks_test
}  // namespace
}  // namespace qvsip
