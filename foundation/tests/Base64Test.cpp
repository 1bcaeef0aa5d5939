#include "foundation/Base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CryptoTestUtil.h"

namespace qvsip {
namespace {
namespace base64_test {

using testing::bytesOf;

struct EncodeCase {
    std::string_view data;
    std::string_view text;
};

// RFC 4648 section 10.
constexpr EncodeCase kRfc4648Cases[] = {
    {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
};

TEST(Base64, EncodeReproducesRfc4648) {
    for (const auto& c : kRfc4648Cases) {
        SCOPED_TRACE(c.data);
        EXPECT_EQ(base64Encode(bytesOf(c.data), c.data.size()), c.text);
    }
}

TEST(Base64, DecodeReproducesRfc4648) {
    for (const auto& c : kRfc4648Cases) {
        SCOPED_TRACE(c.text);
        auto bytes = base64Decode(c.text);
        ASSERT_TRUE(bytes.has_value());
        EXPECT_EQ(std::string(bytes->begin(), bytes->end()), c.data);
    }
}

TEST(Base64, EncodeAllByteValuesRoundTrips) {
    std::vector<uint8_t> all(256);
    for (int i = 0; i < 256; ++i) all[i] = uint8_t(i);
    for (size_t length = 0; length <= all.size(); ++length) {
        const std::string text = base64Encode(all.data(), length);
        EXPECT_EQ(text.size(), (length + 2) / 3 * 4);
        auto back = base64Decode(text);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, std::vector<uint8_t>(all.begin(), all.begin() + length));
    }
    EXPECT_EQ(base64Encode(all.data() + 0xf8, 6), "+Pn6+/z9");
}

struct DecodeCase {
    std::string text;
    bool ok;
    std::string data;
};

const DecodeCase kDecodeCases[] = {
    {"", true, ""},
    {"Zm9vYmFy", true, "foobar"},
    {"Zm9vYg", true, "foob"},                // padding missing
    {"Zm9vYmE", true, "fooba"},
    {"Zm9vYg=", true, "foob"},               // padding count not compared with length
    {"Zm9v==", true, "foo"},
    {"Zm9 vYm\r\nFy", true, "foobar"},       // blanks and line breaks skipped
    {" Zm9vYmFy\n", true, "foobar"},
    {"Z", true, ""},                         // leftover bits dropped
    {"Zm9vY", true, "foo"},
    {"+/+/", true, "\xfb\xff\xbf"},
    {"Zg===", false, ""},                    // a third '='
    {"Zg==Zg==", false, ""},                 // data after '='
    {"Zg== ", false, ""},                    // a blank after '='
    {"Zg==\r\n", false, ""},                 // a line break after '='
    {"Zm9v\tYmFy", false, ""},               // tab
    {"Zm9v\vYmFy", false, ""},               // other control
    {std::string("Zm9v\0YmFy", 9), false, ""},  // NUL
    {"Zm9v\xc3\xa9", false, ""},             // bytes of 0x80 and above
    {"-_-_", false, ""},                     // URL-safe alphabet
    {"Zm9v.", false, ""},
    {"===", false, ""},
    {"==", true, ""},
};

TEST(Base64, DecodeTable) {
    for (const auto& c : kDecodeCases) {
        SCOPED_TRACE(c.text);
        auto bytes = base64Decode(c.text);
        ASSERT_EQ(bytes.has_value(), c.ok);
        if (c.ok) {
            EXPECT_EQ(std::string(bytes->begin(), bytes->end()), c.data);
        }
    }
}

TEST(Base64, EncodeOneTwoThreeBytes) {
    const uint8_t bytes[3] = {0xde, 0xad, 0xbe};
    EXPECT_EQ(base64Encode(bytes, 1), "3g==");
    EXPECT_EQ(base64Encode(bytes, 2), "3q0=");
    EXPECT_EQ(base64Encode(bytes, 3), "3q2+");
}

}  // namespace base64_test
}  // namespace
}  // namespace qvsip
