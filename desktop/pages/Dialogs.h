#pragma once
#include <windows.h>

#include <string>

namespace velphone {

class PhoneCore;

// The two modal dialogs, made from the resource templates 301 and 302 and run
// by DialogBoxParamW with the main window as owner.
// Thread: UI only. Each dialog keeps a pointer to its parameters in
// DWLP_USER; the caller owns them and they outlive the modal loop.

inline constexpr int kAdvancedDialogId = 301;
inline constexpr int kContactDialogId = 302;

struct AdvancedDialogParams {
    PhoneCore* core = nullptr;
    bool exitRequested = false;
};

struct ContactDialogParams {
    std::wstring name;
    std::wstring number;
    bool isNew = false;
};

INT_PTR CALLBACK advancedDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
INT_PTR CALLBACK contactDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);

// The folder of the SIP log file: the path without its file name and without
// trailing separators.
std::wstring sipLogFolder(const std::wstring& logPath);

// The notice for a change of the SIP log box; empty when it did not change.
std::string sipLogNotice(bool was, bool now);

} // namespace velphone
