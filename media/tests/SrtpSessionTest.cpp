#include "media/SrtpSession.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "foundation/tests/AesEngineTest.h"
#include "media/RtcpPacket.h"
#include "media/RtpPacket.h"

using namespace qvsip;

namespace srtp_session_test {
namespace {

std::vector<uint8_t> hex(std::string_view text) {
    std::vector<uint8_t> out;
    std::string digits;
    for (char c : text) {
        if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
    }
    for (size_t i = 0; i + 1 < digits.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return out;
}

SrtpKeys keysOf(SrtpSuite suite, std::string_view key, std::string_view salt) {
    return SrtpKeys{suite, hex(key), hex(salt)};
}

SrtpKeys testKeys(SrtpSuite suite, uint8_t seed) {
    SrtpKeys keys;
    keys.suite = suite;
    keys.masterKey.resize(srtpKeyLength(suite));
    keys.masterSalt.resize(14);
    for (size_t i = 0; i < keys.masterKey.size(); ++i) keys.masterKey[i] = static_cast<uint8_t>(seed + i * 7);
    for (size_t i = 0; i < 14; ++i) keys.masterSalt[i] = static_cast<uint8_t>(seed * 3 + i);
    return keys;
}

std::vector<uint8_t> rtp(uint16_t sequence, uint32_t ssrc = 0xcafebabe, size_t payload = 160) {
    RtpPacket p;
    p.payloadType = 0;
    p.sequence = sequence;
    p.timestamp = sequence * 160u;
    p.ssrc = ssrc;
    p.payload.assign(payload, 0);
    for (size_t i = 0; i < payload; ++i) p.payload[i] = static_cast<uint8_t>(i + sequence);
    return p.serialize();
}

std::vector<uint8_t> rtcpCompound(uint32_t ssrc) {
    RtcpPacket rr;
    rr.ssrc = ssrc;
    RtcpPacket sdes;
    sdes.type = 202;
    sdes.ssrc = ssrc;
    sdes.cname = "test@qvsip";
    return serializeRtcp({rr, sdes});
}

// A sender and a receiver of one direction.
struct Pair {
    SrtpSession sender;
    SrtpSession receiver;
    Pair(SrtpSuite suite = SrtpSuite::AesCm128HmacSha1_80, uint8_t seed = 1) {
        const SrtpKeys a = testKeys(suite, seed);
        const SrtpKeys b = testKeys(suite, static_cast<uint8_t>(seed + 100));
        EXPECT_TRUE(sender.start(a, b));
        EXPECT_TRUE(receiver.start(b, a));
    }
};

// The published vectors run once with each AES engine.
class SrtpEngines : public qvsip::testing::AesEngineTest {};

VELMORA_AES_ENGINES(SrtpEngines);

}  // namespace

// RFC 3711 appendix B.3 and RFC 6188 section 7.2.
TEST_P(SrtpEngines, ReproducesPublishedKeyDerivation) {
    struct Case {
        const char* name;
        const char* masterKey;
        const char* masterSalt;
        const char* encryptionKey;
        const char* salt;
        const char* authKey;
    };
    const Case cases[] = {
        {"RFC 3711 B.3", "E1F97A0D3E018BE0D64FA32C06DE4139", "0EC675AD498AFEEBB6960B3AABE6",
         "C61E7A93744F39EE10734AFE3FF7A087", "30CBBC08863D8C85D49DB34A9AE1",
         "CEBE321F6FF7716B6FD4AB49AF256A156D38BAA4"},
        {"RFC 6188 7.2", "f0f04914b513f2763a1b1fa130f10e2998f6f6e43e4309d1e622a0e332b9f1b6",
         "3b04803de51ee7c96423ab5b78d2", "5ba1064e30ec51613cad926c5a28ef731ec7fb397f70a960653caf06554cd8c4",
         "fa31791685ca444a9e07c6c64e93", "fd9c32d39ed5fbb5a9dc96b30818454d1313dc05"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto key = hex(c.masterKey);
        const auto salt = hex(c.masterSalt);
        EXPECT_EQ(srtpKdf(key, salt, 0, key.size()), hex(c.encryptionKey));
        EXPECT_EQ(srtpKdf(key, salt, 2, 14), hex(c.salt));
        EXPECT_EQ(srtpKdf(key, salt, 1, 20), hex(c.authKey));
    }
    // The 94-byte authentication keystream of B.3 crosses several counter blocks.
    EXPECT_EQ(srtpKdf(hex(cases[0].masterKey), hex(cases[0].masterSalt), 1, 32),
              hex("CEBE321F6FF7716B6FD4AB49AF256A156D38BAA48F0A0ACF3C34E2359E6CDBCE"));
}

// RFC 3711 appendix B.2 and RFC 6188 section 7.1: the AES-CM keystream for
// SSRC 0, index 0, first and last three of 0xff02 blocks.
TEST_P(SrtpEngines, ReproducesAesCmKeystream) {
    struct Case {
        const char* name;
        const char* key;
        const char* first;
        const char* last;
    };
    const Case cases[] = {
        {"RFC 3711 B.2", "2B7E151628AED2A6ABF7158809CF4F3C",
         "E03EAD0935C95E80E166B16DD92B4EB4 D23513162B02D0F72A43A2FE4A5F97AB 41E95B3BB0A2E8DD477901E4FCA894C0",
         "EC8CDF7398607CB0F2D21675EA9EA1E4 362B7C3C6773516318A077D7FC5073AE 6A2CC3787889374FBEB4C81B17BA6C44"},
        {"RFC 6188 7.1", "57f82fe3613fd170a85ec93c40b1f0922ec4cb0dc025b58272147cc438944a98",
         "92bdd28a93c3f52511c677d08b5515a4 9da71b2378a854f67050756ded165bac 63c4868b7096d88421b563b8c94c9a31",
         "cea518c90fd91ced9cbb18c078a54711 3dbc4814f4da5f00a08772b63c6a046d 6eb246913062a16891433e97dd01a57f"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SrtpCryptoContext context;
        const auto key = hex(c.key);
        ASSERT_TRUE(context.aes.setKey(key.data(), key.size()));
        ASSERT_EQ(context.aes.engine(), GetParam());
        const auto salt = hex("F0F1F2F3F4F5F6F7F8F9FAFBFCFD");
        std::copy(salt.begin(), salt.end(), context.salt.begin());
        const auto iv = srtpIv(context, 0, 0);
        EXPECT_EQ(std::vector<uint8_t>(iv.begin(), iv.end()), hex("F0F1F2F3F4F5F6F7F8F9FAFBFCFD0000"));

        std::vector<uint8_t> stream(0xFF02 * 16, 0);
        context.aes.ctrXor(iv.data(), stream.data(), stream.size());
        EXPECT_EQ(std::vector<uint8_t>(stream.begin(), stream.begin() + 48), hex(c.first));
        EXPECT_EQ(std::vector<uint8_t>(stream.end() - 48, stream.end()), hex(c.last));
    }
}

TEST(SrtpKdf, CounterBlockTakesSsrcAndIndex) {
    SrtpCryptoContext context;
    const auto iv = srtpIv(context, 0x11223344, 0x0000AABBCCDDEEFFull);
    EXPECT_EQ(std::vector<uint8_t>(iv.begin(), iv.end()), hex("00000000 11223344 AABBCCDDEEFF 0000"));
}

// Known-answer packets (key and salt of RFC 3711 B.3; SSRC cafebabe, sequence 0x1234).
TEST_P(SrtpEngines, ProtectsKnownPackets) {
    struct Case { const char* name; SrtpSuite suite; const char* key; const char* salt; const char* wire; };
    const Case cases[] = {
        {"AES-128", SrtpSuite::AesCm128HmacSha1_80, "E1F97A0D3E018BE0D64FA32C06DE4139", "0EC675AD498AFEEBB6960B3AABE6",
         "800f1234decafbadcafebabe 4e55dc4ce79978d88ca4d215949d2402 b78d6acc99ea179b8dbb"},
        {"AES-256", SrtpSuite::Aes256CmHmacSha1_80,
         "f0f04914b513f2763a1b1fa130f10e2998f6f6e43e4309d1e622a0e332b9f1b6", "3b04803de51ee7c96423ab5b78d2",
         "800f1234decafbadcafebabe f1d9de17ff251ff1aa007774b0b4b40d a08d9d9a5b3a55d8873b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const SrtpKeys keys = keysOf(c.suite, c.key, c.salt);
        SrtpSession sender;
        SrtpSession receiver;
        // Distinct receive keys for the sender so that it shares no state with the receiver.
        ASSERT_TRUE(sender.start(keys, testKeys(c.suite, 9)));
        ASSERT_TRUE(receiver.start(testKeys(c.suite, 10), keys));
        std::vector<uint8_t> packet = hex("800f1234decafbadcafebabe");
        packet.insert(packet.end(), 16, 0xab);
        const auto plain = packet;
        ASSERT_TRUE(sender.protectRtp(packet));
        EXPECT_EQ(packet, hex(c.wire));
        ASSERT_TRUE(receiver.unprotectRtp(packet));
        EXPECT_EQ(packet, plain);
    }
}

// Sessions keyed under each engine give the same wire bytes for RTP and RTCP
// of random sizes across a rollover, and each unprotects what the other made.
TEST(SrtpSession, EnginesAgreeOnRandomPackets) {
    if (!Aes::hardwareAvailable()) GTEST_SKIP() << "this processor has no AES instructions";
    std::mt19937 random(3711);
    for (SrtpSuite suite : srtpSuitePreference) {
        SCOPED_TRACE(srtpSuiteName(suite));
        const SrtpKeys a = testKeys(suite, 41);
        const SrtpKeys b = testKeys(suite, 42);
        // The two senders share the send counters of key a, so both number
        // a packet alike; each receiver has its own key for what it sends.
        SrtpSession portableSender, hardwareSender, portableReceiver, hardwareReceiver;
        ASSERT_TRUE(Aes::selectEngine(AesEngine::Portable));
        ASSERT_TRUE(portableSender.start(a, b));
        ASSERT_TRUE(portableReceiver.start(testKeys(suite, 43), a));
        ASSERT_TRUE(Aes::selectEngine(AesEngine::Hardware));
        ASSERT_TRUE(hardwareSender.start(a, b));
        ASSERT_TRUE(hardwareReceiver.start(testKeys(suite, 44), a));
        Aes::selectEngine(std::nullopt);

        for (int i = 0; i < 120; ++i) {
            const uint16_t sequence = static_cast<uint16_t>(65480 + i);
            std::vector<uint8_t> plain = rtp(sequence, 0xcafebabe, random() % 300);
            for (size_t j = 12; j < plain.size(); ++j) plain[j] = static_cast<uint8_t>(random());
            auto viaPortable = plain;
            auto viaHardware = plain;
            ASSERT_TRUE(portableSender.protectRtp(viaPortable));
            ASSERT_TRUE(hardwareSender.protectRtp(viaHardware));
            ASSERT_EQ(viaPortable, viaHardware) << "sequence " << sequence;
            // Each packet once to one receiver: they share key a's replay window.
            SrtpSession& receiver = i % 2 == 0 ? hardwareReceiver : portableReceiver;
            ASSERT_TRUE(receiver.unprotectRtp(viaPortable)) << "sequence " << sequence;
            ASSERT_EQ(viaPortable, plain);

            auto compound = rtcpCompound(0xcafebabe);
            compound.resize(compound.size() + random() % 100, static_cast<uint8_t>(i));
            const auto plainRtcp = compound;
            auto rtcpViaHardware = compound;
            ASSERT_TRUE(portableSender.protectRtcp(compound));
            // The shared SRTCP index moved on; the hardware sender's compound
            // carries the next one, so only the round trip is compared.
            ASSERT_TRUE(hardwareSender.protectRtcp(rtcpViaHardware));
            ASSERT_TRUE(hardwareReceiver.unprotectRtcp(compound));
            ASSERT_TRUE(portableReceiver.unprotectRtcp(rtcpViaHardware));
            ASSERT_EQ(compound, plainRtcp);
            ASSERT_EQ(rtcpViaHardware, plainRtcp);
        }
    }
}

TEST(SrtpSession, TagLengthsFollowTheSuite) {
    struct Case { SrtpSuite suite; size_t rtpTag; };
    const Case cases[] = {{SrtpSuite::AesCm128HmacSha1_80, 10}, {SrtpSuite::AesCm128HmacSha1_32, 4},
                          {SrtpSuite::Aes256CmHmacSha1_80, 10}, {SrtpSuite::Aes256CmHmacSha1_32, 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(srtpSuiteName(c.suite));
        Pair pair(c.suite, static_cast<uint8_t>(20 + static_cast<int>(c.suite)));
        auto packet = rtp(1);
        const auto plain = packet;
        ASSERT_TRUE(pair.sender.protectRtp(packet));
        EXPECT_EQ(packet.size(), plain.size() + c.rtpTag);
        ASSERT_TRUE(pair.receiver.unprotectRtp(packet));
        EXPECT_EQ(packet, plain);

        auto compound = rtcpCompound(0xcafebabe);
        const auto plainCompound = compound;
        ASSERT_TRUE(pair.sender.protectRtcp(compound));
        EXPECT_EQ(compound.size(), plainCompound.size() + 4 + 10);  // E-flag word and an 80-bit tag always
        ASSERT_TRUE(pair.receiver.unprotectRtcp(compound));
        EXPECT_EQ(compound, plainCompound);
    }
}

TEST(SrtpSession, LocalAndRemoteSuitesMayDiffer) {
    const SrtpKeys a = testKeys(SrtpSuite::AesCm128HmacSha1_32, 30);
    const SrtpKeys b = testKeys(SrtpSuite::Aes256CmHmacSha1_80, 31);
    SrtpSession left, right;
    ASSERT_TRUE(left.start(a, b));
    ASSERT_TRUE(right.start(b, a));
    auto packet = rtp(7);
    const size_t plain = packet.size();
    ASSERT_TRUE(left.protectRtp(packet));
    EXPECT_EQ(packet.size(), plain + 4);
    ASSERT_TRUE(right.unprotectRtp(packet));
    packet = rtp(8);
    ASSERT_TRUE(right.protectRtp(packet));
    EXPECT_EQ(packet.size(), plain + 10);
    ASSERT_TRUE(left.unprotectRtp(packet));
}

// The whole-packet table: each row is a sequence of sender actions and what
// the receiver must answer.
TEST(SrtpSession, ReceivesTable) {
    // Check: unprotected without spending its index (a packet sent before, or a new one).
    enum class Step { Send, Deliver, Replay, FlipBit, Check };
    struct Action { Step step; uint16_t sequence; bool accepted; };
    struct Case { const char* name; std::vector<Action> actions; uint64_t replays; uint64_t failures; };
    const Case cases[] = {
        {"sequence wrap 65535 -> 0",
         {{Step::Send, 65534, true}, {Step::Send, 65535, true}, {Step::Send, 0, true}, {Step::Send, 1, true}}, 0, 0},
        {"replay of the last packet", {{Step::Send, 10, true}, {Step::Replay, 10, false}}, 1, 0},
        {"replay of an older packet", {{Step::Send, 10, true}, {Step::Send, 11, true}, {Step::Replay, 10, false}}, 1, 0},
        {"one flipped bit", {{Step::Send, 5, true}, {Step::FlipBit, 6, false}, {Step::Send, 7, true}}, 0, 1},
        {"flipped bit does not move the window", {{Step::FlipBit, 6, false}, {Step::Send, 6, true}}, 0, 1},
        {"a checked packet is not spent: taken once later",
         {{Step::Check, 10, true}, {Step::Check, 10, true}, {Step::Replay, 10, true}, {Step::Replay, 10, false}}, 1, 0},
        {"checking a spent packet is a replay", {{Step::Send, 10, true}, {Step::Check, 10, false}}, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pair pair;
        std::map<uint16_t, std::vector<uint8_t>> sent;
        for (const auto& a : c.actions) {
            SCOPED_TRACE(a.sequence);
            std::vector<uint8_t> wire;
            if (a.step == Step::Replay || (a.step == Step::Check && sent.count(a.sequence))) {
                wire = sent.at(a.sequence);
            } else if (a.step == Step::FlipBit) {
                // Protected on a second sender with the same keys so the real sender's state stays.
                Pair other;
                wire = rtp(a.sequence);
                ASSERT_TRUE(other.sender.protectRtp(wire));
                wire[20] ^= 0x01;
            } else {
                wire = rtp(a.sequence);
                ASSERT_TRUE(pair.sender.protectRtp(wire));
                sent[a.sequence] = wire;
            }
            auto copy = wire;
            EXPECT_EQ(pair.receiver.unprotectRtp(copy, a.step != Step::Check), a.accepted);
            if (a.accepted) {
                EXPECT_EQ(copy, rtp(a.sequence));
            } else {
                EXPECT_EQ(copy, wire);  // a refused packet is left as it was
            }
        }
        EXPECT_EQ(pair.receiver.counters().replays, c.replays);
        EXPECT_EQ(pair.receiver.counters().authenticationFailures, c.failures);
    }
}

TEST(SrtpSession, RolloverAndReordering) {
    Pair pair;
    std::map<uint16_t, std::vector<uint8_t>> wire;
    for (uint16_t seq : {65533, 65534, 65535, 0, 1}) {
        wire[seq] = rtp(seq);
        ASSERT_TRUE(pair.sender.protectRtp(wire[seq]));
    }
    // 65533, 0 (ROC + 1), then the late 65534 (estimated with the old ROC), then 65535 and 1.
    for (uint16_t seq : {65533, 0, 65534, 65535, 1}) {
        SCOPED_TRACE(seq);
        auto copy = wire[seq];
        ASSERT_TRUE(pair.receiver.unprotectRtp(copy));
        EXPECT_EQ(copy, rtp(seq));
    }
    auto again = wire[65534];
    EXPECT_FALSE(pair.receiver.unprotectRtp(again));  // accepted once only
    EXPECT_EQ(pair.receiver.counters().replays, 1u);
}

TEST(SrtpSession, RejectsPacketsOutsideTheWindow) {
    Pair pair;
    auto old = rtp(100);
    ASSERT_TRUE(pair.sender.protectRtp(old));
    for (uint16_t seq = 101; seq <= 164; ++seq) {
        auto w = rtp(seq);
        ASSERT_TRUE(pair.sender.protectRtp(w));
        ASSERT_TRUE(pair.receiver.unprotectRtp(w));
    }
    EXPECT_FALSE(pair.receiver.unprotectRtp(old));  // 64 behind the highest
    EXPECT_EQ(pair.receiver.counters().replays, 1u);
}

TEST(SrtpSession, LowRocNeverGoesNegative) {
    Pair pair;
    auto first = rtp(10);
    ASSERT_TRUE(pair.sender.protectRtp(first));
    ASSERT_TRUE(pair.receiver.unprotectRtp(first));
    // A second sender state jumps far ahead without a wrap: still ROC 0.
    SrtpSession jumpSender;
    ASSERT_TRUE(jumpSender.start(testKeys(SrtpSuite::AesCm128HmacSha1_80, 1), testKeys(SrtpSuite::AesCm128HmacSha1_80, 101)));
    auto far = rtp(40000);
    ASSERT_TRUE(jumpSender.protectRtp(far));
    EXPECT_TRUE(pair.receiver.unprotectRtp(far));
}

TEST(SrtpSession, SrtcpIndexAndEFlag) {
    Pair pair;
    for (uint32_t expected = 0; expected < 3; ++expected) {
        auto compound = rtcpCompound(0xcafebabe);
        ASSERT_TRUE(pair.sender.protectRtcp(compound));
        const size_t at = compound.size() - 14;
        const uint32_t word = (uint32_t(compound[at]) << 24) | (uint32_t(compound[at + 1]) << 16) |
                              (uint32_t(compound[at + 2]) << 8) | compound[at + 3];
        EXPECT_EQ(word, 0x80000000u | expected);
    }
    auto other = rtcpCompound(0x12345678);
    ASSERT_TRUE(pair.sender.protectRtcp(other));
    EXPECT_EQ(other[other.size() - 11], 0u);  // a new SSRC starts at index 0
    EXPECT_EQ(other[other.size() - 14], 0x80);
}

TEST(SrtpSession, AcceptsUnencryptedSrtcpAndRejectsShortOrReplayed) {
    Pair pair;
    // Build a compound with the E flag clear: authenticated, not encrypted.
    const SrtpKeys senderKeys = testKeys(SrtpSuite::AesCm128HmacSha1_80, 1);
    SrtpCryptoContext context;
    ASSERT_TRUE(deriveSrtpContext(senderKeys, true, context));
    auto compound = rtcpCompound(0xcafebabe);
    const auto plain = compound;
    compound.insert(compound.end(), {0x00, 0x00, 0x00, 0x07});
    const auto tag = context.hmac.mac(compound.data(), compound.size());
    compound.insert(compound.end(), tag.begin(), tag.begin() + 10);
    auto copy = compound;
    ASSERT_TRUE(pair.receiver.unprotectRtcp(copy));
    EXPECT_EQ(copy, plain);
    copy = compound;
    EXPECT_FALSE(pair.receiver.unprotectRtcp(copy));
    EXPECT_EQ(pair.receiver.counters().replays, 1u);

    std::vector<uint8_t> tiny(21, 0x80);
    EXPECT_FALSE(pair.receiver.unprotectRtcp(tiny));
    auto flipped = rtcpCompound(0xcafebabe);
    ASSERT_TRUE(pair.sender.protectRtcp(flipped));
    flipped[9] ^= 0x40;
    EXPECT_FALSE(pair.receiver.unprotectRtcp(flipped));
    EXPECT_EQ(pair.receiver.counters().authenticationFailures, 1u);
}

TEST(SrtpSession, StartRefusesBadKeys) {
    SrtpSession session;
    SrtpKeys shortKey = testKeys(SrtpSuite::Aes256CmHmacSha1_80, 1);
    shortKey.masterKey.resize(16);
    SrtpKeys shortSalt = testKeys(SrtpSuite::AesCm128HmacSha1_80, 1);
    shortSalt.masterSalt.resize(13);
    const SrtpKeys good = testKeys(SrtpSuite::AesCm128HmacSha1_80, 2);
    EXPECT_FALSE(session.start(shortKey, good));
    EXPECT_FALSE(session.start(good, shortSalt));
    EXPECT_FALSE(session.isActive());
    auto packet = rtp(1);
    const auto plain = packet;
    EXPECT_FALSE(session.protectRtp(packet));
    EXPECT_FALSE(session.unprotectRtp(packet));
    EXPECT_FALSE(session.protectRtcp(packet));
    EXPECT_FALSE(session.unprotectRtcp(packet));
    EXPECT_EQ(packet, plain);
}

TEST(SrtpSession, RefusesWhatIsNotRtp) {
    Pair pair;
    std::vector<uint8_t> shortPacket(11, 0x80);
    EXPECT_FALSE(pair.sender.protectRtp(shortPacket));
    auto version1 = rtp(1);
    version1[0] = 0x40;
    EXPECT_FALSE(pair.sender.protectRtp(version1));
    auto badExtension = rtp(1, 1, 0);
    badExtension[0] |= 0x10;  // X set but no room for the extension header
    EXPECT_FALSE(pair.sender.protectRtp(badExtension));
    std::vector<uint8_t> tiny(21, 0x80);  // below 12 + 10
    EXPECT_FALSE(pair.receiver.unprotectRtp(tiny));
}

// Forged packets with ever new SSRCs must not create state: only an
// authenticated packet may, and only up to the cap.
TEST(SrtpSession, ForgedSsrcsCreateNoState) {
    Pair pair;
    for (uint32_t ssrc = 1; ssrc <= 1000; ++ssrc) {
        auto forged = rtp(1, ssrc);
        forged.insert(forged.end(), 10, 0x5a);
        EXPECT_FALSE(pair.receiver.unprotectRtp(forged));
    }
    EXPECT_EQ(pair.receiver.counters().authenticationFailures, 1000u);
    EXPECT_EQ(pair.receiver.receiveSsrcCount(), 0u);

    size_t accepted = 0;
    for (uint32_t ssrc = 1; ssrc <= SrtpSession::kMaxSsrcs + 8; ++ssrc) {
        auto genuine = rtp(1, ssrc);
        ASSERT_TRUE(pair.sender.protectRtp(genuine) || ssrc > SrtpSession::kMaxSsrcs);
        if (pair.receiver.unprotectRtp(genuine)) ++accepted;
    }
    EXPECT_EQ(accepted, SrtpSession::kMaxSsrcs);
    EXPECT_EQ(pair.receiver.receiveSsrcCount(), SrtpSession::kMaxSsrcs);
}

// Starting again with the same master key must not start the keystream
// again at index 0 (RFC 3711 section 9.1), nor forget the replay window.
TEST(SrtpSession, RestartWithTheSameKeyNeverReusesKeystream) {
    const SrtpKeys local = testKeys(SrtpSuite::AesCm128HmacSha1_80, 40);
    const SrtpKeys remote = testKeys(SrtpSuite::AesCm128HmacSha1_80, 41);

    // The reference: what index 201 of the first lap (ROC 0) encrypts to.
    std::vector<uint8_t> firstLap;
    {
        SrtpSession fresh;
        ASSERT_TRUE(fresh.start(local, remote));
        firstLap = rtp(201);
        ASSERT_TRUE(fresh.protectRtp(firstLap));
    }

    SrtpSession session;
    ASSERT_TRUE(session.start(local, remote));
    std::vector<uint8_t> srtcpBefore = rtcpCompound(0xcafebabe);
    ASSERT_TRUE(session.protectRtcp(srtcpBefore));
    for (uint32_t seq = 201; seq <= 65535 + 200 + 1; ++seq) {
        auto w = rtp(static_cast<uint16_t>(seq));
        ASSERT_TRUE(session.protectRtp(w));
    }
    ASSERT_TRUE(session.start(local, remote));  // restart, same keys
    // Sequence 201 again, now of the second lap: with the counters kept it is
    // index 65536 + 201; a reset would have encrypted it as index 201.
    auto afterRestart = rtp(201);
    ASSERT_TRUE(session.protectRtp(afterRestart));
    EXPECT_NE(std::vector<uint8_t>(afterRestart.begin() + 12, afterRestart.end() - 10),
              std::vector<uint8_t>(firstLap.begin() + 12, firstLap.end() - 10));

    std::vector<uint8_t> srtcpAfter = rtcpCompound(0xcafebabe);
    ASSERT_TRUE(session.protectRtcp(srtcpAfter));
    EXPECT_NE(srtcpAfter, srtcpBefore);
    EXPECT_EQ(srtcpAfter[srtcpAfter.size() - 11], 0x01);  // index 1, not 0 again
}

TEST(SrtpSession, ANewSessionWithAKeyInUseContinuesItsCounters) {
    const SrtpKeys local = testKeys(SrtpSuite::AesCm128HmacSha1_80, 50);
    const SrtpKeys remote = testKeys(SrtpSuite::AesCm128HmacSha1_80, 51);
    auto old = std::make_shared<SrtpSession>();
    ASSERT_TRUE(old->start(local, remote));
    auto compound = rtcpCompound(7);
    ASSERT_TRUE(old->protectRtcp(compound));
    auto replacement = std::make_shared<SrtpSession>();
    ASSERT_TRUE(replacement->start(local, remote));
    auto next = rtcpCompound(7);
    ASSERT_TRUE(replacement->protectRtcp(next));
    EXPECT_EQ(next[next.size() - 11], 0x01);

    // A different key starts afresh.
    auto other = std::make_shared<SrtpSession>();
    ASSERT_TRUE(other->start(testKeys(SrtpSuite::AesCm128HmacSha1_80, 52), remote));
    auto fresh = rtcpCompound(7);
    ASSERT_TRUE(other->protectRtcp(fresh));
    EXPECT_EQ(fresh[fresh.size() - 11], 0x00);
}

TEST(SrtpSession, RestartKeepsTheReplayWindowOfTheSameKey) {
    Pair pair;
    auto packet = rtp(9);
    ASSERT_TRUE(pair.sender.protectRtp(packet));
    auto copy = packet;
    ASSERT_TRUE(pair.receiver.unprotectRtp(copy));
    ASSERT_TRUE(pair.receiver.start(testKeys(SrtpSuite::AesCm128HmacSha1_80, 101),
                                    testKeys(SrtpSuite::AesCm128HmacSha1_80, 1)));
    copy = packet;
    EXPECT_FALSE(pair.receiver.unprotectRtp(copy));
    EXPECT_EQ(pair.receiver.counters().replays, 1u);
}

}  // namespace srtp_session_test
