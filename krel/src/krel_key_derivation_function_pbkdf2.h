#pragma once

// PBKDF2 (RFC 8018) with HMAC over the hash T (SHA-512 in use) as a forward-only byte stream: reading
// 64 bytes at once or in pieces gives the same bytes. The salt is absorbed once; every block starts
// from a copy of the keyed, salted MAC. One thread at a time; destruction wipes everything.

#include "krel_crypto_bytes.h"
#include "krel_array.h"
#include "krel_exception.h"
#include "krel_hash_hmac.h"

#include <algorithm>
#include <cstdint>

namespace krel {

template <class T>
class key_derivation_function_pbkdf2 {
public:
    // Throws krel::general_exception "_iteration_count <= 0" when the count is below 1.
    key_derivation_function_pbkdf2(array_const_ref<unsigned char> password, array_const_ref<unsigned char> salt,
                                   std::int32_t iteration_count)
        : _iteration_count(iteration_count), _mac(password) {
        KREL_THROW_IF(_iteration_count <= 0);
        _mac.update(salt);
    }
    key_derivation_function_pbkdf2(const key_derivation_function_pbkdf2&) = delete;
    key_derivation_function_pbkdf2& operator=(const key_derivation_function_pbkdf2&) = delete;
    ~key_derivation_function_pbkdf2() {
        hidden::bytes::wipe_object(_block);
        hidden::bytes::wipe_object(_unread);
        hidden::bytes::wipe_object(_next_index);
        hidden::bytes::wipe_object(_iteration_count);
    }

    // Fills out with the next bytes of the output stream.
    void generate(array_ref<unsigned char> out) {
        unsigned char* p = out.data();
        std::int32_t wanted = out.size();
        while (wanted > 0) {
            if (_unread == 0)
                next_block();
            const std::int32_t n = std::min(_unread, wanted);
            std::memcpy(p, _block + (T::digest_size - _unread), static_cast<std::size_t>(n));
            _unread -= n;
            p += n;
            wanted -= n;
        }
    }

private:
    void next_block() {
        hash::hmac::computer<T> mac = _mac;
        unsigned char index[4];
        hidden::bytes::store_be32(index, _next_index);
        mac.update(index, 4);
        unsigned char u[T::digest_size];
        mac.finish(u);
        std::memcpy(_block, u, sizeof u);
        for (std::int32_t j = 1; j < _iteration_count; ++j) {
            mac.update(u, sizeof u);
            mac.finish(u);
            for (int k = 0; k < T::digest_size; ++k)
                _block[k] ^= u[k];
        }
        ++_next_index;
        _unread = T::digest_size;
        hidden::bytes::wipe_object(u);
    }

    std::int32_t _iteration_count;
    hash::hmac::computer<T> _mac; // keyed with the password, salt already fed
    unsigned char _block[T::digest_size] = {};
    std::int32_t _unread = 0;
    std::uint32_t _next_index = 1;
};

} // namespace krel
