#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The few file operations of the data files and the SIP log, with UTF-8 paths
// that reach Windows through its wide-character API.
// Thread: any.

namespace velphone {

// Windows joins with a backslash, the native build with a slash.
std::string joinPath(const std::string& folder, const std::string& name);

// Creates the folder and its missing parents; true when it exists afterwards.
bool createFolders(const std::string& path);

enum class ReadResult {
    Read,
    Missing,    // no file of that name
    Unreadable, // it exists but could not be opened or read
};

// The whole file into bytes (emptied first).
ReadResult readFile(const std::string& path, std::string& bytes);

// The whole file; empty when it is missing or cannot be read.
std::optional<std::string> readFileBytes(const std::string& path);

// Writes the bytes into path + ".tmp", flushes them to the disk, and moves the
// ".tmp" file over path (the folder entry made durable too where the system
// allows). False on any failure, with path untouched.
bool replaceFileBytes(const std::string& path, std::string_view bytes);

// The size of a file; empty when it cannot be read.
std::optional<uint64_t> fileSize(const std::string& path);

// Renames from over to, replacing an existing to; false on failure.
bool moveReplacing(const std::string& from, const std::string& to);

} // namespace velphone
