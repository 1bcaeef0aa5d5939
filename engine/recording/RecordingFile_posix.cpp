#include "engine/recording/RecordingFile.h"

#include <cerrno>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

namespace qvsoftphone {

namespace {

std::string reason(int code) {
    return std::error_code(code, std::generic_category()).message();
}

} // namespace

RecordingFile::~RecordingFile() {
    close();
}

RecordingFile::Created RecordingFile::create(const std::string& path, std::string& error) {
    close();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        if (errno == EEXIST) return Created::Exists;
        error = reason(errno);
        return Created::Failed;
    }
    handle_ = fd;
    path_ = path;
    return Created::Ok;
}

bool RecordingFile::writeAt(uint64_t offset, const void* data, size_t n, size_t& written, std::string& error) {
    written = 0;
    if (handle_ < 0) {
        error = reason(EBADF);
        return false;
    }
    const auto* bytes = static_cast<const char*>(data);
    while (n > 0) {
        const ssize_t done = ::pwrite(static_cast<int>(handle_), bytes, n, static_cast<off_t>(offset));
        if (done < 0) {
            if (errno == EINTR) continue;
            error = reason(errno);
            return false;
        }
        if (done == 0) {
            error = reason(ENOSPC);
            return false;
        }
        bytes += done;
        n -= static_cast<size_t>(done);
        offset += static_cast<uint64_t>(done);
        written += static_cast<size_t>(done);
    }
    return true;
}

bool RecordingFile::sync(std::string& error) {
    if (handle_ < 0) {
        error = reason(EBADF);
        return false;
    }
    if (::fsync(static_cast<int>(handle_)) == 0) return true;
    error = reason(errno);
    return false;
}

void RecordingFile::truncate(uint64_t size) {
    if (handle_ >= 0) (void)::ftruncate(static_cast<int>(handle_), static_cast<off_t>(size));
}

void RecordingFile::close() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    handle_ = -1;
}

void RecordingFile::discard() {
    if (handle_ < 0) return;
    close();
    ::unlink(path_.c_str());
}

bool RecordingFile::isOpen() const {
    return handle_ >= 0;
}

} // namespace qvsoftphone
