/*
 * Checks the CBC, CFB, CTR and XTS selectors against published vectors and against one another. A
 * typical test wraps its body in a helper that repeats it under different processor feature
 * restrictions, builds encryptors and decryptors inside that body, and compares hex strings, so a
 * selector makes its choice while the restriction is in force. Known-answer tests take their data
 * from literals, response files or JSON; the others use seeded random data and require that split,
 * copied or chunked calls give the same bytes as one whole call. Cipher objects carry chaining
 * state from call to call, so the order of calls on one object matters, and a fresh object is
 * built wherever a stream has to restart.
 */
#include "crypto_test_support.h"

#include "krel_block_cipher_mode_of_operation.h"
#include "krel_block_cipher_mode_of_operation_xts.h"
#include "krel_cpu_features.h"
#include "krel_exception.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <random>

using namespace krel_test;
namespace modes = krel::block_cipher_mode_of_operation;
namespace cpu = krel::cpu;

namespace {

using cbc_selector = modes::hidden::with_iv_runtime_selector<modes::cbc>;
using cfb_selector = modes::hidden::with_iv_runtime_selector<modes::cfb>;
using ctr_selector = modes::hidden::ctr_runtime_selector;
using xts_selector = modes::hidden::xts_runtime_selector;

// Runs the body once with the processor's own choice and once with the portable code forced.
template <class F>
void on_both_paths(F&& body) {
    // The unrestricted pass comes first. The flag is handed to the body so that a long vector test
    // can shorten its portable pass.
    for (bool portable : {false, true}) {
        SCOPED_TRACE(portable ? "portable AES" : "processor's AES");
        // Declared outside the if so that the restriction lives until the body has returned. It is
        // destroyed at the end of the iteration, even if the body throws, so later tests see the
        // full feature set again.
        std::optional<cpu::hidden::scoped_restriction> r;
        if (portable)
            r.emplace(cpu::feature_set{cpu::feature::sse2});
        body(portable);
    }
}

// The generator is taken by reference, so successive calls continue one sequence and two buffers
// drawn in a row differ. Each byte is the low eight bits of one output.
bytes random_bytes(std::size_t n, std::mt19937& rng) {
    bytes b(n);
    for (auto& x : b)
        x = static_cast<unsigned char>(rng());
    return b;
}

// NIST SP 800-38A, F.2 (CBC), F.3.13-F.3.16 (CFB128), F.5 (CTR): AES-128 and AES-256.
struct sp800_38a_case {
    // Everything is hex text. The three ciphertexts belong to the same sp_plaintext under this
    // key; CBC and CFB start from the IV 00..0f, CTR from the counter block f0..ff.
    const char* key;
    const char* cbc;
    const char* cfb;
    const char* ctr;
};
// Four blocks, 64 bytes, which is why the ciphertexts above are 128 hex digits long.
const char* const sp_plaintext = "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
                                 "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";
const sp800_38a_case sp_cases[] = {
    {"2b7e151628aed2a6abf7158809cf4f3c",
     "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b273bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7",
     "3b3fd92eb72dad20333449f8e83cfb4ac8a64537a0b3a93fcde3cdad9f1ce58b26751f67a3cbb140b1808cf187a4f4dfc04b05357c5d1c0eeac4c66f9ff7f2e6",
     "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff5ae4df3edbd5d35e5b4f09020db03eab1e031dda2fbe03d1792170a0f3009cee"},
    {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
     "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b",
     "dc7e84bfda79164b7ecd8486985d386039ffed143b28b1c832113c6331e5407bdf10132415e54b92a13ed0a8267ae2f975a385741ab9cef82031623d55b1e471",
     "601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c52b0930daa23de94ce87017ba2d84988ddfc9c58db67aada613c2dd08457941a6"},
};

TEST(block_cipher_modes, sp800_38a_examples) {
    const bytes iv = from_hex("000102030405060708090a0b0c0d0e0f");
    const bytes counter = from_hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
    const bytes pt = from_hex(sp_plaintext);
    on_both_paths([&](bool) {
        for (const auto& c : sp_cases) {
            SCOPED_TRACE(c.key);
            const bytes key = from_hex(c.key);
            // One buffer passes through all three modes. Each decryption has to bring back the
            // plaintext before the next mode encrypts it, so a failed round trip also makes the
            // comparisons after it fail.
            bytes data = pt;
            cbc_selector::encryptor cbc(view(key), view(iv));
            cbc.encrypt_in_place(krel::array_ref<unsigned char>(data.data(), 64));
            EXPECT_EQ(to_hex(data), c.cbc);
            // The object's IV after a call is the last ciphertext block. The ciphertext has 128
            // hex digits and a block takes 32, so that block starts at digit 96.
            EXPECT_EQ(to_hex(cbc.iv(), 16), std::string(c.cbc).substr(96));
            cbc_selector::decryptor cbcd(view(key), view(iv));
            cbcd.decrypt_in_place(data.data(), data.size());
            EXPECT_EQ(to_hex(data), sp_plaintext);

            cfb_selector::encryptor cfb(view(key), view(iv));
            cfb.encrypt_in_place(data.data(), data.size());
            EXPECT_EQ(to_hex(data), c.cfb);
            cfb_selector::decryptor cfbd(view(key), view(iv));
            cfbd.decrypt_in_place(data.data(), data.size());
            EXPECT_EQ(to_hex(data), sp_plaintext);

            ctr_selector::encryptor ctr(view(key), view(counter));
            ctr.encrypt_in_place(data.data(), data.size());
            EXPECT_EQ(to_hex(data), c.ctr);
            // Decryption needs its own object set to the starting counter, because the encryptor's
            // counter has already moved on by four blocks.
            ctr_selector::decryptor ctrd(view(key), view(counter));
            ctrd.decrypt_in_place(data.data(), data.size());
            EXPECT_EQ(to_hex(data), sp_plaintext);
        }
    });
}

// NIST CAVP CBC and CFB128 files (known-answer and multi-block), encrypt and decrypt sections.
TEST(block_cipher_modes, cavp_cbc_and_cfb128) {
    on_both_paths([&](bool portable) {
        int checked = 0;
        for (std::string mode : {"CBC", "CFB128"})
            for (std::string kind : {"GFSbox", "KeySbox", "VarKey", "VarTxt", "MMT"})
                for (std::string bits : {"128", "192", "256"}) {
                    // The portable pass takes the multi-block files only, to keep sanitizer runs short.
                    if (portable && kind != "MMT" && kind != "GFSbox")
                        continue;
                    // The directory is named CFB while the files in it carry the full mode name,
                    // for example CFB/CFB128MMT256.rsp.
                    const auto dir = reference_vectors() / "ciphers/AES" / (mode == "CBC" ? "CBC" : "CFB");
                    const auto file = dir / (mode + kind + bits + ".rsp");
                    SCOPED_TRACE(file.string());
                    for (const auto& r : read_rsp(file)) {
                        SCOPED_TRACE(r.line);
                        const bytes key = r.hex("KEY"), iv = r.hex("IV");
                        bytes pt = r.hex("PLAINTEXT"), ct = r.hex("CIPHERTEXT");
                        // A response file holds both directions. The record's section decides
                        // which of PLAINTEXT and CIPHERTEXT is the input and which the expected
                        // output.
                        if (r.section.count("ENCRYPT")) {
                            // Separate input and output buffers are used here, so this test covers
                            // the copying calls where the SP 800-38A test covers the in-place
                            // ones.
                            bytes out(pt.size());
                            if (mode == "CBC")
                                cbc_selector::encryptor(view(key), view(iv)).encrypt(out.data(), pt.data(), pt.size());
                            else
                                cfb_selector::encryptor(view(key), view(iv)).encrypt(out.data(), pt.data(), pt.size());
                            EXPECT_EQ(to_hex(out), to_hex(ct));
                        } else {
                            bytes out(ct.size());
                            if (mode == "CBC")
                                cbc_selector::decryptor(view(key), view(iv)).decrypt(out.data(), ct.data(), ct.size());
                            else
                                cfb_selector::decryptor(view(key), view(iv)).decrypt(out.data(), ct.data(), ct.size());
                            EXPECT_EQ(to_hex(out), to_hex(pt));
                        }
                        ++checked;
                    }
                }
        // Guards against a pass that succeeds because the files yielded no records. The count
        // starts anew in each pass, so the shortened portable pass has to exceed the limit by
        // itself.
        EXPECT_GT(checked, 100);
    });
}

// RFC 3686 counter-mode vectors (the counter block is nonce || IV || 1).
TEST(block_cipher_modes, ctr_rfc3686) {
    on_both_paths([&](bool) {
        for (std::string bits : {"128", "192", "256"}) {
            for (const auto& r : read_rsp(reference_vectors() / "ciphers/AES/CTR" / ("aes-" + bits + "-ctr.txt"))) {
                SCOPED_TRACE(r.line);
                bytes data = r.hex("PLAINTEXT");
                // The vectors returned by hex() are destroyed at the end of this statement, before
                // the encryption below, so the test relies on the constructor having taken what it
                // needs from both views.
                ctr_selector::encryptor ctr(view(r.hex("KEY")), view(r.hex("IV")));
                ctr.encrypt_in_place(data.data(), data.size());
                EXPECT_EQ(to_hex(data), to_hex(r.hex("CIPHERTEXT")));
            }
        }
    });
}

// Uses no published vector: the stream made by a single call is the reference for the split and
// copied streams. The message is 232 bytes, fourteen blocks and 8 bytes, so the last block is a
// partial one.
TEST(block_cipher_modes, ctr_stream_splits_copies_and_counter) {
    std::mt19937 rng(1);
    const bytes key = random_bytes(16, rng);
    const bytes counter = random_bytes(16, rng);
    const bytes message = random_bytes(232, rng);
    on_both_paths([&](bool) {
        bytes whole = message;
        ctr_selector::encryptor(view(key), view(counter)).encrypt_in_place(whole.data(), whole.size());

        bytes pieces = message;
        ctr_selector::encryptor ctr(view(key), view(counter));
        // One byte leaves 15 bytes of the first keystream block unused. The call for 31 bytes has
        // to use up those 15 and then exactly one more block, which brings the stream to offset
        // 32.
        ctr.encrypt_in_place(pieces.data(), 1);
        ctr.encrypt_in_place(pieces.data() + 1, 31);
        // A copy taken mid-stream continues the same stream.
        ctr_selector::encryptor copy = ctr;
        ctr.encrypt_in_place(pieces.data() + 32, 200);
        EXPECT_EQ(to_hex(pieces), to_hex(whole));
        // The copy is used after the original has moved on by 200 bytes, so state shared between
        // the two would show up here. The first 32 bytes of tail stay plaintext and are left out
        // of the comparison.
        bytes tail = message;
        copy.encrypt_in_place(tail.data() + 32, 200);
        EXPECT_EQ(to_hex(tail.data() + 32, 200), to_hex(whole.data() + 32, 200));

        // After 20 bytes from C the next counter block is C + 2.
        ctr_selector::encryptor twenty(view(key), view(from_hex("000000000000000000000000000000fe")));
        bytes b(20);
        twenty.encrypt_in_place(b.data(), b.size());
        // The 20 bytes use one block and 4 bytes of a second, and a block that has been started
        // counts as spent. The sum 0xfe + 2 = 0x100 also shows the carry out of the last byte.
        EXPECT_EQ(to_hex(twenty.counter(), 16), "00000000000000000000000000000100");
    });
}

TEST(block_cipher_modes, ctr_counter_wraps_and_set_counter_drops_the_remainder) {
    const bytes key(16, 0x42);
    // Encrypting zero bytes gives the bare keystream, so the buffers below can be compared with
    // one another directly.
    const bytes all_ff(16, 0xff), zero(16, 0);
    on_both_paths([&](bool) {
        // Keystream after the all-0xFF block is the keystream of the all-zero block.
        bytes two_blocks(32, 0);
        ctr_selector::encryptor wrap(view(key), view(all_ff));
        wrap.encrypt_in_place(two_blocks.data(), 32);
        // The first block uses ff..ff and the second 00..00, so the counter wraps over all 128
        // bits and the next one is 1.
        EXPECT_EQ(to_hex(wrap.counter(), 16), "00000000000000000000000000000001");
        bytes from_zero(16, 0);
        ctr_selector::encryptor(view(key), view(zero)).encrypt_in_place(from_zero.data(), 16);
        EXPECT_EQ(to_hex(two_blocks.data() + 16, 16), to_hex(from_zero));

        // set_counter with 16 bytes after a partial block: the next byte comes from the new counter.
        ctr_selector::encryptor c(view(key), view(all_ff));
        bytes b(5, 0);
        c.encrypt_in_place(b.data(), 5);
        // Five bytes leave 11 unused bytes of the old keystream block. If they survived this call,
        // the next byte would be the sixth of the all-0xFF block and not the first of the all-zero
        // block.
        c.set_counter(zero.data(), 16);
        bytes next(1, 0);
        c.encrypt_in_place(next.data(), 1);
        EXPECT_EQ(next[0], from_zero[0]);
        // With 15 bytes the counter stays, but the remainder is still dropped.
        ctr_selector::encryptor d(view(key), view(zero));
        d.encrypt_in_place(b.data(), 5);
        // After five bytes from counter 0 the next counter is 1. The short call leaves that value
        // alone but discards the 11 bytes left of block 0, so the following 16 bytes are the
        // keystream of block 1, found at offset 16 of expected.
        d.set_counter(zero.data(), 15);
        bytes after(16, 0);
        d.encrypt_in_place(after.data(), 16);
        bytes expected(32, 0);
        ctr_selector::encryptor(view(key), view(zero)).encrypt_in_place(expected.data(), 32);
        EXPECT_EQ(to_hex(after), to_hex(expected.data() + 16, 16));
        // A counter of the wrong length at construction starts from zero.
        bytes z(16, 0);
        // Only 8 of the 16 bytes are passed. They are all 0xff, so using them in any part of the
        // counter would change the output and fail the comparison with the zero-counter keystream.
        ctr_selector::encryptor(view(key), krel::array_const_ref<unsigned char>(all_ff.data(), 8))
            .encrypt_in_place(z.data(), 16);
        EXPECT_EQ(to_hex(z), to_hex(from_zero));
    });
}

// Counter mode through each code path (256-bit AES rounds, 128-bit AES-NI, tables): the RFC 3686
// and SP 800-38A vectors, then random streams up to 4096 bytes cut at random points of unaligned
// buffers, each equal to the portable stream, with the same counter left behind.
TEST(block_cipher_modes, ctr_on_every_code_path) {
    const bytes sp_counter = from_hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
    on_each_code_path([&](code_path p) {
        for (std::string bits : {"128", "192", "256"})
            for (const auto& r :
                 read_rsp(reference_vectors() / "ciphers/AES/CTR" / ("aes-" + bits + "-ctr.txt"))) {
                SCOPED_TRACE(r.line);
                bytes data = r.hex("PLAINTEXT");
                ctr_selector::encryptor ctr(view(r.hex("KEY")), view(r.hex("IV")));
                // Acceleration is expected on the paths other than the portable one only if AES-NI
                // is supported, so the check also holds on a processor without it.
                EXPECT_EQ(ctr.is_accelerated(),
                          p != code_path::portable && krel::aes_x86_aes_ni::is_supported());
                ctr.encrypt_in_place(data.data(), data.size());
                EXPECT_EQ(to_hex(data), to_hex(r.hex("CIPHERTEXT")));
            }
        for (const auto& c : sp_cases) {
            bytes data = from_hex(sp_plaintext);
            ctr_selector::encryptor(view(from_hex(c.key)), view(sp_counter))
                .encrypt_in_place(data.data(), data.size());
            EXPECT_EQ(to_hex(data), c.ctr);
        }
    });

    // The seed is fixed, but the cut points below come from the same generator. The number of code
    // paths that run therefore affects the data of later rounds, and a failing round may not
    // repeat on another processor.
    std::mt19937 rng(77);
    for (int round = 0; round < 60; ++round) {
        // Gives 16, 24 or 32 bytes, the three AES key lengths.
        const bytes key = random_bytes(16 + 8 * (rng() % 3), rng);
        bytes counter = random_bytes(16, rng);
        // Bytes 8 to 14 become 0xff and byte 15 stays random, so the low half wraps within 256
        // blocks. With a last byte of 0xf0 it wraps after 16 blocks, or 256 bytes, and the carry
        // has to reach the upper 64 bits.
        if (round % 3 == 0) // low 64 bits about to wrap
            std::fill(counter.begin() + 8, counter.end() - 1, 0xff);
        const std::size_t size = std::uniform_int_distribution<std::size_t>(0, 4096)(rng);
        // Shifts the start of the data by 0 to 15 bytes within the buffer. The bytes before it are
        // never passed to the cipher.
        const std::size_t offset = rng() % 16;
        const bytes message = random_bytes(size + offset, rng);
        SCOPED_TRACE(::testing::Message()
                     << "round " << round << ", " << size << " bytes at offset " << offset);
        bytes expected;
        std::string expected_counter;
        {
            // The inner scope ends this restriction once the reference stream is made, before
            // on_each_code_path runs the selected paths.
            krel::cpu::hidden::scoped_restriction portable(allowed_features(code_path::portable));
            expected = message;
            ctr_selector::encryptor ctr(view(key), view(counter));
            ctr.encrypt_in_place(expected.data() + offset, size);
            expected_counter = to_hex(ctr.counter(), 16);
        }
        on_each_code_path([&](code_path) {
            bytes data = message;
            ctr_selector::encryptor ctr(view(key), view(counter));
            std::size_t done = 0;
            while (done < size) {
                // A draw of zero makes an empty call, which must leave the stream where it was;
                // the loop then draws again. The cuts are drawn afresh for each path, so the paths
                // are not split alike.
                const std::size_t n =
                    std::min(size - done, std::uniform_int_distribution<std::size_t>(0, 700)(rng));
                ctr.encrypt_in_place(data.data() + offset + done, n);
                done += n;
            }
            // The whole buffer is compared, including the bytes before the offset, so a write
            // ahead of the data is caught too.
            EXPECT_EQ(to_hex(data), to_hex(expected));
            // The counter must not depend on how the stream was cut. For a size of 0 the loop
            // makes no call at all while the reference made one empty call, and both must leave
            // the starting counter.
            EXPECT_EQ(to_hex(ctr.counter(), 16), expected_counter);
        });
    }
}

TEST(block_cipher_modes, cbc_chunks_and_chaining_across_calls) {
    std::mt19937 rng(2);
    const bytes key = random_bytes(32, rng), iv = random_bytes(16, rng);
    // Nineteen blocks are 304 bytes: two chunks of 128 bytes and 48 bytes left over, so the
    // decryption of the whole message goes through full chunks and a remainder.
    const bytes message = random_bytes(16 * 19, rng);
    on_both_paths([&](bool) {
        bytes ct = message;
        cbc_selector::encryptor(view(key), view(iv)).encrypt_in_place(ct.data(), ct.size());
        // Nine blocks at once (more than one 128-byte chunk) and block by block agree.
        bytes whole = ct;
        // CBC combines each decrypted block with the ciphertext block before it. Working in place
        // overwrites that block, so it has to be saved first; a mistake there garbles the output
        // from the second block on.
        cbc_selector::decryptor(view(key), view(iv)).decrypt_in_place(whole.data(), whole.size());
        EXPECT_EQ(to_hex(whole), to_hex(message));
        bytes blocks = ct;
        // A single object serves all the blocks, since each call has to pass its ciphertext block
        // on to the next. A new object per block would start again from the IV.
        cbc_selector::decryptor d(view(key), view(iv));
        for (std::size_t i = 0; i < blocks.size(); i += 16)
            d.decrypt_block_in_place(blocks.data() + i);
        EXPECT_EQ(to_hex(blocks), to_hex(message));
        // Encryption split over calls continues the chain.
        bytes split = message;
        cbc_selector::encryptor e(view(key), view(iv));
        e.encrypt_in_place(split.data(), 48);
        // Has to chain from the third ciphertext block, bytes 32 to 47, which the first call left
        // in the object.
        e.encrypt_in_place(split.data() + 48, split.size() - 48);
        EXPECT_EQ(to_hex(split), to_hex(ct));
        // CFB decryption in chunks agrees with block by block.
        bytes cfb = message;
        cfb_selector::encryptor(view(key), view(iv)).encrypt_in_place(cfb.data(), cfb.size());
        cfb_selector::decryptor cd(view(key), view(iv));
        cd.decrypt_in_place(cfb.data(), 32);
        // The first register value for this call is the ciphertext in bytes 16 to 31, which the
        // call before has already overwritten with plaintext, so the object must have kept it.
        cd.decrypt_in_place(cfb.data() + 32, cfb.size() - 32);
        EXPECT_EQ(to_hex(cfb), to_hex(message));
    });
}

// Wycheproof AES-CBC with PKCS#7 padding: the modes carry no padding, so the valid vectors must give
// exactly msg || padding, and the decryption of every invalid one must show the bad padding that its
// caller refuses.
TEST(block_cipher_modes, wycheproof_cbc_pkcs5) {
    std::ifstream in(shared_vectors() / "wycheproof/aes_cbc_pkcs5_test.json");
    // Leaves the test before the parser is given a file that could not be opened.
    ASSERT_TRUE(in);
    const auto doc = nlohmann::json::parse(in);
    auto padding_ok = [](const bytes& p) {
        // Must come first: back() on an empty vector is undefined, and a size of at least 16 keeps
        // the subtraction in the loop from going below zero once n is known to be at most 16.
        if (p.empty() || p.size() % 16 != 0)
            return false;
        // The last byte gives the padding length, and that many final bytes must all hold it. An
        // ending of 04 04 04 04 passes, 03 04 04 04 does not, and a last byte of 00 or 11 hex is
        // refused at once.
        const unsigned n = p.back();
        if (n == 0 || n > 16)
            return false;
        for (std::size_t i = p.size() - n; i < p.size(); ++i)
            if (p[i] != n)
                return false;
        return true;
    };
    on_both_paths([&](bool) {
        int valid = 0, invalid = 0;
        for (const auto& group : doc["testGroups"])
            for (const auto& t : group["tests"]) {
                SCOPED_TRACE(t["tcId"].get<int>());
                const bytes key = from_hex(t["key"].get<std::string>()), iv = from_hex(t["iv"].get<std::string>());
                const bytes msg = from_hex(t["msg"].get<std::string>());
                const bytes ct = from_hex(t["ct"].get<std::string>());
                // Stays all zero if the ciphertext is not a whole number of blocks, since
                // decryption is then skipped.
                bytes plain(ct.size());
                if (ct.size() % 16 == 0)
                    cbc_selector::decryptor(view(key), view(iv)).decrypt(plain.data(), ct.data(), ct.size());
                if (t["result"] == "valid") {
                    bytes padded = msg;
                    // Runs from 1 to 16 and is never 0: a 20-byte message gets 12 bytes of
                    // padding, while a 16-byte or empty one gets a full block of 16.
                    const std::size_t pad = 16 - msg.size() % 16;
                    padded.insert(padded.end(), pad, static_cast<unsigned char>(pad));
                    bytes out(padded.size());
                    cbc_selector::encryptor(view(key), view(iv)).encrypt(out.data(), padded.data(), padded.size());
                    EXPECT_EQ(to_hex(out), to_hex(ct));
                    EXPECT_EQ(to_hex(plain), to_hex(padded));
                    ++valid;
                } else {
                    // A ciphertext of broken length counts as refused without a look at plain.
                    // Every result other than "valid" ends up here.
                    EXPECT_FALSE(ct.size() % 16 == 0 && padding_ok(plain));
                    ++invalid;
                }
            }
        EXPECT_GT(valid, 0);
        EXPECT_GT(invalid, 0);
    });
}

// Builds a one-use object whose data unit is the whole message, so the unit length checks in the
// constructor apply to pt.size(). The tweak's own length is passed on, which lets a test hand in a
// short tweak.
bytes xts_encrypt(const bytes& key, const bytes& tweak, const bytes& pt) {
    bytes out(pt.size());
    xts_selector::encryptor(pt.size(), view(key)).encrypt(out.data(), pt.data(), tweak.data(), tweak.size());
    return out;
}
// The output is as long as the input, because ciphertext stealing adds no padding even when the
// last block is partial.
bytes xts_decrypt(const bytes& key, const bytes& tweak, const bytes& ct) {
    bytes out(ct.size());
    xts_selector::decryptor(ct.size(), view(key)).decrypt(out.data(), ct.data(), tweak.data(), tweak.size());
    return out;
}

// IEEE 1619 vector 4 (AES-128 keys, data unit 0, 512 bytes of 00..ff twice), whose first 448 bytes
// are also the 448-byte unit, and the ciphertext-stealing vectors 15-17 style inputs (outputs from
// Python's cryptography package).
TEST(xts, ieee1619_vectors_and_stealing) {
    const bytes key = from_hex("2718281828459045235360287471352631415926535897932384626433832795");
    const std::string vector4 =
        "27a7479befa1d476489f308cd4cfa6e2a96e4bbe3208ff25287dd3819616e89cc78cf7f5e543445f8333d8fa7f560000"
        "05279fa5d8b5e4ad40e736ddb4d35412328063fd2aab53e5ea1e0a9f332500a5df9487d07a5c92cc512c8866c7e860ce"
        "93fdf166a24912b422976146ae20ce846bb7dc9ba94a767aaef20c0d61ad02655ea92dc4c4e41a8952c651d33174be51"
        "a10c421110e6d81588ede82103a252d8a750e8768defffed9122810aaeb99f9172af82b604dc4b8e51bcb08235a6f434"
        "1332e4ca60482a4ba1a03b3e65008fc5da76b70bf1690db4eae29c5f1badd03c5ccf2a55d705ddcd86d449511ceb7ec3"
        "0bf12b1fa35b913f9f747a8afd1b130e94bff94effd01a91735ca1726acd0b197c4e5b03393697e126826fb6bbde8ecc"
        "1e08298516e2c9ed03ff3c1b7860f6de76d4cecd94c8119855ef5297ca67e9f3e7ff72b1e99785ca0a7e7720c5b36dc6"
        "d72cac9574c8cbbc2f801e23e56fd344b07f22154beba0f08ce8891e643ed995c94d9a69c9f1b5f499027a78572aeebd"
        "74d20cc39881c213ee770b1010e4bea718846977ae119f7a023ab58cca0ad752afe656bb3c17256a9f6e9bf19fdd5a38"
        "fc82bbe872c5539edb609ef4f79c203ebb140f2e583cb2ad15b4aa5b655016a8449277dbd477ef2c8d6c017db738b18d"
        "eb4a427d1923ce3ff262735779a418f20a282df920147beabe421ee5319d0568";
    bytes pt(512);
    for (int i = 0; i < 512; ++i)
        pt[i] = static_cast<unsigned char>(i);
    const bytes zero_tweak(16, 0);
    const bytes steal_key = from_hex("fffefdfcfbfaf9f8f7f6f5f4f3f2f1f0bfbebdbcbbbab9b8b7b6b5b4b3b2b1b0");
    // The data unit number 0x123456789a, written low byte first and filled with zeros to 16 bytes.
    const bytes steal_tweak = from_hex("9a785634120000000000000000000000");
    // The sizes leave 1, 15 and 1 bytes after the last whole block. Stealing shows in the data:
    // the final 15 bytes of the 31-byte result, edbf..dd82, are also the start of the 33-byte
    // result, because they are cut from the ordinary encryption of the first block.
    const struct {
        std::size_t size;
        const char* ct;
    } stealing[] = {
        {17, "6c1625db4671522d3d7599601de7ca09ed"},
        {31, "d05bc090a8e04f1b3d3ecdd5baec0fd4edbf9dace45d6f6a7306e64be5dd82"},
        {33, "edbf9dace45d6f6a7306e64be5dd824b797b04bc8cf39759db5d32dc5204cbfb25"},
    };
    on_both_paths([&](bool) {
        EXPECT_EQ(to_hex(xts_encrypt(key, zero_tweak, pt)), vector4);
        EXPECT_EQ(to_hex(xts_decrypt(key, zero_tweak, from_hex(vector4))), to_hex(pt));
        const bytes pt448(pt.begin(), pt.begin() + 448);
        // 448 bytes are 896 hex digits. Without a partial block nothing is stolen, so a shorter
        // unit gives a plain prefix of the longer one.
        EXPECT_EQ(to_hex(xts_encrypt(key, zero_tweak, pt448)), vector4.substr(0, 896));
        // A tweak of 8 bytes is taken as the all-zero tweak.
        EXPECT_EQ(to_hex(xts_encrypt(key, bytes(8, 0x77), pt448)), vector4.substr(0, 896));
        for (const auto& c : stealing) {
            SCOPED_TRACE(c.size);
            bytes m(c.size);
            for (std::size_t i = 0; i < c.size; ++i)
                m[i] = static_cast<unsigned char>(i);
            EXPECT_EQ(to_hex(xts_encrypt(steal_key, steal_tweak, m)), c.ct);
            EXPECT_EQ(to_hex(xts_decrypt(steal_key, steal_tweak, from_hex(c.ct))), to_hex(m));
        }
        // The byte-range form refuses a range shorter than the data unit.
        xts_selector::encryptor e(64, view(key));
        bytes short_unit(32);
        EXPECT_THROW(e.encrypt_in_place(krel::array_ref<unsigned char>(short_unit.data(), 32), view(zero_tweak)),
                     krel::general_exception);
    });
}

// NIST CAVP XTSGenAES (128-bit hexadecimal tweaks; data units in whole bytes).
TEST(xts, cavp_xtsgen) {
    on_both_paths([&](bool portable) {
        int checked = 0;
        for (std::string bits : {"128", "256"}) {
            const auto records =
                read_rsp(reference_vectors() / "ciphers/AES/XTS/tweak-128hexstr" / ("XTSGenAES" + bits + ".rsp"));
            for (std::size_t n = 0; n < records.size(); ++n) {
                const auto& r = records[n];
                // The portable pass takes every eighth record, counted before the length filter
                // below.
                if (portable && n % 8 != 0)
                    continue;
                // The length is in bits. Units that end inside a byte are passed over, because the
                // calls used here count in bytes.
                const int unit_bits = std::stoi(r["DataUnitLen"]);
                if (unit_bits % 8 != 0)
                    continue;
                SCOPED_TRACE(r.line);
                if (r.section.count("ENCRYPT"))
                    EXPECT_EQ(to_hex(xts_encrypt(r.hex("Key"), r.hex("i"), r.hex("PT"))), to_hex(r.hex("CT")));
                else
                    EXPECT_EQ(to_hex(xts_decrypt(r.hex("Key"), r.hex("i"), r.hex("CT"))), to_hex(r.hex("PT")));
                ++checked;
            }
        }
        // Only records that were really compared are counted, so the limit has to be reached by
        // the thinned portable pass as well.
        EXPECT_GT(checked, 50);
    });
}

// Two AES keys of one length (32, 48 or 64 bytes in all) and a data unit of at least one block; anything
// else is refused when the object is built.
TEST(xts, refuses_other_key_lengths_and_short_data_units) {
    // One byte value throughout makes the two AES keys equal. Construction is still expected to
    // succeed at the three accepted lengths, so equal halves are no ground for refusal.
    const bytes key(80, 0x33);
    on_both_paths([&](bool) {
        for (std::size_t size = 0; size <= key.size(); ++size) {
            SCOPED_TRACE(size);
            if (size == 32 || size == 48 || size == 64) {
                EXPECT_NO_THROW(xts_selector::encryptor(16, key.data(), size));
                EXPECT_NO_THROW(xts_selector::decryptor(16, key.data(), size));
            } else {
                EXPECT_THROW(xts_selector::encryptor(16, key.data(), size), krel::general_exception);
                EXPECT_THROW(xts_selector::decryptor(16, key.data(), size), krel::general_exception);
            }
        }
        // Besides units shorter than a block, this tries 0x80000000, one more than the largest
        // signed 32-bit value, so there is an upper bound too. The casts give the list a single
        // element type, which the range-for needs to deduce it.
        for (std::size_t unit : {std::size_t{0}, std::size_t{1}, std::size_t{15}, std::size_t{0x80000000}}) {
            SCOPED_TRACE(unit);
            EXPECT_THROW(xts_selector::encryptor(unit, key.data(), 32), krel::general_exception);
            EXPECT_THROW(xts_selector::decryptor(unit, key.data(), 32), krel::general_exception);
        }
        // The shortest unit steals nothing and still round-trips.
        const bytes one_block(16, 0x42);
        const bytes tweak(16, 0x01);
        // 48 bytes make two 24-byte keys, that is AES-192. No known ciphertext is compared here,
        // only the round trip.
        const bytes k(key.begin(), key.begin() + 48);
        EXPECT_EQ(to_hex(xts_decrypt(k, tweak, xts_encrypt(k, tweak, one_block))), to_hex(one_block));
    });
}

// Wycheproof AES-XTS: the tweak is the vector's IV padded with zeros to 16 bytes.
TEST(xts, wycheproof) {
    std::ifstream in(shared_vectors() / "wycheproof/aes_xts_test.json");
    ASSERT_TRUE(in);
    const auto doc = nlohmann::json::parse(in);
    on_both_paths([&](bool) {
        int checked = 0;
        for (const auto& group : doc["testGroups"])
            for (const auto& t : group["tests"]) {
                SCOPED_TRACE(t["tcId"].get<int>());
                bytes tweak = from_hex(t["iv"].get<std::string>());
                // The padding has to happen here: a tweak shorter than 16 bytes would not be
                // extended by the cipher but replaced by the all-zero tweak, as the 8-byte case in
                // the IEEE 1619 test shows.
                tweak.resize(16, 0);
                const bytes key = from_hex(t["key"].get<std::string>());
                const bytes msg = from_hex(t["msg"].get<std::string>()), ct = from_hex(t["ct"].get<std::string>());
                // Inside the lambda a failed ASSERT returns only from the lambda. It skips the
                // remaining vectors of this pass, and the other pass still runs.
                ASSERT_EQ(t["result"], "valid");
                EXPECT_EQ(to_hex(xts_encrypt(key, tweak, msg)), to_hex(ct));
                EXPECT_EQ(to_hex(xts_decrypt(key, tweak, ct)), to_hex(msg));
                ++checked;
            }
        EXPECT_GT(checked, 100);
    });
}

} // namespace
