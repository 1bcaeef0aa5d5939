#include "app/platform/DataFolders.h"

#include "app/platform/WindowsHelpers.h"

namespace velphone {

std::string dataFolderPath() {
    const std::string base = knownFolderPath(FOLDERID_RoamingAppData);
    if (base.empty()) return {};
    return base + "\\Velmora Phone";
}

std::string recordingsFolderPath() {
    const std::string base = knownFolderPath(FOLDERID_Documents);
    if (base.empty()) return {};
    return base + "\\Velmora Phone\\Recordings";
}

} // namespace velphone
