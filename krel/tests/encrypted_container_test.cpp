// The password-based encrypted container, opened by an independent Python reader of the format
// (data/encrypted_container_reader.py: python3-cryptography's AES-GCM and the Argon2 model of
// data/gen_argon2_vectors.py).

#include "krel_encrypted_container.h"

#include "command_test_support.h"
#include "krel_exception.h"

#include <gtest/gtest.h>

#include <string>

namespace {

namespace ec = krel::encrypted_container;
using krel_test::shell_quote;

const char* const reader_script = KREL_TEST_DATA_DIR "/encrypted_container_reader.py";

// A temporary string passed here lives until the end of the full expression, which covers a seal
// call written around it; do not keep the result of such a call in a variable.
krel::array_const_ref<unsigned char> bytes(const std::string& s) {
    return krel::array_const_ref<unsigned char>(reinterpret_cast<const unsigned char*>(s.data()),
                                                static_cast<std::int32_t>(s.size()));
}

// Takes the length from size(), so zero bytes in the salts and ciphertext do not cut the result
// short.
std::string text(const krel::string& s) {
    return std::string(s.data(), static_cast<std::size_t>(s.size()));
}

// Since 29 is odd, the sequence runs through all 256 byte values before it repeats: 11, 40, 69 and
// so on, with index 9 wrapping from 272 to 16. A lost or shifted stretch of plaintext is therefore
// visible in a comparison.
std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 29 + 11) % 256);
    return s;
}

const std::string key16 = "0123456789abcdef";

// The tests below rely on these values: they find the salts and the ciphertext at offsets built
// from 16 and 12, and one of them searches the header for "IterationCount: 2". Change them
// together.
ec::password_parameters small_argon2i() {
    ec::password_parameters p;
    p.pbkdf = krel::argon2::type::argon2i;
    p.degree_of_parallelism = 1;
    p.memory_size_in_kbytes = 64;
    p.iteration_count = 2;
    p.password_salt_size = 16;
    p.data_salt_size = 12;
    return p;
}

// The result of one run of the reader. The -1 defaults stay in place when a value was not
// obtained, so they cannot pass for a real fill count or a successful exit.
struct opened {
    int status = -1;
    int fill = -1;
    std::string plain;
};

class encrypted_container_test : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(folder.valid()); }

    // Stores the container in the fixture's folder, overwriting the one from an earlier call, and
    // runs the reader on it. The secret travels as hexadecimal, so its bytes need no care on the
    // command line. Callers check status first, because the other fields are filled in only when
    // it is 0.
    opened open(const std::string& container, const std::string& secret) {
        const std::string path = folder.path("container");
        EXPECT_TRUE(krel_test::write_file(path, container));
        const auto r = krel_test::run_command("/usr/bin/python3 " + shell_quote(reader_script) + " " +
                                              krel_test::hex_of(secret) + " " + shell_quote(path));
        opened o;
        o.status = r.status;
        if (r.status == 0) {
            const auto fill_at = r.output.find("fill ");
            const auto plain_at = r.output.find("plain ");
            // Both markers must be present; otherwise fill stays -1 and plain stays empty, and the
            // caller's comparison reports it.
            if (fill_at != std::string::npos && plain_at != std::string::npos) {
                // Skips the five characters of the marker; stoi stops at the first character after
                // the digits.
                o.fill = std::stoi(r.output.substr(fill_at + 5));
                // The digits run from after the six-character marker to the end of that line. An
                // empty plaintext gives an empty string here, and the loop below does not run.
                const std::string hex =
                    r.output.substr(plain_at + 6, r.output.find('\n', plain_at) - plain_at - 6);
                for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
                    o.plain.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
            }
        }
        return o;
    }

    krel_test::temp_folder folder;
};

TEST_F(encrypted_container_test, header_of_the_password_form_with_the_relay_parameters) {
    ec::password_parameters p;
    p.pbkdf = krel::argon2::type::argon2i;
    p.degree_of_parallelism = 1;
    p.memory_size_in_kbytes = 32768;
    p.iteration_count = 3;
    p.password_salt_size = 8;
    p.data_salt_size = 12;
    krel::string out;
    ASSERT_TRUE(ec::seal(out, {}, bytes("secret"), ec::parameters(p)));
    const std::string header =
        "Version: 1\nPbkdf: Argon2i\nDegreeOfParallelism: 1\nMemorySizeInKBytes: 32768\n"
        "IterationCount: 3\nPasswordSaltSizeInBytes: 8\nCipher: AES_128_GCM\n"
        "DataSaltSizeInBytes: 12\nAuthTagSizeInBytes: 16\n\n";
    const std::string container = text(out);
    // Compared as exact text, so the order of the fields, their spelling and the closing empty
    // line are all fixed by this test.
    EXPECT_EQ(container.substr(0, header.size()), header);
    // The salts start right after the empty line; an empty plaintext pads to one block.
    EXPECT_EQ(container.size(), header.size() + 8 + 12 + 256 + 16);
}

TEST_F(encrypted_container_test, key_form_header_and_padding) {
    // The padded size is length + fill + 1, rounded up to a multiple of 256 with a fill from 1 to
    // 256. Length 254 takes fill 1 and ends at 256; length 255 would need fill 0, so it takes 256
    // and ends at 512. Length 1000 takes 23 and ends at 1024.
    const struct {
        std::size_t length;
        int fill;
        std::size_t padded;
    } cases[] = {{0, 255, 256},   {1, 254, 256},   {254, 1, 256},   {255, 256, 512},
                 {256, 255, 512}, {511, 256, 768}, {1000, 23, 1024}};
    const std::string header =
        "Version: 1\nCipher: AES_128_GCM\nDataSaltSizeInBytes: 12\nAuthTagSizeInBytes: 16\n\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        const std::string plain = pattern(c.length);
        krel::string out;
        ASSERT_TRUE(ec::seal(out, bytes(plain), bytes(key16), ec::parameters(ec::key_parameters{12})));
        const std::string container = text(out);
        EXPECT_EQ(container.substr(0, header.size()), header);
        // After the header come the 12-byte data salt, the padded ciphertext and the 16-byte tag;
        // the key form has no password salt.
        EXPECT_EQ(container.size(), header.size() + 12 + c.padded + 16);
        const opened o = open(container, key16);
        ASSERT_EQ(o.status, 0);
        EXPECT_EQ(o.fill, c.fill);
        EXPECT_EQ(o.plain, plain);
    }
}

TEST_F(encrypted_container_test, password_forms_open_with_the_independent_reader) {
    const std::string plain = "the account's client certificate";
    // Differs from small_argon2i in each parameter, including both salt sizes, so the reader has
    // to take the sizes from the header rather than assume them.
    ec::password_parameters argon2d;
    argon2d.pbkdf = krel::argon2::type::argon2d;
    argon2d.degree_of_parallelism = 2;
    argon2d.memory_size_in_kbytes = 32;
    argon2d.iteration_count = 1;
    argon2d.password_salt_size = 8;
    argon2d.data_salt_size = 16;
    for (const ec::password_parameters& p : {small_argon2i(), argon2d}) {
        SCOPED_TRACE(static_cast<int>(p.pbkdf));
        krel::string out;
        ASSERT_TRUE(ec::seal(out, bytes(plain), bytes("pass phrase"), ec::parameters(p)));
        const opened o = open(text(out), "pass phrase");
        ASSERT_EQ(o.status, 0);
        EXPECT_EQ(o.plain, plain);
        EXPECT_EQ(open(text(out), "pass phrasf").status, 1) << "a wrong password does not open it";
    }
}

TEST_F(encrypted_container_test, appends_and_never_repeats) {
    const std::string plain = pattern(300);
    krel::string first("prefix:");
    ASSERT_TRUE(ec::seal_with_password(first, bytes(plain), bytes("pw"), small_argon2i()));
    ASSERT_EQ(text(first).substr(0, 7), "prefix:");
    krel::string second;
    ASSERT_TRUE(ec::seal_with_password(second, bytes(plain), bytes("pw"), small_argon2i()));
    // Drops the seven characters of "prefix:", so that offsets in both strings count from the
    // start of a container.
    const std::string a = text(first).substr(7), b = text(second);
    ASSERT_EQ(a.size(), b.size());
    // The header's lines are not empty, so the first double newline is its end; adding 2 steps
    // over it to the password salt.
    const std::size_t body = a.find("\n\n") + 2;
    // The header depends on the parameters alone, so it is the part that must be equal in both
    // containers.
    EXPECT_EQ(a.substr(0, body), b.substr(0, body));
    EXPECT_NE(a.substr(body, 16), b.substr(body, 16)) << "fresh password salt";
    EXPECT_NE(a.substr(body + 16, 12), b.substr(body + 16, 12)) << "fresh data salt";
    const opened oa = open(a, "pw"), ob = open(b, "pw");
    ASSERT_EQ(oa.status, 0);
    ASSERT_EQ(ob.status, 0);
    EXPECT_EQ(oa.plain, plain);
    EXPECT_EQ(ob.plain, plain);
    // The fill follows from the length, not from chance: 300 bytes take 211 to reach 512 in both
    // containers.
    EXPECT_EQ(oa.fill, ob.fill);
}

TEST_F(encrypted_container_test, tampering_is_detected) {
    const std::string plain = pattern(100);
    krel::string out;
    ASSERT_TRUE(ec::seal_with_password(out, bytes(plain), bytes("pw"), small_argon2i()));
    const std::string good = text(out);
    const std::size_t body = good.find("\n\n") + 2;
    // Layout after the header: 16 bytes of password salt, 12 of data salt, the ciphertext, then
    // the tag in the last 16 bytes.
    const std::size_t ciphertext = body + 16 + 12;
    const std::size_t tag = good.size() - 16;
    // The untouched container must open first; without this, a reader that fails on everything
    // would satisfy the checks below.
    ASSERT_EQ(open(good, "pw").status, 0);

    const struct {
        const char* what;
        std::size_t offset;
    } flips[] = {
        {"password salt", body},           {"data salt", body + 16}, {"first ciphertext byte", ciphertext},
        {"last ciphertext byte", tag - 1}, {"first tag byte", tag},  {"last tag byte", good.size() - 1}};
    for (const auto& f : flips) {
        SCOPED_TRACE(f.what);
        std::string bad = good;
        // Flipping a bit changes the byte whatever its value was, which writing a fixed byte would
        // not guarantee.
        bad[f.offset] ^= 0x04;
        EXPECT_EQ(open(bad, "pw").status, 1);
    }
    // The 100 bytes pad to a single block of 256, so dropping a block leaves no ciphertext, only
    // the salts and the tag.
    const struct {
        const char* what;
        std::string container;
    } changed[] = {
        {"cut by one byte", good.substr(0, good.size() - 1)},
        {"cut by the tag", good.substr(0, tag)},
        {"a block dropped", good.substr(0, ciphertext) + good.substr(ciphertext + 256)},
        {"a byte appended", good + "x"},
        {"a header value changed",
         [&] {
             std::string s = good;
             // The replacement has the same 17 characters in length, so nothing else moves, and 1
             // is itself an accepted iteration count. If the text were not found, replace would
             // throw.
             s.replace(s.find("IterationCount: 2"), 17, "IterationCount: 1");
             return s;
         }()},
        {"empty", ""},
    };
    for (const auto& c : changed) {
        SCOPED_TRACE(c.what);
        // Accepts any failure status, unlike the flips above, which must end with exactly 1.
        EXPECT_NE(open(c.container, "pw").status, 0);
    }
}

TEST(encrypted_container, refusals_leave_the_output_unchanged) {
    // Applies one change to parameters that are otherwise accepted, so a refusal can be traced to
    // that change.
    const auto with = [](auto change) {
        ec::password_parameters p = small_argon2i();
        change(p);
        return p;
    };
    // The first two rows sit on either side of the memory limit of 8 KiB per lane: two lanes need
    // 16, so 15 is refused.
    const struct {
        const char* what;
        ec::password_parameters params;
        bool accepted;
    } cases[] = {
        {"memory 15 KiB for 2 lanes",
         with([](auto& p) { p.degree_of_parallelism = 2, p.memory_size_in_kbytes = 15; }), false},
        {"memory 16 KiB for 2 lanes",
         with([](auto& p) { p.degree_of_parallelism = 2, p.memory_size_in_kbytes = 16; }), true},
        {"password salt of 7 bytes", with([](auto& p) { p.password_salt_size = 7; }), false},
        {"data salt of 11 bytes", with([](auto& p) { p.data_salt_size = 11; }), false},
        {"no lanes", with([](auto& p) { p.degree_of_parallelism = 0; }), false},
        {"no passes", with([](auto& p) { p.iteration_count = 0; }), false},
        {"an unknown key derivation", with([](auto& p) { p.pbkdf = static_cast<krel::argon2::type>(2); }),
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        krel::string out("kept");
        EXPECT_EQ(ec::seal(out, bytes("x"), bytes("pw"), ec::parameters(c.params)), c.accepted);
        if (!c.accepted) {
            EXPECT_EQ(text(out), "kept");
        }
    }
    // Only 16 bytes fit AES-128. A 32-byte key is refused too, rather than shortened or used with
    // a longer-key cipher.
    for (const std::string& key : {std::string(15, 'k'), std::string(32, 'k'), std::string()}) {
        SCOPED_TRACE(key.size());
        krel::string out("kept");
        EXPECT_FALSE(ec::seal(out, bytes("x"), bytes(key), ec::parameters(ec::key_parameters{12})));
        EXPECT_EQ(text(out), "kept");
    }
    krel::string out("kept");
    // The key is valid here, so the refusal comes from the data salt of 11 bytes, and in the next
    // call from parameters that were given neither form.
    EXPECT_FALSE(ec::seal(out, bytes("x"), bytes(key16), ec::parameters(ec::key_parameters{11})));
    EXPECT_FALSE(ec::seal(out, bytes("x"), bytes(key16), ec::parameters()));
    EXPECT_EQ(text(out), "kept");
}

TEST(encrypted_container, a_failure_while_sealing_leaves_nothing_behind) {
    // Argon2 refuses more than 2 GiB of memory by throwing, after the header was written.
    ec::password_parameters p = small_argon2i();
    // About 2 TiB when counted in KiB, far beyond the limit, so the call ends in the exception and
    // not in a long computation.
    p.memory_size_in_kbytes = 0x7FFFFFFF;
    const std::string secret_text = "plaintext that must not stay behind";
    krel::string out("kept");
    EXPECT_THROW((void)ec::seal_with_password(out, bytes(secret_text), bytes("pw"), p),
                 krel::general_exception);
    EXPECT_EQ(text(out), "kept");
    // The header and salts that had been appended were zeroed before the cut.
    ASSERT_GT(out.capacity(), 100);
    // Starts at the restored length of 4 and reads the rest of the buffer, beyond the string's
    // end. The capacity check above ensures that the buffer had really grown, so that there is
    // something to inspect.
    for (std::int32_t i = out.size(); i < out.capacity(); ++i)
        ASSERT_EQ(out.data()[i], '\0') << i;
}

} // namespace
