#pragma once

// Cuts SIP messages out of the byte stream of one connection, framed by
// Content-Length (RFC 3261 section 18.3).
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
    // bytes are needed; or empty with *error written when a head was dropped
    // (missing Content-Length), the buffer cleared (bad Content-Length) or the
    // cut message failed SipMessage::parse. Call again until it gives nothing.
    std::optional<SipMessage> next(std::string* error = nullptr);
};

}  // namespace qvsip
