// SipMessage::parse and SipMessage::validate: the one reader of received SIP
// text, for UDP datagrams and for messages cut out of a stream.

#include <forward_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/SipMessage.h"
#include "foundation/SipValueParts.h"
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
    message.method.assign(method);
    message.requestUri = std::move(*uri);
    return true;
}

// One header entry cut out of the head, kept as views until the message is
// built, so the header vector is allocated once at its final size. Plain
// pointers and lengths keep the in-place array below free of initialisation.
struct Entry {
    const char* name;  // the canonical spelling when known, else as received
    size_t nameLength;
    const char* value;
    size_t valueLength;
    bool known;

    std::string_view nameView() const { return {name, nameLength}; }
    std::string_view valueView() const { return {value, valueLength}; }
};

// The entries of one head: an ordinary message fits in place, a longer one
// spills to the heap.
class EntryList {
public:
    void push(std::string_view name, std::string_view value, bool known) {
        const Entry entry{name.data(), name.size(), value.data(), value.size(), known};
        if (size_ < kInPlace) {
            inPlace_[size_] = entry;
        } else {
            spilled_.push_back(entry);
        }
        ++size_;
    }

    size_t size() const { return size_; }
    const Entry& operator[](size_t i) const { return i < kInPlace ? inPlace_[i] : spilled_[i - kInPlace]; }

private:
    static constexpr size_t kInPlace = 48;
    Entry inPlace_[kInPlace];
    std::vector<Entry> spilled_;
    size_t size_ = 0;
};

// Cuts one unfolded header line into entries; records the first
// Content-Length value.
bool cutHeaderLine(std::string_view line, EntryList& entries, std::optional<std::string_view>& contentLength,
                   std::string* error) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return fail(error, "malformed header line");
    const std::string_view name = trim(line.substr(0, colon));
    bool list = false;
    // A known name equals a token but for letter case, so it is one.
    const std::string_view known = knownHeaderName(name, &list);
    if (known.empty() && !isSipToken(name)) return fail(error, "bad header name");
    const std::string_view stored = known.empty() ? name : known;
    const std::string_view value = trim(line.substr(colon + 1));
    // Without a comma a list value is one entry, whatever quotes it holds.
    if (list && value.find(',') != std::string_view::npos) {
        for (size_t start = 0;;) {
            const size_t comma = findTopLevel(value, ',', start);
            const std::string_view piece = trim(
                value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
            if (!piece.empty()) entries.push(stored, piece, true);
            if (comma == std::string_view::npos) return true;
            start = comma + 1;
        }
    }
    if (!contentLength && known == "Content-Length") contentLength = value;
    // An empty list value adds no header.
    if (!list || !value.empty()) entries.push(stored, value, !known.empty());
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

    // A header line is held as a view into the text until a continuation
    // line forces a copy; the copies stay put until the message is built.
    EntryList entries;
    std::forward_list<std::string> folds;
    std::string_view pending;
    std::string* folded = nullptr;
    bool havePending = false;
    std::optional<std::string_view> contentLength;
    bool headEnded = false;

    auto flush = [&]() -> bool {
        if (!havePending) return true;
        havePending = false;
        return cutHeaderLine(folded ? std::string_view(*folded) : pending, entries, contentLength, error);
    };

    while (sawLineFeed && lines.next(line, sawLineFeed)) {
        if (line.empty() && sawLineFeed) {
            headEnded = true;
            break;
        }
        if (line.empty()) break;  // the text ended right after an LF
        const bool continuation = line.front() == ' ' || line.front() == '\t';
        if (continuation && havePending) {
            if (!folded) folded = &folds.emplace_front(pending);
            folded->push_back(' ');
            folded->append(trim(line));
            continue;
        }
        if (!flush()) return std::nullopt;
        pending = line;
        folded = nullptr;
        havePending = true;
    }
    if (!flush()) return std::nullopt;

    const std::string_view available = headEnded ? text.substr(lines.position()) : std::string_view();
    std::string_view body = available;
    if (contentLength) {
        const auto length = toInt64(*contentLength);
        if (!length || *length < 0) {
            fail(error, "bad Content-Length");
            return std::nullopt;
        }
        if (static_cast<uint64_t>(*length) > available.size()) {
            fail(error, "truncated body");
            return std::nullopt;
        }
        body = available.substr(0, static_cast<size_t>(*length));
    }

    message.headers.reserve(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        const Entry& entry = entries[i];
        SipHeader& header = message.headers.emplace_back();
        header.name = entry.known ? std::string(entry.nameView()) : canonicalHeaderName(entry.nameView());
        header.value.assign(entry.valueView());
    }
    message.body.assign(body);

    if (!validate(message, error)) return std::nullopt;
    return message;
}

// Reads the stored values in one pass over the headers and checks them with
// the value grammars alone: nothing is built, nothing copied.
bool SipMessage::validate(const SipMessage& message, std::string* error) {
    const std::string* from = nullptr;
    const std::string* to = nullptr;
    const std::string* callId = nullptr;
    const std::string* cseq = nullptr;
    const std::string* maxForwards = nullptr;
    size_t firstVia = message.headers.size();
    for (size_t i = 0; i < message.headers.size(); ++i) {
        const SipHeader& h = message.headers[i];
        switch (h.name.size()) {
            case 2:
                if (!to && iequals(h.name, "To")) to = &h.value;
                break;
            case 3:
                if (firstVia == message.headers.size() && iequals(h.name, "Via")) firstVia = i;
                break;
            case 4:
                if (iequals(h.name, "From")) {
                    if (!from) from = &h.value;
                } else if (!cseq && iequals(h.name, "CSeq")) {
                    cseq = &h.value;
                }
                break;
            case 7:
                if (!callId && iequals(h.name, "Call-ID")) callId = &h.value;
                break;
            case 12:
                if (!maxForwards && iequals(h.name, "Max-Forwards")) maxForwards = &h.value;
                break;
            default:
                break;
        }
    }

    NameAddrParts nameAddr;
    if (!from || !cutNameAddr(*from, nameAddr)) return fail(error, "missing/invalid From");
    nameAddr = NameAddrParts();
    if (!to || !cutNameAddr(*to, nameAddr)) return fail(error, "missing/invalid To");
    if (!callId || trim(*callId).empty()) return fail(error, "missing Call-ID");
    CSeqParts cseqParts;
    if (!cseq || !cutCSeq(*cseq, cseqParts)) return fail(error, "missing/invalid CSeq");
    if (firstVia == message.headers.size()) return fail(error, "missing/invalid Via");
    for (size_t i = firstVia; i < message.headers.size(); ++i) {
        const SipHeader& h = message.headers[i];
        if (h.name.size() != 3 || !iequals(h.name, "Via")) continue;
        ViaParts via;
        if (!cutVia(h.value, via)) return fail(error, "missing/invalid Via");
    }
    if (message.isRequest) {
        if (cseqParts.method != message.method) return fail(error, "CSeq method does not match request method");
        if (maxForwards && !toInt64(*maxForwards)) return fail(error, "invalid Max-Forwards");
    }
    return true;
}

}  // namespace qvsip
