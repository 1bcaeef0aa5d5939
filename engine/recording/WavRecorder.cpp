#include "engine/recording/WavRecorder.h"

#include "foundation/Logger.h"

#include <algorithm>
#include <chrono>

namespace qvsoftphone {

namespace {

constexpr auto kBatchInterval = std::chrono::milliseconds(250);
// The two sides are paired sample by sample, which keeps them in step only
// while both deliver at one pace. A side that writes again after the other
// went on alone for this long (100 ms) lost that time: a stalled or reopened
// stream does not catch up. The other side's samples of that time are written
// alone, up to its latest block, which is of the moment this one resumed.
constexpr size_t kStallSamples = 800;
// Jitter leaves either side ahead for a moment; a side that stays ahead for a
// whole stretch of this many samples written (250 ms of both) is ahead in
// time: the other is stalled, silent or on a slower clock. That lead is
// written alone, with silence for the side that did not play.
constexpr size_t kLeadWindow = 4000;
// Suffixes tried before a taken name gives up.
constexpr int kMaxSuffix = 1000;

// "call_x.wav" with suffix 2 is "call_x-2.wav"; the extension is what follows
// the last dot of the last path component.
std::string withSuffix(const std::string& path, int suffix) {
    const size_t slash = path.find_last_of("/\\");
    const size_t dot = path.rfind('.');
    const bool hasExtension = dot != std::string::npos && (slash == std::string::npos || dot > slash + 1);
    std::string tag(1, '-');
    tag += std::to_string(suffix);
    if (!hasExtension) return path + tag;
    return path.substr(0, dot) + tag + path.substr(dot);
}

void warn(const std::string& text) {
    auto& log = qvsip::Logger::instance();
    if (log.shouldLog(qvsip::LogLevel::Warn)) log.write(qvsip::LogLevel::Warn, "Softphone", text);
}

short saturate(int value) {
    return static_cast<short>(std::clamp(value, -32768, 32767));
}

} // namespace

WavRecorder::WavRecorder(EndHandler onEnded, uint32_t maxDataBytes)
    : maxDataBytes_(maxDataBytes & ~1u), onEnded_(std::move(onEnded)) {}

std::shared_ptr<WavRecorder> WavRecorder::create(const std::string& path, EndHandler onEnded,
                                                 uint32_t maxDataBytes) {
    if (path.empty()) return nullptr;
    std::shared_ptr<WavRecorder> recorder(new WavRecorder(std::move(onEnded), maxDataBytes));
    std::string error;
    for (int suffix = 1; suffix <= kMaxSuffix && recorder->path_.empty(); ++suffix) {
        const std::string candidate = suffix == 1 ? path : withSuffix(path, suffix);
        switch (recorder->file_.create(candidate, error)) {
        case RecordingFile::Created::Ok: recorder->path_ = candidate; break;
        case RecordingFile::Created::Exists: continue;
        case RecordingFile::Created::Failed: return nullptr;
        }
    }
    if (recorder->path_.empty()) return nullptr;
    if (!recorder->writeHeader(error)) {
        // The file is ours, created just now, and holds nothing.
        recorder->file_.discard();
        return nullptr;
    }
    recorder->writer_ = std::thread([r = recorder.get()] { r->writerLoop(); });
    return recorder;
}

WavRecorder::~WavRecorder() {
    finish();
    // The last owner let go on the writer thread itself, which ends right after.
    if (writer_.joinable()) writer_.detach();
}

void WavRecorder::write(const short* pcm, size_t n, bool local) {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    auto& queue = local ? local_ : remote_;
    auto& other = local ? remote_ : local_;
    size_t& otherAlone = local ? remoteAlone_ : localAlone_;
    if (otherAlone >= kStallSamples && other.size() > n) writeAlone(other, other.size() - n);
    otherAlone = 0;
    (local ? localAlone_ : remoteAlone_) += n;
    queue.insert(queue.end(), pcm, pcm + n);
    mix(false);

    leadLocal_ = std::min(leadLocal_, local_.size());
    leadRemote_ = std::min(leadRemote_, remote_.size());
    leadWritten_ += n;
    if (leadWritten_ >= kLeadWindow) {
        writeAlone(local_, leadLocal_);
        writeAlone(remote_, leadRemote_);
        leadLocal_ = local_.size();
        leadRemote_ = remote_.size();
        leadWritten_ = 0;
    }
}

void WavRecorder::writeAlone(std::deque<short>& queue, size_t count) {
    // Only a side that is ahead has samples queued: nothing of the other
    // side is older than them.
    const auto end = queue.begin() + static_cast<std::ptrdiff_t>(std::min(count, queue.size()));
    mixed_.insert(mixed_.end(), queue.begin(), end);
    queue.erase(queue.begin(), end);
}

void WavRecorder::mix(bool flush) {
    const size_t m = std::min(local_.size(), remote_.size());
    for (size_t i = 0; i < m; ++i) mixed_.push_back(saturate(int{local_[i]} + int{remote_[i]}));
    local_.erase(local_.begin(), local_.begin() + static_cast<std::ptrdiff_t>(m));
    remote_.erase(remote_.begin(), remote_.begin() + static_cast<std::ptrdiff_t>(m));
    if (flush) {
        writeAlone(local_, local_.size());
        writeAlone(remote_, remote_.size());
    }
}

void WavRecorder::finish() {
    bool onWriter = false;
    {
        std::lock_guard lock(mutex_);
        if (!stopped_) {
            stopped_ = true;
            mix(true);
        }
        onWriter = std::this_thread::get_id() == writerId_;
    }
    wake_.notify_all();
    // On the writer thread (the end handler, or the last owner letting go
    // there) the writer ends by itself once this returns.
    if (onWriter) return;
    std::lock_guard finishing(finishMutex_);
    if (writer_.joinable()) writer_.join();
    file_.close();
}

void WavRecorder::discard() {
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        local_.clear();
        remote_.clear();
        mixed_.clear();
    }
    wake_.notify_all();
    std::lock_guard finishing(finishMutex_);
    if (writer_.joinable()) writer_.join();
    file_.discard();
}

bool WavRecorder::stopped() const {
    std::lock_guard lock(mutex_);
    return stopped_;
}

void WavRecorder::writerLoop() {
    // Declared first so that it is released last: the end handler may drop
    // every other owner, and then the recorder is destroyed on this thread.
    std::shared_ptr<WavRecorder> keep;
    std::vector<short> batch;
    std::unique_lock lock(mutex_);
    writerId_ = std::this_thread::get_id();
    for (;;) {
        wake_.wait_until(lock, std::chrono::steady_clock::now() + kBatchInterval, [this] { return stopped_; });
        batch.clear();
        batch.swap(mixed_);
        const bool stop = stopped_;
        lock.unlock();
        if (!batch.empty()) {
            RecordingEnd cause = RecordingEnd::Stopped;
            const std::string ending = writeBatch(batch, cause);
            if (!ending.empty()) {
                syncToDisk();
                if (endOnWriter(ending)) {
                    keep = weak_from_this().lock();
                    if (keep && onEnded_) onEnded_(*this, cause);
                }
                return;
            }
        }
        if (stop) {
            syncToDisk();
            return;
        }
        lock.lock();
    }
}

std::string WavRecorder::writeBatch(const std::vector<short>& batch, RecordingEnd& cause) {
    const uint32_t room = maxDataBytes_ - dataBytes_;
    const bool full = batch.size() * 2 >= room;
    const size_t count = full ? room / 2 : batch.size();
    bytes_.resize(count * 2);
    for (size_t i = 0; i < count; ++i) {
        const auto sample = static_cast<uint16_t>(batch[i]);
        bytes_[2 * i] = static_cast<uint8_t>(sample);
        bytes_[2 * i + 1] = static_cast<uint8_t>(sample >> 8);
    }
    std::string error;
    size_t written = 0;
    if (!file_.writeAt(44 + uint64_t{dataBytes_}, bytes_.data(), bytes_.size(), written, error)) {
        // Keep the whole samples that landed as a valid file and cut off a
        // half sample.
        dataBytes_ += static_cast<uint32_t>(written & ~size_t{1});
        std::string ignored;
        writeHeader(ignored);
        file_.truncate(44 + uint64_t{dataBytes_});
        cause = RecordingEnd::WriteError;
        return "recording stopped, cannot write " + path_ + ": " + error;
    }
    dataBytes_ += static_cast<uint32_t>(bytes_.size());
    if (!writeHeader(error)) {
        cause = RecordingEnd::WriteError;
        return "recording stopped, cannot write " + path_ + ": " + error;
    }
    if (full) {
        cause = RecordingEnd::SizeLimit;
        return "recording stopped at the WAV size limit: " + path_;
    }
    return {};
}

bool WavRecorder::writeHeader(std::string& error) {
    const auto header = wavHeader(dataBytes_);
    size_t written = 0;
    return file_.writeAt(0, header.data(), header.size(), written, error);
}

void WavRecorder::syncToDisk() {
    // The header is final by now: a power cut after "recording finished"
    // must not leave a header that disagrees with the data.
    std::string error;
    if (!file_.sync(error)) warn("recording may not be on the disk, " + path_ + ": " + error);
}

bool WavRecorder::endOnWriter(const std::string& warning) {
    bool byItself = false;
    {
        std::lock_guard lock(mutex_);
        byItself = !stopped_;
        stopped_ = true;
        local_.clear();
        remote_.clear();
        mixed_.clear();
    }
    warn(warning);
    return byItself;
}

} // namespace qvsoftphone
