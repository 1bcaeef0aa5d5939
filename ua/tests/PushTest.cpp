// Push parameters in the REGISTER Contact, the registrar's push support and
// changing a line's push parameters at run time.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ScriptedRegistrar.h"
#include "sip/tests/TransportTestSupport.h"
#include "ua/UserAgent.h"
#include "ua/UserAgentImpl.h"

namespace qvsip {
namespace {
namespace push_test {

using test::RecordingListener;
using test::ScriptedRegistrar;

struct ContactCase {
    const char* name;
    PushParams push;
    std::string instanceId;
    TransportKind transport;
    std::string expected;
};

const std::string kUuid = "urn:uuid:00000000-0000-1000-8000-000a95a0e128";

const ContactCase kContactCases[] = {
    {"plain", {}, "", TransportKind::UDP, "<sip:alice@pub.example>"},
    {"provider without prid", {"apns", "", "", true}, "", TransportKind::UDP, "<sip:alice@pub.example>"},
    {"prid without provider", {"", "tok", "", true}, "", TransportKind::UDP, "<sip:alice@pub.example>"},
    {"param empty", {"apns", "tok", "", false}, "", TransportKind::UDP,
     "<sip:alice@pub.example;pn-provider=apns;pn-prid=tok>"},
    {"all three", {"apns", "tok", "ABCD1234.com.example.voip", false}, "", TransportKind::UDP,
     "<sip:alice@pub.example;pn-provider=apns;pn-param=ABCD1234.com.example.voip;pn-prid=tok>"},
    {"escaped prid", {"fcm", "a=b;c:d/e+f$g", "", false}, "", TransportKind::UDP,
     "<sip:alice@pub.example;pn-provider=fcm;pn-prid=a%3Db%3Bc:d/e+f$g>"},
    {"blank and non-ASCII", {"fcm", "x y\xC3\xA9", "p q", false}, "", TransportKind::UDP,
     "<sip:alice@pub.example;pn-provider=fcm;pn-param=p%20q;pn-prid=x%20y%C3%A9>"},
    {"pnsreg", {"apns", "tok", "", true}, "", TransportKind::UDP,
     "<sip:alice@pub.example;pn-provider=apns;pn-prid=tok>;+sip.pnsreg"},
    {"instance only", {}, kUuid, TransportKind::UDP, "<sip:alice@pub.example>;+sip.instance=\"<" + kUuid + ">\""},
    {"pnsreg before instance", {"apns", "tok", "", true}, kUuid, TransportKind::UDP,
     "<sip:alice@pub.example;pn-provider=apns;pn-prid=tok>;+sip.pnsreg;+sip.instance=\"<" + kUuid + ">\""},
    {"transport before push", {"apns", "tok", "", false}, "", TransportKind::TCP,
     "<sip:alice@pub.example;transport=tcp;pn-provider=apns;pn-prid=tok>"},
    {"tls", {}, "", TransportKind::TLS, "<sip:alice@pub.example;transport=tls>"},
};

TEST(PushContact, ShapesTable) {
    UserAgentConfig config;
    config.publicAddress = "pub.example";
    UserAgent ua(std::move(config));
    for (const auto& c : kContactCases) {
        SCOPED_TRACE(c.name);
        UserAgent::Impl::Line line;
        line.config.user = "alice";
        line.config.push = c.push;
        line.config.instanceId = c.instanceId;
        SipTarget target;
        target.transport = c.transport;
        target.address = *SocketAddress::parse("192.0.2.7", 5060);
        // Not started: no transport runs, so no port is written.
        EXPECT_EQ(ua.core()->registerContact(line, target), c.expected);
    }
}

struct SupportCase {
    const char* name;
    std::vector<std::string> featureCaps;
    std::string provider;
    PushSupport expected;
};

const SupportCase kSupportCases[] = {
    {"no header", {}, "apns", {false, 0}},
    {"ours alone", {"*;+sip.pns=\"apns\""}, "apns", {true, 0}},
    {"ours in upper case among two", {"*;+sip.pns=\"fcm,APNS\";+sip.pnsreg=\"121\""}, "apns", {true, 121}},
    {"not ours", {"*;+sip.pns=\"fcm\";+sip.pnsreg=\"121\""}, "apns", {false, 0}},
    {"blanks in the list", {"*;+sip.pns=\" fcm , apns \""}, "apns", {true, 0}},
    {"unquoted values", {"*;+sip.pns=apns;+sip.pnsreg=90"}, "apns", {true, 90}},
    {"pnsreg not a number", {"*;+sip.pns=\"apns\";+sip.pnsreg=\"soon\""}, "apns", {true, 0}},
    {"pnsreg without value", {"*;+sip.pns=\"apns\";+sip.pnsreg"}, "apns", {true, 0}},
    {"negative pnsreg", {"*;+sip.pns=\"apns\";+sip.pnsreg=\"-5\""}, "apns", {true, 0}},
    {"huge pnsreg", {"*;+sip.pns=\"apns\";+sip.pnsreg=\"99999999999\""}, "apns", {true, 86400}},
    {"support in a later header", {"*;+sip.pnsreg=\"121\"", "*;+sip.pns=\"apns\""}, "apns", {true, 121}},
    {"support stays set", {"*;+sip.pns=\"apns\"", "*;+sip.pns=\"fcm\""}, "apns", {true, 0}},
    {"later header without pnsreg keeps it", {"*;+sip.pns=\"apns\";+sip.pnsreg=60", "*;+sip.other"}, "apns",
     {true, 60}},
    {"later pnsreg replaces", {"*;+sip.pns=\"apns\";+sip.pnsreg=60", "*;+sip.pnsreg=30"}, "apns", {true, 30}},
    {"later bad pnsreg clears", {"*;+sip.pns=\"apns\";+sip.pnsreg=60", "*;+sip.pnsreg=x"}, "apns", {true, 0}},
    {"values listed in one header", {"*;+sip.pns=\"fcm\", *;+sip.pns=\"apns\";+sip.pnsreg=45"}, "apns", {true, 45}},
    {"other feature only", {"*;+sip.rc"}, "apns", {false, 0}},
};

TEST(PushSupportParse, Table) {
    for (const auto& c : kSupportCases) {
        SCOPED_TRACE(c.name);
        SipMessage response = SipMessage::makeResponse(200, "OK");
        for (const auto& value : c.featureCaps) response.addHeader("feature-caps", value);
        EXPECT_EQ(UserAgent::Impl::parsePushSupport(response, c.provider), c.expected);
    }
}

// A started user agent with one line against a scripted registrar that
// accepts every REGISTER and announces push for apns.
class PushRegistration : public ::testing::Test {
protected:
    void SetUp() override {
        registrar_.setScript([](const SipMessage& request, int) {
            SipMessage ok = test::accept(request);
            ok.addHeader("Feature-Caps", "*;+sip.pns=\"apns\";+sip.pnsreg=\"121\"");
            return std::vector<SipMessage>{ok};
        });
        ua_.setListener(listener_);
        ASSERT_TRUE(ua_.start());
    }

    int addLine(const PushParams& push) {
        LineConfig line = test::lineTo(registrar_.hostPort());
        line.push = push;
        return ua_.addLine(line);
    }
    uint32_t cseq(int lineId) {
        return test::onLine(ua_, lineId, [](const UserAgent::Impl::Line& line) { return line.cseq; });
    }

    ScriptedRegistrar registrar_;
    std::shared_ptr<RecordingListener> listener_ = std::make_shared<RecordingListener>();
    UserAgent ua_{test::loopbackConfig()};
};

TEST_F(PushRegistration, SupportLearntFromTheTwoHundred) {
    test::LogCapture log("UA", LogLevel::Info);
    const int id = addLine({"apns", "tok", "", true});
    ASSERT_EQ(listener_->waitFor(1).state, RegistrationState::Registered);
    EXPECT_EQ(ua_.pushSupport(id), (PushSupport{true, 121}));
    const auto contact = registrar_.requests().at(0).header("Contact").value_or("");
    EXPECT_NE(contact.find(";pn-provider=apns;pn-prid=tok>;+sip.pnsreg"), std::string::npos) << contact;
    EXPECT_TRUE(log.has(LogLevel::Info,
                        "line 1: push apns supported by the registrar, refresh push 121 s before expiry"));
}

TEST_F(PushRegistration, ProviderWithoutPridIsNoPush) {
    test::LogCapture log("UA", LogLevel::Info);
    const int id = addLine({"apns", "", "", true});
    ASSERT_EQ(listener_->waitFor(1).state, RegistrationState::Registered);
    EXPECT_EQ(ua_.pushSupport(id), (PushSupport{false, 0}));
    const auto contact = registrar_.requests().at(0).header("Contact").value_or("");
    EXPECT_EQ(contact.find("pn-"), std::string::npos) << contact;
    EXPECT_EQ(contact.find("+sip.pnsreg"), std::string::npos) << contact;
    EXPECT_FALSE(log.has(LogLevel::Info, ": push "));
}

TEST_F(PushRegistration, UnchangedParamsWhileRegisteredSendNothing) {
    const int id = addLine({"apns", "tok", "", false});
    ASSERT_EQ(listener_->waitFor(1).state, RegistrationState::Registered);
    const uint32_t before = cseq(id);
    EXPECT_TRUE(ua_.setPush(id, {"apns", "tok", "", false}));
    EXPECT_EQ(cseq(id), before);
    EXPECT_EQ(ua_.registrationState(id), RegistrationState::Registered);
    EXPECT_EQ(ua_.pushSupport(id), (PushSupport{true, 121}));
}

TEST_F(PushRegistration, NewParamsWhileRegisteredRegisterAgain) {
    const int id = addLine({"apns", "tok", "", false});
    ASSERT_EQ(listener_->waitFor(1).state, RegistrationState::Registered);
    registrar_.setScript([](const SipMessage& request, int) { return std::vector<SipMessage>{test::accept(request)}; });
    EXPECT_TRUE(ua_.setPush(id, {"apns", "tok2", "", false}));
    // Cleared at once; the new 2xx announces nothing.
    ASSERT_EQ(listener_->waitFor(2).state, RegistrationState::Registered);
    ASSERT_EQ(registrar_.count(), 2u);
    EXPECT_NE(registrar_.requests()[1].header("Contact")->find("pn-prid=tok2"), std::string::npos);
    EXPECT_EQ(ua_.pushSupport(id), (PushSupport{false, 0}));
}

TEST_F(PushRegistration, NewParamsWhileFailedWaitForTheNextRegister) {
    registrar_.setScript([](const SipMessage& request, int) {
        return std::vector<SipMessage>{test::answer(request, 403)};
    });
    const int id = addLine({"apns", "tok", "", false});
    ASSERT_EQ(listener_->waitFor(1).state, RegistrationState::Failed);
    const uint32_t before = cseq(id);
    EXPECT_TRUE(ua_.setPush(id, {"fcm", "tok3", "", false}));
    EXPECT_EQ(cseq(id), before);
    EXPECT_EQ(ua_.registrationState(id), RegistrationState::Failed);

    registrar_.setScript([](const SipMessage& request, int) { return std::vector<SipMessage>{test::accept(request)}; });
    test::fireLineTimer(ua_, id);
    ASSERT_EQ(listener_->waitFor(2).state, RegistrationState::Registered);
    EXPECT_NE(registrar_.requests().back().header("Contact")->find("pn-provider=fcm;pn-prid=tok3"),
              std::string::npos);
}

TEST(PushParamsChange, UnknownLine) {
    UserAgent ua(test::loopbackConfig());
    EXPECT_FALSE(ua.setPush(7, {"apns", "tok", "", false}));
    EXPECT_EQ(ua.pushSupport(7), (PushSupport{false, 0}));
}

TEST(PushParamsChange, StoredWhileStoppedAndSupportCleared) {
    UserAgent ua(test::loopbackConfig());
    const int id = ua.addLine(test::lineTo("127.0.0.1:5999"));
    EXPECT_TRUE(ua.setPush(id, {"apns", "tok", "", false}));
    EXPECT_EQ(test::onLine(ua, id, [](const UserAgent::Impl::Line& line) { return line.config.push; }),
              (PushParams{"apns", "tok", "", false}));
    EXPECT_EQ(ua.registrationState(id), RegistrationState::Unregistered);
}

}  // namespace push_test
}  // namespace
}  // namespace qvsip
