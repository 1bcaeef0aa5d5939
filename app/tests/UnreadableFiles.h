#pragma once

#include <string>
#include <vector>

namespace velphone::storetest {

// Makes existing files impossible to read for the test while it lives, the
// way a user meets them: on Windows another opener holds them without
// sharing; elsewhere they lose their permissions, and a test running as root
// reads and writes as an ordinary user meanwhile (on the calling thread), so
// the data folder becomes writable for everyone.
// Thread: the test's; one at a time.
class UnreadableFiles {
public:
    explicit UnreadableFiles(std::vector<std::string> paths);
    ~UnreadableFiles();
    UnreadableFiles(const UnreadableFiles&) = delete;
    UnreadableFiles& operator=(const UnreadableFiles&) = delete;

    // True when the files really cannot be read now.
    bool holds() const;
    // Makes them readable again; the destructor does it too.
    void release();

private:
    std::vector<std::string> paths_;
    std::vector<void*> handles_;
    bool held_ = false;
    bool asUser_ = false;
};

} // namespace velphone::storetest
