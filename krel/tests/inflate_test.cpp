#include "krel_inflate.h"

#include "filesystem_test_support.h"
#include "fuzz_seed_support.h"

#include <gtest/gtest.h>

#include <functional>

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
    // Noise (stored blocks inside the stream) and a long run of one byte (matches of 258).
    for (const std::string& data : {krel::test::pattern_bytes(200000, 3), std::string(1 << 20, 'z')}) {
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
