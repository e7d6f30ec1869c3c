#pragma once

// A digest or HMAC computer whose algorithm is chosen at run time by id, built inside the object (no
// heap allocation). An id outside the table gives an inert computer: updates are ignored and finish
// returns an empty range. One thread at a time; a copy carries the algorithm, the running state, the
// key and the last digest. Destruction wipes everything.

#include "krel_array.h"

#include <cstddef>
#include <cstdint>

namespace krel::hash {

enum class algorithm : int {
    unspecified = 0,
    md4 = 1,
    md5 = 2,
    ripemd160 = 3,
    sha1 = 4,
    sha224 = 5,
    sha256 = 6,
    sha384 = 7,
    sha512 = 8,
    sha3_224 = 9,
    sha3_256 = 10,
    sha3_384 = 11,
    sha3_512 = 12,
};

// Digest bytes of an id; 0 for unspecified and for ids outside the table.
int digest_size(algorithm id);

class computer {
public:
    // The base of the per-algorithm implementations that live in the computer's storage.
    class implementation {
    public:
        virtual ~implementation() = default;
        virtual implementation* copy_to(void* storage) const = 0;
        virtual void update(const unsigned char* data, std::size_t size) = 0;
        virtual array_const_ref<unsigned char> finish() = 0;
        virtual void set_key(const unsigned char* key, std::size_t size) = 0;
        virtual void reset() = 0;

        std::int32_t id = 0;
        std::int32_t digest_bits = 0;
        std::int32_t digest_bytes = 0;
        std::int32_t block_bytes = 0;
        bool hmac = false;

    protected:
        implementation() = default;
        implementation(const implementation&) = default;
        implementation& operator=(const implementation&) = default;
    };

    // A plain digest computer.
    explicit computer(algorithm id);
    // An HMAC computer keyed with key.
    computer(algorithm id, array_const_ref<unsigned char> key);
    computer(const computer& other);
    computer& operator=(const computer& other);
    ~computer();

    computer& update(array_const_ref<unsigned char> bytes) {
        _impl->update(bytes.data(), static_cast<std::size_t>(bytes.size()));
        return *this;
    }
    computer& update(const unsigned char* data, std::size_t size) {
        _impl->update(data, size);
        return *this;
    }
    // Feeds each range in order.
    computer& update(array_const_ref<array_const_ref<unsigned char>> ranges);
    // The digest (or MAC) of everything fed since the last finish or reset; starts a new message. The
    // range points into this computer and stays valid until the next finish, copy or destruction.
    array_const_ref<unsigned char> finish() { return _impl->finish(); }
    // Finishes and compares with an expected tag of 1 to digest_size() bytes in constant time (a
    // truncated tag compares the leading bytes). False for an empty or over-long tag, and always for
    // an inert computer.
    [[nodiscard]] bool finish_and_verify(array_const_ref<unsigned char> expected);
    void reset() { _impl->reset(); }
    // Re-keys an HMAC computer; does nothing for a plain one.
    void set_key(array_const_ref<unsigned char> key) {
        _impl->set_key(key.data(), static_cast<std::size_t>(key.size()));
    }

    algorithm id() const { return static_cast<algorithm>(_impl->id); }
    int digest_size() const { return _impl->digest_bytes; }
    int block_size() const { return _impl->block_bytes; }
    bool is_hmac() const { return _impl->hmac; }

    // Room for the largest implementation (HMAC over SHA-3: three Keccak states).
    static constexpr std::size_t storage_size = 1280;

private:
    void build(algorithm id, bool hmac, const unsigned char* key, std::size_t key_size);
    void destroy();

    alignas(16) unsigned char _storage[storage_size];
    implementation* _impl;
};

} // namespace krel::hash
