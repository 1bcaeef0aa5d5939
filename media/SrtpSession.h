#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "foundation/Aes.h"
#include "foundation/HmacSha1.h"
#include "media/SrtpKeys.h"

namespace qvsip {

// Session keys of one direction and protocol (RFC 3711 section 4.3).
struct SrtpCryptoContext {
    Aes aes;
    HmacSha1 hmac;
    std::array<uint8_t, 14> salt{};
};

struct SrtpCounters {
    uint64_t authenticationFailures = 0;
    uint64_t replays = 0;
};

// SRTP and SRTCP (RFC 3711; RFC 6188 for AES-256) for the RTP and RTCP of one
// call: protects what is sent with the local keys, checks and unprotects what
// is received with the remote keys.
// Thread: any. Send paths take the send mutex, receive paths the receive
// mutex, so sending and receiving never wait for each other; start takes both.
// Owner: shared (std::make_shared) by call control and the RtpSession.
//
// Packet counters are kept per master key, not per object: starting again (on
// this or another live session) with a master key already in use continues its
// rollover counters and SRTCP indexes, so no keystream is ever used twice, and
// continues its replay windows, so old packets are not accepted again.
class SrtpSession {
public:
    struct SendState {
        uint32_t roc = 0;
        uint16_t lastSequence = 0;
        bool initialised = false;
        uint32_t nextSrtcpIndex = 0;  // 31 bits used
    };
    struct ReceiveState {
        uint32_t roc = 0;
        uint16_t highestSequence = 0;  // s_l
        bool initialised = false;
        uint64_t rtpWindow = 0;
        uint32_t highestSrtcpIndex = 0;
        uint64_t srtcpWindow = 0;
        bool srtcpInitialised = false;
    };
    // Most SSRCs one direction keeps state for; a flood of packets with new
    // SSRCs cannot grow memory beyond this.
    static constexpr size_t kMaxSsrcs = 32;

    SrtpSession();
    ~SrtpSession();
    SrtpSession(const SrtpSession&) = delete;
    SrtpSession& operator=(const SrtpSession&) = delete;

    // Derives the four contexts; false (and inactive) on a bad key or salt length.
    bool start(const SrtpKeys& local, const SrtpKeys& remote);
    bool isActive() const { return active.load(std::memory_order_acquire); }

    bool protectRtp(std::vector<uint8_t>& packet);
    // spend false: checked and decrypted, but its index is not yet taken as
    // received, as for a packet that may still arrive from the peer itself.
    bool unprotectRtp(std::vector<uint8_t>& packet, bool spend = true);
    bool protectRtcp(std::vector<uint8_t>& compound);
    bool unprotectRtcp(std::vector<uint8_t>& compound);

    SrtpCounters counters() const;
    // SSRCs with receive state (bounded by kMaxSsrcs).
    size_t receiveSsrcCount() const;

    std::atomic<bool> active{false};

    // The per-SSRC states of one master key, shared by the sessions using it.
    template <typename State>
    struct StateTable {
        std::mutex mutex;
        std::map<uint32_t, State> states;
    };

private:
    SrtpSuite localSuite_ = SrtpSuite::AesCm128HmacSha1_80;
    SrtpSuite remoteSuite_ = SrtpSuite::AesCm128HmacSha1_80;
    SrtpCryptoContext localRtp_;
    SrtpCryptoContext localRtcp_;
    SrtpCryptoContext remoteRtp_;
    SrtpCryptoContext remoteRtcp_;
    mutable std::mutex sendMutex_;
    mutable std::mutex receiveMutex_;
    std::shared_ptr<StateTable<SendState>> send_;
    std::shared_ptr<StateTable<ReceiveState>> receive_;
    SrtpCounters counters_;
};

// RFC 3711 section 4.3.1 with key derivation rate 0: the first length bytes
// of AES-CM keystream under the master key from (salt || 0x0000) XOR label at byte 7.
std::vector<uint8_t> srtpKdf(const std::vector<uint8_t>& masterKey, const std::vector<uint8_t>& masterSalt,
                             uint8_t label, size_t length);
bool deriveSrtpContext(const SrtpKeys& keys, bool rtcp, SrtpCryptoContext& context);
// RFC 3711 section 4.1.1 counter block.
std::array<uint8_t, 16> srtpIv(const SrtpCryptoContext& context, uint32_t ssrc, uint64_t index);
// 0 when the bytes are not an RTP header that fits.
size_t rtpHeaderLength(const uint8_t* data, size_t size);
size_t srtpTagLength(SrtpSuite suite);

}  // namespace qvsip
