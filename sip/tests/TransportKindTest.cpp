#include "sip/TransportKind.h"

#include <gtest/gtest.h>

namespace qvsip {
namespace {
namespace transport_kind_test {

struct ParseCase {
    std::string_view text;
    std::optional<TransportKind> kind;
};
const ParseCase kParseCases[] = {
    {"UDP", TransportKind::UDP},
    {"Tcp", TransportKind::TCP},
    {"tLs", TransportKind::TLS},
    {"udp", TransportKind::UDP},
    {"", std::nullopt},
    {"sctp", std::nullopt},
    {"udp ", std::nullopt},
    {" tcp", std::nullopt},
    {"ws", std::nullopt},
};

TEST(TransportKind, ParsesTable)
{
    for (const auto& c : kParseCases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parseTransport(c.text), c.kind);
    }
}

TEST(TransportKind, PrintsNames)
{
    EXPECT_STREQ(toString(TransportKind::UDP), "UDP");
    EXPECT_STREQ(toString(TransportKind::TCP), "TCP");
    EXPECT_STREQ(toString(TransportKind::TLS), "TLS");
    EXPECT_STREQ(toString(static_cast<TransportKind>(3)), "UDP");
    EXPECT_STREQ(toString(static_cast<TransportKind>(-1)), "UDP");
}

TEST(TransportKind, RoundTrips)
{
    for (auto kind : {TransportKind::UDP, TransportKind::TCP, TransportKind::TLS}) {
        EXPECT_EQ(parseTransport(toString(kind)), kind);
    }
}

}  // namespace transport_kind_test
} // namespace
} // namespace qvsip
