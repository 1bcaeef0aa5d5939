#include "app/store/PartyAddress.h"

#include "foundation/TextUtil.h"

namespace velphone {

namespace {

bool isSeparator(char c) {
    return c == ' ' || c == '-' || c == '.' || c == '(' || c == ')';
}

bool isDialDigit(char c) {
    return (c >= '0' && c <= '9') || c == '*' || c == '#';
}

struct Party {
    std::string user; // numbers without their separators
    std::string host; // lower case; empty for a bare user or number
};

Party partyOf(std::string_view text) {
    if (const size_t open = text.find('<'); open != std::string_view::npos) {
        text.remove_prefix(open + 1);
        text = text.substr(0, text.find('>'));
    }
    for (std::string_view scheme : {"sip:", "sips:", "tel:"}) {
        if (qvsip::istartsWith(text, scheme)) {
            text.remove_prefix(scheme.size());
            break;
        }
    }
    Party party;
    std::string_view user = text;
    if (const size_t at = text.find('@'); at != std::string_view::npos) {
        user = text.substr(0, at);
        std::string_view host = text.substr(at + 1);
        host = host.substr(0, host.find_first_of(";?>"));
        if (!host.empty() && host.front() == '[') {
            host = host.substr(0, host.find(']') + 1);
        } else {
            host = host.substr(0, host.find(':'));
        }
        party.host = qvsip::toLower(host);
    }
    // A password or user parameters are no part of whom the address names.
    user = user.substr(0, user.find_first_of(":;"));
    party.user = numberDigits(user).value_or(std::string(user));
    return party;
}

} // namespace

std::optional<std::string> numberDigits(std::string_view text) {
    std::string digits;
    digits.reserve(text.size());
    for (char c : text) {
        if (isSeparator(c)) continue;
        if (c == '+' && digits.empty()) {
            digits.push_back(c);
        } else if (isDialDigit(c)) {
            digits.push_back(c);
        } else {
            return std::nullopt;
        }
    }
    if (digits.empty() || digits == "+") return std::nullopt;
    return digits;
}

std::string dialTarget(const std::string& text) {
    return numberDigits(text).value_or(text);
}

bool sameParty(std::string_view stored, std::string_view address) {
    const Party want = partyOf(stored);
    const Party caller = partyOf(address);
    if (want.user.empty() || want.user != caller.user) return false;
    return want.host.empty() || want.host == caller.host;
}

} // namespace velphone
