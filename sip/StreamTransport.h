#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/SocketAddress.h"
#include "foundation/TcpSocket.h"
#include "foundation/UdpSocket.h"
#include "foundation/SipStreamParser.h"
#include "sip/SipTransport.h"
#include "sip/TlsContext.h"

namespace qvsip {

// State of one stream connection.
enum class ConnectionState : int {
    Connecting = 0,  // non-blocking connect in progress
    Handshaking = 1, // TLS only: TCP is up, the handshake is not finished
    Established = 2,
    Closed = 3,      // removed at the end of the current I/O cycle
};

// SIP over TCP (and, given a TLS engine, TLS): one listener, outgoing
// connections opened on demand, accepted ones, framing by Content-Length,
// double-CRLF keep-alives with their pongs awaited, idle close and failure
// reports.
// Thread: one I/O thread does every read, accept, connect completion, timer
// and handler call; send and closeConnection run on one sending thread (the
// user agent's EventLoop); start, stop and the destructor on the owner's thread,
// never on the I/O thread. mutex_ guards the connections, the next id and the
// sockets' use; it is never held during the poll wait or a handler call.
// Owner: the TransportTable. Destroying it stops and joins the I/O thread and
// drops every connection without failure reports.
class StreamTransport final : public SipTransport {
public:
    // Limits a peer cannot push past. Accepted connections only: the ones this
    // side opens follow its own sends.
    static constexpr size_t kMaxAcceptedConnections = 1024;
    // Per remote IP address (not port): one proxy normally needs one connection.
    static constexpr size_t kMaxAcceptedPerAddress = 32;
    // Bytes waiting on one connection; further sends are refused.
    static constexpr size_t kMaxQueuedBytes = 1048576;
    // A connection with bytes queued that takes none of them for this long is dead.
    static constexpr int kWriteStallTimeoutMs = 15000;
    // A keep-alive ping without its pong for this long ends the connection
    // (RFC 5626 section 4.4.1).
    static constexpr int kPongTimeoutMs = 10000;
    // Bytes read from one connection per I/O cycle, so one fast sender cannot
    // starve the others; the rest waits for the next cycle.
    static constexpr size_t kReadBudgetBytes = 65536;
    // Connections accepted per I/O cycle.
    static constexpr size_t kMaxAcceptsPerCycle = 64;

    static constexpr int kListenBacklog = 128;
    static constexpr int kPollWaitMs = 200;
    static constexpr size_t kReadChunkBytes = 16384;

    struct Config {
        int connectTimeoutMs = 5000;
        // When > 0, an accepted connection with nothing queued and no traffic
        // for longer is closed.
        int idleTimeoutSec = 600;
        // When > 0, every connection this side opened sends "\r\n\r\n" this often.
        int keepAliveSec = 30;
        // A connection whose unframed received bytes exceed this is closed.
        size_t maxMessageSize = 262144;
        // Required for kind TLS; empty for TCP.
        std::shared_ptr<TlsContext> tls;
        // The limits above; a test may lower them.
        size_t maxAcceptedConnections = kMaxAcceptedConnections;
        size_t maxAcceptedPerAddress = kMaxAcceptedPerAddress;
        size_t maxQueuedBytes = kMaxQueuedBytes;
        int writeStallTimeoutMs = kWriteStallTimeoutMs;
        int pongTimeoutMs = kPongTimeoutMs;
        size_t readBudgetBytes = kReadBudgetBytes;
    };

    using Clock = std::chrono::steady_clock;

    // One connection. Guarded by the transport's mutex.
    struct Connection {
        uint64_t id = 0;
        std::unique_ptr<TcpSocket> socket;
        SocketAddress peer;
        bool outgoing = false;
        ConnectionState state = ConnectionState::Connecting;
        std::unique_ptr<TlsChannel> tls;
        std::string host;
        std::string outbound;
        SipStreamParser inbound;
        Clock::time_point createdAt;
        Clock::time_point lastActivity;
        // When bytes last came from the peer.
        Clock::time_point lastRead{};
        Clock::time_point lastKeepAlive;
        // When the queued bytes last moved (or began to wait); drives the write-stall limit.
        Clock::time_point lastWriteProgress;
        // When the ping now awaiting its pong went out; zero when none is out.
        Clock::time_point pingSentAt{};
        // The peer has answered a ping in time: from then on it is expected
        // to answer each.
        bool answersPings = false;
        // Closed by the peer or by an error rather than by this side's choice;
        // the failure handler hears of it.
        bool died = false;
    };

    StreamTransport(TransportKind kind, Config config);
    ~StreamTransport() override;

    // Listens and starts the I/O thread; an earlier run is stopped first.
    bool start(const SocketAddress& bind, MessageHandler onMessage);

    TransportKind transport() const override { return kind_; }
    // True when the message was queued on a connection; false when stopped, when
    // no connection can be opened, when the connection's queue is full or when
    // writing to it failed at once.
    bool send(const SipMessage& message, const SipTarget& target) override;
    SocketAddress localAddress() const override { return localAddress_; }
    void stop() override;
    void abandonConnection(const SipTarget& target, Clock::time_point quietSince) override;

    // Marks the connection Closed (no failure report) and wakes the I/O thread.
    void closeConnection(uint64_t connectionId);
    // As closeConnection for each: the host no longer has their address, so
    // nothing sent over them arrives and nothing comes back.
    std::vector<SipTarget> closeConnectionsFrom(const AddressLeft& left) override;
    size_t connectionCount() const;

private:
    using MessageList = std::vector<std::pair<SipMessage, SipTarget>>;
    using FailureList = std::vector<SipTarget>;

    Connection* newConnection(std::unique_ptr<TcpSocket> socket, const SocketAddress& peer,
                              bool outgoing, const std::string& host);
    Connection* findConnection(const SipTarget& target);
    bool queueBytes(Connection& connection, const std::string& bytes);
    void flushConnection(Connection& connection);
    void readConnection(Connection& connection, MessageList& messages);
    // Pongs for the pings framed, and the pongs read noted.
    void answerKeepAlives(Connection& connection);
    void closeAndReport(Connection& connection);
    // The state of a connection whose TCP link is up.
    ConnectionState upState(const Connection& connection) const;
    void acceptConnections();
    bool mayAccept(const SocketAddress& peer) const;
    void runTimers();
    void sweep(FailureList& failures);
    void wake();
    void run();
    void shutDown();

    TransportKind kind_;
    Config config_;
    TcpSocket listener_;
    SocketAddress localAddress_;
    MessageHandler messageHandler_;
    UdpSocket wakeSocket_;
    SocketAddress wakeAddress_;
    mutable std::mutex mutex_;
    std::map<uint64_t, std::unique_ptr<Connection>> connections_;
    uint64_t nextId_ = 1;
    std::atomic<bool> running_{false};
    // A wake-up datagram is on its way and not yet drained: one is enough.
    std::atomic<bool> wakePending_{false};
    std::thread ioThread_;
    // Refusals past the connection limits are logged at most once a second.
    Clock::time_point lastRefusalLog_{};
};

} // namespace qvsip
