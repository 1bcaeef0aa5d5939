/*
 * Checks STUN message building, parsing and verification, using the sample packets of RFC 5769 and
 * small packets made by hand. Hex text goes through one decoder into byte vectors, which are
 * handed either to the raw-packet functions or to StunMessage::parse. Other tests go the opposite
 * way: they fill a StunMessage, serialize it with a key and a fingerprint flag, then parse or
 * verify the bytes. Integrity and fingerprint are checked on the raw bytes, because a parsed
 * message leaves those two attributes out of its list. The sample vectors are constants shared
 * between tests, so a test that needs a damaged packet changes its own copy.
 */
#include "media/StunMessage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/Md5.h"

namespace qvsip {
namespace {
namespace stun_message_test {

// Decodes hex text in either letter case, pairing digits into bytes and ignoring everything else,
// so literals can be grouped with blanks at will. Pairing carries on across a gap: "000113
// 89c00002" gives seven bytes. A digit left without a partner at the end is dropped.
std::vector<uint8_t> fromHex(std::string_view hex) {
    std::vector<uint8_t> out;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    // Holds the first digit of a pair, with -1 meaning that none is waiting. Zero could not serve
    // as the marker because it is a valid digit.
    int high = -1;
    for (char c : hex) {
        const int v = nibble(c);
        // A skipped character leaves `high` alone, so a gap may even fall in the middle of a byte.
        // A mistyped letter is skipped as well and shifts the pairing of the digits after it.
        if (v < 0) continue;
        if (high < 0) {
            high = v;
        } else {
            // The shift binds tighter than the or, so digits a and b give 0xa0 | 0x0b = 0xab.
            out.push_back(static_cast<uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    return out;
}

// RFC 5769 section 2.1: a request with SOFTWARE, PRIORITY, ICE-CONTROLLED,
// USERNAME padded with blanks, MESSAGE-INTEGRITY and FINGERPRINT.
const std::vector<uint8_t> kSampleRequest = fromHex(
    "00010058 2112a442 b7e7a701 bc34d686 fa87dfae"
    "80220010 5354554e 20746573 7420636c 69656e74"
    "00240004 6e0001ff"
    "80290008 932ff9b1 51263b36"
    "00060009 6576746a 3a683676 59202020"
    "00080014 9aeaa70c bfd8cb56 781ef2b5 b2d3f249 c1b571a2"
    "80280004 e57a3bcf");

// RFC 5769 section 2.2: IPv4 response, 192.0.2.1 port 32853.
const std::vector<uint8_t> kSampleIpv4Response = fromHex(
    "0101003c 2112a442 b7e7a701 bc34d686 fa87dfae"
    "8022000b 74657374 20766563 746f7220"
    "00200008 0001a147 e112a643"
    "00080014 2b91f599 fd9e90c3 8c7489f9 2af9ba53 f06be7d7"
    "80280004 c07d4c96");

// RFC 5769 section 2.3: IPv6 response, 2001:db8:1234:5678:11:2233:4455:6677 port 32853.
const std::vector<uint8_t> kSampleIpv6Response = fromHex(
    "01010048 2112a442 b7e7a701 bc34d686 fa87dfae"
    "8022000b 74657374 20766563 746f7220"
    "00200014 0002a147 0113a9fa a5d3f179 bc25f4b5 bed2b9d9"
    "00080014 a382954e 4be67bf1 1784c97c 8292c275 bfe3ed41"
    "80280004 c8fb0b4c");

// RFC 5769 section 2.4: long-term credentials, no FINGERPRINT.
const std::vector<uint8_t> kSampleLongTermRequest = fromHex(
    "00010060 2112a442 78ad3433 c6ad72c0 29da412e"
    "00060012 e3839ee3 8388e383 aae38383 e382afe3 82b90000"
    "0015001c 662f2f34 39396b39 35346436 4f4c3334 6f4c3946 53547679 36347341"
    "0014000b 6578616d 706c652e 6f726700"
    "00080014 f6702465 6dd64a3e 02b8e071 2e85c9a2 8ca89666");

// Used directly as the integrity key for the first three samples. The long-term sample needs a
// derived key instead.
const std::string kSamplePassword = "VOgYmcXo6WrTqBz/QlBxDz";

TEST(StunMessage, Rfc5769SampleRequest) {
    const auto& m = kSampleRequest;
    ASSERT_TRUE(isStunPacket(m.data(), m.size()));
    EXPECT_TRUE(verifyStunIntegrity(m.data(), m.size(), kSamplePassword));
    // Differs from the right password only in its last character, so the whole key has to take
    // part in the check.
    EXPECT_FALSE(verifyStunIntegrity(m.data(), m.size(), "VOkJxbRl1RmTxUk/WvJxBu"));
    EXPECT_TRUE(verifyStunFingerprint(m.data(), m.size(), true));

    const auto parsed = StunMessage::parse(m.data(), m.size());
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->messageClass, StunClass::Request);
    EXPECT_EQ(parsed->method, kStunMethodBinding);
    // The attribute length is 9 while the value takes 12 bytes on the wire. The three 0x20 padding
    // bytes must not show up in the string.
    EXPECT_EQ(parsed->attributeString(kStunUsername), "evtj:h6vY");
    EXPECT_EQ(parsed->attributeUint32(kStunPriority), 0x6e0001ffu);
    EXPECT_EQ(parsed->attributeUint64(kStunIceControlled), 0x932ff9b151263b36ull);
    EXPECT_EQ(parsed->attributeString(0x8022), "STUN test client");
    // Both attributes are in the packet, as the two verifications above show, but parse does not
    // list them. Of the six on the wire, four remain.
    EXPECT_EQ(parsed->findAttribute(kStunMessageIntegrity), nullptr);
    EXPECT_EQ(parsed->findAttribute(kStunFingerprint), nullptr);
    EXPECT_EQ(parsed->attributes.size(), 4u);
}

TEST(StunMessage, Rfc5769SampleIpv4Response) {
    const auto& m = kSampleIpv4Response;
    EXPECT_TRUE(verifyStunIntegrity(m.data(), m.size(), kSamplePassword));
    EXPECT_TRUE(verifyStunFingerprint(m.data(), m.size(), true));
    const auto parsed = StunMessage::parse(m.data(), m.size());
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->messageClass, StunClass::SuccessResponse);
    const auto mapped = parsed->xorMappedAddress();
    ASSERT_TRUE(mapped);
    EXPECT_EQ(mapped->toString(), "192.0.2.1:32853");
    // The packet carries only the XOR form, and the plain getter must not fall back to it.
    EXPECT_FALSE(parsed->mappedAddress());
}

TEST(StunMessage, Rfc5769SampleIpv6Response) {
    const auto& m = kSampleIpv6Response;
    EXPECT_TRUE(verifyStunIntegrity(m.data(), m.size(), kSamplePassword));
    EXPECT_TRUE(verifyStunFingerprint(m.data(), m.size(), true));
    const auto parsed = StunMessage::parse(m.data(), m.size());
    ASSERT_TRUE(parsed);
    const auto mapped = parsed->xorMappedAddress();
    ASSERT_TRUE(mapped);
    EXPECT_TRUE(mapped->isIpv6());
    EXPECT_EQ(mapped->ipString(), "2001:db8:1234:5678:11:2233:4455:6677");
    EXPECT_EQ(mapped->port(), 32853);

    // The transaction id is part of the IPv6 key.
    auto other = *parsed;
    // For IPv6 the XOR key is the 4-byte cookie followed by the 12-byte transaction id, so id byte
    // 11 covers the last address byte. Flipping its low bit turns the final 0x77 into 0x76, and
    // the address would end in 6676.
    other.transactionId[11] ^= 1;
    EXPECT_NE(other.xorMappedAddress()->ipString(), mapped->ipString());
}

TEST(StunMessage, Rfc5769SampleLongTermRequest) {
    // RFC 5389 section 15.4: key = MD5(username ":" realm ":" SASLprep(password)).
    const std::string keyText = "\xe3\x83\x9e\xe3\x83\x88\xe3\x83\xaa\xe3\x83\x83\xe3\x82\xaf\xe3\x82\xb9:example.org:TheMatrIX";
    // The digest is taken over the UTF-8 bytes of the joined text, and its 16 raw bytes, not their
    // hex form, become the integrity key.
    Md5 md5;
    md5.update(reinterpret_cast<const uint8_t*>(keyText.data()), keyText.size());
    uint8_t key[16];
    md5.final(key);
    const auto& m = kSampleLongTermRequest;
    // The length is given explicitly because a digest may contain zero bytes, which would cut
    // short a view built from a C string.
    const std::string_view keyView(reinterpret_cast<const char*>(key), sizeof key);
    EXPECT_TRUE(verifyStunIntegrity(m.data(), m.size(), keyView));
    EXPECT_FALSE(verifyStunIntegrity(m.data(), m.size(), "TheMatrIX"));
    // The last argument says whether FINGERPRINT is required. This packet has none, so it passes
    // as optional and fails as required.
    EXPECT_TRUE(verifyStunFingerprint(m.data(), m.size(), false));
    EXPECT_FALSE(verifyStunFingerprint(m.data(), m.size(), true));
    const auto parsed = StunMessage::parse(m.data(), m.size());
    ASSERT_TRUE(parsed);
    // USERNAME, NONCE and REALM remain; MESSAGE-INTEGRITY is again left out.
    EXPECT_EQ(parsed->attributes.size(), 3u);
    EXPECT_EQ(parsed->attributeString(0x0014), "example.org");
}

// The two class bits sit among the method bits, at 0x0010 and 0x0100 of the 16-bit type. Binding
// is method 1, so an error response, with both bits set, has type 0x0111 and starts with bytes
// 0x01 0x11.
TEST(StunMessage, TypeBytesForEveryClass) {
    struct Case {
        StunClass cls;
        uint8_t b0, b1;
    };
    const Case cases[] = {
        {StunClass::Request, 0x00, 0x01},
        {StunClass::SuccessResponse, 0x01, 0x01},
        {StunClass::ErrorResponse, 0x01, 0x11},
        {StunClass::Indication, 0x00, 0x11},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.cls));
        const StunMessage m(c.cls, kStunMethodBinding);
        // An empty key leaves out MESSAGE-INTEGRITY and false leaves out FINGERPRINT, so only the
        // 20-byte header remains.
        const auto bytes = m.serialize({}, false);
        ASSERT_EQ(bytes.size(), 20u);
        EXPECT_EQ(bytes[0], c.b0);
        EXPECT_EQ(bytes[1], c.b1);
        const auto back = StunMessage::parse(bytes.data(), bytes.size());
        // A failed ASSERT ends the whole test, not just this round, so the later cases would not
        // run.
        ASSERT_TRUE(back);
        EXPECT_EQ(back->messageClass, c.cls);
        EXPECT_EQ(back->method, kStunMethodBinding);
        EXPECT_TRUE(back->attributes.empty());
        EXPECT_EQ(back->transactionId, m.transactionId);
    }
}

// The 12 method bits are split around the class bits: the low 4 stay in place, the next 3 move up
// by one and the top 5 by two. Method 0x0A5A spreads to 0x28AA, and the error class makes it
// 0x29BA. That class sets both class bits, so one mistaken for a method bit would change the
// method read back.
TEST(StunMessage, MethodBitsRoundTrip) {
    for (uint16_t method : {0x001, 0x003, 0x0FFF, 0x0A5A, 0x0800}) {
        StunMessage m(StunClass::ErrorResponse, method);
        const auto bytes = m.serialize({}, false);
        const auto back = StunMessage::parse(bytes.data(), bytes.size());
        ASSERT_TRUE(back);
        EXPECT_EQ(back->method, method);
        EXPECT_EQ(back->messageClass, StunClass::ErrorResponse);
    }
}

TEST(StunMessage, IsStunPacketTable) {
    const StunMessage request(StunClass::Request, kStunMethodBinding);
    const auto good = request.serialize({}, false);
    auto rtp = good;
    // A STUN message starts with two zero bits. The 0x80 here and the 0x81 below set the top bit,
    // as RTP and RTCP version 2 do, which lets the protocols share one port.
    rtp[0] = 0x80;
    auto rtcp = good;
    rtcp[0] = 0x81;
    rtcp[1] = 200;
    auto longer = good;
    longer[3] = 4;  // claims 4 bytes that are not there
    auto badCookie = good;
    badCookie[4] = 0x22;
    // The header is followed by exactly the 2 bytes its length field claims, so only the
    // multiple-of-4 rule can reject this packet.
    auto odd = fromHex("00010002 2112a442 000000000000000000000000 0000");
    odd[3] = 2;

    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        bool stun;
    };
    const Case cases[] = {
        {"binding request", good, true},
        {"rtp", rtp, false},
        {"rtcp", rtcp, false},
        {"length past end", longer, false},
        {"bad cookie", badCookie, false},
        {"length not multiple of 4", odd, false},
        {"too short", std::vector<uint8_t>(good.begin(), good.begin() + 19), false},
        {"sample request", kSampleRequest, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isStunPacket(c.bytes.data(), c.bytes.size()), c.stun);
        // On these packets parse must give the same verdict as isStunPacket. Packets with a good
        // header but broken attributes are covered by the next test.
        EXPECT_EQ(StunMessage::parse(c.bytes.data(), c.bytes.size()).has_value(), c.stun);
    }
    EXPECT_FALSE(isStunPacket(nullptr, 0));
}

// The header length matches the bytes present in each case, so the verdict depends on the walk
// through the attributes. In the first case the attribute claims 8 value bytes where 4 remain. In
// the third, a 1-byte value followed by 3 nonzero padding bytes is accepted.
TEST(StunMessage, ParseRejectsBrokenAttributes) {
    struct Case {
        const char* name;
        const char* hex;
        bool ok;
    };
    const Case cases[] = {
        {"value runs past the end", "00010008 2112a442 000000000000000000000000 00060008 41424344", false},
        {"second attribute runs past the end", "0001000c 2112a442 000000000000000000000000 00250000 00060005 41424344", false},
        {"padded value", "00010008 2112a442 000000000000000000000000 00060001 41202020", true},
        {"two empty attributes", "00010008 2112a442 000000000000000000000000 00250000 00ff0000", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto bytes = fromHex(c.hex);
        EXPECT_EQ(StunMessage::parse(bytes.data(), bytes.size()).has_value(), c.ok);
    }
}

TEST(StunMessage, UsernameOfNineBytesIsPadded) {
    StunMessage m(StunClass::Request, kStunMethodBinding);
    m.addBytes(kStunUsername, "evtj:h6vY");
    const auto bytes = m.serialize({}, false);
    // Header 20, attribute header 4, and the 9-byte value padded to 12.
    ASSERT_EQ(bytes.size(), 20u + 4 + 12);
    EXPECT_EQ(bytes[22], 0);
    // The length field at bytes 22 and 23 counts the value without its padding. The value fills
    // bytes 24 to 32, and 33 to 35 are zero padding.
    EXPECT_EQ(bytes[23], 9);
    EXPECT_EQ(bytes[33], 0);
    EXPECT_EQ(bytes[34], 0);
    EXPECT_EQ(bytes[35], 0);
    const auto back = StunMessage::parse(bytes.data(), bytes.size());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->attributeString(kStunUsername), "evtj:h6vY");
    EXPECT_EQ(back->findAttribute(kStunUsername)->value.size(), 9u);
}

TEST(StunMessage, FingerprintOnly) {
    StunMessage m(StunClass::Indication, kStunMethodBinding);
    auto bytes = m.serialize({}, true);
    // The 20-byte header plus one FINGERPRINT: 4 bytes of type and length and a 4-byte checksum.
    ASSERT_EQ(bytes.size(), 28u);
    EXPECT_TRUE(verifyStunFingerprint(bytes.data(), bytes.size(), true));
    EXPECT_FALSE(verifyStunIntegrity(bytes.data(), bytes.size(), "key"));
    for (size_t i = 0; i < 20; ++i) {
        if (i == 2 || i == 3) continue;  // the length keeps the packet STUN-shaped only when intact
        auto changed = bytes;
        changed[i] ^= 0x01;
        // Changes to cookie bytes 4 to 7 stop the packet from being STUN and are skipped. The two
        // type bytes and the 12 transaction id bytes remain, and the checksum must catch a change
        // in each.
        if (!isStunPacket(changed.data(), changed.size())) continue;
        EXPECT_FALSE(verifyStunFingerprint(changed.data(), changed.size(), true)) << i;
    }
}

TEST(StunMessage, IntegrityAndFingerprint) {
    StunMessage m(StunClass::Request, kStunMethodBinding);
    m.addBytes(kStunUsername, "abcd:efgh");
    m.addUint32(kStunPriority, 0x6e7fff00);
    m.addUint64(kStunIceControlling, 0x0102030405060708ull);
    m.addAttribute(kStunUseCandidate, {});
    const auto bytes = m.serialize("secret", true);
    EXPECT_TRUE(verifyStunIntegrity(bytes.data(), bytes.size(), "secret"));
    EXPECT_FALSE(verifyStunIntegrity(bytes.data(), bytes.size(), "Secret"));
    EXPECT_TRUE(verifyStunFingerprint(bytes.data(), bytes.size(), true));
    const auto back = StunMessage::parse(bytes.data(), bytes.size());
    ASSERT_TRUE(back);
    // Serializing adds the two trailing attributes to the bytes only, and parse leaves them out,
    // so the lists match.
    EXPECT_EQ(back->attributes, m.attributes);
    EXPECT_TRUE(stunHasAttribute(bytes.data(), bytes.size(), kStunMessageIntegrity));
    EXPECT_TRUE(stunHasAttribute(bytes.data(), bytes.size(), kStunFingerprint));
    EXPECT_FALSE(stunHasAttribute(bytes.data(), bytes.size(), kStunErrorCode));

    // MESSAGE-INTEGRITY then FINGERPRINT are the last two attributes.
    ASSERT_GE(bytes.size(), 32u);
    // FINGERPRINT takes the last 8 bytes. MESSAGE-INTEGRITY before it takes 24, a 4-byte header
    // and a 20-byte HMAC, so its type starts 32 bytes from the end.
    EXPECT_EQ(bytes[bytes.size() - 8], 0x80);
    EXPECT_EQ(bytes[bytes.size() - 7], 0x28);
    EXPECT_EQ(bytes[bytes.size() - 32], 0x00);
    EXPECT_EQ(bytes[bytes.size() - 31], 0x08);

    // A changed attribute byte breaks both checks.
    auto tampered = bytes;
    // The USERNAME value starts at byte 24, so this alters its second character and leaves the
    // types and lengths intact.
    tampered[25] ^= 0x40;
    EXPECT_FALSE(verifyStunIntegrity(tampered.data(), tampered.size(), "secret"));
    // Passing false excuses a missing FINGERPRINT, not a wrong one.
    EXPECT_FALSE(verifyStunFingerprint(tampered.data(), tampered.size(), false));
}

TEST(StunMessage, FingerprintNotRequired) {
    StunMessage m(StunClass::Request, kStunMethodBinding);
    const auto plain = m.serialize("k", false);
    EXPECT_TRUE(verifyStunFingerprint(plain.data(), plain.size(), false));
    EXPECT_FALSE(verifyStunFingerprint(plain.data(), plain.size(), true));
    auto wrong = m.serialize("k", true);
    // Changes the last checksum byte, so the attribute is present but does not match.
    wrong.back() ^= 1;
    EXPECT_FALSE(verifyStunFingerprint(wrong.data(), wrong.size(), false));
    // Not STUN at all: false whatever `required` says.
    const uint8_t rtp[28] = {0x80};
    EXPECT_FALSE(verifyStunFingerprint(rtp, sizeof rtp, false));
}

TEST(StunMessage, IntegrityStepsOverWrongLengthAttribute) {
    // A MESSAGE-INTEGRITY of another length is stepped over; the real one after it counts.
    StunMessage m(StunClass::Request, kStunMethodBinding);
    m.addAttribute(kStunMessageIntegrity, {1, 2, 3, 4});
    const auto bytes = m.serialize("pw", false);
    EXPECT_TRUE(verifyStunIntegrity(bytes.data(), bytes.size(), "pw"));
    const auto noIntegrity = StunMessage(StunClass::Request, kStunMethodBinding).serialize({}, true);
    // Without a MESSAGE-INTEGRITY attribute the check fails, even for an empty key.
    EXPECT_FALSE(verifyStunIntegrity(noIntegrity.data(), noIntegrity.size(), ""));
}

TEST(StunMessage, XorMappedAddressIpv4) {
    StunMessage m;
    m.transactionId = {0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};
    m.addXorMappedAddress(*SocketAddress::parse("192.0.2.1", 32853));
    const auto& value = m.attributes.at(0).value;
    // Port 32853 is 0x8055, and XOR with the cookie's top half 0x2112 gives 0xa147. Address
    // c0000201 XOR 2112a442 gives e112a643. The two bytes in front are a zero and the family, 1
    // for IPv4.
    EXPECT_EQ(value, fromHex("0001a147 e112a643"));
    EXPECT_EQ(m.xorMappedAddress()->toString(), "192.0.2.1:32853");
}

TEST(StunMessage, XorMappedAddressIpv6RoundTrip) {
    StunMessage m(StunClass::SuccessResponse, kStunMethodBinding);
    const auto address = *SocketAddress::parse("2001:db8::7", 3479);
    m.addXorMappedAddress(address);
    // Four bytes of zero, family and port come before the 16 address bytes. Family 2 marks IPv6.
    EXPECT_EQ(m.attributes.at(0).value.size(), 20u);
    EXPECT_EQ(m.attributes.at(0).value[1], 2);
    const auto bytes = m.serialize({}, true);
    const auto back = StunMessage::parse(bytes.data(), bytes.size());
    ASSERT_TRUE(back);
    // This also depends on the transaction id surviving the round trip, since it is part of the
    // key for the address.
    EXPECT_EQ(back->xorMappedAddress(), address);
}

TEST(StunMessage, DecodeAddressTable) {
    struct Case {
        const char* name;
        const char* hex;
        const char* expected;  // nullptr: no address
    };
    const Case cases[] = {
        {"plain ipv4", "00011389 c0000201", "192.0.2.1:5001"},
        {"short", "000113 89c00002", nullptr},
        {"unknown family", "00031389 c0000201", nullptr},
        {"ipv6 too short", "00021389 20010db8 00000000 00000000", nullptr},
        {"plain ipv6", "00021389 20010db8 00000000 00000000 00000001", "[2001:db8::1]:5001"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A null second argument means the bytes are a plain address with no XOR to undo: 0x1389
        // reads directly as port 5001. An IPv4 value needs 8 bytes and an IPv6 value 20, so the
        // 7-byte and 16-byte cases give no address.
        const auto result = decodeStunAddress(fromHex(c.hex), nullptr);
        if (c.expected == nullptr) {
            EXPECT_FALSE(result);
        } else {
            ASSERT_TRUE(result);
            EXPECT_EQ(result->toString(), c.expected);
        }
    }
}

TEST(StunMessage, ErrorCode) {
    StunMessage m(StunClass::ErrorResponse, kStunMethodBinding);
    m.addErrorCode(487, "Role Conflict");
    const auto& value = m.attributes.at(0).value;
    ASSERT_EQ(value.size(), 4u + 13);
    EXPECT_EQ(value[0], 0);
    EXPECT_EQ(value[1], 0);
    EXPECT_EQ(value[2], 4);
    // The code is split into hundreds and remainder: 487 becomes 4 and 87, which is 0x57. The
    // reason phrase follows from byte 4, and the stored value is not padded.
    EXPECT_EQ(value[3], 0x57);
    EXPECT_EQ(std::string(value.begin() + 4, value.end()), "Role Conflict");
    EXPECT_EQ(m.errorCode(), 487);

    StunMessage shortValue;
    shortValue.addAttribute(kStunErrorCode, {0, 0, 4});
    EXPECT_FALSE(shortValue.errorCode());
    StunMessage bigNumber;
    bigNumber.addAttribute(kStunErrorCode, {0, 0, 4, 120});
    // The number byte is not limited to 99 when read: 4 * 100 + 120 = 520.
    EXPECT_EQ(bigNumber.errorCode(), 520);
    EXPECT_FALSE(StunMessage().errorCode());
}

TEST(StunMessage, GettersNeedExactSizes) {
    StunMessage m;
    m.addAttribute(kStunPriority, {1, 2, 3, 4, 5});
    m.addAttribute(kStunIceControlling, {1, 2, 3, 4});
    m.addAttribute(kStunUseCandidate, {});
    EXPECT_FALSE(m.attributeUint32(kStunPriority));
    EXPECT_FALSE(m.attributeUint64(kStunIceControlling));
    // An attribute that is present but empty gives an empty string, while a missing one gives no
    // value. A flag such as this one can therefore be told from its absence.
    EXPECT_EQ(m.attributeString(kStunUseCandidate), "");
    EXPECT_FALSE(m.attributeString(kStunUsername));
    EXPECT_FALSE(m.xorMappedAddress());
    EXPECT_FALSE(m.mappedAddress());
    // The first of two attributes of one type wins.
    m.addUint32(kStunErrorCode, 1);
    m.addAttribute(kStunPriority, {0, 0, 0, 9});
    // The added value has the right size, but the 5-byte attribute of the same type comes first.
    // The getter stops there and does not search on for a usable one.
    EXPECT_FALSE(m.attributeUint32(kStunPriority));
}

TEST(StunMessage, UnknownAndDuplicateAttributesStay) {
    StunMessage m(StunClass::Request, kStunMethodBinding);
    m.addAttribute(0x0003, {1});  // comprehension-required, unknown here
    m.addAttribute(0x0003, {2});
    m.addAttribute(0xC001, {3, 4});
    const auto bytes = m.serialize({}, false);
    const auto back = StunMessage::parse(bytes.data(), bytes.size());
    ASSERT_TRUE(back);
    // Order, duplicates and exact value lengths must all survive, although the 1-byte and 2-byte
    // values are padded to 4 on the wire.
    EXPECT_EQ(back->attributes, m.attributes);
}

TEST(StunMessage, StunHasAttributeWalk) {
    const auto& m = kSampleRequest;
    EXPECT_TRUE(stunHasAttribute(m.data(), m.size(), kStunPriority));
    // This function walks the raw packet, so it finds FINGERPRINT, which a parsed message does not
    // list.
    EXPECT_TRUE(stunHasAttribute(m.data(), m.size(), kStunFingerprint));
    EXPECT_FALSE(stunHasAttribute(m.data(), m.size(), kStunIceControlling));
    // Cut to 23 bytes, the data is shorter than the header claims and does not even hold one
    // complete 4-byte attribute header.
    EXPECT_FALSE(stunHasAttribute(m.data(), 23, kStunPriority));
    // The attribute has the wanted type but claims 16 value bytes where 4 exist. A matching type
    // alone must not count as present.
    auto runs = fromHex("00010008 2112a442 000000000000000000000000 00250010 41424344");
    EXPECT_FALSE(stunHasAttribute(runs.data(), runs.size(), 0x0025));
}

}  // namespace stun_message_test
}  // namespace
}  // namespace qvsip
