#include "foundation/SipMessage.h"

#include <gtest/gtest.h>

namespace qvsip {
namespace {
namespace sip_message_test {

std::vector<std::string> names(const SipMessage& m) {
    std::vector<std::string> out;
    for (const SipHeader& h : m.headers) out.push_back(h.name);
    return out;
}

TEST(SipHeaderName, CanonicalTable) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"i", "Call-ID"},          {"I", "Call-ID"},
        {"call-id", "Call-ID"},    {"CALL-ID", "Call-ID"},
        {"cseq", "CSeq"},          {"www-authenticate", "WWW-Authenticate"},
        {"RACK", "RAck"},          {"rseq", "RSeq"},
        {"mime-version", "MIME-Version"}, {"content-type", "Content-Type"},
        {"min-se", "Min-SE"},      {"p-asserted-identity", "P-Asserted-Identity"},
        {"sip-etag", "SIP-ETag"},  {"Sip-If-Match", "SIP-If-Match"},
        {"x-my-header", "X-My-Header"}, {" l \r\n", "Content-Length"},
        {"m", "Contact"},          {"e", "Content-Encoding"},
        {"c", "Content-Type"},     {"f", "From"},
        {"s", "Subject"},          {"k", "Supported"},
        {"t", "To"},               {"v", "Via"},
        {"o", "Event"},            {"r", "Refer-To"},
        {"u", "Allow-Events"},     {"b", "Referred-By"},
        {"x", "Session-Expires"},  {"a", "Accept-Contact"},
        {"j", "Reject-Contact"},   {"d", "Request-Disposition"},
        {"y", "Identity"},         {"z", "Z"},
        {"", ""},                  {"--a", "--A"},
        {"SUBSCRIPTION-STATE", "Subscription-State"}, {"p-preferred-identity", "P-Preferred-Identity"},
        {"proxy-AUTHENTICATE", "Proxy-Authenticate"},  {"user-agent", "User-Agent"},
        {"via", "Via"},                               {"tO", "To"},
        {"Www-Authenticate", "WWW-Authenticate"},     {"x-unknown-Name", "X-Unknown-Name"},
        {"to-", "To-"},                               {"viaa", "Viaa"},
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(canonicalHeaderName(in), out);
    }
}

TEST(SipHeaderName, ListHeadersByFullNameOnly) {
    for (std::string_view name :
         {"via", "contact", "route", "record-route", "allow", "supported", "require", "proxy-require", "unsupported",
          "accept", "accept-encoding", "accept-language", "allow-events", "content-encoding", "in-reply-to", "path",
          "service-route", "content-language", "alert-info", "call-info", "error-info", "reply-to", "VIA",
          "Record-Route"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(isListHeader(name));
    }
    for (std::string_view name : {"v", "m", "k", " via", "Date", "WWW-Authenticate", "Authorization", "From", "To",
                                  "Call-ID", "Content-Length", "Subscription-State", "X-Via", ""}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(isListHeader(name));
    }
}

TEST(SipMessageHeaders, LookupByAnyForm) {
    SipMessage m;
    m.addHeader("i", "abc@h");
    m.addHeader("cseq", "1 INVITE");
    EXPECT_EQ(names(m), (std::vector<std::string>{"Call-ID", "CSeq"}));
    EXPECT_EQ(m.header("call-id"), "abc@h");
    EXPECT_EQ(m.header("I"), "abc@h");
    EXPECT_TRUE(m.hasHeader("CSEQ"));
    EXPECT_FALSE(m.hasHeader("Via"));
    EXPECT_EQ(m.header("Via"), std::nullopt);
    EXPECT_TRUE(m.headers("v").empty());
}

TEST(SipMessageHeaders, PrependSetRemove) {
    SipMessage m;
    m.addHeader("From", "<sip:a@h>");
    m.addHeader("Via", "SIP/2.0/UDP a");
    m.addHeader("Via", "SIP/2.0/UDP b");
    m.prependHeader("v", "SIP/2.0/UDP top");
    EXPECT_EQ(names(m), (std::vector<std::string>{"From", "Via", "Via", "Via"}));
    EXPECT_EQ(m.headers("Via"), (std::vector<std::string>{"SIP/2.0/UDP top", "SIP/2.0/UDP a", "SIP/2.0/UDP b"}));

    SipMessage empty;
    empty.addHeader("To", "<sip:b@h>");
    empty.prependHeader("Via", "x");
    EXPECT_EQ(names(empty), (std::vector<std::string>{"Via", "To"}));

    SipMessage c;
    c.addHeader("Contact", "<sip:1@h>");
    c.addHeader("To", "<sip:b@h>");
    c.addHeader("m", "<sip:2@h>");
    c.addHeader("Contact", "<sip:3@h>");
    c.setHeader("contact", "<sip:new@h>");
    EXPECT_EQ(names(c), (std::vector<std::string>{"Contact", "To"}));
    EXPECT_EQ(c.header("Contact"), "<sip:new@h>");
    c.setHeader("Expires", "60");
    EXPECT_EQ(names(c), (std::vector<std::string>{"Contact", "To", "Expires"}));

    m.removeHeader("Via");
    EXPECT_EQ(m.headers("Via").size(), 2u);
    EXPECT_EQ(m.header("Via"), "SIP/2.0/UDP a");
    m.removeHeaders("VIA");
    EXPECT_FALSE(m.hasHeader("Via"));
    m.removeHeader("Nothing");
    EXPECT_EQ(names(m), (std::vector<std::string>{"From"}));
}

TEST(SipMessageHeaders, SetBody) {
    SipMessage m;
    m.addHeader("Content-Type", "text/plain");
    m.addHeader("c", "text/html");
    m.setBody("v=0\r\n", "application/sdp");
    EXPECT_EQ(m.headers("Content-Type"), (std::vector<std::string>{"application/sdp"}));
    m.setBody("other", "");
    EXPECT_EQ(m.header("Content-Type"), "application/sdp");
    EXPECT_EQ(m.body, "other");
    m.setBody("", "");
    EXPECT_FALSE(m.hasHeader("Content-Type"));
    EXPECT_FALSE(m.hasHeader("Content-Length"));
}

TEST(SipMessageGetters, TypedValues) {
    SipMessage m;
    m.addHeader("Call-ID", "  abc  ");
    m.addHeader("From", "\"A\" <sip:a@h>;tag=1");
    m.addHeader("To", "garbage");
    m.addHeader("CSeq", "7 INVITE");
    m.addHeader("Via", "SIP/2.0/UDP a;branch=z9hG4bK1");
    m.addHeader("Via", "not a via");
    m.addHeader("Contact", "<sip:c@h>");
    m.addHeader("Contact", "bad");
    m.addHeader("Contact", "*");
    m.addHeader("Route", "<sip:p1;lr>");
    m.addHeader("Record-Route", "<sip:p2;lr>");
    m.addHeader("Content-Type", "Application/SDP ; charset=x");
    EXPECT_EQ(m.callId(), "abc");
    EXPECT_EQ(m.from()->displayName, "A");
    EXPECT_FALSE(m.to());
    EXPECT_EQ(m.cseq()->number, 7u);
    EXPECT_EQ(m.topVia()->host, "a");
    EXPECT_TRUE(m.vias().empty());
    ASSERT_EQ(m.contacts().size(), 2u);
    EXPECT_TRUE(m.contacts()[1].wildcard);
    EXPECT_EQ(m.routes().size(), 1u);
    EXPECT_EQ(m.recordRoutes()[0].uri.host, "p2");
    EXPECT_EQ(m.contentType(), "application/sdp");

    SipMessage none;
    EXPECT_EQ(none.callId(), "");
    EXPECT_FALSE(none.from());
    EXPECT_FALSE(none.cseq());
    EXPECT_FALSE(none.topVia());
    EXPECT_EQ(none.contentType(), "");
    EXPECT_FALSE(none.expires());
    EXPECT_FALSE(none.maxForwards());
}

TEST(SipMessageGetters, ExpiresAndMaxForwardsClampInsteadOfWrapping) {
    struct Case {
        std::string_view text;
        std::optional<int32_t> value;
    };
    const Case cases[] = {
        {"3600", 3600},
        {" 0 ", 0},
        {"-1", -1},
        {"2147483647", 2147483647},
        {"2147483648", 2147483647},
        {"4294967296", 2147483647},
        {"4294967297", 2147483647},
        {"9223372036854775807", 2147483647},
        {"-4294967296", INT32_MIN},
        {"x", std::nullopt},
        {"99999999999999999999", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        SipMessage m;
        m.addHeader("Expires", std::string(c.text));
        m.addHeader("Max-Forwards", std::string(c.text));
        EXPECT_EQ(m.expires(), c.value);
        EXPECT_EQ(m.maxForwards(), c.value);
    }
}

TEST(SipMessageBuild, ReasonPhrases) {
    EXPECT_EQ(SipMessage::makeResponse(404, "").reason, "Not Found");
    EXPECT_EQ(SipMessage::makeResponse(499, "").reason, "Client Error");
    EXPECT_EQ(SipMessage::makeResponse(200, "Fine").reason, "Fine");
    EXPECT_FALSE(SipMessage::makeResponse(200, "").isRequest);
    const std::pair<int, std::string_view> cases[] = {
        {100, "Trying"}, {181, "Call Is Being Forwarded"}, {199, "Provisional"}, {0, "Provisional"},
        {-5, "Provisional"}, {202, "Accepted"}, {299, "Success"}, {302, "Moved Temporarily"},
        {399, "Redirection"}, {422, "Client Error"}, {423, "Interval Too Brief"},
        {480, "Temporarily Unavailable"}, {481, "Call/Transaction Does Not Exist"}, {489, "Client Error"},
        {504, "Server Time-out"}, {599, "Server Error"}, {606, "Not Acceptable"}, {700, "Global Failure"},
    };
    for (const auto& [code, phrase] : cases) {
        SCOPED_TRACE(code);
        EXPECT_EQ(std::string_view(defaultReasonPhrase(code)), phrase);
    }
}

TEST(SipMessageBuild, MakeRequest) {
    const SipUri uri("bob", "h", 0);
    const SipMessage m = SipMessage::makeRequest("INVITE", uri);
    EXPECT_TRUE(m.isRequest);
    EXPECT_EQ(m.method, "INVITE");
    EXPECT_EQ(m.requestUri, uri);
    EXPECT_TRUE(m.headers.empty());
    EXPECT_TRUE(m.body.empty());
}

SipMessage inviteForResponses() {
    SipMessage r = SipMessage::makeRequest("INVITE", SipUri("bob", "h", 0));
    r.addHeader("Via", "SIP/2.0/UDP p1;branch=z9hG4bK1");
    r.addHeader("Via", "SIP/2.0/UDP p2;branch=z9hG4bK2");
    r.addHeader("Record-Route", "<sip:rr1;lr>");
    r.addHeader("Record-Route", "<sip:rr2;lr>");
    r.addHeader("Route", "<sip:route;lr>");
    r.addHeader("From", "<sip:a@h>;tag=f");
    r.addHeader("To", "Bob <sip:bob@h>");
    r.addHeader("Call-ID", " c1 ");
    r.addHeader("CSeq", "1 INVITE");
    r.addHeader("Timestamp", "54");
    r.addHeader("Contact", "<sip:a@1.2.3.4>");
    r.addHeader("Max-Forwards", "70");
    r.setBody("v=0\r\n", "application/sdp");
    return r;
}

TEST(SipMessageBuild, CreateResponseTable) {
    struct Case {
        int status;
        std::string_view toTag;
        std::vector<std::string> names;
        std::string_view to;
    };
    const Case cases[] = {
        {180, "t1", {"Via", "Via", "From", "To", "Call-ID", "CSeq", "Record-Route", "Record-Route"},
         "\"Bob\" <sip:bob@h>;tag=t1"},
        {100, "t1", {"Via", "Via", "From", "To", "Call-ID", "CSeq", "Timestamp"}, "Bob <sip:bob@h>"},
        {486, "t1", {"Via", "Via", "From", "To", "Call-ID", "CSeq"}, "\"Bob\" <sip:bob@h>;tag=t1"},
        {200, "", {"Via", "Via", "From", "To", "Call-ID", "CSeq", "Record-Route", "Record-Route"},
         "Bob <sip:bob@h>"},
        {101, "x", {"Via", "Via", "From", "To", "Call-ID", "CSeq", "Record-Route", "Record-Route"},
         "\"Bob\" <sip:bob@h>;tag=x"},
        {300, "x", {"Via", "Via", "From", "To", "Call-ID", "CSeq"}, "\"Bob\" <sip:bob@h>;tag=x"},
    };
    const SipMessage request = inviteForResponses();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        const SipMessage r = SipMessage::createResponse(request, c.status, "", std::string(c.toTag));
        EXPECT_FALSE(r.isRequest);
        EXPECT_EQ(r.statusCode, c.status);
        EXPECT_EQ(r.reason, defaultReasonPhrase(c.status));
        EXPECT_EQ(names(r), c.names);
        EXPECT_EQ(r.header("To"), c.to);
        EXPECT_EQ(r.header("Call-ID"), "c1");
        EXPECT_EQ(r.headers("Via"), request.headers("Via"));
        EXPECT_TRUE(r.body.empty());
    }
}

TEST(SipMessageBuild, CreateResponseKeepsExistingTagAndOddTo) {
    SipMessage request = inviteForResponses();
    request.setHeader("To", "<sip:bob@h>;tag=old");
    EXPECT_EQ(SipMessage::createResponse(request, 200, "Yes", "new").header("To"), "<sip:bob@h>;tag=old");
    EXPECT_EQ(SipMessage::createResponse(request, 200, "Yes", "new").reason, "Yes");
    request.setHeader("To", "<sip:bob@h>;tag=");
    EXPECT_EQ(SipMessage::createResponse(request, 200, "", "new").header("To"), "<sip:bob@h>;tag=new");
    request.setHeader("To", "unparsable");
    EXPECT_EQ(SipMessage::createResponse(request, 200, "", "new").header("To"), "unparsable");
    request.removeHeaders("To");
    request.removeHeaders("Call-ID");
    const SipMessage r = SipMessage::createResponse(request, 200, "", "new");
    EXPECT_FALSE(r.hasHeader("To"));
    EXPECT_EQ(r.header("Call-ID"), "");
}

TEST(SipMessageWrite, ContentLengthLastAndComputed) {
    SipMessage m = SipMessage::makeRequest("MESSAGE", SipUri("b", "h", 5070));
    m.addHeader("Content-Length", "99");
    m.addHeader("Via", "SIP/2.0/UDP a");
    m.body = "abc";
    EXPECT_EQ(m.toString(),
              "MESSAGE sip:b@h:5070 SIP/2.0\r\nVia: SIP/2.0/UDP a\r\nContent-Length: 3\r\n\r\nabc");
    SipMessage r = SipMessage::makeResponse(-7, "");
    r.reason = "";
    EXPECT_EQ(r.toString(), "SIP/2.0 -7 \r\nContent-Length: 0\r\n\r\n");
}

// Nothing a caller sets, from a typed number to a peer's display name, can add
// a line to a message we send.
TEST(SipMessageWrite, NoFieldCanInjectALine) {
    SipMessage m = SipMessage::makeRequest("INVITE\r\nX-A: 1", SipUri("1234\r\nX-B: 2", "h", 0));
    NameAddr from;
    from.displayName = std::string("Eve\r\nX-C: 3\0", 13);
    from.uri = SipUri("eve", "h\nX-D: 4", 0);
    m.addHeader("From", from.toString());
    m.addHeader("Subject", "hi\r\nX-E: 5");
    m.addHeader("X-F\r\nX-G", "6");
    m.addHeader("Call-ID", std::string("a\0b", 3));
    const std::string wire = m.toString();
    EXPECT_EQ(wire,
              "INVITEX-A: 1 sip:1234X-B: 2@h SIP/2.0\r\n"
              "From: \"EveX-C: 3\" <sip:eve@hX-D: 4>\r\n"
              "Subject: hiX-E: 5\r\n"
              "X-Fx-G: 6\r\n"
              "Call-ID: ab\r\n"
              "Content-Length: 0\r\n\r\n");
    SipMessage r = SipMessage::makeResponse(200, "OK\r\nX-H: 7");
    EXPECT_EQ(r.toString(), "SIP/2.0 200 OKX-H: 7\r\nContent-Length: 0\r\n\r\n");
}

}  // namespace sip_message_test
}  // namespace
}  // namespace qvsip
