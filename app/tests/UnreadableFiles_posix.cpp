#include "UnreadableFiles.h"

#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velphone::storetest {

namespace {

constexpr uid_t kNobody = 65534;

std::string folderOf(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

} // namespace

UnreadableFiles::UnreadableFiles(std::vector<std::string> paths) : paths_(std::move(paths)) {
    for (const std::string& path : paths_) ::chmod(path.c_str(), 0);
    if (::geteuid() == 0 && !paths_.empty()) {
        // Root reads anything; the file-system identity of this thread alone
        // drops to an ordinary user, who may still replace files in the folder.
        ::chmod(folderOf(paths_.front()).c_str(), 0777);
        ::setfsuid(kNobody);
        asUser_ = ::setfsuid(static_cast<uid_t>(-1)) == kNobody;
    }
    held_ = true;
}

UnreadableFiles::~UnreadableFiles() {
    release();
}

bool UnreadableFiles::holds() const {
    for (const std::string& path : paths_) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            ::close(fd);
            return false;
        }
    }
    return held_;
}

void UnreadableFiles::release() {
    if (!held_) return;
    held_ = false;
    if (asUser_) ::setfsuid(0);
    for (const std::string& path : paths_) ::chmod(path.c_str(), 0644);
    if (asUser_) ::chmod(folderOf(paths_.front()).c_str(), 0755);
    asUser_ = false;
}

} // namespace velphone::storetest
