#pragma once

// One handshake flight: the messages (and change_cipher_spec records) that an endpoint sends or
// receives in one go. Endpoints write flights to the handshake transport and read the peer's flights
// back from it, so an endpoint always sees a complete flight. Six entries cover the longest flight of
// TLS 1.0 to 1.3 and DTLS.

#include "krel_array.h"
#include "krel_location.h"
#include "krel_protocol_tls_pipe.h"
#include "krel_string.h"

#include <cstdint>
#include <utility>

namespace krel::protocol::tls::handshake {

struct flight_entry {
    // DTLS message_seq of a handshake message; 0 otherwise.
    std::uint16_t message_sequence = 0;
    // Sent under, or received under.
    std::int32_t epoch = 0;
    // 22 handshake message, 20 change_cipher_spec.
    std::uint8_t content_type = 22;
    // A handshake message: the 4-byte TLS header (type, 24-bit length) and the body, also for DTLS.
    // A change_cipher_spec: the record's payload.
    string bytes;
};

class flight {
public:
    static constexpr std::int32_t max_entries = 6;

    std::int32_t size() const noexcept { return _count; }
    bool empty() const noexcept { return _count == 0; }

    // A seventh entry raises "Requested capacity too large" and adds nothing.
    void push(flight_entry entry) {
        if (_count == max_entries)
            throw_capacity_too_large(KREL_LOCATION);
        _entries[_count++] = std::move(entry);
    }
    void clear() noexcept {
        for (std::int32_t i = 0; i < _count; ++i)
            _entries[i] = flight_entry{};
        _count = 0;
    }

    flight_entry& operator[](std::int32_t i) noexcept { return _entries[i]; }
    const flight_entry& operator[](std::int32_t i) const noexcept { return _entries[i]; }
    flight_entry* begin() noexcept { return _entries; }
    flight_entry* end() noexcept { return _entries + _count; }
    const flight_entry* begin() const noexcept { return _entries; }
    const flight_entry* end() const noexcept { return _entries + _count; }

private:
    flight_entry _entries[max_entries];
    std::int32_t _count = 0;
};

using flight_pipe = pipe<flight>;

} // namespace krel::protocol::tls::handshake
