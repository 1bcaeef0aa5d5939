#pragma once

#include <functional>
#include <string>
#include <vector>

namespace velphone::storetest {

// Why a save of a data file fails for a while, as a person meets it.
enum class SaveFault {
    FullDisk,       // no byte fits on the disk
    MoveRefused,    // the file is held, so the new one cannot replace it
    ReadOnlyFolder, // nothing can be created in the folder
};

inline const char* saveFaultName(SaveFault fault) {
    switch (fault) {
    case SaveFault::FullDisk: return "a full disk";
    case SaveFault::MoveRefused: return "a replacing move refused";
    case SaveFault::ReadOnlyFolder: return "a read-only folder";
    }
    return "";
}

// The faults this system lets a test cause: all three on Linux (as root);
// on Windows a held file.
std::vector<SaveFault> causableSaveFaults();

// Runs the body where the faults can be caused: on Linux on a thread of its
// own in a private mount namespace, whose mounts go with it; on Windows on
// the calling thread. False, without running the body, when that is not
// possible here.
bool runWhereSavesCanFail(const std::function<void()>& body);

// Makes saves of one file in a folder fail while the fault is caused.
// Thread: the body of runWhereSavesCanFail; one at a time.
class FaultyFolder {
public:
    // A full disk makes the folder a small file system of its own first, so
    // make this before anything is written into the folder.
    FaultyFolder(SaveFault fault, std::string folder);
    ~FaultyFolder();
    FaultyFolder(const FaultyFolder&) = delete;
    FaultyFolder& operator=(const FaultyFolder&) = delete;

    // True when the folder was prepared for the fault.
    bool ready() const { return ready_; }
    // From now on saves of the named file fail; false when that could not be
    // done.
    bool cause(const std::string& name);
    // The cause goes away; the destructor does it too.
    void remove();

private:
    SaveFault fault_;
    std::string folder_;
    std::string held_;
    bool ready_ = false;
    bool caused_ = false;
    [[maybe_unused]] void* handle_ = nullptr; // the held file on Windows
};

} // namespace velphone::storetest
