#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qvsip {

// MD5 (RFC 1321), used only where a peer requires it: SIP digest
// authentication. Not for anything that needs collision resistance.
// Thread: any; one context is used by one thread at a time. No shared state.
class Md5 {
public:
    Md5();

    // Whole 64-byte blocks are compressed straight from the input; the rest
    // waits in the block buffer.
    void update(const uint8_t* data, size_t length);

    // Writes the 16-byte digest. The context must be re-initialised before reuse.
    void final(uint8_t out[16]);

private:
    std::array<uint32_t, 4> state_;
    uint64_t count_ = 0;
    std::array<uint8_t, 64> buffer_{};
};

// The MD5 digest of the bytes as 32 lower-case hexadecimal digits.
std::string md5Hex(std::string_view data);

}  // namespace qvsip
