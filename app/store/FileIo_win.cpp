/*
 * Carries out the file operations through the wide-character Windows API, with UTF-8 paths
 * converted just before they reach the system. Reading collects blocks until the end of the file.
 * Replacing fills a temporary file beside the target, flushes and closes it, and only then moves
 * it over the target, so the old contents keep their name until the new ones are complete.
 */
#include "app/store/FileIo.h"

#include "app/platform/TextConversion.h"

#include <windows.h>

#include <filesystem>
#include <system_error>

namespace velphone {

namespace {

// Closes the handle when the scope ends unless it was closed and checked.
struct FileHandle {
    HANDLE handle = INVALID_HANDLE_VALUE;
    ~FileHandle() {
        if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    }
    bool close() {
        const bool ok = CloseHandle(handle) != 0;
        // Reset so that the destructor does not close the same handle again.
        handle = INVALID_HANDLE_VALUE;
        return ok;
    }
};

bool writeAll(HANDLE file, std::string_view bytes) {
    while (!bytes.empty()) {
        // WriteFile takes a 32-bit count, so large data goes out in pieces of at most 1 GiB: 2.5
        // GiB takes writes of 1, 1 and 0.5 GiB. Empty data skips the loop and counts as written.
        const DWORD chunk = bytes.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(bytes.size());
        DWORD written = 0;
        if (!WriteFile(file, bytes.data(), chunk, &written, nullptr) || written == 0) return false;
        bytes.remove_prefix(written);
    }
    return true;
}

} // namespace

std::string joinPath(const std::string& folder, const std::string& name) {
    if (folder.empty() || folder.back() == '\\' || folder.back() == '/') return folder + name;
    return folder + "\\" + name;
}

bool createFolders(const std::string& path) {
    const std::filesystem::path wide(utf8ToWide(path));
    std::error_code ec;
    std::filesystem::create_directories(wide, ec);
    return std::filesystem::is_directory(wide, ec);
}

ReadResult readFile(const std::string& path, std::string& bytes) {
    bytes.clear();
    // Sharing all three ways lets others write, rename or delete the file while it is read here.
    FileHandle file{CreateFileW(utf8ToWide(path).c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr)};
    if (file.handle == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? ReadResult::Missing
                                                                                : ReadResult::Unreadable;
    }
    char buffer[65536];
    for (;;) {
        DWORD read = 0;
        if (!ReadFile(file.handle, buffer, sizeof buffer, &read, nullptr)) {
            bytes.clear();
            return ReadResult::Unreadable;
        }
        // A successful read of zero bytes marks the end of the file.
        if (read == 0) break;
        bytes.append(buffer, read);
    }
    return ReadResult::Read;
}

bool replaceFileBytes(const std::string& path, std::string_view bytes) {
    const std::wstring target = utf8ToWide(path);
    const std::wstring temporary = target + L".tmp";
    FileHandle file{CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr)};
    if (file.handle == INVALID_HANDLE_VALUE) return false;
    // The data must be on the disk before the name points at it, or a crash
    // right after the move leaves an empty file where the old one was.
    bool ok = writeAll(file.handle, bytes) && FlushFileBuffers(file.handle) != 0;
    // The close stands first so that it runs even after a failed write. The handle was opened
    // without sharing, so neither the move nor the delete below could work while it is open.
    ok = file.close() && ok;
    if (ok) {
        ok = MoveFileExW(temporary.c_str(), target.c_str(),
                         MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH) != 0;
    }
    if (!ok) DeleteFileW(temporary.c_str());
    return ok;
}

std::optional<uint64_t> fileSize(const std::string& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(utf8ToWide(path).c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return std::nullopt;
    // The size comes in two 32-bit halves: high 1 and low 5 make 4294967301.
    return (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

bool moveReplacing(const std::string& from, const std::string& to) {
    return MoveFileExW(utf8ToWide(from).c_str(), utf8ToWide(to).c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED) != 0;
}

} // namespace velphone
