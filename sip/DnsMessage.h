#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/SocketAddress.h"

namespace qvsip {

// The DNS wire format the SIP server locator needs (RFC 1035, RFC 2782,
// RFC 3403, RFC 3596): one-question queries, and SRV, NAPTR, A and AAAA
// records read out of responses. No EDNS, no other record types.

inline constexpr uint16_t kDnsTypeA = 1;
inline constexpr uint16_t kDnsTypeAaaa = 28;
inline constexpr uint16_t kDnsTypeSrv = 33;
inline constexpr uint16_t kDnsTypeNaptr = 35;
inline constexpr uint16_t kDnsClassIn = 1;

struct DnsSrvRecord {
    uint16_t priority = 0;
    uint16_t weight = 0;
    uint16_t port = 0;
    // Dotted, without a final dot; the root name "." arrives as "".
    std::string target;
    uint32_t ttl = 0;

    bool operator==(const DnsSrvRecord&) const = default;
};

struct DnsNaptrRecord {
    uint16_t order = 0;
    uint16_t preference = 0;
    std::string flags;
    std::string services;
    std::string regexp;
    std::string replacement;
    uint32_t ttl = 0;

    bool operator==(const DnsNaptrRecord&) const = default;
};

struct DnsAddressRecord {
    // The owner name, lower-cased.
    std::string name;
    SocketAddress address;

    bool operator==(const DnsAddressRecord&) const = default;
};

struct DnsResponse {
    int32_t rcode = 0;
    bool truncated = false;
    std::vector<DnsSrvRecord> srv;
    std::vector<DnsNaptrRecord> naptr;
    std::vector<DnsAddressRecord> addresses;
    // The smallest TTL of the answer and additional records; 0 when none.
    uint32_t minTtl = 0;

    bool operator==(const DnsResponse&) const = default;
};

// The parser's cursor. Every read checks its bytes against the size; a short
// or malformed read clears ok, yields 0 or "" and leaves the position alone.
// Once ok is clear it stays clear.
struct DnsReader {
    const uint8_t* data = nullptr;
    size_t size = 0;
    size_t pos = 0;
    bool ok = true;

    uint8_t read8();
    uint16_t read16();
    uint32_t read32();
    void skip(size_t count);

    // A possibly compressed name (RFC 1035 section 4.1.4), dotted, without a
    // final dot. Fails on labels over 63 bytes, names over 255 bytes on the
    // wire, and pointers that do not lead strictly backwards of everything
    // read for this name so far (which also rules out loops), or more than 32
    // of them.
    std::string readName();
    std::string readCharacterString();
};

// True for "" (the root) and for dotted names of labels 1 to 63 bytes long
// made of letters, digits, '-' and '_', at most 253 characters, with at most
// one final dot. Such a name fits the 255-byte wire limit of RFC 1035
// section 2.3.4.
bool isValidDnsName(std::string_view name);

// A recursive query with one question of class IN. Labels over 63 bytes are
// cut; empty labels are skipped; the case is kept.
std::vector<uint8_t> buildDnsQuery(uint16_t id, const std::string& name, uint16_t type);

// The records of a response whose id matches; empty when the bytes are not a
// well-formed response. The question is not compared. A truncated response
// (TC set) may end anywhere: it holds the records that arrived whole.
std::optional<DnsResponse> parseDnsResponse(const uint8_t* data, size_t size, uint16_t expectedId);

// As above, and only when the response carries exactly one question that
// equals the one asked (name without regard to case, type, class IN), so a
// forged or stray answer to another question is never taken. An error other
// than a name error may come without the question: it is taken, without
// records.
std::optional<DnsResponse> parseDnsResponse(const uint8_t* data, size_t size, uint16_t expectedId,
                                            std::string_view expectedName, uint16_t expectedType);

}  // namespace qvsip
