#pragma once

#include <optional>
#include <string>
#include <string_view>

// A number or address as a person writes, pastes or keeps it, read for
// dialling and for knowing who calls.
// Thread: any; pure functions.

namespace velphone {

// The text without the blanks, tabs, line ends and Unicode spaces (no-break,
// thin, narrow...) around it, as a paste from a web page or a PDF brings them.
std::string_view trimPastedText(std::string_view text);

// The number a text writes with RFC 3966 visual separators (blank, '-', '.',
// '(', ')', and the Unicode spaces, hyphens, dashes and minus sign text tools
// put there): its digits, '*' and '#', after a leading '+' when it has one.
// Full-width and Arabic-Indic characters read as their ASCII ones
// (numberCharacterOf): "０３－１２３４" -> "031234".
// A "(0)" right after the country code (the national trunk prefix) goes.
// Empty when the text is no such number (a name, a SIP address).
// "+1 (555) 123-4567" -> "+15551234567", "*97" -> "*97",
// "+44 (0)20 7946 0958" -> "+442079460958", "bob" -> nullopt.
std::optional<std::string> numberDigits(std::string_view text);

// The ASCII character a number written in full width or in Arabic-Indic or
// Persian digits uses in place of c, as an input method in full-width mode
// types it: the digits, '+', '*', '#', '-', '.', '(', ')' and the ideographic
// space of the full-width forms, and the Arabic-Indic (U+0660-0669) and
// Persian (U+06F0-06F9) digits. ASCII stays itself; anything else gives 0.
char numberCharacterOf(char32_t c);

// What to dial for a text: a number without its separators, a tel: URI as its
// number without its parameters, anything else (a SIP address, a name) as it is.
std::string dialTarget(const std::string& text);

// Whom an address or a stored number names, as sameParty compares them: the
// user part (a number without its separators) and the host in lower case,
// empty for a bare user or number.
struct Party {
    std::string user;
    std::string host;
};
Party partyOf(std::string_view text);

// Whether a contact's number or SIP address names the party of an address
// (a SIP URI, "user@host", or a bare user or number). A stored SIP address
// matches on user and host (the host without case), a stored number or name
// on the user part; numbers compare without their separators.
bool sameParty(std::string_view stored, std::string_view address);

} // namespace velphone
