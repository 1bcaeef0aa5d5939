#pragma once

#include <string>

namespace velphone {

// The two folders of the phone, UTF-8. Neither creates its last component.
// Both are empty when the user's known folder cannot be found: the caller
// must then refuse to go on rather than write into the root of a drive.
// On Windows: the roaming application data and the documents folder. The
// native build, which exists for tests, takes $XDG_DATA_HOME (else
// $HOME/.local/share) and $HOME/Documents, so a test names the folder through
// its environment.
// Thread: any.

// Known folder + "Velmora Phone".
std::string dataFolderPath();
// Documents + "Velmora Phone" + "Recordings".
std::string recordingsFolderPath();

// What the host tells the user when dataFolderPath() is empty.
inline constexpr char kNoDataFolderMessage[] =
    "Cannot find the application data folder of this user, so the phone cannot keep its settings.";

} // namespace velphone
