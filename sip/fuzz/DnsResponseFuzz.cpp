// Any bytes as a DNS response: the parser must neither crash nor read out of
// bounds, and every name it returns must obey the RFC 1035 limits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "sip/DnsMessage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint16_t id = static_cast<uint16_t>((data[0] << 8) | data[1]);
    auto loose = qvsip::parseDnsResponse(data, size, id);
    auto strict = qvsip::parseDnsResponse(data, size, id, "_sip._udp.example.com", qvsip::kDnsTypeSrv);
    if (strict && !loose) std::abort();
    if (loose) {
        for (const auto& record : loose->srv)
            if (!qvsip::isValidDnsName(record.target)) std::abort();
        for (const auto& record : loose->naptr)
            if (!qvsip::isValidDnsName(record.replacement)) std::abort();
    }
    return 0;
}
