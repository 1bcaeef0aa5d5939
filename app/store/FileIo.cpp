/*
 * Folds the missing and the unreadable outcome of readFile into one empty optional.
 */
#include "app/store/FileIo.h"

namespace velphone {

std::optional<std::string> readFileBytes(const std::string& path) {
    std::string bytes;
    if (readFile(path, bytes) != ReadResult::Read) return std::nullopt;
    return bytes;
}

} // namespace velphone
