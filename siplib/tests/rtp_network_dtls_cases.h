#pragma once

// Datagrams the DTLS-SRTP receiver must tell apart, shared by the tests and the fuzz target's seeds:
// DTLS 1.0 and 1.2 record headers whose length fits, the DTLS 1.3 unified header, and what is not
// DTLS (short records, other content types or versions, RTP, STUN, ZRTP).

#include <cstddef>
#include <string>
#include <vector>

namespace Rtp::test {

struct DtlsClassificationCase {
    const char* name;
    std::string datagram;
    bool dtls;
};

inline std::string dtlsRecord(unsigned char type, unsigned char v1, unsigned char v2, std::size_t length,
                              std::size_t body) {
    std::string d = {static_cast<char>(type), static_cast<char>(v1), static_cast<char>(v2)};
    d.append(8, '\0');
    d.push_back(static_cast<char>(length >> 8));
    d.push_back(static_cast<char>(length));
    d.append(body, 'x');
    return d;
}

inline std::vector<DtlsClassificationCase> dtlsClassificationCases() {
    return {
        {"handshake DTLS 1.2, empty", dtlsRecord(22, 0xFE, 0xFD, 0, 0), true},
        {"12 bytes", dtlsRecord(22, 0xFE, 0xFD, 0, 0).substr(0, 12), false},
        {"alert DTLS 1.0", dtlsRecord(21, 0xFE, 0xFF, 2, 2), true},
        {"application data", dtlsRecord(23, 0xFE, 0xFD, 5, 9), true},
        {"cipher change record (content type 20)", dtlsRecord(20, 0xFE, 0xFD, 1, 1), true},
        {"ack", dtlsRecord(26, 0xFE, 0xFD, 0, 0), true},
        {"length beyond the datagram", dtlsRecord(22, 0xFE, 0xFD, 3, 2), false},
        {"content type 24", dtlsRecord(24, 0xFE, 0xFD, 0, 0), false},
        {"content type 25", dtlsRecord(25, 0xFE, 0xFD, 0, 0), false},
        {"version FE FC in a plain header", dtlsRecord(22, 0xFE, 0xFC, 0, 0), false},
        {"TLS version", dtlsRecord(22, 0x03, 0x03, 0, 0), false},
        {"unified header 0x2F", std::string("\x2F\x01\x02", 3), true},
        {"unified header 0x3F", std::string("\x3F", 1), true},
        {"RTP", std::string("\x80\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x01\x00", 13), false},
        {"STUN", std::string("\x00\x01\x00\x00\x21\x12\xA4\x42\x00\x00\x00\x00\x00", 13), false},
        {"ZRTP", std::string("\x10\x00\x00\x01\x5A\x52\x54\x50\x00\x00\x00\x00\x00", 13), false},
        {"empty", std::string(), false},
    };
}

} // namespace Rtp::test
