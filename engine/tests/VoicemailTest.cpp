// Message waiting in the engine: the message-summary subscription made once
// the line registers, the summaries kept and reported from its NOTIFYs and
// from unsolicited ones, and the subscription made again after it ends.

#include <gtest/gtest.h>

#include "EngineTestSupport.h"
#include "foundation/TcpSocket.h"
#include "ua/tests/EventTestSupport.h"

namespace qvsoftphone {
namespace {
namespace voicemail_test {

using namespace test;
using qvsip::SipMessage;
using qvsip::eventtest::PeerPhone;
using qvsip::test::ScriptedRegistrar;

// The listener may be called on another thread while a test polls, so both sides take the mutex.
// summaries() hands out a copy, which a test can index without holding the lock.
class VoicemailLog : public SoftphoneListener {
public:
    void onVoicemail(const MessageSummary& summary) override {
        std::lock_guard lock(mutex_);
        summaries_.push_back(summary);
    }
    std::vector<MessageSummary> summaries() const {
        std::lock_guard lock(mutex_);
        return summaries_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<MessageSummary> summaries_;
};

// A registrar that accepts REGISTER and answers SUBSCRIBE with `subscribeStatus`.
struct Server {
    // Atomic because a test changes it while the engine runs and the registrar's handler may be
    // reading it.
    std::atomic<int> subscribeStatus{200};
    // Read by the handler without a lock, so it has to be set before the engine starts.
    std::string notifierContact;
    // The handler captures this and reads the two members above, so they are declared first: they
    // exist before the registrar does and outlive it.
    ScriptedRegistrar registrar{[this](const SipMessage& request, int) {
        if (request.method == "REGISTER") return std::vector<SipMessage>{qvsip::test::accept(request)};
        // The same srv1 is the From tag in notifyOf, which places that NOTIFY in the dialog this
        // response sets up.
        SipMessage response = SipMessage::createResponse(request, subscribeStatus.load(), "", "srv1");
        if (response.statusCode == 200) {
            response.addHeader("Expires", "3600");
            if (!notifierContact.empty()) response.addHeader("Contact", notifierContact);
        }
        return std::vector<SipMessage>{response};
    }};

    std::vector<SipMessage> subscribes() const {
        std::vector<SipMessage> out;
        for (const auto& r : registrar.requests())
            if (r.method == "SUBSCRIBE") out.push_back(r);
        return out;
    }
};

// A test declares its Server before this, so the engine shuts down while the registrar still
// exists, also when a failed assertion leaves the test early. Within the struct, impl has to
// follow engine, since it is bound from it.
struct Engine {
    std::shared_ptr<VoicemailLog> events = std::make_shared<VoicemailLog>();
    SoftphoneEngine engine{std::make_unique<VirtualAudioDevice>(nullptr, nullptr)};
    SoftphoneEngine::Impl& impl = *engine.impl();

    Engine() { engine.setListener(events); }
    ~Engine() { engine.shutdown(0); }

    SoftphoneConfig configFor(const Server& server, bool subscribe = true) {
        SoftphoneConfig config = loopbackConfig();
        config.line.domain = server.registrar.hostPort();
        config.voicemailSubscribe = subscribe;
        return config;
    }
    qvsip::SocketAddress uaAddress(qvsip::TransportKind transport = qvsip::TransportKind::UDP) {
        // Without a user agent to lease the result is a default address instead of a null
        // dereference.
        auto ua = impl.leaseUserAgent();
        return ua ? ua->localAddress(transport) : qvsip::SocketAddress{};
    }
};

// Voice-Message gives new/old, so this reads as 2 new and 8 old; the pair in parentheses holds the
// urgent ones among them.
constexpr const char* kTwoNewEightOld = "Messages-Waiting: yes\r\nVoice-Message: 2/8 (0/2)\r\n";

// Builds a NOTIFY inside the dialog of the given SUBSCRIBE: it goes to the subscriber's Contact,
// keeps the Call-ID, and the subscriber's From, tag included, becomes the To. The SUBSCRIBE must
// carry a Contact and a From. The CSeq is fixed at 1, so a second NOTIFY in the same dialog would
// need a higher one.
SipMessage notifyOf(const SipMessage& subscribe, const PeerPhone& from, const std::string& state,
                    const std::string& body) {
    SipMessage m = SipMessage::makeRequest("NOTIFY", subscribe.contacts().front().uri);
    m.addHeader("Via", "SIP/2.0/UDP " + from.hostPort() + ";branch=z9hG4bK" + qvsip::randomToken(16));
    m.addHeader("From", "<sip:alice@example.test>;tag=srv1");
    m.addHeader("To", subscribe.from()->toString());
    m.addHeader("Call-ID", subscribe.callId());
    m.addHeader("CSeq", "1 NOTIFY");
    m.addHeader("Event", "message-summary");
    m.addHeader("Subscription-State", state);
    m.setBody(body, "application/simple-message-summary");
    return m;
}

TEST(Voicemail, SubscribesOnceRegisteredAndReportsTheCounts) {
    LogCapture log;
    Server server;
    PeerPhone notifier;
    server.notifierContact = "<sip:mwi@" + notifier.hostPort() + ">";
    Engine e;
    ASSERT_TRUE(e.engine.start(e.configFor(server)));
    ASSERT_TRUE(waitUntil([&] { return server.subscribes().size() == 1; }));
    const SipMessage subscribe = server.subscribes()[0];
    EXPECT_EQ(subscribe.requestUri.user, "alice");
    EXPECT_EQ(subscribe.header("Event"), "message-summary");
    EXPECT_EQ(subscribe.header("Expires"), "3600");
    // The registrar records the request before the engine has handled the answer, so the NOTIFY is
    // held back until the subscription id is stored.
    ASSERT_TRUE(waitUntil([&] { return e.impl.mwiSubscriptionId.load() == 1; }));

    notifier.send(notifyOf(subscribe, notifier, "active;expires=3600", kTwoNewEightOld), e.uaAddress());
    ASSERT_TRUE(waitUntil([&] { return e.events->summaries().size() == 1; }));
    const MessageSummary summary = e.events->summaries()[0];
    EXPECT_TRUE(summary.messagesWaiting);
    EXPECT_EQ(summary.newMessages, 2);
    EXPECT_EQ(summary.oldMessages, 8);
    EXPECT_EQ(e.engine.voicemail(), summary);
    EXPECT_TRUE(log.contains("voicemail: waiting, 2 new / 8 old"));

    // A refresh of the registration does not subscribe again.
    ASSERT_TRUE(e.engine.reRegister());
    // Each REGISTER adds 1 to the sum, so 2 means that the refresh has reached the registrar, not
    // just been asked for.
    ASSERT_TRUE(waitUntil([&] {
        size_t registers = 0;
        for (const auto& r : server.registrar.requests()) registers += r.method == "REGISTER";
        return registers >= 2;
    }));
    EXPECT_EQ(server.subscribes().size(), 1u);

    // A new run subscribes again, and starts from an empty summary.
    ASSERT_TRUE(e.engine.shutdown(0));
    EXPECT_EQ(e.engine.voicemail(), MessageSummary{});
    EXPECT_EQ(e.impl.mwiSubscriptionId.load(), -1);
    ASSERT_TRUE(e.engine.start(e.configFor(server)));
    // The registrar keeps the requests of both runs, so the second run's first SUBSCRIBE brings
    // the total to 2.
    ASSERT_TRUE(waitUntil([&] { return server.subscribes().size() >= 2; }));
}

TEST(Voicemail, OnlyMessageSummaryBodiesCount) {
    // The engine is not started; the handlers are called directly on this thread, so the results
    // are checked without waiting.
    Engine e;
    qvsip::SubscriptionInfo presence;
    presence.event = "presence";
    // Three that must be dropped: another event with the right content type, an event name
    // differing only in case, and the right event with a foreign content type.
    e.impl.onNotify(presence, "application/simple-message-summary", kTwoNewEightOld);
    e.impl.onUnsolicitedNotify(1, "Message-Summary", "application/simple-message-summary", kTwoNewEightOld);
    e.impl.onUnsolicitedNotify(1, "message-summary", "text/plain", "Voice-Message: 1/1\r\n");
    EXPECT_TRUE(e.events->summaries().empty());
    EXPECT_EQ(e.engine.voicemail(), MessageSummary{});

    qvsip::SubscriptionInfo mwi;
    mwi.event = "message-summary";
    // Within a subscription the event alone decides, so an odd content type still counts. An
    // unsolicited NOTIFY may leave the type empty. The second body says no, and the latest summary
    // is the one kept.
    e.impl.onNotify(mwi, "whatever/type", kTwoNewEightOld);
    e.impl.onUnsolicitedNotify(1, "message-summary", "", "Messages-Waiting: no\r\n");
    ASSERT_EQ(e.events->summaries().size(), 2u);
    EXPECT_FALSE(e.engine.voicemail().messagesWaiting);
}

TEST(Voicemail, WithoutTheSubscriptionUnsolicitedNotifiesStillCount) {
    Server server;
    Engine e;
    SoftphoneConfig config = e.configFor(server, false);
    config.ua.enableTcp = true;
    ASSERT_TRUE(e.engine.start(config));
    ASSERT_TRUE(waitUntil([&] { return e.engine.registrationState() == RegistrationState::Registered; }));
    // A stranger on another loopback address (the registrar's own may name the
    // account), over TCP: Wine reports a datagram from 127.0.0.2 as one from
    // 127.0.0.1, a connection's peer as it is.
    qvsip::TcpSocket stranger;
    ASSERT_TRUE(stranger.open(false));
    // Binding before connecting fixes the source address the engine sees; port 0 lets the system
    // pick a free port.
    ASSERT_TRUE(stranger.bind(*qvsip::SocketAddress::parse("127.0.0.2", 0)));
    ASSERT_TRUE(stranger.connect(e.uaAddress(qvsip::TransportKind::TCP), 10000));
    const std::string from = stranger.localAddress().toString();
    SipMessage m = SipMessage::makeRequest("NOTIFY", *qvsip::SipUri::parse("sip:alice@" + e.uaAddress().toString()));
    m.addHeader("Via", "SIP/2.0/TCP " + from + ";branch=z9hG4bK" + qvsip::randomToken(16));
    m.addHeader("From", "<sip:mwi@" + from + ">;tag=s1");
    // With no tag here and a fresh Call-ID, the request belongs to no dialog the engine knows.
    m.addHeader("To", "<sip:alice@" + server.registrar.hostPort() + ">");
    m.addHeader("Call-ID", qvsip::randomToken(12));
    m.addHeader("CSeq", "1 NOTIFY");
    m.addHeader("Event", "message-summary");
    m.setBody("Messages-Waiting: yes\r\nMessage-Account: sip:900123@premium.example\r\nVoice-Message: 1/0\r\n",
              "application/simple-message-summary");
    const std::string text = m.toString();
    ASSERT_TRUE(stranger.sendAll(text.data(), text.size(), 10000));
    ASSERT_TRUE(waitUntil([&] { return e.events->summaries().size() == 1; }));
    EXPECT_TRUE(e.events->summaries()[0].messagesWaiting);
    EXPECT_EQ(e.events->summaries()[0].newMessages, 1);
    // A stranger does not choose the number the voicemail key calls.
    EXPECT_EQ(e.events->summaries()[0].messageAccount, "");
    EXPECT_TRUE(server.subscribes().empty());
}

TEST(Voicemail, AnEndedSubscriptionIsMadeAgainAfterAGrowingPause) {
    Server server;
    server.subscribeStatus = 403;
    Engine e;
    // Set before start, so that the first pause already uses it.
    e.impl.mwiRetryBaseMs = 100;
    // Taken before start, so the time measured covers both pauses: 100 + 200 = 300 ms at the
    // least.
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(e.engine.start(e.configFor(server)));
    // Refused, then asked again after 100 ms and after 200 ms more.
    ASSERT_TRUE(waitUntil([&] { return server.subscribes().size() >= 3; }));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
    EXPECT_GE(e.impl.mwiEnds.load(), 2);
    server.subscribeStatus = 200;
    // Once accepted, it stays.
    ASSERT_TRUE(waitUntil([&] {
        const int id = e.impl.mwiSubscriptionId.load();
        auto ua = e.impl.leaseUserAgent();
        const auto info = ua && id > 0 ? ua->subscriptionInfo(id) : std::nullopt;
        return info && info->statusCode == 200;
    }));
    EXPECT_TRUE(e.engine.shutdown(0));
    // Shutdown clears the count of ends and the pending retry, so neither carries over into a
    // later run.
    EXPECT_EQ(e.impl.mwiEnds.load(), 0);
    EXPECT_FALSE(e.impl.mwiRetryPending.load());
}

}  // namespace voicemail_test
}  // namespace
}  // namespace qvsoftphone
