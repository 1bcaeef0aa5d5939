#include "foundation/SipParam.h"

#include <gtest/gtest.h>

namespace qvsip {
namespace {
namespace sip_param_test {

TEST(SipParam, ParsesTable) {
    struct Case {
        std::string_view text;
        std::vector<SipParam> params;
    };
    const Case cases[] = {
        {"lr;transport=tcp", {{"lr"}, {"transport", "tcp"}}},
        {";;a=1;", {{"a", "1"}}},
        {" a = 1 ; b= ;c", {{"a", "1"}, {"b", ""}, {"c"}}},
        {"=x", {{"", "x"}}},
        {"a=b=c", {{"a", "b=c"}}},
        {"q=\"x;y\";n=<a;b>", {{"q", "\"x;y\""}, {"n", "<a;b>"}}},
        {"", {}},
        {"Tag=AbC;tag=2", {{"Tag", "AbC"}, {"tag", "2"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parseParams(c.text, ';'), c.params);
    }
}

TEST(SipParam, FindHasSetRemove) {
    std::vector<SipParam> params = parseParams("lr;Tag=a;x=1;tag=b", ';');
    EXPECT_EQ(findParam(params, "TAG"), "a");
    EXPECT_EQ(findParam(params, "lr"), "");
    EXPECT_EQ(findParam(params, "none"), std::nullopt);
    EXPECT_TRUE(hasParam(params, "LR"));
    EXPECT_FALSE(hasParam(params, "ttl"));

    setParam(params, "tag", std::string("c"));
    EXPECT_EQ(formatParams(params, ';'), ";lr;Tag=c;x=1;tag=b");
    setParam(params, "x", std::nullopt);
    setParam(params, "new", std::string(""));
    EXPECT_EQ(formatParams(params, ';'), ";lr;Tag=c;x;tag=b;new=");
    removeParam(params, "TAG");
    EXPECT_EQ(formatParams(params, ';'), ";lr;x;new=");
    EXPECT_EQ(formatParams({}, ';'), "");
}

TEST(SipParam, FormatLeavesOutLineBreaks) {
    const std::vector<SipParam> params = {{"a\r\nVia", std::string("b\nc\0d", 5)}};
    EXPECT_EQ(formatParams(params, ';'), ";aVia=bcd");
}

}  // namespace sip_param_test
}  // namespace
}  // namespace qvsip
