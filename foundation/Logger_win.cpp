#include "foundation/Logger.h"

namespace qvsip::detail {

std::tm localTime(std::time_t t) {
    std::tm out{};
    ::localtime_s(&out, &t);
    return out;
}

std::filesystem::path widePath(const std::wstring& path) { return std::filesystem::path(path); }

} // namespace qvsip::detail
