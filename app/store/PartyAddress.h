#pragma once

#include <optional>
#include <string>
#include <string_view>

// A number or address as a person writes, pastes or keeps it, read for
// dialling and for knowing who calls.
// Thread: any; pure functions.

namespace velphone {

// The number a text writes with RFC 3966 visual separators (blank, '-', '.',
// '(', ')'): its digits, '*' and '#', after a leading '+' when it has one.
// Empty when the text is no such number (a name, a SIP address).
// "+1 (555) 123-4567" -> "+15551234567", "*97" -> "*97", "bob" -> nullopt.
std::optional<std::string> numberDigits(std::string_view text);

// What to dial for a text: a number without its separators, anything else
// (a SIP address, a name) as it is.
std::string dialTarget(const std::string& text);

// Whether a contact's number or SIP address names the party of an address
// (a SIP URI, "user@host", or a bare user or number). A stored SIP address
// matches on user and host (the host without case), a stored number or name
// on the user part; numbers compare without their separators.
bool sameParty(std::string_view stored, std::string_view address);

} // namespace velphone
