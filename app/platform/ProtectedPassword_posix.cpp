#include "app/platform/ProtectedPassword.h"

namespace velphone {

// No data protection here: protecting always fails, so the password is never
// stored in the clear by these hooks; tests install hooks of their own.
std::string dpapiProtect(const std::string&) {
    return {};
}

std::string dpapiUnprotect(const std::string& stored) {
    if (!stored.starts_with(kProtectedPrefix)) return stored;
    return {};
}

} // namespace velphone
