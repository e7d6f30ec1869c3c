#include "krel_inflate.h"

#include "filesystem_test_support.h"
#include "fuzz_seed_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <functional>
#include <vector>

#include <zlib.h>

using krel::array_const_ref;
using krel::zip::inflate;
using krel::zip::inflate_sink;
using krel::zip::inflate_status;

namespace {

array_const_ref<unsigned char> bytes_of(const std::string& s) {
    return {reinterpret_cast<const unsigned char*>(s.data()), static_cast<std::int32_t>(s.size())};
}

// Raw Deflate by zlib, the reference compressor.
std::string deflate_raw(const std::string& data, int level, int strategy = Z_DEFAULT_STRATEGY,
                        int mem_level = 8) {
    z_stream s{};
    EXPECT_EQ(deflateInit2(&s, level, Z_DEFLATED, -15, mem_level, strategy), Z_OK);
    std::string out(deflateBound(&s, static_cast<uLong>(data.size())) + 64, '\0');
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    s.avail_in = static_cast<uInt>(data.size());
    s.next_out = reinterpret_cast<Bytef*>(out.data());
    s.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
    out.resize(s.total_out);
    deflateEnd(&s);
    return out;
}

// Raw Deflate by zlib with a flush of the given kind (Z_NO_FLUSH for none) after each piece of the input;
// the pieces' lengths come from a fixed seed, so every run writes the same stream.
std::string deflate_flushing(const std::string& data, int level, int strategy, int flush,
                             std::uint32_t seed) {
    z_stream s{};
    EXPECT_EQ(deflateInit2(&s, level, Z_DEFLATED, -15, 8, strategy), Z_OK);
    std::string out;
    unsigned char buffer[4096];
    auto drain = [&](int mode) {
        int r = Z_OK;
        do {
            s.next_out = buffer;
            s.avail_out = sizeof buffer;
            r = deflate(&s, mode);
            EXPECT_TRUE(r == Z_OK || r == Z_STREAM_END || r == Z_BUF_ERROR) << r;
            out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - s.avail_out);
        } while (s.avail_out == 0 || (mode == Z_FINISH && r != Z_STREAM_END));
    };
    std::size_t at = 0;
    std::uint32_t x = seed;
    while (at < data.size()) {
        x = x * 1664525 + 1013904223;
        // Mostly short pieces, so that flush points often fall a few bytes apart.
        const std::size_t piece =
            std::min<std::size_t>(data.size() - at, (x >> 16) % ((x & 1) ? 40 : 3000) + 1);
        s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + at));
        s.avail_in = static_cast<uInt>(piece);
        drain(flush);
        at += piece;
    }
    drain(Z_FINISH);
    deflateEnd(&s);
    return out;
}

// English-like text: words from a small list.
std::string words(std::size_t n, std::uint32_t seed) {
    static const char* const list[] = {"the ",  "quick ", "brown ", "fox ",   "jumps ", "over ",
                                       "lazy ", "dog ",   "and ",   "runs\n", "away, ", "again. "};
    std::string out;
    std::uint32_t x = seed;
    while (out.size() < n) {
        x = x * 1664525 + 1013904223;
        out += list[(x >> 20) % 12];
    }
    out.resize(n);
    return out;
}

struct decoded {
    inflate_status status;
    std::string out;
    std::vector<std::size_t> pieces;
};

decoded run(const std::string& stream, std::int64_t limit = 1LL << 40) {
    decoded d;
    const inflate_sink sink([&d](array_const_ref<unsigned char> piece) {
        d.out.append(reinterpret_cast<const char*>(piece.data()), static_cast<std::size_t>(piece.size()));
        d.pieces.push_back(static_cast<std::size_t>(piece.size()));
        return true;
    });
    d.status = inflate(bytes_of(stream), limit, sink);
    return d;
}

// Data with long repeats, short repeats and noise.
std::string mixed(std::size_t n, std::uint32_t seed) {
    std::string out;
    const std::string noise = krel::test::pattern_bytes(4096, seed);
    std::uint32_t x = seed;
    while (out.size() < n) {
        x = x * 1664525 + 1013904223;
        switch (x >> 30) {
        case 0:
            out.append((x >> 8) % 600 + 1, static_cast<char>(x));
            break;
        case 1:
            out += noise.substr((x >> 4) % 3000, (x >> 16) % 500);
            break;
        default:
            if (out.size() > 10) {
                const std::size_t back = (x >> 8) % std::min<std::size_t>(out.size(), 32768) + 1;
                const std::size_t len = (x >> 20) % 300 + 3;
                for (std::size_t i = 0; i < len; ++i)
                    out.push_back(out[out.size() - back]);
            }
            break;
        }
    }
    out.resize(n);
    return out;
}

// Writes bits least significant first, and Huffman codes most significant bit first, as RFC 1951 packs
// them.
class bit_writer {
public:
    void bits(std::uint32_t value, int count) {
        for (int i = 0; i < count; ++i)
            put((value >> i) & 1);
    }
    void code(std::uint32_t code, int length) {
        for (int i = length - 1; i >= 0; --i)
            put((code >> i) & 1);
    }
    // Fixed-code literal/length symbol.
    void fixed_symbol(int s) {
        if (s < 144)
            code(0x30 + s, 8);
        else if (s < 256)
            code(0x190 + s - 144, 9);
        else if (s < 280)
            code(s - 256, 7);
        else
            code(0xC0 + s - 280, 8);
    }
    void align() {
        while (_count % 8 != 0)
            put(0);
    }
    void byte(unsigned char b) { bits(b, 8); }
    std::string done() {
        align();
        return _out;
    }

private:
    void put(std::uint32_t bit) {
        if (_count % 8 == 0)
            _out.push_back('\0');
        _out.back() = static_cast<char>(_out.back() | (bit << (_count % 8)));
        ++_count;
    }
    std::string _out;
    std::size_t _count = 0;
};

// A dynamic block: literal 'a' (code 0), end of block (10), length symbol 257 (11); the distance
// lengths as given. Code-length symbols 0, 1, 2, 17 and 18 all get 3-bit codes 000 to 100.
std::string dynamic_block(const std::vector<int>& distance_lengths,
                          const std::function<void(bit_writer&)>& body, int hlit_extra = 0) {
    bit_writer w;
    w.bits(1, 1);                                          // final
    w.bits(2, 2);                                          // dynamic
    w.bits(static_cast<std::uint32_t>(hlit_extra + 1), 5); // HLIT: 258 + hlit_extra lengths
    w.bits(static_cast<std::uint32_t>(distance_lengths.size() - 1), 5);
    w.bits(19 - 4, 4); // every code-length code length
    const int order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    for (int symbol : order)
        w.bits(symbol == 0 || symbol == 1 || symbol == 2 || symbol == 17 || symbol == 18 ? 3 : 0, 3);
    auto cl = [&w](int symbol) {
        const int index = symbol <= 2 ? symbol : symbol - 14; // 0,1,2,17,18 -> 0..4
        w.code(static_cast<std::uint32_t>(index), 3);
    };
    // 97 zeros, 'a' = 1, 158 zeros, 256 = 2, 257 = 2, then hlit_extra zeros.
    cl(18);
    w.bits(97 - 11, 7);
    cl(1);
    cl(18);
    w.bits(138 - 11, 7);
    cl(18);
    w.bits(20 - 11, 7);
    cl(2);
    cl(2);
    for (int i = 0; i < hlit_extra; ++i)
        cl(0);
    for (int d : distance_lengths)
        cl(d);
    body(w);
    return w.done();
}

// One step of an LZ77 script: a literal, or a match of `length` bytes from `distance` back.
struct lz_step {
    int length = 0; // 0: a literal
    int distance = 0;
    unsigned char literal = 0;
};

// What a script decodes to, byte by byte; a distance reaching before the first byte reads zeros.
std::string expand(const std::vector<lz_step>& steps) {
    std::string out;
    for (const lz_step& s : steps) {
        if (s.length == 0) {
            out.push_back(static_cast<char>(s.literal));
            continue;
        }
        for (int i = 0; i < s.length; ++i) {
            const std::ptrdiff_t from = static_cast<std::ptrdiff_t>(out.size()) - s.distance;
            out.push_back(from < 0 ? '\0' : out[static_cast<std::size_t>(from)]);
        }
    }
    return out;
}

// Writes a script as one final fixed-code block.
std::string fixed_block(const std::vector<lz_step>& steps, bool final = true) {
    static const int length_base[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                        31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
    static const int length_extra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                         2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
    static const int distance_base[30] = {1,    2,    3,    4,    5,    7,    9,    13,    17,    25,
                                          33,   49,   65,   97,   129,  193,  257,  385,   513,   769,
                                          1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
    static const int distance_extra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                           6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
    bit_writer w;
    w.bits(final ? 1 : 0, 1);
    w.bits(1, 2);
    for (const lz_step& s : steps) {
        if (s.length == 0) {
            w.fixed_symbol(s.literal);
            continue;
        }
        int l = 28;
        while (length_base[l] > s.length)
            --l;
        w.fixed_symbol(257 + l);
        w.bits(static_cast<std::uint32_t>(s.length - length_base[l]), length_extra[l]);
        int d = 29;
        while (distance_base[d] > s.distance)
            --d;
        w.code(static_cast<std::uint32_t>(d), 5);
        w.bits(static_cast<std::uint32_t>(s.distance - distance_base[d]), distance_extra[d]);
    }
    w.fixed_symbol(256);
    return w.done();
}

// A stored block of the given bytes.
std::string stored_block(const std::string& data, bool final) {
    bit_writer w;
    w.bits(final ? 1 : 0, 1);
    w.bits(0, 2);
    w.align();
    const auto n = static_cast<std::uint32_t>(data.size());
    for (std::uint32_t b : {n & 0xFF, n >> 8, ~n & 0xFF, (~n >> 8) & 0xFF})
        w.byte(static_cast<unsigned char>(b));
    return w.done() + data;
}

// Checks a decoding against the data it should give: all of it, handed out as whole windows and then the
// rest.
void expect_decodes_to(const std::string& stream, const std::string& data) {
    const decoded d = run(stream);
    ASSERT_EQ(d.status, inflate_status::ok);
    ASSERT_EQ(d.out.size(), data.size());
    EXPECT_TRUE(d.out == data) << "first difference at "
                               << std::mismatch(d.out.begin(), d.out.end(), data.begin()).first -
                                      d.out.begin();
    for (std::size_t i = 0; i + 1 < d.pieces.size(); ++i)
        EXPECT_EQ(d.pieces[i], 32768u);
}

} // namespace

TEST(Inflate, DecodesWhatZlibWrites) {
    struct {
        std::size_t size;
        int level;
        int strategy;
    } cases[] = {
        {0, 6, Z_DEFAULT_STRATEGY},
        {1, 6, Z_DEFAULT_STRATEGY},
        {32767, 6, Z_DEFAULT_STRATEGY},
        {32768, 6, Z_DEFAULT_STRATEGY},
        {32769, 9, Z_DEFAULT_STRATEGY},
        {300000, 0, Z_DEFAULT_STRATEGY},
        {300000, 1, Z_DEFAULT_STRATEGY},
        {300000, 9, Z_DEFAULT_STRATEGY},
        {300000, 6, Z_FIXED},
        {300000, 6, Z_HUFFMAN_ONLY},
        {300000, 6, Z_RLE},
        {300000, 6, Z_FILTERED},
        {1 << 21, 6, Z_DEFAULT_STRATEGY},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + "/" + std::to_string(c.level) + "/" +
                     std::to_string(c.strategy));
        const std::string data = mixed(c.size, static_cast<std::uint32_t>(c.size + c.level));
        const decoded d = run(deflate_raw(data, c.level, c.strategy));
        ASSERT_EQ(d.status, inflate_status::ok);
        EXPECT_EQ(d.out.size(), data.size());
        EXPECT_TRUE(d.out == data);
        // Whole windows, then the rest.
        for (std::size_t i = 0; i + 1 < d.pieces.size(); ++i)
            EXPECT_EQ(d.pieces[i], 32768u);
    }
    // Noise (stored blocks inside the stream), a long run of one byte (matches of 258), and bytes of
    // halving frequencies, whose rarest literals get codes longer than a table's first level.
    std::string skewed;
    for (std::uint32_t x = 12345; skewed.size() < 300000;) {
        x = x * 1664525 + 1013904223;
        skewed.push_back(static_cast<char>(std::countl_zero(x | 1) * 7));
    }
    for (const std::string& data :
         {krel::test::pattern_bytes(200000, 3), std::string(1 << 20, 'z'), skewed}) {
        const decoded d = run(deflate_raw(data, 9));
        ASSERT_EQ(d.status, inflate_status::ok);
        EXPECT_TRUE(d.out == data);
    }
}

TEST(Inflate, StreamsWithFlushPointsAtEveryLevelAndStrategy) {
    // Sync and full flushes end in an empty stored block, often while whole bytes of the next block are
    // already buffered; partial flushes and Z_BLOCK leave empty fixed blocks at odd bit positions.
    const struct {
        const char* label;
        std::string data;
    } inputs[] = {
        {"random", krel::test::pattern_bytes(9000, 21)},
        {"text", words(12000, 22)},
        {"repetitive", mixed(15000, 23)},
        {"empty", std::string()},
    };
    const struct {
        const char* label;
        int value;
    } strategies[] = {
        {"default", Z_DEFAULT_STRATEGY},
        {"filtered", Z_FILTERED},
        {"huffman only", Z_HUFFMAN_ONLY},
        {"rle", Z_RLE},
        {"fixed", Z_FIXED},
    };
    const struct {
        const char* label;
        int value;
    } flushes[] = {
        {"none", Z_NO_FLUSH},         {"sync", Z_SYNC_FLUSH}, {"full", Z_FULL_FLUSH},
        {"partial", Z_PARTIAL_FLUSH}, {"block", Z_BLOCK},
    };
    for (const auto& input : inputs) {
        for (int level = 0; level <= 9; ++level) {
            for (const auto& strategy : strategies) {
                for (const auto& flush : flushes) {
                    SCOPED_TRACE(std::string(input.label) + " level " + std::to_string(level) + " " +
                                 strategy.label + " flush " + flush.label);
                    const std::string stream =
                        deflate_flushing(input.data, level, strategy.value, flush.value,
                                         static_cast<std::uint32_t>(level * 31 + 7));
                    record_fuzz_seed("inflate_fuzz", stream);
                    const decoded d = run(stream);
                    ASSERT_EQ(d.status, inflate_status::ok);
                    ASSERT_TRUE(d.out == input.data);
                }
            }
        }
    }
}

TEST(Inflate, EmptyStoredBlockWhileTheNextBytesAreBuffered) {
    // A fixed block "ab", an empty stored block (a sync flush), then a fixed block "cd": the stored block's
    // lengths are read from a buffer that already holds the last block's bytes.
    bit_writer w;
    w.bits(0, 1);
    w.bits(1, 2);
    w.fixed_symbol('a');
    w.fixed_symbol('b');
    w.fixed_symbol(256);
    w.bits(0, 1);
    w.bits(0, 2);
    w.align();
    for (unsigned char b : {0x00, 0x00, 0xFF, 0xFF})
        w.byte(b);
    w.bits(1, 1);
    w.bits(1, 2);
    w.fixed_symbol('c');
    w.fixed_symbol('d');
    w.fixed_symbol(256);
    const std::string stream = w.done() + std::string(16, 'x'); // trailing bytes make the decoder read ahead
    const decoded d = run(stream);
    EXPECT_EQ(d.status, inflate_status::ok);
    EXPECT_EQ(d.out, "abcd");
}

TEST(Inflate, OutputLimitAndSinkRefusal) {
    const std::string data = mixed(100000, 77);
    const std::string stream = deflate_raw(data, 6);
    EXPECT_EQ(run(stream, 100000).status, inflate_status::ok);
    const decoded cut = run(stream, 99999);
    EXPECT_EQ(cut.status, inflate_status::too_large);
    EXPECT_LE(cut.out.size(), 99999u);
    EXPECT_EQ(cut.out, data.substr(0, cut.out.size()));

    int calls = 0;
    const inflate_sink refusing([&calls](array_const_ref<unsigned char>) { return ++calls < 2; });
    EXPECT_EQ(inflate(bytes_of(stream), 1 << 30, refusing), inflate_status::sink_failed);
    EXPECT_EQ(calls, 2);
}

TEST(Inflate, TruncatedAndInvalidStreams) {
    const std::string stream = deflate_raw(mixed(50000, 5), 6);
    for (std::size_t cut :
         {std::size_t{0}, std::size_t{1}, std::size_t{10}, stream.size() / 2, stream.size() - 3}) {
        SCOPED_TRACE(cut);
        EXPECT_EQ(run(stream.substr(0, cut)).status, inflate_status::bad_data);
    }
    // Block type 3.
    bit_writer w;
    w.bits(1, 1);
    w.bits(3, 2);
    EXPECT_EQ(run(w.done()).status, inflate_status::bad_data);
    // Literal/length symbol 286 in a fixed block.
    bit_writer f;
    f.bits(1, 1);
    f.bits(1, 2);
    f.fixed_symbol(286);
    EXPECT_EQ(run(f.done()).status, inflate_status::bad_data);
    // Distance symbol 30 in a fixed block.
    bit_writer g;
    g.bits(1, 1);
    g.bits(1, 2);
    g.fixed_symbol('x');
    g.fixed_symbol(257);
    g.code(30, 5);
    EXPECT_EQ(run(g.done()).status, inflate_status::bad_data);
}

TEST(Inflate, TheTwoBytesAfterTheInput) {
    // The end-of-block code ends in the last byte (the dynamic blocks below also look past the end with
    // their 9-bit first level).
    bit_writer w;
    w.bits(1, 1);
    w.bits(1, 2);
    w.fixed_symbol('A');
    w.fixed_symbol(256);
    const std::string stream = w.done();
    const decoded d = run(stream);
    EXPECT_EQ(d.status, inflate_status::ok);
    EXPECT_EQ(d.out, "A");
    // A stream that needs more than two bytes beyond its end fails.
    bit_writer v;
    v.bits(0, 1);
    v.bits(1, 2);
    v.fixed_symbol('A');
    EXPECT_EQ(run(v.done()).status, inflate_status::bad_data);
}

TEST(Inflate, StoredBlocks) {
    bit_writer w;
    w.bits(0, 1);
    w.bits(0, 2);
    w.align();
    for (unsigned char b : {5, 0, 0x12, 0x34}) // LEN 5, an NLEN that is not its complement
        w.byte(b);
    for (char c : std::string("hello"))
        w.byte(static_cast<unsigned char>(c));
    w.bits(1, 1);
    w.bits(0, 2);
    w.align();
    for (unsigned char b : {3, 0, 0xFC, 0xFF})
        w.byte(b);
    for (char c : std::string("abc"))
        w.byte(static_cast<unsigned char>(c));
    const std::string stream = w.done();
    const decoded d = run(stream);
    EXPECT_EQ(d.status, inflate_status::ok);
    EXPECT_EQ(d.out, "helloabc");
    // Cut inside the stored bytes, or inside the lengths.
    EXPECT_EQ(run(stream.substr(0, stream.size() - 1)).status, inflate_status::bad_data);
    EXPECT_EQ(run(stream.substr(0, 3)).status, inflate_status::bad_data);
}

TEST(Inflate, DistanceBeforeTheFirstByteCopiesZeros) {
    bit_writer w;
    w.bits(1, 1);
    w.bits(1, 2);
    w.fixed_symbol('A');
    w.fixed_symbol(257); // length 3
    w.code(3, 5);        // distance 4
    w.fixed_symbol(256);
    const decoded d = run(w.done());
    EXPECT_EQ(d.status, inflate_status::ok);
    EXPECT_EQ(d.out, std::string("A\0\0\0", 4));
}

TEST(Inflate, DynamicBlocksWithUnusualCodeSets) {
    auto body = [](bit_writer& w) {
        w.code(0, 1); // 'a'
        w.code(3, 2); // length symbol 257: 3 bytes
        w.code(0, 1); // distance symbol 0: 1
        w.code(2, 2); // end of block
    };
    // One distance code of length 1 (an incomplete set) decodes.
    decoded d = run(dynamic_block({1}, body));
    EXPECT_EQ(d.status, inflate_status::ok);
    EXPECT_EQ(d.out, "aaaa");
    // Distance lengths all zero: no table, the block fails.
    EXPECT_EQ(run(dynamic_block({0}, body)).status, inflate_status::bad_data);
    // More than 316 lengths declared.
    EXPECT_EQ(run(dynamic_block(std::vector<int>(32, 1), body, 30)).status, inflate_status::bad_data);
    // Over-subscribed distance lengths.
    EXPECT_EQ(run(dynamic_block({1, 1, 1}, body)).status, inflate_status::bad_data);
}

TEST(Inflate, MatchesOfEveryShortDistanceAndLength) {
    // Distances around the widths of the copies' words and the window's size, lengths around the sizes
    // of their unrolled parts; a literal between matches shifts where each starts. The output crosses
    // several window boundaries, and the last matches are decoded near the end of the input.
    const int distances[] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12,  13,  14,   15,    16,   17,
                             23, 31, 32, 33, 47, 48, 63, 64, 65, 66, 99, 258, 259, 4096, 32767, 32768};
    const int lengths[] = {3, 4, 7, 8, 9, 15, 16, 17, 31, 32, 33, 47, 63, 64, 65, 66, 129, 257, 258};
    std::vector<lz_step> steps;
    for (int i = 0; i < 40; ++i)
        steps.push_back({0, 0, static_cast<unsigned char>('A' + i)});
    int n = 0;
    for (int round = 2; round <= 5; ++round) {
        for (int distance : distances) {
            for (int length : lengths) {
                steps.push_back({length, distance, 0});
                if (++n % round == 0)
                    steps.push_back({0, 0, static_cast<unsigned char>(n)});
            }
        }
    }
    const std::string data = expand(steps);
    ASSERT_GT(data.size(), 3u * 32768);
    const std::string stream = fixed_block(steps);
    record_fuzz_seed("inflate_fuzz", stream);
    expect_decodes_to(stream, data);
}

TEST(Inflate, StoredDataThenMatchesIntoThePreviousWindow) {
    // Stored bytes that end on a window boundary, or inside a window, then a compressed block whose
    // matches reach back into the stored bytes as far as a match can.
    const std::vector<lz_step> matches = {
        {258, 32768, 0}, {0, 0, 'x'},   {258, 32767, 0}, {100, 20000, 0}, {258, 1, 0},
        {40, 5, 0},      {3, 32768, 0}, {0, 0, 'y'},     {258, 16, 0},    {66, 32768, 0},
    };
    for (std::size_t stored : {std::size_t{100}, std::size_t{32768}, std::size_t{32768 + 100},
                               std::size_t{65535}, std::size_t{65536}, std::size_t{98304 - 1}}) {
        SCOPED_TRACE(stored);
        const std::string bytes = krel::test::pattern_bytes(stored, static_cast<std::uint32_t>(stored));
        std::string stream;
        std::vector<lz_step> all;
        for (std::size_t at = 0; at < bytes.size(); at += 65535) {
            const std::string piece = bytes.substr(at, 65535);
            stream += stored_block(piece, false);
            for (char c : piece)
                all.push_back({0, 0, static_cast<unsigned char>(c)});
        }
        stream += fixed_block(matches);
        all.insert(all.end(), matches.begin(), matches.end());
        expect_decodes_to(stream, expand(all));
    }
}

TEST(Inflate, OutputEndingAtOrNearTheLimit) {
    // A limit inside a match or a literal run, on or just before a window boundary, or exactly at the end:
    // what is handed out is whole windows of the data that end no more than a match before the limit.
    // In a run of one byte every symbol is a match of 258: one of them crosses a window boundary.
    struct range {
        std::int64_t from, to;
    };
    const struct {
        const char* label;
        std::string data;
        std::vector<range> limits;
    } cases[] = {
        {"mixed",
         mixed(100000, 91),
         {{0, 1}, {257, 259}, {32767, 32769}, {65535, 65537 + 258}, {99700, 100001}}},
        {"run",
         krel::test::pattern_bytes(40, 3) + std::string(99960, 'z'),
         {{0, 300}, {65536 - 300, 65536 + 2}, {99700, 100001}}},
    };
    for (const auto& c : cases) {
        const std::string stream = deflate_raw(c.data, 6);
        const auto size = static_cast<std::int64_t>(c.data.size());
        for (const range& r : c.limits) {
            for (std::int64_t limit = r.from; limit <= r.to; ++limit) {
                SCOPED_TRACE(std::string(c.label) + " " + std::to_string(limit));
                const decoded d = run(stream, limit);
                if (limit >= size) {
                    EXPECT_EQ(d.status, inflate_status::ok);
                    EXPECT_TRUE(d.out == c.data);
                    continue;
                }
                ASSERT_EQ(d.status, inflate_status::too_large);
                EXPECT_EQ(d.out.size() % 32768, 0u);
                ASSERT_LE(static_cast<std::int64_t>(d.out.size()), limit);
                EXPECT_GE(static_cast<std::int64_t>(d.out.size()),
                          std::max<std::int64_t>(limit - 257, 0) / 32768 * 32768);
                EXPECT_TRUE(d.out == c.data.substr(0, d.out.size()));
            }
        }
    }
}

TEST(Inflate, EveryPrefixOfAStreamFails) {
    // Dynamic blocks ending in a full flush, a stored block and a final fixed block, with bytes after its
    // end or cut at any byte. Cut, it fails, having handed out only whole windows; but the zero bits read
    // past the cut are the fixed end-of-block code, so a cut inside the final block may end it there. What
    // it hands out is its data but for what the two zero bytes past the cut decode to (16 codes at most,
    // of up to 258 bytes).
    const std::string text = words(40000, 5) + mixed(30000, 6);
    z_stream z{};
    ASSERT_EQ(deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string body(deflateBound(&z, static_cast<uLong>(text.size())) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef*>(body.data());
    z.avail_out = static_cast<uInt>(body.size());
    ASSERT_EQ(deflate(&z, Z_FULL_FLUSH), Z_OK); // no final block; ends on a byte boundary
    body.resize(z.total_out);
    deflateEnd(&z);
    const std::string tail = krel::test::pattern_bytes(700, 8);
    std::vector<lz_step> steps;
    for (char c : tail)
        steps.push_back({0, 0, static_cast<unsigned char>(c)});
    steps.push_back({258, 700, 0});
    const std::string before_final = body + stored_block(tail.substr(0, 300), false);
    const std::string whole = before_final + fixed_block(steps);
    const std::string data = text + tail.substr(0, 300) + expand(steps);
    expect_decodes_to(whole, data);
    expect_decodes_to(whole + std::string(64, '\xFF'), data);
    record_fuzz_seed("inflate_fuzz", whole);
    for (std::size_t cut = 0; cut < whole.size(); ++cut) {
        const decoded d = run(whole.substr(0, cut));
        const std::size_t sure = d.out.size() > 16 * 258 ? d.out.size() - 16 * 258 : 0;
        const bool ours = d.out.size() <= data.size() && d.out.substr(0, sure) == data.substr(0, sure);
        const bool failed = d.status == inflate_status::bad_data && d.out.size() % 32768 == 0;
        const bool ended_early = d.status == inflate_status::ok && cut > before_final.size();
        if (!ours || !(failed || ended_early)) {
            ADD_FAILURE() << "cut at " << cut << " of " << whole.size() << ": status "
                          << static_cast<int>(d.status) << ", " << d.out.size() << " bytes out";
            break;
        }
    }
}
