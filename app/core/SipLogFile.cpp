#include "app/core/SipLog.h"

#include "app/store/FileIo.h"
#include "engine/flat/Softphone.h"
#include "foundation/Logger.h"

#include <algorithm>

namespace velphone {

namespace {

// What a line costs in the file beyond its component and message: time stamp,
// level, the widest thread id, brackets and a CR LF. Erring high only brings
// the next look at the real size closer.
constexpr uint64_t kLineOverhead = 50;

} // namespace

// A move that failed (another program holds the old log) is tried again only
// after this much more: logging goes on into the large file meanwhile, and a
// close and reopen on every line would cost more than the log is worth.
constexpr uint64_t kRetryGrowth = 64 * 1024;

struct SipLogFile::Watch {
    std::mutex mutex;
    std::string path;
    std::string previous;
    bool open = true;          // guarded by mutex
    uint64_t estimate = 0;     // bytes believed to be in the file; guarded by mutex
    uint64_t rotateAbove = kLimit; // guarded by mutex

    // With mutex held: a file past the limit is closed, moved aside and begun
    // anew. Lines logged meanwhile miss the file, as with any reopening.
    void rotateLocked() {
        const std::optional<uint64_t> size = fileSize(path);
        estimate = size.value_or(0);
        if (!size || *size <= kLimit) return;
        softphoneSetLogFile("");
        const bool moved = moveReplacing(path, previous);
        if (softphoneSetLogFile(path.c_str()) != 1) open = false;
        estimate = fileSize(path).value_or(0);
        rotateAbove = moved ? kLimit : estimate + kRetryGrowth;
    }

    // Every logged line, on the thread that logged it, after the logger wrote
    // it and released its own lock.
    void onLine(const std::string& component, const std::string& message) {
        // Windows writes the file in text mode: every LF becomes CR LF.
        const auto lineFeeds = static_cast<uint64_t>(std::count(message.begin(), message.end(), '\n'));
        std::lock_guard lock(mutex);
        if (!open) return;
        estimate += kLineOverhead + component.size() + message.size() + lineFeeds;
        if (estimate <= rotateAbove) return;
        rotateLocked();
    }
};

SipLogFile::SipLogFile(std::string dataFolder) : dataFolder_(std::move(dataFolder)) {}

SipLogFile::~SipLogFile() {
    close();
}

std::string SipLogFile::path() const {
    return joinPath(joinPath(dataFolder_, "Logs"), "sip-log.txt");
}

std::string SipLogFile::previousPath() const {
    return joinPath(joinPath(dataFolder_, "Logs"), "sip-log.1.txt");
}

bool SipLogFile::rotate() {
    const std::optional<uint64_t> size = fileSize(path());
    if (!size || *size <= kLimit) return true;
    return moveReplacing(path(), previousPath());
}

bool SipLogFile::open() {
    // An open file cannot be moved aside on Windows: close it first.
    close();
    // Without a data folder the log would land in the current folder.
    if (dataFolder_.empty()) return false;
    rotate();
    const std::string file = path();
    if (softphoneSetLogFile(file.c_str()) != 1) return false;
    auto watch = std::make_shared<Watch>();
    watch->path = file;
    watch->previous = previousPath();
    watch->estimate = fileSize(file).value_or(0);
    watch_ = watch;
    qvsip::Logger::instance().setCallback(
        [watch](qvsip::LogLevel, const std::string& component, const std::string& message) {
            watch->onLine(component, message);
        });
    return true;
}

void SipLogFile::close() {
    if (watch_) {
        qvsip::Logger::instance().setCallback({});
        // A line that took the callback before it was removed may still be
        // rotating: wait for it, and make any later one do nothing.
        std::lock_guard lock(watch_->mutex);
        watch_->open = false;
    }
    watch_.reset();
    softphoneSetLogFile("");
}

void SipLogFile::check() {
    if (!watch_) return;
    std::lock_guard lock(watch_->mutex);
    if (watch_->open) watch_->rotateLocked();
}

bool SipLogFile::isOpen() const {
    return watch_ != nullptr;
}

} // namespace velphone
