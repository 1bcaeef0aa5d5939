#include "app/platform/DataFolders.h"

#include <cstdlib>

namespace velphone {

namespace {

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

} // namespace

std::string dataFolderPath() {
    std::string base = environment("XDG_DATA_HOME");
    if (base.empty()) {
        const std::string home = environment("HOME");
        if (home.empty()) return {};
        base = home + "/.local/share";
    }
    return base + "/Velmora Phone";
}

std::string recordingsFolderPath() {
    const std::string home = environment("HOME");
    if (home.empty()) return {};
    return home + "/Documents/Velmora Phone/Recordings";
}

} // namespace velphone
