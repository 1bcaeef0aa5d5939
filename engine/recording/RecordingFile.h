#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qvsoftphone {

// One recording file, written by offset through the system's own file calls:
// every write reaches the system at once (no buffer of our own), and creation
// never replaces a file that exists. Others may read the file while it is
// open; on Windows nobody may delete or write it meanwhile.
// Thread: one at a time (the recorder's writer).
// Owner: the recorder. Destroying it closes the file.
class RecordingFile {
public:
    enum class Created { Ok, Exists, Failed };

    RecordingFile() = default;
    ~RecordingFile();
    RecordingFile(const RecordingFile&) = delete;
    RecordingFile& operator=(const RecordingFile&) = delete;

    // Creates the file at the UTF-8 path exclusively; Exists when the name is
    // taken, Failed (with the system's reason in error) otherwise.
    Created create(const std::string& path, std::string& error);
    // Writes all n bytes at offset; false with the system's reason in error,
    // and then written tells how many of them did land.
    bool writeAt(uint64_t offset, const void* data, size_t n, size_t& written, std::string& error);
    // Makes what was written durable (on the disk, not only in the system's
    // cache); false with the system's reason in error.
    bool sync(std::string& error);
    // Cuts the file to size; best effort.
    void truncate(uint64_t size);
    void close();
    // Closes and deletes the file this object created; best effort.
    void discard();
    bool isOpen() const;

private:
    intptr_t handle_ = -1;
    std::string path_;  // of the file created
};

} // namespace qvsoftphone
