#pragma once
// One copy of the program per logon: a named mutex held while a copy runs.
#include <windows.h>

namespace velphone {

// What a starting copy is to do.
struct InstanceClaim {
    bool run = false;         // false: another copy runs and was asked to show itself, or never let go
    HANDLE mutex = nullptr;   // held while this copy runs; may be null when the mutex could not be made
};

// Takes the instance mutex. When another copy holds it, that copy's window
// (of windowClass) gets showMessage; while it has no window (starting up, or
// exiting after its window went) this copy waits up to waitMs for the mutex,
// so that starting again while the first copy is still exiting starts it.
// Thread: the starting thread, which then owns the mutex until it closes it.
InstanceClaim claimSingleInstance(const wchar_t* mutexName, const wchar_t* windowClass, UINT showMessage,
                                  DWORD waitMs);

} // namespace velphone
