#include "sip/DnsMessage.h"

#include <gtest/gtest.h>

#include <string>

#include "DnsTestMessages.h"

namespace qvsip {
namespace {
namespace dns_message_test {

using dnstest::Wire;

std::optional<DnsResponse> parse(const Wire& wire, uint16_t id = 0x1234) {
    return parseDnsResponse(wire.bytes.data(), wire.size(), id);
}

TEST(DnsQuery, LayoutKeepsCaseAndDropsFinalDot) {
    const auto query = buildDnsQuery(0xBEEF, "Host.ORG.", kDnsTypeSrv);
    const std::vector<uint8_t> expected{0xBE, 0xEF, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 4,   'H', 'o',
                                        's',  't',  3,    'O',  'R', 'G', 0, 0, 33, 0, 1};
    EXPECT_EQ(query, expected);
}

TEST(DnsQuery, EmptyLabelsSkippedLongLabelsCut) {
    const auto query = buildDnsQuery(1, "a..b", kDnsTypeA);
    EXPECT_EQ(std::vector<uint8_t>(query.begin() + 12, query.end()),
              (std::vector<uint8_t>{1, 'a', 1, 'b', 0, 0, 1, 0, 1}));
    const auto longLabel = buildDnsQuery(1, std::string(70, 'x'), kDnsTypeA);
    EXPECT_EQ(longLabel[12], 63);
    EXPECT_EQ(longLabel.size(), 12u + 1 + 63 + 1 + 4);
    const auto root = buildDnsQuery(1, "", kDnsTypeNaptr);
    EXPECT_EQ(root.size(), 12u + 1 + 4);
}

struct NameCase {
    std::string_view name;
    bool valid;
};

TEST(DnsName, ValidityTable) {
    const std::string label63(63, 'a');
    const std::string label64(64, 'a');
    std::string longName;
    while (longName.size() < 250) longName += "abcdefghi.";
    longName += "abc";  // 253 characters
    const std::string tooLongName = longName + "a";
    const NameCase cases[] = {
        {"", true},
        {".", true},
        {"example.com", true},
        {"example.com.", true},
        {"_sip._udp.example.com", true},
        {"a-b.c_d.123", true},
        {label63, true},
        {label64, false},
        {longName, true},
        {tooLongName, false},
        {"a..b", false},
        {".a", false},
        {"a b.com", false},
        {"a/b.com", false},
        {"a*b.com", false},
        {std::string_view("a\0b", 3), false},
        {"\xc3\xa9.com", false},
        {"example.com..", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        EXPECT_EQ(isValidDnsName(c.name), c.valid);
    }
}

TEST(DnsResponse, IdAndQrBitDecide) {
    Wire good;
    good.header(0x1234, 0x8180, 0, 0, 0, 0);
    EXPECT_TRUE(parse(good));
    EXPECT_FALSE(parse(good, 0x1235));
    Wire query;
    query.header(0x1234, 0x0100, 0, 0, 0, 0);
    EXPECT_FALSE(parse(query));
    Wire shortHeader;
    shortHeader.u16(0x1234).u16(0x8180).u16(0).u16(0).u16(0);
    EXPECT_FALSE(parse(shortHeader));
    EXPECT_FALSE(parseDnsResponse(nullptr, 0, 0));
}

TEST(DnsResponse, RcodeAndTruncation) {
    Wire wire;
    wire.header(0x1234, 0x8383, 0, 0, 0, 0);
    auto response = parse(wire);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->rcode, 3);
    EXPECT_TRUE(response->truncated);
    EXPECT_EQ(response->minTtl, 0u);
}

TEST(DnsResponse, SrvNaptrAndAddressesBySection) {
    const uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    Wire wire;
    wire.header(0x1234, 0x8180, 1, 3, 1, 3)
        .question("_sip._udp.example.com", 33)
        .srv("_sip._udp.example.com", 300, 10, 60, 5060, "Sip1.Example.com")
        .naptr("example.com", 400, 10, 20, "S", "SIP+D2U", "", "_sip._udp.example.com")
        .a("Host.Example.com", 500, 192, 0, 2, 1)
        .srv("x.example.com", 10, 1, 1, 1, "authority.example.com")  // authority
        .srv("y.example.com", 60, 1, 1, 1, "ignored.example.com")    // additional
        .aaaa("SIP1.example.com", 120, v6)
        .a("sip2.example.com", 90, 192, 0, 2, 2);
    auto response = parse(wire);
    ASSERT_TRUE(response);
    ASSERT_EQ(response->srv.size(), 1u);
    EXPECT_EQ(response->srv[0], (DnsSrvRecord{10, 60, 5060, "Sip1.Example.com", 300}));
    ASSERT_EQ(response->naptr.size(), 1u);
    EXPECT_EQ(response->naptr[0], (DnsNaptrRecord{10, 20, "S", "SIP+D2U", "", "_sip._udp.example.com", 400}));
    ASSERT_EQ(response->addresses.size(), 3u);
    EXPECT_EQ(response->addresses[0].name, "host.example.com");
    EXPECT_EQ(response->addresses[0].address.ipString(), "192.0.2.1");
    EXPECT_EQ(response->addresses[1].name, "sip1.example.com");
    EXPECT_EQ(response->addresses[1].address.ipString(), "2001:db8::1");
    EXPECT_EQ(response->addresses[2].address.ipString(), "192.0.2.2");
    EXPECT_EQ(response->minTtl, 60u);
}

TEST(DnsResponse, MinTtlSkipsAuthority) {
    Wire wire;
    wire.header(0x1234, 0x8180, 0, 1, 1, 1)
        .srv("a.example", 300, 0, 0, 1, "t.example")
        .a("b.example", 10, 1, 2, 3, 4)
        .a("c.example", 60, 1, 2, 3, 5);
    EXPECT_EQ(parse(wire)->minTtl, 60u);
    Wire max;
    max.header(0x1234, 0x8180, 0, 1, 0, 0).a("b.example", 0xFFFFFFFFu, 1, 2, 3, 4);
    EXPECT_EQ(parse(max)->minTtl, 0u);
}

TEST(DnsResponse, RootTargetIsEmpty) {
    Wire wire;
    wire.header(0x1234, 0x8180, 0, 1, 0, 0).srv("_sip._udp.example", 60, 0, 0, 0, "");
    auto response = parse(wire);
    ASSERT_TRUE(response);
    ASSERT_EQ(response->srv.size(), 1u);
    EXPECT_EQ(response->srv[0].target, "");
}

TEST(DnsResponse, WrongLengthAddressSkippedNextStillRead) {
    Wire wire;
    wire.header(0x1234, 0x8180, 0, 2, 0, 0);
    wire.recordHead("bad.example", 28, 60).u16(4).u8(1).u8(2).u8(3).u8(4);
    wire.a("good.example", 60, 10, 0, 0, 1);
    wire.raw("trailing garbage");
    auto response = parse(wire);
    ASSERT_TRUE(response);
    ASSERT_EQ(response->addresses.size(), 1u);
    EXPECT_EQ(response->addresses[0].name, "good.example");
}

TEST(DnsResponse, RecordsBeyondTheMessageFail) {
    Wire promised;
    promised.header(0x1234, 0x8180, 0, 2, 0, 0).a("one.example", 60, 1, 2, 3, 4);
    EXPECT_FALSE(parse(promised));
    Wire longRdata;
    longRdata.header(0x1234, 0x8180, 0, 1, 0, 0).recordHead("x.example", 1, 60).u16(40).u32(0);
    EXPECT_FALSE(parse(longRdata));
    Wire shortString;
    shortString.header(0x1234, 0x8180, 0, 1, 0, 0).recordHead("x.example", 35, 60).u16(7).u16(1).u16(1).u8(9).raw("ab");
    EXPECT_FALSE(parse(shortString));
}

// TC set: the counts may name records the message does not hold, and the
// last may be cut anywhere; the whole ones are kept. The question must still
// be there and match.
TEST(DnsResponse, TruncatedAnswerKeepsTheRecordsThatArrivedWhole) {
    Wire whole;
    whole.header(0x1234, 0x8380, 1, 3, 0, 0)
        .question("_sip._udp.example.com", 33)
        .srv("_sip._udp.example.com", 60, 0, 0, 5060, "a.example.com")
        .srv("_sip._udp.example.com", 60, 1, 0, 5060, "b.example.com");
    const size_t recordEnd = whole.size();
    whole.srv("_sip._udp.example.com", 60, 2, 0, 5060, "c.example.com");
    for (size_t cut = recordEnd; cut < whole.size(); ++cut) {
        SCOPED_TRACE(cut);
        const auto response = parseDnsResponse(whole.bytes.data(), cut, 0x1234, "_sip._udp.example.com", 33);
        ASSERT_TRUE(response);
        EXPECT_TRUE(response->truncated);
        ASSERT_EQ(response->srv.size(), 2u);
        EXPECT_EQ(response->srv[1].target, "b.example.com");
    }
    EXPECT_FALSE(parseDnsResponse(whole.bytes.data(), 20, 0x1234, "_sip._udp.example.com", 33));
    whole.bytes[2] = 0x81;  // TC clear: a cut message is malformed
    EXPECT_FALSE(parseDnsResponse(whole.bytes.data(), recordEnd + 5, 0x1234, "_sip._udp.example.com", 33));
}

TEST(DnsResponse, CompressionPointersBackwards) {
    // The question name at offset 12; the answer owner and the SRV target
    // point back into it.
    Wire wire;
    wire.header(0x1234, 0x8180, 1, 1, 0, 0).question("_sip._udp.example.com", 33);
    wire.u16(0xC00C).u16(33).u16(1).u32(60);
    Wire data;
    data.u16(1).u16(2).u16(5060).name("sip", 12 + 10);  // "sip" + pointer to "example.com"
    wire.u16(uint16_t(data.size()));
    wire.bytes.insert(wire.bytes.end(), data.bytes.begin(), data.bytes.end());
    auto response = parse(wire);
    ASSERT_TRUE(response);
    ASSERT_EQ(response->srv.size(), 1u);
    EXPECT_EQ(response->srv[0].target, "sip.example.com");
}

TEST(DnsResponse, PointerLoopsAndForwardPointersFail) {
    Wire self;
    self.header(0x1234, 0x8180, 1, 0, 0, 0).u16(0xC00C).u16(33).u16(1);
    EXPECT_FALSE(parse(self));
    Wire forward;
    forward.header(0x1234, 0x8180, 1, 0, 0, 0).u16(0xC00E).name("a").u16(33).u16(1);
    EXPECT_FALSE(parse(forward));
    // A label that runs over the pointer that led to it, then a pointer back:
    // every jump would be backwards of itself, yet it loops.
    Wire sneaky;
    sneaky.header(0x1234, 0x8180, 1, 0, 0, 0);
    sneaky.u8(1).u8('a').u16(0xC00C).u16(33).u16(1);
    EXPECT_FALSE(parse(sneaky));
    Wire truncatedPointer;
    truncatedPointer.header(0x1234, 0x8180, 1, 0, 0, 0).u8(0xC0);
    EXPECT_FALSE(parse(truncatedPointer));
}

TEST(DnsResponse, PointerChainLimit) {
    // The question name sits at 12. An answer of an unknown type carries a
    // chain of pointers, each leading to the one before and the first to 12;
    // an SRV target pointing at the chain's end costs one jump more than the
    // chain is long.
    auto withChain = [](int chainLength) {
        Wire wire;
        wire.header(0x1234, 0x8180, 1, 2, 0, 0).question("end.example", 1);
        const size_t rdStart = wire.size() + 12;
        wire.u16(0xC00C).u16(99).u16(1).u32(60).u16(uint16_t(2 * chainLength));
        size_t previous = 12;
        for (int i = 0; i < chainLength; ++i) {
            wire.u16(uint16_t(0xC000 | previous));
            previous = rdStart + 2 * size_t(i);
        }
        wire.u16(0xC00C).u16(33).u16(1).u32(60).u16(8).u16(0).u16(0).u16(5060).u16(uint16_t(0xC000 | previous));
        return wire;
    };
    auto ok = parse(withChain(31));  // 32 jumps
    ASSERT_TRUE(ok);
    ASSERT_EQ(ok->srv.size(), 1u);
    EXPECT_EQ(ok->srv[0].target, "end.example");
    EXPECT_FALSE(parse(withChain(32)));  // 33 jumps
}

TEST(DnsResponse, LongLabelsAndLongNamesFail) {
    Wire label64;
    label64.header(0x1234, 0x8180, 1, 0, 0, 0).u8(64).raw(std::string(64, 'a')).u8(0).u16(1).u16(1);
    EXPECT_FALSE(parse(label64));
    Wire extended;
    extended.header(0x1234, 0x8180, 1, 0, 0, 0).u8(0x41).raw(std::string(65, 'a')).u8(0).u16(1).u16(1);
    EXPECT_FALSE(parse(extended));
    // Four 63-byte labels: 4 * 64 + 1 = 257 bytes on the wire.
    std::string tooLong;
    for (int i = 0; i < 4; ++i) tooLong += std::string(63, char('a' + i)) + ".";
    Wire longName;
    longName.header(0x1234, 0x8180, 1, 0, 0, 0).question(tooLong, 1);
    EXPECT_FALSE(parse(longName));
    // Three 63-byte labels and one of 61: exactly 255.
    std::string fits = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                       std::string(61, 'd');
    Wire fitsName;
    fitsName.header(0x1234, 0x8180, 1, 0, 0, 0).question(fits, 1);
    EXPECT_TRUE(parse(fitsName));
}

TEST(DnsResponse, RecordsWithBadNameBytesAreDropped) {
    Wire wire;
    wire.header(0x1234, 0x8180, 0, 4, 0, 0)
        .srv("_sip._udp.example", 60, 0, 0, 5060, "evil host.example")
        .srv("_sip._udp.example", 60, 0, 0, 5060, "good.example")
        .naptr("example", 60, 1, 1, "s", "SIP+D2U", "", "bad/name.example")
        .a("we\x01ird.example", 60, 1, 2, 3, 4);
    auto response = parse(wire);
    ASSERT_TRUE(response);
    ASSERT_EQ(response->srv.size(), 1u);
    EXPECT_EQ(response->srv[0].target, "good.example");
    EXPECT_TRUE(response->naptr.empty());
    EXPECT_TRUE(response->addresses.empty());
}

TEST(DnsResponse, QuestionMustMatchWhenAsked) {
    Wire wire;
    wire.header(0x1234, 0x8180, 1, 1, 0, 0)
        .question("_SIP._udp.Example.com", 33)
        .srv("_sip._udp.example.com", 60, 0, 0, 5060, "a.example.com");
    const auto* data = wire.bytes.data();
    EXPECT_TRUE(parseDnsResponse(data, wire.size(), 0x1234, "_sip._udp.example.com", 33));
    EXPECT_TRUE(parseDnsResponse(data, wire.size(), 0x1234, "_sip._udp.example.com.", 33));
    EXPECT_FALSE(parseDnsResponse(data, wire.size(), 0x1234, "_sip._tcp.example.com", 33));
    EXPECT_FALSE(parseDnsResponse(data, wire.size(), 0x1234, "_sip._udp.example.com", 35));
    EXPECT_FALSE(parseDnsResponse(data, wire.size(), 0x1235, "_sip._udp.example.com", 33));

    Wire noQuestion;
    noQuestion.header(0x1234, 0x8180, 0, 0, 0, 0);
    EXPECT_FALSE(parseDnsResponse(noQuestion.bytes.data(), noQuestion.size(), 0x1234, "example.com", 33));
    Wire nameErrorWithoutQuestion;
    nameErrorWithoutQuestion.header(0x1234, 0x8183, 0, 0, 0, 0);
    EXPECT_FALSE(parseDnsResponse(nameErrorWithoutQuestion.bytes.data(), nameErrorWithoutQuestion.size(), 0x1234,
                                  "example.com", 33));
    // Format error, server failure, not implemented, refused: the code alone
    // is the answer, whatever records come with it.
    for (const uint16_t rcode : {1, 2, 4, 5}) {
        Wire refused;
        refused.header(0x1234, uint16_t(0x8180 | rcode), 0, 1, 0, 0).a("forged.example", 60, 1, 2, 3, 4);
        const auto response = parseDnsResponse(refused.bytes.data(), refused.size(), 0x1234, "example.com", 33);
        ASSERT_TRUE(response) << rcode;
        EXPECT_EQ(response->rcode, rcode);
        EXPECT_TRUE(response->addresses.empty());
        EXPECT_FALSE(parseDnsResponse(refused.bytes.data(), refused.size(), 0x1235, "example.com", 33));
        // Without a question asked too, and with records that do not parse.
        Wire garbled;
        garbled.header(0x1234, uint16_t(0x8180 | rcode), 0, 2, 0, 0).u16(0xfeff);
        for (const Wire* w : {&refused, &garbled}) {
            const auto loose = parseDnsResponse(w->bytes.data(), w->size(), 0x1234);
            ASSERT_TRUE(loose) << rcode;
            EXPECT_EQ(loose->rcode, rcode);
            EXPECT_TRUE(loose->addresses.empty());
        }
        EXPECT_TRUE(parseDnsResponse(garbled.bytes.data(), garbled.size(), 0x1234, "example.com", 33));
    }
    Wire otherClass;
    otherClass.header(0x1234, 0x8180, 1, 0, 0, 0).name("example.com").u16(33).u16(3);
    EXPECT_FALSE(parseDnsResponse(otherClass.bytes.data(), otherClass.size(), 0x1234, "example.com", 33));
}

TEST(DnsResponse, RoundTripOfOwnQueryIsNotAResponse) {
    const auto query = buildDnsQuery(7, "example.com", kDnsTypeNaptr);
    EXPECT_FALSE(parseDnsResponse(query.data(), query.size(), 7));
}

}  // namespace dns_message_test
}  // namespace
}  // namespace qvsip
