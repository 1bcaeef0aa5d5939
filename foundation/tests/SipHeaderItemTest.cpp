#include "foundation/SipHeaderItem.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qvsip {
namespace {
namespace sip_header_item_test {

struct ItemCase {
    const char* text;
    std::vector<std::string> values;
    std::vector<std::size_t> paramCounts;
};

TEST(SipHeaderItem, ParsesListTable) {
    const ItemCase cases[] = {
        {"timer", {"timer"}, {0}},
        {"100rel, foo ,bar", {"100rel", "foo", "bar"}, {0, 0, 0}},
        {"application/pidf+xml;q=0.8, */*;q=0.1", {"application/pidf+xml", "*/*"}, {1, 1}},
        {"text/plain;charset=\"a,b\", text/html", {"text/plain", "text/html"}, {1, 0}},
        {" , ,, ", {}, {}},
        {"", {}, {}},
        {";q=1, x", {"x"}, {0}},
        {"a;;b=1;c", {"a"}, {2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const std::vector<SipHeaderItem> items = parseHeaderItems(c.text);
        std::vector<std::string> values;
        std::vector<std::size_t> counts;
        for (const auto& item : items) {
            values.push_back(item.value);
            counts.push_back(item.params.size());
        }
        EXPECT_EQ(values, c.values);
        EXPECT_EQ(counts, c.paramCounts);
    }
}

TEST(SipHeaderItem, ListGathersEveryHeaderOfTheName) {
    SipMessage message = SipMessage::makeRequest("INVITE", SipUri("bob", "192.0.2.9", 0));
    message.addHeader("Require", "foo, 100rel");
    message.addHeader("Supported", "timer");
    message.addHeader("Require", "bar");
    std::vector<std::string> values;
    for (const auto& item : headerItemList(message, "require")) values.push_back(item.value);
    EXPECT_EQ(values, (std::vector<std::string>{"foo", "100rel", "bar"}));
    EXPECT_TRUE(headerItemList(message, "Accept").empty());
}

struct AcceptCase {
    const char* accept;
    bool pidf;
};

TEST(SipHeaderItem, AcceptsMediaTypeTable) {
    const AcceptCase cases[] = {
        {"application/pidf+xml", true},
        {"Application/PIDF+XML", true},
        {"application/*", true},
        {"*/*", true},
        {"application/pidf+xml;q=0.5", true},
        {"application/pidf+xml;level=1", true},
        {"text/plain, application/*;q=0.2", true},
        {"application/xpidf+xml", false},
        {"application/pidf+xml-ext", false},
        {"text/*", false},
        {"application", false},
        {"", false},
        {"application/pidf+xml;q=0", false},
        {"application/pidf+xml;q=0.000", false},
        {"*/*, application/pidf+xml;q=0", false},
        {"application/*;q=0, application/pidf+xml", true},
        {"*/*;q=0, application/*", true},
        {"application/*;q=0, */*", false},
        {"multipart/related, application/rlmi+xml", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.accept);
        EXPECT_EQ(acceptsMediaType(parseHeaderItems(c.accept), "application/pidf+xml"), c.pidf);
    }
    EXPECT_FALSE(acceptsMediaType(parseHeaderItems("*/*"), "nonsense"));
}

}  // namespace sip_header_item_test
}  // namespace
}  // namespace qvsip
