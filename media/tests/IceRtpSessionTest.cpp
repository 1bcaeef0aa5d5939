// Two ICE agents wired to two RTP sessions as call control wires them: the
// agent sends through the session's sockets under the call's RTP reference
// lock (taken while the agent holds its own mutex), and the session's RTP I/O
// worker hands it STUN datagrams and ticks it.
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>

#include "media/IceAgent.h"
#include "media/RtpSession.h"

namespace qvsip {
namespace {
namespace ice_rtp_session_test {

// The call's reference to its RTP session, guarded as call control guards it.
struct RtpRef {
    std::mutex mutex;
    RtpSession* session = nullptr;
};

class IceCall {
public:
    IceCall(bool controlling, RtpIoService& service) {
        RtpSessionConfig config;
        config.ioMode = RtpIoMode::Shared;
        config.ioService = &service;
        session_ = std::make_unique<RtpSession>(std::move(config));
        EXPECT_TRUE(session_->openAt(*SocketAddress::parse("127.0.0.1", 0)));
        ref_ = std::make_shared<RtpRef>();
        ref_->session = session_.get();

        const int components = session_->rtcpSocket().isOpen() ? 2 : 1;
        agent = std::make_shared<IceAgent>(
            IceConfig{}, components, controlling,
            [ref = ref_](int component, const uint8_t* data, size_t size, const SocketAddress& to) {
                std::lock_guard lock(ref->mutex);
                return ref->session != nullptr && ref->session->sendRaw(component, data, size, to);
            });
        agent->setOnStateChange([this](IceState s) {
            std::lock_guard lock(mutex_);
            state_ = s;
            changed_.notify_all();
        });
        session_->setSymmetricRtp(false);
        session_->setIceHandlers(
            [a = agent](int component, const uint8_t* data, size_t size, const SocketAddress& from) {
                return a->handlePacket(component, data, size, from);
            },
            [a = agent](RtpSession::Clock::time_point now) { a->tick(now); });
        EXPECT_TRUE(session_->start());
    }

    ~IceCall() { stop(); }

    void stop() {
        if (!session_) return;
        session_->stop();  // never under a lock a handler takes
        session_->setIceHandlers({}, {});
        std::lock_guard lock(ref_->mutex);
        ref_->session = nullptr;
    }

    // Stops and destroys the session, closing its sockets at once.
    void close() {
        stop();
        session_.reset();
    }

    std::vector<SocketAddress> bases() const {
        std::vector<SocketAddress> out{session_->rtpSocket().localAddress()};
        if (session_->rtcpSocket().isOpen()) out.push_back(session_->rtcpSocket().localAddress());
        return out;
    }

    bool waitCompleted(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return state_ == IceState::Completed; });
    }

    std::shared_ptr<IceAgent> agent;

private:
    std::unique_ptr<RtpSession> session_;
    std::shared_ptr<RtpRef> ref_;
    std::mutex mutex_;
    std::condition_variable changed_;
    IceState state_ = IceState::New;
};

void describe(IceCall& from, IceCall& to) {
    to.agent->setRemoteCredentials(from.agent->localUfrag(), from.agent->localPassword());
    for (const auto& c : from.agent->localCandidates()) to.agent->addRemoteCandidate(*parseIceCandidate(formatIceCandidate(c)));
}

TEST(IceRtpSession, AgentsCompleteThroughRtpSessions) {
    RtpIoService service;
    IceCall caller(true, service);
    IceCall callee(false, service);
    caller.agent->gather(caller.bases());
    callee.agent->gather(callee.bases());
    describe(caller, callee);
    describe(callee, caller);
    callee.agent->startChecks();
    caller.agent->startChecks();

    ASSERT_TRUE(caller.waitCompleted(std::chrono::seconds(15)));
    ASSERT_TRUE(callee.waitCompleted(std::chrono::seconds(15)));
    const auto components = caller.bases().size();
    for (size_t c = 1; c <= components; ++c) {
        EXPECT_EQ(caller.agent->selectedRemoteAddress(int(c)), callee.bases()[c - 1]);
        EXPECT_EQ(callee.agent->selectedRemoteAddress(int(c)), caller.bases()[c - 1]);
    }

    // The caller's sockets close as soon as its stop returns, while the
    // shared worker goes on serving the callee.
    caller.close();
    callee.close();
}

}  // namespace ice_rtp_session_test
}  // namespace
}  // namespace qvsip
