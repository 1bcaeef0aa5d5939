#include "foundation/SocketStartup.h"

#include <winsock2.h>
#include <windows.h>

#include <cstdlib>

namespace qvsip {
namespace {

BOOL CALLBACK startWinsock(PINIT_ONCE, PVOID, PVOID*) {
    // The result is not examined: when the start fails, every later socket
    // call fails and reports through its own result.
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    return TRUE;
}

}  // namespace

void ensureWinsock() {
    static INIT_ONCE once = INIT_ONCE_STATIC_INIT;
    if (!InitOnceExecuteOnce(&once, startWinsock, nullptr, nullptr)) std::abort();
}

}  // namespace qvsip
