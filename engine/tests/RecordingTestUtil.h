#pragma once

// Scratch folders and WAV read-back for the recording tests.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace qvsoftphone::test {

// A fresh folder under the system's temporary folder, removed with its
// contents when the object goes.
class TempFolder {
public:
    TempFolder() {
        static std::atomic<int> counter{0};
        std::random_device random;
        path_ = std::filesystem::temp_directory_path() /
                ("velmora-rec-" + std::to_string(random()) + "-" + std::to_string(counter++));
        std::filesystem::create_directories(path_);
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

inline std::vector<uint8_t> readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t{b[at + 3]} << 24;
}

// What a reader of the file sees: the header's two sizes and the samples the
// data chunk holds, as far as the file has them.
struct WavContent {
    bool hasHeader = false;
    uint64_t fileSize = 0;
    uint32_t riffSize = 0;
    uint32_t dataBytes = 0;
    std::vector<short> samples;
};

inline WavContent readWav(const std::string& path) {
    const auto bytes = readBytes(path);
    WavContent wav;
    wav.fileSize = bytes.size();
    if (bytes.size() < 44) return wav;
    wav.hasHeader = std::equal(bytes.begin(), bytes.begin() + 4, "RIFF") &&
                    std::equal(bytes.begin() + 36, bytes.begin() + 40, "data");
    wav.riffSize = le32(bytes, 4);
    wav.dataBytes = le32(bytes, 40);
    const size_t end = std::min<size_t>(bytes.size(), 44 + size_t{wav.dataBytes});
    for (size_t i = 44; i + 1 < end; i += 2)
        wav.samples.push_back(static_cast<short>(bytes[i] | bytes[i + 1] << 8));
    return wav;
}

// Polls every 5 ms until the condition holds or the bound passes.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds bound = std::chrono::milliseconds(5000)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

} // namespace qvsoftphone::test
