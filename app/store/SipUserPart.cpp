/*
 * Cuts one copy of the address down in steps. The brackets go first because the scheme is matched
 * only at the start of what remains, and a display name would hide it.
 */
#include "app/store/SipUserPart.h"

namespace velphone {

std::string sipUserPart(const std::string& address) {
    std::string r = address;
    if (const auto open = r.find('<'); open != std::string::npos) {
        r = r.substr(open + 1);
        if (const auto close = r.find('>'); close != std::string::npos) r.resize(close);
    }
    if (r.starts_with("sip:")) {
        r.erase(0, 4);
    } else if (r.starts_with("sips:")) {
        r.erase(0, 5);
    }
    if (const auto at = r.find('@'); at != std::string::npos) r.resize(at);
    if (const auto semi = r.find(';'); semi != std::string::npos) r.resize(semi);
    return r.empty() ? address : r;
}

} // namespace velphone
