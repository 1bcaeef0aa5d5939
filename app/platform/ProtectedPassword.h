#pragma once

#include <string>

namespace velphone {

// The account password as stored in "account.txt": "dpapi:" and the base64 of
// the blob the data protection API made for the current Windows user.
// Thread: any.

inline constexpr char kProtectedPrefix[] = "dpapi:";

// The protect hook of PhoneStore. Empty when the text cannot be protected, so
// that the caller never stores the password in the clear (the native build has
// no protection and always answers empty).
std::string dpapiProtect(const std::string& text);

// The unprotect hook of PhoneStore. A value without the exact prefix comes back
// unchanged; a prefixed value that cannot be decoded or opened (another user,
// another machine, a damaged file) gives an empty text.
std::string dpapiUnprotect(const std::string& stored);

} // namespace velphone
