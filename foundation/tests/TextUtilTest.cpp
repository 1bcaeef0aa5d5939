#include "foundation/TextUtil.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvsip {
namespace {
namespace text_util_test {

using Pieces = std::vector<std::string_view>;

TEST(TextUtilTrim, RemovesOnlyBlankTabCrLf) {
    EXPECT_EQ(trim(" \t\r\n"), "");
    EXPECT_EQ(trim(""), "");
    EXPECT_EQ(trim("  a b \r\n"), "a b");
    EXPECT_EQ(trim("\va\f"), "\va\f");
}

TEST(TextUtilCase, MapsAsciiOnly) {
    EXPECT_EQ(toLower("AbC-\xC3\x89"), "abc-\xC3\x89");
    EXPECT_EQ(toUpper("abc-\xC3\xA9z"), "ABC-\xC3\xA9Z");
    EXPECT_TRUE(iequals("Call-ID", "CALL-id"));
    EXPECT_FALSE(iequals("abc", "abcd"));
    EXPECT_FALSE(iequals("\xC3\xA9", "\xC3\x89"));
    EXPECT_TRUE(startsWith("SIP/2.0", "SIP/"));
    EXPECT_TRUE(startsWith("x", ""));
    EXPECT_FALSE(startsWith("si", "sip"));
    EXPECT_FALSE(startsWith("sip/2.0", "SIP/"));
    EXPECT_TRUE(istartsWith("sip/2.0", "SIP/"));
    EXPECT_FALSE(istartsWith("S", "SIP"));
}

struct SplitCase {
    std::string_view text;
    char separator;
    bool topLevel;
    Pieces pieces;
};

TEST(TextUtilSplit, Table) {
    const SplitCase cases[] = {
        {"a;;b;", ';', false, {"a", "", "b", ""}},
        {"", ';', false, {""}},
        {"\"a,b\",<c,d>", ',', false, {"\"a", "b\"", "<c", "d>"}},
        {"\"a,b\" <sip:x,y>,c", ',', true, {"\"a,b\" <sip:x,y>", "c"}},
        {"\"a\\\",b\",c", ',', true, {"\"a\\\",b\"", "c"}},
        {"a,\"b,c", ',', true, {"a", "\"b,c"}},
        {"a,<b,c", ',', true, {"a", "<b,c"}},
        {"a>,b", ',', true, {"a>", "b"}},
        {"", ',', true, {""}},
        {",", ',', true, {"", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.topLevel ? splitTopLevel(c.text, c.separator) : split(c.text, c.separator), c.pieces);
    }
}

struct FindCase {
    std::string_view text;
    char wanted;
    size_t from;
    size_t position;
};

TEST(TextUtilFindTopLevel, Table) {
    constexpr size_t npos = std::string_view::npos;
    const FindCase cases[] = {
        {"\"a<b\" <sip:x>", '<', 0, 6},
        {"<a;b>;c", ';', 0, 5},
        {"abc", 'b', 3, npos},
        {"abc", 'b', 9, npos},
        {"a\"b;c", ';', 0, npos},
        {"a\"b\";c", ';', 0, 4},
        {"x\"y\"", '"', 0, 1},
        {"a<b", '<', 0, 1},
        {"a>>;", ';', 0, 3},
        {"a;b;c", ';', 2, 3},
        {"x;<a;b>", ';', 0, 1},
        {"<a;b>x;y", ';', 0, 6},
        {"a;b\"c;d\";e", ';', 2, 8},
        {"\"a;b\";c", ';', 2, 2},
        {"a>b;c", '>', 0, 1},
        {"<\">\"", '"', 0, npos},
        {"<a,b>,\"c,d\",e", ',', 1, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(findTopLevel(c.text, c.wanted, c.from), c.position);
    }
}

TEST(TextUtilQuote, EscapesQuoteAndBackslashOnly) {
    EXPECT_EQ(quote("a\"b\\c d"), "\"a\\\"b\\\\c d\"");
    EXPECT_EQ(quote(""), "\"\"");
}

TEST(TextUtilQuote, NeverLetsLineBreaksThrough) {
    const std::string evil = std::string("Bob\r\nX-Evil: 1\n\0z", 17);
    EXPECT_EQ(quote(evil), "\"BobX-Evil: 1z\"");
}

TEST(TextUtilUnquote, Table) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"\"a\\\"b\\\\c\"", "a\"b\\c"},
        {"\"ab\\\"", "ab\\"},
        {"  plain text  ", "plain text"},
        {"\"", "\""},
        {"\"abc", "\"abc"},
        {" \"\" ", ""},
        {"\"a b\"", "a b"},
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(unquote(in), out);
    }
}

struct IntCase {
    std::string_view text;
    std::optional<int64_t> value;
};

TEST(TextUtilToInt64, Table) {
    const IntCase cases[] = {
        {" 42\t", 42},
        {"007", 7},
        {"-0", 0},
        {"9223372036854775807", std::numeric_limits<int64_t>::max()},
        {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775809", std::nullopt},
        {"99999999999999999999999", std::nullopt},
        {"+5", std::nullopt},
        {"-", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"1 2", std::nullopt},
        {"1.5", std::nullopt},
        {"--1", std::nullopt},
        {"12a", std::nullopt},
        {"\v1", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(toInt64(c.text), c.value);
    }
}

TEST(TextUtilToUInt32, Table) {
    const std::pair<std::string_view, std::optional<uint32_t>> cases[] = {
        {"4294967295", 4294967295u}, {"4294967296", std::nullopt}, {"-1", std::nullopt},
        {"-0", 0u},                  {"17", 17u},                  {"x", std::nullopt},
    };
    for (const auto& [text, value] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(toUInt32(text), value);
    }
}

TEST(TextUtilToHex, LowerCaseTwoDigitsPerByte) {
    const uint8_t bytes[] = {0x00, 0xAB, 0xFF};
    EXPECT_EQ(toHex(bytes, 3), "00abff");
    EXPECT_EQ(toHex(bytes, 0), "");
}

TEST(TextUtilToken, Table) {
    EXPECT_TRUE(isSipToken("INVITE"));
    EXPECT_TRUE(isSipToken("a-.!%*_+`'~9"));
    EXPECT_FALSE(isSipToken(""));
    EXPECT_FALSE(isSipToken("IN VITE"));
    EXPECT_FALSE(isSipToken("a:b"));
    EXPECT_FALSE(isSipToken(std::string_view("a\0b", 3)));
    EXPECT_FALSE(isSipToken("\xC3\xA9"));
}

TEST(TextUtilLineBreaks, AppendDropsCrLfNul) {
    using namespace std::string_view_literals;
    // Long and short texts, breaks at either end of a word and in the middle,
    // and bytes that look like breaks in part (tab, VT, FF, 0x8D, 0x8A).
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"a\r\nb\0c\n"sv, "abc"sv},
        {"abcdefgh"sv, "abcdefgh"sv},
        {"abcdefgh\r\n"sv, "abcdefgh"sv},
        {"\nabcdefghijklmnop"sv, "abcdefghijklmnop"sv},
        {"abcdefg\0hijklmnop"sv, "abcdefghijklmnop"sv},
        {"abcdefghijklmno\r"sv, "abcdefghijklmno"sv},
        {"a\tb\vc\fdefghijk"sv, "a\tb\vc\fdefghijk"sv},
        {"\x8d\x8a\x80\xff\r longer text"sv, "\x8d\x8a\x80\xff longer text"sv},
        {""sv, ""sv},
    };
    for (const auto& [in, expected] : cases) {
        SCOPED_TRACE(in);
        std::string out = "x";
        appendWithoutLineBreaks(out, in);
        EXPECT_EQ(std::string_view(out).substr(1), expected);
    }
}

TEST(TextUtilDecimal, AppendsAsToStringWrites) {
    for (int64_t value : {int64_t{0}, int64_t{7}, int64_t{-7}, int64_t{5060}, std::numeric_limits<int64_t>::max(),
                          std::numeric_limits<int64_t>::min()}) {
        std::string out = "x";
        appendDecimal(out, value);
        EXPECT_EQ(std::string_view(out).substr(1), std::to_string(value));
    }
}

}  // namespace text_util_test
}  // namespace
}  // namespace qvsip
