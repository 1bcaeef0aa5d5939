// The foundation as the user agent, call control and the engine call it: each
// call written with the argument and result types those layers use, plus the
// behaviour they rely on that the per-component tests leave out.

#include "foundation/EventLoop.h"
#include "foundation/Logger.h"
#include "foundation/NameAddr.h"
#include "foundation/NetworkInterface.h"
#include "foundation/Platform.h"
#include "foundation/Random.h"
#include "foundation/SipCSeq.h"
#include "foundation/SipMessage.h"
#include "foundation/SipParam.h"
#include "foundation/SipUri.h"
#include "foundation/SocketAddress.h"
#include "foundation/TaskPool.h"
#include "foundation/TextUtil.h"
#include "foundation/ThreadId.h"
#include "foundation/UdpSocket.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace qvsip {
namespace {
namespace upper_layer_calls_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Result types the callers store the answers in.
static_assert(std::is_same_v<decltype(std::declval<EventLoop&>().schedule(std::chrono::milliseconds(1), std::function<void()>())),
                             std::uint64_t>);
static_assert(std::is_same_v<decltype(std::declval<EventLoop&>().cancel(std::uint64_t{})), bool>);
static_assert(std::is_same_v<decltype(std::declval<const SipMessage&>().headers(std::string_view())),
                             std::vector<std::string>>);
static_assert(std::is_same_v<decltype(std::declval<const SipMessage&>().header(std::string_view())),
                             std::optional<std::string>>);
static_assert(std::is_convertible_v<decltype(std::declval<const SipMessage&>().expires()), std::optional<int>>);
static_assert(std::is_convertible_v<decltype(std::declval<const SipMessage&>().maxForwards()), std::optional<int>>);
static_assert(std::is_same_v<decltype(defaultReasonPhrase(200)), const char*>);
static_assert(std::is_same_v<decltype(trim(std::string_view())), std::string_view>);
static_assert(std::is_same_v<decltype(split(std::string_view(), ',')), std::vector<std::string_view>>);
static_assert(std::is_same_v<decltype(random32()), std::uint32_t>);
static_assert(std::is_same_v<decltype(SipCSeq::number), std::uint32_t>);
static_assert(std::is_same_v<decltype(SipUri::port), std::uint16_t>);
static_assert(static_cast<int>(LogLevel::Trace) == 0 && static_cast<int>(LogLevel::None) == 5);

TEST(UpperLayerCalls, EventLoopLifecycleAsTheCoreDrivesIt) {
    EventLoop loop("qvsip-ua");
    EXPECT_FALSE(loop.isLoopThread()); // not running
    loop.start();
    loop.start(); // a second start while running does nothing
    EXPECT_FALSE(loop.isLoopThread());
    EXPECT_TRUE(loop.invoke([&] { return loop.isLoopThread(); }));

    std::promise<void> fired;
    std::uint64_t timer = loop.schedule(std::chrono::milliseconds(0), [&] { fired.set_value(); });
    EXPECT_NE(timer, 0u);
    ASSERT_EQ(fired.get_future().wait_for(10s), std::future_status::ready);
    // Callers keep the id until the timer fired; cancelling it afterwards has no effect.
    EXPECT_FALSE(loop.invoke([&] { return loop.cancel(timer); }));

    loop.stop();
    loop.stop(); // nothing when not running
    EXPECT_FALSE(loop.isLoopThread());
}

TEST(UpperLayerCalls, InvokeOnAStoppedLoopRunsInlineAndReturnsTheValue) {
    EventLoop loop("qvsip-ua");
    loop.start();
    loop.stop();
    const auto caller = std::this_thread::get_id();
    EXPECT_EQ(loop.invoke([] { return std::this_thread::get_id(); }), caller);
    EXPECT_EQ(loop.invoke([] { return std::string("inline"); }), "inline");
}

TEST(UpperLayerCalls, TaskPoolTakesASizeAndRunsJobs) {
    const std::size_t workers = 2;
    TaskPool pool(workers);
    std::promise<int> done;
    pool.post([&] { done.set_value(42); });
    auto result = done.get_future();
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(result.get(), 42);
}

class UpperLayerLogFile : public ::testing::Test {
protected:
    void SetUp() override {
        Logger::instance().setEchoToStderr(false);
        folder_ = fs::temp_directory_path() / ("velmora-upper-" + std::to_string(currentThreadId()));
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }
    void TearDown() override {
        Logger& logger = Logger::instance();
        logger.openFile(L"");
        logger.setLevel(LogLevel::Info);
        logger.setEchoToStderr(true);
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }
    fs::path folder_;
};

// The engine converts the UTF-8 path it is given to UTF-16; a user folder with
// letters outside ASCII must still reach the same file.
TEST_F(UpperLayerLogFile, WidePathOutsideAsciiWithMissingFoldersIsCreated) {
    Logger& logger = Logger::instance();
    const std::wstring wide = folder_.wstring() + L"/J\u00f6rg \u65e5\u672c/nested/velmora-\u00e9.log";
    const fs::path path = folder_ / fs::path(u8"J\u00f6rg \u65e5\u672c/nested/velmora-\u00e9.log");
    ASSERT_TRUE(logger.openFile(wide));
    logger.setLevel(LogLevel::Debug);
    if (logger.shouldLog(LogLevel::Debug)) logger.write(LogLevel::Debug, "UA", "wide path line");
    EXPECT_FALSE(logger.shouldLog(LogLevel::Trace));

    // Another program may read and append while the log is open.
    std::ifstream reader(path);
    ASSERT_TRUE(reader.is_open());
    std::string line;
    ASSERT_TRUE(std::getline(reader, line));
    EXPECT_NE(line.find("[UA] wide path line"), std::string::npos) << line;
    std::ofstream other(path, std::ios::app);
    EXPECT_TRUE(other.is_open());
}

TEST_F(UpperLayerLogFile, LevelsOutsideNoneAreLoggedFromTheMinimumUp) {
    struct Case {
        LogLevel minimum;
        LogLevel asked;
        bool logs;
    };
    const Case cases[] = {
        {LogLevel::Info, LogLevel::Debug, false}, {LogLevel::Info, LogLevel::Info, true},
        {LogLevel::Info, LogLevel::Error, true},  {LogLevel::Trace, LogLevel::Trace, true},
        {LogLevel::Trace, LogLevel::None, false}, {LogLevel::None, LogLevel::Error, false},
    };
    Logger& logger = Logger::instance();
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.minimum) * 10 + static_cast<int>(c.asked));
        logger.setLevel(c.minimum);
        EXPECT_EQ(logger.shouldLog(c.asked), c.logs);
    }
}

SipMessage inviteWithRoutes() {
    SipMessage invite = SipMessage::makeRequest("INVITE", SipUri("bob", "example.com", 5060));
    invite.addHeader("v", "SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bK1");
    invite.addHeader("Via", "SIP/2.0/UDP 192.0.2.9;branch=z9hG4bK2");
    invite.addHeader("From", "<sip:alice@example.com>;tag=a1");
    invite.addHeader("To", "<sip:bob@example.com>");
    invite.addHeader("Call-ID", "c1@host");
    invite.addHeader("CSeq", "7 INVITE");
    invite.addHeader("Record-Route", "<sip:p1;lr>");
    invite.addHeader("Contact", "<sip:alice@192.0.2.1>");
    return invite;
}

TEST(UpperLayerCalls, CreateResponseCopiesRecordRouteOnlyFrom101To299) {
    const SipMessage invite = inviteWithRoutes();
    struct Case {
        int status;
        bool recordRoute;
        bool tagged;
    };
    const Case cases[] = {{100, false, false}, {101, true, true}, {180, true, true}, {299, true, true},
                          {300, false, true},  {404, false, true}, {603, false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        const SipMessage r = SipMessage::createResponse(invite, c.status, "", "t9");
        EXPECT_FALSE(r.isRequest);
        EXPECT_EQ(r.headers("Via").size(), 2u);
        EXPECT_EQ(r.hasHeader("Record-Route"), c.recordRoute);
        EXPECT_FALSE(r.hasHeader("Contact"));
        ASSERT_TRUE(r.to().has_value());
        EXPECT_EQ(findParam(r.to()->params, "tag"), c.tagged ? std::optional<std::string>("t9") : std::nullopt);
        EXPECT_EQ(r.reason, defaultReasonPhrase(c.status));
        EXPECT_EQ(r.callId(), "c1@host");
        ASSERT_TRUE(r.cseq().has_value());
        EXPECT_EQ(r.cseq()->number, 7u);
        EXPECT_EQ(r.cseq()->method, "INVITE");
    }
    // An empty tag leaves the To as it was.
    EXPECT_FALSE(hasParam(SipMessage::createResponse(invite, 200, "OK", "").to()->params, "tag"));
}

TEST(UpperLayerCalls, ReasonPhrasesTheCallersSend) {
    const std::pair<int, std::string_view> cases[] = {
        {480, "Temporarily Unavailable"}, {423, "Interval Too Brief"}, {481, "Call/Transaction Does Not Exist"},
        {489, "Client Error"},            {491, "Request Pending"},    {486, "Busy Here"},
        {487, "Request Terminated"},      {488, "Not Acceptable Here"}, {603, "Decline"},
        {200, "OK"},                      {183, "Session Progress"},   {202, "Accepted"},
    };
    for (const auto& [status, phrase] : cases) {
        SCOPED_TRACE(status);
        EXPECT_EQ(std::string_view(defaultReasonPhrase(status)), phrase);
    }
}

TEST(UpperLayerCalls, BuiltMessageKeepsCallOrderAndIsCopiedWhole) {
    SipMessage m = SipMessage::makeRequest("REGISTER", SipUri("", "example.com", 0));
    EXPECT_TRUE(m.headers.empty());
    EXPECT_TRUE(m.body.empty());
    m.addHeader("via", "SIP/2.0/UDP a;branch=z9hG4bKx");
    m.addHeader("max-forwards", "70");
    m.addHeader("contact", "<sip:a@h>;expires=60");
    m.addHeader("m", "bad <");
    m.addHeader("Contact", "\"B\" <sip:b@h>");
    m.prependHeader("Route", "<sip:r;lr>");
    m.setHeader("Expires", "3600");
    m.setBody("v=0\r\n", "application/sdp");

    const std::vector<std::string> names = {"Route", "Via", "Max-Forwards", "Contact", "Contact", "Contact",
                                            "Expires", "Content-Type"};
    std::vector<std::string> got;
    for (const SipHeader& h : m.headers) got.push_back(h.name);
    EXPECT_EQ(got, names);
    EXPECT_EQ(m.maxForwards(), 70);
    EXPECT_EQ(m.expires(), 3600);
    EXPECT_EQ(m.contentType(), "application/sdp");
    const std::vector<NameAddr> contacts = m.contacts();
    ASSERT_EQ(contacts.size(), 2u); // the unparsable one is skipped
    EXPECT_EQ(contacts[1].displayName, "B");

    SipMessage kept;
    kept = m;
    EXPECT_EQ(kept, m);
    EXPECT_EQ(kept.toString(), m.toString());
}

TEST(UpperLayerCalls, NumericGettersTable) {
    struct Case {
        std::string_view expires;
        std::string_view maxForwards;
        std::optional<int> wantExpires;
        std::optional<int> wantMaxForwards;
    };
    const Case cases[] = {
        {"3600", "70", 3600, 70}, {" 0 ", "0", 0, 0}, {"abc", "7x", std::nullopt, std::nullopt},
        {"", "", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.expires) + "|" + std::string(c.maxForwards));
        SipMessage m;
        m.addHeader("Expires", std::string(c.expires));
        m.addHeader("Max-Forwards", std::string(c.maxForwards));
        EXPECT_EQ(m.expires(), c.wantExpires);
        EXPECT_EQ(m.maxForwards(), c.wantMaxForwards);
    }
    EXPECT_FALSE(SipMessage().expires().has_value());
    EXPECT_FALSE(SipMessage().maxForwards().has_value());
    EXPECT_TRUE(SipMessage().callId().empty());
    EXPECT_TRUE(SipMessage().contentType().empty());
}

TEST(UpperLayerCalls, UriAndNameAddrAsCallersBuildThem) {
    SipUri uri("alice", "example.com", 5070);
    EXPECT_EQ(uri.scheme, "sip");
    EXPECT_TRUE(uri.params.empty());
    EXPECT_TRUE(uri.headers.empty());
    setParam(uri.params, "transport", std::optional<std::string>("TCP"));
    setParam(uri.params, "lr", std::nullopt);
    EXPECT_EQ(uri.toString(), "sip:alice@example.com:5070;transport=TCP;lr");
    EXPECT_EQ(uri.transportParam(), "tcp");
    EXPECT_EQ(SipUri("", "192.0.2.1", 0).toString(), "sip:192.0.2.1");

    NameAddr na;
    na.displayName = "Alice";
    na.uri = SipUri("alice", "example.com", 0);
    na.params = parseParams("tag=abc; ;expires=60;+sip.instance=\"<urn:x>\"", ';');
    EXPECT_EQ(na.toString(), "\"Alice\" <sip:alice@example.com>;tag=abc;expires=60;+sip.instance=\"<urn:x>\"");
    EXPECT_EQ(findParam(na.params, "EXPIRES"), "60");
    EXPECT_FALSE(NameAddr::parse("\"A\" <sip:a@h").has_value());
    EXPECT_TRUE(SipUri::parse("tel:+15551234").has_value());
}

TEST(UpperLayerCalls, RandomValuesAsTheCallersReduceThem) {
    for (int i = 0; i < 1000; ++i) {
        const std::uint32_t firstCSeq = random32() % 10000 + 1;
        EXPECT_GE(firstCSeq, 1u);
        EXPECT_LE(firstCSeq, 10000u);
        const std::uint32_t rseq = random32() % 1073741823u + 1;
        EXPECT_GE(rseq, 1u);
        EXPECT_LT(rseq, 1u << 30);
    }
    const std::size_t callIdLength = 24;
    const std::size_t tagLength = 10;
    EXPECT_EQ(randomToken(callIdLength).size(), 24u);
    EXPECT_EQ(randomToken(tagLength).size(), 10u);
    const std::string branch = newBranch();
    EXPECT_TRUE(startsWith(branch, "z9hG4bK"));
    EXPECT_EQ(branch.size(), 27u);
}

TEST(UpperLayerCalls, AddressesAsCallMediaReadsThem) {
    struct Case {
        std::string host;
        bool ok;
        bool ipv6;
        std::string ip;
        std::string hostString;
    };
    const Case cases[] = {
        {"[::1]", true, true, "::1", "[::1]"},
        {"192.0.2.7", true, false, "192.0.2.7", "192.0.2.7"},
        {"[[::1]]", false, false, "", ""},
        {"example.com", false, false, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        const std::optional<SocketAddress> a = SocketAddress::parse(c.host, 5004);
        ASSERT_EQ(a.has_value(), c.ok);
        if (!a) continue;
        EXPECT_EQ(a->isIpv6(), c.ipv6);
        EXPECT_EQ(a->ipString(), c.ip);
        EXPECT_EQ(a->hostString(), c.hostString);
        EXPECT_EQ(a->port(), 5004);
    }
    SocketAddress empty;
    EXPECT_EQ(empty.port(), 0);
    EXPECT_EQ(empty.ipString(), "");
    EXPECT_EQ(empty.hostString(), "");

    const auto resolved = SocketAddress::resolve("127.0.0.1", 5060, AddressFamily::Ipv4);
    ASSERT_TRUE(resolved.has_value());
    const auto toward = localAddressToward(*resolved);
    ASSERT_TRUE(toward.has_value());
    EXPECT_EQ(toward->port(), 0);

    UdpSocket rtp;
    EXPECT_FALSE(rtp.isOpen());
    EXPECT_TRUE(rtp.localAddress().empty());
    ASSERT_TRUE(rtp.open(false));
    SocketAddress bind = *SocketAddress::parse("127.0.0.1", 0);
    ASSERT_TRUE(rtp.bind(bind));
    EXPECT_TRUE(rtp.isOpen());
    EXPECT_NE(rtp.localAddress().port(), 0);
}

TEST(UpperLayerCalls, TextHelpersTable) {
    struct Case {
        std::string_view text;
        std::optional<int64_t> asInt64;
        std::optional<uint32_t> asUInt32;
    };
    const Case cases[] = {
        {" \t42\r\n", 42, 42u},  {"-7", -7, std::nullopt},  {"4294967295", 4294967295LL, 4294967295u},
        {"0x10", std::nullopt, std::nullopt}, {"", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        EXPECT_EQ(toInt64(c.text), c.asInt64);
        EXPECT_EQ(toUInt32(c.text), c.asUInt32);
    }
    EXPECT_EQ(toLower(std::string("Call-ID")), "call-id");
    EXPECT_EQ(trim(" \tx y\r\n"), "x y");
    EXPECT_EQ(split(",a,", ',').size(), 3u);
    EXPECT_EQ(split("", ',').size(), 1u);
    EXPECT_TRUE(iequals("INVITE", "invite"));
    EXPECT_FALSE(iequals("INVITE", "invit"));
    EXPECT_TRUE(istartsWith("Digest realm=x", "digest"));
    EXPECT_FALSE(startsWith("Digest realm=x", "digest"));
    EXPECT_EQ(hexString(0x88890008u), "0x88890008");
}

}  // namespace upper_layer_calls_test
}  // namespace
}  // namespace qvsip
