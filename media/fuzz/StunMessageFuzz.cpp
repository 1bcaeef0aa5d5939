// Received STUN bytes through every reader of the codec, and through an ICE
// agent's packet path: nothing may crash, hang or grow without bound.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "foundation/Logger.h"
#include "media/IceAgent.h"
#include "media/StunMessage.h"

using namespace qvsip;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = [] {
        Logger::instance().setLevel(LogLevel::None);
        return true;
    }();
    (void)quiet;

    isStunPacket(data, size);
    verifyStunFingerprint(data, size, true);
    verifyStunIntegrity(data, size, "password");
    stunHasAttribute(data, size, kStunUsername);
    if (auto message = StunMessage::parse(data, size)) {
        message->attributeString(kStunUsername);
        message->attributeUint32(kStunPriority);
        message->attributeUint64(kStunIceControlling);
        message->errorCode();
        message->mappedAddress();
        message->xorMappedAddress();
        for (const auto& a : message->attributes) decodeStunAddress(a.value, message->xorKey().data());
        const auto again = message->serialize("k", true);
        // A body past 65535 bytes cannot be framed; only smaller ones must read back.
        if (again.size() - 20 <= 0xFFFF && !StunMessage::parse(again.data(), again.size())) __builtin_trap();
    }

    static std::shared_ptr<IceAgent> agent = [] {
        auto a = std::make_shared<IceAgent>(IceConfig{}, 2, true,
                                            [](int, const uint8_t*, size_t, const SocketAddress&) { return true; });
        a->gather({*SocketAddress::parse("192.0.2.10", 5000), *SocketAddress::parse("192.0.2.10", 5001)});
        return a;
    }();
    const auto from = *SocketAddress::parse("192.0.2.20", static_cast<uint16_t>(6000 + (size % 64)));
    agent->handlePacket(1 + int(size % 2), data, size, from);
    return 0;
}
