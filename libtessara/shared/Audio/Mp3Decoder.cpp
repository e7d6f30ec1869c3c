#include "shared/Audio/Mp3Decoder.h"

#include "shared/Audio/detail/Mp3DecoderTables.h"

#include "krel_cpu_features.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <type_traits>
#include <vector>

// Fixed-point formats: requantised spectral values, IMDCT output and subband samples are Q24 (1.0 =
// 2^24, full-scale PCM); the IMDCT and the synthesis matrixing run in 64 bits on Q22; the synthesis
// history and window sums are in PCM units, as the error feedback of the output rounding expects. Every stage clamps
// what it hands on, so that no stream, however hostile, overflows a later stage.

namespace Rurezizer {

namespace {

constexpr int granuleLines = 576;
constexpr int maxFrameBytes = 2 * 1441;   // above any Layer III frame a valid header can describe
constexpr int reservoirBytes = 512;
constexpr int readerPadding = 64;         // zero bytes after the main data: reads overshoot by far less
constexpr std::int32_t xrLimit = (1 << 28) - 1;   // 16.0 in Q24
constexpr std::int32_t stageLimit = (1 << 29) - 1; // 32.0 in Q24

inline std::int32_t clampTo(std::int64_t v, std::int32_t limit) {
    return static_cast<std::int32_t>(v > limit ? limit : (v < -limit ? -limit : v));
}

// --- Shared tables ------------------------------------------------------------------------------------

// A Huffman lookup entry: a leaf holds (bits used at this level << 8) | symbol; a link (bit 31) holds
// (sub-table width << 24) | offset of the sub-table in the pool.
constexpr std::uint32_t linkFlag = 0x80000000u;

struct HuffmanTable {
    std::uint32_t base = 0; // first-level offset in the pool
    int width = 0;          // first-level bits; 0 for table 0 (no codes)
    int linbits = 0;
};

struct Tables {
    std::vector<std::uint32_t> pool;
    HuffmanTable bigValues[32];
    HuffmanTable quadA;
    std::int32_t pow43[8207];   // |x|^(4/3) in Q13
    std::int32_t fraction[4];   // 2^(r/4) in Q30
    std::int32_t isRatio1[7][2];   // MPEG-1 intensity positions: left, right factor in Q30
    std::int32_t isRatio2[2][32][2]; // lower sampling frequencies, by intensity scale
    std::int32_t aliasCs[8], aliasCa[8]; // Q30
    // The 36-point IMDCT as an 18-point DCT-IV, computed through an 18-point DCT-II split into two of
    // 9 points: input factors 2 cos((2k + 1) pi / 72) in Q30, split factors 1 / (2 cos((2n + 1) pi / 36))
    // in Q30, and the 9-point matrix cos(k (2n + 1) pi / 18) in Q28.
    std::int64_t imdctPre[18];
    std::int64_t imdctSplit[9];
    std::int64_t dct9[9][9];
    std::int32_t window[4][36];     // by block type, Q30 (type 2 unused here)
    std::int32_t shortCos[6][6];    // the 6 distinct 12-point outputs, Q28
    std::int32_t shortWindow[12];   // Q30
    std::int64_t dctScale[6][16];   // 1 / (2 cos((2n + 1) pi / 2N)) for N = 2^level, Q20
    // The synthesis window D in units of 2^-14, laid out by output lane (see synthesise): for the
    // eight even/odd time pairs i and lanes j = 0..15, the factors of output j from the even and odd
    // rows (a, b) and of output 32 − j (c, d; zero in lane 0, which has no partner), and output 16's.
    std::int16_t windowA[8][16], windowB[8][16], windowC[8][16], windowD[8][16];
    std::int16_t window16[8];
};

struct Code {
    std::uint32_t code;
    int length;
    int symbol;
};

// Lays out the lookup for the codes that begin with `prefix` (prefixLength bits) at width bits and
// returns its pool offset; longer codes go to sub-tables.
std::uint32_t buildLevel(std::vector<std::uint32_t>& pool, const std::vector<Code>& codes, std::uint32_t prefix,
                         int prefixLength, int width) {
    const auto base = static_cast<std::uint32_t>(pool.size());
    const std::uint32_t size = 1u << width;
    // Unused slots (no code there) consume the level's bits and decode as 0; the code sets are complete,
    // so only hostile bit patterns never reach them.
    pool.resize(pool.size() + size, (static_cast<std::uint32_t>(width) << 8));
    std::vector<int> deeper(size, 0);
    for (const auto& c : codes) {
        if (c.length <= prefixLength || (c.code >> (c.length - prefixLength)) != prefix)
            continue;
        const int rest = c.length - prefixLength;
        const std::uint32_t tail = c.code & ((1u << rest) - 1);
        if (rest <= width) {
            const std::uint32_t first = tail << (width - rest);
            for (std::uint32_t i = 0; i < (1u << (width - rest)); ++i)
                pool[base + first + i] = (static_cast<std::uint32_t>(rest) << 8) | static_cast<std::uint32_t>(c.symbol);
        } else {
            const std::uint32_t slot = tail >> (rest - width);
            deeper[slot] = std::max(deeper[slot], rest - width);
        }
    }
    for (std::uint32_t slot = 0; slot < size; ++slot) {
        if (deeper[slot] == 0)
            continue;
        const int subWidth = std::min(deeper[slot], 8);
        const std::uint32_t offset =
            buildLevel(pool, codes, (prefix << width) | slot, prefixLength + width, subWidth);
        pool[base + slot] = linkFlag | (static_cast<std::uint32_t>(subWidth) << 24) | offset;
    }
    return base;
}

std::uint32_t buildCodeSet(std::vector<std::uint32_t>& pool, const detail::Mp3CodeSet& set, int firstWidth) {
    std::vector<Code> codes;
    for (int i = 0; i < set.width * set.width || (set.table < 0 && i < 16); ++i) {
        const std::uint32_t e = set.entries[i];
        const int symbol = set.table < 0 ? i : ((i / set.width) << 4) | (i % set.width);
        codes.push_back({e & 0xFFFF, static_cast<int>(e >> 16), symbol});
        if (set.table < 0 && i == 15)
            break;
    }
    return buildLevel(pool, codes, 0, 0, firstWidth);
}

void buildTables(Tables& t) {
    const double pi = 3.14159265358979323846;
    t.pool.reserve(12000);
    std::uint32_t setBase[32] = {};
    for (const auto& set : detail::mp3CodeSets) {
        if (set.table < 0) {
            t.quadA.base = buildCodeSet(t.pool, set, 7);
            t.quadA.width = 7;
        } else {
            setBase[set.table] = buildCodeSet(t.pool, set, 7);
        }
    }
    static constexpr int linbits[32] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                        1, 2, 3, 4, 6, 8, 10, 13, 4, 5, 6, 7, 8, 9, 11, 13};
    for (int table = 0; table < 32; ++table) {
        int codes = table;
        if (table >= 16)
            codes = table < 24 ? 16 : 24;
        auto& h = t.bigValues[table];
        h.linbits = linbits[table];
        // Tables 0, 4 and 14 carry no codes: their values are all zero.
        h.width = (codes == 0 || codes == 4 || codes == 14) ? 0 : 7;
        h.base = setBase[codes];
    }
    for (int i = 0; i < 8207; ++i)
        t.pow43[i] = static_cast<std::int32_t>(std::lround(std::pow(static_cast<double>(i), 4.0 / 3.0) * 8192.0));
    for (int r = 0; r < 4; ++r)
        t.fraction[r] = static_cast<std::int32_t>(std::lround(std::pow(2.0, r / 4.0) * 1073741824.0));
    for (int p = 0; p < 7; ++p) {
        if (p == 6) {
            t.isRatio1[p][0] = 1 << 30;
            t.isRatio1[p][1] = 0;
            continue;
        }
        const double ratio = std::tan(p * pi / 12.0);
        t.isRatio1[p][0] = static_cast<std::int32_t>(std::lround(ratio / (1.0 + ratio) * (1 << 30)));
        t.isRatio1[p][1] = static_cast<std::int32_t>(std::lround(1.0 / (1.0 + ratio) * (1 << 30)));
    }
    for (int scale = 0; scale < 2; ++scale) {
        const double io = scale ? std::sqrt(0.5) : std::pow(2.0, -0.25);
        for (int p = 0; p < 32; ++p) {
            double left = 1.0, right = 1.0;
            if (p & 1)
                left = std::pow(io, (p + 1) / 2);
            else
                right = std::pow(io, p / 2);
            t.isRatio2[scale][p][0] = static_cast<std::int32_t>(std::lround(left * (1 << 30)));
            t.isRatio2[scale][p][1] = static_cast<std::int32_t>(std::lround(right * (1 << 30)));
        }
    }
    static constexpr double aliasC[8] = {-0.6, -0.535, -0.33, -0.185, -0.095, -0.041, -0.0142, -0.0037};
    for (int i = 0; i < 8; ++i) {
        const double root = std::sqrt(1.0 + aliasC[i] * aliasC[i]);
        t.aliasCs[i] = static_cast<std::int32_t>(std::lround(1.0 / root * (1 << 30)));
        t.aliasCa[i] = static_cast<std::int32_t>(std::lround(aliasC[i] / root * (1 << 30)));
    }
    for (int k = 0; k < 18; ++k)
        t.imdctPre[k] = std::llround(2.0 * std::cos((2 * k + 1) * pi / 72.0) * 1073741824.0);
    for (int n = 0; n < 9; ++n)
        t.imdctSplit[n] = std::llround(1.0 / (2.0 * std::cos((2 * n + 1) * pi / 36.0)) * 1073741824.0);
    for (int k = 0; k < 9; ++k)
        for (int n = 0; n < 9; ++n)
            t.dct9[k][n] = static_cast<std::int64_t>(std::lround(std::cos(k * (2 * n + 1) * pi / 18.0) * (1 << 28)));
    for (int i = 0; i < 36; ++i) {
        const double longWindow = std::sin(pi / 36.0 * (i + 0.5));
        double start = 0.0, stop = 0.0;
        if (i < 18)
            start = longWindow;
        else if (i < 24)
            start = 1.0;
        else if (i < 30)
            start = std::sin(pi / 12.0 * (i - 18 + 0.5));
        if (i >= 18)
            stop = longWindow;
        else if (i >= 12)
            stop = 1.0;
        else if (i >= 6)
            stop = std::sin(pi / 12.0 * (i - 6 + 0.5));
        t.window[0][i] = static_cast<std::int32_t>(std::lround(longWindow * (1 << 30)));
        t.window[1][i] = static_cast<std::int32_t>(std::lround(start * (1 << 30)));
        t.window[2][i] = t.window[0][i];
        t.window[3][i] = static_cast<std::int32_t>(std::lround(stop * (1 << 30)));
    }
    // The 12-point IMDCT y[i] = sum X[k] cos(pi/24 (2i + 7)(2k + 1)) has y[5 - i] = −y[i] for i < 3 and
    // y[17 - i] = y[i] for 6 <= i < 9: outputs 0-2 and 6-8 suffice.
    for (int row = 0; row < 6; ++row) {
        const int i = row < 3 ? row : row + 3;
        for (int k = 0; k < 6; ++k)
            t.shortCos[row][k] = static_cast<std::int32_t>(
                std::lround(std::cos(pi / 24.0 * (2 * i + 7) * (2 * k + 1)) * (1 << 28)));
    }
    for (int i = 0; i < 12; ++i)
        t.shortWindow[i] = static_cast<std::int32_t>(std::lround(std::sin(pi / 12.0 * (i + 0.5)) * (1 << 30)));
    for (int level = 1; level <= 5; ++level) {
        const int n = 1 << level;
        for (int i = 0; i < n / 2; ++i)
            t.dctScale[level][i] = std::llround(1.0 / (2.0 * std::cos((2 * i + 1) * pi / (2.0 * n))) * (1 << 20));
    }
    // D in units of 2^-14: the 2^-16 values v become (v + 2) / 4, rounding down.
    std::int16_t D[512];
    for (int i = 0; i < 512; ++i) {
        const std::int32_t v = detail::mp3SynthesisWindow[i] + 2;
        D[i] = static_cast<std::int16_t>(v >= 0 ? v / 4 : -((-v + 3) / 4));
    }
    for (int i = 0; i < 8; ++i) {
        for (int j = 0; j < 16; ++j) {
            t.windowA[i][j] = D[64 * i + j];
            t.windowB[i][j] = static_cast<std::int16_t>(-D[64 * i + 32 + j]);
            t.windowC[i][j] = j == 0 ? 0 : static_cast<std::int16_t>(-D[64 * i + 32 - j]);
            t.windowD[i][j] = j == 0 ? 0 : static_cast<std::int16_t>(-D[64 * i + 64 - j]);
        }
        t.window16[i] = static_cast<std::int16_t>(-D[64 * i + 48]);
    }
}

const Tables& tables() {
    // Built by the first creation; a function-local static is built exactly once, even when two threads
    // race to create the first decoders.
    static const Tables* const built = [] {
        auto* t = new Tables();
        buildTables(*t);
        return t;
    }();
    return *built;
}

// --- Bit reading -----------------------------------------------------------------------------------------

// Reads MSB first. The buffer behind it always has readerPadding readable bytes past the limit, and
// callers bound their reads by bit counts, so an 8-byte load never leaves the buffer.
struct BitReader {
    const unsigned char* data;
    std::uint32_t pos; // bits

    std::uint32_t peek32() const {
        std::uint64_t word;
        std::memcpy(&word, data + (pos >> 3), 8);
        word = __builtin_bswap64(word);
        return static_cast<std::uint32_t>((word << (pos & 7)) >> 32);
    }
    std::uint32_t get(int bits) {
        if (bits == 0)
            return 0;
        const std::uint32_t v = peek32() >> (32 - bits);
        pos += static_cast<std::uint32_t>(bits);
        return v;
    }
};

// --- Frame layout --------------------------------------------------------------------------------------

constexpr std::uint8_t longWidths[9][22] = {
    {4, 4, 4, 4, 4, 4, 6, 6, 8, 8, 10, 12, 16, 20, 24, 28, 34, 42, 50, 54, 76, 158},
    {4, 4, 4, 4, 4, 4, 6, 6, 6, 8, 10, 12, 16, 18, 22, 28, 34, 40, 46, 54, 54, 192},
    {4, 4, 4, 4, 4, 4, 6, 6, 8, 10, 12, 16, 20, 24, 30, 38, 46, 56, 68, 84, 102, 26},
    {6, 6, 6, 6, 6, 6, 8, 10, 12, 14, 16, 20, 24, 28, 32, 38, 46, 52, 60, 68, 58, 54},
    // 24,000 Hz: band 17 starts at line 278 and band 18 at 332 (ISO/IEC 13818-3 table B.2), as encoders
    // lay them out; widths of 52 and 64 there would misplace every value from line 330 to 393.
    {6, 6, 6, 6, 6, 6, 8, 10, 12, 14, 16, 18, 22, 26, 32, 38, 46, 54, 62, 70, 76, 36},
    {6, 6, 6, 6, 6, 6, 8, 10, 12, 14, 16, 20, 24, 28, 32, 38, 46, 52, 60, 68, 58, 54},
    {6, 6, 6, 6, 6, 6, 8, 10, 12, 14, 16, 20, 24, 28, 32, 38, 46, 52, 60, 68, 58, 54},
    {6, 6, 6, 6, 6, 6, 8, 10, 12, 14, 16, 20, 24, 28, 32, 38, 46, 52, 60, 68, 58, 54},
    {12, 12, 12, 12, 12, 12, 16, 20, 24, 28, 32, 40, 48, 56, 64, 76, 90, 2, 2, 2, 2, 2},
};
constexpr std::uint8_t shortWidths[9][13] = {
    {4, 4, 4, 4, 6, 8, 10, 12, 14, 18, 22, 30, 56}, {4, 4, 4, 4, 6, 6, 10, 12, 14, 16, 20, 26, 66},
    {4, 4, 4, 4, 6, 8, 12, 16, 20, 26, 34, 42, 12}, {4, 4, 4, 6, 6, 8, 10, 14, 18, 26, 32, 42, 18},
    {4, 4, 4, 6, 8, 10, 12, 14, 18, 24, 32, 44, 12}, {4, 4, 4, 6, 8, 10, 12, 14, 18, 24, 30, 40, 18},
    {4, 4, 4, 6, 8, 10, 12, 14, 18, 24, 30, 40, 18}, {4, 4, 4, 6, 8, 10, 12, 14, 18, 24, 30, 40, 18},
    {8, 8, 8, 12, 16, 20, 24, 28, 36, 2, 2, 2, 26},
};
constexpr std::uint8_t pretab[22] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 3, 3, 3, 2, 0};
constexpr int bitrates[2][16] = {
    {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0},
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
};
constexpr int baseRates[3] = {44100, 48000, 32000};

struct Granule {
    int part23Length;
    int bigValues;
    int globalGain;
    int scalefacCompress;
    int blockType; // 0 long, 1 start, 2 short, 3 stop
    bool mixed;
    int tableSelect[3];
    int subblockGain[3];
    int region1Start; // lines
    int region2Start;
    bool preflag;
    int scalefacScale;
    int count1Table;
};

struct SideInfo {
    int mainDataBegin;
    int scfsi[2][4];
    Granule gr[2][2];
};

// Scale factors of one granule and channel; for intensity stereo on the right channel they are
// intensity positions, whose illegal value depends on the bits that carried them.
struct ScaleFactors {
    std::uint8_t longSf[22];
    std::uint8_t shortSf[13][3];
    std::uint8_t longMax[22]; // illegal intensity position
    std::uint8_t shortMax[13][3];
};

} // namespace

struct mp3_decoder {
    const Tables* tables;
    unsigned char reservoir[reservoirBytes]; // right-aligned: the newest byte is reservoir[511]
    std::int32_t reservoirFill;
    // Current frame header.
    std::int32_t sampleRate;
    std::int32_t sampleRateIndex;
    std::int32_t lsf;
    std::int32_t crcPresent;
    std::int32_t mode;
    std::int32_t modeExtension;
    std::int32_t channels;
    std::int32_t bitrate;
    std::int32_t frameSize;
    std::int32_t frameSizeWithSkip;
    std::int32_t overlap[2][32][18]; // Q24
    // The synthesis history: 16 rows of the 32 matrixed values of a subband time sample, each followed
    // by the same 32 in reverse order (so that the window reads both directions contiguously); the
    // newest row steps back by one, modulo 16.
    std::int16_t history[2][16][64];
    std::int32_t historyRow[2];
    std::int32_t remainder; // the low 14 bits of the last window sum
    std::uint8_t previousSf[2][22]; // MPEG-1 granule 0 long scale factors for scfsi
    std::int32_t subbands[2][2][18][32]; // scratch: a frame's subband samples by channel, granule, time
    bool wide; // the eight-lane kernels (see wideKernelsAvailable)
};

namespace {

bool readSideInfo(mp3_decoder& d, const unsigned char* bytes, int length, SideInfo& si) {
    unsigned char buffer[40 + readerPadding] = {};
    std::memcpy(buffer, bytes, static_cast<std::size_t>(length));
    BitReader br{buffer, 0};
    const int nch = d.channels;
    const int granules = d.lsf ? 1 : 2;
    if (d.lsf) {
        si.mainDataBegin = static_cast<int>(br.get(8));
        br.get(nch == 1 ? 1 : 2);
    } else {
        si.mainDataBegin = static_cast<int>(br.get(9));
        br.get(nch == 1 ? 5 : 3);
        for (int ch = 0; ch < nch; ++ch)
            for (int g = 0; g < 4; ++g)
                si.scfsi[ch][g] = static_cast<int>(br.get(1));
    }
    const auto& longStart = longWidths[d.sampleRateIndex];
    for (int gr = 0; gr < granules; ++gr) {
        for (int ch = 0; ch < nch; ++ch) {
            Granule& g = si.gr[gr][ch];
            g.part23Length = static_cast<int>(br.get(12));
            g.bigValues = std::min(static_cast<int>(br.get(9)), 288);
            g.globalGain = static_cast<int>(br.get(8));
            // Mid/side without intensity: the 1/sqrt(2) of the mid/side matrix, as half a step of gain.
            if (d.mode == 1 && d.modeExtension == 2)
                g.globalGain -= 2;
            g.scalefacCompress = static_cast<int>(br.get(d.lsf ? 9 : 4));
            const bool windowSwitching = br.get(1) != 0;
            if (windowSwitching) {
                g.blockType = static_cast<int>(br.get(2));
                g.mixed = br.get(1) != 0;
                g.tableSelect[0] = static_cast<int>(br.get(5));
                g.tableSelect[1] = static_cast<int>(br.get(5));
                g.tableSelect[2] = 0;
                for (int w = 0; w < 3; ++w)
                    g.subblockGain[w] = static_cast<int>(br.get(3));
                if (g.blockType == 0)
                    return false;
                if (g.blockType != 2)
                    g.mixed = false;
                // Region 0 holds the first three short bands (or eight long ones for MPEG-1, six or
                // four at lower rates): 36 lines, except at 8,000 Hz, where those bands are twice as
                // wide as at every other rate and encoders place the boundary at 72 and 108.
                if (g.blockType == 2)
                    g.region1Start = d.sampleRateIndex == 8 ? 72 : 36;
                else if (!d.lsf)
                    g.region1Start = 36;
                else
                    g.region1Start = d.sampleRateIndex == 8 ? 108 : 54;
                g.region2Start = granuleLines;
            } else {
                g.blockType = 0;
                g.mixed = false;
                for (int r = 0; r < 3; ++r)
                    g.tableSelect[r] = static_cast<int>(br.get(5));
                g.subblockGain[0] = g.subblockGain[1] = g.subblockGain[2] = 0;
                const int region0 = static_cast<int>(br.get(4));
                const int region1 = static_cast<int>(br.get(3));
                int sum = 0;
                const int end1 = region0 + 1;
                const int end2 = std::min(region0 + region1 + 2, 22);
                g.region1Start = g.region2Start = 0;
                for (int b = 0; b < 22; ++b) {
                    if (b == end1)
                        g.region1Start = sum;
                    if (b == end2)
                        g.region2Start = sum;
                    sum += longStart[b];
                }
                if (end1 >= 22)
                    g.region1Start = sum;
                if (end2 >= 22)
                    g.region2Start = sum;
            }
            // Lower sampling frequencies signal pre-emphasis through the compress value (not for the
            // intensity positions of the right channel).
            if (d.lsf)
                g.preflag = g.scalefacCompress >= 500 && !(ch == 1 && d.mode == 1 && (d.modeExtension & 1));
            else
                g.preflag = br.get(1) != 0;
            g.scalefacScale = static_cast<int>(br.get(1));
            g.count1Table = static_cast<int>(br.get(1));
        }
    }
    return true;
}

// Reads the scale factors of one granule and channel into sf; every path reads a bounded count of bits.
void readScaleFactors(mp3_decoder& d, BitReader& br, const SideInfo& si, int gr, int ch, ScaleFactors& sf) {
    const Granule& g = si.gr[gr][ch];
    std::memset(&sf, 0, sizeof sf);
    std::memset(sf.longMax, 7, sizeof sf.longMax);
    std::memset(sf.shortMax, 7, sizeof sf.shortMax);
    if (!d.lsf) {
        static constexpr int slen1[16] = {0, 0, 0, 0, 3, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4};
        static constexpr int slen2[16] = {0, 1, 2, 3, 0, 1, 2, 3, 1, 2, 3, 1, 2, 3, 2, 3};
        const int s1 = slen1[g.scalefacCompress], s2 = slen2[g.scalefacCompress];
        if (g.blockType == 2) {
            int firstShort = 0;
            if (g.mixed) {
                for (int b = 0; b < 8; ++b)
                    sf.longSf[b] = static_cast<std::uint8_t>(br.get(s1));
                firstShort = 3;
            }
            for (int b = firstShort; b < 12; ++b)
                for (int w = 0; w < 3; ++w)
                    sf.shortSf[b][w] = static_cast<std::uint8_t>(br.get(b < 6 ? s1 : s2));
        } else {
            static constexpr int groupStart[5] = {0, 6, 11, 16, 21};
            for (int group = 0; group < 4; ++group) {
                const int bits = group < 2 ? s1 : s2;
                const bool reuse = gr == 1 && si.scfsi[ch][group] != 0;
                for (int b = groupStart[group]; b < groupStart[group + 1]; ++b)
                    sf.longSf[b] = reuse ? d.previousSf[ch][b] : static_cast<std::uint8_t>(br.get(bits));
            }
        }
        std::memcpy(d.previousSf[ch], sf.longSf, sizeof sf.longSf);
        return;
    }
    // ISO/IEC 13818-3: scale-factor partitions by compress value, with a variant for the right channel
    // under intensity stereo.
    static constexpr std::uint8_t partitions[6][3][4] = {
        {{6, 5, 5, 5}, {9, 9, 9, 9}, {6, 9, 9, 9}},     {{6, 5, 7, 3}, {9, 9, 12, 6}, {6, 9, 12, 6}},
        {{11, 10, 0, 0}, {18, 18, 0, 0}, {15, 18, 0, 0}}, {{7, 7, 7, 0}, {12, 12, 12, 0}, {6, 15, 12, 0}},
        {{6, 6, 6, 3}, {12, 9, 9, 6}, {6, 12, 9, 6}},    {{8, 8, 5, 0}, {15, 12, 9, 0}, {6, 18, 9, 0}},
    };
    int slen[4] = {0, 0, 0, 0};
    int table = 0;
    int sfc = g.scalefacCompress;
    const bool intensityRight = ch == 1 && d.mode == 1 && (d.modeExtension & 1) != 0;
    if (!intensityRight) {
        if (sfc < 400) {
            slen[0] = (sfc >> 4) / 5;
            slen[1] = (sfc >> 4) % 5;
            slen[2] = (sfc & 15) >> 2;
            slen[3] = sfc & 3;
        } else if (sfc < 500) {
            sfc -= 400;
            slen[0] = (sfc >> 2) / 5;
            slen[1] = (sfc >> 2) % 5;
            slen[2] = sfc & 3;
            table = 1;
        } else {
            sfc -= 500;
            slen[0] = sfc / 3;
            slen[1] = sfc % 3;
            table = 2;
        }
    } else {
        sfc >>= 1;
        if (sfc < 180) {
            slen[0] = sfc / 36;
            slen[1] = (sfc % 36) / 6;
            slen[2] = (sfc % 36) % 6;
            table = 3;
        } else if (sfc < 244) {
            sfc -= 180;
            slen[0] = (sfc % 64) >> 4;
            slen[1] = (sfc % 16) >> 2;
            slen[2] = sfc % 4;
            table = 4;
        } else {
            sfc -= 244;
            slen[0] = sfc / 3;
            slen[1] = sfc % 3;
            table = 5;
        }
    }
    const int kind = g.blockType == 2 ? (g.mixed ? 2 : 1) : 0;
    // The values in reading order: long bands, or (band, window) pairs; mixed blocks begin with their
    // long bands and go on with short bands.
    std::uint8_t* slot[40];
    std::uint8_t* maxSlot[40];
    int slots = 0;
    const int mixedLong = d.sampleRateIndex == 8 ? 4 : 6;
    if (kind == 0) {
        for (int b = 0; b < 21; ++b) {
            slot[slots] = &sf.longSf[b];
            maxSlot[slots++] = &sf.longMax[b];
        }
    } else {
        if (kind == 2)
            for (int b = 0; b < mixedLong; ++b) {
                slot[slots] = &sf.longSf[b];
                maxSlot[slots++] = &sf.longMax[b];
            }
        for (int b = kind == 2 ? (d.sampleRateIndex == 8 ? 2 : 3) : 0; b < 12 && slots + 3 <= 40; ++b)
            for (int w = 0; w < 3; ++w) {
                slot[slots] = &sf.shortSf[b][w];
                maxSlot[slots++] = &sf.shortMax[b][w];
            }
    }
    int next = 0;
    for (int p = 0; p < 4; ++p) {
        const int count = partitions[table][kind][p];
        for (int i = 0; i < count; ++i) {
            const auto value = static_cast<std::uint8_t>(br.get(slen[p]));
            if (next < slots) {
                *slot[next] = value;
                *maxSlot[next] = static_cast<std::uint8_t>((1 << slen[p]) - 1);
                ++next;
            }
        }
    }
}

// Walks the lookup levels: links consume their level's bits, leaves the bits of the code's tail.
inline int lookup(const Tables& t, std::uint32_t base, int width, BitReader& br) {
    std::uint32_t e = t.pool[base + (br.peek32() >> (32 - width))];
    while (e & linkFlag) {
        br.pos += static_cast<std::uint32_t>(width);
        width = static_cast<int>((e >> 24) & 0x1F);
        e = t.pool[(e & 0xFFFFFF) + (br.peek32() >> (32 - width))];
    }
    br.pos += (e >> 8) & 0xFF;
    return static_cast<int>(e & 0xFF);
}

// Huffman-decodes the big values and count1 quadruples of a granule into is[]; returns the number of
// lines that may be non-zero.
[[gnu::always_inline]] inline int decodeHuffman(const Tables& t, BitReader& br, const Granule& g, std::uint32_t end, int* is) {
    const int bigLines = g.bigValues * 2;
    int line = 0;
    for (int region = 0; region < 3; ++region) {
        const int regionEnd =
            std::min(bigLines, region == 0 ? g.region1Start : (region == 1 ? g.region2Start : granuleLines));
        const HuffmanTable& h = t.bigValues[g.tableSelect[region]];
        if (h.width == 0) {
            for (; line < regionEnd; ++line)
                is[line] = 0;
            line = std::max(line, regionEnd);
            continue;
        }
        for (; line < regionEnd && br.pos < end; line += 2) {
            const int symbol = lookup(t, h.base, h.width, br);
            int x = symbol >> 4, y = symbol & 15;
            // Escapes and signs of both values take at most 2 × (13 + 1) bits: one look covers them.
            const std::uint32_t tail = br.peek32();
            int used = 0;
            if (x == 15 && h.linbits) {
                x += static_cast<int>(tail >> (32 - h.linbits));
                used = h.linbits;
            }
            if (x) {
                if ((tail << used) & 0x80000000u)
                    x = -x;
                ++used;
            }
            if (y == 15 && h.linbits) {
                y += static_cast<int>((tail << used) >> (32 - h.linbits));
                used += h.linbits;
            }
            if (y) {
                if ((tail << used) & 0x80000000u)
                    y = -y;
                ++used;
            }
            br.pos += static_cast<std::uint32_t>(used);
            is[line] = x;
            is[line + 1] = y;
        }
        // Codes the granule ran out of bits for stay zero.
        for (; line < regionEnd; ++line)
            is[line] = 0;
    }
    line = std::max(line, bigLines);
    int nonzero = line;
    while (line + 4 <= granuleLines && br.pos < end) {
        int quad;
        if (g.count1Table)
            quad = static_cast<int>(br.get(4)) ^ 15;
        else
            quad = lookup(t, t.quadA.base, t.quadA.width, br);
        int v[4];
        for (int i = 0; i < 4; ++i) {
            const int bit = (quad >> (3 - i)) & 1;
            v[i] = bit && br.get(1) ? -1 : bit;
        }
        // A quadruple that runs past the granule's bits was never meant: encoders pad with it.
        if (br.pos > end)
            break;
        for (int i = 0; i < 4; ++i)
            is[line + i] = v[i];
        line += 4;
        nonzero = line;
    }
    for (int i = line; i < granuleLines; ++i)
        is[i] = 0;
    return std::min(nonzero, granuleLines);
}

// sign(x) |x|^(4/3) 2^(exponent / 4) in Q24 for the lines [begin, end): the Q13 table times the Q30
// fraction 2^(r/4) is Q43, shifted by 19 − floor(exponent / 4) and clamped.
[[gnu::always_inline]] inline void requantiseBand(const Tables& t, const int* is, std::int32_t* xr, int begin, int end, int exponent) {
    const int q = exponent >> 2; // floor
    const std::int64_t fraction = t.fraction[exponent & 3];
    const int shift = 43 - 24 - q;
    if (shift >= 63) {
        for (int i = begin; i < end; ++i)
            xr[i] = 0;
        return;
    }
    // Global gains stop at 255, so the shift is never below 8; kept for the bound.
    const int right = shift < 0 ? 0 : shift;
    const int left = shift < 0 ? std::min(-shift, 30) : 0;
    for (int i = begin; i < end; ++i) {
        const int value = is[i];
        const int magnitude = value < 0 ? -value : value;
        const std::int64_t product = ((static_cast<std::int64_t>(t.pow43[magnitude]) * fraction) >> right);
        const std::int64_t scaled = left ? (product > (xrLimit >> left) ? xrLimit : product << left) : product;
        const std::int32_t clamped = scaled > xrLimit ? xrLimit : static_cast<std::int32_t>(scaled);
        xr[i] = value < 0 ? -clamped : clamped;
    }
}

// The lines of a granule in the order the Huffman codes carry them, with their scale-factor band.
struct Layout {
    int longEnd;    // lines [0, longEnd) are long bands
    int shortBand;  // first short band
    bool anyShort;
};

Layout layoutOf(const mp3_decoder& d, const Granule& g) {
    Layout l{granuleLines, 13, false};
    if (g.blockType == 2) {
        l.anyShort = true;
        if (g.mixed) {
            const int longBands = d.lsf ? (d.sampleRateIndex == 8 ? 4 : 6) : 8;
            l.longEnd = 0;
            for (int b = 0; b < longBands; ++b)
                l.longEnd += longWidths[d.sampleRateIndex][b];
            l.shortBand = d.sampleRateIndex == 8 ? 2 : 3;
        } else {
            l.longEnd = 0;
            l.shortBand = 0;
        }
    }
    return l;
}

[[gnu::always_inline]] inline void requantiseGranule(const mp3_decoder& d, const Granule& g, const ScaleFactors& sf, const int* is, int nonzero,
                       std::int32_t* xr) {
    const Tables& t = *d.tables;
    const int shiftSf = g.scalefacScale ? 2 : 1; // m = 1 or 0.5, in quarter powers
    const int gain = g.globalGain - 210;
    const Layout l = layoutOf(d, g);
    const auto& lw = longWidths[d.sampleRateIndex];
    const auto& sw = shortWidths[d.sampleRateIndex];
    int exponents[22];
    const std::uint8_t* bandSf = sf.longSf;
    const int preflag = g.preflag ? 1 : 0;
    for (int i = 0; i < 22; ++i)
        exponents[i] = gain - ((bandSf[i] + preflag * pretab[i]) << shiftSf);
    int line = 0;
    for (int b = 0; b < 22 && line < l.longEnd && line < nonzero; ++b) {
        const int exponent = exponents[b];
        const int limit = l.longEnd < nonzero ? l.longEnd : nonzero;
        const int end = line + lw[b] < limit ? line + lw[b] : limit;
        requantiseBand(t, is, xr, line, end, exponent);
        line = end;
    }
    if (l.anyShort) {
        line = l.longEnd;
        for (int b = l.shortBand; b < 13 && line < nonzero; ++b) {
            for (int w = 0; w < 3; ++w) {
                const int exponent = gain - 8 * g.subblockGain[w] - (sf.shortSf[b][w] << shiftSf);
                const int end = std::min(line + sw[b], granuleLines);
                requantiseBand(t, is, xr, line, std::min(end, std::max(line, nonzero)), exponent);
                for (int i = std::max(line, nonzero); i < end; ++i)
                    xr[i] = 0;
                line = end;
            }
        }
    }
    for (; line < granuleLines; ++line)
        xr[line] = 0;
    for (int i = std::min(nonzero, granuleLines); i < granuleLines; ++i)
        xr[i] = 0;
}

// A unit of stereo processing: one long band, or one window of one short band.
struct StereoUnit {
    int start, width;
    int band;
    int window; // −1 for a long band
};

void stereoGranule(const mp3_decoder& d, const Granule& gRight, const ScaleFactors& sfRight, std::int32_t* left,
                   std::int32_t* right, int& nonzeroLeft, int& nonzeroRight) {
    const Tables& t = *d.tables;
    const bool ms = (d.modeExtension & 2) != 0;
    const bool intensity = (d.modeExtension & 1) != 0;
    const int extent = std::max(nonzeroLeft, nonzeroRight);
    if (!intensity) {
        for (int i = 0; i < extent; ++i) {
            const std::int32_t m = left[i], s = right[i];
            left[i] = m + s;
            right[i] = m - s;
        }
        nonzeroLeft = nonzeroRight = extent;
        return;
    }
    // Units in Huffman order, so that each short band's windows are contiguous.
    StereoUnit units[22 + 39];
    int count = 0;
    const Layout l = layoutOf(d, gRight);
    const auto& lw = longWidths[d.sampleRateIndex];
    const auto& sw = shortWidths[d.sampleRateIndex];
    int line = 0;
    for (int b = 0; b < 22 && line < l.longEnd; ++b) {
        units[count++] = {line, std::min<int>(lw[b], l.longEnd - line), b, -1};
        line += lw[b];
    }
    if (l.anyShort) {
        line = l.longEnd;
        for (int b = l.shortBand; b < 13; ++b)
            for (int w = 0; w < 3; ++w) {
                units[count++] = {line, std::min<int>(sw[b], granuleLines - line), b, w};
                line += sw[b];
            }
    }
    // Intensity stereo covers the units above the last one in which the right channel is non-zero
    // (counted per window for short bands; a non-zero short window keeps the long part of a mixed block
    // clear of it).
    bool isOn[22 + 39] = {};
    bool seen[4] = {false, false, false, false}; // windows 0-2, long
    bool anyShortNonzero = false;
    for (int u = count - 1; u >= 0; --u) {
        const StereoUnit& unit = units[u];
        bool nonzero = false;
        for (int i = unit.start; i < unit.start + unit.width; ++i)
            if (right[i] != 0) {
                nonzero = true;
                break;
            }
        const int key = unit.window < 0 ? 3 : unit.window;
        if (nonzero)
            seen[key] = true;
        if (unit.window >= 0 && nonzero)
            anyShortNonzero = true;
        isOn[u] = !seen[key] && !(unit.window < 0 && anyShortNonzero);
    }
    const bool lsfIntensity = d.lsf != 0;
    const int intensityScale = gRight.scalefacCompress & 1;
    for (int u = 0; u < count; ++u) {
        const StereoUnit& unit = units[u];
        int position, illegal;
        // The last band carries no scale factor; it takes the position of the band below.
        if (unit.window < 0) {
            const int b = unit.band == 21 ? 20 : unit.band;
            position = sfRight.longSf[b];
            illegal = lsfIntensity ? sfRight.longMax[b] : 7;
        } else {
            const int b = unit.band == 12 ? 11 : unit.band;
            position = sfRight.shortSf[b][unit.window];
            illegal = lsfIntensity ? sfRight.shortMax[b][unit.window] : 7;
        }
        const int end = unit.start + unit.width;
        if (isOn[u] && position < illegal && (lsfIntensity || position < 7)) {
            const std::int32_t* k = lsfIntensity ? t.isRatio2[intensityScale][position & 31] : t.isRatio1[position];
            for (int i = unit.start; i < end; ++i) {
                const std::int64_t v = left[i];
                left[i] = static_cast<std::int32_t>((v * k[0]) >> 30);
                right[i] = static_cast<std::int32_t>((v * k[1]) >> 30);
            }
        } else if (ms) {
            for (int i = unit.start; i < end; ++i) {
                const std::int64_t m = left[i], s = right[i];
                left[i] = static_cast<std::int32_t>(((m + s) * 23170) >> 15);
                right[i] = static_cast<std::int32_t>(((m - s) * 23170) >> 15);
            }
        }
    }
    nonzeroLeft = nonzeroRight = granuleLines;
}

// Reorders short-block lines from (band, window, line) to (subband, line-in-window interleaved).
void reorderShort(const mp3_decoder& d, const Layout& l, std::int32_t* xr) {
    std::int32_t tmp[granuleLines];
    const auto& sw = shortWidths[d.sampleRateIndex];
    int src = l.longEnd;
    int bandStart = 0; // frequency line of the first short band within each window
    for (int b = 0; b < l.shortBand; ++b)
        bandStart += sw[b];
    int start = bandStart;
    for (int b = l.shortBand; b < 13; ++b) {
        for (int w = 0; w < 3; ++w)
            for (int i = 0; i < sw[b]; ++i) {
                const int dst = 3 * (start + i) + w;
                tmp[dst] = src < granuleLines ? xr[src] : 0;
                ++src;
            }
        start += sw[b];
    }
    const int first = 3 * bandStart;
    for (int i = first; i < granuleLines; ++i)
        xr[i] = tmp[i];
}

// Lanes of the kernels below: one value (the portable code), or eight of them, one per subband or time
// step, in a vector of the compiler's (the AVX-512 kernels). Both run the same integer steps, so they
// give the same values bit for bit.
using Lanes8 = std::int64_t __attribute__((vector_size(64)));

// Vector lanes pass by reference: by value they would change the calling convention with the target.
template <class T>
[[gnu::always_inline]] inline void clampLanes(T& out, const T& v, std::int64_t limit) {
    if constexpr (std::is_same_v<T, std::int64_t>) {
        out = v > limit ? limit : (v < -limit ? -limit : v);
    } else {
        const T high = T{} + limit, low = T{} - limit;
        out = v > high ? high : (v < low ? low : v);
    }
}

template <class T>
[[gnu::always_inline]] inline void imdctLongLanes(const Tables& t, const T* in, const std::int32_t* win, T* out36) {
    T w[18];
    for (int k = 0; k < 18; ++k)
        w[k] = (in[k] * t.imdctPre[k]) >> 32; // Q24 to Q22
    T a[9], b[9];
    for (int n = 0; n < 9; ++n) {
        a[n] = w[n] + w[17 - n];
        b[n] = ((w[n] - w[17 - n]) * t.imdctSplit[n]) >> 30;
    }
    // The 9-point DCT-II pairs inputs n and 8 − n: cos(k (2(8 − n) + 1) pi / 18) = (−1)^k cos(k (2n + 1) pi / 18),
    // and the middle input counts cos(k pi / 2): 0 for odd k, ±1 for even k.
    T v[18];
    T sumA[4], difA[4], sumB[4], difB[4];
    for (int n = 0; n < 4; ++n) {
        sumA[n] = a[n] + a[8 - n];
        difA[n] = a[n] - a[8 - n];
        sumB[n] = b[n] + b[8 - n];
        difB[n] = b[n] - b[8 - n];
    }
    for (int k = 0; k < 9; ++k) {
        const std::int64_t* c = t.dct9[k];
        T sa, sb;
        if (k & 1) {
            sa = difA[0] * c[0] + difA[1] * c[1] + difA[2] * c[2] + difA[3] * c[3];
            sb = difB[0] * c[0] + difB[1] * c[1] + difB[2] * c[2] + difB[3] * c[3];
        } else {
            sa = sumA[0] * c[0] + sumA[1] * c[1] + sumA[2] * c[2] + sumA[3] * c[3] + a[4] * c[4];
            sb = sumB[0] * c[0] + sumB[1] * c[1] + sumB[2] * c[2] + sumB[3] * c[3] + b[4] * c[4];
        }
        v[2 * k] = sa >> 28;
        v[2 * k + 1] = sb >> 28; // B[k]; B[k + 1] added below
    }
    for (int k = 0; k < 8; ++k)
        v[2 * k + 1] += v[2 * k + 3];
    T y[18];
    T previous = v[0] / 2;
    clampLanes(y[0], previous, 1 << 28);
    for (int n = 1; n < 18; ++n) {
        previous = v[n] - previous;
        clampLanes(y[n], previous, 1 << 28);
    }
    // Windowed, with the Q22 to Q24 step in the shift: window × sign in Q30, shifted by 28.
    for (int i = 0; i < 9; ++i) {
        out36[i] = (y[9 + i] * win[i]) >> 28;
        out36[17 - i] = (-y[9 + i] * win[17 - i]) >> 28;
        out36[18 + i] = (-y[8 - i] * win[18 + i]) >> 28;
        out36[35 - i] = (-y[8 - i] * win[35 - i]) >> 28;
    }
}

// x[i] = sum X[k] cos(pi/72 (2i + 19)(2k + 1)), i < 36, is the 18-point DCT-IV y[n] (same sum with
// 2n + 1 in place of 2i + 19) read as x[i] = y[9 + i] (i < 9), −y[26 − i] (9 <= i < 27), −y[i − 27].
// The DCT-IV comes from the DCT-II v of X[k] 2 cos((2k + 1) pi / 72): y[0] = v[0] / 2, y[n] = v[n] − y[n − 1].
void imdctLong(const Tables& t, const std::int32_t* in, int blockType, std::int32_t* out36) {
    std::int64_t lanes[18], out[36];
    for (int k = 0; k < 18; ++k)
        lanes[k] = in[k];
    imdctLongLanes(t, lanes, t.window[blockType], out);
    // Every output is a window factor below 2^30 times a value clamped to 2^28, shifted by 28.
    for (int i = 0; i < 36; ++i)
        out36[i] = static_cast<std::int32_t>(out[i]);
}

// The IMDCT of eight consecutive subbands (in + 18 sb, sb < 8) of one block type.
__attribute__((target("avx512f,avx512dq"))) void imdctLongWide(const Tables& t, const std::int32_t* in,
                                                                int blockType, std::int32_t (*out36)[36]) {
    alignas(64) std::int64_t rows[36][8];
    for (int sb = 0; sb < 8; ++sb)
        for (int k = 0; k < 18; ++k)
            rows[k][sb] = in[18 * sb + k];
    Lanes8 lanes[18], out[36];
    for (int k = 0; k < 18; ++k)
        std::memcpy(&lanes[k], rows[k], sizeof lanes[k]);
    imdctLongLanes(t, lanes, t.window[blockType], out);
    for (int i = 0; i < 36; ++i)
        std::memcpy(rows[i], &out[i], sizeof out[i]);
    for (int sb = 0; sb < 8; ++sb)
        for (int i = 0; i < 36; ++i)
            out36[sb][i] = static_cast<std::int32_t>(rows[i][sb]);
}

void imdctShort(const Tables& t, const std::int32_t* in, std::int32_t* out36) {
    std::int64_t acc[36] = {};
    for (int w = 0; w < 3; ++w) {
        std::int64_t y[6];
        for (int row = 0; row < 6; ++row) {
            std::int64_t sum = 0;
            for (int k = 0; k < 6; ++k)
                sum += static_cast<std::int64_t>(in[3 * k + w]) * t.shortCos[row][k];
            y[row] = clampTo(sum >> 28, 1 << 30);
        }
        std::int64_t x[12];
        for (int i = 0; i < 3; ++i) {
            x[i] = y[i];
            x[5 - i] = -y[i];
            x[6 + i] = y[3 + i];
            x[11 - i] = y[3 + i];
        }
        for (int i = 0; i < 12; ++i)
            acc[6 + 6 * w + i] += (x[i] * t.shortWindow[i]) >> 30;
    }
    for (int i = 0; i < 36; ++i)
        out36[i] = clampTo(acc[i], 1 << 30);
}

// Alias reduction, IMDCT, overlap-add and frequency inversion of one granule and channel; writes 18
// time samples × 32 subbands.
[[gnu::always_inline]] inline void hybridGranule(mp3_decoder& d, int ch, const Granule& g, std::int32_t* xr, int nonzero,
                   std::int32_t (*subband)[32]) {
    const Tables& t = *d.tables;
    const Layout l = layoutOf(d, g);
    if (l.anyShort)
        reorderShort(d, l, xr);
    const int longSubbands = l.anyShort ? (g.mixed ? 2 : 0) : 32;
    int limit = nonzero;
    if (l.anyShort && nonzero > l.longEnd)
        limit = granuleLines; // reordering spreads the short lines over every subband they cover
    const int aliasBoundaries = std::min(longSubbands == 32 ? 31 : (longSubbands ? 1 : 0), 31);
    for (int sb = 1; sb <= aliasBoundaries; ++sb) {
        if (18 * (sb - 1) >= limit)
            break;
        std::int32_t* lo = xr + 18 * sb - 1;
        std::int32_t* hi = xr + 18 * sb;
        for (int i = 0; i < 8; ++i) {
            const std::int64_t a = lo[-i], b = hi[i];
            lo[-i] = clampTo((a * t.aliasCs[i] - b * t.aliasCa[i]) >> 30, stageLimit);
            hi[i] = clampTo((b * t.aliasCs[i] + a * t.aliasCa[i]) >> 30, stageLimit);
        }
        limit = std::max(limit, 18 * sb + 8);
    }
    const int active = std::min(32, (limit + 17) / 18);
    const int blockType = g.blockType == 2 ? 0 : g.blockType;
    std::int32_t group[8][36]; // eight subbands' IMDCT from the wide kernel
    for (int sb = 0; sb < 32; ++sb) {
        std::int32_t* overlap = d.overlap[ch][sb];
        std::int32_t own[36];
        const std::int32_t* out = own;
        if (sb < active) {
            if (sb < longSubbands && longSubbands == 32 && d.wide) {
                // Subbands of a group above the active ones are computed and dropped.
                if ((sb & 7) == 0)
                    imdctLongWide(t, xr + 18 * sb, blockType, group);
                out = group[sb & 7];
            } else if (sb < longSubbands) {
                imdctLong(t, xr + 18 * sb, blockType, own);
            } else {
                imdctShort(t, xr + 18 * sb, own);
            }
        }
        // The frequency inversion: odd samples of odd subbands change sign (no value here is the most
        // negative int32, every stage clamps symmetrically).
        const std::int32_t oddSign = (sb & 1) ? -1 : 1;
        if (sb < active) {
            for (int i = 0; i < 18; i += 2) {
                subband[i][sb] = clampTo(static_cast<std::int64_t>(out[i]) + overlap[i], stageLimit);
                subband[i + 1][sb] = oddSign * clampTo(static_cast<std::int64_t>(out[i + 1]) + overlap[i + 1], stageLimit);
            }
            std::memcpy(overlap, out + 18, 18 * sizeof(std::int32_t));
        } else {
            for (int i = 0; i < 18; i += 2) {
                subband[i][sb] = overlap[i];
                subband[i + 1][sb] = oddSign * overlap[i + 1];
            }
            std::memset(overlap, 0, 18 * sizeof(std::int32_t));
        }
    }
}

// DCT-II of size N in place (X[j] = sum x[n] cos(j (2n + 1) pi / 2N)), by the even/odd split.
template <class T, int N, int Level>
[[gnu::always_inline]] inline void dct(const Tables& t, T* x) {
    if constexpr (N == 1) {
        (void)t;
        (void)x;
    } else {
        T a[N / 2], b[N / 2];
        for (int n = 0; n < N / 2; ++n) {
            a[n] = x[n] + x[N - 1 - n];
            b[n] = ((x[n] - x[N - 1 - n]) * t.dctScale[Level][n] + (1 << 19)) >> 20;
        }
        dct<T, N / 2, Level - 1>(t, a);
        dct<T, N / 2, Level - 1>(t, b);
        for (int k = 0; k < N / 2; ++k) {
            x[2 * k] = a[k];
            x[2 * k + 1] = k + 1 < N / 2 ? b[k] + b[k + 1] : b[k];
        }
    }
}

// Q22 to PCM units, rounded and clamped to 16 bits, as the synthesis history holds them.
template <class T>
[[gnu::always_inline]] inline void toHistoryUnits(T& v) {
    if constexpr (std::is_same_v<T, std::int64_t>) {
        v = (v + (1 << 6)) >> 7;
        v = v > 32767 ? 32767 : (v < -32768 ? -32768 : v);
    } else {
        const T high = T{} + 32767, low = T{} - 32768;
        v = (v + (1 << 6)) >> 7;
        v = v > high ? high : (v < low ? low : v);
    }
}

// The matrixing of a granule's 18 time steps of one channel: x[ts] from samples[ts] (Q24 to Q22 on
// the way in), in history units.
void matrixGranule(const Tables& t, const std::int32_t (*samples)[32], std::int16_t (*x)[32]) {
    for (int ts = 0; ts < 18; ++ts) {
        std::int64_t lanes[32];
        for (int k = 0; k < 32; ++k)
            lanes[k] = samples[ts][k] >> 2;
        dct<std::int64_t, 32, 5>(t, lanes);
        for (int k = 0; k < 32; ++k) {
            toHistoryUnits(lanes[k]);
            x[ts][k] = static_cast<std::int16_t>(lanes[k]);
        }
    }
}

// The same, eight time steps at a time; the last group's two spare lanes run on zeros.
__attribute__((target("avx512f,avx512dq"))) void matrixGranuleWide(const Tables& t, const std::int32_t (*samples)[32],
                                                                    std::int16_t (*x)[32]) {
    for (int first = 0; first < 18; first += 8) {
        const int count = std::min(8, 18 - first);
        alignas(64) std::int64_t rows[32][8] = {};
        for (int ts = 0; ts < count; ++ts)
            for (int k = 0; k < 32; ++k)
                rows[k][ts] = samples[first + ts][k] >> 2;
        Lanes8 lanes[32];
        for (int k = 0; k < 32; ++k)
            std::memcpy(&lanes[k], rows[k], sizeof lanes[k]);
        dct<Lanes8, 32, 5>(t, lanes);
        for (int k = 0; k < 32; ++k) {
            toHistoryUnits(lanes[k]);
            std::memcpy(rows[k], &lanes[k], sizeof lanes[k]);
        }
        for (int ts = 0; ts < count; ++ts)
            for (int k = 0; k < 32; ++k)
                x[first + ts][k] = static_cast<std::int16_t>(rows[k][ts]);
    }
}

inline std::int16_t toPcm16(std::int64_t v) {
    return static_cast<std::int16_t>(v > 32767 ? 32767 : (v < -32768 ? -32768 : v));
}

// Polyphase synthesis of one subband time sample of one channel: 32 output samples at stride `stride`.
// With X the 32 matrixed values of a time step (0 the newest), output j sums, over the eight pairs of
// steps (2i, 2i + 1), D[64i + j] V(2i)[j] + D[64i + 32 + j] V(2i + 1)[32 + j], and V reads X as
// V[j] = X[16 + j] (j < 16), 0 (j = 16), −X[48 − j]; V[32 + j] = −X[16 − j] (j <= 16), −X[j − 16]. So
// outputs j and 32 − j (1 <= j <= 15) read the same X(2i)[16 + j] and X(2i + 1)[16 − j]: the lanes.
// x holds the 32 matrixed values in history units. The body is compiled twice, the second time for
// AVX-512 registers (the window sums are the same integer steps either way).
[[gnu::always_inline]] inline void synthesiseBody(mp3_decoder& d, int ch, const std::int16_t* x, std::int16_t* pcm,
                                                  int stride) {
    const Tables& t = *d.tables;
    const int cur = (d.historyRow[ch] - 1) & 15;
    d.historyRow[ch] = cur;
    std::int16_t* row = d.history[ch][cur];
    for (int j = 0; j < 32; ++j) {
        row[j] = x[j];
        row[63 - j] = x[j];
    }
    // Window sums fit 32 bits: 32,768 times the largest column sum of |D| (44,736) is below 2^31.
    std::int32_t a[16] = {}, b[16] = {};
    std::int32_t s16 = 0;
    for (int i = 0; i < 8; ++i) {
        const std::int16_t* even = d.history[ch][(cur + 2 * i) & 15] + 16;     // X[16 + j]
        const std::int16_t* oddRow = d.history[ch][(cur + 2 * i + 1) & 15];
        const std::int16_t* odd = oddRow + 47;                                  // X[16 − j]
        const std::int16_t* wa = t.windowA[i];
        const std::int16_t* wb = t.windowB[i];
        const std::int16_t* wc = t.windowC[i];
        const std::int16_t* wd = t.windowD[i];
        for (int j = 0; j < 16; ++j) {
            a[j] += wa[j] * even[j] + wb[j] * odd[j];
            b[j] += wc[j] * even[j] + wd[j] * odd[j];
        }
        s16 += t.window16[i] * oddRow[0];
    }
    // The rounding remainder runs through the outputs in the order 0, 1 and 31, 2 and 30, ..., 16.
    std::int32_t rem = d.remainder;
    auto emit = [&](int j, std::int32_t sum) {
        sum += rem;
        rem = sum & 0x3FFF;
        pcm[j * stride] = toPcm16(sum >> 14);
    };
    emit(0, a[0]);
    for (int j = 1; j < 16; ++j) {
        emit(j, a[j]);
        emit(32 - j, b[j]);
    }
    emit(16, s16);
    d.remainder = rem;
}

void synthesise(mp3_decoder& d, int ch, const std::int16_t* x, std::int16_t* pcm, int stride) {
    synthesiseBody(d, ch, x, pcm, stride);
}

__attribute__((target("avx512f,avx512dq,avx512bw"))) void synthesiseWide(mp3_decoder& d, int ch, const std::int16_t* x,
                                                                          std::int16_t* pcm, int stride) {
    synthesiseBody(d, ch, x, pcm, stride);
}

// Decodes the audio of the frame at `frame` (header already read into d); returns PCM bytes, or −1.
// Compiled twice with the stages it draws in, the second time for AVX-512 registers: the same integer
// steps, so the same samples.
[[gnu::always_inline]] inline int decodeFrameBody(mp3_decoder& d, const unsigned char* frame, std::int16_t* pcm) {
    const int headerBytes = 4 + (d.crcPresent ? 2 : 0);
    const int sideBytes = d.lsf ? (d.channels == 1 ? 9 : 17) : (d.channels == 1 ? 17 : 32);
    const int mainOffset = headerBytes + sideBytes;
    SideInfo si{};
    bool decodable = mainOffset <= d.frameSize && readSideInfo(d, frame + headerBytes, sideBytes, si);
    const int frameMain = std::max(0, d.frameSize - mainOffset);

    // Main data: main_data_begin bytes of the reservoir (as the reservoir buffer holds them, whether or
    // not earlier frames filled them), then this frame's bytes after the side information.
    unsigned char buffer[reservoirBytes + maxFrameBytes + readerPadding];
    const int mdb = decodable ? si.mainDataBegin : 0;
    std::memcpy(buffer, d.reservoir + reservoirBytes - mdb, static_cast<std::size_t>(mdb));
    std::memcpy(buffer + mdb, frame + std::min(mainOffset, d.frameSize), static_cast<std::size_t>(frameMain));
    const int total = mdb + frameMain;
    std::memset(buffer + total, 0, readerPadding);

    int result = -1;
    if (decodable) {
        const int granules = d.lsf ? 1 : 2;
        const auto totalBits = static_cast<std::uint32_t>(total) * 8;
        std::uint32_t pos = 0;
        auto& subbands = d.subbands;
        for (int gr = 0; gr < granules; ++gr) {
            std::int32_t xr[2][granuleLines];
            int nonzero[2] = {0, 0};
            ScaleFactors sf[2] = {};
            for (int ch = 0; ch < d.channels; ++ch) {
                const Granule& g = si.gr[gr][ch];
                const std::uint32_t start = std::min(pos, totalBits);
                const std::uint32_t end = std::min(pos + static_cast<std::uint32_t>(g.part23Length), totalBits);
                pos += static_cast<std::uint32_t>(g.part23Length);
                BitReader br{buffer, start};
                readScaleFactors(d, br, si, gr, ch, sf[ch]);
                int is[granuleLines];
                if (br.pos < end) {
                    nonzero[ch] = decodeHuffman(*d.tables, br, g, end, is);
                } else {
                    nonzero[ch] = 0;
                }
                requantiseGranule(d, g, sf[ch], is, nonzero[ch], xr[ch]);
            }
            if (d.channels == 2 && d.mode == 1 && d.modeExtension != 0)
                stereoGranule(d, si.gr[gr][1], sf[1], xr[0], xr[1], nonzero[0], nonzero[1]);
            for (int ch = 0; ch < d.channels; ++ch)
                hybridGranule(d, ch, si.gr[gr][ch], xr[ch], nonzero[ch], subbands[ch][gr]);
        }
        // Channel 0 over the whole frame, then channel 1: the rounding remainder runs on in that order.
        for (int ch = 0; ch < d.channels; ++ch)
            for (int gr = 0; gr < granules; ++gr) {
                std::int16_t matrixed[18][32];
                if (d.wide) {
                    matrixGranuleWide(*d.tables, subbands[ch][gr], matrixed);
                    for (int ts = 0; ts < 18; ++ts)
                        synthesiseWide(d, ch, matrixed[ts], pcm + (gr * 18 + ts) * 32 * d.channels + ch, d.channels);
                } else {
                    matrixGranule(*d.tables, subbands[ch][gr], matrixed);
                    for (int ts = 0; ts < 18; ++ts)
                        synthesise(d, ch, matrixed[ts], pcm + (gr * 18 + ts) * 32 * d.channels + ch, d.channels);
                }
            }
        result = granules * granuleLines * d.channels * 2;
    }

    // The reservoir keeps the newest main-data bytes, this frame's last, whether or not its audio
    // decoded: later frames may point back into them.
    const int tail = std::min(frameMain, reservoirBytes);
    std::memmove(d.reservoir, d.reservoir + tail, static_cast<std::size_t>(reservoirBytes - tail));
    std::memcpy(d.reservoir + reservoirBytes - tail, frame + d.frameSize - tail, static_cast<std::size_t>(tail));
    d.reservoirFill = std::min(reservoirBytes, d.reservoirFill + frameMain);
    return result;
}

int decodeFrame(mp3_decoder& d, const unsigned char* frame, std::int16_t* pcm) {
    return decodeFrameBody(d, frame, pcm);
}

__attribute__((target("avx512f,avx512dq,avx512bw"))) int decodeFrameWide(mp3_decoder& d, const unsigned char* frame,
                                                                          std::int16_t* pcm) {
    return decodeFrameBody(d, frame, pcm);
}

} // namespace

mp3_decoder* mp3_decoder_create() noexcept {
    const Tables* shared = nullptr;
    try {
        shared = &tables();
    } catch (...) {
        return nullptr;
    }
    auto* d = static_cast<mp3_decoder*>(std::calloc(1, sizeof(mp3_decoder)));
    if (d) {
        d->tables = shared;
        d->wide = hidden::mp3WideKernelsAvailable();
    }
    return d;
}

namespace hidden {

bool mp3WideKernelsAvailable() noexcept {
    static const bool available = krel::cpu::supports(krel::cpu::avx512dq_bw_requirement);
    return available;
}

void mp3_decoder_use_wide_kernels(mp3_decoder* decoder, bool on) noexcept {
    if (decoder)
        decoder->wide = on && mp3WideKernelsAvailable();
}

} // namespace hidden

std::int32_t mp3_decoder_decode(mp3_decoder* d, const unsigned char* data, std::int32_t length, std::int16_t* pcm,
                                mp3_frame_info* info) noexcept {
    if (!d || !data || length < 4)
        return 0;
    std::int32_t skipped = 0;
    std::uint32_t h = 0;
    for (;; ++skipped) {
        if (length - skipped < 4)
            return 0;
        const unsigned char* p = data + skipped;
        h = (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
            (static_cast<std::uint32_t>(p[2]) << 8) | p[3];
        if ((h & 0xFFE00000u) == 0xFFE00000u && ((h >> 17) & 3) == 1 && ((h >> 12) & 15) != 15 &&
            ((h >> 10) & 3) != 3)
            break;
    }
    const bool bit20 = (h >> 20) & 1;
    const bool bit19 = (h >> 19) & 1;
    const int shift = !bit20 ? 2 : (bit19 ? 0 : 1);
    const int rateIndex = static_cast<int>((h >> 10) & 3);
    d->lsf = shift != 0;
    d->sampleRate = baseRates[rateIndex] >> shift;
    d->sampleRateIndex = rateIndex + 3 * shift;
    d->crcPresent = ((h >> 16) & 1) == 0;
    d->mode = static_cast<std::int32_t>((h >> 6) & 3);
    d->modeExtension = static_cast<std::int32_t>((h >> 4) & 3);
    d->channels = d->mode == 3 ? 1 : 2;
    const int bitrateIndex = static_cast<int>((h >> 12) & 15);
    if (bitrateIndex == 0) {
        d->frameSize = -1;
        return 0;
    }
    const int kbps = bitrates[d->lsf ? 1 : 0][bitrateIndex];
    d->bitrate = kbps * 1000;
    d->frameSize = kbps * 144000 / (d->sampleRate * (d->lsf ? 2 : 1)) + static_cast<int>((h >> 9) & 1);
    d->frameSizeWithSkip = d->frameSize + skipped;
    if (d->frameSize <= 0 || d->frameSize > length - skipped)
        return 0;

    std::int16_t scratch[mp3_max_samples_per_frame];
    const int pcmBytes = d->wide ? decodeFrameWide(*d, data + skipped, pcm ? pcm : scratch)
                                 : decodeFrame(*d, data + skipped, pcm ? pcm : scratch);
    if (info) {
        info->sampleRate = d->sampleRate;
        info->channels = d->channels;
        info->pcmBytes = pcmBytes;
        info->frameSize = d->frameSize;
        info->bitrate = d->bitrate;
    }
    return d->frameSize + skipped;
}

} // namespace Rurezizer
