#include "foundation/SipCSeq.h"

#include <gtest/gtest.h>

namespace qvsip {
namespace {
namespace sip_c_seq_test {

TEST(SipCSeq, ParsesTable) {
    struct Case {
        std::string_view text;
        std::optional<SipCSeq> value;
    };
    const Case cases[] = {
        {"1 INVITE", SipCSeq{1, "INVITE"}},
        {"  42\tregister  ", SipCSeq{42, "register"}},
        {"2147483647 ACK", SipCSeq{2147483647u, "ACK"}},
        {"007 BYE extra", SipCSeq{7, "BYE extra"}},
        {"2147483648 ACK", std::nullopt},
        {"4294967296 ACK", std::nullopt},
        {"-1 INVITE", std::nullopt},
        {"x INVITE", std::nullopt},
        {"1", std::nullopt},
        {"1 ", std::nullopt},
        {"INVITE", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(SipCSeq::parse(c.text), c.value);
    }
}

}  // namespace sip_c_seq_test
}  // namespace
}  // namespace qvsip
