#include "media/SrtpSession.h"

#include "foundation/ByteOrder.h"

#include <algorithm>

#include "foundation/Sha1.h"

namespace qvsip {
namespace {

constexpr size_t kSrtcpTagLength = 10;
constexpr size_t kSessionAuthKeyLength = 20;
constexpr size_t kSessionSaltLength = 14;
constexpr uint64_t kReplayWindow = 64;  // RFC 3711 section 3.3.2 minimum

std::array<uint8_t, 4> bigEndian(uint32_t v) {
    return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
            static_cast<uint8_t>(v)};
}

std::array<uint8_t, 20> tagOf(SrtpCryptoContext& context, const uint8_t* data, size_t size, const uint8_t* tail,
                              size_t tailSize) {
    context.hmac.reset();
    context.hmac.update(data, size);
    if (tailSize > 0) context.hmac.update(tail, tailSize);
    return context.hmac.final();
}

// True when index is a replay of (or too old for) the window ending at current.
bool isReplay(uint64_t index, uint64_t current, uint64_t window) {
    if (index > current) return false;
    const uint64_t distance = current - index;
    return distance >= kReplayWindow || ((window >> distance) & 1) != 0;
}

void advanceWindow(uint64_t index, uint64_t& current, uint64_t& window, bool initialised) {
    if (!initialised) {
        current = index;
        window = 1;
    } else if (index > current) {
        const uint64_t shift = index - current;
        window = shift < kReplayWindow ? (window << shift) | 1 : 1;
        current = index;
    } else {
        window |= uint64_t{1} << (current - index);
    }
}

// Master keys are told apart by a digest, so the registry never holds a key.
using KeyId = std::array<uint8_t, 20>;

KeyId keyIdOf(const SrtpKeys& keys) {
    Sha1 sha;
    const uint8_t suite = static_cast<uint8_t>(keys.suite);
    sha.update(&suite, 1);
    sha.update(keys.masterKey.data(), keys.masterKey.size());
    sha.update(keys.masterSalt.data(), keys.masterSalt.size());
    KeyId id{};
    sha.final(id.data());
    return id;
}

// One registry per direction: every live SrtpSession started with the same
// master key shares that key's counters and windows.
template <typename State>
std::shared_ptr<SrtpSession::StateTable<State>> stateTableFor(const SrtpKeys& keys) {
    static std::mutex mutex;
    static std::map<KeyId, std::weak_ptr<SrtpSession::StateTable<State>>> registry;
    const KeyId id = keyIdOf(keys);
    std::lock_guard lock(mutex);
    std::erase_if(registry, [](const auto& entry) { return entry.second.expired(); });
    auto& slot = registry[id];
    auto table = slot.lock();
    if (!table) {
        table = std::make_shared<SrtpSession::StateTable<State>>();
        slot = table;
    }
    return table;
}

}  // namespace

size_t srtpTagLength(SrtpSuite suite) {
    return suite == SrtpSuite::AesCm128HmacSha1_32 || suite == SrtpSuite::Aes256CmHmacSha1_32 ? 4 : 10;
}

std::vector<uint8_t> srtpKdf(const std::vector<uint8_t>& masterKey, const std::vector<uint8_t>& masterSalt,
                             uint8_t label, size_t length) {
    Aes aes;
    if (masterSalt.size() < kSessionSaltLength || !aes.setKey(masterKey.data(), masterKey.size())) return {};
    uint8_t block[16] = {};
    std::copy_n(masterSalt.begin(), kSessionSaltLength, block);
    block[7] ^= label;
    std::vector<uint8_t> out(length, 0);
    aes.ctrXor(block, out.data(), out.size());
    return out;
}

bool deriveSrtpContext(const SrtpKeys& keys, bool rtcp, SrtpCryptoContext& context) {
    if (keys.masterKey.size() != srtpKeyLength(keys.suite) || keys.masterSalt.size() != kSrtpMasterSaltLength) {
        return false;
    }
    const uint8_t base = rtcp ? 3 : 0;
    const auto encryptionKey = srtpKdf(keys.masterKey, keys.masterSalt, base, keys.masterKey.size());
    const auto authKey = srtpKdf(keys.masterKey, keys.masterSalt, base + 1, kSessionAuthKeyLength);
    const auto salt = srtpKdf(keys.masterKey, keys.masterSalt, base + 2, kSessionSaltLength);
    if (encryptionKey.empty() || authKey.empty() || salt.empty()) return false;
    if (!context.aes.setKey(encryptionKey.data(), encryptionKey.size())) return false;
    context.hmac.setKey(authKey.data(), authKey.size());
    std::copy(salt.begin(), salt.end(), context.salt.begin());
    return true;
}

std::array<uint8_t, 16> srtpIv(const SrtpCryptoContext& context, uint32_t ssrc, uint64_t index) {
    std::array<uint8_t, 16> iv{};
    std::copy(context.salt.begin(), context.salt.end(), iv.begin());
    for (int i = 0; i < 4; ++i) iv[4 + i] ^= static_cast<uint8_t>(ssrc >> (24 - 8 * i));
    for (int i = 0; i < 6; ++i) iv[8 + i] ^= static_cast<uint8_t>(index >> (40 - 8 * i));
    return iv;
}

size_t rtpHeaderLength(const uint8_t* data, size_t size) {
    if (data == nullptr || size < 12 || (data[0] >> 6) != 2) return 0;
    size_t header = 12 + 4 * static_cast<size_t>(data[0] & 0x0F);
    if (data[0] & 0x10) {
        if (size < header + 4) return 0;
        header += 4 + 4 * static_cast<size_t>(readU16(data + header + 2));
    }
    return header > size ? 0 : header;
}

SrtpSession::SrtpSession() = default;
SrtpSession::~SrtpSession() = default;

bool SrtpSession::start(const SrtpKeys& local, const SrtpKeys& remote) {
    std::scoped_lock lock(sendMutex_, receiveMutex_);
    active.store(false, std::memory_order_release);
    if (!deriveSrtpContext(local, false, localRtp_) || !deriveSrtpContext(local, true, localRtcp_) ||
        !deriveSrtpContext(remote, false, remoteRtp_) || !deriveSrtpContext(remote, true, remoteRtcp_)) {
        return false;
    }
    localSuite_ = local.suite;
    remoteSuite_ = remote.suite;
    // A new key starts with empty tables; a key already in use keeps its
    // counters, so its keystream never restarts from index 0 (RFC 3711 section 9.1).
    send_ = stateTableFor<SendState>(local);
    receive_ = stateTableFor<ReceiveState>(remote);
    active.store(true, std::memory_order_release);
    return true;
}

bool SrtpSession::protectRtp(std::vector<uint8_t>& packet) {
    std::lock_guard lock(sendMutex_);
    if (!isActive() || packet.size() < 12 || (packet[0] >> 6) != 2) return false;
    const size_t header = rtpHeaderLength(packet.data(), packet.size());
    if (header == 0) return false;
    const uint16_t sequence = readU16(packet.data() + 2);
    const uint32_t ssrc = readU32(packet.data() + 8);

    uint64_t index = 0;
    uint32_t roc = 0;
    {
        std::lock_guard tableLock(send_->mutex);
        auto it = send_->states.find(ssrc);
        if (it == send_->states.end()) {
            if (send_->states.size() >= kMaxSsrcs) return false;
            it = send_->states.emplace(ssrc, SendState{}).first;
        }
        SendState& state = it->second;
        if (state.initialised && static_cast<int32_t>(state.lastSequence) - static_cast<int32_t>(sequence) > 32768) {
            ++state.roc;
        }
        state.initialised = true;
        state.lastSequence = sequence;
        roc = state.roc;
        index = (static_cast<uint64_t>(roc) << 16) | sequence;
    }

    const auto iv = srtpIv(localRtp_, ssrc, index);
    localRtp_.aes.ctrXor(iv.data(), packet.data() + header, packet.size() - header);
    const auto rocBytes = bigEndian(roc);
    const auto tag = tagOf(localRtp_, packet.data(), packet.size(), rocBytes.data(), rocBytes.size());
    packet.insert(packet.end(), tag.begin(), tag.begin() + static_cast<std::ptrdiff_t>(srtpTagLength(localSuite_)));
    return true;
}

bool SrtpSession::unprotectRtp(std::vector<uint8_t>& packet, bool spend) {
    std::lock_guard lock(receiveMutex_);
    if (!isActive()) return false;
    const size_t tagLength = srtpTagLength(remoteSuite_);
    if (packet.size() < tagLength + 12) return false;
    const size_t authenticated = packet.size() - tagLength;
    const size_t header = rtpHeaderLength(packet.data(), authenticated);
    if (header == 0) return false;
    const uint16_t sequence = readU16(packet.data() + 2);
    const uint32_t ssrc = readU32(packet.data() + 8);

    std::unique_lock tableLock(receive_->mutex);
    // Nothing is stored for an SSRC until one of its packets authenticates.
    auto it = receive_->states.find(ssrc);
    const bool known = it != receive_->states.end();
    if (!known && receive_->states.size() >= kMaxSsrcs) return false;
    const ReceiveState state = known ? it->second : ReceiveState{};

    // RFC 3711 appendix A: the ROC estimate v.
    uint32_t v = state.roc;
    if (state.initialised) {
        if (state.highestSequence >= 32768) {
            if (state.highestSequence - 32768 > sequence) v = state.roc + 1;
        } else if (sequence > state.highestSequence && sequence - state.highestSequence > 32768 && state.roc != 0) {
            v = state.roc - 1;
        }
    }
    const uint64_t index = (static_cast<uint64_t>(v) << 16) | sequence;
    const uint64_t current = (static_cast<uint64_t>(state.roc) << 16) | state.highestSequence;
    if (state.initialised && isReplay(index, current, state.rtpWindow)) {
        ++counters_.replays;
        return false;
    }
    tableLock.unlock();

    const auto vBytes = bigEndian(v);
    const auto tag = tagOf(remoteRtp_, packet.data(), authenticated, vBytes.data(), vBytes.size());
    if (!constantTimeEqual(tag.data(), packet.data() + authenticated, tagLength)) {
        ++counters_.authenticationFailures;
        return false;
    }

    if (spend) {
        tableLock.lock();
        // Re-read: the table may be shared with another session of the same key.
        it = receive_->states.find(ssrc);
        if (it == receive_->states.end()) {
            if (receive_->states.size() >= kMaxSsrcs) return false;
            it = receive_->states.emplace(ssrc, ReceiveState{}).first;
        }
        ReceiveState& live = it->second;
        uint64_t liveCurrent = (static_cast<uint64_t>(live.roc) << 16) | live.highestSequence;
        if (live.initialised && isReplay(index, liveCurrent, live.rtpWindow)) {
            ++counters_.replays;
            return false;
        }
        advanceWindow(index, liveCurrent, live.rtpWindow, live.initialised);
        live.initialised = true;
        live.roc = static_cast<uint32_t>(liveCurrent >> 16);
        live.highestSequence = static_cast<uint16_t>(liveCurrent & 0xFFFF);
        tableLock.unlock();
    }

    const auto iv = srtpIv(remoteRtp_, ssrc, index);
    remoteRtp_.aes.ctrXor(iv.data(), packet.data() + header, authenticated - header);
    packet.resize(authenticated);
    return true;
}

bool SrtpSession::protectRtcp(std::vector<uint8_t>& compound) {
    std::lock_guard lock(sendMutex_);
    if (!isActive() || compound.size() < 8 || (compound[0] >> 6) != 2) return false;
    const uint32_t ssrc = readU32(compound.data() + 4);
    uint32_t index = 0;
    {
        std::lock_guard tableLock(send_->mutex);
        auto it = send_->states.find(ssrc);
        if (it == send_->states.end()) {
            if (send_->states.size() >= kMaxSsrcs) return false;
            it = send_->states.emplace(ssrc, SendState{}).first;
        }
        index = it->second.nextSrtcpIndex;
        it->second.nextSrtcpIndex = (index + 1) & 0x7FFFFFFF;
    }
    const auto iv = srtpIv(localRtcp_, ssrc, index);
    localRtcp_.aes.ctrXor(iv.data(), compound.data() + 8, compound.size() - 8);
    const auto word = bigEndian(index | 0x80000000u);  // E flag: always encrypted
    compound.insert(compound.end(), word.begin(), word.end());
    const auto tag = tagOf(localRtcp_, compound.data(), compound.size(), nullptr, 0);
    compound.insert(compound.end(), tag.begin(), tag.begin() + kSrtcpTagLength);
    return true;
}

bool SrtpSession::unprotectRtcp(std::vector<uint8_t>& compound) {
    std::lock_guard lock(receiveMutex_);
    if (!isActive() || compound.size() < 8 + 4 + kSrtcpTagLength || (compound[0] >> 6) != 2) return false;
    const size_t authenticated = compound.size() - kSrtcpTagLength;
    const auto tag = tagOf(remoteRtcp_, compound.data(), authenticated, nullptr, 0);
    if (!constantTimeEqual(tag.data(), compound.data() + authenticated, kSrtcpTagLength)) {
        ++counters_.authenticationFailures;
        return false;
    }
    const size_t wordAt = authenticated - 4;
    const uint32_t word = readU32(compound.data() + wordAt);
    const uint32_t index = word & 0x7FFFFFFF;
    const uint32_t ssrc = readU32(compound.data() + 4);
    {
        std::lock_guard tableLock(receive_->mutex);
        auto it = receive_->states.find(ssrc);
        if (it == receive_->states.end()) {
            if (receive_->states.size() >= kMaxSsrcs) return false;
            it = receive_->states.emplace(ssrc, ReceiveState{}).first;
        }
        ReceiveState& state = it->second;
        if (state.srtcpInitialised && isReplay(index, state.highestSrtcpIndex, state.srtcpWindow)) {
            ++counters_.replays;
            return false;
        }
        uint64_t current = state.highestSrtcpIndex;
        advanceWindow(index, current, state.srtcpWindow, state.srtcpInitialised);
        state.highestSrtcpIndex = static_cast<uint32_t>(current);
        state.srtcpInitialised = true;
    }
    if (word & 0x80000000u) {
        const auto iv = srtpIv(remoteRtcp_, ssrc, index);
        remoteRtcp_.aes.ctrXor(iv.data(), compound.data() + 8, wordAt - 8);
    }
    compound.resize(wordAt);
    return true;
}

size_t SrtpSession::receiveSsrcCount() const {
    std::lock_guard lock(receiveMutex_);
    if (!receive_) return 0;
    std::lock_guard tableLock(receive_->mutex);
    return receive_->states.size();
}

SrtpCounters SrtpSession::counters() const {
    std::lock_guard lock(receiveMutex_);
    return counters_;
}

}  // namespace qvsip
