#pragma once

// Cuts SIP messages out of the byte stream of one connection, framed by
// Content-Length (RFC 3261 section 18.3), and the keep-alives between them
// (RFC 5626 section 3.5.1): a double CRLF is a ping, a single CRLF a pong.
// Thread: the owning connection's I/O thread only; no locks.
// Owner: the stream transport, one per connection; destroying it drops the
// bytes not yet framed.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/SipMessage.h"

namespace qvsip {

// The bytes received and not yet cut into messages. Consumed bytes are skipped
// by an offset and compacted in bulk, and the search for the end of a head
// resumes where it stopped, so framing stays linear however the bytes arrive.
class SipStreamBuffer {
public:
    size_t size() const { return bytes_.size() - start_; }
    bool empty() const { return size() == 0; }
    std::string_view view() const { return std::string_view(bytes_).substr(start_); }
    operator std::string_view() const { return view(); }
    void clear();

private:
    friend class SipStreamParser;

    void append(const char* data, size_t count);
    void consume(size_t count);

    std::string bytes_;
    size_t start_ = 0;
    // Framing state of the message at the front, relative to start_.
    size_t searched_ = 0;      // bytes already searched for the end of the head
    size_t headLength_ = 0;    // 0 until the end of the head is found
    uint64_t messageLength_ = 0;
};

class SipStreamParser {
public:
    SipStreamBuffer buffer;

    // Appends; never parses.
    void feed(const void* bytes, size_t count);
    void feed(std::string_view bytes) { feed(bytes.data(), bytes.size()); }

    // A message cut from the front; or empty with *error untouched when more
    // bytes are needed; or empty with *error written when the cut message
    // failed SipMessage::parse, or when a head without a readable
    // Content-Length put the stream out of step. Call again until it gives
    // nothing.
    std::optional<SipMessage> next(std::string* error = nullptr);

    // True once a message's end could not be found (its Content-Length is
    // missing or unreadable): nothing after it can be framed, so the buffer
    // is cleared, further bytes are dropped and the connection is to close.
    bool outOfStep() const { return outOfStep_; }

    // The keep-alives framed since the last call, which resets the count.
    // Every lone CRLF is counted as a pong at once; one that follows another
    // lone CRLF may be the second half of a ping cut between reads, and is
    // counted as a ping too.
    size_t takePings();
    size_t takePongs();

private:
    void skipKeepAlives();

    bool outOfStep_ = false;
    // The last bytes framed were a lone CRLF: another makes it a ping.
    bool halfPing_ = false;
    size_t pings_ = 0;
    size_t pongs_ = 0;
};

}  // namespace qvsip
