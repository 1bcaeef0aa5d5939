#pragma once

#include "app/platform/TextConversion.h"
#include "app/store/FileIo.h"

#include <filesystem>
#include <random>
#include <string>
#include <system_error>

namespace velphone::storetest {

// A fresh folder under the system's temporary folder, removed with its
// contents at the end of the test. The leaf may hold any UTF-8 letters.
class StoreFolder {
public:
    explicit StoreFolder(const std::string& leaf = "store") {
        std::random_device random;
        const std::string name = "velmora-" + leaf + "-" + std::to_string(random()) + std::to_string(random());
        path_ = std::filesystem::temp_directory_path() / std::filesystem::path(utf8ToWide(name));
        std::filesystem::create_directories(path_);
        utf8_ = wideToUtf8(path_.wstring());
    }
    ~StoreFolder() {
        std::error_code ignored;
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ignored);
        std::filesystem::remove_all(path_, ignored);
    }
    StoreFolder(const StoreFolder&) = delete;
    StoreFolder& operator=(const StoreFolder&) = delete;

    const std::string& utf8() const { return utf8_; }
    const std::filesystem::path& path() const { return path_; }
    std::string file(const std::string& name) const { return joinPath(utf8_, name); }

    std::string read(const std::string& name) const { return readFileBytes(file(name)).value_or("<missing>"); }
    bool write(const std::string& name, const std::string& bytes) const {
        return replaceFileBytes(file(name), bytes);
    }
    bool exists(const std::string& name) const {
        std::error_code ec;
        return std::filesystem::exists(path_ / std::filesystem::path(utf8ToWide(name)), ec);
    }

private:
    std::filesystem::path path_;
    std::string utf8_;
};

} // namespace velphone::storetest
