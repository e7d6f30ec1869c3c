/*
 * Picks a hash at run time and builds its implementation inside the computer object. The two
 * constructors that take an id go through build, which maps it to a concrete digest type and has
 * place construct the plain or HMAC adapter in _storage; later calls reach it through the virtual
 * functions of _impl. Copying asks the source's implementation to clone itself into the target's
 * storage. Since _impl points into _storage, it is set again whenever the content is replaced.
 */
#include "krel_hash_computer.h"

#include "krel_crypto_bytes.h"
#include "krel_constant_time.h"
#include "krel_hash_hmac.h"
#include "krel_hash_md4.h"
#include "krel_hash_md5.h"
#include "krel_hash_ripemd160.h"
#include "krel_hash_sha1.h"
#include "krel_hash_sha2.h"
#include "krel_hash_sha3.h"

#include <new>

namespace krel::hash {
namespace {

using implementation = computer::implementation;

// Serves ids outside the table. Its id stays 0, so an id of 99 is reported back as unspecified,
// and the sizes stay 0 too; only the hmac flag records which constructor ran.
class implementation_unspecified final : public computer::implementation {
public:
    explicit implementation_unspecified(bool keyed) { hmac = keyed; }
    implementation* copy_to(void* storage) const override { return new (storage) implementation_unspecified(*this); }
    void update(const unsigned char*, std::size_t) override {}
    array_const_ref<unsigned char> finish() override { return array_const_ref<unsigned char>(nullptr, 0); }
    void set_key(const unsigned char*, std::size_t) override {}
    void reset() override {}
};

// Adapts a digest type T to the virtual interface, taking the sizes from T's constants. finish
// writes into _digest and returns a range over it, so the result survives update and reset, but
// the next finish overwrites it.
template <class T>
class implementation_plain final : public computer::implementation {
public:
    explicit implementation_plain(algorithm a) {
        id = static_cast<std::int32_t>(a);
        digest_bits = 8 * T::digest_size;
        digest_bytes = T::digest_size;
        block_bytes = T::block_size;
    }
    implementation_plain(const implementation_plain&) = default;
    ~implementation_plain() override { hidden::bytes::wipe_object(_digest); }

    implementation* copy_to(void* storage) const override { return new (storage) implementation_plain(*this); }
    void update(const unsigned char* data, std::size_t size) override { _computer.update(data, size); }
    array_const_ref<unsigned char> finish() override {
        _computer.finish(_digest);
        return array_const_ref<unsigned char>(_digest, T::digest_size);
    }
    void set_key(const unsigned char*, std::size_t) override {}
    void reset() override { _computer.reset(); }

private:
    T _computer;
    unsigned char _digest[T::digest_size] = {};
};

// Same shape as the plain adapter, with the running state in hmac::computer<T>. The digest size is
// T's own, since an HMAC is as long as the digest it is built on.
template <class T>
class implementation_hmac final : public computer::implementation {
public:
    implementation_hmac(algorithm a, const unsigned char* key, std::size_t key_size) : _computer(key, key_size) {
        id = static_cast<std::int32_t>(a);
        digest_bits = 8 * T::digest_size;
        digest_bytes = T::digest_size;
        block_bytes = T::block_size;
        hmac = true;
    }
    implementation_hmac(const implementation_hmac&) = default;
    ~implementation_hmac() override { hidden::bytes::wipe_object(_digest); }

    implementation* copy_to(void* storage) const override { return new (storage) implementation_hmac(*this); }
    void update(const unsigned char* data, std::size_t size) override { _computer.update(data, size); }
    array_const_ref<unsigned char> finish() override {
        _computer.finish(_digest);
        return array_const_ref<unsigned char>(_digest, T::digest_size);
    }
    void set_key(const unsigned char* key, std::size_t size) override { _computer.set_key(key, size); }
    void reset() override { _computer.reset(); }

private:
    hmac::computer<T> _computer;
    unsigned char _digest[T::digest_size] = {};
};

template <class T>
computer::implementation* place(void* storage, algorithm a, bool keyed, const unsigned char* key, std::size_t key_size) {
    // A T whose adapter outgrows the storage fails to compile here instead of overrunning the
    // buffer.
    static_assert(sizeof(implementation_hmac<T>) <= computer::storage_size);
    static_assert(sizeof(implementation_plain<T>) <= computer::storage_size);
    static_assert(alignof(implementation_hmac<T>) <= 16);
    if (keyed)
        return new (storage) implementation_hmac<T>(a, key, key_size);
    return new (storage) implementation_plain<T>(a);
}


} // namespace

// Has to agree with T::digest_size of the types chosen in build; a new algorithm needs an entry in
// both switches.
int digest_size(algorithm id) {
    switch (id) {
    case algorithm::md4:
    case algorithm::md5: return 16;
    case algorithm::ripemd160:
    case algorithm::sha1: return 20;
    case algorithm::sha224:
    case algorithm::sha3_224: return 28;
    case algorithm::sha256:
    case algorithm::sha3_256: return 32;
    case algorithm::sha384:
    case algorithm::sha3_384: return 48;
    case algorithm::sha512:
    case algorithm::sha3_512: return 64;
    default: return 0;
    }
}

computer::computer(algorithm id) { build(id, false, nullptr, 0); }

computer::computer(algorithm id, array_const_ref<unsigned char> key) {
    build(id, true, key.data(), static_cast<std::size_t>(key.size()));
}

// Cloning through the virtual call, not copying bytes, runs the real copy constructor and yields a
// pointer into this object's own storage.
computer::computer(const computer& other) { _impl = other._impl->copy_to(_storage); }

computer& computer::operator=(const computer& other) {
    // Self-assignment must be skipped: destroy would wipe the source before it is copied.
    if (this != &other) {
        destroy();
        _impl = other._impl->copy_to(_storage);
    }
    return *this;
}

computer::~computer() { destroy(); }

void computer::destroy() {
    // The destructor is called by hand because placement new made the object, and before the wipe,
    // since the virtual call reads the object in _storage.
    _impl->~implementation();
    hidden::bytes::wipe_object(_storage);
    hidden::bytes::wipe_object(_impl);
}

// Expects no live implementation in _storage: it wipes the bytes without running a destructor.
void computer::build(algorithm id, bool keyed, const unsigned char* key, std::size_t key_size) {
    hidden::bytes::wipe_object(_storage);
    void* s = _storage;
    switch (id) {
    case algorithm::md4: _impl = place<md4::computer>(s, id, keyed, key, key_size); break;
    case algorithm::md5: _impl = place<md5::computer_optimized>(s, id, keyed, key, key_size); break;
    case algorithm::ripemd160: _impl = place<ripemd160::computer>(s, id, keyed, key, key_size); break;
    case algorithm::sha1: _impl = place<sha1::computer_optimized>(s, id, keyed, key, key_size); break;
    case algorithm::sha224: _impl = place<sha224::computer_optimized>(s, id, keyed, key, key_size); break;
    case algorithm::sha256: _impl = place<sha256::computer_optimized>(s, id, keyed, key, key_size); break;
    case algorithm::sha384: _impl = place<sha384::computer_optimized>(s, id, keyed, key, key_size); break;
    case algorithm::sha512: _impl = place<sha512::computer_optimized>(s, id, keyed, key, key_size); break;
    case algorithm::sha3_224: _impl = place<sha3_224::computer>(s, id, keyed, key, key_size); break;
    case algorithm::sha3_256: _impl = place<sha3_256::computer>(s, id, keyed, key, key_size); break;
    case algorithm::sha3_384: _impl = place<sha3_384::computer>(s, id, keyed, key, key_size); break;
    case algorithm::sha3_512: _impl = place<sha3_512::computer>(s, id, keyed, key, key_size); break;
    default: _impl = new (s) implementation_unspecified(keyed); break;
    }
}

computer& computer::update(array_const_ref<array_const_ref<unsigned char>> ranges) {
    for (const auto& r : ranges)
        _impl->update(r.data(), static_cast<std::size_t>(r.size()));
    return *this;
}

// finish runs before the lengths are checked, so a rejected tag also ends the message. The length
// tests come before sub, keeping the slice inside the digest: with SHA-256, a 16-byte tag is
// compared with the first 16 of 32 bytes, and a 33-byte tag is refused.
bool computer::finish_and_verify(array_const_ref<unsigned char> expected) {
    const array_const_ref<unsigned char> mac = finish();
    return mac.size() > 0 && expected.size() > 0 && expected.size() <= mac.size() &&
           constant_time_equal(mac.sub(0, expected.size()), expected);
}

} // namespace krel::hash
