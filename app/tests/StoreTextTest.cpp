#include "app/store/SipUserPart.h"
#include "app/store/StoreText.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <limits>
#include <optional>
#include <string>

namespace velphone {
namespace {
namespace store_text_test {

struct EscapeCase {
    std::string plain;
    std::string escaped;
};

const EscapeCase kEscapeCases[] = {
    {"", ""},
    {"plain text", "plain text"},
    {"a\tb", "a\\tb"},
    {"line\nnext", "line\\nnext"},
    {"cr\r", "cr\\r"},
    {"back\\slash", "back\\\\slash"},
    {"\\n is not a newline", "\\\\n is not a newline"},
    {"\t\n\r\\", "\\t\\n\\r\\\\"},
    {"caf\xC3\xA9 =;", "caf\xC3\xA9 =;"},
};

TEST(StoreText, EscapesAndUnescapesFields) {
    for (const auto& c : kEscapeCases) {
        SCOPED_TRACE(c.escaped);
        EXPECT_EQ(escapeField(c.plain), c.escaped);
        EXPECT_EQ(unescapeField(c.escaped), c.plain);
    }
}

TEST(StoreText, UnescapeToleratesStrayBackslashes) {
    EXPECT_EQ(unescapeField("a\\qb"), "aqb");
    EXPECT_EQ(unescapeField("end\\"), "end\\");
    EXPECT_EQ(unescapeField("\\"), "\\");
    EXPECT_EQ(unescapeField("\\\\\\"), "\\\\");
}

TEST(StoreText, SplitsFieldsAtEverySeparator) {
    EXPECT_EQ(splitFields(""), std::vector<std::string>{""});
    EXPECT_EQ(splitFields("a\tb"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(splitFields("a\t"), (std::vector<std::string>{"a", ""}));
    EXPECT_EQ(splitFields("\t\t"), (std::vector<std::string>{"", "", ""}));
    EXPECT_EQ(splitFields("x\\ty\tz"), (std::vector<std::string>{"x\ty", "z"}));
    const std::vector<std::string> fields = {"tab\there", "", "new\nline", "\\"};
    EXPECT_EQ(splitFields(joinFields(fields)), fields);
}

TEST(StoreText, KeyValuesTakeTheFirstLineOfAKey) {
    const KeyValues values = parseKeyValues({"user=a=b", "user=second", "pass word = x", "noequals", "=empty key",
                                             "escaped=a\\tb"});
    EXPECT_EQ(values.at("user"), "a=b");
    EXPECT_EQ(values.at("pass word "), " x");
    EXPECT_EQ(values.at(""), "empty key");
    EXPECT_EQ(values.at("escaped"), "a\tb");
    EXPECT_EQ(values.count("noequals"), 0u);
}

struct IntCase {
    const char* text;
    int32_t expected;
};

const IntCase kIntCases[] = {
    {"42", 42},        {"  7", 7},       {"\t-3", -3},    {"+8", 8},         {"12abc", 12},
    {"abc", 99},       {"", 99},         {"-", 99},       {" + 1", 99},      {"2147483647", 2147483647},
    {"2147483648", 99}, {"-2147483648", std::numeric_limits<int32_t>::min()}, {"-2147483649", 99},
    {"99999999999999999999999", 99},
};

TEST(StoreText, ReadsDecimalIntegersLeniently) {
    for (const auto& c : kIntCases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(lookupInt({{"k", c.text}}, "k", 99), c.expected);
    }
    EXPECT_EQ(lookupInt({}, "k", 99), 99);
    EXPECT_EQ(parseDecimal("-9223372036854775808", std::numeric_limits<int64_t>::min(),
                           std::numeric_limits<int64_t>::max()),
              std::numeric_limits<int64_t>::min());
    EXPECT_FALSE(parseDecimal("9223372036854775808", std::numeric_limits<int64_t>::min(),
                              std::numeric_limits<int64_t>::max()));
}

TEST(StoreText, BooleansAreOneOrTrue) {
    const KeyValues values = {{"one", "1"}, {"word", "true"}, {"caps", "TRUE"}, {"zero", "0"}, {"yes", "yes"}};
    EXPECT_TRUE(lookupBool(values, "one", false));
    EXPECT_TRUE(lookupBool(values, "word", false));
    EXPECT_FALSE(lookupBool(values, "caps", true));
    EXPECT_FALSE(lookupBool(values, "zero", true));
    EXPECT_FALSE(lookupBool(values, "yes", true));
    EXPECT_TRUE(lookupBool(values, "missing", true));
    EXPECT_EQ(keyValueLine("flag", true), "flag=1");
    EXPECT_EQ(keyValueLine("text", "a\tb"), "text=a\\tb");
    EXPECT_EQ(keyValueLine("n", int64_t{-5}), "n=-5");
}

// The bytes of a literal, NULs included.
template <std::size_t N>
std::string bytesOf(const char (&literal)[N]) {
    return std::string(literal, N - 1);
}

struct DecodeCase {
    const char* name;
    std::string bytes;
    std::optional<std::string> text; // empty: no text
    NulBytes nuls = NulBytes::RefuseFile;
};

const DecodeCase kDecodeCases[] = {
    {"UTF-8", "a=\xC3\xA9\n", "a=\xC3\xA9\n"},
    {"UTF-8 after its mark", "\xEF\xBB\xBF" "a\n", "a\n"},
    {"only the first mark goes", "\xEF\xBB\xBF\xEF\xBB\xBF" "a", "\xEF\xBB\xBF" "a"},
    {"UTF-16 LE", std::string("\xFF\xFE" "a\0\xE9\0\r\0\n\0", 10), "a\xC3\xA9\r\n"},
    {"UTF-16 BE", std::string("\xFE\xFF\0a\x20\xAC", 6), "a\xE2\x82\xAC"},
    {"UTF-16 surrogate pair", std::string("\xFF\xFE\x3D\xD8\x00\xDE", 6), "\xF0\x9F\x98\x80"},
    {"UTF-16 mark alone", "\xFF\xFE", ""},
    {"empty", "", ""},
    {"a NUL in UTF-8", std::string("ab\0c", 4), std::nullopt},
    {"UTF-16 without its mark", std::string("a\0b\0", 4), std::nullopt},
    {"UTF-16 cut in a unit", std::string("\xFF\xFE" "a\0b", 5), std::nullopt},
    {"UTF-16 with a NUL unit", std::string("\xFF\xFE" "a\0\0\0", 6), std::nullopt},
    {"UTF-16 high surrogate at the end", std::string("\xFF\xFE\x3D\xD8", 4), std::nullopt},
    {"UTF-16 high surrogate before a letter", std::string("\xFF\xFE\x3D\xD8" "a\0", 6), std::nullopt},
    {"UTF-16 low surrogate alone", std::string("\xFF\xFE\x00\xDE", 4), std::nullopt},
    {"UTF-32 LE", std::string("\xFF\xFE\0\0" "a\0\0\0", 8), std::nullopt},
    // A list keeps a damaged line among others.
    {"a NUL in a line of a list", bytesOf("Ann\t100\nB\0b\t200\nCy\t300\n"),
     bytesOf("Ann\t100\nB\0b\t200\nCy\t300\n"), NulBytes::KeepInLines},
    {"a NUL in a list after the UTF-8 mark", bytesOf("\xEF\xBB\xBF" "Ann\t100\nB\0b\t200\nCy\t300"),
     bytesOf("Ann\t100\nB\0b\t200\nCy\t300"), NulBytes::KeepInLines},
    {"UTF-16 LE without its mark in a list", bytesOf("A\0\t\0" "1\0\n\0" "B\0\t\0" "2\0\n\0"), std::nullopt,
     NulBytes::KeepInLines},
    {"UTF-16 BE without its mark in a list", bytesOf("\0A\0\t\0" "1\0\n\0" "B\0\t\0" "2\0\n"), std::nullopt,
     NulBytes::KeepInLines},
    // A long line of letters whose units hold no NUL byte: still one beside
    // its TAB and its LF.
    {"UTF-16 without its mark, letters without NULs",
     bytesOf("\x2D\x4E\x2D\x4E\x2D\x4E\x2D\x4E\x2D\x4E\x2D\x4E\x2D\x4E\x2D\x4E\x2D\x4E\x2D\x4E"
             "\x2D\x4E\x2D\x4E\x2D\x4E\x2D\x4E\x2D\x4E\x2D\x4E\x2D\x4E\x2D\x4E\x2D\x4E\x2D\x4E"
             "\x2D\x4E\x2D\x4E\x2D\x4E\x2D\x4E\x2D\x4E\x2D\x4E\x2D\x4E\x2D\x4E\x2D\x4E\x2D\x4E"
             "\t\0" "1\0\n\0"),
     std::nullopt, NulBytes::KeepInLines},
    // Letters whose units hold an LF byte: more lines than NULs, but a NUL
    // in every few bytes.
    {"UTF-16 without its mark, letters holding LF bytes",
     bytesOf("\x2D\x0A\x2D\x0A\x2D\x0A\x2D\x0A\x2D\x0A\x2D\x0A\t\0" "1\0\n\0"), std::nullopt,
     NulBytes::KeepInLines},
    {"as many NULs as lines", bytesOf("Ann\t1\0\nBob\t2\0\n"), std::nullopt, NulBytes::KeepInLines},
    {"a NUL in every sixteen bytes", bytesOf("Ann\t100\nBob\t200\nCy\t3\0\nDee\t40\0\n"), std::nullopt,
     NulBytes::KeepInLines},
    {"a NUL in more than sixteen bytes", bytesOf("Ann\t100\nBob\t200\nCy\t3\0\nDee\t40000\0\n"),
     bytesOf("Ann\t100\nBob\t200\nCy\t3\0\nDee\t40000\0\n"), NulBytes::KeepInLines},
};

TEST(StoreText, DecodesDataFilesInUtf8AndUtf16AndRefusesOtherBytes) {
    for (const auto& c : kDecodeCases) {
        SCOPED_TRACE(c.name);
        std::string bytes = c.bytes;
        EXPECT_EQ(decodeFileText(bytes, c.nuls), c.text.has_value());
        EXPECT_EQ(bytes, c.text.value_or(c.bytes));
    }
}

struct UserPartCase {
    const char* address;
    const char* expected;
};

const UserPartCase kUserPartCases[] = {
    {"\"Bob Smith\" <sip:200@host;transport=udp>", "200"},
    {"sips:+123@host", "+123"},
    {"200", "200"},
    {"sip:@host", "sip:@host"},
    {"sip:alice@example.com", "alice"},
    {"<sip:bob;tag=x@h>", "bob"},
    {"SIP:carol@h", "SIP:carol"},
    {"sip:dave", "dave"},
    {"<sip:eve@h", "eve"},
    {"", ""},
    {"<>", "<>"},
};

TEST(SipUserPart, TakesTheUserOfTheAddress) {
    for (const auto& c : kUserPartCases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(sipUserPart(c.address), c.expected);
    }
}

}  // namespace store_text_test
} // namespace
} // namespace velphone
