/*
 * Checks the keyed and plain hash computers, the constant-time comparison and PBKDF2 against
 * published vectors and fixed expected values. The vector helpers read a file, run each case
 * through a new computer and count the cases, so that a file yielding nothing fails instead of
 * passing. Later tests hold on to one computer and take it through finish, reset, copying and
 * re-keying, where each step starts from the state the step before left behind. The PBKDF2 tests
 * compare output drawn in one call with the same output drawn in pieces, and check that a bad
 * iteration count throws.
 */
#include "crypto_test_support.h"

#include "krel_constant_time.h"
#include "krel_exception.h"
#include "krel_hash_computer.h"
#include "krel_hash_hmac.h"
#include "krel_hash_sha1.h"
#include "krel_hash_sha2.h"
#include "krel_hash_sha3.h"
#include "krel_key_derivation_function_pbkdf2.h"

#include <nlohmann/json.hpp>

using namespace krel_test;
using krel::hash::algorithm;

namespace {

// Builds a new keyed computer for each call, so no state passes between cases. The MAC's size is
// signed, hence the cast for to_hex.
std::string mac_hex(algorithm id, const bytes& key, const bytes& msg) {
    krel::hash::computer c(id, view(key));
    c.update(view(msg));
    const auto mac = c.finish();
    return to_hex(mac.data(), static_cast<std::size_t>(mac.size()));
}

// Takes the computer by reference because finish changes it: callers go on to feed the same object
// its next message.
std::string digest_hex(krel::hash::computer& c) {
    const auto d = c.finish();
    return to_hex(d.data(), static_cast<std::size_t>(d.size()));
}

void check_hmac_file(algorithm id, const std::string& name) {
    const auto file = reference_vectors() / "HMAC" / name;
    SCOPED_TRACE(file.string());
    int n = 0;
    for (const auto& r : read_rsp(file)) {
        // Records without an "MD" field carry no expected value and are not counted.
        if (!r.has("MD"))
            continue;
        SCOPED_TRACE(r.line);
        EXPECT_EQ(mac_hex(id, r.hex("Key"), r.hex("Msg")), to_hex(r.hex("MD")));
        ++n;
    }
    // The loop also succeeds when it finds no record at all, so the count has to be checked
    // separately.
    EXPECT_GT(n, 0);
}

// One Wycheproof HMAC file: valid tags (full and truncated) verify, modified ones are refused.
void check_wycheproof_file(const char* name, algorithm id) {
    SCOPED_TRACE(name);
    std::ifstream in(shared_vectors() / "wycheproof" / name);
    // A fatal assertion leaves only this function: when one file cannot be opened, the caller
    // still goes on to its next file.
    ASSERT_TRUE(in);
    const auto doc = nlohmann::json::parse(in);
    int valid = 0, invalid = 0;
    for (const auto& group : doc["testGroups"]) {
        // tagSize is given in bits: 128 becomes 16 bytes, which is 32 hex digits in the comparison
        // below.
        const std::size_t tag_bytes = group["tagSize"].get<std::size_t>() / 8;
        for (const auto& t : group["tests"]) {
            SCOPED_TRACE(t["tcId"].get<int>());
            const bytes key = from_hex(t["key"].get<std::string>()),
                        msg = from_hex(t["msg"].get<std::string>());
            const bytes tag = from_hex(t["tag"].get<std::string>());
            krel::hash::computer c(id, view(key));
            c.update(view(msg));
            // The tag is passed with its own length, so a truncated one is checked against the
            // leading bytes of the full MAC.
            const bool verified = c.finish_and_verify(view(tag));
            // Any result text other than "valid" falls into the branch that expects a refusal.
            if (t["result"] == "valid") {
                EXPECT_TRUE(verified);
                // Recomputes the MAC and cuts it to the group's length. For a 16-byte tag, the
                // first 32 hex digits must match. This ties the verdict to the actual bytes, so a
                // verify that accepted everything would not be enough.
                EXPECT_EQ(mac_hex(id, key, msg).substr(0, 2 * tag_bytes), to_hex(tag));
                ++valid;
            } else {
                EXPECT_FALSE(verified);
                ++invalid;
            }
        }
    }
    EXPECT_GT(valid, 0);
    EXPECT_GT(invalid, 0);
}

// HMAC-SHA-1, -SHA-224 and -SHA-256 with the SHA extensions and with the portable compression: the
// RFC vectors and the Wycheproof files.
TEST(hmac, sha1_and_sha256_on_every_code_path) {
    // The callback ignores which path it is given. The helpers construct their computers inside
    // it, so each run starts with new hash state.
    on_each_code_path([](code_path) {
        check_hmac_file(algorithm::sha1, "rfc-2202-sha1.txt");
        check_hmac_file(algorithm::sha224, "rfc-4231-sha224.txt");
        check_hmac_file(algorithm::sha256, "rfc-4231-sha256.txt");
        check_wycheproof_file("hmac_sha1_test.json", algorithm::sha1);
        check_wycheproof_file("hmac_sha256_test.json", algorithm::sha256);
    });
}

TEST(hmac, rfc2202_2286_4231) {
    check_hmac_file(algorithm::md5, "rfc-2202-md5.txt");
    check_hmac_file(algorithm::sha1, "rfc-2202-sha1.txt");
    check_hmac_file(algorithm::ripemd160, "rfc-2286-ripemd160.txt");
    check_hmac_file(algorithm::sha224, "rfc-4231-sha224.txt");
    check_hmac_file(algorithm::sha256, "rfc-4231-sha256.txt");
    check_hmac_file(algorithm::sha384, "rfc-4231-sha384.txt");
    check_hmac_file(algorithm::sha512, "rfc-4231-sha512.txt");
}

// Wycheproof HMAC: valid tags (full and truncated) verify, modified ones are refused.
TEST(hmac, wycheproof) {
    // The algorithm named inside the JSON is not read, so each file must be paired here with the
    // right id.
    const struct {
        const char* file;
        algorithm id;
    } files[] = {{"hmac_sha1_test.json", algorithm::sha1},
                 {"hmac_sha256_test.json", algorithm::sha256},
                 {"hmac_sha384_test.json", algorithm::sha384},
                 {"hmac_sha512_test.json", algorithm::sha512}};
    for (const auto& f : files)
        check_wycheproof_file(f.file, f.id);
}

// Expected values from Python's hmac module: keys of exactly the block size are used as they are,
// one byte more and they are hashed first; the empty key is a block of zeros. SHA3-256 has a
// 136-byte block, SHA3-224 a 144-byte one.
TEST(hmac, key_lengths_around_the_block_size) {
    const bytes msg = text("Sample message for keylen=blocklen");
    // Byte i is i * 3 modulo 256, so index 85 holds 255 and index 86 wraps to 2. A longer key
    // extends a shorter one: the 65-byte key is the 64-byte key plus the byte 192, yet its MAC is
    // unrelated because it is hashed first.
    auto key = [](std::size_t n) {
        bytes k(n);
        for (std::size_t i = 0; i < n; ++i)
            k[i] = static_cast<unsigned char>(i * 3);
        return k;
    };
    const struct {
        algorithm id;
        std::size_t key_size;
        const char* mac;
    } cases[] = {
        {algorithm::sha256, 0, "c6a008599b85cdde2570041c7bb89988e42eac8c9134bb5b6ecb7feb979f25cc"},
        {algorithm::sha256, 64, "919eb8d49566d8144406747ff90a61813a444c962ae3b08b352e9ceb8e05fc18"},
        {algorithm::sha256, 65, "3fddf9913cc86e70782cbee6811329f148fae2760235fd9b611db32351c0e8c8"},
        {algorithm::sha3_256, 0, "633336fed48fd45a4cf4b2d865b54dbe203319efbcfc039df26d6a6f7f3d3db4"},
        {algorithm::sha3_256, 136, "82fd1b8b7f021e34c27b105479ba3863a7bd0c53ca099dead3659cd74cd06729"},
        {algorithm::sha3_256, 137, "d70095d96733f496ae1aeee7f0a8ff2e0e1c3790bb821026681fc72fe87f6c7a"},
        {algorithm::sha3_224, 0, "fccedd161ccca91d4c212fafdcca0d49498dc60a46003fa7f55fadca"},
        {algorithm::sha3_224, 144, "c066a6689fdfaaaad5552d86d98f858d47a4d6ebc67354eb83d7a952"},
        {algorithm::sha3_224, 145, "c03ea9ce6d8ac01f7781f0d4e1e5773294967edbd366ad8dc145ee99"},
    };
    for (const auto& c : cases) {
        // Packs both values into one number. The key sizes stay below 1000, so the last three
        // digits are the key size and the rest is the id.
        SCOPED_TRACE(static_cast<int>(c.id) * 1000 + static_cast<int>(c.key_size));
        EXPECT_EQ(mac_hex(c.id, key(c.key_size), msg), c.mac);
    }
    // The typed computer agrees with the computer by id.
    krel::hash::hmac::computer<krel::hash::sha3_256::computer> typed(view(key(137)));
    // The key passed to the constructor was a temporary and no longer exists here, so the test
    // relies on the constructor having taken all it needs from it.
    typed.update(view(msg));
    // The typed finish writes into a caller's buffer, which must hold the 32 bytes of a SHA3-256
    // digest.
    unsigned char out[32];
    typed.finish(out);
    EXPECT_EQ(to_hex(out, 32), "d70095d96733f496ae1aeee7f0a8ff2e0e1c3790bb821026681fc72fe87f6c7a");
}

// One computer goes through all the steps in order. "Jefe" with this message is the second test
// case of RFC 4231, and the re-keying step uses the first.
TEST(hmac, reuse_reset_rekey_and_copies) {
    const bytes key = text("Jefe"), msg = text("what do ya want for nothing?");
    const std::string expected = "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843";
    krel::hash::computer c(algorithm::sha256, view(key));
    c.update(view(msg));
    EXPECT_EQ(digest_hex(c), expected);
    // A second message under the same key, and reset after a partial one.
    c.update(view(text("garbage")));
    // Must drop the seven bytes just absorbed but keep the key, since no set_key follows before
    // the next message.
    c.reset();
    c.update(view(msg));
    EXPECT_EQ(digest_hex(c), expected);
    // A copy taken mid-message finishes the same way as its source.
    c.update(krel::array_const_ref<unsigned char>(msg.data(), 10));
    // The message has 28 bytes: 10 are absorbed before the copy, and the other 18 are fed to each
    // object separately.
    krel::hash::computer copy = c;
    c.update(krel::array_const_ref<unsigned char>(msg.data() + 10, static_cast<std::int32_t>(msg.size() - 10)));
    copy.update(krel::array_const_ref<unsigned char>(msg.data() + 10, static_cast<std::int32_t>(msg.size() - 10)));
    // The copy is finished first. If the two shared state, finishing it would spoil the result of
    // the source on the next line.
    EXPECT_EQ(digest_hex(copy), expected);
    EXPECT_EQ(digest_hex(c), expected);
    // Re-keying.
    c.set_key(view(bytes(20, 0x0b)));
    c.update(view(text("Hi There")));
    EXPECT_EQ(digest_hex(c), "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
    // Ranges fed as a list.
    const krel::array_const_ref<unsigned char> pieces[] = {krel::array_const_ref<unsigned char>(msg.data(), 3),
                                                           krel::array_const_ref<unsigned char>(msg.data() + 3, 25)};
    // The key set in the step before stays in force until replaced, so the first key has to be set
    // again for the expected value to apply.
    c.set_key(view(key));
    // The two ranges, 3 and 25 bytes, cover the 28-byte message without gap or overlap and must
    // hash as one continuous input.
    c.update(krel::array_const_ref<krel::array_const_ref<unsigned char>>(pieces, 2));
    EXPECT_EQ(digest_hex(c), expected);
    EXPECT_TRUE(c.is_hmac());
}

// The comparison behind every MAC and tag check: equal only for equal lengths and equal bytes, wherever
// a difference lies.
TEST(constant_time, equal_only_for_the_same_bytes) {
    // Seventeen bytes are two 8-byte words and one byte more, so the last position lies outside
    // the whole words. The differing cases of equal length each flip a single bit, for example 17
    // to 16 at the end.
    const bytes base = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17};
    struct {
        const char* label;
        bytes other;
        bool equal;
    } const cases[] = {
        {"same", base, true},
        {"first byte", {0x81, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17}, false},
        {"middle bit", {1, 2, 3, 4, 5, 6, 7, 9, 9, 10, 11, 12, 13, 14, 15, 16, 17}, false},
        {"last byte", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 16}, false},
        {"shorter", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, false},
        {"longer", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 0}, false},
        {"empty", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Both argument orders are tried, so the shorter range stands once on each side. The
        // "longer" case only adds a zero byte: its first 17 bytes are equal, and the length alone
        // must decide.
        EXPECT_EQ(krel::constant_time_equal(view(base), view(c.other)), c.equal);
        EXPECT_EQ(krel::constant_time_equal(view(c.other), view(base)), c.equal);
    }
    EXPECT_TRUE(krel::constant_time_equal({}, {}));
}

TEST(hash_computer, by_id) {
    krel::hash::computer c(algorithm::sha256);
    c.update(view(text("abc")));
    EXPECT_EQ(digest_hex(c), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Nothing was fed since the last finish, so this is the SHA-256 of the empty message. It shows
    // that finish leaves a plain computer ready for a new one.
    EXPECT_EQ(digest_hex(c), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // set_key on a plain computer changes nothing.
    c.set_key(view(text("key")));
    c.update(view(text("abc")));
    EXPECT_EQ(digest_hex(c), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Whether a computer is an HMAC is settled by the constructor that takes a key; the set_key
    // call above did not turn this one into an HMAC.
    EXPECT_FALSE(c.is_hmac());

    // For the SHA-3 rows the block follows from the digest as 200 - 2 * digest: 28 gives 144, 32
    // gives 136, 48 gives 104 and 64 gives 72.
    const struct {
        algorithm id;
        int digest;
        int block;
    } table[] = {{algorithm::md4, 16, 64},       {algorithm::md5, 16, 64},       {algorithm::ripemd160, 20, 64},
                 {algorithm::sha1, 20, 64},      {algorithm::sha224, 28, 64},    {algorithm::sha256, 32, 64},
                 {algorithm::sha384, 48, 128},   {algorithm::sha512, 64, 128},   {algorithm::sha3_224, 28, 144},
                 {algorithm::sha3_256, 32, 136}, {algorithm::sha3_384, 48, 104}, {algorithm::sha3_512, 64, 72}};
    for (const auto& row : table) {
        SCOPED_TRACE(static_cast<int>(row.id));
        krel::hash::computer d(row.id);
        EXPECT_EQ(d.digest_size(), row.digest);
        EXPECT_EQ(krel::hash::digest_size(row.id), row.digest);
        EXPECT_EQ(d.block_size(), row.block);
        EXPECT_EQ(d.finish().size(), row.digest);
    }
    // An id without a hash behind it must not throw: its computer accepts input and yields a
    // digest of size 0.
    for (int inert : {0, 13, -1}) {
        SCOPED_TRACE(inert);
        const auto id = static_cast<algorithm>(inert);
        EXPECT_EQ(krel::hash::digest_size(id), 0);
        krel::hash::computer d(id);
        d.update(view(text("ignored")));
        EXPECT_EQ(d.finish().size(), 0);
        krel::hash::computer keyed(id, view(text("k")));
        EXPECT_TRUE(keyed.is_hmac());
        EXPECT_EQ(keyed.finish().size(), 0);
        // With no MAC to compare, a 16-byte tag has to be refused; an empty result must not pass
        // as a matching prefix.
        EXPECT_FALSE(keyed.finish_and_verify(view(bytes(16, 0))));
    }
    // MD4 and RIPEMD-160 reached by id.
    krel::hash::computer md4(algorithm::md4);
    md4.update(view(text("abc")));
    EXPECT_EQ(digest_hex(md4), "a448017aaf21d8525fc10ae87aa6729d");
}

// PBKDF2-HMAC-SHA-512; expected values from `openssl kdf ... PBKDF2`.
TEST(pbkdf2, sha512_against_openssl) {
    using kdf = krel::key_derivation_function_pbkdf2<krel::hash::sha512::computer_optimized>;
    const struct {
        std::string password, salt;
        std::int32_t iterations;
        const char* output;
    } cases[] = {
        {"password", "salt", 1,
         "867f70cf1ade02cff3752599a3a53dc4af34c7a669815ae5d513554e1c8cf252c02d470a285a0501bad999bfe943c08f050235d7d68b1da55e63f73b60a57fce"},
        {"password", "salt", 1000,
         "afe6c5530785b6cc6b1c6453384731bd5ee432ee549fd42fb6695779ad8a1c5bf59de69c48f774efc4007d5298f9033c0241d5ab69305e7b64eceeb8d834cfec6afdec3c1c23982a121f2d4be008889378a49a0dfb104f0d2856e38f44271cdaf6de4341"},
        {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096,
         "8c0511f4c6e597c6ac6315d8f0362e225f3c501495ba23b868c005174dc4ee71115b59f9e60cd9532fa33e0f75aefe30225c583a186cd82bd4daea9724a3d3b8"},
        // A password longer than the 128-byte block is hashed first.
        {std::string(200, 'p'), "NaCl", 1000,
         "3c2f02935937213e99550930ee008b0d388e407e751f2b24409dbba0da5d5f3a53f78254f55ebb24d70e4c3140e2b1a7a3864c624bdfa108a9bc77a3b7d6d9fb"},
        {std::string(1, '\0'), "NaCl", 2, "10c6074c1e0c3b9fdba9749c17f26e9715b8f42b2c680682f3472ff0ca45c968"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.iterations);
        const bytes password = text(c.password), salt = text(c.salt);
        // The output length comes from the expected text, two hex digits to a byte: 200 digits ask
        // for 100 bytes, which is one 64-byte SHA-512 block and 36 bytes of a second.
        const std::size_t n = std::string(c.output).size() / 2;
        kdf whole(view(password), view(salt), c.iterations);
        bytes out(n);
        whole.generate(mview(out));
        EXPECT_EQ(to_hex(out), c.output);
        // The same stream read in pieces (10 bytes, then the rest).
        kdf pieces(view(password), view(salt), c.iterations);
        // The first read stops inside block one, so the second must resume at byte 10. Of 100
        // bytes it takes the 54 left in that block, then 36 from the next.
        bytes a(10), b(n - 10);
        pieces.generate(mview(a));
        pieces.generate(mview(b));
        a.insert(a.end(), b.begin(), b.end());
        EXPECT_EQ(to_hex(a), c.output);
    }
}

TEST(pbkdf2, refuses_a_count_below_one) {
    using kdf = krel::key_derivation_function_pbkdf2<krel::hash::sha512::computer_optimized>;
    // Zero and a negative count are both refused by the constructor, before any output is
    // requested.
    for (std::int32_t count : {0, -1}) {
        try {
            kdf k(view(text("p")), view(text("s")), count);
            // Reached only when the constructor returned. The failure is not fatal, so the other
            // count is still tried.
            ADD_FAILURE() << "no exception";
        } catch (const krel::general_exception& e) {
            krel::string message;
            e.message(message);
            EXPECT_EQ(std::string_view(message.data(), static_cast<std::size_t>(message.size())),
                      "_iteration_count <= 0");
        }
    }
}

// RFC 6070 (PBKDF2-HMAC-SHA1) from python3-cryptography-vectors; the 16777216-iteration case is
// left out for time.
TEST(pbkdf2, rfc6070_sha1) {
    int n = 0;
    for (const auto& r : read_rsp(reference_vectors() / "KDF/rfc-6070-PBKDF2-SHA1.txt")) {
        const std::int32_t iterations = std::stoi(r["ITERATIONS"]);
        // Skipped cases are not counted in n, which must still reach four at the end.
        if (iterations > 100000)
            continue;
        SCOPED_TRACE(r.line);
        // In the text a NUL is two characters, a backslash and a zero, so "pass\0word" shrinks
        // from 10 characters to 9. The search restarts from the front after each replacement and
        // ends because the inserted byte contains no backslash.
        std::string password = r["PASSWORD"], salt = r["SALT"];
        // The file writes the NUL bytes of the last case as "\0".
        for (auto* s : {&password, &salt})
            for (std::size_t p; (p = s->find("\\0")) != std::string::npos;)
                s->replace(p, 2, std::string(1, '\0'));
        krel::key_derivation_function_pbkdf2<krel::hash::sha1::computer_optimized> k(view(text(password)),
                                                                                    view(text(salt)), iterations);
        bytes out(std::stoul(r["LENGTH"]));
        k.generate(mview(out));
        EXPECT_EQ(to_hex(out), to_hex(r.hex("DERIVED_KEY")));
        ++n;
    }
    EXPECT_GE(n, 4);
}

} // namespace
