#include "SaveFaults.h"

#include <cerrno>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

namespace velphone::storetest {

namespace {

constexpr char kFiller[] = "filler";

std::string inFolder(const std::string& folder, const std::string& name) {
    return folder + "/" + name;
}

// Writes until the file system has no page left.
bool fillUp(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const std::string chunk(4096, 'x');
    for (int i = 0; i < 100000; ++i) {
        const ssize_t n = ::write(fd, chunk.data(), chunk.size());
        if (n < 0 && errno == ENOSPC) {
            ::close(fd);
            return true;
        }
        if (n <= 0 && errno != EINTR) break;
    }
    ::close(fd);
    return false;
}

} // namespace

std::vector<SaveFault> causableSaveFaults() {
    return {SaveFault::FullDisk, SaveFault::MoveRefused, SaveFault::ReadOnlyFolder};
}

bool runWhereSavesCanFail(const std::function<void()>& body) {
    bool ran = false;
    // The namespace belongs to this thread (and the threads it starts); the
    // mounts made in it are seen nowhere else and end with it.
    std::thread isolated([&] {
        if (::unshare(CLONE_NEWNS) != 0) return;
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return;
        ran = true;
        body();
    });
    isolated.join();
    return ran;
}

FaultyFolder::FaultyFolder(SaveFault fault, std::string folder) : fault_(fault), folder_(std::move(folder)) {
    if (fault_ == SaveFault::FullDisk) {
        ready_ = ::mount("tmpfs", folder_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=256k") == 0;
    } else {
        ready_ = true;
    }
}

FaultyFolder::~FaultyFolder() {
    remove();
    if (fault_ == SaveFault::FullDisk && ready_) ::umount2(folder_.c_str(), MNT_DETACH);
}

bool FaultyFolder::cause(const std::string& name) {
    if (!ready_ || caused_) return false;
    switch (fault_) {
    case SaveFault::FullDisk:
        caused_ = fillUp(inFolder(folder_, kFiller));
        break;
    case SaveFault::MoveRefused:
        // A file that is a mount point cannot be renamed over (EBUSY), as a
        // held file cannot be replaced on Windows; it still reads.
        held_ = inFolder(folder_, name);
        caused_ = ::mount(held_.c_str(), held_.c_str(), nullptr, MS_BIND, nullptr) == 0;
        break;
    case SaveFault::ReadOnlyFolder:
        held_ = folder_;
        caused_ = ::mount(held_.c_str(), held_.c_str(), nullptr, MS_BIND, nullptr) == 0;
        if (caused_ &&
            ::mount(nullptr, held_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
            ::umount2(held_.c_str(), MNT_DETACH);
            caused_ = false;
        }
        break;
    }
    return caused_;
}

void FaultyFolder::remove() {
    if (!caused_) return;
    caused_ = false;
    if (fault_ == SaveFault::FullDisk) {
        ::unlink(inFolder(folder_, kFiller).c_str());
    } else {
        ::umount2(held_.c_str(), MNT_DETACH);
    }
}

} // namespace velphone::storetest
