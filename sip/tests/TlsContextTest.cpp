#include "sip/TlsContext.h"

#include <gtest/gtest.h>

#include "TransportTestSupport.h"

namespace qvsip {
namespace {
namespace tls_context_test {

constexpr const char* kNoEngine = "TLS support not compiled in (build with QVSIP_WITH_OPENSSL)";

TEST(TlsContext, CreateIsAlwaysEmptyAndSaysWhy)
{
    test::LogCapture log("TLS", LogLevel::Warn);
    std::string error;
    EXPECT_EQ(TlsContext::create(TlsConfig{}, &error), nullptr);
    EXPECT_EQ(error, kNoEngine);
    EXPECT_EQ(log.count(LogLevel::Warn, kNoEngine), 1u);
}

TEST(TlsContext, CreateWithoutErrorTextStillLogs)
{
    test::LogCapture log("TLS", LogLevel::Warn);
    EXPECT_EQ(TlsContext::create(TlsConfig{}, nullptr), nullptr);
    EXPECT_EQ(log.count(LogLevel::Warn, kNoEngine), 1u);
}

TEST(TlsContext, ConfigDefaults)
{
    TlsConfig config;
    EXPECT_TRUE(config.verifyPeer);
    EXPECT_FALSE(config.requireClientCertificate);
    EXPECT_TRUE(config.options.empty());
}

}  // namespace tls_context_test
} // namespace
} // namespace qvsip
