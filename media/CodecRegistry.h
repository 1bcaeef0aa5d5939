#pragma once

#include "media/AudioCodec.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qvsip {

// The process-wide table of codec descriptions and factories, looked up by
// encoding name without regard to case.
// Thread: any; every operation holds the registry mutex, except that create
// calls the factory after releasing it, so a factory may use the registry.
// Owner: itself; built on first use, destroyed at process exit.
class CodecRegistry {
public:
    using Factory = std::function<std::unique_ptr<AudioCodec>()>;

    static CodecRegistry& instance();

    CodecRegistry(const CodecRegistry&) = delete;
    CodecRegistry& operator=(const CodecRegistry&) = delete;

    // Replaces the entry of the same name in place, or appends a new one.
    void registerCodec(const AudioCodecInfo& info, Factory factory);
    // A new, independent codec; null when no entry has that name.
    std::unique_ptr<AudioCodec> create(const std::string& name);
    std::optional<AudioCodecInfo> find(const std::string& name);
    bool has(const std::string& name);
    std::vector<AudioCodecInfo> list();
    void remove(const std::string& name);

private:
    struct Entry {
        AudioCodecInfo info;
        Factory factory;
    };

    CodecRegistry();
    std::vector<Entry>::iterator findEntry(const std::string& name);

    std::mutex mutex_;
    std::vector<Entry> entries_;
};

} // namespace qvsip
