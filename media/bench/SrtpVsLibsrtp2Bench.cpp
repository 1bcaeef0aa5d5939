// SRTP protect and unprotect against libsrtp2 on the same 172-byte packets
// (12-byte header, 160 bytes of G.711 audio) with the same master keys, so
// both do exactly the same work; the outputs are compared byte for byte.
// Batches of ours and theirs alternate within each iteration, so both see the
// same machine load, and the median batch of each counts, so a batch that was
// preempted does not. Counters: ns per packet of each and ratio = ours /
// libsrtp2 (below 1: ours is faster).
#include <benchmark/benchmark.h>
#include <srtp2/srtp.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <vector>

#include "media/RtpPacket.h"
#include "media/SrtpSession.h"

using namespace qvsip;

namespace {

constexpr size_t kBatch = 32;
constexpr size_t kBufferSize = 256;

bool libsrtpReady() {
    static const bool ready = srtp_init() == srtp_err_status_ok;
    return ready;
}

void setLibsrtpSuite(SrtpSuite suite, srtp_crypto_policy_t& rtp, srtp_crypto_policy_t& rtcp) {
    switch (suite) {
    case SrtpSuite::AesCm128HmacSha1_32: srtp_crypto_policy_set_aes_cm_128_hmac_sha1_32(&rtp); break;
    case SrtpSuite::Aes256CmHmacSha1_80: srtp_crypto_policy_set_aes_cm_256_hmac_sha1_80(&rtp); break;
    case SrtpSuite::Aes256CmHmacSha1_32: srtp_crypto_policy_set_aes_cm_256_hmac_sha1_32(&rtp); break;
    case SrtpSuite::AesCm128HmacSha1_80:
    default: srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&rtp); break;
    }
    // SRTCP keeps the 80-bit tag in every suite, as ours does.
    if (srtpKeyLength(suite) == 32) {
        srtp_crypto_policy_set_aes_cm_256_hmac_sha1_80(&rtcp);
    } else {
        srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&rtcp);
    }
}

// One libsrtp2 session of one direction; freed with the object.
class Libsrtp {
public:
    Libsrtp(const SrtpKeys& keys, bool outbound) {
        if (!libsrtpReady()) return;
        std::vector<uint8_t> keyAndSalt = keys.masterKey;
        keyAndSalt.insert(keyAndSalt.end(), keys.masterSalt.begin(), keys.masterSalt.end());
        srtp_policy_t policy;
        std::memset(&policy, 0, sizeof policy);
        setLibsrtpSuite(keys.suite, policy.rtp, policy.rtcp);
        policy.ssrc.type = outbound ? ssrc_any_outbound : ssrc_any_inbound;
        policy.key = keyAndSalt.data();
        policy.window_size = 64;  // our window
        if (srtp_create(&session_, &policy) != srtp_err_status_ok) session_ = nullptr;
    }
    ~Libsrtp() {
        if (session_ != nullptr) srtp_dealloc(session_);
    }
    Libsrtp(const Libsrtp&) = delete;
    Libsrtp& operator=(const Libsrtp&) = delete;

    bool ok() const { return session_ != nullptr; }
    bool protect(uint8_t* data, int& length) { return srtp_protect(session_, data, &length) == srtp_err_status_ok; }
    bool unprotect(uint8_t* data, int& length) {
        return srtp_unprotect(session_, data, &length) == srtp_err_status_ok;
    }

private:
    srtp_t session_ = nullptr;
};

// The packets of one batch as each side holds them.
struct Batch {
    std::array<std::vector<uint8_t>, kBatch> ours;
    std::array<std::array<uint8_t, kBufferSize>, kBatch> theirs{};
    std::array<int, kBatch> theirLength{};

    Batch() {
        for (auto& packet : ours) packet.reserve(kBufferSize);
    }
};

class Comparison {
public:
    explicit Comparison(SrtpSuite suite)
        : a_(makeSrtpKeys(suite)), b_(makeSrtpKeys(suite)), theirSender_(a_, true), theirReceiver_(a_, false) {
        ok_ = ourSender_.start(a_, b_) && ourReceiver_.start(b_, a_) && theirSender_.ok() && theirReceiver_.ok();
        packet_.ssrc = 0x12345678;
        packet_.payload.assign(160, 0x55);
    }
    bool ok() const { return ok_; }

    // The next kBatch plain packets into both halves of the batch.
    void fill(Batch& batch) {
        for (size_t i = 0; i < kBatch; ++i) {
            packet_.sequence = sequence_++;
            packet_.timestamp += 160;
            packet_.payload[0] = static_cast<uint8_t>(packet_.sequence);
            auto& ours = batch.ours[i];
            ours.resize(packet_.payload.size() + 12);
            packet_.serializeTo(ours.data(), ours.size());
            std::memcpy(batch.theirs[i].data(), ours.data(), ours.size());
            batch.theirLength[i] = static_cast<int>(ours.size());
        }
    }

    template <typename Work>
    static double nanoseconds(Work&& work) {
        const auto start = std::chrono::steady_clock::now();
        work();
        return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    }

    bool protectOurs(Batch& batch) {
        for (auto& packet : batch.ours) {
            if (!ourSender_.protectRtp(packet)) return false;
        }
        return true;
    }
    bool protectTheirs(Batch& batch) {
        for (size_t i = 0; i < kBatch; ++i) {
            if (!theirSender_.protect(batch.theirs[i].data(), batch.theirLength[i])) return false;
        }
        return true;
    }
    bool unprotectOurs(Batch& batch) {
        for (auto& packet : batch.ours) {
            if (!ourReceiver_.unprotectRtp(packet)) return false;
        }
        return true;
    }
    bool unprotectTheirs(Batch& batch) {
        for (size_t i = 0; i < kBatch; ++i) {
            if (!theirReceiver_.unprotect(batch.theirs[i].data(), batch.theirLength[i])) return false;
        }
        return true;
    }

    static bool same(const Batch& batch) {
        for (size_t i = 0; i < kBatch; ++i) {
            const auto& ours = batch.ours[i];
            if (ours.size() != static_cast<size_t>(batch.theirLength[i]) ||
                std::memcmp(ours.data(), batch.theirs[i].data(), ours.size()) != 0) {
                return false;
            }
        }
        return true;
    }

private:
    SrtpKeys a_;
    SrtpKeys b_;
    SrtpSession ourSender_;
    SrtpSession ourReceiver_;
    Libsrtp theirSender_;
    Libsrtp theirReceiver_;
    bool ok_ = false;
    RtpPacket packet_;
    uint16_t sequence_ = 0;
};

double median(std::vector<double>& values) {
    if (values.empty()) return 0;
    auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

// ours and theirs: the nanoseconds of each batch.
void report(benchmark::State& state, std::vector<double>& ours, std::vector<double>& theirs, SrtpSuite suite) {
    const double oursBatch = median(ours);
    const double theirsBatch = median(theirs);
    state.counters["ours_ns"] = oursBatch / kBatch;
    state.counters["libsrtp2_ns"] = theirsBatch / kBatch;
    state.counters["ratio"] = theirsBatch > 0 ? oursBatch / theirsBatch : 0;
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kBatch) * 2);
    state.SetLabel(srtpSuiteName(suite));
}

// Protect (unprotect = false) or unprotect of the same batches by both; for
// unprotect both sides first seal the batch, untimed.
void srtpVsLibsrtp2(benchmark::State& state, bool unprotect) {
    const auto suite = static_cast<SrtpSuite>(state.range(0));
    Comparison c(suite);
    if (!c.ok()) {
        state.SkipWithError("SRTP start failed");
        return;
    }
    Batch batch;
    std::vector<double> ours, theirs;
    ours.reserve(1 << 16);
    theirs.reserve(1 << 16);
    bool ourFirst = true;
    for (auto _ : state) {
        c.fill(batch);
        if (unprotect && !(c.protectOurs(batch) && c.protectTheirs(batch) && Comparison::same(batch))) {
            state.SkipWithError("protect failed or differs from libsrtp2");
            return;
        }
        bool good = true;
        auto runOurs = [&] {
            ours.push_back(Comparison::nanoseconds(
                [&] { good = (unprotect ? c.unprotectOurs(batch) : c.protectOurs(batch)) && good; }));
        };
        auto runTheirs = [&] {
            theirs.push_back(Comparison::nanoseconds(
                [&] { good = (unprotect ? c.unprotectTheirs(batch) : c.protectTheirs(batch)) && good; }));
        };
        if (ourFirst) {
            runOurs();
            runTheirs();
        } else {
            runTheirs();
            runOurs();
        }
        ourFirst = !ourFirst;
        if (!good || !Comparison::same(batch)) {
            state.SkipWithError(unprotect ? "unprotect failed or differs from libsrtp2"
                                          : "protect failed or differs from libsrtp2");
            return;
        }
    }
    report(state, ours, theirs, suite);
}

void srtpProtectVsLibsrtp2(benchmark::State& state) { srtpVsLibsrtp2(state, false); }
void srtpUnprotectVsLibsrtp2(benchmark::State& state) { srtpVsLibsrtp2(state, true); }

}  // namespace

BENCHMARK(srtpProtectVsLibsrtp2)->Name("SrtpProtect172VsLibsrtp2")->DenseRange(0, 3);
BENCHMARK(srtpUnprotectVsLibsrtp2)->Name("SrtpUnprotect172VsLibsrtp2")->DenseRange(0, 3);
