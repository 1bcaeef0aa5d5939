#include "foundation/SipVia.h"

#include <gtest/gtest.h>

namespace qvsip {
namespace {
namespace sip_via_test {

struct ViaCase {
    std::string_view text;
    bool ok;
    std::string_view transport = "";
    std::string_view host = "";
    uint16_t port = 0;
    std::string_view params = "";
};

const ViaCase kViaCases[] = {
    {"SIP/2.0/UDP pc7.example.org;branch=z9hG4bK4f1", true, "UDP", "pc7.example.org", 0, ";branch=z9hG4bK4f1"},
    {"SIP / 2.0 / tcp Host.Example:5070 ;rport;received=1.2.3.4", true, "TCP", "Host.Example", 5070,
     ";rport;received=1.2.3.4"},
    {"SIP/2.0/TCP [2001:db8::9]:5070;branch=z9hG4bKq", true, "TCP", "[2001:db8::9]", 5070, ";branch=z9hG4bKq"},
    {"SIP/2.0/TLS [::1] : 5071", true, "TLS", "[::1]", 5071},
    {"SIP/2.0/UDP h (a comment) ;branch=x", true, "UDP", "h", 0, ";branch=x"},
    {"SIP/2.0/UDP h : 5080", true, "UDP", "h", 5080},
    {"SIP/2.0/udp h:65535", true, "UDP", "h", 65535},
    {"SIP/2.0/UDP", false},
    {"SIP/2.0 h", false},
    {"SIP/2.0/UDP ;branch=x", false},
    {"SIP/2.0/UDP h:0", false},
    {"SIP/2.0/UDP h:65536", false},
    {"SIP/2.0/UDP h:", false},
    {"SIP/2.0/UDP h:x", false},
    {"SIP/2.0/UDP [::1", false},
    {"SIP/2.0/UDP [::1]x", false},
    {"SIP/2.0/UDP :5060", false},
    {"//UDP h", false},
    {"", false},
};

TEST(SipVia, ParsesTable) {
    for (const auto& c : kViaCases) {
        SCOPED_TRACE(c.text);
        const auto via = SipVia::parse(c.text);
        ASSERT_EQ(via.has_value(), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(via->protocol, "SIP");
        EXPECT_EQ(via->version, "2.0");
        EXPECT_EQ(via->transport, c.transport);
        EXPECT_EQ(via->host, c.host);
        EXPECT_EQ(via->port, c.port);
        EXPECT_EQ(formatParams(via->params, ';'), c.params);
    }
}

TEST(SipVia, RoundTripsEveryAcceptedRow) {
    for (const auto& c : kViaCases) {
        if (!c.ok) continue;
        SCOPED_TRACE(c.text);
        const auto first = SipVia::parse(c.text);
        const auto second = SipVia::parse(first->toString());
        ASSERT_TRUE(second) << first->toString();
        EXPECT_EQ(*second, *first);
    }
    EXPECT_EQ(SipVia::parse("SIP / 2.0 / tcp H:5070 ;rport")->toString(), "SIP/2.0/TCP H:5070;rport");
}

TEST(SipVia, SentBy) {
    EXPECT_EQ(SipVia::parse("SIP/2.0/TLS Host.EXAMPLE")->sentBy(), "host.example:5061");
    EXPECT_EQ(SipVia::parse("SIP/2.0/UDP h")->sentBy(), "h:5060");
    EXPECT_EQ(SipVia::parse("SIP/2.0/TCP h")->sentBy(), "h:5060");
    EXPECT_EQ(SipVia::parse("SIP/2.0/TLS h:7000")->sentBy(), "h:7000");
}

TEST(SipVia, Rfc3261Branch) {
    EXPECT_TRUE(SipVia::parse("SIP/2.0/UDP h;branch=z9hG4bKabc")->hasRfc3261Branch());
    EXPECT_TRUE(SipVia::parse("SIP/2.0/UDP h;BRANCH=z9hG4bK")->hasRfc3261Branch());
    EXPECT_FALSE(SipVia::parse("SIP/2.0/UDP h;branch=Z9HG4BKabc")->hasRfc3261Branch());
    EXPECT_FALSE(SipVia::parse("SIP/2.0/UDP h;branch")->hasRfc3261Branch());
    EXPECT_FALSE(SipVia::parse("SIP/2.0/UDP h")->hasRfc3261Branch());
    EXPECT_FALSE(SipVia::parse("SIP/2.0/UDP h;branch=1;branch=z9hG4bK1")->hasRfc3261Branch());
}

TEST(SipVia, PrintingLeavesOutLineBreaks) {
    SipVia via;
    via.host = "h\r\nX: 1";
    via.params = {{"branch", "z9hG4bK\n1"}};
    EXPECT_EQ(via.toString(), "SIP/2.0/UDP hX: 1;branch=z9hG4bK1");
}

}  // namespace sip_via_test
}  // namespace
}  // namespace qvsip
