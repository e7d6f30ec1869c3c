#pragma once

// HMAC (RFC 2104) over any digest computer T. The states after the inner and the outer pad block are
// kept, so a message costs its own blocks plus the outer computer's last block. One thread at a
// time; copies are independent. Destruction wipes the pad states and the inner state.

#include "krel_crypto_bytes.h"
#include "krel_hash_interface.h"
#include "krel_constant_time.h"

#include <cstddef>
#include <cstring>

namespace krel::hash::hmac {

template <class T>
class computer : public detail::byte_range_interface<computer<T>> {
public:
    using detail::byte_range_interface<computer<T>>::update;
    using detail::byte_range_interface<computer<T>>::finish;

    static constexpr int digest_size = T::digest_size;
    static constexpr int block_size = T::block_size;

    computer(const unsigned char* key, std::size_t key_size) { set_key(key, key_size); }
    explicit computer(array_const_ref<unsigned char> key) { set_key(key); }
    computer(const computer&) = default;
    computer& operator=(const computer&) = default;
    // The three computers wipe themselves.
    ~computer() = default;

    // A key longer than the block is hashed first; shorter keys are zero-padded. Leaves the computer
    // keyed with an empty message.
    void set_key(const unsigned char* key, std::size_t key_size) {
        unsigned char ipad[block_size] = {};
        unsigned char opad[block_size] = {};
        if (key_size <= static_cast<std::size_t>(block_size)) {
            if (key_size != 0) {
                std::memcpy(ipad, key, key_size);
                std::memcpy(opad, key, key_size);
            }
        } else {
            T hashed;
            hashed.update(key, key_size);
            hashed.finish(ipad);
            std::memcpy(opad, ipad, digest_size);
        }
        for (int i = 0; i < block_size; ++i) {
            ipad[i] ^= 0x36;
            opad[i] ^= 0x5c;
        }
        _inner_start.reset();
        _inner_start.update(ipad, block_size);
        _outer_start.reset();
        _outer_start.update(opad, block_size);
        krel::hidden::bytes::wipe_object(ipad);
        krel::hidden::bytes::wipe_object(opad);
        reset();
    }
    void set_key(array_const_ref<unsigned char> key) { set_key(key.data(), static_cast<std::size_t>(key.size())); }

    computer& update(const unsigned char* data, std::size_t size) {
        _inner.update(data, size);
        return *this;
    }

    // Writes the digest_size-byte MAC and starts a new message under the same key.
    void finish(unsigned char* out) {
        unsigned char inner_digest[digest_size];
        _inner.finish(inner_digest);
        _inner = _inner_start;
        T outer = _outer_start;
        outer.update(inner_digest, digest_size);
        outer.finish(out);
        krel::hidden::bytes::wipe_object(inner_digest);
    }

    // Finishes the message and compares the MAC with an expected tag of 1 to digest_size bytes (a
    // truncated MAC compares its leading bytes), in constant time. False for an empty or over-long tag.
    [[nodiscard]] bool finish_and_verify(array_const_ref<unsigned char> expected) {
        unsigned char mac[digest_size];
        finish(mac);
        const bool ok = expected.size() > 0 && expected.size() <= digest_size &&
                        constant_time_equal(array_const_ref<unsigned char>(mac, expected.size()), expected);
        krel::hidden::bytes::wipe_object(mac);
        return ok;
    }

    // Discards the message fed so far; the key stays.
    void reset() { _inner = _inner_start; }

private:
    T _inner_start; // after the inner pad block
    T _outer_start; // after the outer pad block
    T _inner;       // the message so far
};

} // namespace krel::hash::hmac
