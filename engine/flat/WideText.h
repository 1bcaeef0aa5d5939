#pragma once

#include <string>
#include <string_view>

namespace qvsoftphone {

// UTF-8 text as the platform's wide text (UTF-16 on Windows, UTF-32 on
// POSIX), the form Logger::openFile takes its path in. Ill-formed UTF-8
// (stray continuation bytes, overlong forms, surrogates, values above
// U+10FFFF, cut sequences) becomes U+FFFD, one for each maximal ill-formed
// part, as the Unicode standard recommends.
std::wstring utf8ToWide(std::string_view text);

} // namespace qvsoftphone
