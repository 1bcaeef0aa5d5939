#include "StoreTestSupport.h"

#include "app/core/SipLog.h"
#include "engine/flat/Softphone.h"
#include "engine/tests/EngineTestSupport.h"
#include "foundation/Logger.h"

#include <gtest/gtest.h>

#include <regex>

namespace velphone {
namespace {
namespace sip_log_content_test {

using storetest::StoreFolder;
using namespace std::chrono_literals;

constexpr char kPassword[] = "Pw-7f3kQ9zX!";

void ignoreEvent(void*, const SoftphoneEvent*) {}

// The SIP log at Debug through a challenged registration and a call offer
// with SDES keys: the account password and the SRTP master keys never reach
// the file, while the messages themselves do.
TEST(SipLogContent, HoldsNoPasswordAndNoSrtpKeys) {
    const qvsip::LogLevel levelBefore = qvsip::Logger::instance().level();
    qvsip::Logger::instance().setEchoToStderr(false);
    StoreFolder folder;
    SipLogFile log(folder.utf8());
    ASSERT_TRUE(log.open());

    qvsip::test::ScriptedRegistrar registrar;
    registrar.setScript([](const qvsip::SipMessage& request, int) -> std::vector<qvsip::SipMessage> {
        if (request.method != "REGISTER") return {};
        if (!request.header("Authorization")) {
            return {qvsip::test::answer(request, 401,
                                        {{"WWW-Authenticate", "Digest realm=\"velmora.test\", nonce=\"n0nce42\", "
                                                              "algorithm=MD5, qop=\"auth\""}})};
        }
        return {qvsip::test::accept(request)};
    });

    qvsoftphone::test::AudioTap tap;
    qvsoftphone::SoftphoneEngine farPhone{tap.device()};
    auto farEvents = std::make_shared<qvsoftphone::test::EventLog>();
    farPhone.setListener(farEvents);
    auto farConfig = qvsoftphone::test::loopbackConfig();
    farConfig.line.user = "bob";
    ASSERT_TRUE(farPhone.start(farConfig));

    SoftphoneHandle* phone = softphoneCreateVirtual(ignoreEvent, nullptr);
    ASSERT_NE(phone, nullptr);
    const std::string domain = registrar.hostPort();
    SoftphoneStartConfig config{};
    config.user = "alice";
    config.password = kPassword;
    config.domain = domain.c_str();
    config.userAgent = "Velmora Phone";
    config.registration = 1;
    config.srtpMode = 1;
    config.logLevel = 1;
    ASSERT_EQ(softphoneStart(phone, &config), 1);
    EXPECT_TRUE(registrar.waitForRequests(2)) << "no answer to the challenge";

    const std::string target = "sip:bob@127.0.0.1:" + std::to_string(qvsoftphone::test::sipPort(farPhone));
    ASSERT_GT(softphoneMakeCall(phone, target.c_str()), 0);
    EXPECT_TRUE(farEvents->waitFor("incoming", 1)) << "the offer did not arrive";

    softphoneDestroy(phone);
    farPhone.shutdown(500);
    log.close();
    qvsip::Logger::instance().setLevel(levelBefore);
    qvsip::Logger::instance().setEchoToStderr(true);

    const std::string text = readFileBytes(log.path()).value_or("");
    EXPECT_NE(text.find("REGISTER sip:"), std::string::npos);
    EXPECT_NE(text.find("Authorization: Digest"), std::string::npos);
    EXPECT_EQ(text.find(kPassword), std::string::npos);
    EXPECT_NE(text.find("a=crypto:"), std::string::npos);
    // Every SDES key parameter is blanked out.
    const std::regex keyed("inline:(?!\\[redacted\\])");
    EXPECT_FALSE(std::regex_search(text, keyed));
}

}  // namespace sip_log_content_test
} // namespace
} // namespace velphone
