#include "foundation/SipStreamParser.h"

#include <cstring>
#include <utility>

#include "foundation/TextUtil.h"

namespace qvsip {

namespace {

// Below this many consumed bytes the front is never moved; above it, only once
// the consumed part is at least half the buffer, so each byte moves O(1) times.
constexpr size_t kCompactThreshold = 4096;

enum class LengthScan { Found, Missing, Bad };

bool isContentLengthName(std::string_view name) {
    // Exactly the names canonicalHeaderName turns into "Content-Length".
    name = trim(name);
    return iequals(name, "content-length") || iequals(name, "l");
}

// Reads the Content-Length of a head the way SipMessage::parse will: the start
// line is skipped, folded lines are joined to the header they continue, and
// the first Content-Length header decides.
LengthScan scanContentLength(std::string_view head, uint64_t& length) {
    std::string_view pending;
    std::string folded;
    bool havePending = false;
    bool pendingFolded = false;
    bool found = false;
    std::string value;

    auto consider = [&]() {
        if (!havePending || found) return;
        const std::string_view line = pendingFolded ? std::string_view(folded) : pending;
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos || !isContentLengthName(line.substr(0, colon))) return;
        value = std::string(trim(line.substr(colon + 1)));
        found = true;
    };

    size_t pos = head.find('\n');
    pos = pos == std::string_view::npos ? head.size() : pos + 1;
    while (pos < head.size() && !found) {
        const size_t lf = head.find('\n', pos);
        const size_t end = lf == std::string_view::npos ? head.size() : lf;
        std::string_view line = head.substr(pos, end - pos);
        pos = lf == std::string_view::npos ? head.size() : lf + 1;
        if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) break;
        if ((line.front() == ' ' || line.front() == '\t') && havePending) {
            if (!pendingFolded) {
                folded.assign(pending);
                pendingFolded = true;
            }
            folded.push_back(' ');
            folded.append(trim(line));
            continue;
        }
        consider();
        pending = line;
        havePending = true;
        pendingFolded = false;
    }
    consider();
    if (!found) return LengthScan::Missing;
    const auto parsed = toInt64(value);
    if (!parsed || *parsed < 0) return LengthScan::Bad;
    length = static_cast<uint64_t>(*parsed);
    return LengthScan::Found;
}

// The end of the head (just past its empty line) in the bytes from `from` on,
// or 0 when it is not there yet; `resume` is where a later search starts. The
// empty line is "\n\n" or "\n\r\n", the line ends SipMessage::parse accepts.
size_t findHeadEnd(std::string_view text, size_t from, size_t& resume) {
    size_t pos = from;
    while (pos < text.size()) {
        const void* hit = std::memchr(text.data() + pos, '\n', text.size() - pos);
        if (hit == nullptr) {
            resume = text.size();
            return 0;
        }
        const size_t lf = static_cast<size_t>(static_cast<const char*>(hit) - text.data());
        if (lf + 1 >= text.size()) {
            resume = lf;
            return 0;
        }
        if (text[lf + 1] == '\n') return lf + 2;
        if (text[lf + 1] == '\r') {
            if (lf + 2 >= text.size()) {
                resume = lf;
                return 0;
            }
            if (text[lf + 2] == '\n') return lf + 3;
        }
        pos = lf + 1;
    }
    resume = text.size();
    return 0;
}

}  // namespace

void SipStreamBuffer::clear() {
    bytes_.clear();
    start_ = 0;
    searched_ = 0;
    headLength_ = 0;
    messageLength_ = 0;
}

void SipStreamBuffer::append(const char* data, size_t count) {
    if (start_ > 0 && start_ >= kCompactThreshold && start_ >= bytes_.size() / 2) {
        bytes_.erase(0, start_);
        start_ = 0;
    }
    bytes_.append(data, count);
}

void SipStreamBuffer::consume(size_t count) {
    start_ += count;
    searched_ = 0;
    headLength_ = 0;
    messageLength_ = 0;
    if (start_ >= bytes_.size()) {
        bytes_.clear();
        start_ = 0;
    }
}

void SipStreamParser::feed(const void* bytes, size_t count) {
    if (count == 0 || outOfStep_) return;
    buffer.append(static_cast<const char*>(bytes), count);
}

size_t SipStreamParser::takePings() { return std::exchange(pings_, 0); }

size_t SipStreamParser::takePongs() { return std::exchange(pongs_, 0); }

void SipStreamParser::skipKeepAlives() {
    const std::string_view text = buffer.view();
    size_t pos = 0;
    while (pos < text.size()) {
        const std::string_view rest = text.substr(pos);
        // A lone CRLF before pairs with the next one: taking a double CRLF
        // whole then would pair the line ends of a run of pings wrongly.
        if (!halfPing_ && rest.starts_with("\r\n\r\n")) {
            ++pings_;
            halfPing_ = false;
            pos += 4;
        } else if (rest.starts_with("\r\n")) {
            // A pong, or the second half of a ping cut between reads: the two
            // cannot be told apart, so it counts as both. A needless pong is a
            // stray line end to its peer; a pong missed would end the connection.
            ++pongs_;
            if (halfPing_) ++pings_;
            halfPing_ = !halfPing_;
            pos += 2;
        } else if (rest == "\r") {
            break;  // a CRLF cut between reads
        } else if (rest.front() == '\r' || rest.front() == '\n') {
            // A stray line end; RFC 3261 section 18.3 lets it go.
            halfPing_ = false;
            ++pos;
        } else {
            halfPing_ = false;
            break;
        }
    }
    if (pos > 0) buffer.consume(pos);
}

std::optional<SipMessage> SipStreamParser::next(std::string* error) {
    SipStreamBuffer& b = buffer;
    if (outOfStep_) return std::nullopt;
    if (b.headLength_ == 0) {
        skipKeepAlives();
        const std::string_view text = b.view();
        if (text == "\r") return std::nullopt;
        size_t resume = b.searched_;
        const size_t headEnd = findHeadEnd(text, b.searched_, resume);
        if (headEnd == 0) {
            b.searched_ = resume;
            return std::nullopt;
        }
        uint64_t contentLength = 0;
        const LengthScan scan = scanContentLength(text.substr(0, headEnd), contentLength);
        switch (scan) {
            case LengthScan::Missing:
            case LengthScan::Bad:
                // Where this message ends is unknowable (a body may follow the
                // head), so nothing after it can be framed.
                if (error) {
                    *error = scan == LengthScan::Missing ? "missing Content-Length on stream transport"
                                                         : "bad Content-Length";
                }
                outOfStep_ = true;
                b.clear();
                return std::nullopt;
            case LengthScan::Found:
                break;
        }
        b.headLength_ = headEnd;
        b.messageLength_ = headEnd + contentLength;
    }
    if (b.size() < b.messageLength_) return std::nullopt;
    const size_t length = static_cast<size_t>(b.messageLength_);
    auto message = SipMessage::parse(b.view().substr(0, length), error);
    b.consume(length);
    return message;
}

}  // namespace qvsip
