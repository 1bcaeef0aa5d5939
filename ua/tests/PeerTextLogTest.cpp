// Peer text in the user agent's own log lines: a reason phrase, an address,
// a name or a body a peer wrote stays on the line that carries it, escaped as
// the transports escape the messages they log, so that it can neither forge
// a line nor send a terminal its controls.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "CoreTestSupport.h"
#include "IncomingTestSupport.h"
#include "ScriptedRegistrar.h"
#include "foundation/Logger.h"

namespace qvsip {
namespace {
namespace peer_text_log_test {

using namespace std::chrono_literals;

struct PeerText {
    const char* name;
    std::string text;
    // How our log line must show it (the message parser drops a lone CR).
    std::string logged;
};

const PeerText kPeerTexts[] = {
    {"a CR that starts a forged line",
     "Forbidden\r2026-12-16 10:00:00.000 [INFO ] [1] [UA] line 1 registration Registered (200 OK)",
     "Forbidden2026-12-16 10:00:00.000 [INFO ] [1] [UA] line 1 registration Registered (200 OK)"},
    {"terminal controls", "\x1b[2J\x1b]0;owned\x07", "\\x1B[2J\\x1B]0;owned\\x07"},
    {"a C1 control and bytes that are no UTF-8", "x\xc2\x85y\xff\xfe", "x\\xC2\\x85y\\xFF\\xFE"},
    {"DEL", "a\x7f" "b", "a\\x7Fb"},
};

// The user agent's and engine's lines, as written; the transports' lines
// carry whole messages with their line breaks on purpose.
std::vector<std::string> ownLines(const test::AllLogs& logs) {
    std::vector<std::string> own;
    for (const std::string& line : logs.lines()) {
        if (line.rfind("UA: ", 0) == 0 || line.rfind("Softphone: ", 0) == 0) own.push_back(line);
    }
    return own;
}

// Waits (bounded) for a line of ours that holds `part`; empty when none came.
std::string waitForLine(const test::AllLogs& logs, const std::string& part) {
    for (int i = 0; i < 1000; ++i) {
        for (const std::string& line : ownLines(logs)) {
            if (line.find(part) != std::string::npos) return line;
        }
        std::this_thread::sleep_for(10ms);
    }
    return {};
}

// Every line of ours is printable ASCII here: nothing in it a peer could
// use to break or colour the log.
void expectOnlyCleanLines(const test::AllLogs& logs) {
    for (const std::string& line : ownLines(logs)) {
        const bool clean = std::all_of(line.begin(), line.end(), [](char c) {
            const auto byte = static_cast<unsigned char>(c);
            return byte == '\t' || (byte >= 0x20 && byte < 0x7F);
        });
        EXPECT_TRUE(clean) << testing::PrintToString(line);
    }
}

SipMessage answerWithReason(const SipMessage& request, int status, const std::string& reason,
                            const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    SipMessage response = SipMessage::createResponse(request, status, reason, "reg1");
    for (const auto& [name, value] : headers) response.addHeader(name, value);
    return response;
}

TEST(PeerTextLog, TheRegistrarsReasonStaysOnTheRegistrationLine) {
    for (const PeerText& peer : kPeerTexts) {
        SCOPED_TRACE(peer.name);
        test::AllLogs logs(LogLevel::Info);
        test::ScriptedRegistrar registrar([&](const SipMessage& request, int) {
            return std::vector<SipMessage>{answerWithReason(request, 403, peer.text)};
        });
        UserAgent ua(test::loopbackConfig());
        const auto listener = std::make_shared<test::RecordingListener>();
        ua.setListener(listener);
        ASSERT_TRUE(ua.start());
        ASSERT_EQ(ua.addLine(test::lineTo(registrar.hostPort())), 1);
        ASSERT_EQ(listener->waitFor(1).state, RegistrationState::Failed);
        EXPECT_EQ(waitForLine(logs, "line 1 registration Failed"),
                  "UA: line 1 registration Failed (403 " + peer.logged + ")");
        ua.stop();
        expectOnlyCleanLines(logs);
    }
}

TEST(PeerTextLog, TheReasonOfAFailedRefreshStaysOnItsLine) {
    for (const PeerText& peer : kPeerTexts) {
        SCOPED_TRACE(peer.name);
        test::AllLogs logs(LogLevel::Info);
        test::ScriptedRegistrar registrar([&](const SipMessage& request, int index) {
            if (index == 0) return std::vector<SipMessage>{test::accept(request)};
            return std::vector<SipMessage>{answerWithReason(request, 500, peer.text)};
        });
        UserAgent ua(test::loopbackConfig());
        const auto listener = std::make_shared<test::RecordingListener>();
        ua.setListener(listener);
        ASSERT_TRUE(ua.start());
        ASSERT_EQ(ua.addLine(test::lineTo(registrar.hostPort())), 1);
        ASSERT_EQ(listener->waitFor(1).state, RegistrationState::Registered);
        test::fireLineTimer(ua, 1);
        const std::string line = waitForLine(logs, ": refresh failed");
        EXPECT_EQ(line.rfind("UA: line 1: refresh failed (500 " + peer.logged + "), again in ", 0), 0u)
            << line;
        ua.stop();
        expectOnlyCleanLines(logs);
    }
}

// The From of an INVITE, with the other peer texts of the request around it
// (display name, Subject, the SDP's session name), and a MESSAGE's body.
TEST(PeerTextLog, AnIncomingCallsFromStaysOnItsLine) {
    for (const PeerText& peer : kPeerTexts) {
        SCOPED_TRACE(peer.name);
        test::AllLogs logs(LogLevel::Debug);
        incomingtest::Rig rig(incomingtest::loopbackConfig(), true);
        ASSERT_TRUE(rig.started);
        incomingtest::FarPhone::Dialog dialog;
        const std::string sdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=" + peer.text +
                                "\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 4000 RTP/AVP 0\r\n";
        SipMessage invite = rig.phone->invite(dialog, sdp);
        invite.setHeader("From", "\"" + peer.text + "\" <sip:" + peer.text + "@" + rig.phone->hostPort() +
                                     ">;tag=" + dialog.fromTag);
        invite.addHeader("Subject", peer.text);
        rig.phone->send(invite);
        const std::string line = waitForLine(logs, "incoming call ");
        EXPECT_EQ(line, "UA: incoming call 1 from sip:" + peer.logged + "@" + rig.phone->hostPort());

        SipMessage message = rig.phone->newRequest("MESSAGE", incomingtest::FarPhone::Dialog{}, 1);
        message.addHeader("Subject", peer.text);
        message.setBody(peer.text, "text/plain");
        rig.phone->send(message);
        ASSERT_TRUE(rig.phone->waitFor([&] { return !rig.phone->responses("MESSAGE").empty(); }));
        rig.ua.stop();
        expectOnlyCleanLines(logs);
    }
}

}  // namespace peer_text_log_test
}  // namespace
}  // namespace qvsip
