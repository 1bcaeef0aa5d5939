#pragma once

#include <string>
#include <string_view>

namespace qvsip {

// The text of a whole SIP message made fit for the log: the SRTP master keys
// of SDES (RFC 4568 section 9.2, the key-salt after "inline:" in an a=crypto
// line) become "[redacted]"; every other byte stays, so the log still shows
// the exchange. Lifetime and MKI fields are kept. Any thread; no state.
std::string redactSecrets(std::string_view messageText);

// Bytes a peer sent, made safe to write into a log line: control bytes other
// than tab, LF and the CR of a CR LF, DEL, the C1 controls and every byte that
// is not part of well-formed UTF-8 become "\xHH", so a datagram cannot forge
// log lines or leave the log file undecodable. Any thread; no state.
std::string escapeForLog(std::string_view bytes);

// Peer text inside one log line of our own (a reason phrase, an address, a
// name): as escapeForLog, and its line breaks escaped too, so that it stays
// on the line it is part of. Any thread; no state.
std::string escapeLogField(std::string_view text);

// A message's text for the transports' log: secrets redacted, then escaped.
std::string messageForLog(std::string_view messageText);

} // namespace qvsip
