// The tag scanner, element text, attributes, escaping and unescaping that
// presence documents are read and written with.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ua/presence/Xml.h"

namespace qvsip {
namespace {
namespace xml_test {

// Checks the XML helpers by comparing their results with fixed expectations, mostly through tables
// whose rows are independent and carry a name that only labels a failure. The helpers form a
// chain: tokenizeXml turns text into tags plus a parallel list of start offsets, xmlElementText
// needs both lists together with the same text, and xmlAttribute searches attribute text of the
// kind a tag holds. Escaping and unescaping are checked on their own and then as a round trip.
struct UnescapeCase {
    const char* name;
    std::string text;
    std::string expected;
};

// Two policies meet here: a numeric reference that names no usable character vanishes whole, while
// an unknown or empty name stays as written. The surrogate rows take the two ends of the range,
// 0xD800 and 57343, which is 0xDFFF. For "&#65x;" the digits stop at x, so 65 gives "A".
const UnescapeCase kUnescapeCases[] = {
    {"predefined", "a &lt; b &amp;&amp; c &gt; d &quot;q&quot; &apos;", "a < b && c > d \"q\" '"},
    {"decimal two bytes", "&#233;", "\xC3\xA9"},
    {"hex one byte", "&#x41;&#X42;", "AB"},
    {"three bytes", "&#x20AC;", "\xE2\x82\xAC"},
    {"last of the basic plane", "&#xFFFF;", "\xEF\xBF\xBF"},
    // Beyond U+FFFF a character takes four bytes of UTF-8.
    {"four bytes", "&#x1F600;", "\xF0\x9F\x98\x80"},
    {"four bytes decimal", "&#128512;", "\xF0\x9F\x98\x80"},
    {"highest code point", "&#x10FFFF;", "\xF4\x8F\xBF\xBF"},
    {"beyond unicode dropped", "a&#x110000;b", "ab"},
    {"huge number dropped", "a&#99999999999999999999999;b", "ab"},
    // A surrogate is no character: writing one would make the text invalid UTF-8.
    {"high surrogate dropped", "a&#xD800;b", "ab"},
    {"low surrogate dropped", "a&#57343;b", "ab"},
    {"zero dropped", "a&#0;b", "ab"},
    {"no digits dropped", "a&#;b&#x;c", "abc"},
    {"leading digits only", "&#65x;", "A"},
    {"unknown entity kept", "&nbsp;x", "&nbsp;x"},
    {"empty name kept", "a&;b", "a&;b"},
    {"ampersand without semicolon", "a & b", "a & b"},
    {"reference reaches the next semicolon", "a &b & c;d", "a &b & c;d"},
    {"plain", "no references", "no references"},
    {"utf8 passes", "\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
};

TEST(XmlUnescape, Table) {
    for (const auto& c : kUnescapeCases) {
        SCOPED_TRACE(c.name);
        // EXPECT rather than ASSERT lets the remaining rows run after one fails.
        EXPECT_EQ(xmlUnescape(c.text), c.expected);
    }
}

TEST(XmlEscape, EscapesTheFiveAndKeepsTheRest) {
    EXPECT_EQ(xmlEscape("<a href=\"x\">Tom & 'Jerry'</a> \xC3\xA9"),
              "&lt;a href=&quot;x&quot;&gt;Tom &amp; &apos;Jerry&apos;&lt;/a&gt; \xC3\xA9");
    // Holds all five escaped characters. An escaper that replaced "<" first and "&" afterwards
    // would turn "&lt;" into "&amp;lt;", and the round trip would no longer give the text back.
    const std::string text = "x < y & \"z\" > 'w'";
    EXPECT_EQ(xmlUnescape(xmlEscape(text)), text);
}

struct AttributeCase {
    const char* name;
    // Raw text as tokenizeXml leaves it in a tag, leading blank included.
    std::string attributes;
    std::string attribute;
    std::string expected;
};

// A name counts only at the start of the text or after whitespace, and a rejected match must not
// end the search: in " xentity=\"no\" entity=\"yes\"" the first hit is a tail, and the second
// gives "yes". Absent and malformed attributes both give an empty string.
const AttributeCase kAttributeCases[] = {
    {"double quotes", " entity=\"sip:a@b\"", "entity", "sip:a@b"},
    {"single quotes", " entity='sip:a@b'", "entity", "sip:a@b"},
    {"blanks around equals", " entity  = \"x\"", "entity", "x"},
    {"tab before name", "\tentity=\"x\"", "entity", "x"},
    {"start of text", "entity=\"x\"", "entity", "x"},
    {"tail of a longer name", " xentity=\"no\"", "entity", ""},
    {"tail then the real one", " xentity=\"no\" entity=\"yes\"", "entity", "yes"},
    {"name inside a value", " id=\"entity\" entity=\"e\"", "entity", "e"},
    {"prefix of a longer name", " entityx=\"no\"", "entity", ""},
    {"absent", " id=\"t1\"", "entity", ""},
    {"no quote", " entity=x", "entity", ""},
    {"unclosed quote", " entity=\"x", "entity", ""},
    {"unescaped", " entity=\"a&amp;b&quot;\"", "entity", "a&b\""},
    {"other quote inside", " entity=\"it's\"", "entity", "it's"},
    {"empty text", "", "entity", ""},
};

TEST(XmlAttribute, Table) {
    for (const auto& c : kAttributeCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(xmlAttribute(c.attributes, c.attribute), c.expected);
    }
}

struct TokenCase {
    const char* name;
    std::string text;
    // Each entry gives the name without prefix, the raw attribute text, the closing and
    // self-closing flags, and the offset just past ">".
    std::vector<XmlTag> tags;
    // Offset of the "<" of the tag at the same index.
    std::vector<size_t> starts;
};

// Offsets count from the start of the whole text, skipped markup included: the declaration takes
// 21 characters and the line break 2, so "<x/>" starts at 23 and ends at 27.
const TokenCase kTokenCases[] = {
    {"plain element", "<a>x</a>", {{"a", "", false, false, 3}, {"a", "", true, false, 8}}, {0, 4}},
    {"prefix removed", "<p:tuple id=\"t1\"/>", {{"tuple", " id=\"t1\"", false, true, 18}}, {0}},
    {"prefix removed on closing", "</rpid:activities>", {{"activities", "", true, false, 18}}, {0}},
    {"only the first prefix", "<a:b:c>", {{"b:c", "", false, false, 7}}, {0}},
    {"declaration skipped", "<?xml version=\"1.0\"?>\r\n<x/>", {{"x", "", false, true, 27}}, {23}},
    {"comment skipped", "<!-- <a> --><b >", {{"b", " ", false, false, 16}}, {12}},
    {"doctype skipped", "<!DOCTYPE x><y>", {{"y", "", false, false, 15}}, {12}},
    {"attributes after newline", "<a\n b='1'>", {{"a", "\n b='1'", false, false, 10}}, {0}},
    {"unclosed tag ends the scan", "<a><b", {{"a", "", false, false, 3}}, {0}},
    {"unclosed comment ends the scan", "<a><!-- <b>", {{"a", "", false, false, 3}}, {0}},
    {"unclosed declaration ends the scan", "<a><?x", {{"a", "", false, false, 3}}, {0}},
    {"no tags", "just text", {}, {}},
    {"empty", "", {}, {}},
};

TEST(TokenizeXml, Table) {
    for (const auto& c : kTokenCases) {
        SCOPED_TRACE(c.name);
        // Stale values on purpose: the call must replace the 99 and clear the flag, even for empty
        // text.
        std::vector<size_t> starts{99};
        bool truncated = true;
        EXPECT_EQ(tokenizeXml(c.text, starts, &truncated), c.tags);
        EXPECT_EQ(starts, c.starts);
        // Unclosed markup also ends a scan early, yet it does not count as truncation.
        EXPECT_FALSE(truncated);
    }
}

TEST(TokenizeXml, StopsAtTheTagLimit) {
    std::string text;
    // Each "<a/>" is one tag of four characters, which the resize below relies on.
    for (size_t i = 0; i < kMaxXmlTags + 10; ++i) text += "<a/>";
    std::vector<size_t> starts;
    bool truncated = false;
    const auto tags = tokenizeXml(text, starts, &truncated);
    EXPECT_EQ(tags.size(), kMaxXmlTags);
    EXPECT_EQ(starts.size(), kMaxXmlTags);
    EXPECT_TRUE(truncated);

    // Cuts the text to exactly the limit. Reaching it with nothing left over is not truncation,
    // and the flag still true from the previous call must be reset.
    text.resize(kMaxXmlTags * 4);
    EXPECT_EQ(tokenizeXml(text, starts, &truncated).size(), kMaxXmlTags);
    EXPECT_FALSE(truncated);
}

TEST(XmlElementText, TextUpToTheNextTag) {
    const std::string text = "<note>  a &lt; b\r\n</note><x/>tail<p>before<c/>after</p>";
    std::vector<size_t> starts;
    const auto tags = tokenizeXml(text, starts);
    // The indexes below rest on this order: note, /note, x, p, c, /p.
    ASSERT_EQ(tags.size(), 6u);
    // The surrounding blanks and line break are trimmed and the entity is unescaped.
    EXPECT_EQ(xmlElementText(tags, 0, starts, text), "a < b");
    EXPECT_EQ(xmlElementText(tags, 2, starts, text), "");  // self-closing
    // Text ends at any next tag, not at the matching closing one, so "after" is not included.
    EXPECT_EQ(xmlElementText(tags, 3, starts, text), "before");
    EXPECT_EQ(xmlElementText(tags, 5, starts, text), "");  // last tag
    EXPECT_EQ(xmlElementText(tags, 9, starts, text), "");  // no such tag
}

}  // namespace xml_test
}  // namespace
}  // namespace qvsip
