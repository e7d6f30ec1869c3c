// Argon2 against RFC 9106's test vectors, the Debian `argon2` tool and golden tags of our own
// procedure (data/gen_argon2_vectors.py: a Python model that reproduces RFC 9106's vectors and, with
// one switch, our first-address-block rule).

#include "crypto_test_support.h"

#include "free_observer_test_support.h"
#include "krel_argon2.h"
#include "krel_exception.h"

#include <cstdio>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using krel_test::bytes;
using krel_test::from_hex;
using krel_test::mview;
using krel_test::to_hex;
using krel_test::view;

namespace {

// The tag length is not passed on by itself: hash learns it from the size of the output buffer, so
// an empty buffer asks for an empty tag. params is a non-const reference because a hash leaves its
// address scratch block changed in the object.
std::string tag_of(krel::argon2::parameters& params, std::size_t length, const bytes& password,
                   const bytes& salt, const bytes& secret = {}, const bytes& data = {}) {
    bytes out(length);
    params.hash(mview(out), view(password), view(salt), view(secret), view(data));
    return to_hex(out);
}

// Builds a parameter set from plain numbers, so that table rows can give the type as 0 (Argon2d)
// or 1 (Argon2i). The cast checks nothing. memory is in KiB, which is also the number of 1024-byte
// blocks. Fields not set here, such as rfc9106_addressing, keep their defaults.
krel::argon2::parameters make(std::uint32_t type, std::uint32_t lanes, std::uint32_t memory,
                              std::uint32_t passes, std::uint32_t version = 0x13) {
    krel::argon2::parameters p;
    p.type = static_cast<krel::argon2::type>(type);
    p.lanes = lanes;
    p.memory = memory;
    p.passes = passes;
    p.version = version;
    return p;
}

// RFC 9106, section 5: p = 4, m = 32 KiB, t = 3, version 0x13, 32-byte tag.
TEST(argon2, rfc9106_vectors) {
    const bytes password(32, 0x01), salt(16, 0x02), secret(8, 0x03), data(12, 0x04);
    // 32 blocks over 4 lanes and 4 slices make segments of 32 / (4 x 4) = 2 blocks.
    auto d = make(0, 4, 32, 3);
    EXPECT_EQ(tag_of(d, 32, password, salt, secret, data),
              "512b391b6f1162975371d30919734294f868e3be3984f3c1a13a4db9fabe4acb");
    // Segments of two blocks: no block reads an address before its segment made one, so our
    // first-address-block rule does not show and the RFC's Argon2i tag comes out.
    auto i = make(1, 4, 32, 3);
    EXPECT_EQ(tag_of(i, 32, password, salt, secret, data),
              "c814d9d1dc7f37aa13f0d77f2494bda1c8de6b016dd388d29952a4c4672b6ce8");
}

// The rows of the included file fill this struct by position, so the order of the fields must
// match the order of the values there. All the strings but the tag go through from_hex, and the
// tag is compared as hex text.
struct golden_row {
    std::uint32_t type, lanes, memory, passes, version;
    const char* password;
    const char* salt;
    const char* secret;
    const char* data;
    const char* tag;
};

const golden_row golden[] = {
#include "data/argon2_vectors.inc"
};

TEST(argon2, golden_vectors_of_our_procedure) {
    for (const auto& row : golden) {
        SCOPED_TRACE(std::string("type ") + std::to_string(row.type) + " p=" + std::to_string(row.lanes) +
                     " m=" + std::to_string(row.memory) + " t=" + std::to_string(row.passes) + " tag " +
                     row.tag);
        auto params = make(row.type, row.lanes, row.memory, row.passes, row.version);
        // The tag's own text sets the length to ask for, at two hex digits a byte: 64 digits ask
        // for 32 bytes.
        EXPECT_EQ(tag_of(params, std::string(row.tag).size() / 2, from_hex(row.password), from_hex(row.salt),
                         from_hex(row.secret), from_hex(row.data)),
                  row.tag);
    }
}

TEST(argon2, parameters_object_state) {
    const bytes password = krel_test::text("password"), salt = krel_test::text("somesalt");
    // Argon2i starts every hash from a zero scratch block, whatever the last hash left in it.
    auto i = make(1, 2, 1040, 1);
    const std::string first = tag_of(i, 32, password, salt);
    EXPECT_EQ(first, "48a2ae793121448ced0ff5cf382bc6ad6a69580b10abb560015af8ca8696db37");
    // Without this check the repeated hash below would prove little: a scratch block that stayed
    // zero could not disturb it.
    bool scratch_used = false;
    for (std::uint64_t w : i.address_scratch)
        scratch_used = scratch_used || w != 0;
    EXPECT_TRUE(scratch_used);
    // Same object, now with a used scratch block: the tag must not change.
    EXPECT_EQ(tag_of(i, 32, password, salt), first);

    // Argon2d never reads the scratch block.
    auto d = make(0, 2, 1040, 1);
    // A pattern other than zero in every word, so that any read of the scratch block would show as
    // a different tag.
    for (auto& w : d.address_scratch)
        w = 0x0123456789ABCDEFu;
    EXPECT_EQ(tag_of(d, 32, password, salt),
              "fca832d389ac95a464cc4ecf21f73e6a9d56f1b46d076ac5b6627e8f375085b9");
}

TEST(argon2, type_names) {
    EXPECT_EQ(krel::argon2::type_name(krel::argon2::type::argon2d), "Argon2d");
    EXPECT_EQ(krel::argon2::type_name(krel::argon2::type::argon2i), "Argon2i");
    // 2 is RFC 9106's number for Argon2id, which has no name here; unknown types give an empty
    // text instead of raising.
    EXPECT_TRUE(krel::argon2::type_name(static_cast<krel::argon2::type>(2)).empty());
    EXPECT_TRUE(krel::argon2::type_name(static_cast<krel::argon2::type>(0xFFFFFFFF)).empty());
}

// ---- the Debian argon2 tool ----

std::string run_tool(const std::string& password, const std::string& arguments, int& exit_code) {
    // The password goes through a file, so that it reaches the tool byte for byte.
    char path[] = "/tmp/krel_argon2_pw_XXXXXX";
    // mkstemp writes the final name over the X's, so path has to be a writable array and not a
    // pointer to a literal.
    const int fd = mkstemp(path);
    std::string out;
    // Stays -1 unless the tool has run and exited normally, so a failed file, write or popen
    // reaches the caller as a failure too.
    exit_code = -1;
    if (fd < 0)
        return out;
    // A short write counts as a failure: the tool would otherwise hash a cut password and report a
    // tag that looks like a real mismatch.
    const bool written = write(fd, password.data(), password.size()) == static_cast<ssize_t>(password.size());
    close(fd);
    if (written) {
        // A shell parses this line, so callers put the salt in single quotes themselves. With -r
        // the tool prints the tag's hex digits alone, and the redirection feeds it the password
        // without a trailing newline.
        const std::string command = "/usr/bin/argon2 " + arguments + " -r < " + path;
        if (FILE* p = popen(command.c_str(), "r")) {
            char buf[512];
            std::size_t n;
            while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
                out.append(buf, n);
            const int status = pclose(p);
            // A tool ended by a signal has no exit status and counts as -1.
            exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
    }
    // Reached whether or not the write and the tool succeeded, so no password file stays behind.
    unlink(path);
    // Callers compare the whole output with a tag, so the line end must go.
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

TEST(argon2, agrees_with_argon2_tool) {
    if (access("/usr/bin/argon2", X_OK) != 0)
        GTEST_SKIP() << "/usr/bin/argon2 is not installed (package argon2)";
    // same_as_rfc says which way the comparison goes. Rows with false pin down that our Argon2i
    // differs from the tool: with 16 blocks and 1 lane a segment has 16 / 4 = 4 blocks, so its
    // blocks 2 and 3 already read addresses.
    struct {
        const char* flag;
        std::uint32_t type, lanes, memory, passes, version, tag_length;
        const char* password;
        const char* salt;
        bool same_as_rfc;
    } cases[] = {
        {"-d", 0, 1, 8, 1, 0x13, 32, "password", "somesalt", true},
        {"-d", 0, 1, 64, 3, 0x13, 32, "password", "somesalt", true},
        {"-d", 0, 4, 256, 2, 0x13, 16, "correct horse battery staple", "saltsaltsalt", true},
        {"-d", 0, 3, 100, 2, 0x13, 64, "x", "8bytesal", true},
        {"-d", 0, 2, 1040, 1, 0x13, 65, "password", "somesalt", true},
        {"-d", 0, 1, 32, 4, 0x13, 100, "p", "somesalt", true},
        // Version 0x10 differs from 0x13 only in H0 while there is one pass.
        {"-d", 0, 2, 64, 1, 0x10, 32, "password", "somesalt", true},
        // Argon2i agrees while segments are two blocks long (memory = 8 x lanes)...
        {"-i", 1, 1, 8, 3, 0x13, 32, "password", "somesalt", true},
        {"-i", 1, 4, 32, 5, 0x13, 48, "password", "diffsalt", true},
        // ... and not once a segment has blocks 2 to 127 that read an address.
        {"-i", 1, 1, 16, 2, 0x13, 32, "password", "somesalt", false},
        {"-i", 1, 2, 1040, 1, 0x13, 32, "password", "somesalt", false},
    };
    for (const auto& c : cases) {
        // The tool's -k takes memory in KiB, as the table does, and -v takes the version's hex
        // digits without the 0x.
        const std::string args = std::string("'") + c.salt + "' " + c.flag + " -t " +
                                 std::to_string(c.passes) + " -k " + std::to_string(c.memory) + " -p " +
                                 std::to_string(c.lanes) + " -l " + std::to_string(c.tag_length) + " -v " +
                                 (c.version == 0x10 ? "10" : "13");
        SCOPED_TRACE(args);
        int code = 0;
        const std::string tool = run_tool(c.password, args, code);
        // Stops here if the tool failed; otherwise an empty output would pass the EXPECT_NE rows
        // below.
        ASSERT_EQ(code, 0) << tool;
        ASSERT_EQ(tool.size(), 2u * c.tag_length) << tool;
        auto params = make(c.type, c.lanes, c.memory, c.passes, c.version);
        const std::string ours =
            tag_of(params, c.tag_length, krel_test::text(c.password), krel_test::text(c.salt));
        if (c.same_as_rfc)
            EXPECT_EQ(ours, tool);
        else
            EXPECT_NE(ours, tool);
    }
}

// With RFC 9106's first address block asked for, Argon2i gives the standard tag also where the
// stored-data derivation differs (segments longer than two blocks, several address blocks per segment).
TEST(argon2, rfc9106_addressing_agrees_with_argon2_tool) {
    if (access("/usr/bin/argon2", X_OK) != 0)
        GTEST_SKIP() << "/usr/bin/argon2 is not installed (package argon2)";
    // Segments here are 4, 130, 256 and 2 blocks long. The second and third rows need more than
    // one address block a segment; the last gives the standard tag under either rule.
    struct {
        std::uint32_t lanes, memory, passes, tag_length;
        const char* password;
        const char* salt;
    } cases[] = {
        {1, 16, 2, 32, "password", "somesalt"},
        {2, 1040, 1, 32, "password", "somesalt"},
        {1, 1024, 3, 16, "s3cret", "8bytesal"},
        {1, 8, 3, 32, "password", "somesalt"},
    };
    for (const auto& c : cases) {
        const std::string args = std::string("'") + c.salt + "' -i -t " + std::to_string(c.passes) + " -k " +
                                 std::to_string(c.memory) + " -p " + std::to_string(c.lanes) + " -l " +
                                 std::to_string(c.tag_length) + " -v 13";
        SCOPED_TRACE(args);
        int code = 0;
        const std::string tool = run_tool(c.password, args, code);
        ASSERT_EQ(code, 0) << tool;
        auto params = make(1, c.lanes, c.memory, c.passes);
        // Off unless asked for: the test above, which leaves it alone, expects other tags for the
        // first two rows.
        params.rfc9106_addressing = true;
        EXPECT_EQ(tag_of(params, c.tag_length, krel_test::text(c.password), krel_test::text(c.salt)), tool);
    }
}

// ---- parameters from outside ----

class argon2_memory : public free_observer::fixture {};

TEST_F(argon2_memory, working_memory_is_wiped_before_it_is_freed) {
    // The 100 KiB asked for are rounded down to a multiple of 4 x lanes: 100 / 8 = 12, and 12 x 8
    // = 96 blocks.
    auto params = make(0, 2, 100, 2); // q = 48 blocks a lane, 96 in all
    bytes out(32);
    params.hash(mview(out), view(krel_test::text("secret password")), view(krel_test::text("somesalt")), {},
                {});
    // Guards against an empty pass: if no freed block had the expected size, the zero check would
    // never run.
    bool seen = false;
    for (const auto& f : freed) {
        // The working memory is recognized by its size alone, 96 blocks of 1024 bytes.
        if (f.bytes == 96 * 1024) {
            seen = true;
            EXPECT_TRUE(f.all_zero);
        }
    }
    EXPECT_TRUE(seen);
}

TEST_F(argon2_memory, hostile_parameters_are_refused_before_allocating) {
    // Each row breaks a limit named in its text. For the overflow row, 0x80000000 x 8 is 0 in 32
    // bits, a minimum that any memory size would meet. The work row stays within the memory limit
    // with 1 GiB and is refused for its 17 passes over it.
    struct {
        std::uint32_t lanes, memory, passes;
        std::size_t tag_length;
        const char* what;
    } cases[] = {
        {0, 8, 1, 32, "no lanes (division by zero)"},
        {krel::argon2::max_lanes + 1, 0xFFFFFFFF, 1, 32, "lanes above RFC 9106's bound"},
        {4, 31, 1, 32, "memory below 8 x lanes (empty segments)"},
        {0x80000000u, 0xFFFFFFFF, 1, 32, "8 x lanes overflows 32 bits"},
        {1, krel::argon2::max_memory_kib + 1, 1, 32, "more than 2 GiB"},
        {1, 0xFFFFFFFF, 1, 32, "4 TiB"},
        {1, 8, 0, 32, "no passes"},
        {1, 1u << 20, 17, 32, "passes x memory above the work bound"},
        {1, 8, 0xFFFFFFFF, 32, "2^32 - 1 passes"},
        {1, 8, 1, 0, "empty tag"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto params = make(1, c.lanes, c.memory, c.passes);
        bytes out(c.tag_length);
        // Drops what earlier rows freed, so that the loop below judges this call only.
        freed.clear();
        // Working memory taken before the refusal would be released while the exception leaves
        // hash, and so would show up in freed.
        EXPECT_THROW(params.hash(mview(out), {}, {}, {}, {}), krel::general_exception);
        for (const auto& f : freed)
            EXPECT_LT(f.bytes, 1024u) << "no working memory was allocated";
    }
    // The bounds themselves are accepted.
    auto params = make(0, 1, 8, 1);
    bytes out(4);
    EXPECT_NO_THROW(params.hash(mview(out), {}, {}, {}, {}));
}

} // namespace
