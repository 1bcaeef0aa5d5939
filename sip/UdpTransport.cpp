#include "sip/UdpTransport.h"

#include <string>
#include <vector>

#include "foundation/Logger.h"
#include "foundation/TextUtil.h"
#include "foundation/SipVia.h"
#include "sip/LogRedaction.h"

namespace qvsip {

namespace {

constexpr const char* kTag = "Transport";

void logLine(LogLevel level, const std::string& text)
{
    Logger::instance().write(level, kTag, text);
}

bool enabled(LogLevel level)
{
    return Logger::instance().shouldLog(level);
}

} // namespace

UdpTransport::~UdpTransport()
{
    stop();
}

bool UdpTransport::start(const SocketAddress& bind, MessageHandler onMessage)
{
    stop();
    if (!socket_.open(bind.isIpv6())) {
        if (enabled(LogLevel::Error)) logLine(LogLevel::Error, "cannot open UDP socket");
        return false;
    }
    if (!socket_.bind(bind)) {
        if (enabled(LogLevel::Error)) logLine(LogLevel::Error, "cannot bind UDP " + bind.toString());
        socket_.close();
        return false;
    }
    socket_.setReceiveBufferSize(kKernelReceiveBufferBytes);
    localAddress_ = socket_.localAddress();
    messageHandler_ = std::move(onMessage);
    running_ = true;
    receiveThread_ = std::thread([this] { receiveLoop(); });
    if (enabled(LogLevel::Info)) logLine(LogLevel::Info, "UDP transport listening on " + localAddress_.toString());
    return true;
}

void UdpTransport::stop()
{
    running_ = false;
    if (receiveThread_.joinable()) receiveThread_.join();
    socket_.close();
}

bool UdpTransport::send(const SipMessage& message, const SipTarget& target)
{
    std::string wire = message.toString();
    if (enabled(LogLevel::Debug)) {
        logLine(LogLevel::Debug, "SEND UDP " + std::to_string(wire.size()) + " bytes to " + target.address.toString() +
                                     "\n" + messageForLog(wire));
    }
    if (!socket_.sendTo(wire.data(), wire.size(), target.address)) {
        if (enabled(LogLevel::Warn)) logLine(LogLevel::Warn, "send to " + target.address.toString() + " failed");
        return false;
    }
    return true;
}

void UdpTransport::receiveLoop()
{
    std::vector<char> buffer(kReceiveBufferBytes);
    while (running_) {
        SocketAddress source;
        int n = socket_.recvFrom(buffer.data(), buffer.size(), source, kReceiveWaitMs);
        if (n < 0) {
            if (running_ && enabled(LogLevel::Warn)) logLine(LogLevel::Warn, "recvFrom error");
            continue;
        }
        if (n == 0) continue;
        std::string_view datagram(buffer.data(), static_cast<size_t>(n));
        // Keep-alives (a bare CRLF or double CRLF, RFC 5626 section 4.4.1) end here.
        if (trim(datagram).empty()) continue;
        if (enabled(LogLevel::Debug)) {
            logLine(LogLevel::Debug, "RECV UDP " + std::to_string(n) + " bytes from " + source.toString() + "\n" +
                                         messageForLog(datagram));
        }
        std::string error;
        auto message = SipMessage::parse(datagram, &error);
        if (!message) {
            if (enabled(LogLevel::Warn)) {
                logLine(LogLevel::Warn, "dropping malformed message from " + source.toString() + ": " + error);
            }
            continue;
        }
        if (message->isRequest) addViaReceived(*message, source);
        if (messageHandler_) {
            SipTarget from;
            from.transport = TransportKind::UDP;
            from.address = source;
            messageHandler_(std::move(*message), from);
        }
    }
}

void addViaReceived(SipMessage& request, const SocketAddress& source)
{
    auto values = request.headers("Via");
    if (values.empty()) return;
    auto via = SipVia::parse(values.front());
    if (!via) return;

    std::string host = via->host;
    if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    std::string ip = source.ipString();

    bool changed = false;
    if (host != ip) {
        setParam(via->params, "received", ip);
        changed = true;
    }
    auto rport = findParam(via->params, "rport");
    if (rport && rport->empty()) {
        setParam(via->params, "received", ip);
        setParam(via->params, "rport", std::to_string(source.port()));
        changed = true;
    }
    if (!changed) return;
    request.removeHeader("Via");
    request.prependHeader("Via", via->toString());
}

std::optional<SocketAddress> viaResponseAddress(const SipVia& topVia, const SocketAddress& fallback)
{
    auto received = findParam(topVia.params, "received");
    auto rport = findParam(topVia.params, "rport");
    std::string host = received && !received->empty() ? *received : topVia.host;

    uint16_t port = topVia.port;
    if (port == 0) port = iequals(topVia.transport, "tls") ? 5061 : 5060;
    if (rport && !rport->empty()) {
        auto value = toInt64(*rport);
        if (value && *value >= 1 && *value <= 65535) port = static_cast<uint16_t>(*value);
    }

    // Numeric only: this runs on the event loop, and a name here would let one
    // datagram stall every transaction for the resolver's time-out. The
    // transports stamp "received" whenever sent-by is not the source address,
    // so a name left here is a "received" the sender wrote itself (RFC 3261
    // allows only an address there) or a request no transport stamped; the
    // packet's own source (RFC 3581 section 4) answers both.
    if (auto address = SocketAddress::parse(host, port)) return address;
    if (!fallback.empty()) return fallback;
    return std::nullopt;
}

} // namespace qvsip
