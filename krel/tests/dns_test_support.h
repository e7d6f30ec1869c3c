#pragma once

// Builds DNS answers byte by byte for the parser and client tests: a header, questions and resource
// records written in order, with names either spelled out or as compression pointers.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dns_test {

class packet_writer {
public:
    std::vector<std::uint8_t> bytes;

    // Header: id, the two flag bytes and the four counts.
    packet_writer& header(std::uint16_t id, std::uint8_t flags1, std::uint8_t flags2, std::uint16_t qd,
                          std::uint16_t an, std::uint16_t ns, std::uint16_t ar) {
        u16(id);
        bytes.push_back(flags1);
        bytes.push_back(flags2);
        u16(qd);
        u16(an);
        u16(ns);
        u16(ar);
        return *this;
    }
    packet_writer& u8(std::uint8_t v) {
        bytes.push_back(v);
        return *this;
    }
    packet_writer& u16(std::uint32_t v) {
        bytes.push_back(static_cast<std::uint8_t>(v >> 8));
        bytes.push_back(static_cast<std::uint8_t>(v));
        return *this;
    }
    packet_writer& u32(std::uint32_t v) {
        u16(v >> 16);
        return u16(v & 0xFFFF);
    }
    // Labels then the zero byte.
    packet_writer& name(std::string_view dotted) {
        std::size_t start = 0;
        while (!dotted.empty()) {
            std::size_t end = dotted.find('.', start);
            if (end == std::string_view::npos)
                end = dotted.size();
            bytes.push_back(static_cast<std::uint8_t>(end - start));
            bytes.insert(bytes.end(), dotted.begin() + static_cast<std::ptrdiff_t>(start),
                         dotted.begin() + static_cast<std::ptrdiff_t>(end));
            if (end == dotted.size())
                break;
            start = end + 1;
        }
        bytes.push_back(0);
        return *this;
    }
    packet_writer& pointer(std::uint16_t offset) { return u16(0xC000u | offset); }
    packet_writer& raw(std::initializer_list<std::uint8_t> more) {
        bytes.insert(bytes.end(), more);
        return *this;
    }
    packet_writer& question(std::string_view qname, std::uint16_t type) {
        name(qname);
        u16(type);
        return u16(1);
    }
    // Owner name, type, class IN, ttl, then the data given as bytes.
    packet_writer& record(std::string_view owner, std::uint16_t type, std::uint32_t ttl,
                          const std::vector<std::uint8_t>& data) {
        name(owner);
        u16(type);
        u16(1);
        u32(ttl);
        u16(static_cast<std::uint32_t>(data.size()));
        bytes.insert(bytes.end(), data.begin(), data.end());
        return *this;
    }
    std::size_t size() const { return bytes.size(); }
};

inline std::vector<std::uint8_t> ipv4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    return {a, b, c, d};
}

inline std::vector<std::uint8_t> encoded_name(std::string_view dotted) {
    packet_writer w;
    w.name(dotted);
    return w.bytes;
}

// SRV data: priority, weight, port, target (spelled out).
inline std::vector<std::uint8_t> srv_data(std::uint16_t priority, std::uint16_t weight, std::uint16_t port,
                                          std::string_view target) {
    packet_writer w;
    w.u16(priority).u16(weight).u16(port).name(target);
    return w.bytes;
}

} // namespace dns_test
