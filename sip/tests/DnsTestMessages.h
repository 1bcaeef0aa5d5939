#pragma once

// Hand-built DNS messages for the tests and the scripted responder.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qvsip::dnstest {

struct Wire {
    std::vector<uint8_t> bytes;

    size_t size() const { return bytes.size(); }
    Wire& u8(uint8_t v) { bytes.push_back(v); return *this; }
    Wire& u16(uint16_t v) { bytes.push_back(uint8_t(v >> 8)); bytes.push_back(uint8_t(v)); return *this; }
    Wire& u32(uint32_t v) { u16(uint16_t(v >> 16)); return u16(uint16_t(v)); }
    Wire& raw(std::string_view text) { bytes.insert(bytes.end(), text.begin(), text.end()); return *this; }
    // Labels of a dotted name, then the root byte unless pointer is given.
    Wire& name(std::string_view dotted, int pointer = -1) {
        size_t start = 0;
        while (start < dotted.size()) {
            size_t dot = dotted.find('.', start);
            if (dot == std::string_view::npos) dot = dotted.size();
            std::string_view label = dotted.substr(start, dot - start);
            if (!label.empty()) { u8(uint8_t(label.size())); raw(label); }
            start = dot + 1;
        }
        if (pointer >= 0) return u16(uint16_t(0xC000 | pointer));
        return u8(0);
    }
    Wire& header(uint16_t id, uint16_t flags, uint16_t qd, uint16_t an, uint16_t ns, uint16_t ar) {
        return u16(id).u16(flags).u16(qd).u16(an).u16(ns).u16(ar);
    }
    Wire& question(std::string_view qname, uint16_t type) { return name(qname).u16(type).u16(1); }
    // Owner, type, class IN, ttl; the caller writes RDLENGTH and data.
    Wire& recordHead(std::string_view owner, uint16_t type, uint32_t ttl) {
        return name(owner).u16(type).u16(1).u32(ttl);
    }
    Wire& srv(std::string_view owner, uint32_t ttl, uint16_t priority, uint16_t weight, uint16_t port,
              std::string_view target) {
        recordHead(owner, 33, ttl);
        Wire data;
        data.u16(priority).u16(weight).u16(port).name(target);
        u16(uint16_t(data.size()));
        bytes.insert(bytes.end(), data.bytes.begin(), data.bytes.end());
        return *this;
    }
    Wire& naptr(std::string_view owner, uint32_t ttl, uint16_t order, uint16_t preference, std::string_view flags,
                std::string_view services, std::string_view regexp, std::string_view replacement) {
        recordHead(owner, 35, ttl);
        Wire data;
        data.u16(order).u16(preference);
        data.u8(uint8_t(flags.size())).raw(flags);
        data.u8(uint8_t(services.size())).raw(services);
        data.u8(uint8_t(regexp.size())).raw(regexp);
        data.name(replacement);
        u16(uint16_t(data.size()));
        bytes.insert(bytes.end(), data.bytes.begin(), data.bytes.end());
        return *this;
    }
    Wire& a(std::string_view owner, uint32_t ttl, uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3) {
        return recordHead(owner, 1, ttl).u16(4).u8(b0).u8(b1).u8(b2).u8(b3);
    }
    Wire& aaaa(std::string_view owner, uint32_t ttl, const uint8_t (&address)[16]) {
        recordHead(owner, 28, ttl).u16(16);
        bytes.insert(bytes.end(), address, address + 16);
        return *this;
    }
};

inline uint16_t queryId(const uint8_t* query) { return uint16_t((query[0] << 8) | query[1]); }

// The question of a query as the client wrote it (uncompressed labels).
inline std::string queryName(const uint8_t* query, size_t size, uint16_t* type = nullptr) {
    std::string name;
    size_t p = 12;
    while (p < size && query[p] != 0) {
        const size_t length = query[p];
        if (p + 1 + length > size) return {};
        if (!name.empty()) name.push_back('.');
        name.append(reinterpret_cast<const char*>(query + p + 1), length);
        p += 1 + length;
    }
    if (type && p + 3 <= size) *type = uint16_t((query[p + 1] << 8) | query[p + 2]);
    return name;
}

}  // namespace qvsip::dnstest
