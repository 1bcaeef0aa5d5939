#include "SaveFaults.h"

#include "app/platform/TextConversion.h"
#include "app/store/FileIo.h"

#include <windows.h>
// The 16-bit pointer words of windef.h would rename the variables of the
// sources compiled after this one in its batch.
#undef far
#undef near

namespace velphone::storetest {

std::vector<SaveFault> causableSaveFaults() {
    return {SaveFault::MoveRefused};
}

bool runWhereSavesCanFail(const std::function<void()>& body) {
    body();
    return true;
}

FaultyFolder::FaultyFolder(SaveFault fault, std::string folder) : fault_(fault), folder_(std::move(folder)) {
    ready_ = fault_ == SaveFault::MoveRefused;
}

FaultyFolder::~FaultyFolder() {
    remove();
}

bool FaultyFolder::cause(const std::string& name) {
    if (!ready_ || caused_) return false;
    // Held the way a backup or virus scanner holds it: others may read it,
    // but nobody may delete or replace it.
    const HANDLE handle = CreateFileW(utf8ToWide(joinPath(folder_, name)).c_str(), GENERIC_READ, FILE_SHARE_READ,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return false;
    handle_ = handle;
    caused_ = true;
    return true;
}

void FaultyFolder::remove() {
    if (!caused_) return;
    caused_ = false;
    CloseHandle(handle_);
    handle_ = nullptr;
}

} // namespace velphone::storetest
