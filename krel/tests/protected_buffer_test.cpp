#include "crypto_test_support.h"

#include "krel_asn1_der.h"
#include "krel_protected_buffer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

using namespace krel_test;

namespace {

std::string stored(const krel::protected_buffer& b) {
    const auto v = b.stored_bytes_for_test();
    return to_hex(v.data(), static_cast<std::size_t>(v.size()));
}

bytes secret(std::size_t n) {
    bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<unsigned char>(0x30 + i);
    return b;
}

} // namespace

TEST(protected_buffer, bytes_are_enciphered_while_locked) {
    krel::protected_buffer b;
    EXPECT_TRUE(b.is_locked());
    EXPECT_EQ(b.stored_bytes_for_test().size(), 0);

    const bytes plain = secret(33);
    b.unlock().assign(view(plain));
    EXPECT_FALSE(b.is_locked());
    EXPECT_EQ(stored(b), to_hex(plain));
    b.lock();
    EXPECT_TRUE(b.is_locked());
    EXPECT_EQ(b.stored_bytes_for_test().size(), 33);
    EXPECT_NE(stored(b), to_hex(plain));

    {
        krel::protected_buffer::scoped_unlock open(b);
        EXPECT_EQ(to_hex(open.bytes().data(), 33), to_hex(plain));
    }
    EXPECT_TRUE(b.is_locked());
}

TEST(protected_buffer, nested_unlocks_only_count) {
    krel::protected_buffer b;
    const bytes plain = secret(20);
    b.assign(view(plain));
    const std::string locked = stored(b);
    b.unlock();
    b.unlock();
    b.lock();
    EXPECT_FALSE(b.is_locked());
    EXPECT_EQ(stored(b), to_hex(plain)); // still plain after the inner lock
    b.lock();
    EXPECT_TRUE(b.is_locked());
    EXPECT_NE(stored(b), to_hex(plain));
    EXPECT_NE(stored(b), locked); // the counter moved on with the unlock
}

// Every lock enciphers with keystream no earlier lock used, so equal contents never give equal
// ciphertexts, and a new length (replaced while unlocked) is covered as well.
TEST(protected_buffer, every_lock_uses_fresh_keystream) {
    krel::protected_buffer b;
    const bytes plain = secret(40);
    b.assign(view(plain));
    std::vector<std::string> seen{stored(b)};
    for (int i = 0; i < 5; ++i) {
        b.unlock();
        b.lock();
        for (const auto& s : seen)
            EXPECT_NE(stored(b), s);
        seen.push_back(stored(b));
    }
    // A new length set while unlocked is enciphered and comes back the same.
    {
        krel::protected_buffer::scoped_unlock open(b);
        open.bytes().assign(view(secret(7)));
    }
    {
        krel::protected_buffer::scoped_unlock open(b);
        EXPECT_EQ(to_hex(open.bytes().data(), 7), to_hex(secret(7)));
    }
}

TEST(protected_buffer, stored_key_is_masked) {
    krel::protected_buffer a, b;
    unsigned char stored_key[16], cipher_key[16], other_stored[16], other_cipher[16];
    for (int round = 0; round < 3; ++round) {
        a.assign(view(secret(16 + round)));
        a.stored_key_for_test(stored_key);
        a.cipher_key_for_test(cipher_key);
        EXPECT_NE(to_hex(stored_key, 16), to_hex(cipher_key, 16));
    }
    b.stored_key_for_test(other_stored);
    b.cipher_key_for_test(other_cipher);
    EXPECT_NE(to_hex(cipher_key, 16), to_hex(other_cipher, 16)); // a key of its own per buffer
    // The mask is one value for the whole process.
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(stored_key[i] ^ cipher_key[i], other_stored[i] ^ other_cipher[i]);
}

TEST(protected_buffer, released_entries_are_reused) {
    std::vector<std::unique_ptr<krel::protected_buffer>> buffers;
    for (int i = 0; i < 4; ++i)
        buffers.push_back(std::make_unique<krel::protected_buffer>());
    const std::int32_t slot = buffers[1]->registry_slot_for_test();
    ASSERT_GE(slot, 0);
    buffers[1].reset();
    krel::protected_buffer next;
    EXPECT_EQ(next.registry_slot_for_test(), slot);

    krel::protected_buffer moved(std::move(next));
    EXPECT_EQ(moved.registry_slot_for_test(), slot);
    moved.assign(view(secret(3)));
    krel::protected_buffer target;
    target = std::move(moved);
    krel::protected_buffer::scoped_unlock open(target);
    EXPECT_EQ(to_hex(open.bytes().data(), 3), to_hex(secret(3)));
}

TEST(protected_buffer, concurrent_users_of_one_buffer) {
    krel::protected_buffer b;
    const bytes plain = secret(64);
    b.assign(view(plain));
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                krel::protected_buffer::scoped_unlock open(b);
                if (to_hex(open.bytes().data(), 64) != to_hex(plain))
                    ++wrong;
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_TRUE(b.is_locked());
}

TEST(protected_buffer, der_content_goes_in_locked) {
    const bytes element = from_hex("0410"
                                   "000102030405060708090a0b0c0d0e0f"
                                   "0500");
    krel::protected_buffer b;
    krel::der::cursor rest;
    ASSERT_TRUE(krel::der::read_protected_bytes(krel::der::tag::octet_string, view(element), b, rest));
    EXPECT_EQ(to_hex(rest.data(), 2), "0500");
    EXPECT_TRUE(b.is_locked());
    EXPECT_NE(stored(b), "000102030405060708090a0b0c0d0e0f");
    {
        krel::protected_buffer::scoped_unlock open(b);
        EXPECT_EQ(to_hex(open.bytes().data(), 16), "000102030405060708090a0b0c0d0e0f");
    }
    // A wrong tag leaves the buffer as it was.
    EXPECT_FALSE(krel::der::read_protected_bytes(krel::der::tag::integer, view(element), b, rest));
    krel::protected_buffer::scoped_unlock open(b);
    EXPECT_EQ(open.bytes().size(), 16);
}

// A read deciphers a copy and leaves the stored ciphertext as it was, locked or unlocked; assigning to
// a locked buffer enciphers the new bytes under keystream that no earlier content used (also when the
// same bytes come again), and an unlock gives them back.
TEST(protected_buffer, read_and_assign_keep_the_buffer_locked) {
    krel::protected_buffer b;
    krel::sensitive_pod_buffer<unsigned char> copy;
    b.read(copy);
    EXPECT_TRUE(copy.empty());

    std::vector<std::string> seen;
    for (const std::size_t size : {40, 40, 7, 0, 33}) {
        SCOPED_TRACE(size);
        const bytes plain = secret(size);
        b.assign(view(plain));
        EXPECT_TRUE(b.is_locked());
        if (size != 0) {
            EXPECT_NE(stored(b), to_hex(plain));
            for (const auto& s : seen)
                EXPECT_NE(stored(b).substr(0, 14), s.substr(0, 14));
            seen.push_back(stored(b));
        }
        const std::string before = stored(b);
        b.read(copy);
        EXPECT_EQ(to_hex(copy.data(), static_cast<std::size_t>(copy.size())), to_hex(plain));
        EXPECT_EQ(stored(b), before);
        EXPECT_TRUE(b.is_locked());
        krel::protected_buffer::scoped_unlock open(b);
        EXPECT_EQ(to_hex(open.bytes().data(), static_cast<std::size_t>(open.bytes().size())), to_hex(plain));
        // Unlocked, a read copies the plain bytes and an assignment replaces them in the clear.
        b.read(copy);
        EXPECT_EQ(to_hex(copy.data(), static_cast<std::size_t>(copy.size())), to_hex(plain));
    }
    {
        krel::protected_buffer::scoped_unlock open(b);
        b.assign(view(secret(5)));
        EXPECT_EQ(stored(b), to_hex(secret(5)));
    }
    b.read(copy);
    EXPECT_EQ(to_hex(copy.data(), 5), to_hex(secret(5)));
}
