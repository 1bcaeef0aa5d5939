#pragma once

#include <string>

namespace velphone {

// The core's texts are UTF-8; Windows takes UTF-16 (the native build's wide
// text is UTF-32). Ill-formed input becomes replacement characters. An empty
// input gives an empty output without asking the system.
// Thread: any.
std::string wideToUtf8(const std::wstring& text);
std::wstring utf8ToWide(const std::string& text);

} // namespace velphone
