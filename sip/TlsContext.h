#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace qvsip {

// The TLS settings of the user agent's configuration, passed whole to
// TlsContext::create. Nothing in this system reads them: there is no TLS engine.
struct TlsConfig {
    std::string certificateFile;
    std::string privateKeyFile;
    std::string privateKeyPassword;
    std::string caFile;
    std::string options;
    std::string cipherList;
    std::string serverName;
    bool verifyPeer = true;
    bool requireClientCertificate = false;
    std::string minimumVersion;

    bool operator==(const TlsConfig&) const = default;
};

// The TLS engine of one stream connection.
// Thread: the stream transport's I/O thread and its sending thread, always
// under the transport's mutex.
// Owner: the connection record. Destroying it drops the session state.
class TlsChannel {
public:
    virtual ~TlsChannel() = default;
    // Ciphertext read from the socket; false when the channel failed.
    virtual bool feed(const char* data, size_t size) = 0;
    // Appends the application bytes that have become available.
    virtual void read(std::string& plaintext) = 0;
    // Application bytes to protect; false when the channel cannot take them.
    virtual bool write(const char* data, size_t size) = 0;
    // Appends every ciphertext byte waiting to be sent, handshake records included.
    virtual void drainOutput(std::string& outbound) = 0;
    virtual bool handshakeDone() const = 0;
    // The channel can no longer be used.
    virtual bool failed() const = 0;
    // Names the authenticated peer, for the log.
    virtual std::string peerDescription() const = 0;
};

// The TLS engine a stream transport of kind TLS needs.
// Thread: any; shared between the user agent and its TLS transport.
class TlsContext {
public:
    virtual ~TlsContext() = default;
    // A channel for one connection: server side for an accepted one, client side
    // (with the server name to check) for one this side opened.
    virtual std::unique_ptr<TlsChannel> newChannel(bool serverSide, const std::string& serverName) = 0;

    // Always empty: this build carries no TLS engine. The error text, when
    // asked for, says so; the same text is logged at WARN.
    static std::shared_ptr<TlsContext> create(const TlsConfig& config, std::string* error);
};

} // namespace qvsip
