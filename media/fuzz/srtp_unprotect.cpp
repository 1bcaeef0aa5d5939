// Received SRTP and SRTCP from the network: any bytes are refused or
// unprotected without touching memory they do not own.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "media/SrtpSession.h"

using namespace qvsip;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static SrtpSession* session = [] {
        auto* s = new SrtpSession;
        SrtpKeys keys;
        keys.masterKey.assign(16, 0x2b);
        keys.masterSalt.assign(14, 0x7e);
        s->start(keys, keys);
        return s;
    }();
    std::vector<uint8_t> rtp(data, data + size);
    session->unprotectRtp(rtp);
    std::vector<uint8_t> rtcp(data, data + size);
    session->unprotectRtcp(rtcp);
    return 0;
}
