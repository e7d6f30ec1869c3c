#pragma once

// Record MAC computers: the HMAC (RFC 2104) that the record layer computes over TLS 1.2-style
// MAC-then-encrypt and encrypt-then-MAC records, keyed from the key-expansion stream. The pad blocks
// are derived once per key, so a record costs the hashing of its own bytes plus the two pad blocks.
// A computer belongs to one direction of one record layer (one thread); it lives in place inside a
// holder and wipes its pads and hash state when destroyed.

#include "krel_protocol_tls_in_place.h"
#include "krel_protocol_tls_prf.h"

#include <cstddef>
#include <cstdint>

namespace krel::protocol::tls::mac {

class computer {
public:
    virtual ~computer() = default;
    virtual void update(byte_view bytes) = 0;
    // Computes the MAC of everything fed since the last reset into the object.
    virtual void finish() = 0;
    // The MAC: mac_length() bytes.
    virtual byte_view result() const = 0;
    // Starts the next MAC under the same key.
    virtual void reset() = 0;
    // The MAC of prefix || data[0, length) where length is secret and lies in [min_length, max_length]:
    // all max_length bytes of data are read and the hash compresses the same number of blocks whatever
    // the length is, so neither the time nor the memory accesses tell the length (the record layer's
    // defence against padding-timing attacks on CBC records). The MAC is left in result(); the running
    // message is reset.
    virtual void finish_secret_length(byte_view prefix, const unsigned char* data, std::size_t min_length,
                                      std::size_t max_length, std::size_t length) = 0;

    std::uint32_t mac_length() const { return _mac_length; }

protected:
    explicit computer(std::uint32_t mac_length) : _mac_length(mac_length) {}

private:
    std::uint32_t _mac_length;
};

// MAC algorithm 1: length 0; everything does nothing.
class computer_null final : public computer {
public:
    computer_null() : computer(0) {}
    void update(byte_view) override {}
    void finish() override {}
    byte_view result() const override { return {}; }
    void reset() override {}
    void finish_secret_length(byte_view, const unsigned char*, std::size_t, std::size_t,
                              std::size_t) override {}
};

// HMAC over H with a key of H::digest_size bytes (shorter than the block).
template <class H> class computer_hmac_ final : public computer {
public:
    explicit computer_hmac_(byte_view key);
    ~computer_hmac_() override;
    void update(byte_view bytes) override {
        _hash.update(bytes.data(), static_cast<std::size_t>(bytes.size()));
    }
    void finish() override;
    byte_view result() const override { return byte_view(_result, H::digest_size); }
    void reset() override;
    void finish_secret_length(byte_view prefix, const unsigned char* data, std::size_t min_length,
                              std::size_t max_length, std::size_t length) override;

private:
    H _hash;
    unsigned char _inner_pad[H::block_size];
    unsigned char _outer_pad[H::block_size];
    unsigned char _result[H::digest_size] = {};
};

// A holder that starts with the null computer.
class holder : public krel::protocol::tls::detail::in_place_holder<computer, 1024> {
public:
    holder() { emplace<computer_null>(); }
};

// Replaces the holder's computer by the one for the algorithm (1 null, 2 HMAC-MD5, 3 HMAC-SHA1,
// 4 HMAC-SHA256, 5 HMAC-SHA384), taking its key (as many bytes as the MAC length) from key_stream.
// Any other algorithm throws krel::general_exception "Unsupported TLS MAC algorithm" and leaves the
// holder's computer as it was.
computer& make_mac_computer(holder& out, mac_algorithm algorithm, prf::abstract_prf& key_stream);

// The MAC length of an algorithm; 0 for null and unknown ones.
std::uint32_t mac_length_of(mac_algorithm algorithm);

} // namespace krel::protocol::tls::mac
