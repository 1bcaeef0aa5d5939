#include "foundation/SipHeader.h"

#include "foundation/TextUtil.h"

namespace qvsip {

namespace {

struct NameForm {
    std::string_view form;
    std::string_view name;
};

// RFC 3261 section 7.3.3 and the extensions that define one-letter forms.
constexpr NameForm kCompactForms[] = {
    {"i", "Call-ID"},          {"m", "Contact"},        {"e", "Content-Encoding"},
    {"l", "Content-Length"},   {"c", "Content-Type"},   {"f", "From"},
    {"s", "Subject"},          {"k", "Supported"},      {"t", "To"},
    {"v", "Via"},              {"o", "Event"},          {"r", "Refer-To"},
    {"u", "Allow-Events"},     {"b", "Referred-By"},    {"x", "Session-Expires"},
    {"a", "Accept-Contact"},   {"j", "Reject-Contact"}, {"d", "Request-Disposition"},
    {"y", "Identity"},
};

// Names whose usual spelling is not plain Title-Case.
constexpr NameForm kSpecialForms[] = {
    {"call-id", "Call-ID"},          {"cseq", "CSeq"}, {"www-authenticate", "WWW-Authenticate"},
    {"mime-version", "MIME-Version"}, {"rack", "RAck"}, {"rseq", "RSeq"},
};

// RFC 3261 section 7.3.1: headers whose values may be joined by commas.
constexpr std::string_view kListHeaders[] = {
    "via",           "contact",         "route",          "record-route",     "allow",
    "supported",     "require",         "proxy-require",  "unsupported",      "accept",
    "accept-encoding", "accept-language", "allow-events", "content-encoding", "in-reply-to",
    "path",          "service-route",   "content-language", "alert-info",     "call-info",
    "error-info",    "reply-to",
};

}  // namespace

std::vector<std::string> SipHeaderList::operator()(std::string_view name) const {
    const std::string wanted = canonicalHeaderName(name);
    std::vector<std::string> values;
    for (const SipHeader& h : *this) {
        if (iequals(h.name, wanted)) values.push_back(h.value);
    }
    return values;
}

std::string canonicalHeaderName(std::string_view name) {
    std::string lower = toLower(trim(name));
    if (lower.size() == 1) {
        for (const NameForm& f : kCompactForms) {
            if (f.form == lower) return std::string(f.name);
        }
    }
    for (const NameForm& f : kSpecialForms) {
        if (f.form == lower) return std::string(f.name);
    }
    bool upper = true;
    for (char& c : lower) {
        if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        upper = c == '-';
    }
    return lower;
}

bool isListHeader(std::string_view name) {
    for (std::string_view h : kListHeaders) {
        if (iequals(h, name)) return true;
    }
    return false;
}

}  // namespace qvsip
