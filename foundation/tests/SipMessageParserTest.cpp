#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "foundation/SipMessage.h"

namespace qvsip {
namespace {
namespace sip_message_parser_test {

// The mandatory headers of a request to "sip:bob@h", so each row shows only
// what it is about.
const std::string kHeads =
    "Via: SIP/2.0/UDP pc.example;branch=z9hG4bK1\r\n"
    "From: <sip:alice@h>;tag=f\r\n"
    "To: <sip:bob@h>\r\n"
    "Call-ID: c1@h\r\n";

std::string invite(std::string_view extra = "", std::string_view tail = "\r\n") {
    return "INVITE sip:bob@h SIP/2.0\r\n" + kHeads + "CSeq: 1 INVITE\r\n" + std::string(extra) + std::string(tail);
}

std::string ok(std::string_view extra = "", std::string_view tail = "\r\n") {
    return "SIP/2.0 200 OK\r\n" + kHeads + "CSeq: 1 INVITE\r\n" + std::string(extra) + std::string(tail);
}

struct ParseCase {
    std::string name;
    std::string text;
    std::string error;  // empty: the message parses
};

// Each behaviour in one table: valid, tolerated and rejected messages, the
// last with their exact error texts.
std::vector<ParseCase> parseCases() {
    return {
        // Valid.
        {"request", invite(), ""},
        {"response", ok(), ""},
        {"body with length", invite("Content-Length: 4\r\nContent-Type: text/plain\r\n", "\r\nbody"), ""},
        {"provisional without reason", "SIP/2.0 180\r\n" + kHeads + "CSeq: 1 INVITE\r\n\r\n", ""},
        {"reason with blanks", "SIP/2.0 486 Busy  Here \r\n" + kHeads + "CSeq: 1 INVITE\r\n\r\n", ""},
        {"lower-case method kept", "foo sip:bob@h SIP/2.0\r\n" + kHeads + "CSeq: 1 foo\r\n\r\n", ""},
        {"max-forwards -1 passes", invite("Max-Forwards: -1\r\n"), ""},
        {"responses skip method and max-forwards checks", ok("Max-Forwards: x\r\n"), ""},
        // Tolerated.
        {"leading line ends", "\r\n\r\n\n" + invite(), ""},
        {"bare LF line ends", "INVITE sip:bob@h SIP/2.0\nVia: SIP/2.0/UDP a\nFrom: <sip:a@h>\nTo: <sip:b@h>\n"
                              "Call-ID: x\nCSeq: 1 INVITE\nContent-Length: 2\n\nhi", ""},
        {"folded header", invite("Subject: a\r\n\tb\r\n"), ""},
        {"folded content-length", invite("Content-Length:\r\n 4\r\n", "\r\nbody"), ""},
        {"LF then CRLF ends the head", invite("Content-Length: 2\n", "\r\nhi"), ""},
        {"compact names", "INVITE sip:bob@h SIP/2.0\r\nv: SIP/2.0/UDP a\r\nf: <sip:a@h>\r\nt: <sip:b@h>\r\n"
                          "i: x\r\nCSeq: 1 INVITE\r\nl: 0\r\n\r\n", ""},
        {"no length takes the rest", ok("", "\r\nrest of it"), ""},
        {"surplus bytes ignored", ok("Content-Length: 0\r\n", "\r\nsurplus"), ""},
        {"no empty line", invite("", ""), ""},
        {"blanks around name", invite("Subject   :   x  \r\n"), ""},
        {"empty list value", invite("Supported:\r\n"), ""},
        {"duplicate To keeps first", invite("To: garbage\r\n"), ""},
        // Rejected.
        {"empty", "", "empty message"},
        {"only line ends", "\r\n\r\n", "empty message"},
        {"status without blank", "SIP/2.0\r\n\r\n", "bad status line"},
        {"status version", "SIP/3.0 200 OK\r\n\r\n", "unsupported SIP version"},
        {"status 99", "SIP/2.0 99 x\r\n\r\n", "bad status code"},
        {"status 700", "SIP/2.0 700 x\r\n\r\n", "bad status code"},
        {"status 2000", "SIP/2.0 2000 x\r\n\r\n", "bad status code"},
        {"status 20", "SIP/2.0 20 x\r\n\r\n", "bad status code"},
        {"status letters", "SIP/2.0 2x0 x\r\n\r\n", "bad status code"},
        {"status -10", "SIP/2.0 -10 x\r\n\r\n", "bad status code"},
        {"request single blank", "INVITE sip:bob@h\r\n\r\n", "bad request line"},
        {"request no blank", "INVITE\r\n\r\n", "bad request line"},
        {"request method", "IN<VITE sip:bob@h SIP/2.0\r\n\r\n", "bad method"},
        {"request version", "INVITE sip:bob@h SIP/3.0\r\n\r\n", "unsupported SIP version"},
        {"request uri", "INVITE http://h SIP/2.0\r\n\r\n", "bad Request-URI"},
        {"header without colon", invite("Subject x\r\n"), "malformed header line"},
        {"header empty name", invite(": x\r\n"), "bad header name"},
        {"header bad name", invite("Sub ject: x\r\n"), "bad header name"},
        {"content-length letters", invite("Content-Length: x\r\n"), "bad Content-Length"},
        {"content-length negative", invite("Content-Length: -1\r\n"), "bad Content-Length"},
        {"truncated body", invite("Content-Length: 10\r\n", "\r\nshort"), "truncated body"},
        {"length without body part", invite("Content-Length: 1\r\n", ""), "truncated body"},
        {"missing From", "INVITE sip:bob@h SIP/2.0\r\nTo: <sip:b@h>\r\n\r\n", "missing/invalid From"},
        {"invalid From", "INVITE sip:bob@h SIP/2.0\r\nFrom: x\r\n\r\n", "missing/invalid From"},
        {"missing To", "INVITE sip:bob@h SIP/2.0\r\nFrom: <sip:a@h>\r\n\r\n", "missing/invalid To"},
        {"missing Call-ID", "SIP/2.0 200 OK\r\nFrom: <sip:a@h>\r\nTo: <sip:b@h>\r\nCall-ID:  \r\n\r\n",
         "missing Call-ID"},
        {"missing CSeq", "SIP/2.0 200 OK\r\nFrom: <sip:a@h>\r\nTo: <sip:b@h>\r\ni: x\r\n\r\n", "missing/invalid CSeq"},
        {"invalid CSeq", "SIP/2.0 200 OK\r\n" + kHeads + "CSeq: 2147483648 INVITE\r\n\r\n", "missing/invalid CSeq"},
        {"missing Via", "SIP/2.0 200 OK\r\nFrom: <sip:a@h>\r\nTo: <sip:b@h>\r\ni: x\r\nCSeq: 1 A\r\n\r\n",
         "missing/invalid Via"},
        {"second Via invalid", invite("Via: nonsense\r\n"), "missing/invalid Via"},
        {"CSeq method case", "INVITE sip:bob@h SIP/2.0\r\n" + kHeads + "CSeq: 1 invite\r\n\r\n",
         "CSeq method does not match request method"},
        {"max-forwards letters", invite("Max-Forwards: ten\r\n"), "invalid Max-Forwards"},
    };
}

TEST(SipMessageParse, Table) {
    for (const auto& c : parseCases()) {
        SCOPED_TRACE(c.name);
        std::string error = "untouched";
        const auto message = SipMessage::parse(c.text, &error);
        EXPECT_EQ(message.has_value(), c.error.empty());
        if (c.error.empty()) {
            EXPECT_EQ(error, "untouched");
        } else {
            EXPECT_EQ(error, c.error);
        }
        EXPECT_EQ(SipMessage::parse(c.text, nullptr).has_value(), c.error.empty());
    }
}

// parse -> toString -> parse gives the same message and the same text again.
TEST(SipMessageParse, RoundTripsEveryAcceptedRow) {
    for (const auto& c : parseCases()) {
        if (!c.error.empty()) continue;
        SCOPED_TRACE(c.name);
        const auto first = SipMessage::parse(c.text);
        ASSERT_TRUE(first);
        const std::string wire = first->toString();
        const auto second = SipMessage::parse(wire);
        ASSERT_TRUE(second) << wire;
        EXPECT_EQ(second->toString(), wire);
        EXPECT_EQ(second->body, first->body);
        EXPECT_EQ(second->requestUri.toString(), first->requestUri.toString());
        // The only header that changes is Content-Length, written from the body.
        auto withoutLength = [](SipMessage m) {
            m.removeHeaders("Content-Length");
            return m.headers;
        };
        EXPECT_EQ(withoutLength(*second), withoutLength(*first));
    }
}

TEST(SipMessageParse, FieldsOfARequest) {
    const std::string text =
        "INVITE sip:bob@h;transport=tcp SIP/2.0\r\n"
        "Via: SIP/2.0/UDP a;branch=z9hG4bK1, SIP/2.0/UDP b\r\n"
        "v: SIP/2.0/TCP c\r\n"
        "From: \"Alice, A.\" <sip:alice@h>;tag=f\r\n"
        "To: <sip:bob@h>\r\n"
        "Contact: \"x,y\" <sip:a@h;p=1,2>, <sip:b@h>\r\n"
        "Call-ID: c1@h\r\n"
        "CSeq: 1 INVITE\r\n"
        "WWW-Authenticate: Digest realm=\"a\", nonce=\"b\"\r\n"
        "Date: Sat, 13 Nov 2010 23:29:00 GMT\r\n"
        "Subject: first\r\n"
        "\tsecond  \r\n"
        "  third\r\n"
        "Supported: , ,\r\n"
        "l: 5\r\n"
        "\r\n"
        "v=0\r\nextra";
    const auto m = SipMessage::parse(text);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->method, "INVITE");
    EXPECT_EQ(m->requestUri.transportParam(), "tcp");
    EXPECT_EQ(m->headers("Via"),
              (std::vector<std::string>{"SIP/2.0/UDP a;branch=z9hG4bK1", "SIP/2.0/UDP b", "SIP/2.0/TCP c"}));
    EXPECT_EQ(m->headers("Contact"), (std::vector<std::string>{"\"x,y\" <sip:a@h;p=1,2>", "<sip:b@h>"}));
    EXPECT_EQ(m->from()->displayName, "Alice, A.");
    EXPECT_EQ(m->header("WWW-Authenticate"), "Digest realm=\"a\", nonce=\"b\"");
    EXPECT_EQ(m->header("Date"), "Sat, 13 Nov 2010 23:29:00 GMT");
    EXPECT_EQ(m->header("Subject"), "first second third");
    EXPECT_FALSE(m->hasHeader("Supported"));
    EXPECT_EQ(m->header("Content-Length"), "5");
    EXPECT_EQ(m->body, "v=0\r\n");
}

TEST(SipMessageParse, BodiesOfToleratedHeads) {
    EXPECT_EQ(SipMessage::parse(invite("Content-Length:\r\n 4\r\n", "\r\nbodyextra"))->body, "body");
    EXPECT_EQ(SipMessage::parse(invite("Content-Length: 2\n", "\r\nhi!"))->body, "hi");
    EXPECT_EQ(SipMessage::parse(ok("Content-Length: 0\r\n", "\r\nsurplus"))->body, "");
    EXPECT_EQ(SipMessage::parse(ok("", "\r\nrest of it"))->body, "rest of it");
    EXPECT_EQ(SipMessage::parse(ok("Expires: 4294967296\r\n"))->expires(), 2147483647);
}

// Past the few dozen headers an ordinary message has, every entry is kept all
// the same, in wire order.
TEST(SipMessageParse, ManyHeadersKeepTheirOrder) {
    std::string allow;
    std::string extra;
    for (int i = 0; i < 70; ++i) {
        allow += (i == 0 ? "M" : ", M") + std::to_string(i);
        extra += "X-H" + std::to_string(i) + ": " + std::to_string(i) + "\r\n";
    }
    const auto m = SipMessage::parse(invite("Allow: " + allow + "\r\n" + extra));
    ASSERT_TRUE(m);
    const std::vector<std::string> methods = m->headers("Allow");
    ASSERT_EQ(methods.size(), 70u);
    ASSERT_EQ(m->headers.size(), 5u + 70u + 70u);
    for (int i = 0; i < 70; ++i) {
        EXPECT_EQ(methods[i], "M" + std::to_string(i));
        EXPECT_EQ(m->headers[5 + 70 + i].name, "X-H" + std::to_string(i));
        EXPECT_EQ(m->headers[5 + 70 + i].value, std::to_string(i));
    }
}

TEST(SipMessageParse, SeveralFoldedHeadersEachKeepTheirText) {
    const auto m = SipMessage::parse(invite("Subject: a\r\n b\r\nl:\r\n 4\r\nX-Long: c\r\n\td\r\n  e\r\n", "\r\nbodyrest"));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->header("Subject"), "a b");
    EXPECT_EQ(m->header("Content-Length"), "4");
    EXPECT_EQ(m->header("X-Long"), "c d e");
    EXPECT_EQ(m->body, "body");
}

// Validation finds the headers by name ignoring case, also in a message whose
// names were stored as written rather than canonicalised.
TEST(SipMessageValidate, ReadsNamesInAnyCase) {
    SipMessage m = SipMessage::makeRequest("INVITE", SipUri("bob", "h"));
    m.headers.push_back({"via", "SIP/2.0/UDP a"});
    m.headers.push_back({"FROM", "<sip:a@h>"});
    m.headers.push_back({"to", "<sip:b@h>"});
    m.headers.push_back({"call-id", "x"});
    m.headers.push_back({"cseq", "1 INVITE"});
    m.headers.push_back({"max-forwards", "ten"});
    std::string error;
    EXPECT_FALSE(SipMessage::validate(m, &error));
    EXPECT_EQ(error, "invalid Max-Forwards");
    m.headers.back().value = "70";
    EXPECT_TRUE(SipMessage::validate(m));
    m.headers.push_back({"VIA", "nonsense"});
    EXPECT_FALSE(SipMessage::validate(m, &error));
    EXPECT_EQ(error, "missing/invalid Via");
}

TEST(SipMessageParse, ErrorPointerMayBeNull) {
    EXPECT_FALSE(SipMessage::parse("garbage"));
    EXPECT_FALSE(SipMessage::validate(SipMessage()));
    std::string error;
    EXPECT_FALSE(SipMessage::validate(SipMessage(), &error));
    EXPECT_EQ(error, "missing/invalid From");
}

TEST(SipMessageParse, BinaryBodyIsKeptExactly) {
    const std::string body("\0\r\n\r\n\xff", 6);
    const std::string text = ok("Content-Length: 6\r\n", "\r\n") + body;
    const auto m = SipMessage::parse(text);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->body, body);
    EXPECT_EQ(SipMessage::parse(m->toString())->body, body);
}

}  // namespace sip_message_parser_test
}  // namespace
}  // namespace qvsip
