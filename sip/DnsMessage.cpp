#include "sip/DnsMessage.h"

#include <cstdio>

#include "foundation/TextUtil.h"

namespace qvsip {
namespace {

constexpr size_t kMaxLabel = 63;
constexpr size_t kMaxWireName = 255;
constexpr int kMaxPointers = 32;

bool isNameByte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

std::string formatAddress(const uint8_t* bytes, size_t length) {
    char text[48];
    if (length == 4) {
        std::snprintf(text, sizeof text, "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
    } else {
        int at = 0;
        for (int group = 0; group < 8; ++group) {
            at += std::snprintf(text + at, sizeof text - at, group ? ":%x" : "%x",
                                (unsigned(bytes[2 * group]) << 8) | bytes[2 * group + 1]);
        }
    }
    return text;
}

bool namesEqual(std::string_view a, std::string_view b) {
    if (!a.empty() && a.back() == '.') a.remove_suffix(1);
    if (!b.empty() && b.back() == '.') b.remove_suffix(1);
    return iequals(a, b);
}

}  // namespace

uint8_t DnsReader::read8() {
    if (!ok || pos + 1 > size) {
        ok = false;
        return 0;
    }
    return data[pos++];
}

uint16_t DnsReader::read16() {
    if (!ok || pos + 2 > size) {
        ok = false;
        return 0;
    }
    const uint16_t value = static_cast<uint16_t>((data[pos] << 8) | data[pos + 1]);
    pos += 2;
    return value;
}

uint32_t DnsReader::read32() {
    if (!ok || pos + 4 > size) {
        ok = false;
        return 0;
    }
    const uint32_t value = (uint32_t(data[pos]) << 24) | (uint32_t(data[pos + 1]) << 16) |
                           (uint32_t(data[pos + 2]) << 8) | uint32_t(data[pos + 3]);
    pos += 4;
    return value;
}

void DnsReader::skip(size_t count) {
    if (!ok || count > size - pos) {
        ok = false;
        return;
    }
    pos += count;
}

std::string DnsReader::readName() {
    if (!ok) return {};
    std::string name;
    size_t p = pos;
    // Everything at or after `lowest` has been read for this name; a pointer
    // must lead below it, so each jump strictly descends and none can loop.
    size_t lowest = pos;
    size_t wireLength = 1;
    int jumps = 0;
    bool jumped = false;
    for (;;) {
        if (p >= size) break;
        const uint8_t b = data[p];
        if ((b & 0xC0) == 0xC0) {
            if (p + 1 >= size || ++jumps > kMaxPointers) break;
            const size_t target = (size_t(b & 0x3F) << 8) | data[p + 1];
            if (target >= lowest) break;
            if (!jumped) {
                pos = p + 2;
                jumped = true;
            }
            p = lowest = target;
            continue;
        }
        if (b == 0) {
            if (!jumped) pos = p + 1;
            return name;
        }
        // 0x40 and 0x80 are the extended and reserved label types of
        // RFC 6891 section 5: not names we can read.
        if (b > kMaxLabel) break;
        wireLength += size_t(b) + 1;
        if (wireLength > kMaxWireName || p + 1 + b > size) break;
        if (!name.empty()) name.push_back('.');
        name.append(reinterpret_cast<const char*>(data + p + 1), b);
        p += 1 + size_t(b);
    }
    ok = false;
    return {};
}

std::string DnsReader::readCharacterString() {
    if (!ok) return {};
    if (pos + 1 > size || pos + 1 + data[pos] > size) {
        ok = false;
        return {};
    }
    const size_t length = data[pos];
    std::string text(reinterpret_cast<const char*>(data + pos + 1), length);
    pos += 1 + length;
    return text;
}

bool isValidDnsName(std::string_view name) {
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    if (name.empty()) return true;
    if (name.size() > 253) return false;
    size_t label = 0;
    for (const char c : name) {
        if (c == '.') {
            if (label == 0) return false;
            label = 0;
            continue;
        }
        if (!isNameByte(static_cast<unsigned char>(c)) || ++label > kMaxLabel) return false;
    }
    return label > 0;
}

std::vector<uint8_t> buildDnsQuery(uint16_t id, const std::string& name, uint16_t type) {
    std::vector<uint8_t> message;
    message.reserve(18 + name.size());
    auto put16 = [&message](uint16_t value) {
        message.push_back(static_cast<uint8_t>(value >> 8));
        message.push_back(static_cast<uint8_t>(value));
    };
    put16(id);
    put16(0x0100);  // standard query, recursion desired
    put16(1);
    put16(0);
    put16(0);
    put16(0);
    for (std::string_view label : split(name, '.')) {
        if (label.empty()) continue;
        if (label.size() > kMaxLabel) label = label.substr(0, kMaxLabel);
        message.push_back(static_cast<uint8_t>(label.size()));
        message.insert(message.end(), label.begin(), label.end());
    }
    message.push_back(0);
    put16(type);
    put16(kDnsClassIn);
    return message;
}

namespace {

std::optional<DnsResponse> parse(const uint8_t* data, size_t size, uint16_t expectedId,
                                 const std::string_view* expectedName, uint16_t expectedType) {
    if (!data || size < 12) return std::nullopt;
    DnsReader reader{data, size};
    const uint16_t id = reader.read16();
    const uint16_t flags = reader.read16();
    const uint16_t questions = reader.read16();
    const uint16_t answers = reader.read16();
    const uint16_t authorities = reader.read16();
    const uint16_t additionals = reader.read16();
    if (!reader.ok || id != expectedId || (flags & 0x8000) == 0) return std::nullopt;

    DnsResponse response;
    response.rcode = flags & 15;
    response.truncated = ((flags >> 9) & 1) != 0;
    // A server that refuses or cannot do the query may leave the question out;
    // only its code is taken, so the client moves on instead of waiting (and
    // an answer to a known question is never refused where a loose read takes it).
    if (questions == 0 && response.rcode != 0 && response.rcode != 3) return response;
    if (expectedName && questions != 1) return std::nullopt;

    for (unsigned q = 0; q < questions; ++q) {
        const std::string name = reader.readName();
        const uint16_t type = reader.read16();
        const uint16_t klass = reader.read16();
        if (!reader.ok) return std::nullopt;
        if (expectedName && (type != expectedType || klass != kDnsClassIn || !namesEqual(name, *expectedName)))
            return std::nullopt;
    }

    bool cut = false;
    bool haveTtl = false;
    uint32_t minTtl = 0;
    const unsigned total = unsigned(answers) + authorities + additionals;
    for (unsigned i = 0; i < total; ++i) {
        if (!reader.ok) return std::nullopt;
        const std::string owner = reader.readName();
        const uint16_t type = reader.read16();
        reader.read16();  // class
        const uint32_t ttl = reader.read32();
        const uint16_t rdLength = reader.read16();
        if (!reader.ok || rdLength > size - reader.pos) {
            // A server may cut a truncated answer anywhere, counts unchanged:
            // what arrived whole is kept and the caller asks again over TCP.
            if (!response.truncated) return std::nullopt;
            cut = true;
            break;
        }
        const size_t rdStart = reader.pos;
        const size_t rdEnd = rdStart + rdLength;

        const bool inAnswer = i < answers;
        if (inAnswer || i >= unsigned(answers) + authorities) {
            if (!haveTtl || ttl < minTtl) minTtl = ttl;
            haveTtl = true;
        }

        // A record naming a host outside the RFC 1035 syntax is dropped: its
        // names would reach the system resolver and the logs.
        if (type == kDnsTypeSrv && inAnswer) {
            DnsSrvRecord record;
            record.priority = reader.read16();
            record.weight = reader.read16();
            record.port = reader.read16();
            record.target = reader.readName();
            record.ttl = ttl;
            if (reader.ok && isValidDnsName(record.target)) response.srv.push_back(std::move(record));
        } else if (type == kDnsTypeNaptr && inAnswer) {
            DnsNaptrRecord record;
            record.order = reader.read16();
            record.preference = reader.read16();
            record.flags = reader.readCharacterString();
            record.services = reader.readCharacterString();
            record.regexp = reader.readCharacterString();
            record.replacement = reader.readName();
            record.ttl = ttl;
            if (reader.ok && isValidDnsName(record.replacement)) response.naptr.push_back(std::move(record));
        } else if ((type == kDnsTypeA && rdLength == 4) || (type == kDnsTypeAaaa && rdLength == 16)) {
            auto address = SocketAddress::parse(formatAddress(data + rdStart, rdLength), 0);
            if (address && isValidDnsName(owner)) response.addresses.push_back({toLower(owner), *address});
        }
        if (!reader.ok) return std::nullopt;
        reader.pos = rdEnd;
    }
    if (!reader.ok && !cut) return std::nullopt;
    response.minTtl = (!haveTtl || minTtl == 0xFFFFFFFFu) ? 0 : minTtl;
    return response;
}

}  // namespace

std::optional<DnsResponse> parseDnsResponse(const uint8_t* data, size_t size, uint16_t expectedId) {
    return parse(data, size, expectedId, nullptr, 0);
}

std::optional<DnsResponse> parseDnsResponse(const uint8_t* data, size_t size, uint16_t expectedId,
                                            std::string_view expectedName, uint16_t expectedType) {
    return parse(data, size, expectedId, &expectedName, expectedType);
}

}  // namespace qvsip
