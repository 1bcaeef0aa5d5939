#pragma once

#include <string>

namespace velphone {

// The display form of a SIP address: the user part of the URI inside <...>
// (or of the whole text), without "sip:"/"sips:", host and parameters; the
// address unchanged when that leaves nothing.
// "\"Bob\" <sip:200@host;transport=udp>" -> "200", "sips:+123@host" -> "+123".
std::string sipUserPart(const std::string& address);

} // namespace velphone
