// A watch on a line whose presence server is kamailio 5.6 with its presence
// modules, holding subscriptions in memory only: restarted under the phone,
// the server has forgotten the watch, and the watch goes on in a new one.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "EventTestSupport.h"
#include "SippPeer.h"
#include "foundation/tests/PeerProcess.h"
#include "ua/UserAgent.h"
#include "ua/UserAgentImpl.h"
#include "ua/messaging/Subscription.h"

namespace qvsip {
namespace {
namespace presence_server_peer_test {

using namespace std::chrono_literals;
using eventtest::EventListener;
using eventtest::eventually;

constexpr const char* kKamailio = "/usr/sbin/kamailio";
constexpr const char* kPresenceModule = "/usr/lib/x86_64-linux-gnu/kamailio/modules/presence.so";
constexpr auto kBound = 20s;

// Grants of at most 4 s, so the phone refreshes every 3.2 s.
std::string config(const std::string& folder, uint16_t port) {
    const std::string address = "127.0.0.1:" + std::to_string(port);
    return "#!KAMAILIO\n"
           "debug=2\n"
           "log_stderror=yes\n"
           "children=1\n"
           "disable_tcp=yes\n"
           "auto_aliases=no\n"
           "listen=udp:" + address + "\n"
           "loadmodule \"tm.so\"\n"
           "loadmodule \"sl.so\"\n"
           "loadmodule \"pv.so\"\n"
           "loadmodule \"maxfwd.so\"\n"
           "loadmodule \"textops.so\"\n"
           "loadmodule \"db_text.so\"\n"
           "loadmodule \"presence.so\"\n"
           "loadmodule \"presence_xml.so\"\n"
           "modparam(\"presence\", \"db_url\", \"text://" + folder + "/db\")\n"
           "modparam(\"presence\", \"subs_db_mode\", 0)\n"
           "modparam(\"presence\", \"publ_cache\", 2)\n"
           "modparam(\"presence\", \"min_expires\", 1)\n"
           "modparam(\"presence\", \"max_expires\", 4)\n"
           "modparam(\"presence\", \"server_address\", \"sip:presence@" + address + "\")\n"
           "modparam(\"presence_xml\", \"db_url\", \"text://" + folder + "/db\")\n"
           "modparam(\"presence_xml\", \"force_active\", 1)\n"
           "modparam(\"presence_xml\", \"integrated_xcap_server\", 0)\n"
           "request_route {\n"
           "    if (!mf_process_maxfwd_header(\"10\")) { sl_send_reply(\"483\", \"Too Many Hops\"); exit; }\n"
           "    if (is_method(\"PUBLISH|SUBSCRIBE\")) {\n"
           "        if (!t_newtran()) { sl_reply_error(); exit; }\n"
           "        if (is_method(\"PUBLISH\")) handle_publish(); else handle_subscribe();\n"
           "        t_release();\n"
           "        exit;\n"
           "    }\n"
           "    sl_send_reply(\"404\", \"Not Here\");\n"
           "}\n";
}

// kamailio in the foreground (-DD), so its pid is the main process, which
// ends its workers on SIGTERM.
bool startKamailio(test::PeerProcess& kamailio, uint16_t port) {
    const std::string& folder = kamailio.folder();
    std::filesystem::create_directories(folder + "/db");
    std::filesystem::create_directories(folder + "/run");
    std::ofstream(folder + "/db/version") << "id(int,auto) table_name(string) table_version(int) \n"
                                             "0:presentity:5\n1:active_watchers:12\n2:watchers:4\n3:xcap:4\n";
    std::ofstream(folder + "/kamailio.cfg") << config(folder, port);
    return kamailio.start(kKamailio, {"-DD", "-E", "-f", folder + "/kamailio.cfg", "-Y", folder + "/run", "-m",
                                      "32", "-M", "4"}) &&
           eventually([&] { return test::udpPortListed(port); }, 10s);
}

TEST(KamailioPresence, AWatchGoesOnAcrossARestartOfTheServer) {
    if (!test::PeerProcess::installed(kKamailio) || !std::filesystem::exists(kPresenceModule))
        GTEST_SKIP() << "kamailio or its presence modules are not installed";
    const uint16_t port = test::freeLoopbackPort();
    ASSERT_NE(port, 0);
    test::PeerProcess kamailio("velmora-kamailio-presence");
    ASSERT_FALSE(kamailio.folder().empty());
    ASSERT_TRUE(startKamailio(kamailio, port)) << kamailio.output();

    auto listener = std::make_shared<EventListener>();
    UserAgent ua(test::withTimers(test::loopbackConfig(), 40ms, 320ms));
    ua.setListener(listener);
    ASSERT_TRUE(ua.start());
    LineConfig line = test::lineTo("127.0.0.1:" + std::to_string(port));
    line.registerEnabled = false;
    const int lineId = ua.addLine(line);
    const int id = ua.subscribe(lineId, "bob", "presence", 600);
    ASSERT_GE(id, 1);
    auto& core = *ua.core();
    auto record = [&] {
        return core.loop.invoke([&]() -> std::optional<UserAgent::Impl::Subscription> {
            auto found = core.subscriptions.find(id);
            if (found == core.subscriptions.end()) return std::nullopt;
            return *found->second;
        });
    };
    ASSERT_TRUE(eventually([&] { return ua.subscriptionInfo(id) && ua.subscriptionInfo(id)->state == SubscriptionState::Active; },
                           kBound))
        << kamailio.output();
    ASSERT_EQ(ua.subscriptionInfo(id)->expires, 4);
    const std::string firstCallId = record()->callId;

    kamailio.stop();
    ASSERT_TRUE(startKamailio(kamailio, port)) << kamailio.output();

    // The next refresh finds nothing (481) and a new subscription takes over.
    ASSERT_TRUE(eventually(
        [&] {
            const auto now = record();
            return now && now->callId != firstCallId && now->notified;
        },
        kBound))
        << kamailio.output();
    EXPECT_EQ(ua.subscriptionInfo(id)->state, SubscriptionState::Active);
    listener->read([](EventListener& l) {
        for (const auto& state : l.states) EXPECT_NE(state.state, SubscriptionState::Terminated) << state.reason;
    });
    // And it is refreshed there as before.
    const uint32_t cseq = record()->cseq;
    ASSERT_TRUE(eventually([&] { return record() && record()->cseq > cseq; }, kBound));
    EXPECT_TRUE(ua.subscriptionInfo(id));
    ua.stop();
    kamailio.stop();
}

}  // namespace presence_server_peer_test
}  // namespace
}  // namespace qvsip
