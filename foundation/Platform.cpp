#include "foundation/Platform.h"

#include <cstdio>

namespace qvsip {

const char* stackVersion() { return "5.0.0"; }

std::string hexString(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", static_cast<unsigned>(value));
    return text;
}

}  // namespace qvsip
