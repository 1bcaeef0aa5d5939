#include "media/CodecRegistry.h"

#include "foundation/TextUtil.h"
#include "media/G711Codec.h"

#include <algorithm>

namespace qvsip {

CodecRegistry& CodecRegistry::instance() {
    static CodecRegistry registry;
    return registry;
}

CodecRegistry::CodecRegistry() {
    entries_.push_back({pcmuCodecInfo(), [] { return std::make_unique<G711Codec>(true); }});
    entries_.push_back({pcmaCodecInfo(), [] { return std::make_unique<G711Codec>(false); }});
}

std::vector<CodecRegistry::Entry>::iterator CodecRegistry::findEntry(const std::string& name) {
    return std::find_if(entries_.begin(), entries_.end(),
                        [&](const Entry& e) { return iequals(e.info.name, name); });
}

void CodecRegistry::registerCodec(const AudioCodecInfo& info, Factory factory) {
    std::lock_guard lock(mutex_);
    auto it = findEntry(info.name);
    if (it != entries_.end()) {
        it->info = info;
        it->factory = std::move(factory);
    } else {
        entries_.push_back({info, std::move(factory)});
    }
}

std::unique_ptr<AudioCodec> CodecRegistry::create(const std::string& name) {
    Factory factory;
    {
        std::lock_guard lock(mutex_);
        auto it = findEntry(name);
        if (it == entries_.end()) return nullptr;
        factory = it->factory;
    }
    return factory ? factory() : nullptr;
}

std::optional<AudioCodecInfo> CodecRegistry::find(const std::string& name) {
    std::lock_guard lock(mutex_);
    auto it = findEntry(name);
    if (it == entries_.end()) return std::nullopt;
    return it->info;
}

bool CodecRegistry::has(const std::string& name) { return find(name).has_value(); }

std::vector<AudioCodecInfo> CodecRegistry::list() {
    std::lock_guard lock(mutex_);
    std::vector<AudioCodecInfo> infos;
    infos.reserve(entries_.size());
    for (const auto& e : entries_) infos.push_back(e.info);
    return infos;
}

void CodecRegistry::remove(const std::string& name) {
    std::lock_guard lock(mutex_);
    auto it = findEntry(name);
    if (it != entries_.end()) entries_.erase(it);
}

} // namespace qvsip
