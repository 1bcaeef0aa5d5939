#include "sip/LogRedaction.h"

#include <gtest/gtest.h>

namespace qvsip {
namespace {
namespace log_redaction_test {

struct RedactCase {
    std::string_view text;
    std::string_view expected;
};
const RedactCase kRedactCases[] = {
    {"INVITE sip:a@b SIP/2.0\r\n\r\n", "INVITE sip:a@b SIP/2.0\r\n\r\n"},
    {"a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz\r\n",
     "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:[redacted]\r\n"},
    // Lifetime and MKI are not secret; the session parameters stay too.
    {"a=crypto:2 AES_CM_128_HMAC_SHA1_32 inline:QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVo0|2^20|1:4 KDR=10\n",
     "a=crypto:2 AES_CM_128_HMAC_SHA1_32 inline:[redacted]|2^20|1:4 KDR=10\n"},
    // Two key parameters: both keys go.
    {"a=crypto:1 AES_256_CM_HMAC_SHA1_80 inline:AAAA;inline:BBBB", "a=crypto:1 AES_256_CM_HMAC_SHA1_80 inline:[redacted];inline:[redacted]"},
    // Written in another case by a peer: still a key.
    {"A=CRYPTO:1 AES_CM_128_HMAC_SHA1_80 INLINE:S2V5\r\n", "A=CRYPTO:1 AES_CM_128_HMAC_SHA1_80 INLINE:[redacted]\r\n"},
    // "inline:" elsewhere is not an SDES key.
    {"Subject: inline:notakey\r\n", "Subject: inline:notakey\r\n"},
    {"a=crypto:1 bad-line-without-key\r\n", "a=crypto:1 bad-line-without-key\r\n"},
    {"", ""},
};

TEST(LogRedaction, RedactsTable)
{
    for (const auto& c : kRedactCases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(redactSecrets(c.text), c.expected);
    }
}

struct EscapeCase {
    std::string_view bytes;
    std::string_view expected;
};
const EscapeCase kEscapeCases[] = {
    {"SIP/2.0 200 OK\r\nTo: <sip:b@h>\r\n\r\n", "SIP/2.0 200 OK\r\nTo: <sip:b@h>\r\n\r\n"},
    {"a\tb\nc", "a\tb\nc"},
    // A CR without its LF would let a line overwrite what the log shows.
    {"x\ry", "x\\x0Dy"},
    {"\x1b[31m", "\\x1B[31m"},
    {std::string_view("a\0b", 3), "a\\x00b"},
    {"\x7f", "\\x7F"},
    // Well-formed UTF-8 stays: two, three and four bytes.
    {"Jos\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "Jos\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
    // Broken or forbidden forms do not: a lone continuation, a cut sequence,
    // an overlong form, a surrogate, beyond U+10FFFF, a C1 control.
    {"\x80", "\\x80"},
    {"\xe2\x82", "\\xE2\\x82"},
    {"\xc0\xaf", "\\xC0\\xAF"},
    {"\xed\xa0\x80", "\\xED\\xA0\\x80"},
    {"\xf4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},
    {"\xc2\x85", "\\xC2\\x85"},
    {"\xff\xfe", "\\xFF\\xFE"},
    {"", ""},
};

TEST(LogRedaction, EscapesTable)
{
    for (const auto& c : kEscapeCases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.bytes)));
        EXPECT_EQ(escapeForLog(c.bytes), c.expected);
    }
}

// Inside a line of our own, a peer's line breaks are escaped too: a reason
// phrase cannot start a line that looks like one of ours.
TEST(LogRedaction, EscapesALogFieldOntoItsLine)
{
    const EscapeCase cases[] = {
        {"403 Forbidden\r\n2026-01-01 line 1 registration Registered (200 OK)",
         "403 Forbidden\\x0D\\x0A2026-01-01 line 1 registration Registered (200 OK)"},
        {"a\nb\rc\td", "a\\x0Ab\\x0Dc\td"},
        {"\x1b]0;title\x07", "\\x1B]0;title\\x07"},
        {"Jos\xc3\xa9 \xff", "Jos\xc3\xa9 \\xFF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.bytes)));
        EXPECT_EQ(escapeLogField(c.bytes), c.expected);
    }
}

TEST(LogRedaction, MessageForLogRedactsAndEscapes)
{
    EXPECT_EQ(messageForLog("a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:S2V5\x01\r\n"),
              "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:[redacted]\r\n");
    EXPECT_EQ(messageForLog("Subject: \x01\r\n"), "Subject: \\x01\r\n");
}

TEST(LogRedaction, KeepsTheRestOfAMessage)
{
    std::string message =
        "INVITE sip:bob@192.0.2.4 SIP/2.0\r\n"
        "Via: SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bK1\r\n"
        "Content-Type: application/sdp\r\n"
        "Content-Length: 120\r\n"
        "\r\n"
        "v=0\r\n"
        "m=audio 4000 RTP/SAVP 0\r\n"
        "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:d0RmdmcmVCspeEc3QGZiNWpVLFJhQX1cfHAwJSoj|2^31\r\n"
        "a=sendrecv\r\n";
    std::string expected =
        "INVITE sip:bob@192.0.2.4 SIP/2.0\r\n"
        "Via: SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bK1\r\n"
        "Content-Type: application/sdp\r\n"
        "Content-Length: 120\r\n"
        "\r\n"
        "v=0\r\n"
        "m=audio 4000 RTP/SAVP 0\r\n"
        "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:[redacted]|2^31\r\n"
        "a=sendrecv\r\n";
    EXPECT_EQ(redactSecrets(message), expected);
    EXPECT_EQ(redactSecrets(message).find("d0RmdmcmVCspeEc3"), std::string::npos);
}

}  // namespace log_redaction_test
} // namespace
} // namespace qvsip
