/*
 * Checks DES, triple DES and its CBC mode against published examples, the CAVP response files and
 * the openssl program, then tests the properties and refusals of the interface. The helpers take
 * their data by value, transform that copy in place and return it, so a test can reuse its input.
 * Each call builds a fresh cipher object, which means no chaining state carries over from one call
 * to the next. Results are compared as lower-case hex, so a mismatch prints readably.
 */
#include "crypto_test_support.h"

#include "krel_des.h"
#include "krel_exception.h"
#include "krel_triple_des.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <unistd.h>

using namespace krel_test;
namespace mode = krel::block_cipher_mode_of_operation;

namespace {

// ECB encryption, one block per call. The data length must be a multiple of 8: with 12 bytes the
// second view would reach 4 bytes past the end.
bytes tdea_encrypt(const bytes& key, bytes data) {
    krel::tdea t;
    t.set_encryption_key(view(key));
    for (std::size_t i = 0; i < data.size(); i += 8)
        t.encrypt_block(krel::array_ref<unsigned char>(data.data() + i, 8));
    return data;
}

// Unlike tdea_encrypt, this passes the whole buffer in one call, so the multi-block entry point is
// tested as well. Decryption has its own key setup.
bytes tdea_decrypt(const bytes& key, bytes data) {
    krel::tdea t;
    t.set_decryption_key(view(key));
    t.decrypt_blocks(mview(data));
    return data;
}

// The encryptor is new for each call, so chaining starts from iv; repeating a call with the same
// arguments gives the same ciphertext.
bytes cbc_encrypt(const bytes& key, const bytes& iv, bytes data) {
    mode::cbc<krel::tdea>::encryptor e(key.data(), key.size(), iv.data(), iv.size());
    e.encrypt_in_place(data.data(), data.size());
    return data;
}

bytes cbc_decrypt(const bytes& key, const bytes& iv, bytes data) {
    mode::cbc<krel::tdea>::decryptor d(key.data(), key.size(), iv.data(), iv.size());
    d.decrypt_in_place(data.data(), data.size());
    return data;
}

// KEYs (one key for all three) or KEY1, KEY2, KEY3 of a CAVP record, as one 24-byte key.
bytes record_key(const rsp_record& r) {
    // One 8-byte key is written three times to make 24 bytes. Encrypt, decrypt, encrypt under
    // equal keys cancels down to a single DES encryption, which is how single-DES vectors can test
    // triple DES.
    if (r.has("KEYs")) {
        const bytes k = r.hex("KEYs");
        bytes all = k;
        all.insert(all.end(), k.begin(), k.end());
        all.insert(all.end(), k.begin(), k.end());
        return all;
    }
    // The order KEY1, KEY2, KEY3 matters, since the three stages use them in turn. An absent field
    // reads as empty and would leave the key shorter than 24 bytes.
    bytes all = r.hex("KEY1");
    const bytes k2 = r.hex("KEY2"), k3 = r.hex("KEY3");
    all.insert(all.end(), k2.begin(), k2.end());
    all.insert(all.end(), k3.begin(), k3.end());
    return all;
}

std::filesystem::path cavp(const char* mode_folder, const char* file) {
    return reference_vectors() / "ciphers" / "3DES" / mode_folder / file;
}

bool have_openssl() {
    return access("/usr/bin/openssl", X_OK) == 0;
}

// openssl enc over the data with the given cipher, key and IV (hex; empty for none), without padding.
bytes openssl_enc(const std::string& cipher, const bytes& key, const bytes& iv, const bytes& data,
                  bool decrypt) {
    // The process id keeps test processes running at the same time from overwriting each other's
    // input. Within a process the name is reused, which works because the calls follow one
    // another.
    const auto in = std::filesystem::temp_directory_path() / ("tdea-" + std::to_string(getpid()) + ".in");
    {
        // The inner scope closes the stream, so the data has reached the file before openssl opens
        // it.
        std::ofstream f(in, std::ios::binary);
        f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    }
    // Naming a provider stops OpenSSL from loading the default one by itself, so both are named;
    // single DES lives in the legacy one. Without -nopad, encryption would append a padding block
    // and decryption would check for one.
    std::string command =
        "/usr/bin/openssl enc -provider legacy -provider default -" + cipher + " -nopad -K " + to_hex(key);
    if (!iv.empty())
        command += " -iv " + to_hex(iv);
    if (decrypt)
        command += " -d";
    command += " -in '" + in.string() + "' 2>/dev/null";
    bytes out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe != nullptr) {
        // An int rather than a char, so that a data byte of 0xFF is not mistaken for EOF.
        int c;
        while ((c = std::fgetc(pipe)) != EOF)
            out.push_back(static_cast<unsigned char>(c));
        // A non-zero exit status fails the test here, with the command shown, since its error
        // output was thrown away.
        EXPECT_EQ(pclose(pipe), 0) << command;
    }
    std::filesystem::remove(in);
    return out;
}

} // namespace

// FIPS 81's example ("Now is t" under 0123456789ABCDEF) and the SP 800-67 example, whose three distinct
// keys encrypt "The qufck brown fox jump".
TEST(des, published_examples) {
    krel::des::key_schedule s;
    const bytes key = from_hex("0123456789abcdef");
    krel::des::set_key(s, view(key));
    bytes block = text("Now is t");
    krel::des::encrypt_block(s, mview(block));
    EXPECT_EQ(to_hex(block), "3fa40e8a984d4815");
    // The same schedule serves both directions for single DES, whereas krel::tdea is given a key
    // for one direction.
    krel::des::decrypt_block(s, mview(block));
    EXPECT_EQ(to_hex(block), to_hex(text("Now is t")));

    const bytes k = from_hex("0123456789ABCDEF23456789ABCDEF01456789ABCDEF0123");
    const bytes plain = text("The qufck brown fox jump");
    EXPECT_EQ(to_hex(tdea_encrypt(k, plain)), "a826fd8ce53b855fcce21c8112256fe668d5c05dd9b6b900");
    EXPECT_EQ(to_hex(tdea_decrypt(k, from_hex("a826fd8ce53b855fcce21c8112256fe668d5c05dd9b6b900"))),
              to_hex(plain));
}

// The CAVP known-answer tests (variable key and text, the permutation and substitution tables: single
// DES through one key used three times) and the multi-block tests with two and three keys, in ECB and
// CBC, both directions.
TEST(des, cavp_known_answers) {
    // Counts records over both loops, so that files which open but yield few records cannot let
    // the test pass.
    int checked = 0;
    for (const char* file : {"TECBvarkey.rsp", "TECBvartext.rsp", "TECBinvperm.rsp", "TECBpermop.rsp",
                             "TECBsubtab.rsp", "TECBMMT1.rsp", "TECBMMT2.rsp", "TECBMMT3.rsp"}) {
        SCOPED_TRACE(file);
        for (const auto& r : read_rsp(cavp("ECB", file))) {
            SCOPED_TRACE(r.line);
            const bytes key = record_key(r);
            // The record is run in both directions whichever section it stands in. The string
            // comparison relies on the files writing lower-case hex, as to_hex does.
            EXPECT_EQ(to_hex(tdea_encrypt(key, r.hex("PLAINTEXT"))), r["CIPHERTEXT"]);
            EXPECT_EQ(to_hex(tdea_decrypt(key, r.hex("CIPHERTEXT"))), r["PLAINTEXT"]);
            // With a single key, plain DES must give the ciphertext that the three-key form gave,
            // so the same record checks both implementations.
            if (r.has("KEYs")) {
                krel::des::key_schedule s;
                krel::des::set_key(s, view(r.hex("KEYs")));
                bytes block = r.hex("PLAINTEXT");
                krel::des::encrypt_block(s, mview(block));
                EXPECT_EQ(to_hex(block), r["CIPHERTEXT"]);
            }
            ++checked;
        }
    }
    for (const char* file : {"TCBCvarkey.rsp", "TCBCMMT1.rsp", "TCBCMMT2.rsp", "TCBCMMT3.rsp"}) {
        SCOPED_TRACE(file);
        for (const auto& r : read_rsp(cavp("CBC", file))) {
            SCOPED_TRACE(r.line);
            const bytes key = record_key(r);
            EXPECT_EQ(to_hex(cbc_encrypt(key, r.hex("IV"), r.hex("PLAINTEXT"))), r["CIPHERTEXT"]);
            EXPECT_EQ(to_hex(cbc_decrypt(key, r.hex("IV"), r.hex("CIPHERTEXT"))), r["PLAINTEXT"]);
            ++checked;
        }
    }
    EXPECT_GT(checked, 600);
}

// openssl enc as an independent implementation: random keys and texts through 3DES in ECB and CBC, and
// single DES.
TEST(des, agrees_with_openssl) {
    if (!have_openssl())
        GTEST_SKIP() << "openssl is not installed";
    // A fixed seed gives the same keys and texts on each run, so a failure can be repeated.
    std::mt19937 rng(17);
    auto random_bytes = [&](std::size_t n) {
        bytes b(n);
        for (auto& x : b)
            x = static_cast<unsigned char>(rng());
        return b;
    };
    // Sizes on both sides of the eight-block chunk: below it, exactly one, one block over, and 17
    // = 2 * 8 + 1.
    for (std::size_t blocks : {1u, 3u, 8u, 9u, 17u}) {
        SCOPED_TRACE(blocks);
        const bytes key = random_bytes(24), iv = random_bytes(8), data = random_bytes(8 * blocks);
        EXPECT_EQ(to_hex(tdea_encrypt(key, data)), to_hex(openssl_enc("des-ede3", key, {}, data, false)));
        // Decrypts random data rather than a ciphertext. That works because a block cipher maps
        // any block to some block, and no padding is checked.
        EXPECT_EQ(to_hex(tdea_decrypt(key, data)), to_hex(openssl_enc("des-ede3", key, {}, data, true)));
        EXPECT_EQ(to_hex(cbc_encrypt(key, iv, data)),
                  to_hex(openssl_enc("des-ede3-cbc", key, iv, data, false)));
        EXPECT_EQ(to_hex(cbc_decrypt(key, iv, data)),
                  to_hex(openssl_enc("des-ede3-cbc", key, iv, data, true)));

        const bytes single = random_bytes(8);
        krel::des::key_schedule s;
        krel::des::set_key(s, view(single));
        bytes d = data;
        for (std::size_t i = 0; i < d.size(); i += 8)
            krel::des::encrypt_block(s, krel::array_ref<unsigned char>(d.data() + i, 8));
        const bytes theirs = openssl_enc("des-ecb", single, {}, data, false);
        // Stops at the likely cause instead of also reporting a long hex mismatch; the loop goes
        // on with the next size.
        if (theirs.empty()) {
            ADD_FAILURE() << "openssl has no legacy provider for single DES";
            continue;
        }
        EXPECT_EQ(to_hex(d), to_hex(theirs));
    }
}

// DES uses 56 of the 64 key bits and leaves out the lowest bit of each byte. Flipping that bit, as
// in 0x23 to 0x22, must therefore change nothing.
TEST(des, parity_bits_are_ignored) {
    const bytes key = from_hex("0123456789abcdeffedcba98765432100011223344556677");
    bytes flipped = key;
    for (auto& b : flipped)
        b ^= 0x01;
    const bytes data = text("parity!!and more");
    EXPECT_EQ(to_hex(tdea_encrypt(key, data)), to_hex(tdea_encrypt(flipped, data)));
    EXPECT_EQ(to_hex(tdea_decrypt(key, data)), to_hex(tdea_decrypt(flipped, data)));
}

TEST(des, blocks_stand_alone_and_bytes_after_the_block_stay) {
    const bytes key = from_hex("0123456789abcdef23456789abcdef01456789abcdef0123");
    const bytes a = text("block A."), b = text("block B."), c = text("block C.");
    bytes abc = a;
    abc.insert(abc.end(), b.begin(), b.end());
    abc.insert(abc.end(), c.begin(), c.end());
    const bytes cipher = tdea_encrypt(key, abc);
    // Swapping two cipher blocks swaps the plaintext blocks.
    bytes swapped = cipher;
    // Exchanges bytes 0 to 7 with bytes 16 to 23 and leaves the middle block, so A B C must
    // decrypt to C B A.
    std::swap_ranges(swapped.begin(), swapped.begin() + 8, swapped.begin() + 16);
    const bytes plain = tdea_decrypt(key, swapped);
    EXPECT_EQ(to_hex(bytes(plain.begin(), plain.begin() + 8)), to_hex(c));
    EXPECT_EQ(to_hex(bytes(plain.begin() + 8, plain.begin() + 16)), to_hex(b));
    EXPECT_EQ(to_hex(bytes(plain.begin() + 16, plain.end())), to_hex(a));

    krel::tdea t;
    t.set_encryption_key(view(key));
    bytes longer = abc;
    // The view is 24 bytes long, but encrypt_block may change just the first 8; the other 16 must
    // still be plaintext.
    t.encrypt_block(mview(longer));
    EXPECT_EQ(to_hex(bytes(longer.begin(), longer.begin() + 8)),
              to_hex(bytes(cipher.begin(), cipher.begin() + 8)));
    EXPECT_EQ(to_hex(bytes(longer.begin() + 8, longer.end())), to_hex(bytes(abc.begin() + 8, abc.end())));

    // An empty buffer counts as zero blocks and must be accepted; an exception here would fail the
    // test.
    bytes empty;
    krel::tdea d;
    d.set_decryption_key(view(key));
    d.decrypt_blocks(mview(empty));
}

TEST(des, cbc_round_trips_across_its_eight_block_chunks) {
    std::mt19937 rng(23);
    bytes key(24), iv(8);
    for (auto& x : key)
        x = static_cast<unsigned char>(rng());
    for (auto& x : iv)
        x = static_cast<unsigned char>(rng());
    // 0 to 25 blocks cover the empty buffer, each possible remainder of eight, and three full
    // chunks with one block over.
    for (std::size_t blocks = 0; blocks <= 25; ++blocks) {
        SCOPED_TRACE(blocks);
        bytes data(8 * blocks);
        for (auto& x : data)
            x = static_cast<unsigned char>(rng());
        const bytes sealed = cbc_encrypt(key, iv, data);
        EXPECT_EQ(to_hex(cbc_decrypt(key, iv, sealed)), to_hex(data));
        // Block by block through one object equals the whole buffer at once.
        mode::cbc<krel::tdea>::decryptor piecewise(key.data(), key.size(), iv.data(), iv.size());
        bytes pieces = sealed;
        for (std::size_t i = 0; i < pieces.size(); i += 8)
            piecewise.decrypt_in_place(pieces.data() + i, 8);
        EXPECT_EQ(to_hex(pieces), to_hex(data));
        // After decryption the object holds the last ciphertext block as its next IV, which is
        // what lets the block-by-block calls continue the chain. With no blocks there is no last
        // one to compare.
        if (blocks > 0) {
            EXPECT_EQ(to_hex(bytes(piecewise.iv(), piecewise.iv() + 8)),
                      to_hex(bytes(sealed.end() - 8, sealed.end())));
        }
    }
}

TEST(des, refuses_keys_and_buffers_it_cannot_take) {
    krel::tdea t;
    const bytes short_key(23);
    EXPECT_THROW(t.set_encryption_key(view(short_key)), krel::general_exception);
    EXPECT_THROW(t.set_decryption_key(view(short_key)), krel::general_exception);
    // Seven bytes are less than a block, and twelve are one and a half.
    bytes seven(7), twelve(12);
    EXPECT_THROW(t.encrypt_block(mview(seven)), krel::general_exception);
    EXPECT_THROW(t.decrypt_blocks(mview(twelve)), krel::general_exception);
    const bytes key16(16);
    // A two-key 16-byte key is refused too: the caller has to write out the third key, as
    // record_key does.
    EXPECT_THROW(mode::cbc<krel::tdea>::encryptor(key16.data(), key16.size()), krel::general_exception);
}
