#include "foundation/SipHeader.h"

#include <array>
#include <cstdint>

#include "foundation/TextUtil.h"

namespace qvsip {

namespace {

struct NameForm {
    char form;
    std::string_view name;
};

// RFC 3261 section 7.3.3 and the extensions that define one-letter forms.
constexpr NameForm kCompactForms[] = {
    {'i', "Call-ID"},          {'m', "Contact"},        {'e', "Content-Encoding"},
    {'l', "Content-Length"},   {'c', "Content-Type"},   {'f', "From"},
    {'s', "Subject"},          {'k', "Supported"},      {'t', "To"},
    {'v', "Via"},              {'o', "Event"},          {'r', "Refer-To"},
    {'u', "Allow-Events"},     {'b', "Referred-By"},    {'x', "Session-Expires"},
    {'a', "Accept-Contact"},   {'j', "Reject-Contact"}, {'d', "Request-Disposition"},
    {'y', "Identity"},
};

// Names whose usual spelling is not plain Title-Case.
constexpr std::string_view kSpecialForms[] = {
    "Call-ID", "CSeq", "WWW-Authenticate", "MIME-Version", "RAck", "RSeq", "Min-SE", "SIP-ETag", "SIP-If-Match",
};

struct KnownName {
    std::string_view name;  // the canonical spelling
    bool list;  // RFC 3261 section 7.3.1: values may be joined by commas
};

// The names a phone meets every day, shortest first, so a received name is
// recognised by comparing it with the few of its own length, and its
// canonical spelling is taken from here instead of being built.
constexpr KnownName kKnownNames[] = {
    {"To", false},
    {"Via", true},
    {"CSeq", false}, {"Date", false}, {"From", false}, {"Path", true}, {"RAck", false}, {"RSeq", false},
    {"Allow", true}, {"Event", false}, {"Route", true},
    {"Accept", true}, {"Min-SE", false}, {"Reason", false}, {"Server", false},
    {"Call-ID", false}, {"Contact", true}, {"Expires", false}, {"Privacy", false}, {"Require", true},
    {"Subject", false}, {"Warning", false},
    {"Identity", false}, {"Priority", false}, {"Refer-To", false}, {"Replaces", false}, {"Reply-To", true},
    {"SIP-ETag", false},
    {"Call-Info", true}, {"Diversion", false}, {"Refer-Sub", false}, {"Supported", true}, {"Timestamp", false},
    {"Alert-Info", true}, {"Error-Info", true}, {"User-Agent", false},
    {"In-Reply-To", true}, {"Min-Expires", false}, {"Referred-By", false}, {"Retry-After", false},
    {"Unsupported", true},
    {"Allow-Events", true}, {"Content-Type", false}, {"Max-Forwards", false}, {"MIME-Version", false},
    {"Organization", false}, {"Record-Route", true}, {"SIP-If-Match", false},
    {"Authorization", false}, {"Proxy-Require", true}, {"Service-Route", true},
    {"Content-Length", false}, {"Accept-Contact", false}, {"Reject-Contact", false},
    {"Accept-Encoding", true}, {"Accept-Language", true}, {"Session-Expires", false},
    {"Content-Encoding", true}, {"Content-Language", true}, {"WWW-Authenticate", false},
    {"Proxy-Authenticate", false}, {"Subscription-State", false},
    {"Authentication-Info", false}, {"Content-Disposition", false}, {"Proxy-Authorization", false},
    {"Request-Disposition", false}, {"P-Asserted-Identity", false},
    {"P-Preferred-Identity", false},
};

constexpr char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

constexpr char upperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// A spelling canonicalHeaderName gives its own lower-case form: a special
// form, or Title-Case at every '-'.
constexpr bool isCanonicalSpelling(std::string_view name) {
    for (std::string_view special : kSpecialForms) {
        if (special == name) return true;
    }
    bool upper = true;
    for (char c : name) {
        if (c != (upper ? upperAscii(lowerAscii(c)) : lowerAscii(c))) return false;
        upper = c == '-';
    }
    return true;
}

constexpr size_t kLongestKnown = 20;

// kByLength[n] is the index of the first known name at least n long.
constexpr std::array<uint8_t, kLongestKnown + 2> kByLength = [] {
    std::array<uint8_t, kLongestKnown + 2> first{};
    size_t i = 0;
    for (size_t length = 0; length < first.size(); ++length) {
        while (i < std::size(kKnownNames) && kKnownNames[i].name.size() < length) ++i;
        first[length] = static_cast<uint8_t>(i);
    }
    return first;
}();

constexpr bool knownNamesAreSound() {
    for (size_t i = 0; i < std::size(kKnownNames); ++i) {
        const std::string_view name = kKnownNames[i].name;
        if (name.size() < 2 || name.size() > kLongestKnown || !isCanonicalSpelling(name)) return false;
        if (i > 0 && kKnownNames[i - 1].name.size() > name.size()) return false;
    }
    for (const NameForm& f : kCompactForms) {
        if (!isCanonicalSpelling(f.name)) return false;
    }
    return true;
}
static_assert(knownNamesAreSound(), "known header names: sorted by length, spelled as canonicalHeaderName spells them");

const KnownName* findKnown(std::string_view name) {
    if (name.size() < 2 || name.size() > kLongestKnown) return nullptr;
    const char first = lowerAscii(name.front());
    for (size_t i = kByLength[name.size()]; i < kByLength[name.size() + 1]; ++i) {
        const std::string_view known = kKnownNames[i].name;
        if (lowerAscii(known.front()) == first && iequals(known, name)) return &kKnownNames[i];
    }
    return nullptr;
}

std::string_view compactExpansion(char letter) {
    const char lower = lowerAscii(letter);
    for (const NameForm& f : kCompactForms) {
        if (f.form == lower) return f.name;
    }
    return {};
}

}  // namespace

std::vector<std::string> SipHeaderList::operator()(std::string_view name) const {
    const std::string_view wanted = headerLookupName(name);
    std::vector<std::string> values;
    for (const SipHeader& h : *this) {
        if (iequals(h.name, wanted)) values.push_back(h.value);
    }
    return values;
}

std::string_view knownHeaderName(std::string_view name, bool* list) {
    std::string_view canonical;
    if (name.size() == 1) {
        canonical = compactExpansion(name.front());
        if (list && !canonical.empty()) *list = isListHeader(canonical);
        return canonical;
    }
    const KnownName* known = findKnown(name);
    if (!known) return {};
    if (list) *list = known->list;
    return known->name;
}

std::string canonicalHeaderName(std::string_view name) {
    const std::string_view trimmed = trim(name);
    const std::string_view known = knownHeaderName(trimmed);
    if (!known.empty()) return std::string(known);
    std::string out(trimmed);
    bool upper = true;
    for (char& c : out) {
        c = upper ? upperAscii(c) : lowerAscii(c);
        upper = c == '-';
    }
    return out;
}

std::string_view headerLookupName(std::string_view name) {
    const std::string_view trimmed = trim(name);
    if (trimmed.size() == 1) {
        const std::string_view expanded = compactExpansion(trimmed.front());
        if (!expanded.empty()) return expanded;
    }
    return trimmed;
}

bool isListHeader(std::string_view name) {
    const KnownName* known = findKnown(name);
    return known && known->list;
}

}  // namespace qvsip
