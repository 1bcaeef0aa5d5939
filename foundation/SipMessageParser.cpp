// SipMessage::parse and SipMessage::validate: the one reader of received SIP
// text, for UDP datagrams and for messages cut out of a stream.

#include <optional>
#include <string>
#include <string_view>

#include "foundation/SipMessage.h"
#include "foundation/TextUtil.h"

namespace qvsip {

namespace {

bool fail(std::string* error, const char* text) {
    if (error) *error = text;
    return false;
}

// Walks the lines of a head: each ends at LF, with one CR before it removed;
// RFC 3261 section 7.5 asks for CRLF, but bare LF is common enough to accept.
class LineReader {
public:
    explicit LineReader(std::string_view text, size_t pos) : text_(text), pos_(pos) {}

    // False at the end of the text. sawLineFeed tells whether the line ended
    // with an LF (else it ran to the end of the text).
    bool next(std::string_view& line, bool& sawLineFeed) {
        if (pos_ >= text_.size()) return false;
        const size_t lf = text_.find('\n', pos_);
        size_t end = lf == std::string_view::npos ? text_.size() : lf;
        sawLineFeed = lf != std::string_view::npos;
        line = text_.substr(pos_, end - pos_);
        if (sawLineFeed && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        pos_ = sawLineFeed ? lf + 1 : text_.size();
        return true;
    }

    size_t position() const { return pos_; }

private:
    std::string_view text_;
    size_t pos_;
};

bool parseStartLine(std::string_view line, SipMessage& message, std::string* error) {
    if (startsWith(line, "SIP/")) {
        message.isRequest = false;
        const size_t blank = line.find(' ');
        if (blank == std::string_view::npos) return fail(error, "bad status line");
        if (line.substr(0, blank) != "SIP/2.0") return fail(error, "unsupported SIP version");
        const size_t second = line.find(' ', blank + 1);
        const std::string_view code = line.substr(blank + 1, second == std::string_view::npos
                                                                  ? std::string_view::npos
                                                                  : second - blank - 1);
        const auto status = code.size() == 3 ? toInt64(code) : std::nullopt;
        if (!status || *status < 100 || *status > 699) return fail(error, "bad status code");
        message.statusCode = static_cast<int32_t>(*status);
        if (second != std::string_view::npos) message.reason = std::string(line.substr(second + 1));
        return true;
    }
    message.isRequest = true;
    const size_t first = line.find(' ');
    const size_t last = line.rfind(' ');
    if (first == std::string_view::npos || first == last) return fail(error, "bad request line");
    const std::string_view method = line.substr(0, first);
    if (!isSipToken(method)) return fail(error, "bad method");
    if (line.substr(last + 1) != "SIP/2.0") return fail(error, "unsupported SIP version");
    auto uri = SipUri::parse(line.substr(first + 1, last - first - 1));
    if (!uri) return fail(error, "bad Request-URI");
    message.method = std::string(method);
    message.requestUri = std::move(*uri);
    return true;
}

// Adds one unfolded header line; records the first Content-Length value.
bool addHeaderLine(std::string_view line, SipMessage& message, std::optional<std::string_view>& contentLength,
                   std::string* error) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return fail(error, "malformed header line");
    const std::string_view name = trim(line.substr(0, colon));
    if (!isSipToken(name)) return fail(error, "bad header name");
    std::string canonical = canonicalHeaderName(name);
    const std::string_view value = trim(line.substr(colon + 1));
    if (isListHeader(canonical)) {
        for (std::string_view piece : splitTopLevel(value, ',')) {
            piece = trim(piece);
            if (!piece.empty()) message.headers.push_back(SipHeader{canonical, std::string(piece)});
        }
        return true;
    }
    if (!contentLength && canonical == "Content-Length") contentLength = value;
    message.headers.push_back(SipHeader{std::move(canonical), std::string(value)});
    return true;
}

}  // namespace

std::optional<SipMessage> SipMessage::parse(std::string_view text, std::string* error) {
    size_t pos = 0;
    while (pos < text.size() && (text[pos] == '\r' || text[pos] == '\n')) ++pos;
    if (pos == text.size()) {
        fail(error, "empty message");
        return std::nullopt;
    }

    SipMessage message;
    LineReader lines(text, pos);
    std::string_view line;
    bool sawLineFeed = false;
    lines.next(line, sawLineFeed);
    if (!parseStartLine(line, message, error)) return std::nullopt;

    // A folded header is gathered here before it is added: the view points
    // into the text until a continuation line forces a copy.
    std::string_view pending;
    std::string folded;
    bool havePending = false;
    bool pendingFolded = false;
    std::optional<std::string_view> contentLength;
    // contentLength may point into folded, so the folded copy of the
    // Content-Length line is kept apart from later folds.
    std::string foldedContentLength;
    bool headEnded = false;

    auto flush = [&]() -> bool {
        if (!havePending) return true;
        havePending = false;
        if (!pendingFolded) return addHeaderLine(pending, message, contentLength, error);
        const bool hadLength = contentLength.has_value();
        if (!addHeaderLine(folded, message, contentLength, error)) return false;
        if (!hadLength && contentLength) {
            foldedContentLength = std::string(*contentLength);
            contentLength = foldedContentLength;
        }
        return true;
    };

    while (sawLineFeed && lines.next(line, sawLineFeed)) {
        if (line.empty() && sawLineFeed) {
            headEnded = true;
            break;
        }
        if (line.empty()) break;  // the text ended right after an LF
        const bool continuation = line.front() == ' ' || line.front() == '\t';
        if (continuation && havePending) {
            if (!pendingFolded) {
                folded.assign(pending);
                pendingFolded = true;
            }
            folded.push_back(' ');
            folded.append(trim(line));
            continue;
        }
        if (!flush()) return std::nullopt;
        pending = line;
        havePending = true;
        pendingFolded = false;
    }
    if (!flush()) return std::nullopt;

    const std::string_view available = headEnded ? text.substr(lines.position()) : std::string_view();
    if (!contentLength) {
        message.body = std::string(available);
    } else {
        const auto length = toInt64(*contentLength);
        if (!length || *length < 0) {
            fail(error, "bad Content-Length");
            return std::nullopt;
        }
        if (static_cast<uint64_t>(*length) > available.size()) {
            fail(error, "truncated body");
            return std::nullopt;
        }
        message.body = std::string(available.substr(0, static_cast<size_t>(*length)));
    }

    if (!validate(message, error)) return std::nullopt;
    return message;
}

bool SipMessage::validate(const SipMessage& message, std::string* error) {
    if (!message.from()) return fail(error, "missing/invalid From");
    if (!message.to()) return fail(error, "missing/invalid To");
    if (message.callId().empty()) return fail(error, "missing Call-ID");
    const auto cseq = message.cseq();
    if (!cseq) return fail(error, "missing/invalid CSeq");
    if (message.vias().empty()) return fail(error, "missing/invalid Via");
    if (message.isRequest) {
        if (cseq->method != message.method) return fail(error, "CSeq method does not match request method");
        const auto maxForwards = message.header("Max-Forwards");
        if (maxForwards && !toInt64(*maxForwards)) return fail(error, "invalid Max-Forwards");
    }
    return true;
}

}  // namespace qvsip
