/*
 * Moves SIP messages over TCP or TLS streams with one I/O thread, while send also writes to the
 * sockets directly from its caller's thread. Both sides share connections_ and the state in it,
 * and touch them only under mutex_. Received bytes pass through the TLS channel, if there is one,
 * into the connection's framer and come out as messages; outgoing bytes collect in outbound until
 * the socket takes them. A connection ends in two steps: it is marked Closed wherever the trouble
 * shows, and sweep erases it at the end of an I/O cycle. Messages and failures are gathered under
 * the lock but delivered after its release, so a handler can call send.
 */
#include "sip/StreamTransport.h"

#include <array>

#include "foundation/Logger.h"
#include "foundation/SocketPoll.h"
#include "sip/LogRedaction.h"
#include "sip/UdpTransport.h"

namespace qvsip {

namespace {

constexpr const char* kTag = "Transport";
constexpr std::string_view kDoubleCrlf = "\r\n\r\n";
constexpr std::string_view kCrlf = "\r\n";
// Least time between two warnings about refused connections, so that a burst of them cannot fill
// the log.
constexpr int kRefusalLogIntervalMs = 1000;

// Asked before a log text is built, so that a disabled level costs no string work, above all for
// whole messages in SEND and RECV lines.
bool enabled(LogLevel level)
{
    return Logger::instance().shouldLog(level);
}

void logLine(LogLevel level, const std::string& text)
{
    Logger::instance().write(level, kTag, text);
}

std::string idText(uint64_t id)
{
    std::string text(1, '#');
    text += std::to_string(id);
    return text;
}

} // namespace

// The state to enter once the TCP connection itself is up: plain TCP can carry messages at once,
// TLS has its handshake first. Closed makes flushConnection write nothing, so bytes queued without
// a channel do not leave in the clear.
ConnectionState StreamTransport::upState(const Connection& connection) const
{
    if (kind_ != TransportKind::TLS) return ConnectionState::Established;
    // Without a channel nothing on this connection could be protected.
    return connection.tls ? ConnectionState::Handshaking : ConnectionState::Closed;
}

StreamTransport::StreamTransport(TransportKind kind, Config config) : kind_(kind), config_(std::move(config)) {}

StreamTransport::~StreamTransport()
{
    shutDown();
}

// Stops an earlier run first, so it can be called again. On failure the sockets opened so far are
// closed and no thread runs. The thread starts last because it reads the sockets and
// messageHandler_ set up before it, the handler without a lock.
bool StreamTransport::start(const SocketAddress& bind, MessageHandler onMessage)
{
    stop();
    if (kind_ == TransportKind::TLS && !config_.tls) {
        if (enabled(LogLevel::Error)) logLine(LogLevel::Error, "TLS transport needs a TlsContext");
        return false;
    }
    if (!listener_.open(bind.isIpv6())) return false;
    // Has to come before bind, which is when the option is looked at.
    listener_.setReuseAddress(true);
    // The listener must not block: acceptConnections calls accept until it yields nothing, and a
    // blocking call there would hold up the I/O thread with mutex_ locked.
    if (!listener_.bind(bind) || !listener_.listen(kListenBacklog) || !listener_.setNonBlocking(true)) {
        if (enabled(LogLevel::Warn)) {
            logLine(LogLevel::Warn, std::string("cannot listen on ") + toString(kind_) + " " + bind.toString());
        }
        listener_.close();
        return false;
    }
    localAddress_ = listener_.localAddress();

    // A loopback socket that sends to itself, so that another thread can end the poll wait early.
    // Port 0 lets the system choose, and the address read back below is where wake sends.
    auto wakeBind = SocketAddress::parse("127.0.0.1", 0);
    if (!wakeSocket_.open(false) || !wakeBind || !wakeSocket_.bind(*wakeBind)) {
        wakeSocket_.close();
        listener_.close();
        return false;
    }
    wakeAddress_ = wakeSocket_.localAddress();

    messageHandler_ = std::move(onMessage);
    // The last shutDown can leave this true, as the thread may quit before draining its wake-up.
    // Left so, it would silence the wakes of the new run.
    wakePending_ = false;
    running_ = true;
    ioThread_ = std::thread([this] { run(); });
    if (enabled(LogLevel::Info)) {
        logLine(LogLevel::Info, std::string(toString(kind_)) + " transport listening on " + localAddress_.toString());
    }
    return true;
}

void StreamTransport::stop()
{
    shutDown();
}

// The exchange lets one caller through and makes a repeated call return at once. The join comes
// before the lock, because the I/O thread takes mutex_ in its cycle and could not finish while it
// is held here. Connections still open are dropped without a failure report.
void StreamTransport::shutDown()
{
    if (!running_.exchange(false)) return;
    wake();
    if (ioThread_.joinable()) ioThread_.join();
    std::lock_guard lock(mutex_);
    connections_.clear();
    listener_.close();
    wakeSocket_.close();
}

// Reuses a live connection to the target or opens one, queues the message behind earlier bytes and
// tries to write at once. While the connection is still being made the bytes stay queued, and run
// flushes them when the connect completes.
bool StreamTransport::send(const SipMessage& message, const SipTarget& target)
{
    std::string wire = message.toString();
    std::lock_guard lock(mutex_);
    // Checked under the lock: shutDown clears running_ before it takes the lock to empty the map,
    // so no connection can be added after that clearing.
    if (!running_) return false;

    Connection* connection = findConnection(target);
    if (!connection) {
        auto socket = std::make_unique<TcpSocket>();
        if (!socket->open(target.address.isIpv6()) || !socket->setNonBlocking(true)) return false;
        socket->setNoDelay(true);
        // 0 means connected at once and 2 means failed; with other results the connect is under
        // way, and the connection stays Connecting until poll reports the outcome.
        int result = socket->startConnect(target.address);
        if (result == 2) {
            if (enabled(LogLevel::Warn)) logLine(LogLevel::Warn, "connect to " + target.toString() + " failed");
            return false;
        }
        // Entered in the map before the connect has finished, so a second message to the same
        // address joins this queue instead of opening another connection.
        connection = newConnection(std::move(socket), target.address, true, target.host);
        if (result == 0) {
            connection->state = upState(*connection);
        }
        if (enabled(LogLevel::Debug)) {
            logLine(LogLevel::Debug, std::string("opening ") + toString(kind_) + " connection " +
                                         idText(connection->id) + " to " + target.address.toString());
        }
    }

    // A peer that stops reading must not make this side buffer without end.
    if (connection->outbound.size() + wire.size() > config_.maxQueuedBytes) {
        // Only this message is refused; the connection and what it has queued stay. A total equal
        // to the limit still fits: with a limit of 1000 and 900 bytes queued, 100 more are taken
        // and 101 are not.
        if (enabled(LogLevel::Warn)) {
            logLine(LogLevel::Warn, "send queue full on " + idText(connection->id) + ", dropping " +
                                        std::to_string(wire.size()) + " bytes to " + connection->peer.toString());
        }
        return false;
    }

    if (enabled(LogLevel::Debug)) {
        logLine(LogLevel::Debug, std::string("SEND ") + toString(kind_) + " " + std::to_string(wire.size()) +
                                     " bytes to " + connection->peer.toString() + " " + idText(connection->id) +
                                     "\n" + messageForLog(wire));
    }
    if (!queueBytes(*connection, wire)) return false;
    flushConnection(*connection);
    // The I/O thread may be polling a list made before this call. Waking it makes it build a new
    // one with a new connection in it, and with write interest if bytes are left over.
    wake();
    // A write that failed here has lost the message: say so now rather than
    // letting the transaction wait for its time-out. The I/O thread's next
    // cycle reports the dead connection to the failure handler as well.
    return connection->state != ConnectionState::Closed;
}

// Only marks the connection; the woken I/O thread erases it in sweep. As died is not set here,
// this close by itself causes no failure report. An unknown id is ignored.
void StreamTransport::closeConnection(uint64_t connectionId)
{
    std::lock_guard lock(mutex_);
    auto it = connections_.find(connectionId);
    if (it != connections_.end()) it->second->state = ConnectionState::Closed;
    wake();
}

// The callback runs with mutex_ held, so it must not call back into this transport.
std::vector<SipTarget> StreamTransport::closeConnectionsFrom(const AddressLeft& left)
{
    std::vector<SipTarget> closed;
    std::lock_guard lock(mutex_);
    for (auto& [id, connection] : connections_) {
        if (connection->state == ConnectionState::Closed) continue;
        SocketAddress local = connection->socket->localAddress();
        // The callback compares bare addresses, while the socket's own address carries its port.
        local.setPort(0);
        if (!left(local)) continue;
        if (enabled(LogLevel::Info)) {
            logLine(LogLevel::Info, "closing " + idText(id) + " to " + connection->peer.toString() + ": " +
                                        local.ipString() + " has left the host");
        }
        // Set without died, so sweep stays silent and the caller learns of the closing from the
        // returned list alone.
        connection->state = ConnectionState::Closed;
        SipTarget target;
        target.transport = kind_;
        target.address = connection->peer;
        target.connectionId = id;
        target.host = connection->host;
        closed.push_back(std::move(target));
    }
    if (!closed.empty()) wake();
    return closed;
}

void StreamTransport::abandonConnection(const SipTarget& target, Clock::time_point quietSince)
{
    std::lock_guard lock(mutex_);
    Connection* connection = findConnection(target);
    // Anything read at or after quietSince proves the peer alive. For a request sent at 10 s, a
    // last read at 12 s keeps the connection and one at 9 s ends it.
    if (!connection || connection->lastRead >= quietSince) return;
    if (enabled(LogLevel::Info)) {
        logLine(LogLevel::Info, "closing " + idText(connection->id) + " to " + connection->peer.toString() +
                                    ": a request over it went unanswered");
    }
    closeAndReport(*connection);
    wake();
}

size_t StreamTransport::connectionCount() const
{
    std::lock_guard lock(mutex_);
    return connections_.size();
}

// Needs mutex_ held. The map owns the connection through a pointer, so the returned address stays
// good while other entries come and go, until sweep erases this one. The state starts as
// Connecting, and a caller whose socket is already up moves it on through upState.
StreamTransport::Connection* StreamTransport::newConnection(std::unique_ptr<TcpSocket> socket,
                                                             const SocketAddress& peer, bool outgoing,
                                                             const std::string& host)
{
    auto connection = std::make_unique<Connection>();
    // Ids come from a running counter, so a target kept from a dead connection does not come to
    // name a newer one.
    connection->id = nextId_++;
    connection->socket = std::move(socket);
    connection->peer = peer;
    connection->outgoing = outgoing;
    connection->host = host;
    connection->state = ConnectionState::Connecting;
    auto now = Clock::now();
    connection->createdAt = connection->lastActivity = connection->lastKeepAlive = now;
    connection->lastWriteProgress = now;
    if (kind_ == TransportKind::TLS && config_.tls) {
        // The first argument is true for an accepted connection, which takes the server's part in
        // the handshake. If no channel comes back, upState later turns the connection to Closed.
        connection->tls = config_.tls->newChannel(!outgoing, host);
        // A client channel may have its first handshake record ready at once.
        if (connection->tls) connection->tls->drainOutput(connection->outbound);
    }
    Connection* raw = connection.get();
    connections_.emplace(raw->id, std::move(connection));
    return raw;
}

// Needs mutex_ held. The id comes first, so a reply returns over the connection its request came
// by; if that one is gone, or the id is 0, another live connection to the same address will do.
// One still connecting counts as live.
StreamTransport::Connection* StreamTransport::findConnection(const SipTarget& target)
{
    if (target.connectionId != 0) {
        auto it = connections_.find(target.connectionId);
        if (it != connections_.end() && it->second->state != ConnectionState::Closed) return it->second.get();
    }
    for (auto& [id, connection] : connections_) {
        if (connection->state != ConnectionState::Closed && connection->peer == target.address) {
            return connection.get();
        }
    }
    return nullptr;
}

bool StreamTransport::queueBytes(Connection& connection, const std::string& bytes)
{
    // The stall clock starts when the queue stops being empty. Without this, a connection that
    // last wrote 60 s ago would, under a 30 s limit, count as stalled as soon as new bytes had to
    // wait.
    if (connection.outbound.empty()) connection.lastWriteProgress = Clock::now();
    if (!connection.tls) {
        connection.outbound += bytes;
        return true;
    }
    // With TLS the plain bytes go into the channel, and what it gives out as records is what joins
    // outbound. Outbound can therefore grow by more than the size send checked against the limit.
    if (!connection.tls->write(bytes.data(), bytes.size())) return false;
    connection.tls->drainOutput(connection.outbound);
    return true;
}

// Writes until the queue is empty or the socket is full. It may mark the connection Closed, so
// callers check the state afterwards where it matters to them. Handshaking passes, because the
// handshake records themselves travel through outbound.
void StreamTransport::flushConnection(Connection& connection)
{
    if (connection.state == ConnectionState::Connecting || connection.state == ConnectionState::Closed) return;
    while (!connection.outbound.empty()) {
        int n = connection.socket->send(connection.outbound.data(), connection.outbound.size());
        if (n < 0) {
            closeAndReport(connection);
            return;
        }
        // The socket takes no more for now; the rest stays queued, and run asks poll for
        // writability while it does.
        if (n == 0) return;
        // A write may be partial: of 1000 bytes queued with 600 taken, 400 stay at the front for
        // the next try. Even a partial write counts as progress, so a slow reader is not taken for
        // a stalled one.
        connection.outbound.erase(0, static_cast<size_t>(n));
        connection.lastActivity = connection.lastWriteProgress = Clock::now();
    }
}

// Reads until the socket is empty, the budget is spent or the connection ends. Complete messages
// are added to the list for run to deliver, including those framed just before the connection is
// closed.
void StreamTransport::readConnection(Connection& connection, MessageList& messages)
{
    std::array<char, kReadChunkBytes> buffer;
    // Keeps one busy peer from holding the lock and the thread for long. With 4096-byte chunks and
    // a budget of 10000, one call reads at most 4096, 4096 and 1808 bytes.
    size_t budget = config_.readBudgetBytes;
    std::string plain;
    while (true) {
        // The rest waits for the next cycle: poll reports the socket again at once.
        if (budget == 0) return;
        size_t want = std::min(buffer.size(), budget);
        int n = connection.socket->recv(buffer.data(), want);
        // Nothing more to read for now. The flush sends what reading has produced, such as
        // handshake records and pongs.
        if (n == -2) {
            flushConnection(connection);
            return;
        }
        // Zero is the peer's orderly end of the stream, the other negative values are errors; both
        // are reported as a death.
        if (n <= 0) {
            closeAndReport(connection);
            return;
        }
        budget -= static_cast<size_t>(n);
        connection.lastActivity = connection.lastRead = Clock::now();

        plain.clear();
        if (connection.tls) {
            bool fed = connection.tls->feed(buffer.data(), static_cast<size_t>(n));
            connection.tls->drainOutput(connection.outbound);
            if (!fed) {
                closeAndReport(connection);
                return;
            }
            if (connection.state == ConnectionState::Handshaking && connection.tls->handshakeDone()) {
                connection.state = ConnectionState::Established;
                if (enabled(LogLevel::Debug)) {
                    logLine(LogLevel::Debug, "TLS connection " + idText(connection.id) + " established, peer " +
                                                 connection.tls->peerDescription());
                }
            }
            // Read in the same pass that ends the handshake, since the peer's first message can
            // arrive in the same chunk as its last handshake bytes.
            connection.tls->read(plain);
            connection.tls->drainOutput(connection.outbound);
        } else {
            plain.assign(buffer.data(), static_cast<size_t>(n));
        }
        // The chunk held only handshake data or part of a record, so there is nothing yet to
        // frame.
        if (plain.empty()) continue;

        // A chunk need not match message borders. If it holds one and a half messages, the loop
        // below takes the first and leaves the half in the framer until later bytes complete it.
        connection.inbound.feed(plain.data(), plain.size());
        std::string error;
        while (true) {
            error.clear();
            auto message = connection.inbound.next(&error);
            if (!message) {
                // No message and no error means the framer needs more bytes.
                if (error.empty()) break;
                // The framer has dropped the bad bytes; a good message behind
                // them must not wait for the peer's next write.
                if (enabled(LogLevel::Warn)) {
                    logLine(LogLevel::Warn,
                            "dropping malformed stream message from " + connection.peer.toString() + ": " + error);
                }
                continue;
            }
            // Requests only: a response comes back with the Via this side put on its own request.
            if (message->isRequest) addViaReceived(*message, connection.peer);
            SipTarget source;
            source.transport = kind_;
            source.address = connection.peer;
            // The id lets an answer sent to this source find the same connection again in
            // findConnection.
            source.connectionId = connection.id;
            source.host = connection.host;
            if (enabled(LogLevel::Debug)) {
                logLine(LogLevel::Debug, std::string("RECV ") + toString(kind_) + " from " +
                                             connection.peer.toString() + " " + idText(connection.id) + "\n" +
                                             messageForLog(message->toString()));
            }
            messages.emplace_back(std::move(*message), std::move(source));
        }
        answerKeepAlives(connection);
        if (connection.inbound.outOfStep()) {
            if (enabled(LogLevel::Warn)) {
                logLine(LogLevel::Warn, "stream from " + connection.peer.toString() + " " + idText(connection.id) +
                                            " cannot be framed any more, closing");
            }
            closeAndReport(connection);
            return;
        }
        // Measured after the loop above has taken the complete messages, so it is an unfinished
        // one that has grown past the limit.
        if (connection.inbound.buffer.size() > config_.maxMessageSize) {
            if (enabled(LogLevel::Warn)) {
                logLine(LogLevel::Warn, "message too large on " + idText(connection.id) + ", closing");
            }
            closeAndReport(connection);
            return;
        }
    }
}

void StreamTransport::answerKeepAlives(Connection& connection)
{
    // RFC 5626 section 3.5.1: each ping gets its pong, as far as the queue
    // has room; a peer that pings and never reads is stopped by the stall limit.
    for (size_t pings = connection.inbound.takePings(); pings > 0; --pings) {
        if (connection.outbound.size() + kCrlf.size() > config_.maxQueuedBytes) break;
        queueBytes(connection, std::string(kCrlf));
    }
    // Only a pong while a ping is out shows that the peer answers them: a
    // stray line end at another time does not.
    if (connection.inbound.takePongs() > 0 && connection.pingSentAt != Clock::time_point{}) {
        // From here on the peer is held to its pongs: runTimers closes the connection when a later
        // one stays out. The zero time set next means that no ping is waiting.
        connection.answersPings = true;
        connection.pingSentAt = {};
    }
}

// For a connection that died, as opposed to one closed on purpose: died makes sweep name it to the
// failure handler. Nothing is erased here, because callers still hold references or are walking
// the map.
void StreamTransport::closeAndReport(Connection& connection)
{
    connection.state = ConnectionState::Closed;
    connection.died = true;
}

// Counts live accepted connections; those this side opened do not use up the limits. Addresses are
// compared without the port, which differs between connections from one host. With a limit of 2
// per address, a third is refused while two are open.
bool StreamTransport::mayAccept(const SocketAddress& peer) const
{
    size_t total = 0;
    size_t fromPeer = 0;
    std::string ip = peer.ipString();
    for (const auto& [id, connection] : connections_) {
        if (connection->outgoing || connection->state == ConnectionState::Closed) continue;
        ++total;
        if (connection->peer.ipString() == ip) ++fromPeer;
    }
    return total < config_.maxAcceptedConnections && fromPeer < config_.maxAcceptedPerAddress;
}

void StreamTransport::acceptConnections()
{
    // The cap keeps a rush of new connections from starving those already open. Refused ones count
    // towards it too, and what is left in the backlog is taken in a later cycle.
    for (size_t accepted = 0; accepted < kMaxAcceptsPerCycle; ++accepted) {
        SocketAddress peer;
        auto socket = listener_.accept(peer);
        if (!socket) return;
        if (!mayAccept(peer)) {
            // Accepted only to be closed at once, so the backlog keeps draining.
            auto now = Clock::now();
            if (now - lastRefusalLog_ > std::chrono::milliseconds(kRefusalLogIntervalMs) && enabled(LogLevel::Warn)) {
                lastRefusalLog_ = now;
                logLine(LogLevel::Warn, std::string("refusing ") + toString(kind_) + " connection from " +
                                            peer.toString() + ": too many connections");
            }
            continue;
        }
        Connection* connection = newConnection(std::move(socket), peer, false, std::string());
        // An accepted socket is already connected, so it skips Connecting.
        connection->state = upState(*connection);
        if (enabled(LogLevel::Debug)) {
            logLine(LogLevel::Debug, std::string("accepted ") + toString(kind_) + " connection " +
                                         idText(connection->id) + " from " + peer.toString());
        }
    }
}

// Runs in each completed I/O cycle, also when poll reported nothing, so the limits are noticed up
// to about one poll wait late. A connection closed by one check skips the later ones.
void StreamTransport::runTimers()
{
    auto now = Clock::now();
    const auto connectTimeout = std::chrono::milliseconds(config_.connectTimeoutMs);
    const auto writeStall = std::chrono::milliseconds(config_.writeStallTimeoutMs);
    const auto keepAlive = std::chrono::seconds(config_.keepAliveSec);
    const auto idle = std::chrono::seconds(config_.idleTimeoutSec);
    const auto pongTimeout = std::chrono::milliseconds(config_.pongTimeoutMs);
    for (auto& [id, connection] : connections_) {
        Connection& c = *connection;
        if (c.state == ConnectionState::Closed) continue;
        if (c.state == ConnectionState::Connecting) {
            if (now - c.createdAt > connectTimeout) {
                if (enabled(LogLevel::Warn)) logLine(LogLevel::Warn, "connect to " + c.peer.toString() + " timed out");
                closeAndReport(c);
            }
            // Nothing can be written before the connect completes, so bytes queued meanwhile must
            // not count as a stall.
            continue;
        }
        if (c.tls && c.tls->failed()) {
            closeAndReport(c);
            continue;
        }
        if (!c.outbound.empty() && now - c.lastWriteProgress > writeStall) {
            if (enabled(LogLevel::Warn)) {
                logLine(LogLevel::Warn, "write to " + c.peer.toString() + " " + idText(c.id) + " stalled with " +
                                            std::to_string(c.outbound.size()) + " bytes queued, closing");
            }
            closeAndReport(c);
            continue;
        }
        // RFC 5626 section 4.4.1: a ping without its pong means the way to the
        // peer is gone, however willingly the kernel still takes our bytes.
        // Only a peer that has answered a ping is held to it: one that never
        // answers them is not dead.
        if (c.pingSentAt != Clock::time_point{} && now - c.pingSentAt > pongTimeout) {
            // For a peer that has never answered, this only forgets the old ping, so that the next
            // one is timed afresh.
            c.pingSentAt = {};
            if (c.answersPings) {
                if (enabled(LogLevel::Warn)) {
                    logLine(LogLevel::Warn, "no answer to the keep-alive on " + idText(c.id) + " to " +
                                                c.peer.toString() + ", closing");
                }
                closeAndReport(c);
                continue;
            }
        }
        if (config_.keepAliveSec > 0 && c.outgoing && c.state == ConnectionState::Established &&
            now - c.lastKeepAlive > keepAlive) {
            // Set even if the queue has no room for the ping, so the next try waits a full
            // interval.
            c.lastKeepAlive = now;
            if (c.outbound.size() + kDoubleCrlf.size() <= config_.maxQueuedBytes) {
                queueBytes(c, std::string(kDoubleCrlf));
                // Keeps the time of the oldest unanswered ping. With pings every 5 s and a pong
                // limit of 10 s, restarting the clock at each ping would mean the limit was never
                // reached.
                if (c.pingSentAt == Clock::time_point{}) c.pingSentAt = now;
                flushConnection(c);
            }
            if (c.state == ConnectionState::Closed) continue;
        }
        // The connections this side opened carry its registrations, which a
        // server can reach only over them: they end when they fail, never for
        // quiet. An accepted one is its peer's to keep open.
        if (config_.idleTimeoutSec > 0 && !c.outgoing && c.outbound.empty() && now - c.lastActivity > idle) {
            if (enabled(LogLevel::Debug)) logLine(LogLevel::Debug, "closing idle connection " + idText(c.id));
            // A deliberate close, so died stays unset and no failure is reported.
            c.state = ConnectionState::Closed;
        }
    }
}

// The one place where the running loop erases connections. The target is copied out first, and
// since the entry goes in the same pass, a death is reported once.
void StreamTransport::sweep(FailureList& failures)
{
    for (auto it = connections_.begin(); it != connections_.end();) {
        Connection& c = *it->second;
        if (c.state != ConnectionState::Closed) {
            ++it;
            continue;
        }
        if (c.died) {
            SipTarget target;
            target.transport = kind_;
            target.address = c.peer;
            target.connectionId = c.id;
            failures.push_back(std::move(target));
        }
        if (enabled(LogLevel::Debug)) {
            logLine(LogLevel::Debug, "connection " + idText(c.id) + " to " + c.peer.toString() + " closed");
        }
        it = connections_.erase(it);
    }
}

// The flag folds many wakes into one byte until the I/O thread has seen it.
void StreamTransport::wake()
{
    if (!wakeSocket_.isOpen() || wakePending_.exchange(true)) return;
    const char zero = 0;
    // If the send fails the flag is taken back, so a later wake tries again; until then the poll's
    // time limit ends the wait.
    if (!wakeSocket_.sendTo(&zero, 1, wakeAddress_)) wakePending_ = false;
}

// Each cycle lists the sockets under the lock, polls without it, handles the results under it
// again and then calls the handlers without it.
void StreamTransport::run()
{
    std::vector<PollEntry> entries;
    std::vector<uint64_t> ids;
    MessageList messages;
    FailureList failures;
    while (running_) {
        entries.clear();
        ids.clear();
        {
            std::lock_guard lock(mutex_);
            PollEntry listen{};
            listen.socket = listener_.handle();
            listen.wantRead = true;
            // The order is fixed: entry 0 is the listener, entry 1 the wake socket, and
            // connections follow from 2, so ids[0] belongs to entries[2].
            entries.push_back(listen);
            PollEntry wakeEntry{};
            wakeEntry.socket = wakeSocket_.handle();
            wakeEntry.wantRead = true;
            entries.push_back(wakeEntry);
            for (const auto& [id, connection] : connections_) {
                if (connection->state == ConnectionState::Closed) continue;
                PollEntry entry{};
                entry.socket = connection->socket->handle();
                bool connecting = connection->state == ConnectionState::Connecting;
                entry.wantRead = !connecting;
                // A finished connect shows as writability. Otherwise it is asked for only with
                // bytes waiting: an idle socket is nearly always writable, and poll would return
                // at once again and again.
                entry.wantWrite = connecting || !connection->outbound.empty();
                entries.push_back(entry);
                ids.push_back(id);
            }
        }

        // Polled without the lock, so that send is not held up during the wait.
        int ready = pollSockets(entries, kPollWaitMs);
        if (!running_) break;

        messages.clear();
        failures.clear();
        {
            std::lock_guard lock(mutex_);
            if (ready > 0) {
                if (entries[1].readable || entries[1].error) {
                    // Cleared before the drain: a wake that comes later sends again.
                    wakePending_ = false;
                    std::array<char, 64> drain;
                    SocketAddress from;
                    while (wakeSocket_.recvFrom(drain.data(), drain.size(), from, 0) > 0) {
                    }
                }
                if (entries[0].readable) acceptConnections();
                for (size_t i = 0; i < ids.size(); ++i) {
                    const PollEntry& entry = entries[i + 2];
                    // Looked up again by id, since another thread may have marked the connection
                    // Closed during the poll. Connections accepted just above are not in ids and
                    // get their first read in the next cycle.
                    auto it = connections_.find(ids[i]);
                    if (it == connections_.end()) continue;
                    Connection& c = *it->second;
                    if (c.state == ConnectionState::Closed) continue;
                    if (c.state == ConnectionState::Connecting) {
                        // A failed connect may show as an error rather than as writable, so either
                        // leads to the check of the result.
                        if (!entry.writable && !entry.error) continue;
                        if (!c.socket->connectSucceeded()) {
                            if (enabled(LogLevel::Warn)) {
                                logLine(LogLevel::Warn, "connection to " + c.peer.toString() + " failed");
                            }
                            closeAndReport(c);
                            continue;
                        }
                        c.state = upState(c);
                        // Restarts the stall clock, so that time spent connecting does not count
                        // against the bytes queued meanwhile, which the flush now sends.
                        c.lastActivity = c.lastWriteProgress = Clock::now();
                        flushConnection(c);
                        continue;
                    }
                    // An error also leads to a read, where recv tells whether the connection is
                    // really dead. If it closes here, the flush below does nothing.
                    if (entry.readable || entry.error) readConnection(c, messages);
                    if (entry.writable) flushConnection(c);
                }
            }
            runTimers();
            // Comes after the reads and the timers, so connections they closed are removed and
            // reported in this same cycle.
            sweep(failures);
        }

        // Messages go before failures, so a response that arrived just before its connection died
        // is delivered ahead of the news of the death.
        if (messageHandler_) {
            for (auto& [message, source] : messages) messageHandler_(std::move(message), source);
        }
        if (!failures.empty()) {
            if (auto handler = currentFailureHandler()) {
                for (const auto& target : failures) handler(target);
            }
        }
    }
}

} // namespace qvsip
