#pragma once

// Commands of the machine that runs Wine, for tests that change the sound
// server under a running Windows process. Wine starts Unix programs from
// CreateProcess; outside Wine these do nothing and say so.

#include <windows.h>

#include <chrono>
#include <string>

namespace qvsoftphone::test {

inline bool underWine() {
    const auto ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

// Starts a command of the host and returns at once, without waiting; false
// outside Wine.
inline bool runOnHost(std::wstring command) {
    if (!underWine()) return false;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
        return false;
    // A Unix program gets no Windows process: Wine gives back no process
    // handle and a thread handle that is not one. Closing that value closed
    // a handle of ours (an audio thread's wait event, which then let its
    // sleeps return at once).
    if (process.hProcess) {
        CloseHandle(process.hProcess);
        CloseHandle(process.hThread);
    }
    return true;
}

// Like runOnHost, but returns once the command has finished (bounded): the
// shell leaves a mark in the host's /tmp, seen through Wine's drive mapping.
inline bool runOnHostAndWait(const std::wstring& command,
                             std::chrono::milliseconds bound = std::chrono::seconds(20)) {
    using ToDos = wchar_t*(__cdecl*)(const char*);
    const auto toDos = reinterpret_cast<ToDos>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_dos_file_name")));
    if (!toDos) return false;
    const std::string mark = "/tmp/velmora-host-done-" + std::to_string(GetCurrentProcessId()) + "-" +
                             std::to_string(GetTickCount64());
    wchar_t* dosMark = toDos(mark.c_str());
    if (!dosMark) return false;
    const std::wstring markPath = dosMark;
    HeapFree(GetProcessHeap(), 0, dosMark);
    if (!runOnHost(L"/bin/sh -c \"" + command + L"; touch " + std::wstring(mark.begin(), mark.end()) + L"\""))
        return false;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (GetFileAttributesW(markPath.c_str()) == INVALID_FILE_ATTRIBUTES) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        Sleep(20);
    }
    DeleteFileW(markPath.c_str());
    return true;
}

} // namespace qvsoftphone::test
