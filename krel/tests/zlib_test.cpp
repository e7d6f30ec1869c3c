/*
 * Checks the streaming deflater and inflater against zlib itself, against Python's gzip module
 * when Python is there, and against each other. Both classes take views by reference and move them
 * forward, so what a view still holds after a call tells how much input is left or how much output
 * room is unused. The helpers build on this: sample makes repeatable text, compress drives a
 * deflater through a small window, and reference_inflate decodes with plain zlib. The tests then
 * cover the two formats, output that fills up, calls after the end, a failed set-up and damaged
 * input.
 */
#include "krel_zlib.h"

#include "filesystem_test_support.h"
#include "krel_formatter.h"
#include "python_test_support.h"

#include <gtest/gtest.h>

#include <zlib.h>

using krel::array;
using krel::array_const_ref;
using krel::array_ref;
using krel::zlib::deflater;
using krel::zlib::deflater_options;
using krel::zlib::inflater;

namespace {

// The result only points into s, so the string must outlive the view and stay unmodified while it
// is in use.
array_const_ref<unsigned char> bytes_of(const std::string& s) {
    return {reinterpret_cast<const unsigned char*>(s.data()), static_cast<std::int32_t>(s.size())};
}

std::string text_of(array_const_ref<unsigned char> a) {
    return std::string(reinterpret_cast<const char*>(a.data()), static_cast<std::size_t>(a.size()));
}

// Text that compresses, with some variety.
std::string sample(std::size_t n) {
    // The fixed seed and the unsigned 32-bit arithmetic, which wraps, give the same text at each
    // run, so a failure can be repeated. The numbers from 0 to 999 keep the lines from being
    // identical.
    std::string out;
    std::uint32_t x = 12345;
    while (out.size() < n) {
        x = x * 1103515245 + 12345;
        out += "line " + std::to_string(x % 1000) + " of the sample text\n";
    }
    // The loop stops at the first whole line that reaches n, so the last line is usually cut to
    // give exactly n bytes.
    out.resize(n);
    return out;
}

// Compresses with a small output window, so that write and finish both see full outputs.
std::string compress(const std::string& data, std::int32_t format, std::size_t window = 100) {
    deflater d(deflater_options{format, 6});
    std::string out;
    std::vector<unsigned char> buffer(window);
    array_const_ref<unsigned char> input = bytes_of(data);
    while (!input.empty()) {
        // A new view each turn gives the whole buffer back to the deflater, while input keeps its
        // place between turns.
        array_ref<unsigned char> output(buffer.data(), static_cast<std::int32_t>(buffer.size()));
        EXPECT_EQ(d.write(output, input), deflater::ready);
        // After the call output covers just the unused room, so the difference is what was
        // written: with a window of 100 and 30 left, 70 bytes are appended.
        out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - output.size());
    }
    // The compressor may still hold data once all input is taken, so finish is called with a fresh
    // window until it says finished. The bytes are appended before the state is looked at, because
    // the last call can deliver some too.
    for (int turns = 0;; ++turns) {
        array_ref<unsigned char> output(buffer.data(), static_cast<std::int32_t>(buffer.size()));
        const std::int32_t state = d.finish(output);
        out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - output.size());
        if (state == deflater::finished)
            break;
        EXPECT_EQ(state, deflater::finishing);
        if (turns > 100000)
            ADD_FAILURE() << "finish never ends";
    }
    return out;
}

// zlib's own one-shot decompression with the given window bits, as the reference.
std::string reference_inflate(const std::string& compressed, int window_bits) {
    // Zeroed fields matter here: null zalloc and zfree make zlib use its own allocator, and
    // inflateInit2 reads them.
    z_stream s{};
    EXPECT_EQ(inflateInit2(&s, window_bits), Z_OK);
    // Z_FINISH expects the whole result to fit in one call, so data passed here must not exceed 1
    // MiB (1048576 bytes); total_out then gives the real length.
    std::string out(1 << 20, '\0');
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
    s.avail_in = static_cast<uInt>(compressed.size());
    s.next_out = reinterpret_cast<Bytef*>(out.data());
    s.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(inflate(&s, Z_FINISH), Z_STREAM_END);
    out.resize(s.total_out);
    inflateEnd(&s);
    return out;
}

// Joins the notes with a "|" after each, so one comparison checks their text, number and order:
// two notes a and b give "a|b|".
std::string notes_of(const krel::error_stack& errors) {
    std::string out;
    for (const auto& e : errors)
        out += std::string(e.note.c_str()) + "|";
    return out;
}

} // namespace

// Format 1 must give gzip and format 0 zlib. In the reference, window bits 31 are 15 plus 16,
// which makes zlib accept a gzip wrapper only, while 15 accepts a zlib header only.
TEST(Zlib, DeflatesGzipAndZlibFormats) {
    const std::string data = sample(200000);
    const std::string gz = compress(data, 1);
    // An assertion rather than an expectation, since the next lines index the first two bytes.
    ASSERT_GE(gz.size(), 2u);
    EXPECT_EQ(static_cast<unsigned char>(gz[0]), 0x1F);
    EXPECT_EQ(static_cast<unsigned char>(gz[1]), 0x8B);
    EXPECT_EQ(reference_inflate(gz, 31), data);
    const std::string z = compress(data, 0);
    EXPECT_EQ(static_cast<unsigned char>(z[0]) & 0x0F, 8); // deflate method, zlib header
    EXPECT_EQ(reference_inflate(z, 15), data);
    EXPECT_LT(gz.size(), data.size() / 3);

    // Python's gzip module reads the gzip stream as well.
    if (krel::test::have_python3()) {
        bool ok = false;
        const std::string out = krel::test::run_python3(
            "import sys, gzip, zlib\nd = gzip.decompress(open(sys.argv[1],'rb').read())\n"
            "print(len(d), zlib.crc32(d))\n",
            gz, ok);
        ASSERT_TRUE(ok);
        // Length and CRC-32 stand in for the whole text, so the script need not print 200000
        // bytes. Python 3 prints the checksum as an unsigned number, as to_string does here.
        EXPECT_EQ(out, std::to_string(data.size()) + " " +
                           std::to_string(crc32(0, reinterpret_cast<const Bytef*>(data.data()),
                                                static_cast<uInt>(data.size()))) +
                           "\n");
    }
}

// Walks one deflater through its states: ready while writing, finishing while the tail is pending,
// then finished, where further calls change nothing.
TEST(Zlib, FinishInSmallStepsAndCallsAfterTheEnd) {
    deflater d(deflater_options{1, 6});
    const std::string data = sample(5000);
    std::vector<unsigned char> big(1 << 16);
    array_const_ref<unsigned char> input = bytes_of(data);
    // 65536 bytes are ample for 5000 of input, so one write takes everything. The same view is
    // used again below, with the room that write left in it.
    array_ref<unsigned char> output(big.data(), static_cast<std::int32_t>(big.size()));
    ASSERT_EQ(d.write(output, input), deflater::ready);
    EXPECT_TRUE(input.empty());
    // The tail does not fit in 4 bytes.
    unsigned char tiny[4];
    array_ref<unsigned char> small(tiny, 4);
    EXPECT_EQ(d.finish(small), deflater::finishing);
    EXPECT_TRUE(small.empty());
    // Input after finish has started is not taken.
    array_const_ref<unsigned char> more = bytes_of("more");
    EXPECT_EQ(d.write(output, more), deflater::finishing);
    EXPECT_EQ(more.size(), 4);
    EXPECT_EQ(d.finish(output), deflater::finished);
    array_ref<unsigned char> untouched(tiny, 4);
    EXPECT_EQ(d.finish(untouched), deflater::finished);
    EXPECT_EQ(untouched.size(), 4);
    krel::error_stack errors;
    EXPECT_TRUE(d.append_errors(errors).empty());
}

// The constructor has no result, so a failed set-up shows in state() and repeats from write and
// finish. One error in the stack at the end shows that those two calls added none of their own.
TEST(Zlib, FailedInitialisationIsReportedByAppendErrors) {
    deflater d(deflater_options{1, 42}); // no such level
    EXPECT_EQ(d.state(), deflater::failed);
    std::vector<unsigned char> buffer(64);
    array_ref<unsigned char> output(buffer.data(), 64);
    array_const_ref<unsigned char> input = bytes_of("x");
    EXPECT_EQ(d.write(output, input), deflater::failed);
    EXPECT_EQ(d.finish(output), deflater::failed);
    krel::error_stack errors;
    d.append_errors(errors);
    ASSERT_EQ(errors.size(), 1);
    EXPECT_EQ(errors[0].error, krel::generic_error::make(krel::generic_error::subcomponent_failure));
    EXPECT_EQ(notes_of(errors), "ZLIB(" + std::to_string(Z_STREAM_ERROR) + "): deflateInit2|");
}

TEST(Zlib, InflatesBothFormatsInPieces) {
    const std::string data = sample(100000);
    for (std::int32_t format : {0, 1}) {
        SCOPED_TRACE(format);
        const std::string compressed = compress(data, format);
        inflater in;
        std::string out;
        std::vector<unsigned char> buffer(333);
        std::int32_t state = inflater::ready;
        // Input in pieces of 7 bytes, output in windows of 333 (drained while they come back full).
        std::size_t fed = 0;
        while (state == inflater::ready && fed < compressed.size()) {
            const std::size_t n = std::min<std::size_t>(7, compressed.size() - fed);
            // process moves the piece forward, so each round builds a new view at offset fed. A
            // stream of 20 bytes would arrive as 7, 7 and 6.
            array_const_ref<unsigned char> piece(bytes_of(compressed).data() + fed,
                                                 static_cast<std::int32_t>(n));
            for (;;) {
                array_ref<unsigned char> output(buffer.data(), static_cast<std::int32_t>(buffer.size()));
                state = in.process(output, piece);
                out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - output.size());
                // An empty piece alone is no reason to stop: a full window may mean that decoded
                // bytes are still waiting. Only room left over shows that this piece has given all
                // it can.
                if (state != inflater::ready || (piece.empty() && !output.empty()))
                    break;
            }
            fed += n;
        }
        EXPECT_EQ(state, inflater::finished);
        EXPECT_EQ(out, data);
    }
}

TEST(Zlib, ProcessIntoGrowsAndAppends) {
    // 3 MiB is more than reference_inflate can hold, so the result is compared with the source
    // text directly.
    const std::string data = sample(3 << 20);
    const std::string compressed = compress(data, 1, 1 << 16);
    inflater in;
    array<unsigned char> out;
    // The 7 bytes already in the array must survive, which shows that process_into appends instead
    // of overwriting.
    out.assign(bytes_of("prefix:"));
    // The first half of the input: everything it decodes to, and ready for more.
    const std::size_t half = compressed.size() / 2;
    array_const_ref<unsigned char> first(bytes_of(compressed).data(), static_cast<std::int32_t>(half));
    EXPECT_EQ(in.process_into(out, first), inflater::ready);
    EXPECT_TRUE(first.empty());
    const std::int32_t after_first = out.size();
    EXPECT_GT(after_first, 7);
    // How far half the compressed bytes reach is up to zlib, so the test takes the length from the
    // result, less the 7 prefix bytes, and compares that much of the source.
    EXPECT_EQ(text_of(out.view()), "prefix:" + data.substr(0, static_cast<std::size_t>(after_first - 7)));
    array_const_ref<unsigned char> rest(bytes_of(compressed).data() + half,
                                        static_cast<std::int32_t>(compressed.size() - half));
    EXPECT_EQ(in.process_into(out, rest), inflater::finished);
    EXPECT_EQ(text_of(out.view()), "prefix:" + data);
    // Finished: nothing more is done.
    array_const_ref<unsigned char> again = bytes_of("junk");
    EXPECT_EQ(in.process_into(out, again), inflater::finished);
    EXPECT_EQ(again.size(), 4);
}

TEST(Zlib, CorruptInputFails) {
    std::string compressed = compress(sample(10000), 0);
    // The zlib header takes two bytes, so index 2 is where the deflate data begins. The low three
    // bits of 0xFF read as a last block of type 3, which the format reserves.
    compressed[2] = static_cast<char>(0xFF); // an invalid block type in the first block header
    inflater in;
    array<unsigned char> out;
    array_const_ref<unsigned char> input = bytes_of(compressed);
    EXPECT_EQ(in.process_into(out, input), inflater::failed);
    krel::error_stack errors;
    in.append_errors(errors);
    ASSERT_EQ(errors.size(), 1);
    const std::string note = errors[0].note.c_str();
    // rfind with start position 0 can match only at the front, so this tests for a prefix without
    // searching the whole note.
    EXPECT_EQ(note.rfind("ZLIB(" + std::to_string(Z_DATA_ERROR) + "): inflate; ", 0), 0u) << note;
    EXPECT_GT(note.size(), std::string("ZLIB(-3): inflate; ").size()) << "zlib's message is kept";
    std::vector<unsigned char> buffer(16);
    array_ref<unsigned char> output(buffer.data(), 16);
    // The failure sticks: a later call on the same inflater reports it again.
    EXPECT_EQ(in.process(output, input), inflater::failed);
}
