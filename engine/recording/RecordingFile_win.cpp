#include "engine/recording/RecordingFile.h"

#include <windows.h>

#include <system_error>

namespace qvsoftphone {

namespace {

std::string reason(DWORD code) {
    return std::error_code(static_cast<int>(code), std::system_category()).message();
}

std::wstring widen(const std::string& text) {
    if (text.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                                      nullptr, 0);
    if (n <= 0) return {};
    std::wstring wide(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), wide.data(), n);
    return wide;
}

HANDLE native(intptr_t handle) {
    return reinterpret_cast<HANDLE>(handle);
}

} // namespace

RecordingFile::~RecordingFile() {
    close();
}

RecordingFile::Created RecordingFile::create(const std::string& path, std::string& error) {
    close();
    const std::wstring wide = widen(path);
    if (wide.empty()) {
        error = reason(ERROR_INVALID_NAME);
        return Created::Failed;
    }
    // Readers (players, copies) may open it meanwhile; nobody may write,
    // rename or delete it under the recorder.
    const HANDLE file = CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) return Created::Exists;
        error = reason(code);
        return Created::Failed;
    }
    handle_ = reinterpret_cast<intptr_t>(file);
    path_ = path;
    return Created::Ok;
}

bool RecordingFile::writeAt(uint64_t offset, const void* data, size_t n, size_t& written, std::string& error) {
    written = 0;
    if (handle_ == -1) {
        error = reason(ERROR_INVALID_HANDLE);
        return false;
    }
    const auto* bytes = static_cast<const char*>(data);
    while (n > 0) {
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(offset);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        const DWORD chunk = n > 0x40000000u ? 0x40000000u : static_cast<DWORD>(n);
        DWORD done = 0;
        if (!WriteFile(native(handle_), bytes, chunk, &done, &at)) {
            error = reason(GetLastError());
            return false;
        }
        if (done == 0) {
            error = reason(ERROR_DISK_FULL);
            return false;
        }
        bytes += done;
        n -= done;
        offset += done;
        written += done;
    }
    return true;
}

bool RecordingFile::sync(std::string& error) {
    if (handle_ == -1) {
        error = reason(ERROR_INVALID_HANDLE);
        return false;
    }
    if (FlushFileBuffers(native(handle_))) return true;
    error = reason(GetLastError());
    return false;
}

void RecordingFile::truncate(uint64_t size) {
    if (handle_ == -1) return;
    LARGE_INTEGER to;
    to.QuadPart = static_cast<LONGLONG>(size);
    if (SetFilePointerEx(native(handle_), to, nullptr, FILE_BEGIN)) SetEndOfFile(native(handle_));
}

void RecordingFile::close() {
    if (handle_ != -1) CloseHandle(native(handle_));
    handle_ = -1;
}

void RecordingFile::discard() {
    if (handle_ == -1) return;
    close();
    DeleteFileW(widen(path_).c_str());
}

bool RecordingFile::isOpen() const {
    return handle_ != -1;
}

} // namespace qvsoftphone
