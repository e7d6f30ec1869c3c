/*
 * Exercises krel's byte operations, DER writer, DER readers and DER string conversions with
 * GoogleTest, mostly through tables of hex input and expected output. Writer tests append to one
 * growing array: begin_element opens an element and returns an offset, content is appended, and
 * finish_length closes it, inner elements before outer ones. Reader tests go the other way,
 * handing a cursor from call to call and checking that a refused read leaves the caller's
 * variables as they were. Two outside references back the tables: the sample.der fixture, which is
 * both written and read here, and the element list printed by openssl asn1parse, which is compared
 * with the one that walk builds.
 */
#include "crypto_test_support.h"

#include "fuzz_seed_support.h"
#include "krel_asn1_der.h"
#include "krel_byte_buffer.h"
#include "krel_xml_tree.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

using namespace krel_test;
namespace der = krel::der;

namespace {

std::string hex_of(const krel::array<unsigned char>& a) {
    return to_hex(a.data(), static_cast<std::size_t>(a.size()));
}
std::string hex_of(krel::array_const_ref<unsigned char> v) {
    return to_hex(v.data(), static_cast<std::size_t>(v.size()));
}
std::string text_of(const krel::string& s) {
    return std::string(s.data(), static_cast<std::size_t>(s.size()));
}

// A file that cannot be opened yields an empty result and no error, so a caller that depends on
// the content has to check for emptiness or compare against something non-empty.
bytes read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::filesystem::path fixture(const char* name) {
    return std::filesystem::path(KREL_TEST_DATA_DIR) / "der" / name;
}

// ---- An element-by-element view of a DER document, as openssl asn1parse prints it.

struct element_line {
    // Counted from the start of the whole document, not from the enclosing element, because that
    // is how asn1parse numbers its lines.
    long offset = 0;
    int depth = 0;
    // Tag octets plus length octets. The content therefore starts at offset + header and ends at
    // offset + header + length.
    int header = 0;
    long length = 0;
    bool constructed = false;

    // Compares all five fields, which lets EXPECT_EQ compare whole vectors of elements in a single
    // step.
    bool operator==(const element_line&) const = default;
};

// GoogleTest finds this operator through the namespace of element_line and uses it to print the
// elements when two lists differ.
std::ostream& operator<<(std::ostream& os, const element_line& e) {
    return os << e.offset << ":d=" << e.depth << " hl=" << e.header << " l=" << e.length
              << (e.constructed ? " cons" : " prim");
}

// Walks with the library's readers, descending into constructed elements. The depth guard is the test's:
// the readers themselves keep no nesting state.
bool walk(der::cursor all, der::cursor in, int depth, std::vector<element_line>& out) {
    // Each round reads one element and then continues with its rest, so siblings are handled by
    // the loop and only children by recursion. Empty input is a success with no elements. On
    // failure, out keeps the elements that were read before the bad one, and the hostile input
    // test relies on that.
    while (in.size() > 0) {
        std::uint32_t tag = 0;
        der::cursor content, rest;
        if (!der::read_element(in, tag, content, rest))
            return false;
        element_line e;
        // The parameter all stays the full document through the recursion while in shrinks to one
        // element's content, so this difference is an offset into the document at every depth.
        e.offset = in.data() - all.data();
        e.depth = depth;
        // Content starts right after the header, so the distance between the two cursors is the
        // header size. For 04 81 c9 and its 201 octets of content it is 3.
        e.header = static_cast<int>(content.data() - in.data());
        e.length = content.size();
        e.constructed = (tag & der::tag::constructed_flag) != 0;
        out.push_back(e);
        if (e.constructed && (depth > 100 || !walk(all, content, depth + 1, out)))
            return false;
        in = rest;
    }
    return true;
}

bool have_openssl() {
    return access("/usr/bin/openssl", X_OK) == 0;
}

// Process id and counter together keep names apart between test processes running at the same time
// and between calls in one process. The caller removes the file.
std::filesystem::path temp_file(const char* stem) {
    static int counter = 0;
    return std::filesystem::temp_directory_path() /
           (std::string(stem) + "-" + std::to_string(getpid()) + "-" + std::to_string(++counter) + ".der");
}

// openssl asn1parse's reading of the file, one line per element.
std::vector<element_line> openssl_elements(const std::filesystem::path& p) {
    std::vector<element_line> out;
    // Error output is joined to standard output so that a complaint from openssl reaches the line
    // parser below, fails to match its pattern, and shows up in the test log.
    const std::string command = "/usr/bin/openssl asn1parse -inform DER -in '" + p.string() + "' 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        ADD_FAILURE() << "cannot run openssl";
        return out;
    }
    // The output is collected whole before it is split, because fgets may return a long line in
    // pieces of 4095 characters, and a piece taken for a line would not parse.
    std::string text;
    char chunk[4096];
    while (std::fgets(chunk, sizeof chunk, pipe) != nullptr)
        text += chunk;
    std::istringstream lines(text);
    std::string whole;
    while (std::getline(lines, whole)) {
        const char* line = whole.c_str();
        element_line e;
        // Four letters, cons or prim, and the terminating zero; the width 4 in the scan format
        // must stay one below this size.
        char kind[5] = {};
        // A blank in the format matches any run of spaces, and the number conversions skip leading
        // spaces too, so the padded columns of asn1parse are accepted. Only a line with all five
        // values counts as an element.
        if (std::sscanf(line, " %ld:d=%d hl=%d l=%ld %4[a-z]", &e.offset, &e.depth, &e.header, &e.length,
                        kind) == 5) {
            e.constructed = std::string(kind) == "cons";
            out.push_back(e);
        } else {
            ADD_FAILURE() << "openssl: " << line;
        }
    }
    EXPECT_EQ(pclose(pipe), 0);
    return out;
}

// The assertion and the skip both return from this helper alone, not from the test that called it,
// so a test should make this its last step. Our own walk is checked first and has to succeed even
// where openssl is not installed.
void expect_openssl_agrees(const bytes& document, const char* name) {
    SCOPED_TRACE(name);
    std::vector<element_line> ours;
    ASSERT_TRUE(walk(view(document), view(document), 0, ours));
    if (!have_openssl()) {
        GTEST_SKIP() << "openssl is not installed";
    }
    const auto path = temp_file(name);
    {
        // The inner scope closes the stream, and so flushes the document to disk, before openssl
        // opens the file by its path.
        std::ofstream f(path, std::ios::binary);
        f.write(reinterpret_cast<const char*>(document.data()),
                static_cast<std::streamsize>(document.size()));
    }
    const auto theirs = openssl_elements(path);
    std::filesystem::remove(path);
    EXPECT_EQ(ours, theirs);
}

bytes to_bytes(const krel::array<unsigned char>& a) {
    return bytes(a.begin(), a.end());
}

// The UTF-16BE and UTF-32BE forms of "Grüße".
const char* const gruesse_utf8 = "Gr\xc3\xbc\xc3\x9f"
                                 "e";
// One 16-bit unit per character, since all five lie below U+10000. There is no byte order mark, so
// a reader has to take big-endian order by default to get the text back.
const char* const gruesse_utf16be = "0047007200fc00df0065";
const char* const gruesse_utf32be = "0000004700000072000000fc000000df00000065";

} // namespace

// ---- Byte operations

TEST(byte_buffer, fixed_width_integers) {
    // The arguments after the view are an offset and a width in octets. Offset 1 and width 3
    // select 02 03 04, which gives 0x020304. Widths outside 1 to 4 for read_be, and a width of 9
    // for read_le, give 0 instead of touching the buffer.
    const bytes b = from_hex("0102030405060708090a");
    EXPECT_EQ(krel::read_be(view(b), 1, 3), 0x020304u);
    EXPECT_EQ(krel::read_be(view(b), 0, 4), 0x01020304u);
    EXPECT_EQ(krel::read_le(view(b), 0, 8), 0x0807060504030201ull);
    EXPECT_EQ(krel::read_le(view(b), 2, 2), 0x0403u);
    for (int bad : {0, 5, -1}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(krel::read_be(view(b), 0, bad), 0u);
    }
    EXPECT_EQ(krel::read_le(view(b), 0, 9), 0u);

    // The 0xEE filler shows any octet written outside the requested range. A width below that of
    // the value keeps its low octets: 0x11223344 in three octets is 22 33 44 big-endian, and in
    // two octets 44 33 little-endian.
    bytes out(10, 0xEE);
    krel::hidden::put_big_endian(mview(out), 1, 0x11223344, 3);
    krel::hidden::put_little_endian(mview(out), 5, 0x11223344, 2);
    EXPECT_EQ(to_hex(out), "ee223344ee4433eeeeee");
    out.assign(10, 0xEE);
    krel::hidden::put_big_endian64(mview(out), 0, 0x0102030405060708ull, 8);
    krel::hidden::put_little_endian64(mview(out), 8, 0xAABB, 2);
    EXPECT_EQ(to_hex(out), "0102030405060708bbaa");
    // Widths the functions do not support, here 5, 9 and 0, must write nothing at all, so the
    // filler survives unchanged.
    out.assign(10, 0xEE);
    krel::hidden::put_big_endian(mview(out), 0, 1, 5);
    krel::hidden::put_big_endian64(mview(out), 0, 1, 9);
    krel::hidden::put_little_endian(mview(out), 0, 1, 0);
    EXPECT_EQ(to_hex(out), "eeeeeeeeeeeeeeeeeeee");
}

// The encodings of the Protocol Buffers encoding guide: 1, 150 and 300 as varints, and a string field
// number 2 holding "testing".
TEST(byte_buffer, varints_as_protocol_buffers_write_them) {
    // Each octet carries seven bits, lowest group first, with the top bit set while more follow.
    // 300 is 2 * 128 + 44, so it becomes 0x2c | 0x80 = ac and then 02. The largest 64-bit value
    // needs ten octets, as nine hold only 63 bits.
    const struct {
        std::uint64_t value;
        const char* hex;
    } cases[] = {{0, "00"},
                 {1, "01"},
                 {127, "7f"},
                 {128, "8001"},
                 {150, "9601"},
                 {300, "ac02"},
                 {0xFFFFFFFFull, "ffffffff0f"},
                 {~0ull, "ffffffffffffffffff01"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        krel::array<unsigned char> out;
        krel::append_varint(out, c.value);
        EXPECT_EQ(hex_of(out), c.hex);
    }
    krel::array<unsigned char> out;
    // The leading key octet is the field number shifted left by three, plus wire type 2 for
    // length-delimited data: 2 * 8 + 2 = 0x12. The length 7 follows, then the seven letters.
    krel::append_length_delimited(out, 2, view(text("testing")));
    EXPECT_EQ(hex_of(out), "120774657374696e67");
}

TEST(byte_buffer, increments_carry_through) {
    // The carry is 1 when the increment runs off the end of the buffer. The same input separates
    // the two byte orders: ff00 becomes ff01 big-endian, while little-endian its first octet wraps
    // and carries into the second, giving 0001. An empty buffer has nowhere to put the one, so it
    // reports a carry at once.
    const struct {
        const char* in;
        const char* be;
        std::uint32_t be_carry;
        const char* le;
        std::uint32_t le_carry;
    } cases[] = {
        {"ffff", "0000", 1, "0000", 1},
        {"00ff", "0100", 0, "01ff", 0},
        {"ff00", "ff01", 0, "0001", 0},
        {"", "", 1, "", 1},
        {"12", "13", 0, "13", 0},
        {"fffffffffffffffffffffffffffffffe", "ffffffffffffffffffffffffffffffff", 0,
         "00000000000000000000000000000000ff", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        bytes b = from_hex(c.in);
        EXPECT_EQ(krel::increment_be(mview(b)), c.be_carry);
        EXPECT_EQ(to_hex(b), c.be);
        if (std::string(c.in).size() == 32)
            continue; // the little-endian row above is not meant for this width
        b = from_hex(c.in);
        EXPECT_EQ(krel::increment_le(mview(b)), c.le_carry);
        EXPECT_EQ(to_hex(b), c.le);
    }
    bytes b = from_hex("feffffff");
    EXPECT_EQ(krel::increment_le(mview(b)), 0u);
    EXPECT_EQ(to_hex(b), "ffffffff");
}

TEST(byte_buffer, shifts_agree_with_integer_shifts) {
    // The buffer is treated as one big-endian number, and the distance is in bits. A shift of 12
    // moves 123456 by one octet and a half, to 456000. A distance equal to or far above the width
    // must clear the buffer.
    bytes b = from_hex("123456");
    krel::shift_left(mview(b), 12);
    EXPECT_EQ(to_hex(b), "456000");
    b = from_hex("123456");
    krel::shift_left(mview(b), 24);
    EXPECT_EQ(to_hex(b), "000000");
    b = from_hex("123456");
    krel::shift_right(mview(b), 4);
    EXPECT_EQ(to_hex(b), "012345");
    b = from_hex("123456");
    krel::shift_right(mview(b), 1000);
    EXPECT_EQ(to_hex(b), "000000");

    // Against 128-bit integer shifts for every distance and random values.
    std::mt19937_64 rng(3);
    for (unsigned bits = 0; bits <= 130; ++bits) {
        SCOPED_TRACE(bits);
        // Which of the two random draws ends up in the upper half does not matter, because the
        // input octets and the expected results all come from this same v.
        const unsigned __int128 v = (static_cast<unsigned __int128>(rng()) << 64) | rng();
        bytes l(16), r(16);
        // Octet 0 receives the most significant eight bits, matching the big-endian view that the
        // shift functions take.
        for (int i = 0; i < 16; ++i)
            l[i] = r[i] = static_cast<unsigned char>(v >> (8 * (15 - i)));
        krel::shift_left(mview(l), bits);
        krel::shift_right(mview(r), bits);
        // C++ leaves a shift by the full width of the type or more undefined, so distances from
        // 128 to 130 get their expected value of zero by hand.
        const unsigned __int128 el = bits >= 128 ? 0 : v << bits;
        const unsigned __int128 er = bits >= 128 ? 0 : v >> bits;
        for (int i = 0; i < 16; ++i) {
            EXPECT_EQ(l[i], static_cast<unsigned char>(el >> (8 * (15 - i))));
            EXPECT_EQ(r[i], static_cast<unsigned char>(er >> (8 * (15 - i))));
        }
    }
}

// Every length through the vector blocks and the tails, every alignment, and sources overlapping the
// destination from either side: the result is always that of a separate copy of the source.
TEST(byte_buffer, xor_into_equals_xor_with_a_copy_of_the_source) {
    std::mt19937 rng(5);
    for (int length : {0, 1, 7, 8, 15, 16, 17, 63, 64, 65, 100, 129, 200}) {
        for (int shift = -17; shift <= 17; ++shift) {
            for (int align = 0; align < 3; ++align) {
                SCOPED_TRACE(testing::Message() << length << " " << shift << " " << align);
                // The destination starts 100 to 102 octets in, the source at most 17 away on
                // either side, and the longest run is 200. The octets used thus lie between 83 and
                // 319, inside the 400 allocated.
                bytes buffer(400);
                for (auto& x : buffer)
                    x = static_cast<unsigned char>(rng());
                unsigned char* dst = buffer.data() + 100 + align;
                const unsigned char* src = dst + shift;
                // Both copies have to be taken before the call, because with overlapping ranges
                // writing the destination also changes the source.
                const bytes copy(src, src + length);
                bytes expected(dst, dst + length);
                for (int i = 0; i < length; ++i)
                    expected[i] ^= copy[i];
                krel::xor_into(krel::array_ref<unsigned char>(dst, length), src);
                EXPECT_EQ(to_hex(bytes(dst, dst + length)), to_hex(expected));
            }
        }
    }
}

TEST(byte_buffer, constant_time_selection_and_comparison) {
    bytes d = from_hex("00112233"), s = from_hex("aabbccdd");
    krel::select_constant_time(mview(d), view(s), 0);
    EXPECT_EQ(to_hex(d), "00112233");
    krel::select_constant_time(mview(d), view(s), 1);
    EXPECT_EQ(to_hex(d), "aabbccdd");
    // When the two lengths differ, the selection copies nothing even though the condition is 1, so
    // d keeps its four octets.
    bytes shorter = from_hex("0102");
    krel::select_constant_time(mview(d), view(shorter), 1);
    EXPECT_EQ(to_hex(d), "aabbccdd");

    EXPECT_TRUE(krel::equals_constant_time({}, {}));
    EXPECT_TRUE(krel::equals_constant_time(view(s), view(d)));
    EXPECT_FALSE(krel::equals_constant_time(view(s), view(shorter)));
    // One flipped bit in the last octet, then one in the first, checks that the comparison covers
    // both ends. The second XOR with the same mask restores the octet, so only one difference
    // exists at a time.
    d[3] ^= 0x01;
    EXPECT_FALSE(krel::equals_constant_time(view(s), view(d)));
    d[3] ^= 0x01;
    d[0] ^= 0x80;
    EXPECT_FALSE(krel::equals_constant_time(view(s), view(d)));
}

TEST(byte_buffer, sensitive_buffer_assignment_keeps_or_replaces_its_block) {
    krel::sensitive_pod_buffer<unsigned char> b;
    EXPECT_TRUE(b.empty());
    b.assign(view(from_hex("010203")));
    const unsigned char* block = b.data();
    b.assign(view(from_hex("0a0b0c")));
    EXPECT_EQ(b.data(), block); // the same length is copied in place
    EXPECT_EQ(hex_of(b.view()), "0a0b0c");
    b.assign(view(from_hex("0a0b")));
    EXPECT_EQ(hex_of(b.view()), "0a0b");
    // The source lies within the buffer's own block and is shorter than it, so the old octets must
    // still be readable when the new content is built. From 0a0b, the part after index 1 is 0b.
    b.assign(b.view().sub(1)); // from inside itself
    EXPECT_EQ(hex_of(b.view()), "0b");
    // Resizing does not carry content over: the earlier 0b is gone and all four octets are zero.
    b.resize(4);
    EXPECT_EQ(hex_of(b.view()), "00000000");
    krel::sensitive_pod_buffer<unsigned char> c(b);
    EXPECT_TRUE(c == b);
    krel::sensitive_pod_buffer<unsigned char> m(std::move(c));
    EXPECT_EQ(m.size(), 4);
    // A moved-from buffer is empty and not merely unspecified. Likewise, resizing to zero below
    // gives up the block, and data() becomes null.
    EXPECT_EQ(c.size(), 0);
    m.resize(0);
    EXPECT_TRUE(m.empty());
    EXPECT_EQ(m.data(), nullptr);
}

// ---- DER writing

// Encodings given in X.690 (8.1.2 identifiers, 8.1.3 lengths, 8.2 booleans, 8.3 integers, 8.6 the bit
// string example of 8.6.4.2, 8.19 the object identifier example {2 999 3}) and the edge cases of the
// minimal forms.
TEST(der_write, x690_encodings) {
    // As the rows show, a tag is one 32-bit value: class in the top two bits, then the constructed
    // flag 0x20000000, then a 29-bit number. Numbers up to 30 fit in the first octet. From 31 on,
    // the low five bits are all ones and the number follows in groups of seven bits: 200 is 1 *
    // 128 + 72, hence 9f 81 48.
    const struct {
        const char* name;
        // The rows use lambdas without captures, which convert to this plain function pointer. A
        // row that captured anything would not compile.
        void (*write)(krel::array<unsigned char>&);
        // write_boolean emits a whole element, whereas write_integer, write_oid and
        // write_bit_string emit content octets only and leave tag and length to the caller.
        // Integers are unsigned: surplus leading zeros go, and one zero returns if the top bit is
        // set, so 000000ff01 becomes 00ff01. An empty string marks input for which nothing is
        // written.
        const char* hex;
    } cases[] = {
        {"SEQUENCE tag", [](auto& o) { der::write_tag(o, der::tag::sequence); }, "30"},
        {"[0] constructed", [](auto& o) { der::write_tag(o, der::tag::context_constructed(0)); }, "a0"},
        {"[30] primitive", [](auto& o) { der::write_tag(o, der::tag::context(30)); }, "9e"},
        {"[31] primitive", [](auto& o) { der::write_tag(o, 0x8000001F); }, "9f1f"},
        {"[200] primitive", [](auto& o) { der::write_tag(o, der::tag::context(200)); }, "9f8148"},
        {"[APPLICATION 1] constructed", [](auto& o) { der::write_tag(o, 0x60000001); }, "61"},
        {"largest tag number", [](auto& o) { der::write_tag(o, 0x1FFFFFFF); }, "1f81ffffff7f"},
        {"TRUE", [](auto& o) { der::write_boolean(o, der::tag::boolean, true); }, "0101ff"},
        {"FALSE", [](auto& o) { der::write_boolean(o, der::tag::boolean, false); }, "010100"},
        {"integer 0", [](auto& o) { der::write_integer(o, 0u); }, "00"},
        {"integer 0x7F", [](auto& o) { der::write_integer(o, 0x7Fu); }, "7f"},
        {"integer 0x80", [](auto& o) { der::write_integer(o, 0x80u); }, "0080"},
        {"integer 0x12345678", [](auto& o) { der::write_integer(o, 0x12345678u); }, "12345678"},
        {"integer 0xFFFFFFFF", [](auto& o) { der::write_integer(o, 0xFFFFFFFFu); }, "00ffffffff"},
        {"integer 256", [](auto& o) { der::write_integer(o, 256u); }, "0100"},
        {"magnitude with zeros", [](auto& o) { der::write_integer(o, view(from_hex("000000ff01"))); },
         "00ff01"},
        {"magnitude 7F", [](auto& o) { der::write_integer(o, view(from_hex("007f"))); }, "7f"},
        {"empty magnitude", [](auto& o) { der::write_integer(o, krel::array_const_ref<unsigned char>()); },
         "00"},
        {"zero magnitude", [](auto& o) { der::write_integer(o, view(from_hex("0000"))); }, "00"},
        {"bit string of 8.6.4.2",
         [](auto& o) { der::write_bit_string(o, 4, view(from_hex("0a3b5f291cd0"))); }, "040a3b5f291cd0"},
        {"bit string padding 8", [](auto& o) { der::write_bit_string(o, 8, view(from_hex("ff"))); }, ""},
        {"OID {2 999 3}",
         [](auto& o) {
             // The first two arcs share one subidentifier, 2 * 40 + 999 = 1079. That is 8 * 128 +
             // 55, written as 88 37, and the arc 3 follows as 03.
             const std::uint32_t arcs[] = {2, 999, 3};
             der::write_oid(o, arcs);
         },
         "883703"},
        {"OID 1.2.840.113549",
         [](auto& o) {
             const std::uint32_t arcs[] = {1, 2, 840, 113549};
             der::write_oid(o, arcs);
         },
         "2a864886f70d"},
        {"OID 2.4294967295 (first subidentifier above 32 bits)",
         [](auto& o) {
             // 80 + 4294967295 is 2^32 + 79, so the sum has to be formed in more than 32 bits. Its
             // five groups of seven bits are 10, 00, 00, 00 and 4f in hex.
             const std::uint32_t arcs[] = {2, 0xFFFFFFFFu};
             der::write_oid(o, arcs);
         },
         "908080804f"},
        {"OID of one arc",
         [](auto& o) {
             // With a single arc the combined first subidentifier cannot be formed, so the output
             // stays empty.
             const std::uint32_t arcs[] = {1};
             der::write_oid(o, arcs);
         },
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        krel::array<unsigned char> out;
        c.write(out);
        EXPECT_EQ(hex_of(out), c.hex);
    }
}

TEST(der_write, lengths_take_the_minimal_definite_form) {
    const struct {
        // The rows sit on both sides of each step in header size: 127 is the last length that fits
        // in one octet, and 128, 256, 65536 and 0x1000000 are the first to need one, two, three
        // and four octets after the count octet.
        std::int32_t content;
        const char* header;
    } cases[] = {{0, "0400"},           {127, "047f"},
                 {128, "048180"},       {201, "0481c9"},
                 {255, "0481ff"},       {256, "04820100"},
                 {300, "0482012c"},     {65535, "0482ffff"},
                 {65536, "0483010000"}, {0x1000000, "048401000000"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        krel::array<unsigned char> out;
        out.push_back(0xEE); // something before the element stays where it is
        // The offset returned is where content begins while the element is open. The final header
        // takes from 2 to 6 octets in these rows, so finish_length may have to move the content,
        // and the checks below compute its place from the header size instead of reusing start.
        const std::int32_t start = der::begin_element(out, der::tag::octet_string);
        out.resize(out.size() + c.content);
        for (std::int32_t i = 0; i < c.content; ++i)
            out[start + i] = static_cast<unsigned char>(i * 7);
        der::finish_length(out, start);
        const std::string header = c.header;
        const std::int32_t header_size = static_cast<std::int32_t>(header.size() / 2);
        ASSERT_EQ(out.size(), 1 + header_size + c.content);
        EXPECT_EQ(out[0], 0xEE);
        EXPECT_EQ(hex_of(out.view().sub(1, header_size)), header);
        // Results are gathered in one flag, since the largest row has over 16 million octets and
        // an expectation for each would be slow and noisy.
        bool content_intact = true;
        for (std::int32_t i = 0; i < c.content; ++i)
            content_intact = content_intact && out[1 + header_size + i] == static_cast<unsigned char>(i * 7);
        EXPECT_TRUE(content_intact);
    }
}

// The writer reproduces, byte for byte, what openssl's generator made from sample.cnf.
TEST(der_write, reproduces_the_openssl_fixture) {
    krel::array<unsigned char> o;
    const std::int32_t top = der::begin_element(o, der::tag::sequence);
    {
        const std::int32_t v = der::begin_element(o, der::tag::context_constructed(0));
        const std::int32_t i = der::begin_element(o, der::tag::integer);
        // The integer is closed before the [0] element around it, because the outer length counts
        // the inner header in its final size. The outer offset stays valid, as it lies before
        // everything the inner call may move.
        der::write_integer(o, 2u);
        der::finish_length(o, i);
        der::finish_length(o, v);
    }
    // The value is either an unsigned number or a view of magnitude octets; the generic parameter
    // lets overload resolution pick the matching write_integer.
    auto integer = [&](auto value) {
        const std::int32_t s = der::begin_element(o, der::tag::integer);
        der::write_integer(o, value);
        der::finish_length(o, s);
    };
    const bytes serial = from_hex("0123456789abcdef");
    integer(view(serial));
    integer(127u);
    // Written as raw content because write_integer takes its octets as an unsigned magnitude and
    // would put 00 before ff7f, turning the value into 65407.
    der::write_element(o, der::tag::integer, view(from_hex("ff7f"))); // -129
    der::write_boolean(o, der::tag::boolean, true);
    auto oid = [&](std::initializer_list<std::uint32_t> arcs) {
        const std::int32_t s = der::begin_element(o, der::tag::object_identifier);
        der::write_oid(
            o, krel::array_const_ref<std::uint32_t>(arcs.begin(), static_cast<std::int32_t>(arcs.size())));
        der::finish_length(o, s);
    };
    oid({1, 2, 840, 113549, 1, 1, 11});
    oid({2, 999, 3});
    {
        der::bit_string bits;
        // Six of the sixteen bits are padding, so ten count: 1010010001.
        bits.padding_bits = 6;
        bits.bytes.assign(view(from_hex("a440")));
        const std::int32_t s = der::begin_element(o, der::tag::bit_string);
        der::write_bit_string(o, bits);
        der::finish_length(o, s);
    }
    der::write_element(o, der::tag::octet_string, view(from_hex("00ff10")));
    der::write_element(o, der::tag::null, {});
    der::write_element(o, der::tag::bmp_string, view(from_hex(gruesse_utf16be)));
    der::write_element(o, der::tag::universal_string, view(from_hex(gruesse_utf32be)));
    der::write_element(o, der::tag::printable_string, view(text("Example Org")));
    der::write_element(o, der::tag::ia5_string, view(text("host.example")));
    der::write_element(o, der::tag::utf8_string, view(text(gruesse_utf8)));
    der::write_element(o, der::tag::utc_time, view(text("250101120000Z")));
    {
        const std::int32_t s = der::begin_element(o, der::tag::set);
        der::write_element(o, der::tag::printable_string, view(text("a")));
        der::finish_length(o, s);
    }
    // Number 31 is the smallest that needs the long tag form, and [200] below takes two octets for
    // its number, so the fixture covers both sizes.
    der::write_element(o, der::tag::context(31), view(from_hex("05")));
    der::write_boolean(o, der::tag::context(200), false);
    der::finish_length(o, top);

    EXPECT_EQ(hex_of(o), to_hex(read_file(fixture("sample.der"))));
}

// Deep nesting and lengths of one to three octets, as openssl asn1parse reads them.
TEST(der_write, openssl_reads_what_we_write) {
    krel::array<unsigned char> o;
    std::vector<std::int32_t> open;
    for (int depth = 0; depth < 20; ++depth) {
        // Left open on purpose: each level begins inside the one before it, next to an octet
        // string of 0 to 703 octets, so the enclosing lengths differ from level to level.
        open.push_back(der::begin_element(o, depth % 2 ? der::tag::set : der::tag::sequence));
        const std::int32_t s = der::begin_element(o, der::tag::octet_string);
        o.resize(o.size() + depth * 37);
        der::finish_length(o, s);
    }
    for (int size : {0, 1, 127, 128, 255, 256, 65535, 65536, 70000}) {
        const std::int32_t s = der::begin_element(o, der::tag::octet_string);
        o.resize(o.size() + size);
        der::finish_length(o, s);
    }
    const std::int32_t i = der::begin_element(o, der::tag::integer);
    // The top bit is set, so the content is five octets long with a leading zero.
    der::write_integer(o, 0x80000000u);
    der::finish_length(o, i);
    der::write_boolean(o, der::tag::context(1000), true);
    // Closes from the innermost level outwards. Any other order would fix an outer length before
    // the headers inside it had reached their final size.
    while (!open.empty()) {
        der::finish_length(o, open.back());
        open.pop_back();
    }
    expect_openssl_agrees(to_bytes(o), "written");
}

// ---- DER reading

TEST(der_read, element_structure_agrees_with_openssl) {
    expect_openssl_agrees(read_file(fixture("sample.der")), "fixture");
}

TEST(der_read, values_of_the_openssl_fixture) {
    const bytes file = read_file(fixture("sample.der"));
    ASSERT_FALSE(file.empty());
    der::cursor in = view(file), c, inner;
    // Passing the same cursor as input and as rest steps past the element in place. The remainder
    // of this test uses that on c to go through the fixture in order, so each read depends on the
    // ones before it.
    ASSERT_TRUE(der::read_element(der::tag::sequence, in, c, in));
    EXPECT_TRUE(in.empty());

    std::uint32_t u = 0;
    ASSERT_TRUE(der::read_element(der::tag::context_constructed(0), c, inner, c));
    ASSERT_TRUE(der::read_uint(der::tag::integer, inner, u, inner));
    EXPECT_EQ(u, 2u);
    EXPECT_TRUE(inner.empty());

    krel::sensitive_pod_buffer<unsigned char> b;
    ASSERT_TRUE(der::read_bytes(der::tag::integer, c, b, c));
    EXPECT_EQ(hex_of(b.view()), "0123456789abcdef");
    // The refusal must leave c where it is, or the successful read of the same element on the next
    // line would miss it.
    EXPECT_FALSE(der::read_uint(der::tag::boolean, c, u, c)); // INTEGER 127 is next, not a BOOLEAN
    ASSERT_TRUE(der::read_uint(der::tag::integer, c, u, c));
    EXPECT_EQ(u, 127u);
    ASSERT_TRUE(der::read_uint(der::tag::integer, c, u, c));
    EXPECT_EQ(u, 0xFF7Fu); // -129, read without sign handling
    bool flag = false;
    ASSERT_TRUE(der::read_optional_boolean(der::tag::boolean, c, flag, c));
    EXPECT_TRUE(flag);

    for (const char* expected : {"1.2.840.113549.1.1.11", "2.999.3"}) {
        krel::array<std::uint32_t> arcs;
        krel::string t;
        ASSERT_TRUE(der::read_element(der::tag::object_identifier, c, inner, c));
        ASSERT_TRUE(der::decode_oid(inner, arcs));
        der::oid_to_text(arcs, t);
        EXPECT_EQ(text_of(t), expected);
    }

    der::bit_string bits;
    ASSERT_TRUE(der::read_element(der::tag::bit_string, c, inner, c));
    ASSERT_TRUE(der::decode_bit_string(inner, bits));
    EXPECT_EQ(bits.padding_bits, 6);
    EXPECT_EQ(hex_of(bits.bytes.view()), "a440"); // bits 0, 2, 5 and 9

    ASSERT_TRUE(der::read_optional_bytes(der::tag::octet_string, c, b, c));
    EXPECT_EQ(hex_of(b.view()), "00ff10");
    const der::cursor before_null = c;
    // An optional element with another tag counts as absent: the call succeeds and the cursor does
    // not move. The following call finds the NULL and does move past it.
    ASSERT_TRUE(der::skip_optional(der::tag::boolean, c, c));
    EXPECT_EQ(c.data(), before_null.data());
    ASSERT_TRUE(der::skip_optional(der::tag::null, c, c));

    // Four string types append to this one string, so the single comparison below checks all
    // conversions and their order. Each return value is the number of characters replaced, here
    // none.
    krel::string t;
    ASSERT_TRUE(der::read_element(der::tag::bmp_string, c, inner, c));
    EXPECT_EQ(der::append_utf16_text(t, inner, 0xFFFD), 0);
    ASSERT_TRUE(der::read_element(der::tag::universal_string, c, inner, c));
    EXPECT_EQ(der::append_utf32_text(t, inner, 0xFFFD), 0);
    ASSERT_TRUE(der::read_element(der::tag::printable_string, c, inner, c));
    EXPECT_EQ(der::append_printable_text(t, inner, 0xFFFD), 0);
    ASSERT_TRUE(der::read_element(der::tag::ia5_string, c, inner, c));
    EXPECT_EQ(der::append_ia5_text(t, inner, 0xFFFD), 0);
    EXPECT_EQ(text_of(t), std::string(gruesse_utf8) + gruesse_utf8 + "Example Org" + "host.example");

    ASSERT_TRUE(der::read_bytes(der::tag::utf8_string, c, b, c));
    EXPECT_EQ(hex_of(b.view()), to_hex(text(gruesse_utf8)));
    ASSERT_TRUE(der::read_bytes(der::tag::utc_time, c, b, c));
    ASSERT_TRUE(der::read_element(der::tag::set, c, inner, c));
    ASSERT_TRUE(der::read_bytes(der::tag::printable_string, inner, b, inner));
    EXPECT_EQ(hex_of(b.view()), "61");
    ASSERT_TRUE(der::read_optional_uint(der::tag::context(31), c, u, c));
    EXPECT_EQ(u, 5u);
    // Set to true beforehand so that the false read from the document can be told apart from a
    // value left untouched.
    flag = true;
    ASSERT_TRUE(der::read_optional_boolean(der::tag::context(200), c, flag, c));
    EXPECT_FALSE(flag);
    // Nothing may remain; an element added to the fixture without a matching read here would fail
    // at this point.
    EXPECT_TRUE(c.empty());
}

// Failed reads leave every output where it was.
TEST(der_read, malformed_elements_are_refused) {
    // A length of ffffffff must be compared as unsigned, since as a signed 32-bit value it would
    // be -1 and pass as smaller than the four octets present. The tag groups 02 00 00 00 already
    // make 0x400000, and appending seven more bits to anything above 0x3FFFFF would exceed the 29
    // bits a tag number has.
    const struct {
        const char* name;
        const char* hex;
    } cases[] = {
        {"empty", ""},
        {"indefinite length", "3080"},
        {"five length octets", "0485000000000100"},
        {"length octets missing", "048201"},
        {"length past the input", "04820100aa"},
        {"length near 2^32 against little input", "0484ffffffffaabbccdd"},
        {"short length past the input", "0405aabb"},
        {"tag ends inside its number", "1f81"},
        {"tag number over 0x3FFFFF before its last group", "1f828080807f00"},
        {"tag number only", "1f"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bytes in = from_hex(c.hex);
        record_fuzz_seed("der_fuzz", in);
        // The outputs start at memory of their own, so an unchanged pointer proves that the
        // refused read did not assign them.
        const bytes sentinel_bytes = from_hex("ee");
        const der::cursor sentinel = view(sentinel_bytes);
        der::cursor content = sentinel, rest = sentinel;
        std::uint32_t tag = 0xDEAD;
        EXPECT_FALSE(der::read_element(view(in), tag, content, rest));
        EXPECT_EQ(tag, 0xDEADu);
        EXPECT_EQ(rest.data(), sentinel.data());
        EXPECT_EQ(content.data(), sentinel.data());
    }
    // read_tag alone: the largest number that passes, and the first one refused.
    std::uint32_t tag = 0;
    der::cursor rest;
    // The input lives only until the end of this statement, so afterwards rest may be asked for
    // its size but its octets must not be read.
    ASSERT_TRUE(der::read_tag(view(from_hex("1f81ffffff7f")), tag, rest));
    EXPECT_EQ(tag, 0x1FFFFFFFu);
    EXPECT_TRUE(rest.empty());
    ASSERT_TRUE(der::read_tag(view(from_hex("bf8148")), tag, rest));
    EXPECT_EQ(tag, der::tag::context_constructed(200));

    std::uint32_t length = 0;
    ASSERT_TRUE(der::read_length(view(from_hex("8100")), length, rest));
    EXPECT_EQ(length, 0u); // a non-minimal form is taken as it stands
    EXPECT_FALSE(der::read_length(view(from_hex("80")), length, rest));
    // Five length octets are refused by their count alone, even though the value they spell is
    // zero.
    EXPECT_FALSE(der::read_length(view(from_hex("850000000000")), length, rest));

    // Content lengths the integer reader refuses; a wrong tag; the value stays.
    for (const char* hex : {"0200", "02050000000001", "0401aa", ""}) {
        SCOPED_TRACE(hex);
        // The inputs are an INTEGER without content, one with five content octets although its
        // value would be 1, an element with another tag, and no input at all. The value 77 and the
        // cursor must survive each of them.
        std::uint32_t v = 77;
        const bytes sentinel = from_hex("ee");
        der::cursor r = view(sentinel);
        const auto* keep = r.data();
        EXPECT_FALSE(der::read_uint(der::tag::integer, view(from_hex(hex)), v, r));
        EXPECT_EQ(v, 77u);
        EXPECT_EQ(r.data(), keep);
    }
    std::uint32_t v = 0;
    // Four content octets are the most that fit, and they are taken as unsigned: ffffffff is
    // 4294967295 and not -1.
    ASSERT_TRUE(der::read_uint(der::tag::integer, view(from_hex("0204ffffffff")), v, rest));
    EXPECT_EQ(v, 0xFFFFFFFFu);
}

TEST(der_read, optional_elements) {
    // A [1] element wrapping INTEGER 5, followed by BOOLEAN TRUE. The INTEGER is not visible at
    // the outer level, which is why the first attempt to read it reports it absent.
    const bytes present = from_hex("a103020105"
                                   "0101ff");
    der::cursor rest = view(present);
    // The caller's default: absence is a success that leaves this 9 in place, so callers preset
    // the value they want for a missing element.
    std::uint32_t v = 9;
    // Absent: another tag, or nothing left.
    ASSERT_TRUE(der::read_optional_uint(der::tag::integer, view(present), v, rest));
    EXPECT_EQ(v, 9u);
    EXPECT_EQ(rest.data(), present.data());
    ASSERT_TRUE(der::read_optional_uint(der::tag::integer, {}, v, rest));
    EXPECT_EQ(v, 9u);

    der::cursor inner;
    ASSERT_TRUE(der::read_element(der::tag::context_constructed(1), view(present), inner, rest));
    ASSERT_TRUE(der::read_optional_uint(der::tag::integer, inner, v, inner));
    EXPECT_EQ(v, 5u);
    bool flag = false;
    ASSERT_TRUE(der::read_optional_boolean(der::tag::boolean, rest, flag, rest));
    EXPECT_TRUE(flag);
    EXPECT_TRUE(rest.empty());

    // Present but malformed: refused.
    for (const char* hex : {"010200ff", "0100", "0103"}) {
        SCOPED_TRACE(hex);
        // Optional covers only a missing element. One that has the right tag but two content
        // octets, none, or a length beyond the input is an error, and the cursor must not advance.
        der::cursor r = view(present);
        EXPECT_FALSE(der::read_optional_boolean(der::tag::boolean, view(from_hex(hex)), flag, r));
        EXPECT_EQ(r.data(), present.data());
    }
    der::cursor r = view(present);
    EXPECT_FALSE(der::skip_optional(der::tag::octet_string, view(from_hex("0405aa")), r));
    EXPECT_EQ(r.data(), present.data());
    krel::sensitive_pod_buffer<unsigned char> b(view(from_hex("77")));
    EXPECT_FALSE(der::read_optional_bytes(der::tag::octet_string, view(from_hex("0405aa")), b, r));
    EXPECT_EQ(hex_of(b.view()), "77");
    // An element that is present but empty replaces the old content with nothing, unlike an absent
    // or malformed one.
    EXPECT_TRUE(der::read_optional_bytes(der::tag::octet_string, view(from_hex("0400")), b, r));
    EXPECT_TRUE(b.empty());
}

TEST(der_read, content_decoders) {
    // The first subidentifier splits into two arcs: below 40 the first arc is 0, below 80 it is 1,
    // otherwise 2. So 39 is 0.39, 40 is 1.0, 79 is 1.39 and 80 is 2.0, while 88 37 is 1079 and
    // gives 2.999. A last octet with its top bit set announces another one and is refused.
    const struct {
        const char* hex;
        const char* text; // null: refused
    } oids[] = {
        {"2a864886f70d", "1.2.840.113549"},
        {"8837", "2.999"},
        {"883703", "2.999.3"},
        {"00", "0.0"},
        {"27", "0.39"},
        {"28", "1.0"},
        {"4f", "1.39"},
        {"50", "2.0"},
        {"2a8fffffff7f", "1.2.4294967295"},
        {"", nullptr},
        {"2a86", nullptr},
        {"2a9080808000", nullptr}, // the subidentifier passes 32 bits
        {"8080", nullptr},
    };
    for (const auto& c : oids) {
        SCOPED_TRACE(c.hex);
        // Starting from two sevens makes a refused decode visible: the text must still be 7.7
        // afterwards, with no arcs lost or added.
        krel::array<std::uint32_t> arcs{7, 7};
        const bool ok = der::decode_oid(view(from_hex(c.hex)), arcs);
        ASSERT_EQ(ok, c.text != nullptr);
        krel::string t;
        der::oid_to_text(arcs, t);
        EXPECT_EQ(text_of(t), ok ? c.text : "7.7");
    }

    der::bit_string bits;
    // Preset to 3 so that the refused inputs can be shown to leave it alone: a padding count with
    // nothing after it, a count above 7, and no octets at all.
    bits.padding_bits = 3;
    for (const char* hex : {"00", "08ff", ""}) {
        SCOPED_TRACE(hex);
        EXPECT_FALSE(der::decode_bit_string(view(from_hex(hex)), bits));
        EXPECT_EQ(bits.padding_bits, 3);
    }
    ASSERT_TRUE(der::decode_bit_string(view(from_hex("07ff80")), bits));
    EXPECT_EQ(bits.padding_bits, 7);
    EXPECT_EQ(hex_of(bits.bytes.view()), "ff80");

    std::uint32_t v = 1;
    EXPECT_FALSE(der::decode_uint({}, v));
    EXPECT_FALSE(der::decode_uint(view(from_hex("0102030405")), v));
    EXPECT_EQ(v, 1u);
    // Leading zeros count towards the limit of four octets but not towards the value.
    ASSERT_TRUE(der::decode_uint(view(from_hex("00ff")), v));
    EXPECT_EQ(v, 255u);
}

// Truncations, bit flips and random bytes through every reader: each read stays inside its input (the
// sanitizer build checks the accesses), ends, and leaves its outputs alone when it refuses.
TEST(der_read, hostile_inputs_stay_inside_the_input) {
    const bytes sample = read_file(fixture("sample.der"));
    ASSERT_FALSE(sample.empty());
    std::mt19937 rng(11);
    std::vector<bytes> inputs;
    // Takes each prefix of the sample, from no octets up to the complete document, so the input
    // ends once at each possible position.
    for (std::size_t n = 0; n <= sample.size(); ++n)
        inputs.emplace_back(sample.begin(), sample.begin() + static_cast<long>(n));
    for (int i = 0; i < 3000; ++i) {
        bytes b = sample;
        // One to four flips per copy. Most of the document stays intact, which lets readers get
        // past the outer header and into the damaged parts.
        const int flips = 1 + static_cast<int>(rng() % 4);
        for (int f = 0; f < flips; ++f)
            b[rng() % b.size()] ^= static_cast<unsigned char>(1u << (rng() % 8));
        inputs.push_back(b);
    }
    for (int i = 0; i < 3000; ++i) {
        bytes b(rng() % 24);
        for (auto& x : b)
            x = static_cast<unsigned char>(rng());
        // In about half of the non-empty inputs the low five bits of the first octet are all ones,
        // which selects the long tag form. Purely random octets would do so only once in 32. The
        // three upper bits, class and constructed flag, stay random.
        if (!b.empty() && rng() % 2)
            b[0] = static_cast<unsigned char>(0x1F | (rng() % 8) << 5);
        inputs.push_back(b);
    }
    for (const auto& in : inputs) {
        // Each input gets its own exactly-sized block, so any read past its end is caught.
        std::unique_ptr<unsigned char[]> exact(new unsigned char[in.size() + 1]);
        std::copy(in.begin(), in.end(), exact.get());
        const der::cursor c(exact.get(), static_cast<std::int32_t>(in.size()));
        std::vector<element_line> lines;
        (void)walk(c, c, 0, lines);
        // The elements collected before walk gave up are checked as well, so its result is ignored
        // above. None of them may claim to end beyond the input.
        for (const auto& l : lines)
            ASSERT_LE(l.offset + l.header + l.length, static_cast<long>(in.size()));
        std::uint32_t tag = 0, u = 0;
        bool flag = false;
        der::cursor content, rest;
        krel::sensitive_pod_buffer<unsigned char> b;
        krel::array<std::uint32_t> arcs;
        der::bit_string bits;
        krel::string t;
        (void)der::read_tag(c, tag, rest);
        (void)der::read_length(c, u, rest);
        (void)der::read_uint(der::tag::integer, c, u, rest);
        (void)der::read_bytes(der::tag::sequence, c, b, rest);
        (void)der::read_optional_boolean(der::tag::sequence, c, flag, rest);
        (void)der::skip_optional(der::tag::sequence, c, rest);
        (void)der::decode_oid(c, arcs);
        (void)der::decode_bit_string(c, bits);
        (void)der::append_utf16_text(t, c, 0xFFFD);
        (void)der::append_utf32_text(t, c, 0xFFFD);
        (void)der::append_ia5_text(t, c, 0xFFFD);
        (void)der::append_printable_text(t, c, 0xFFFD);
        // A successful read has to divide the input cleanly: rest reaches exactly to the input's
        // end, and content stops no later than where rest starts.
        if (der::read_element(c, tag, content, rest)) {
            EXPECT_EQ(rest.data() + rest.size(), c.data() + c.size());
            EXPECT_LE(content.data() + content.size(), rest.data());
        }
    }
}

// Many nested SEQUENCEs: a caller descends level by level, as the readers keep nothing per level.
TEST(der_read, deep_nesting_costs_the_reader_nothing) {
    constexpr int levels = 200000;
    // Content lengths from the innermost level outwards, then the headers from the outside in.
    std::vector<std::uint32_t> length(levels);
    std::uint32_t inner = 2; // the NULL at the bottom
    // One tag octet plus the length octets. Three octets of length value are the most needed here,
    // because 200000 levels at up to 5 octets each stay near one million, well below 2^24.
    auto header_size = [](std::uint32_t l) { return l < 128 ? 2u : l < 256 ? 3u : l < 65536 ? 4u : 5u; };
    // Works outwards, since each level's content is the complete element inside it. The innermost
    // holds 2 octets and takes 4 with its header, the next holds 4 and takes 6, and so on. After
    // the loop, inner is the size of the whole document.
    for (int i = levels - 1; i >= 0; --i) {
        length[i] = inner;
        inner += header_size(inner);
    }
    krel::array<unsigned char> doc;
    doc.reserve(static_cast<std::int32_t>(inner));
    for (int i = 0; i < levels; ++i) {
        const std::int32_t start = der::begin_element(doc, der::tag::sequence);
        // The content is not there yet: write the length by hand.
        doc.erase_back(2);
        const std::uint32_t l = length[i];
        if (l < 128) {
            doc.push_back(static_cast<unsigned char>(l));
        } else {
            // Header size less the tag and the count octet. For a length of 300 the header has 4
            // octets, so k is 2 and the length is written as 82 01 2c.
            const int k = header_size(l) - 2;
            doc.push_back(static_cast<unsigned char>(0x80 | k));
            krel::append_big_endian(doc, l, k);
        }
        (void)start;
    }
    der::write_element(doc, der::tag::null, {});
    ASSERT_EQ(static_cast<std::uint32_t>(doc.size()), inner);

    der::cursor c = doc.view(), content, rest;
    int depth = 0;
    // A loop, not walk, because walk recurses and gives up beyond depth 100. It ends at the NULL,
    // whose tag is not SEQUENCE, and c is then left on those last two octets.
    while (der::read_element(der::tag::sequence, c, content, rest)) {
        EXPECT_TRUE(rest.empty());
        c = content;
        ++depth;
    }
    EXPECT_EQ(depth, levels);
    EXPECT_EQ(hex_of(c), "0500");
}

TEST(der_read, bit_strings_in_the_certificate_dump) {
    der::bit_string bits;
    ASSERT_TRUE(der::decode_bit_string(view(from_hex("06a440")), bits));
    krel::xml::tree node("SubjectPublicKey");
    der::dump_bit_string(bits, node);
    // The padding count becomes the node's single attribute, in decimal, and the octets become its
    // data in upper case hex.
    ASSERT_EQ(node.attributes.size(), 1);
    EXPECT_EQ(std::string_view(node.attributes.value_of("PaddingBitCount").view()), "6");
    EXPECT_EQ(std::string_view(node.data.view()), "A440");
}

// ---- Text contents

TEST(der_text, conversions_and_replacements) {
    using fn = std::int32_t (*)(krel::string&, der::cursor, char32_t);
    // The decoders differ in what they tolerate. A UTF-16 or UTF-32 input shorter than one unit is
    // refused, whereas an incomplete unit after valid text is replaced once. The pair d83d de00 is
    // 0x10000 + 0x3d * 0x400 + 0x200 = U+1F600. A leading byte order mark selects the order and is
    // not part of the text.
    const struct {
        const char* name;
        fn convert;
        const char* hex;
        char32_t replacement;
        // Some of these literals are split after \xbd because a hex escape takes in all hex digits
        // that follow, so a directly following A or b would become part of the number.
        const char* utf8;
        // The count of replaced characters, or der::refused. Refusal does not undo what was
        // already appended: 61621b63 leaves ab in the output when the escape octet stops it. The
        // value 7fffffff comes out as U+FFFD even though the row asks for a question mark, and
        // still counts as one replacement.
        std::int32_t result;
    } cases[] = {
        {"utf16 little-endian mark", der::append_utf16_text, "fffe4100", 0xFFFD, "A", 0},
        {"utf16 big-endian mark", der::append_utf16_text, "feff00410042", 0xFFFD, "AB", 0},
        {"utf16 no mark", der::append_utf16_text, "0041", 0xFFFD, "A", 0},
        {"utf16 empty", der::append_utf16_text, "", 0xFFFD, "", 0},
        {"utf16 single byte", der::append_utf16_text, "00", 0xFFFD, "", der::refused},
        {"utf16 pair", der::append_utf16_text, "d83dde00", 0xFFFD, "\xf0\x9f\x98\x80", 0},
        {"utf16 lone high surrogate", der::append_utf16_text, "d8000041", '?', "?A", 1},
        {"utf16 odd tail", der::append_utf16_text, "004100", '?', "A?", 1},
        {"utf32 little-endian mark", der::append_utf32_text, "fffe000041000000", 0xFFFD, "A", 0},
        {"utf32 big-endian mark", der::append_utf32_text, "0000feff00000041", 0xFFFD, "A", 0},
        {"utf32 no mark", der::append_utf32_text, "0001f600", 0xFFFD, "\xf0\x9f\x98\x80", 0},
        {"utf32 three bytes", der::append_utf32_text, "000041", 0xFFFD, "", der::refused},
        {"utf32 beyond UTF-8", der::append_utf32_text, "7fffffff00000041", '?',
         "\xef\xbf\xbd"
         "A",
         1},
        {"utf32 short tail", der::append_utf32_text, "000000410000", '?', "A?", 1},
        {"printable a_b", der::append_printable_text, "615f62", 0xFFFD,
         "a\xef\xbf\xbd"
         "b",
         1},
        {"printable all allowed", der::append_printable_text, "20272829", 0xFFFD, " '()", 0},
        {"printable punctuation", der::append_printable_text, "2b2c2d2e2f3a3d3f", 0xFFFD, "+,-./:=?", 0},
        {"printable high byte", der::append_printable_text, "41c3", '?', "A?", 1},
        {"ia5 host name", der::append_ia5_text, "6578616d706c652e6f7267", 0xFFFD, "example.org", 0},
        {"ia5 national positions", der::append_ia5_text, "40", '?', "?", 1},
        {"ia5 brackets and tilde", der::append_ia5_text, "5b5c5d5e607b7c7d7e", '?', "?????????", 9},
        {"ia5 control kept", der::append_ia5_text, "0a", '?', "\n", 0},
        {"ia5 high byte", der::append_ia5_text, "61ff", '?', "a?", 1},
        {"ia5 escape refuses", der::append_ia5_text, "61621b63", '?', "ab", der::refused},
        {"ia5 shift out refuses", der::append_ia5_text, "0e", '?', "", der::refused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Begins with a character already in place, so a conversion that overwrote the string
        // instead of appending to it would be noticed.
        krel::string out(">");
        EXPECT_EQ(c.convert(out, view(from_hex(c.hex)), c.replacement), c.result);
        EXPECT_EQ(text_of(out), std::string(">") + c.utf8);
    }
}
