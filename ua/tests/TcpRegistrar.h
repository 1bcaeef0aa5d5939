#pragma once

// A registrar on a loopback TCP port for the tests of lines over TCP.

#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "ScriptedRegistrar.h"
#include "foundation/SipMessage.h"
#include "foundation/SocketAddress.h"
#include "sip/SipTarget.h"
#include "sip/StreamTransport.h"
#include "sip/tests/TransportTestSupport.h"

namespace qvsip::test {

using namespace std::chrono_literals;

// A registrar on a loopback TCP port: accepts every REGISTER (each answered
// on the connection it came over) unless that connection is muted, and closes
// connections when the test says.
// Thread: the transport's I/O thread answers; the accessors lock.
class TcpRegistrar {
public:
    struct Received {
        SipMessage request;
        uint64_t connection;
    };

    TcpRegistrar() {
        StreamTransport::Config config;
        config.idleTimeoutSec = 0;
        config.keepAliveSec = 0;
        transport_ = std::make_unique<StreamTransport>(TransportKind::TCP, config);
        started_ = transport_->start(*SocketAddress::parse("127.0.0.1", 0),
                                     [this](SipMessage message, const SipTarget& source) { onMessage(message, source); });
    }
    ~TcpRegistrar() { transport_->stop(); }

    bool started() const { return started_; }
    std::string hostPort() const { return "127.0.0.1:" + std::to_string(transport_->localAddress().port()); }

    // Each connection is closed right after the 2xx of its first REGISTER.
    void closeAfterAnswering(bool close) {
        std::lock_guard lock(mutex_);
        closeAfterAnswering_ = close;
    }
    // Requests over this connection get nothing back, and it stays open.
    void mute(uint64_t connection) {
        std::lock_guard lock(mutex_);
        muted_.insert(connection);
    }
    void close(uint64_t connection) { transport_->closeConnection(connection); }

    std::vector<Received> received() const {
        std::lock_guard lock(mutex_);
        return received_;
    }
    bool waitForRequests(size_t n, std::chrono::milliseconds bound = 10000ms) {
        return waitUntil([&] { return received().size() >= n; }, bound);
    }

private:
    void onMessage(const SipMessage& request, const SipTarget& source) {
        if (!request.isRequest) return;
        bool answer = false;
        bool close = false;
        {
            std::lock_guard lock(mutex_);
            received_.push_back({request, source.connectionId});
            answer = muted_.count(source.connectionId) == 0;
            close = closeAfterAnswering_;
        }
        if (!answer) return;
        transport_->send(accept(request), source);
        if (close) transport_->closeConnection(source.connectionId);
    }

    std::unique_ptr<StreamTransport> transport_;
    bool started_ = false;
    mutable std::mutex mutex_;
    std::vector<Received> received_;
    std::set<uint64_t> muted_;
    bool closeAfterAnswering_ = false;
};

}  // namespace qvsip::test
