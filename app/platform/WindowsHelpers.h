#pragma once

// Windows only: include from *_win.cpp files and the desktop program.

#include <windows.h>
#include <shlobj.h>

#include <string>

namespace velphone {

// A known folder, created when missing, as UTF-8; empty when Windows cannot
// give it. Thread: any (COM is not needed).
std::string knownFolderPath(const KNOWNFOLDERID& id);

// The text of a window or control. Thread: the window's thread.
std::wstring windowText(HWND window);

} // namespace velphone
