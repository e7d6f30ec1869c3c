// libFuzzer target: the statistics helpers on the numbers a hostile peer can put into its packets and
// reports, and the media-name look-ups on account texts.
//
// Input: a program of records. Byte 0 of a record picks the operation, the next 8 bytes (little
// endian) are its operand:
//   0 a packet's extended sequence number (low 32 bits) into the interval loss, 1 a loss query,
//   2 a pair of counters (two 32-bit halves) into the pair percentage,
//   3 a round-trip value (low 32 bits) into the window,
//   4 a packet 20 ms after the previous one with a media time (the whole 64 bits, microseconds) into
//     both arrival-offset trackers, 5 a pause of the arrival clock (low 24 bits, microseconds).
// A program shorter than one record is taken as a name text.
// Properties:
//  - the interval loss and pair percentage equal a 128-bit reference model and never exceed 100;
//  - the window's average equals the mean of the last 12 values added (reference list);
//  - the trackers hold at most maxSamples samples, and a deviation they report lies within their
//    limit;
//  - a name that looks up a video size or G.722 implementation is that entry's own name written in
//    other letter case, and the entry's name looks up the same entry.
#include "Rtp_MediaNames.h"
#include "Rtp_Statistics.h"

#include "siplib_fuzz_seeds.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <vector>

namespace {

using namespace Rtp::Private;

std::vector<std::uint8_t> record(std::uint8_t op, std::uint64_t operand) {
    std::vector<std::uint8_t> out{op};
    for (int i = 0; i < 8; ++i)
        out.push_back(static_cast<std::uint8_t>(operand >> (8 * i)));
    return out;
}

void append(std::vector<std::uint8_t>& program, const std::vector<std::uint8_t>& r) {
    program.insert(program.end(), r.begin(), r.end());
}

// The interval loss as first described, with the last number moving forward only, in 128 bits.
struct LossModel {
    bool started = false;
    std::uint32_t received = 0, last = 0, priorReceived = 0, priorLast = 0;
    void add(std::uint32_t s) {
        ++received;
        if (!started) {
            started = true;
            priorLast = s - 1;
            last = s;
        } else if (static_cast<std::int32_t>(s - last) > 0) {
            last = s;
        }
    }
    std::uint32_t take() {
        if (!started)
            return 0;
        const std::uint32_t expected = last - priorLast, got = received - priorReceived;
        priorLast = last;
        priorReceived = received;
        if (static_cast<std::int32_t>(expected) <= 0 || expected < got)
            return 0;
        return static_cast<std::uint32_t>((static_cast<unsigned __int128>(expected - got) * 100) / expected);
    }
};

void checkNames(const std::uint8_t* data, std::size_t size) {
    const krel::string_ref text(reinterpret_cast<const char*>(data), static_cast<std::int32_t>(size));
    const Rtp::VideoSize kind = Rtp::videoSizeFromName(text);
    if (kind != Rtp::VideoSize::None) {
        SIPLIB_FUZZ_CHECK(krel::equals_nocase(Rtp::videoSizeName(kind), text));
        SIPLIB_FUZZ_CHECK(Rtp::videoSizeFromName(Rtp::videoSizeName(kind)) == kind);
        SIPLIB_FUZZ_CHECK(Rtp::videoSizeDimensions(kind).has_value());
    }
    auto implementation = static_cast<Rtp::G722Implementation>(-7);
    if (Rtp::parseG722Implementation(text, implementation)) {
        auto again = static_cast<Rtp::G722Implementation>(-7);
        const krel::string_ref name(Rtp::g722ImplementationName(implementation));
        SIPLIB_FUZZ_CHECK(Rtp::parseG722Implementation(name, again) && again == implementation);
        SIPLIB_FUZZ_CHECK(size >= 3 && size <= 19);
    } else {
        SIPLIB_FUZZ_CHECK(static_cast<std::int32_t>(implementation) == -7);
    }
    const bool event = Rtp::isTelephoneEventEncoding(text);
    SIPLIB_FUZZ_CHECK(event == (size >= 16 && krel::equals_nocase(krel::string_ref(text.data(), 16),
                                                                  krel::string_ref("telephone-event/"))));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::vector<std::vector<std::uint8_t>> seeds;
    // The interval-loss rows of the tests: 10, 11, 13 then two queries; a late packet; the wrap.
    std::vector<std::uint8_t> p;
    for (std::uint64_t s : {10, 11, 13})
        append(p, record(0, s));
    append(p, record(1, 0));
    append(p, record(1, 0));
    for (std::uint64_t s : {100, 102, 101})
        append(p, record(0, s));
    append(p, record(1, 0));
    for (std::uint64_t s : {0xFFFFFFFEull, 0xFFFFFFFFull, 1ull})
        append(p, record(0, s));
    append(p, record(1, 0));
    seeds.push_back(p);
    // Pair counters at the edges and thirteen round-trip values.
    p.clear();
    for (std::uint64_t pair : {0ull, (3ull << 32) | 4, 0xFFFFFFFFull, (9ull << 32) | 3})
        append(p, record(2, pair));
    for (int i = 0; i < 13; ++i)
        append(p, record(3, i == 0 ? 65536 : 0xFFFFFFFFull));
    seeds.push_back(p);
    // A steady stream with one jump beyond the limit, and media times at the ends of 64 bits.
    p.clear();
    for (int i = 0; i < 70; ++i)
        append(p, record(4, static_cast<std::uint64_t>(i * 20000 + 40000)));
    append(p, record(5, 200000));
    append(p, record(4, 70 * 20000 + 3040000));
    append(p, record(4, 0x7FFFFFFFFFFFFFFFull));
    append(p, record(4, 0x8000000000000000ull));
    seeds.push_back(p);
    for (const char* name :
         {"vga", "QCIF", "cif4x", "Reference", "ITU", "G722", "telephone-event/8000", "TELEPHONE-EVENT"})
        seeds.emplace_back(reinterpret_cast<const std::uint8_t*>(name),
                           reinterpret_cast<const std::uint8_t*>(name) + std::strlen(name));
    siplib_fuzz::write_seeds("rtp_statistics_fuzz", seeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr std::size_t recordSize = 9;
    if (size < recordSize) {
        checkNames(data, size);
        return 0;
    }
    if (size > 200000)
        return 0;

    IntervalLoss loss;
    LossModel model;
    RoundTripTimeWindow window;
    std::deque<std::uint32_t> rtts;
    ArrivalOffsetTracker first(10000, 3000, false);
    ArrivalOffsetTracker second(10000, 10000, true);
    std::int64_t arrival = 1'000'000;

    for (std::size_t at = 0; at + recordSize <= size; at += recordSize) {
        std::uint64_t operand = 0;
        std::memcpy(&operand, data + at + 1, 8);
        switch (data[at] % 6) {
        case 0:
            loss.add(static_cast<std::uint32_t>(operand));
            model.add(static_cast<std::uint32_t>(operand));
            break;
        case 1: {
            const std::uint32_t percent = loss.takeLossPercent();
            SIPLIB_FUZZ_CHECK(percent == model.take());
            SIPLIB_FUZZ_CHECK(percent <= 100);
            break;
        }
        case 2: {
            std::uint32_t total = static_cast<std::uint32_t>(operand),
                          good = static_cast<std::uint32_t>(operand >> 32);
            const std::uint32_t t = total, g = good;
            const std::uint32_t percent = takePairPercent(total, good);
            const std::uint32_t expected =
                t == 0 || g >= t
                    ? 0
                    : static_cast<std::uint32_t>((static_cast<unsigned __int128>(t - g) * 100) / t);
            SIPLIB_FUZZ_CHECK(percent == expected && percent <= 100 && total == 0 && good == 0);
            break;
        }
        case 3: {
            window.add(static_cast<std::uint32_t>(operand));
            rtts.push_back(static_cast<std::uint32_t>(operand));
            if (rtts.size() > 12)
                rtts.pop_front();
            double sum = 0;
            for (std::uint32_t v : rtts)
                sum += v;
            const double mean = sum / static_cast<double>(rtts.size()) / 65536.0;
            SIPLIB_FUZZ_CHECK(window.count() == static_cast<std::int32_t>(rtts.size()));
            SIPLIB_FUZZ_CHECK(std::fabs(window.averageSeconds() - mean) <= 1e-9 * (mean + 1));
            break;
        }
        case 5:
            arrival += static_cast<std::int64_t>(operand & 0xFFFFFF);
            break;
        default: {
            arrival += 20000;
            const auto media = static_cast<std::int64_t>(operand);
            for (ArrivalOffsetTracker* tracker : {&first, &second}) {
                tracker->add(arrival, media);
                SIPLIB_FUZZ_CHECK(tracker->sampleCount() <= ArrivalOffsetTracker::maxSamples);
                std::int64_t deviation = -1;
                if (tracker->query(deviation))
                    SIPLIB_FUZZ_CHECK(deviation >= 0 &&
                                      deviation <= (tracker == &first ? 3000000 : 10000000));
            }
            break;
        }
        }
    }
    return 0;
}
