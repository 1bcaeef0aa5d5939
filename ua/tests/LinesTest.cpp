// Lines and registration against a scripted registrar on loopback: refresh
// delays, granted expiry, digest answers, 423, failover, retry, removal and
// what reaches the log.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ScriptedRegistrar.h"
#include "foundation/Logger.h"
#include "sip/Digest.h"
#include "sip/DnsMessage.h"
#include "sip/tests/DnsScriptedServer.h"
#include "sip/tests/DnsTestMessages.h"
#include "sip/tests/TransportTestSupport.h"
#include "ua/UserAgent.h"
#include "ua/UserAgentImpl.h"

namespace qvsip {
namespace {
namespace lines_test {

using namespace std::chrono_literals;
using test::answer;
using test::RecordingListener;
using test::ScriptedRegistrar;
using Line = UserAgent::Impl::Line;

constexpr const char* kPassword = "s3cret-pw";
constexpr const char* kRealm = "velmora.test";
const std::string kInstance = "urn:uuid:00000000-0000-1000-8000-000a95a0e128";
const std::string kOtherInstance = "urn:uuid:00000000-0000-1000-8000-0000000000ff";

std::string challenge(const std::string& nonce) {
    return std::string("Digest realm=\"") + kRealm + "\", nonce=\"" + nonce + "\", qop=\"auth\", algorithm=MD5";
}

std::string header(const SipMessage& message, const char* name) { return message.header(name).value_or(""); }

// A started user agent and a scripted registrar; the line's domain is the
// registrar. Lines are added by each test.
class Registration : public ::testing::Test {
protected:
    void SetUp() override {
        ua_.setListener(listener_);
        ASSERT_TRUE(ua_.start());
    }

    int add(LineConfig line) { return ua_.addLine(line); }
    int add() { return add(test::lineTo(registrar_.hostPort())); }

    // A line whose resolved targets are set by hand, registered afterwards.
    int addWithTargets(const std::vector<uint16_t>& ports) {
        LineConfig config = test::lineTo(registrar_.hostPort());
        config.registerEnabled = false;
        const int id = ua_.addLine(config);
        test::onLine(ua_, id, [&](Line& line) {
            for (uint16_t port : ports) {
                SipTarget target;
                target.address = *SocketAddress::parse("127.0.0.1", port);
                line.targets.push_back(target);
            }
            return 0;
        });
        EXPECT_TRUE(ua_.registerLine(id));
        return id;
    }

    // One registration per row on one line: the registrar answers each
    // REGISTER with respond(row, request), then check(row, report, line id).
    template <typename Row, size_t N, typename Respond, typename Check>
    void registerPerRow(const Row (&rows)[N], LineConfig config, Respond respond, Check check) {
        std::mutex mutex;
        const Row* row = nullptr;
        registrar_.setScript([&](const SipMessage& request, int) {
            std::lock_guard lock(mutex);
            return std::vector<SipMessage>{respond(*row, request)};
        });
        config.registerEnabled = false;
        const int id = add(config);
        size_t reports = 0;
        for (const Row& c : rows) {
            SCOPED_TRACE(c.name);
            {
                std::lock_guard lock(mutex);
                row = &c;
            }
            ASSERT_TRUE(ua_.registerLine(id));
            check(c, listener_->waitFor(++reports), id);
        }
        registrar_.setScript(nullptr);
    }

    // Adds the line, waits for its registration, checks the armed refresh
    // delay, runs the refresh and waits for it; the line's id.
    int registerThenRefresh(LineConfig config, int64_t refreshDelayMs) {
        const int id = add(config);
        EXPECT_EQ(listener_->waitFor(1).state, RegistrationState::Registered);
        EXPECT_EQ(delay(id), refreshDelayMs);
        test::fireLineTimer(ua_, id);
        EXPECT_EQ(listener_->waitFor(2).state, RegistrationState::Registered);
        return id;
    }

    template <typename F>
    auto line(int id, F&& read) {
        return test::onLine(ua_, id, std::forward<F>(read));
    }
    int64_t delay(int id) { return test::armedDelayMs(ua_, id); }
    bool exists(int id) {
        auto& core = *ua_.core();
        return core.loop.invoke([&] { return core.findLine(id) != nullptr; });
    }

    ScriptedRegistrar registrar_;
    std::shared_ptr<RecordingListener> listener_ = std::make_shared<RecordingListener>();
    UserAgent ua_{test::loopbackConfig()};
};

// ---- granted expiry and refresh delay ----

struct GrantCase {
    const char* name;
    std::optional<std::string> expiresHeader;
    // The Contact list of the 2xx; "{ours}" stands for our Contact URI, "{port}" for its port.
    std::vector<std::string> contacts;
    RegistrationState state;
    int64_t delayMs;
    std::string reason;
    // Set on the 2xx's top Via: where the registrar saw us.
    std::vector<SipParam> seen = {};
};

const GrantCase kGrantCases[] = {
    {"3600 refreshes 30 s early", "3600", {"<{ours}>"}, RegistrationState::Registered, 3570000, "OK"},
    {"120 gives 90", "120", {"<{ours}>"}, RegistrationState::Registered, 90000, "OK"},
    {"61 gives 31", "61", {"<{ours}>"}, RegistrationState::Registered, 31000, "OK"},
    {"60 gives half", "60", {"<{ours}>"}, RegistrationState::Registered, 30000, "OK"},
    {"3 gives 1", "3", {"<{ours}>"}, RegistrationState::Registered, 1000, "OK"},
    {"1 gives 1", "1", {"<{ours}>"}, RegistrationState::Registered, 1000, "OK"},
    {"no Expires keeps ours", std::nullopt, {"<{ours}>"}, RegistrationState::Registered, 3570000, "OK"},
    {"negative Expires refused", "-5", {"<{ours}>"}, RegistrationState::Registered, 3570000, "OK"},
    {"Expires not a number", "soon", {"<{ours}>"}, RegistrationState::Registered, 3570000, "OK"},
    {"more than a day is a day", "100000", {"<{ours}>"}, RegistrationState::Registered, 86370000, "OK"},
    {"beyond 64 bits ignored", "99999999999999999999", {"<{ours}>"}, RegistrationState::Registered, 3570000,
     "OK"},
    {"Contact parameter beats header", "600", {"<{ours}>;expires=300"}, RegistrationState::Registered, 270000,
     "OK"},
    {"our Contact listed twice: the shorter", "600", {"<{ours}>;expires=100", "<{ours}>;expires=200"},
     RegistrationState::Registered, 70000, "OK"},
    {"other Contacts do not count", "600", {"<sip:bob@127.0.0.1:{port}>;expires=100", "<{ours}>"},
     RegistrationState::Registered, 570000, "OK"},
    {"another device on our port listed after ours", std::nullopt,
     {"<{ours}>;expires=20", "<sip:alice@127.0.0.2:{port}>;expires=3600"}, RegistrationState::Registered, 10000,
     "OK"},
    {"another device on our port listed before ours", "3600",
     {"<sip:alice@127.0.0.2:{port}>;expires=10", "<{ours}>;expires=300"}, RegistrationState::Registered, 270000,
     "OK"},
    {"our Contact over another transport is not ours", "600",
     {"<{ours}>;expires=300", "<{ours};transport=tcp>;expires=10"}, RegistrationState::Registered, 270000, "OK"},
    {"negative Contact parameter refused", "600", {"<{ours}>;expires=-1"}, RegistrationState::Registered,
     570000, "OK"},
    {"Contact parameter beyond a day", "600", {"<{ours}>;expires=90000"}, RegistrationState::Registered,
     86370000, "OK"},
    {"instance id matches another address", "600",
     {"<sip:alice@198.51.100.9:4000>;+sip.instance=\"<" + kInstance + ">\";expires=500",
      "<sip:alice@198.51.100.10:4000>;expires=100"},
     RegistrationState::Registered, 470000, "OK"},
    {"the Contact we sent beats our instance id", "600",
     {"<sip:alice@198.51.100.9:4000>;+sip.instance=\"<" + kInstance + ">\";expires=10", "<{ours}>;expires=300"},
     RegistrationState::Registered, 270000, "OK"},
    {"NAT rewrite without Expires: where the registrar saw us", std::nullopt,
     {"<sip:alice@192.0.2.8:5060>;expires=3600", "<sip:alice@192.0.2.7:40000>;expires=20"},
     RegistrationState::Registered, 10000, "OK", {{"received", "192.0.2.7"}, {"rport", "40000"}}},
    {"where the registrar saw us beats a shorter stranger", "600",
     {"<sip:alice@192.0.2.8:5060>;expires=10", "<sip:alice@192.0.2.7:40000>;expires=300"},
     RegistrationState::Registered, 270000, "OK", {{"received", "192.0.2.7"}, {"rport", "40000"}}},
    {"rport alone keeps our host", "600",
     {"<sip:alice@127.0.0.2:40000>;expires=10", "<sip:alice@127.0.0.1:40000>;expires=300"},
     RegistrationState::Registered, 270000, "OK", {{"rport", "40000"}}},
    {"zero granted is a failure", "0", {"<{ours}>"}, RegistrationState::Failed, 60000,
     "registrar granted 0 seconds"},
    {"zero in our Contact is a failure", "600", {"<{ours}>;expires=0"}, RegistrationState::Failed, 60000,
     "registrar granted 0 seconds"},
    {"zero of another device on our port is not ours", "600",
     {"<{ours}>;expires=300", "<sip:alice@127.0.0.2:{port}>;expires=0"}, RegistrationState::Registered, 270000,
     "OK"},
    {"the only Contact listed is ours", "600", {"<sip:bob@127.0.0.1:{port}>;expires=300"},
     RegistrationState::Registered, 270000, "OK"},
    {"our Contact rewritten to another host", "600", {"<sip:alice@192.0.2.50:{port}>;expires=300"},
     RegistrationState::Registered, 270000, "OK"},
    {"only others listed: the Expires header", "600",
     {"<sip:alice@192.0.2.51:4999>;expires=900", "<sip:alice@192.0.2.50:4999>;expires=300"},
     RegistrationState::Registered, 570000, "OK"},
    {"only other users listed: the Expires header", "600",
     {"<sip:bob@127.0.0.1:{port}>;expires=300", "<sip:carol@127.0.0.1:{port}>;expires=100"},
     RegistrationState::Registered, 570000, "OK"},
    {"only others listed, one without a parameter", "600",
     {"<sip:alice@192.0.2.51:4999>;expires=900", "<sip:alice@192.0.2.50:4999>"}, RegistrationState::Registered,
     570000, "OK"},
    {"only others listed, one naming its device", "600",
     {"<sip:alice@192.0.2.51:4999>;+sip.instance=\"<" + kOtherInstance + ">\";expires=10",
      "<sip:alice@192.0.2.50:4999>;expires=300"},
     RegistrationState::Registered, 570000, "OK"},
    {"the only Contact listed names another device", "600",
     {"<sip:alice@192.0.2.51:4999>;+sip.instance=\"<" + kOtherInstance + ">\";expires=10"},
     RegistrationState::Registered, 570000, "OK"},
    {"ours beside an expiring device that names itself", "600",
     {"<{ours}>;expires=300", "<sip:alice@192.0.2.60:5062>;+sip.instance=\"<" + kOtherInstance + ">\";expires=2"},
     RegistrationState::Registered, 270000, "OK"},
    {"ours beside an expiring device without instance id", "600",
     {"<{ours}>;expires=300", "<sip:alice@192.0.2.60:5062>;expires=2"}, RegistrationState::Registered, 270000,
     "OK"},
    {"ours rewritten beside an expiring device without instance id", "600",
     {"<sip:alice@192.0.2.50:{port}>;expires=300", "<sip:alice@192.0.2.60:5062>;expires=2"},
     RegistrationState::Registered, 570000, "OK"},
    {"our instance being removed beside our rewritten Contact", "600",
     {"<sip:alice@198.51.100.9:4000>;+sip.instance=\"<" + kInstance + ">\";expires=0",
      "<sip:alice@192.0.2.7:40000>;expires=300"},
     RegistrationState::Registered, 270000, "OK", {{"received", "192.0.2.7"}, {"rport", "40000"}}},
    {"our instance being removed beside our rewritten Contact with it", "600",
     {"<sip:alice@198.51.100.9:4000>;+sip.instance=\"<" + kInstance + ">\";expires=0",
      "<sip:alice@192.0.2.50:{port}>;+sip.instance=\"<" + kInstance + ">\";expires=300"},
     RegistrationState::Registered, 270000, "OK"},
    {"our instance being removed and no live binding of ours", "600",
     {"<sip:alice@198.51.100.9:4000>;+sip.instance=\"<" + kInstance + ">\";expires=0",
      "<sip:alice@192.0.2.60:5062>;expires=300"},
     RegistrationState::Failed, 60000, "registrar granted 0 seconds"},
    {"no Contact at all", "600", {}, RegistrationState::Registered, 570000, "OK"},
    {"no Contact and no Expires", std::nullopt, {}, RegistrationState::Registered, 3570000, "OK"},
    {"wildcard only", "600", {"*"}, RegistrationState::Registered, 570000, "OK"},
};

std::string fill(std::string text, const std::string& ours, const std::string& port) {
    for (auto [key, value] : {std::pair<std::string, std::string>{"{ours}", ours}, {"{port}", port}}) {
        for (size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
    }
    return text;
}

TEST_F(Registration, GrantedExpiryTable) {
    LineConfig config = test::lineTo(registrar_.hostPort());
    config.instanceId = kInstance;
    registerPerRow(
        kGrantCases, config,
        [](const GrantCase& c, const SipMessage& request) {
            SipMessage ok = answer(request, 200);
            if (!c.seen.empty()) {
                SipVia via = *ok.topVia();
                std::erase_if(via.params, [](const SipParam& p) { return p.name == "rport"; });
                via.params.insert(via.params.end(), c.seen.begin(), c.seen.end());
                ok.setHeader("Via", via.toString());
            }
            const auto ours = request.contacts().at(0).uri;
            for (const auto& contact : c.contacts)
                ok.addHeader("Contact", fill(contact, ours.toString(), std::to_string(ours.port)));
            if (c.expiresHeader) ok.addHeader("Expires", *c.expiresHeader);
            return ok;
        },
        [&](const GrantCase& c, const test::Report& report, int id) {
            EXPECT_EQ(report.lineId, id);
            EXPECT_EQ(report.state, c.state);
            EXPECT_EQ(report.status, 200);
            EXPECT_EQ(report.reason, c.reason);
            EXPECT_EQ(ua_.registrationState(id), c.state);
            EXPECT_EQ(delay(id), c.delayMs);
            EXPECT_NE(line(id, [](Line& l) { return l.refreshTimer; }), 0u);
        });
    EXPECT_EQ(listener_->count(), std::size(kGrantCases));
}

TEST_F(Registration, RequestHeadersInOrder) {
    registrar_.setScript([](const SipMessage& request, int) { return std::vector<SipMessage>{test::accept(request)}; });
    LineConfig config = test::lineTo(registrar_.hostPort());
    config.displayName = "Alice A";
    const int id = add(config);
    ASSERT_EQ(listener_->waitFor(1).state, RegistrationState::Registered);
    const SipMessage request = registrar_.requests().at(0);
    EXPECT_EQ(request.requestUri.toString(), "sip:" + registrar_.hostPort());
    std::vector<std::string> names;
    // The parser splits list headers into one entry per value.
    for (const auto& h : request.headers) {
        if (names.empty() || names.back() != h.name) names.push_back(h.name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"Via", "Max-Forwards", "From", "To", "Call-ID", "CSeq", "Contact",
                                               "Expires", "Allow", "Supported", "User-Agent", "Content-Length"}));
    const std::string aor = "sip:alice@" + registrar_.hostPort();
    const auto record = line(id, [](Line& l) { return std::make_pair(l.regCallId, l.regFromTag); });
    EXPECT_EQ(header(request, "From"), "\"Alice A\" <" + aor + ">;tag=" + record.second);
    EXPECT_EQ(header(request, "To"), "<" + aor + ">");
    EXPECT_EQ(request.callId(), record.first);
    EXPECT_EQ(record.first.size(), 24u);
    EXPECT_EQ(record.second.size(), 10u);
    EXPECT_EQ(header(request, "CSeq"), "1 REGISTER");
    EXPECT_EQ(header(request, "Expires"), "3600");
    EXPECT_EQ(request.headers("Allow"),
              (std::vector<std::string>{"INVITE", "ACK", "CANCEL", "BYE", "OPTIONS", "INFO", "NOTIFY", "PRACK",
                                        "UPDATE", "REFER", "SUBSCRIBE", "MESSAGE"}));
    EXPECT_EQ(request.headers("Supported"), (std::vector<std::string>{"100rel", "replaces", "timer"}));
    EXPECT_EQ(header(request, "User-Agent"), "Velmora Networks SIP SDK v5.0");
    const uint16_t port = ua_.localAddress(TransportKind::UDP).port();
    EXPECT_EQ(header(request, "Contact"), "<sip:alice@127.0.0.1:" + std::to_string(port) + ">");
    EXPECT_EQ(line(id, [](Line& l) { return l.registeredTarget.address.port(); }), registrar_.port());
}

// The registrar is reached through the outbound proxy, named in one Route.
TEST_F(Registration, OutboundProxyCarriesTheRoute) {
    registrar_.setScript([](const SipMessage& request, int) { return std::vector<SipMessage>{test::accept(request)}; });
    LineConfig config = test::lineTo("registrar.invalid");
    config.proxy = registrar_.hostPort();
    config.transport = TransportKind::UDP;
    add(config);
    ASSERT_EQ(listener_->waitFor(1).state, RegistrationState::Registered);
    const SipMessage request = registrar_.requests().at(0);
    EXPECT_EQ(request.requestUri.toString(), "sip:registrar.invalid");
    EXPECT_EQ(request.headers("Route"), (std::vector<std::string>{"<sip:" + registrar_.hostPort() + ";lr;transport=udp>"}));
    EXPECT_EQ(request.headers[2].name, "Route");
    EXPECT_EQ(header(request, "To"), "<sip:alice@registrar.invalid>");
}

TEST_F(Registration, RefreshKeepsCallIdAndTagAndCountsCSeq) {
    registrar_.setScript([](const SipMessage& request, int) {
        return std::vector<SipMessage>{answer(request, 200, {{"Contact", header(request, "Contact") + ";expires=120"}})};
    });
    registerThenRefresh(test::lineTo(registrar_.hostPort()), 90000);
    const auto requests = registrar_.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].callId(), requests[0].callId());
    EXPECT_EQ(requests[1].from()->params, requests[0].from()->params);
    EXPECT_EQ(header(requests[1], "CSeq"), "2 REGISTER");
    EXPECT_NE(header(requests[1], "Via"), header(requests[0], "Via"));
    EXPECT_EQ(header(requests[1], "Expires"), "3600");
}

// ---- digest ----

// A new nonce without stale=true after our answer refuses the credentials.
TEST_F(Registration, RealmChallengedAgainWithoutStaleFails) {
    registrar_.setScript([](const SipMessage& request, int index) {
        return std::vector<SipMessage>{
            answer(request, 401, {{"WWW-Authenticate", challenge("n" + std::to_string(index))}})};
    });
    const int id = add();
    const auto report = listener_->waitFor(1);
    EXPECT_EQ(report.state, RegistrationState::Failed);
    EXPECT_EQ(report.status, 401);
    const auto requests = registrar_.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_FALSE(requests[0].hasHeader("Authorization"));
    for (int i : {1}) {
        const auto auth = parseAuthParams(header(requests[i], "Authorization"), nullptr);
        EXPECT_EQ(auth.at("username"), "alice");
        EXPECT_EQ(auth.at("nonce"), "n" + std::to_string(i - 1));
        EXPECT_EQ(auth.at("nc"), "00000001");
        EXPECT_EQ(auth.at("uri"), "sip:" + registrar_.hostPort());
    }
    EXPECT_EQ(delay(id), 60000);
    EXPECT_EQ(listener_->count(), 1u);
}

TEST_F(Registration, AnsweredChallengeCarriesOnIntoRefreshes) {
    std::atomic<int> verified{0};
    registrar_.setScript([&](const SipMessage& request, int index) {
        if (index == 0) return std::vector<SipMessage>{answer(request, 401, {{"WWW-Authenticate", challenge("abc")}})};
        const bool ok = verifyDigestAuthorization(header(request, "Authorization"), "REGISTER", kPassword, kRealm,
                                                  "abc");
        if (!ok) return std::vector<SipMessage>{answer(request, 403)};
        ++verified;
        return std::vector<SipMessage>{test::accept(request)};
    });
    LineConfig config = test::lineTo(registrar_.hostPort());
    config.authUser = "alice-auth";
    registerThenRefresh(config, 3570000);
    EXPECT_EQ(verified, 2);
    const auto requests = registrar_.requests();
    ASSERT_EQ(requests.size(), 3u);
    const auto first = parseAuthParams(header(requests[1], "Authorization"), nullptr);
    const auto refresh = parseAuthParams(header(requests[2], "Authorization"), nullptr);
    EXPECT_EQ(first.at("username"), "alice-auth");
    EXPECT_EQ(first.at("nc"), "00000001");
    EXPECT_EQ(refresh.at("nc"), "00000002");
}

TEST_F(Registration, ProxyChallengeIsAnsweredInProxyAuthorization) {
    registrar_.setScript([](const SipMessage& request, int index) {
        if (index == 0)
            return std::vector<SipMessage>{answer(request, 407, {{"Proxy-Authenticate", challenge("p1")}})};
        return std::vector<SipMessage>{test::accept(request)};
    });
    add();
    ASSERT_EQ(listener_->waitFor(1).state, RegistrationState::Registered);
    const auto requests = registrar_.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_FALSE(requests[1].hasHeader("Authorization"));
    EXPECT_TRUE(verifyDigestAuthorization(header(requests[1], "Proxy-Authorization"), "REGISTER", kPassword, kRealm,
                                          "p1"));
}

TEST_F(Registration, ChallengeWithoutUsableDigestFails) {
    registrar_.setScript([](const SipMessage& request, int) {
        return std::vector<SipMessage>{answer(request, 401, {{"WWW-Authenticate", "Basic realm=\"x\""}})};
    });
    add();
    const auto report = listener_->waitFor(1);
    EXPECT_EQ(report.state, RegistrationState::Failed);
    EXPECT_EQ(report.status, 401);
    EXPECT_EQ(registrar_.count(), 1u);
}

// The password reaches neither the log nor the wire, whatever the level.
TEST_F(Registration, PasswordNeverLogged) {
    std::mutex mutex;
    std::vector<std::string> lines;
    auto& log = Logger::instance();
    const LogLevel oldLevel = log.level();
    log.setLevel(LogLevel::Trace);
    log.setEchoToStderr(false);
    log.setCallback([&](LogLevel, const std::string& component, const std::string& text) {
        std::lock_guard lock(mutex);
        lines.push_back(component + " " + text);
    });
    registrar_.setScript([](const SipMessage& request, int index) {
        if (index == 0) return std::vector<SipMessage>{answer(request, 401, {{"WWW-Authenticate", challenge("abc")}})};
        return std::vector<SipMessage>{test::accept(request)};
    });
    const int id = add();
    const auto registered = listener_->waitFor(1);
    test::fireLineTimer(ua_, id);
    const auto refreshed = listener_->waitFor(2);
    ua_.unregisterLine(id);
    const auto unregistered = listener_->waitFor(3);
    log.setCallback({});
    log.setLevel(oldLevel);
    log.setEchoToStderr(true);

    EXPECT_EQ(registered.state, RegistrationState::Registered);
    EXPECT_EQ(refreshed.state, RegistrationState::Registered);
    EXPECT_EQ(unregistered.state, RegistrationState::Unregistered);
    std::lock_guard lock(mutex);
    bool sawAuthorization = false;
    for (const auto& text : lines) {
        EXPECT_EQ(text.find(kPassword), std::string::npos) << text;
        sawAuthorization |= text.find("Authorization: Digest") != std::string::npos;
    }
    // The whole messages were logged, so the check above saw the answers.
    EXPECT_TRUE(sawAuthorization);
    for (const auto& request : registrar_.requests()) EXPECT_EQ(request.toString().find(kPassword), std::string::npos);
}

// ---- 423 ----

TEST_F(Registration, MinExpiresIsKeptForEveryRefresh) {
    registrar_.setScript([](const SipMessage& request, int) {
        if (header(request, "Expires") != "1800")
            return std::vector<SipMessage>{answer(request, 423, {{"Min-Expires", "1800"}})};
        return std::vector<SipMessage>{test::accept(request)};
    });
    const int id = registerThenRefresh(test::lineTo(registrar_.hostPort()), 1770000);
    const auto requests = registrar_.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(header(requests[0], "Expires"), "3600");
    EXPECT_EQ(header(requests[1], "Expires"), "1800");
    EXPECT_EQ(header(requests[2], "Expires"), "1800");
    EXPECT_EQ(line(id, [](Line& l) { return l.config.expires; }), 1800);
}

struct IntervalCase {
    const char* name;
    std::optional<std::string> minExpires;
    size_t requests;
};

const IntervalCase kIntervalCases[] = {
    {"missing", std::nullopt, 1},
    {"not a number", "later", 1},
    {"zero", "0", 1},
    {"negative", "-60", 1},
    {"beyond a day", "86401", 1},
    // Three retries, then the fourth 423 ends it.
    {"always too brief", "7200", 4},
};

TEST_F(Registration, IntervalTooBriefFailures) {
    for (const auto& c : kIntervalCases) {
        SCOPED_TRACE(c.name);
        ScriptedRegistrar registrar([&](const SipMessage& request, int) {
            std::vector<std::pair<std::string, std::string>> headers;
            if (c.minExpires) headers.emplace_back("Min-Expires", *c.minExpires);
            return std::vector<SipMessage>{answer(request, 423, headers)};
        });
        const size_t before = listener_->count();
        const int id = add(test::lineTo(registrar.hostPort()));
        const auto report = listener_->waitFor(before + 1);
        EXPECT_EQ(report.lineId, id);
        EXPECT_EQ(report.state, RegistrationState::Failed);
        EXPECT_EQ(report.status, 423);
        EXPECT_EQ(registrar.count(), c.requests);
        EXPECT_EQ(delay(id), 60000);
        ua_.removeLine(id);
    }
}

// ---- failover, failure and retry ----

TEST_F(Registration, SilentFirstTargetFailsOverWithNextCSeqAndNewBranch) {
    test::LogCapture log("UA", LogLevel::Info);
    ScriptedRegistrar silent;
    registrar_.setScript([](const SipMessage& request, int) { return std::vector<SipMessage>{test::accept(request)}; });
    const int id = addWithTargets({silent.port(), registrar_.port()});
    ASSERT_EQ(listener_->waitFor(1, 15s).state, RegistrationState::Registered);
    ASSERT_GE(silent.count(), 1u);
    ASSERT_EQ(registrar_.count(), 1u);
    const SipMessage first = silent.requests()[0];
    const SipMessage second = registrar_.requests()[0];
    EXPECT_EQ(second.cseq()->number, first.cseq()->number + 1);
    EXPECT_NE(first.topVia()->params, second.topVia()->params);
    EXPECT_EQ(second.callId(), first.callId());
    EXPECT_TRUE(log.has(LogLevel::Info, "line " + std::to_string(id) + ": trying next server UDP:127.0.0.1:" +
                                            std::to_string(registrar_.port())));
    EXPECT_EQ(line(id, [](Line& l) { return l.targetIndex; }), 1u);
}

// What the REGISTER learnt is there for the core's other requests: the
// silent and the busy registrar held back, the one that answered not.
TEST_F(Registration, FailedRegistrarsAreHeldBackForOtherRequests) {
    ScriptedRegistrar silent;
    ScriptedRegistrar busy([](const SipMessage& request, int) {
        return std::vector<SipMessage>{answer(request, 503, {{"Retry-After", "900"}})};
    });
    registrar_.setScript([](const SipMessage& request, int) { return std::vector<SipMessage>{test::accept(request)}; });
    addWithTargets({silent.port(), busy.port(), registrar_.port()});
    ASSERT_EQ(listener_->waitFor(1, 15s).state, RegistrationState::Registered);
    auto heldFor = [&](uint16_t port, std::chrono::seconds later) {
        SipTarget target;
        target.address = *SocketAddress::parse("127.0.0.1", port);
        return ua_.core()->loop.invoke(
            [&] { return ua_.core()->serverHoldOff.held(target, std::chrono::steady_clock::now() + later); });
    };
    EXPECT_TRUE(heldFor(silent.port(), 0s));
    EXPECT_FALSE(heldFor(silent.port(), ServerHoldOff::kDefaultHoldOff));
    EXPECT_TRUE(heldFor(busy.port(), ServerHoldOff::kDefaultHoldOff));
    EXPECT_FALSE(heldFor(busy.port(), 900s));
    EXPECT_FALSE(heldFor(registrar_.port(), 0s));
}

TEST_F(Registration, ServiceUnavailableFailsOverAtOnce) {
    ScriptedRegistrar busy([](const SipMessage& request, int) { return std::vector<SipMessage>{answer(request, 503)}; });
    registrar_.setScript([](const SipMessage& request, int) { return std::vector<SipMessage>{test::accept(request)}; });
    addWithTargets({busy.port(), registrar_.port()});
    ASSERT_EQ(listener_->waitFor(1).state, RegistrationState::Registered);
    EXPECT_EQ(busy.count(), 1u);
    EXPECT_EQ(listener_->count(), 1u);
}

TEST_F(Registration, AllSilentFailsThenRetryResolvesAgain) {
    ScriptedRegistrar silent;
    registrar_.setScript([](const SipMessage& request, int) { return std::vector<SipMessage>{test::accept(request)}; });
    const int id = addWithTargets({silent.port()});
    const auto report = listener_->waitFor(1, 15s);
    EXPECT_EQ(report.state, RegistrationState::Failed);
    EXPECT_EQ(report.status, 408);
    EXPECT_EQ(report.reason, "Request Timeout");
    EXPECT_EQ(delay(id), 30000);
    EXPECT_TRUE(line(id, [](Line& l) { return l.targets.empty(); }));

    // The retry finds the registrar from the domain, not the old list.
    test::fireLineTimer(ua_, id);
    ASSERT_EQ(listener_->waitFor(2).state, RegistrationState::Registered);
    EXPECT_EQ(registrar_.count(), 1u);
    const auto targets = line(id, [](Line& l) { return l.targets; });
    ASSERT_EQ(targets.size(), 1u);
    EXPECT_EQ(targets[0].address.port(), registrar_.port());
}

struct RetryCase {
    const char* name;
    int status;
    std::optional<std::string> retryAfter;
    int64_t delayMs;
};

const RetryCase kRetryCases[] = {
    {"503 default", 503, std::nullopt, 30000},
    {"503 longer", 503, "120", 120000},
    {"503 with comment and parameter", 503, "120 (maintenance);duration=60", 120000},
    {"503 shorter keeps the default", 503, "5", 30000},
    {"503 capped at an hour", 503, "99999", 3600000},
    {"503 negative ignored", 503, "-30", 30000},
    {"503 not a number ignored", 503, "soon", 30000},
    {"500 default", 500, std::nullopt, 60000},
    {"500 longer", 500, "300", 300000},
    {"480 shorter keeps the default", 480, "10", 60000},
};

TEST_F(Registration, RetryAfterLengthensTheRetry) {
    registerPerRow(
        kRetryCases, test::lineTo(registrar_.hostPort()),
        [](const RetryCase& c, const SipMessage& request) {
            std::vector<std::pair<std::string, std::string>> headers;
            if (c.retryAfter) headers.emplace_back("Retry-After", *c.retryAfter);
            return answer(request, c.status, headers);
        },
        [&](const RetryCase& c, const test::Report& report, int id) {
            EXPECT_EQ(report.state, RegistrationState::Failed);
            EXPECT_EQ(report.status, c.status);
            EXPECT_EQ(delay(id), c.delayMs);
        });
}

TEST_F(Registration, UnresolvableRegistrarFails) {
    // An IPv6 registrar cannot be reached from IPv4 sockets: nothing resolves.
    const int id = add(test::lineTo("[::1]:5060"));
    const auto report = listener_->waitFor(1);
    EXPECT_EQ(report.state, RegistrationState::Failed);
    EXPECT_EQ(report.status, 503);
    EXPECT_EQ(report.reason, "cannot resolve registrar");
    EXPECT_EQ(delay(id), 60000);
    EXPECT_FALSE(line(id, [](Line& l) { return l.resolving; }));
}

// A refresh whose registrar no longer resolves while the binding runs: the
// line stays registered and tries again halfway through the time left.
TEST_F(Registration, UnresolvableRegistrarAtARefreshKeepsTheRunningBinding) {
    registrar_.setScript([](const SipMessage& request, int) { return std::vector<SipMessage>{test::accept(request)}; });
    const int id = add();
    ASSERT_EQ(listener_->waitFor(1).state, RegistrationState::Registered);
    line(id, [](Line& l) {
        l.config.domain = "[::1]:5060";
        l.targets.clear();
        return 0;
    });
    test::fireLineTimer(ua_, id);
    // The resolution runs off the loop; its failure arms the next try.
    for (int wait = 0; wait < 2000 && delay(id) == 0; ++wait) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(delay(id), 1800000);
    EXPECT_EQ(ua_.registrationState(id), RegistrationState::Registered);
    EXPECT_EQ(listener_->count(), 1u);
}

// A refresh answered 503 while the binding runs: the registrar's Retry-After
// is honoured, but a short one does not turn the retries into a REGISTER
// every second for the rest of the binding.
TEST_F(Registration, ARetryAfterToARefreshWhileTheBindingRunsWaitsAtLeastFiveSeconds) {
    const std::pair<const char*, int64_t> cases[] = {{"0", 5000}, {"1", 5000}, {"10", 10000}};
    std::mutex mutex;
    std::string retryAfter;
    registrar_.setScript([&](const SipMessage& request, int) {
        std::lock_guard lock(mutex);
        if (retryAfter.empty()) return std::vector<SipMessage>{test::accept(request)};
        return std::vector<SipMessage>{answer(request, 503, {{"Retry-After", retryAfter}})};
    });
    const int id = add();
    ASSERT_EQ(listener_->waitFor(1).state, RegistrationState::Registered);
    for (const auto& [asked, delayMs] : cases) {
        SCOPED_TRACE(asked);
        const size_t sent = registrar_.count();
        {
            std::lock_guard lock(mutex);
            retryAfter = asked;
        }
        test::fireLineTimer(ua_, id);
        ASSERT_TRUE(registrar_.waitForRequests(sent + 1));
        for (int wait = 0; wait < 2000 && delay(id) == 0; ++wait) std::this_thread::sleep_for(5ms);
        EXPECT_EQ(delay(id), delayMs);
        EXPECT_EQ(ua_.registrationState(id), RegistrationState::Registered);
    }
    EXPECT_EQ(listener_->count(), 1u);
    registrar_.setScript(nullptr);
}

// A binding of 2 s whose refresh (after 1 s) gets no answer: its end is
// reported when it comes, while the refresh's transaction still runs (it
// times out after 64 x T1), not only when that transaction gives up.
TEST_F(Registration, ABindingThatRunsOutUnderASilentRefreshIsReportedAtItsEnd) {
    // Each report with the retry armed when it came; reports come on the loop.
    struct Armed : RecordingListener {
        UserAgent::Impl* core = nullptr;
        std::vector<int64_t> delays;
        void onRegistrationState(int lineId, RegistrationState state, int status, const std::string& reason) override {
            const UserAgent::Impl::Line* line = core->findLine(lineId);
            delays.push_back(line ? line->refreshDelayMs : -1);
            RecordingListener::onRegistrationState(lineId, state, status, reason);
        }
    };
    auto armed = std::make_shared<Armed>();
    armed->core = ua_.core().get();
    ua_.setListener(armed);
    registrar_.setScript([](const SipMessage& request, int index) {
        if (index == 0) return std::vector<SipMessage>{test::accept(request)};
        return std::vector<SipMessage>{};
    });
    const int id = add(test::lineTo(registrar_.hostPort(), 2));
    ASSERT_EQ(armed->waitFor(1).state, RegistrationState::Registered);
    const auto ended = armed->waitFor(2);
    EXPECT_EQ(ended.state, RegistrationState::Failed);
    EXPECT_EQ(ended.status, 408);
    ASSERT_TRUE(registrar_.waitForRequests(2));
    // No retry was armed yet: the refresh was still under way.
    EXPECT_EQ(ua_.core()->loop.invoke([&] { return armed->delays.at(1); }), 0);
    EXPECT_EQ(ua_.registrationState(id), RegistrationState::Failed);
}

TEST_F(Registration, FailedUnregisterIsNotRetried) {
    registrar_.setScript([](const SipMessage& request, int) { return std::vector<SipMessage>{answer(request, 403)}; });
    const int id = add();
    ASSERT_EQ(listener_->waitFor(1).state, RegistrationState::Failed);
    EXPECT_EQ(delay(id), 60000);
    // An un-REGISTER that fails is never retried.
    ua_.unregisterLine(id);
    ASSERT_EQ(listener_->waitFor(2).state, RegistrationState::Failed);
    EXPECT_EQ(line(id, [](Line& l) { return l.refreshTimer; }), 0u);
}

// ---- un-register and removal ----

TEST_F(Registration, UnregisterEndsTheRefresh) {
    registrar_.setScript([](const SipMessage& request, int) { return std::vector<SipMessage>{test::accept(request)}; });
    const int id = add();
    ASSERT_EQ(listener_->waitFor(1).state, RegistrationState::Registered);
    ASSERT_TRUE(ua_.unregisterLine(id));
    const auto report = listener_->waitFor(2);
    EXPECT_EQ(report.state, RegistrationState::Unregistered);
    EXPECT_EQ(report.status, 200);
    EXPECT_EQ(header(registrar_.requests().at(1), "Expires"), "0");
    EXPECT_EQ(line(id, [](Line& l) { return l.refreshTimer; }), 0u);
    EXPECT_TRUE(line(id, [](Line& l) { return l.config.registerEnabled; }));
}

TEST_F(Registration, RemovingARegisteredLineUnregistersWhateverTheAnswer) {
    for (int status : {200, 500}) {
        SCOPED_TRACE(status);
        ScriptedRegistrar registrar([status](const SipMessage& request, int index) {
            if (index == 0) return std::vector<SipMessage>{test::accept(request)};
            return std::vector<SipMessage>{answer(request, status)};
        });
        const size_t before = listener_->count();
        const int id = add(test::lineTo(registrar.hostPort()));
        ASSERT_EQ(listener_->waitFor(before + 1).state, RegistrationState::Registered);
        ASSERT_TRUE(ua_.removeLine(id));
        const auto report = listener_->waitFor(before + 2);
        EXPECT_EQ(report.state, status == 200 ? RegistrationState::Unregistered : RegistrationState::Failed);
        EXPECT_FALSE(exists(id));
        ASSERT_EQ(registrar.count(), 2u);
        EXPECT_EQ(header(registrar.requests()[1], "Expires"), "0");
    }
    EXPECT_TRUE(ua_.lines().empty());
}

TEST_F(Registration, RemovingAFailedLineErasesItAtOnce) {
    registrar_.setScript([](const SipMessage& request, int) { return std::vector<SipMessage>{answer(request, 403)}; });
    const int id = add();
    ASSERT_EQ(listener_->waitFor(1).state, RegistrationState::Failed);
    ASSERT_TRUE(ua_.removeLine(id));
    EXPECT_FALSE(exists(id));
    EXPECT_FALSE(ua_.removeLine(id));
    EXPECT_EQ(registrar_.count(), 1u);
    EXPECT_EQ(ua_.registrationState(id), RegistrationState::Unregistered);
}

// A line removed while its refresh is under way goes at once; the timer that
// watched its binding's end goes with it instead of waiting out the grant.
TEST_F(Registration, RemovingALineDuringItsRefreshLeavesNoTimerOfItsBinding) {
    registrar_.setScript([](const SipMessage& request, int index) {
        if (index == 0) return std::vector<SipMessage>{test::accept(request)};
        return std::vector<SipMessage>{};
    });
    const int id = add();
    ASSERT_EQ(listener_->waitFor(1).state, RegistrationState::Registered);
    const uint64_t bindingTimer = line(id, [](Line& l) { return l.bindingTimer; });
    ASSERT_NE(bindingTimer, 0u);
    test::fireLineTimer(ua_, id);
    ASSERT_TRUE(registrar_.waitForRequests(2));
    ASSERT_EQ(ua_.registrationState(id), RegistrationState::Registering);
    ASSERT_TRUE(ua_.removeLine(id));
    EXPECT_FALSE(exists(id));
    auto& core = *ua_.core();
    EXPECT_FALSE(core.loop.invoke([&] { return core.loop.cancel(bindingTimer); }));
}

// A REGISTER replaced by a later one reports nothing when it ends.
TEST_F(Registration, ReplacedRegisterReportsNothing) {
    registrar_.setScript([](const SipMessage& request, int index) {
        if (index == 0) return std::vector<SipMessage>{};
        return std::vector<SipMessage>{test::accept(request)};
    });
    const int id = add();
    ASSERT_TRUE(registrar_.waitForRequests(1));
    ASSERT_TRUE(ua_.unregisterLine(id));
    ASSERT_EQ(listener_->waitFor(1).state, RegistrationState::Unregistered);
    // The first REGISTER's transaction times out after 64 x T1 = 1.92 s.
    EXPECT_FALSE(test::waitUntil([&] { return listener_->count() > 1; }, 3000ms));
    EXPECT_EQ(ua_.registrationState(id), RegistrationState::Unregistered);
}

// ---- entry points ----

TEST(LineEntryPoints, RefusedWhenStoppedOrWithoutDomain) {
    UserAgent ua(test::loopbackConfig());
    const int id = ua.addLine(test::lineTo("127.0.0.1:5999"));
    EXPECT_EQ(id, 1);
    EXPECT_FALSE(ua.registerLine(id));
    EXPECT_FALSE(ua.unregisterLine(id));
    EXPECT_FALSE(ua.registerLine(99));
    EXPECT_FALSE(ua.unregisterLine(99));
    EXPECT_FALSE(ua.removeLine(99));
    EXPECT_EQ(ua.registrationState(id), RegistrationState::Unregistered);
    EXPECT_EQ(ua.registrationState(99), RegistrationState::Unregistered);
    ASSERT_TRUE(ua.start());
    LineConfig local = test::lineTo("");
    const int noDomain = ua.addLine(local);
    EXPECT_EQ(noDomain, 2);
    EXPECT_FALSE(ua.registerLine(noDomain));
    EXPECT_EQ(ua.registrationState(noDomain), RegistrationState::Unregistered);
    EXPECT_TRUE(ua.removeLine(noDomain));
    ua.stop();
}

// A user agent not yet started, its listener and a registrar that accepts
// every REGISTER.
class StoppedAgent : public ::testing::Test {
protected:
    void SetUp() override { ua_.setListener(listener_); }

    ScriptedRegistrar registrar_{[](const SipMessage& request, int) {
        return std::vector<SipMessage>{test::accept(request)};
    }};
    std::shared_ptr<RecordingListener> listener_ = std::make_shared<RecordingListener>();
    UserAgent ua_{test::loopbackConfig()};
};

TEST_F(StoppedAgent, LineAddedBeforeStartRegistersOnStart) {
    const int id = ua_.addLine(test::lineTo(registrar_.hostPort()));
    LineConfig quiet = test::lineTo(registrar_.hostPort());
    quiet.registerEnabled = false;
    ua_.addLine(quiet);
    EXPECT_EQ(registrar_.count(), 0u);
    ASSERT_TRUE(ua_.start());
    const auto report = listener_->waitFor(1);
    EXPECT_EQ(report.lineId, id);
    EXPECT_EQ(report.state, RegistrationState::Registered);
    EXPECT_FALSE(registrar_.waitForRequests(2, 200ms));
}

// ---- a new run ----

TEST_F(StoppedAgent, RegistersAgainAfterAStop) {
    ASSERT_TRUE(ua_.start());
    const int id = ua_.addLine(test::lineTo(registrar_.hostPort()));
    ASSERT_EQ(listener_->waitFor(1).state, RegistrationState::Registered);
    ua_.stop();
    EXPECT_EQ(test::onLine(ua_, id, [](Line& l) { return l.refreshTimer; }), 0u);
    ASSERT_TRUE(ua_.start());
    ASSERT_EQ(listener_->waitFor(2).state, RegistrationState::Registered);
    const auto requests = registrar_.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(header(requests[1], "CSeq"), "2 REGISTER");
    EXPECT_EQ(requests[1].callId(), requests[0].callId());
    EXPECT_EQ(test::armedDelayMs(ua_, id), 3570000);
}

// A new run's REGISTER failing for a passing reason: the binding of the last
// run (its Contact on a transport that has gone, its end no longer watched)
// does not keep the line registered.
TEST_F(StoppedAgent, AFailedRegisterOfANewRunIsNotKeptByTheLastRunsBinding) {
    ASSERT_TRUE(ua_.start());
    const int id = ua_.addLine(test::lineTo(registrar_.hostPort()));
    ASSERT_EQ(listener_->waitFor(1).state, RegistrationState::Registered);
    ua_.stop();
    registrar_.setScript([](const SipMessage& request, int) { return std::vector<SipMessage>{answer(request, 500)}; });
    ASSERT_TRUE(ua_.start());
    const auto report = listener_->waitFor(2);
    EXPECT_EQ(report.state, RegistrationState::Failed);
    EXPECT_EQ(report.status, 500);
    EXPECT_EQ(ua_.registrationState(id), RegistrationState::Failed);
    EXPECT_EQ(test::armedDelayMs(ua_, id), 60000);
}

// A line removed while its un-REGISTER was under way stays removed when the
// user agent stops before the answer.
TEST_F(StoppedAgent, RemovalCutShortByAStopStaysRemoved) {
    registrar_.setScript([](const SipMessage& request, int index) {
        if (index == 0) return std::vector<SipMessage>{test::accept(request)};
        return std::vector<SipMessage>{};
    });
    ASSERT_TRUE(ua_.start());
    const int id = ua_.addLine(test::lineTo(registrar_.hostPort()));
    ASSERT_EQ(listener_->waitFor(1).state, RegistrationState::Registered);
    ASSERT_TRUE(ua_.removeLine(id));
    ASSERT_TRUE(registrar_.waitForRequests(2));
    ua_.stop();
    EXPECT_TRUE(ua_.lines().empty());
    ASSERT_TRUE(ua_.start());
    EXPECT_FALSE(registrar_.waitForRequests(3, 300ms));
    EXPECT_EQ(listener_->count(), 1u);
}

// A registrar resolution that ends after a stop answers for the old run: the
// next run resolves again and registers where that resolution points.
TEST(LineRun, ResolutionOfTheLastRunIsDropped) {
    ScriptedRegistrar current([](const SipMessage& request, int) { return std::vector<SipMessage>{test::accept(request)}; });
    ScriptedRegistrar stale([](const SipMessage& request, int) { return std::vector<SipMessage>{test::accept(request)}; });
    std::mutex mutex;
    std::condition_variable changed;
    int srvQueries = 0;
    bool released = false;
    dnstest::ScriptedDnsServer dns([&](const std::vector<uint8_t>& query) {
        uint16_t type = 0;
        const std::string name = dnstest::queryName(query.data(), query.size(), &type);
        dnstest::Wire answer;
        if (type != kDnsTypeSrv) {
            answer.header(dnstest::queryId(query.data()), 0x8183, 1, 0, 0, 0).question(name, type);
            return std::vector<dnstest::Datagram>{{answer.bytes}};
        }
        uint16_t port = current.port();
        {
            std::unique_lock lock(mutex);
            if (++srvQueries == 1) {
                changed.notify_all();
                // Held until the user agent has stopped; bounded.
                changed.wait_for(lock, 10s, [&] { return released; });
                port = stale.port();
            }
        }
        answer.header(dnstest::queryId(query.data()), 0x8180, 1, 1, 0, 0).question(name, type);
        answer.srv(name, 60, 0, 0, port, "127.0.0.1");
        return std::vector<dnstest::Datagram>{{answer.bytes}};
    });
    ASSERT_TRUE(dns.ready());
    auto release = [&] {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    };

    UserAgentConfig config = test::loopbackConfig();
    config.useDns = true;
    config.dnsServers = {"127.0.0.1:" + std::to_string(dns.address().port())};
    auto listener = std::make_shared<RecordingListener>();
    UserAgent ua(std::move(config));
    ua.setListener(listener);
    ASSERT_TRUE(ua.start());
    ua.addLine(test::lineTo("registrar.test"));
    {
        std::unique_lock lock(mutex);
        if (!changed.wait_for(lock, 10s, [&] { return srvQueries >= 1; })) {
            lock.unlock();
            release();
            FAIL() << "no SRV query";
        }
    }

    // The stop waits for the resolution job; the job ends only once the loop
    // has stopped, so its completion waits in the stopped loop.
    std::thread stopper([&] { ua.stop(); });
    auto& core = *ua.core();
    const bool stopped = test::waitUntil([&] {
        try {
            return core.loop.invoke([] { return std::this_thread::get_id(); }) == std::this_thread::get_id();
        } catch (const std::future_error&) {
            return false;
        }
    }, 10s);
    release();
    stopper.join();
    ASSERT_TRUE(stopped);
    core.dns->clearCache();

    ASSERT_TRUE(ua.start());
    const auto report = listener->waitFor(1);
    EXPECT_EQ(report.state, RegistrationState::Registered);
    EXPECT_EQ(current.count(), 1u);
    EXPECT_FALSE(stale.waitForRequests(1, 300ms));
    EXPECT_EQ(listener->count(), 1u);
    ua.stop();
}

}  // namespace lines_test
}  // namespace
}  // namespace qvsip
