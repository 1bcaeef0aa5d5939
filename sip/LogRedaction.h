#pragma once

#include <string>
#include <string_view>

namespace qvsip {

// The text of a whole SIP message made fit for the log: the SRTP master keys
// of SDES (RFC 4568 section 9.2, the key-salt after "inline:" in an a=crypto
// line) become "[redacted]"; every other byte stays, so the log still shows
// the exchange. Lifetime and MKI fields are kept. Any thread; no state.
std::string redactSecrets(std::string_view messageText);

} // namespace qvsip
