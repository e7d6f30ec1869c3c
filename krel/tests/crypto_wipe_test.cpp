// Secret state is overwritten before its storage is given back: each object is built in a buffer of
// our own, used, destroyed in place, and the buffer is then searched for what it held.

#include "crypto_test_support.h"

#include "krel_aes.h"
#include "krel_block_cipher_mode_of_operation.h"
#include "krel_block_cipher_mode_of_operation_aead_selector.h"
#include "krel_hash_blake2b.h"
#include "krel_hash_computer.h"
#include "krel_hash_hmac.h"
#include "krel_hash_md5.h"
#include "krel_hash_sha1.h"
#include "krel_hash_sha2.h"
#include "krel_hash_sha3.h"
#include "krel_key_derivation_function_pbkdf2.h"

#include <algorithm>
#include <new>

using namespace krel_test;

namespace {

// No byte here is zero, so a leftover piece of the key cannot pass for cleared storage. The tests
// also use parts of it as message, salt, nonce and counter block.
const unsigned char secret_key[32] = {0xA5, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA,
                                      0xBB, 0xCC, 0xDD, 0xEE, 0xF1, 0x0F, 0x1E, 0x2D, 0x3C, 0x4B, 0x5A,
                                      0x69, 0x78, 0x87, 0x96, 0xA5, 0xB4, 0xC3, 0xD2, 0xE1, 0xF0};

// Holds raw storage for one T. It does not destroy what make() built: the caller runs the
// destructor by hand, exactly once, and can then still read the bytes because the arena outlives
// the object.
template <class T>
struct arena {
    alignas(64) unsigned char bytes[sizeof(T)];
    // Zero-filled first, so padding that never held data does not count as left over.
    arena() { std::fill(std::begin(bytes), std::end(bytes), 0); }
    template <class... Args>
    T& make(Args&&... args) {
        return *new (bytes) T(std::forward<Args>(args)...);
    }
    // Looks at the whole footprint of T, padding included, so a type that leaves a vtable pointer
    // behind cannot pass and needs contains() instead.
    bool all_zero() const {
        return std::all_of(std::begin(bytes), std::end(bytes), [](unsigned char b) { return b == 0; });
    }
    bool contains(const unsigned char* needle, std::size_t n) const {
        return std::search(std::begin(bytes), std::end(bytes), needle, needle + n) != std::end(bytes);
    }
};

template <class C>
void digest_state_is_wiped() {
    arena<C> a;
    C& c = a.make();
    const bytes message(200, 0x5a);
    // 150 bytes leave 22 over after 64-byte blocks (2 * 64 = 128) and after one 128-byte SHA-512
    // block, and 14 over after the 136-byte SHA3-256 rate.
    c.update(message.data(), 150); // leaves a partial block in the buffer
    c.~C();
    EXPECT_TRUE(a.all_zero());
}

TEST(crypto_wipe, digest_computers) {
    digest_state_is_wiped<krel::hash::md5::computer_optimized>();
    digest_state_is_wiped<krel::hash::sha1::computer_optimized>();
    digest_state_is_wiped<krel::hash::sha256::computer_optimized>();
    digest_state_is_wiped<krel::hash::sha512::computer_optimized>();
    digest_state_is_wiped<krel::hash::sha3_256_optimized::computer>();
}

TEST(crypto_wipe, keyed_objects) {
    {
        arena<krel::hash::hmac::computer<krel::hash::sha256::computer_optimized>> a;
        auto& mac = a.make(secret_key, 32);
        // Twenty bytes do not fill a 64-byte SHA-256 block, so secret message bytes are still
        // waiting in the state when the destructor runs.
        mac.update(secret_key, 20);
        mac.~computer();
        EXPECT_TRUE(a.all_zero());
    }
    {
        arena<krel::hash::blake2b::computer> a;
        auto& b = a.make(32, secret_key, 32);
        b.update(secret_key, 10);
        b.~computer();
        EXPECT_TRUE(a.all_zero());
    }
    {
        arena<krel::aes_optimized2::encryptor> a;
        // Built and destroyed in one expression: what could remain is what the constructor stored
        // from the key.
        a.make(secret_key, 32).~encryptor();
        EXPECT_TRUE(a.all_zero());
        arena<krel::aes_optimized2::decryptor> d;
        d.make(secret_key, 32).~decryptor();
        EXPECT_TRUE(d.all_zero());
    }
    // AES-NI instructions fault on a processor without them, so this part runs only where they are
    // supported.
    if (krel::aes_x86_aes_ni::is_supported()) {
        arena<krel::aes_x86_aes_ni::encryptor> a;
        a.make(secret_key, 16).~encryptor();
        EXPECT_TRUE(a.all_zero());
    }
    {
        using ctr = krel::block_cipher_mode_of_operation::ctr<krel::aes_optimized2>::encryptor;
        arena<ctr> a;
        ctr& c = a.make(secret_key, 16, secret_key + 16, 16);
        // 21 bytes are one 16-byte block and 5 bytes more, so the object is destroyed partway
        // through a block of key stream.
        bytes data(21, 0);
        c.encrypt_in_place(data.data(), data.size());
        c.~ctr();
        EXPECT_TRUE(a.all_zero());
    }
    {
        using pbkdf2 = krel::key_derivation_function_pbkdf2<krel::hash::sha512::computer_optimized>;
        arena<pbkdf2> a;
        pbkdf2& k = a.make(krel::array_const_ref<unsigned char>(secret_key, 32),
                           krel::array_const_ref<unsigned char>(secret_key, 8), 2);
        // Ten bytes are a fraction of the 64-byte SHA-512 output block, so the object is destroyed
        // with derived bytes it has not handed out.
        bytes out(10);
        k.generate(mview(out));
        k.~pbkdf2();
        EXPECT_TRUE(a.all_zero());
    }
}

// Objects with a vtable or a variant keep those words; no key, round key, hash subkey or digest
// bytes remain.
TEST(crypto_wipe, selectors_and_computers_by_id) {
    unsigned char h[16] = {};
    // Encrypting the zero block under the key gives the GCM hash subkey, which is searched for
    // below along with the key.
    krel::aes_optimized2::encryptor(secret_key, 16).encrypt_block_in_place(h);
    {
        using gcm = krel::block_cipher_mode_of_operation::aead::hidden::runtime_selector::encryptor;
        arena<gcm> a;
        gcm& g = a.make(krel::array_const_ref<unsigned char>(secret_key, 16));
        bytes data(40, 1), tag(16);
        ASSERT_TRUE(g.encrypt(krel::array_const_ref<unsigned char>(secret_key, 12), mview(data), mview(tag)));
        if (krel::aes_x86_aes_ni::is_supported()) {
            // The first AES round key is the key itself. Without this positive check, a search
            // that could not find anything would make the checks after destruction pass for
            // nothing.
            EXPECT_TRUE(a.contains(secret_key, 8)); // the search finds the first round key while alive
        }
        g.~gcm();
        EXPECT_FALSE(a.contains(secret_key, 8));
        EXPECT_FALSE(a.contains(h, 8));
    }
    {
        arena<krel::hash::computer> a;
        auto& c = a.make(krel::hash::algorithm::sha256, krel::array_const_ref<unsigned char>(secret_key, 32));
        c.update(krel::array_const_ref<unsigned char>(secret_key, 32));
        const auto mac = c.finish();
        // A separate copy of the digest, so that there is something to search for once the
        // computer is destroyed.
        const bytes digest(mac.begin(), mac.end());
        c.~computer();
        EXPECT_TRUE(a.all_zero());
        EXPECT_FALSE(a.contains(digest.data(), 8));
    }
}

} // namespace
