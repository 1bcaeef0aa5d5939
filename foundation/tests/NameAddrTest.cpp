#include "foundation/NameAddr.h"

#include <gtest/gtest.h>

namespace qvsip {
namespace {
namespace name_addr_test {

struct NameAddrCase {
    std::string_view text;
    bool ok;
    std::string_view displayName = "";
    std::string_view uri = "";
    std::string_view uriParams = "";
    std::string_view params = "";
    bool wildcard = false;
};

const NameAddrCase kNameAddrCases[] = {
    {"\"Alice \\\"A\\\" <x>\" <sip:alice@h>;tag=1", true, "Alice \"A\" <x>", "sip:alice@h", "", ";tag=1"},
    {"Bob Smith <sip:bob@h;transport=tcp>;expires=60;+sip.instance=\"<urn:x>\"", true, "Bob Smith",
     "sip:bob@h;transport=tcp", ";transport=tcp", ";expires=60;+sip.instance=\"<urn:x>\""},
    {"sip:carol@h;tag=9", true, "", "sip:carol@h", "", ";tag=9"},
    {"<sip:carol@h;tag=9>", true, "", "sip:carol@h;tag=9", ";tag=9", ""},
    {"  <sip:h>  ", true, "", "sip:h"},
    {"\"a,b\" <sip:h?x=1>", true, "a,b", "sip:h?x=1"},
    {"\"Ann\" <sip:a?b@host>", true, "Ann", "sip:a?b@host"},
    {"<tel:+1555>;tag=x", true, "", "tel:+1555", "", ";tag=x"},
    // Found by fuzzing: a repeated URI parameter made the URI unequal to itself.
    {"\"A\" <sip:alice:@\" <sip:alice:@h;t=h;t=tcp>;t1>\"", true, "A", "sip:alice:@\" <sip:alice:@h;t=h;t=tcp",
     ";t=h;t=tcp", ";t1>\""},
    {"*", true, "", "sip:", "", "", true},
    {" * ", true, "", "sip:", "", "", true},
    {"*;expires=0", false},
    {"<sip:h> x", false},
    {"<sip:h", false},
    {"<>", false},
    {"\"x\" <bad>", false},
    {"bad", false},
    {"", false},
    {"\"<sip:h>\"", false},
};

TEST(NameAddr, ParsesTable) {
    for (const auto& c : kNameAddrCases) {
        SCOPED_TRACE(c.text);
        const auto value = NameAddr::parse(c.text);
        ASSERT_EQ(value.has_value(), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(value->wildcard, c.wildcard);
        EXPECT_EQ(value->displayName, c.displayName);
        EXPECT_EQ(value->uri.toString(), c.uri);
        EXPECT_EQ(formatParams(value->uri.params, ';'), c.uriParams);
        EXPECT_EQ(formatParams(value->params, ';'), c.params);
    }
}

TEST(NameAddr, RoundTripsEveryAcceptedRow) {
    for (const auto& c : kNameAddrCases) {
        if (!c.ok) continue;
        SCOPED_TRACE(c.text);
        const auto first = NameAddr::parse(c.text);
        const std::string printed = first->toString();
        const auto second = NameAddr::parse(printed);
        ASSERT_TRUE(second) << printed;
        EXPECT_EQ(*second, *first);
        EXPECT_EQ(second->toString(), printed);
    }
}

TEST(NameAddr, PrintsTable) {
    EXPECT_EQ(NameAddr::parse("sip:carol@h;tag=9")->toString(), "<sip:carol@h>;tag=9");
    EXPECT_EQ(NameAddr::parse("\"a\\\\b\" <sip:h>")->toString(), "\"a\\\\b\" <sip:h>");
    NameAddr wildcard;
    wildcard.wildcard = true;
    wildcard.displayName = "ignored";
    EXPECT_EQ(wildcard.toString(), "*");
}

TEST(NameAddr, DisplayNameCannotAddLines) {
    NameAddr value;
    value.displayName = "Mallory\r\nContact: <sip:evil@x>\r\n";
    value.uri = SipUri("m", "h", 0);
    value.params = {{"tag", "1\r\nX: y"}};
    EXPECT_EQ(value.toString(), "\"MalloryContact: <sip:evil@x>\" <sip:m@h>;tag=1X: y");
}

TEST(NameAddr, ListKeepsWhatParses) {
    const auto list = parseNameAddrList({"<sip:a@h>", "garbage", "*", "sip:b@h"});
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].uri.user, "a");
    EXPECT_TRUE(list[1].wildcard);
    EXPECT_EQ(list[2].uri.user, "b");
}

}  // namespace name_addr_test
}  // namespace
}  // namespace qvsip
