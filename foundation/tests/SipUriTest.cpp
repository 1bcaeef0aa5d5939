#include "foundation/SipUri.h"

#include <gtest/gtest.h>

namespace qvsip {
namespace {
namespace sip_uri_test {

struct UriCase {
    std::string_view text;
    bool ok;
    std::string_view scheme = "";
    std::string_view user = "";
    std::string_view password = "";
    std::string_view host = "";
    uint16_t port = 0;
    std::string_view params = "";   // formatParams of the parameters
    std::string_view headers = "";
};

const UriCase kUriCases[] = {
    {"sip:alice@example.com", true, "sip", "alice", "", "example.com", 0},
    {"  SIP:Alice@Example.COM:5070;transport=TCP;lr  ", true, "sip", "Alice", "", "Example.COM", 5070,
     ";transport=TCP;lr"},
    {"sips:bob:secret:more@host", true, "sips", "bob", "secret:more", "host"},
    {"sip:bob:@host", true, "sip", "bob", "", "host"},
    {"sip:a@b@host", true, "sip", "a@b", "", "host"},
    {"sip:host", true, "sip", "", "", "host"},
    {"sip:host:", true, "sip", "", "", "host", 0},
    {"sip:host:65535", true, "sip", "", "", "host", 65535},
    {"sip:[2001:db8::1]:5062;maddr=x", true, "sip", "", "", "[2001:db8::1]", 5062, ";maddr=x"},
    {"sip:[::1]", true, "sip", "", "", "[::1]"},
    {"sip:u@h;a;b=1?Subject=x;y&To=z", true, "sip", "u", "", "h", 0, ";a;b=1", "Subject=x;y&To=z"},
    {"sip:alice;day=tue@host;x", true, "sip", "alice;day=tue", "", "host", 0, ";x"},
    {"sip:%61lice@host", true, "sip", "%61lice", "", "host"},
    // A '?' inside the user part (RFC 3261 user-unreserved) keeps the host.
    {"sip:a?b@host", true, "sip", "a?b", "", "host"},
    {"sip:a?b@host?h=1", true, "sip", "a?b", "", "host", 0, "", "h=1"},
    {"sip:bob@host?Replaces=x@y", true, "sip", "bob", "", "host", 0, "", "Replaces=x@y"},
    {"sip:host: 5070", true, "sip", "", "", "host", 5070},
    {"tel:+1-555-0100;phone-context=example.com", true, "tel", "+1-555-0100", "", "", 0,
     ";phone-context=example.com"},
    {"TEL:911?x", true, "tel", "911?x"},
    {"tel:;x", false},
    {"tel:", false},
    {"", false},
    {"   ", false},
    {"alice@example.com", false},
    {":x", false},
    {"http://example.com", false},
    {"sip:", false},
    {"sip:@host", false},
    {"sip::pw@host", false},
    {"sip:bob@", false},
    {"sip:2001:db8::1", false},
    {"sip:[::1]x", false},
    {"sip:[::1", false},
    {"sip:host:0", false},
    {"sip:host:65536", false},
    {"sip:host:abc", false},
    {"sip:host:+5", false},
    {"sip:ho st", false},
    {"sip:ho\tst", false},
    {"sip:ho\"st", false},
    {"sip:ho<st", false},
    {"sip:ho>st", false},
    {"sip:;x", false},
};

TEST(SipUri, ParsesTable) {
    for (const auto& c : kUriCases) {
        SCOPED_TRACE(c.text);
        const auto uri = SipUri::parse(c.text);
        ASSERT_EQ(uri.has_value(), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(uri->scheme, c.scheme);
        EXPECT_EQ(uri->user, c.user);
        EXPECT_EQ(uri->password, c.password);
        EXPECT_EQ(uri->host, c.host);
        EXPECT_EQ(uri->port, c.port);
        EXPECT_EQ(formatParams(uri->params, ';'), c.params);
        EXPECT_EQ(uri->headers, c.headers);
    }
}

TEST(SipUri, RoundTripsEveryAcceptedRow) {
    for (const auto& c : kUriCases) {
        if (!c.ok) continue;
        SCOPED_TRACE(c.text);
        const auto first = SipUri::parse(c.text);
        ASSERT_TRUE(first);
        const std::string printed = first->toString();
        const auto second = SipUri::parse(printed);
        ASSERT_TRUE(second) << printed;
        EXPECT_EQ(second->toString(), printed);
        EXPECT_EQ(*second, *first);
        EXPECT_EQ(second->headers, first->headers);
    }
}

// Found by fuzzing: a tel number is stored as written, blanks included, and
// a number of blanks only is not empty.
TEST(SipUri, TelNumberKeptAsWritten) {
    EXPECT_EQ(SipUri::parse("tel:i\t\t;")->user, "i\t\t");
    EXPECT_EQ(SipUri::parse("tel: ;")->user, " ");
    EXPECT_EQ(SipUri::parse("tel: ;")->toString(), "tel: ");
    EXPECT_FALSE(SipUri::parse(SipUri::parse("tel: ;")->toString()));
}

TEST(SipUri, PrintsTable) {
    EXPECT_EQ(SipUri().toString(), "sip:");
    EXPECT_EQ(SipUri("alice", "example.com", 5080).toString(), "sip:alice@example.com:5080");
    SipUri withPassword("", "host", 0);
    withPassword.password = "secret";
    EXPECT_EQ(withPassword.toString(), "sip:host");
    SipUri tel;
    tel.scheme = "tel";
    tel.user = "+15550100";
    tel.host = "ignored";
    tel.port = 5;
    tel.headers = "x";
    tel.params = {{"phone-context", "example.com"}};
    EXPECT_EQ(tel.toString(), "tel:+15550100;phone-context=example.com");
    EXPECT_EQ(SipUri::parse("sip:u:p@h:1;lr?a=b")->toString(), "sip:u:p@h:1;lr?a=b");
}

TEST(SipUri, PrintingLeavesOutLineBreaks) {
    SipUri uri("bob\r\nX-Evil: 1", "host\n", 0);
    uri.password = std::string("p\0w", 3);
    uri.params = {{"tag\r\n", "a\rb"}};
    uri.headers = "h=1\r\nInjected: yes";
    const std::string printed = uri.toString();
    EXPECT_EQ(printed.find_first_of(std::string_view("\r\n\0", 3)), std::string::npos) << printed;
    EXPECT_EQ(printed, "sip:bobX-Evil: 1:pw@host;tag=ab?h=1Injected: yes");
}

TEST(SipUri, TransportAndDefaultPort) {
    EXPECT_EQ(SipUri::parse("sip:h;Transport=TCP")->transportParam(), "tcp");
    EXPECT_EQ(SipUri::parse("sip:h;transport")->transportParam(), "");
    EXPECT_EQ(SipUri::parse("sip:h")->transportParam(), "");
    EXPECT_EQ(SipUri::parse("sips:h")->defaultPort(), 5061);
    EXPECT_EQ(SipUri::parse("sip:h;transport=TLS")->defaultPort(), 5061);
    EXPECT_EQ(SipUri::parse("sip:h;transport=tcp")->defaultPort(), 5060);
    EXPECT_EQ(SipUri::parse("sip:h")->defaultPort(), 5060);
    EXPECT_EQ(SipUri::parse("sips:h:7000")->defaultPort(), 7000);
}

struct CompareCase {
    std::string_view a;
    std::string_view b;
    bool equal;
};

TEST(SipUri, ComparesTable) {
    const CompareCase cases[] = {
        {"sip:alice@Example.COM", "sip:alice@example.com", true},
        {"sip:alice@h;transport=TCP", "sip:alice@h;transport=tcp", true},
        {"sip:alice@h;foo=1", "sip:alice@h", true},
        {"sip:alice@h;foo=1", "sip:alice@h;foo=2", false},
        {"sip:alice@h;foo", "sip:alice@h;foo=", true},
        {"sip:alice@h?Subject=a", "sip:alice@h?Subject=b", true},
        {"sip:Alice@h", "sip:alice@h", false},
        {"sip:alice@h:5060", "sip:alice@h", false},
        {"sip:alice@h;transport=udp", "sip:alice@h", false},
        {"sip:alice@h", "sip:alice@h;user=phone", false},
        {"sip:alice@h;ttl=1", "sip:alice@h;ttl=2", false},
        {"sip:alice@h;method=INVITE", "sip:alice@h;method=invite", true},
        {"sip:alice@h;maddr=a", "sip:alice@h", false},
        {"sip:alice@h", "sips:alice@h", false},
        {"sip:alice:x@h", "sip:alice:X@h", false},
        {"sip:%61lice@h", "sip:alice@h", false},
        {"tel:+1555", "tel:+1555", true},
        {"sip:h;x=1;x=2", "sip:h;x=1;x=2", true},
        {"sip:h;x=1;x=2", "sip:h;x=1", true},
        {"sip:h;x=2;x=1", "sip:h;x=1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + std::string(c.b));
        const auto a = SipUri::parse(c.a);
        const auto b = SipUri::parse(c.b);
        ASSERT_TRUE(a && b);
        EXPECT_EQ(*a == *b, c.equal);
        EXPECT_EQ(*b == *a, c.equal);
    }
}

}  // namespace sip_uri_test
}  // namespace
}  // namespace qvsip
