#include "UnreadableFiles.h"

#include "app/platform/TextConversion.h"

#include <windows.h>
// The 16-bit pointer words of windef.h would rename the variables of the
// sources compiled after this one in its batch.
#undef far
#undef near

namespace velphone::storetest {

UnreadableFiles::UnreadableFiles(std::vector<std::string> paths) : paths_(std::move(paths)) {
    // Opened with no sharing at all, as a backup or sync tool may hold them.
    for (const std::string& path : paths_) {
        const HANDLE handle = CreateFileW(utf8ToWide(path).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                          FILE_ATTRIBUTE_NORMAL, nullptr);
        handles_.push_back(handle == INVALID_HANDLE_VALUE ? nullptr : handle);
    }
    held_ = true;
}

UnreadableFiles::~UnreadableFiles() {
    release();
}

bool UnreadableFiles::holds() const {
    if (!held_) return false;
    for (void* handle : handles_)
        if (!handle) return false;
    return true;
}

void UnreadableFiles::release() {
    if (!held_) return;
    held_ = false;
    for (void* handle : handles_)
        if (handle) CloseHandle(handle);
    handles_.clear();
}

} // namespace velphone::storetest
