/*
 * Works out which processor features may be used and answers requirement queries against that set.
 * A compile-time table maps each feature index to a CPUID leaf, sub-leaf, register and bit;
 * detection walks it, then drops vector features whose register state the operating system has not
 * enabled. The real processor is probed on the first query that needs it and the result is kept
 * for the life of the process. A restriction is applied to a copy at query time, so it never
 * alters the stored set. Table order matters, because indexes are positions in it.
 */
#include "krel_cpu_features.h"

#include <atomic>
#include <cpuid.h>

namespace krel::cpu {
namespace {

// Where one feature is reported. Its index is not stored, being the entry's position in the
// expanded table.
struct table_entry {
    std::uint32_t leaf;
    std::uint32_t subleaf;
    std::uint8_t reg; // 0 EAX, 1 EBX, 2 ECX, 3 EDX
    std::uint8_t bit;
};

// Both bit bounds are inclusive. Inserting, widening or reordering a run shifts the index of every
// later entry, and with it the named constants and the plain numbers in the lists below.
struct table_run {
    std::uint32_t leaf, subleaf;
    std::uint8_t reg;
    std::uint8_t first_bit, last_bit;
};

// The table in runs of consecutive bits; the index of an entry is its position in the expanded table.
constexpr table_run table_runs[] = {
    {1, 0, 3, 0, 9},           {1, 0, 3, 11, 19},         {1, 0, 3, 21, 31},         // 0-29
    {1, 0, 2, 0, 15},          {1, 0, 2, 17, 31},                                    // 30-60
    {7, 0, 1, 0, 31},                                                                // 61-92
    {7, 0, 2, 0, 14},          {7, 0, 2, 16, 16},         {7, 0, 2, 22, 30},         // 93-117
    {7, 0, 3, 0, 24},                                                                // 118-142
    {13, 1, 0, 0, 4},                                                                // 143-147
    {0x80000001, 0, 3, 11, 11}, {0x80000001, 0, 3, 20, 20}, {0x80000001, 0, 3, 22, 27},
    {0x80000001, 0, 3, 29, 31},                                                      // 148-158
    {0x80000001, 0, 2, 0, 13}, {0x80000001, 0, 2, 15, 17}, {0x80000001, 0, 2, 19, 19},
    {0x80000001, 0, 2, 21, 24}, {0x80000001, 0, 2, 26, 30},                          // 159-185
    {0x80000007, 0, 3, 8, 8},                                                        // 186
    {0x80000008, 0, 1, 0, 2},  {0x80000008, 0, 1, 4, 4},  {0x80000008, 0, 1, 9, 9},  // 187-191
    {0x8000001F, 0, 0, 0, 5},                                                        // 192-197
};

// Expands the runs in order. For example, leaf 1 EDX gives bits 0-9 indexes 0-9, bits 11-19
// indexes 10-18 and bits 21-31 indexes 19-29, so bit 26 lands on 19 + 5 = 24, the value of
// feature::sse2.
struct feature_table {
    table_entry entries[feature_count]{};
    constexpr feature_table() {
        int n = 0;
        for (const auto& run : table_runs)
            for (int b = run.first_bit; b <= run.last_bit; ++b)
                entries[n++] = {run.leaf, run.subleaf, run.reg, static_cast<std::uint8_t>(b)};
    }
};

constexpr feature_table table;

// Too many entries would already stop the constant evaluation of the constructor, but too few
// would compile and leave zeroed entries at the end, naming leaf 0, EAX, bit 0. This count catches
// that.
consteval bool table_is_complete() {
    int n = 0;
    for (const auto& run : table_runs)
        n += run.last_bit - run.first_bit + 1;
    return n == feature_count;
}
static_assert(table_is_complete());
// These checks pin the named indexes to their documented bits, so a table edit that shifts them
// fails to compile instead of testing the wrong feature at run time.
static_assert(table.entries[feature::sse2].leaf == 1 && table.entries[feature::sse2].bit == 26 &&
              table.entries[feature::sse2].reg == 3);
static_assert(table.entries[feature::aes].bit == 25 && table.entries[feature::aes].reg == 2);
static_assert(table.entries[feature::avx].bit == 28 && table.entries[feature::osxsave].bit == 27);
static_assert(table.entries[feature::avx2].leaf == 7 && table.entries[feature::avx2].bit == 5);
static_assert(table.entries[feature::pclmulqdq].bit == 1 && table.entries[feature::ssse3].bit == 9);
static_assert(table.entries[feature::avx512f].bit == 16 && table.entries[feature::fma].bit == 12);
static_assert(table.entries[feature::avx512dq].leaf == 7 && table.entries[feature::avx512dq].bit == 17);
static_assert(table.entries[feature::sse41].leaf == 1 && table.entries[feature::sse41].reg == 2 &&
              table.entries[feature::sse41].bit == 19);
static_assert(table.entries[feature::sha].leaf == 7 && table.entries[feature::sha].reg == 1 &&
              table.entries[feature::sha].bit == 29);
static_assert(table.entries[feature::bmi2].leaf == 7 && table.entries[feature::bmi2].reg == 1 &&
              table.entries[feature::bmi2].bit == 8 && table.entries[feature::adx].bit == 19);
static_assert(table.entries[feature::avx512bw].bit == 30 && table.entries[feature::avx512vl].bit == 31);
static_assert(table.entries[feature::vaes].leaf == 7 && table.entries[feature::vaes].reg == 2 &&
              table.entries[feature::vaes].bit == 9 && table.entries[feature::vpclmulqdq].bit == 10);

// The seven leaves the table reads, cached while the set is being built.
constexpr struct {
    // The position here is the slot number in cpuid_cache. Leaves must be distinct, since
    // detection finds the slot by leaf and then compares the sub-leaf; a table run with a leaf or
    // sub-leaf not listed here would be skipped as absent.
    std::uint32_t leaf, subleaf;
} cached_leaves[7] = {{1, 0}, {7, 0}, {13, 1}, {0x80000001, 0}, {0x80000007, 0}, {0x80000008, 0}, {0x8000001F, 0}};

// Lives for one detection pass. It lets the entries sharing a leaf reuse one CPUID call, which is
// slow and traps to the hypervisor in many virtual machines.
struct cpuid_cache {
    std::uint32_t highest_basic = 0;
    std::uint32_t highest_extended = 0;
    bool queried[7] = {};
    hidden::cpuid_result regs[7];
};

std::uint32_t register_of(const hidden::cpuid_result& r, int reg) {
    switch (reg) {
    case 0: return r.eax;
    case 1: return r.ebx;
    case 2: return r.ecx;
    default: return r.edx;
    }
}

// Features that execute on the YMM registers (or need AVX's VEX encoding): usable only when the
// operating system saves and restores the SSE and AVX state (XCR0 bits 1 and 2).
constexpr int ymm_features[] = {
    feature::fma, feature::avx, feature::f16c, feature::avx2,
    102, 103,           // VAES, VPCLMULQDQ (leaf 7 ECX bits 9, 10)
    170, 174,           // XOP, FMA4 (leaf 0x80000001 ECX bits 11, 16)
};
// AVX-512 features also need the opmask and ZMM state (XCR0 bits 5, 6 and 7).
constexpr int zmm_features[] = {
    77, 78, 82, 87, 88, 89, 91, 92,     // leaf 7 EBX: F, DQ, IFMA, PF, ER, CD, BW, VL
    94, 99, 104, 105, 107,              // leaf 7 ECX: VBMI, VBMI2, VNNI, BITALG, VPOPCNTDQ
    120, 121, 126,                      // leaf 7 EDX: 4VNNIW, 4FMAPS, VP2INTERSECT
};

// Runs the instructions on the processor of the calling thread.
class real_processor final : public hidden::processor {
public:
    hidden::cpuid_result cpuid(std::uint32_t leaf, std::uint32_t subleaf) override {
        hidden::cpuid_result r;
        __cpuid_count(leaf, subleaf, r.eax, r.ebx, r.ecx, r.edx);
        return r;
    }
    std::uint64_t xgetbv0() override {
        std::uint32_t lo, hi;
        // ECX = 0 selects XCR0, and the result comes back split across EDX:EAX. The instruction
        // raises #UD unless the operating system has set OSXSAVE, so callers test that bit first.
        __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
        return (std::uint64_t{hi} << 32) | lo;
    }
};

// Test-only mask over the detected set (see scoped_restriction).
feature_set restriction_mask;
// Stored with release after the mask is written and loaded with acquire before it is read, so a
// thread that sees a newly set flag also sees the mask written before it.
std::atomic<bool> restriction_active{false};

feature_set restricted(const feature_set& detected) {
    if (!restriction_active.load(std::memory_order_acquire))
        return detected;
    feature_set r;
    for (int i = 0; i < 4; ++i)
        r.words[i] = detected.words[i] & restriction_mask.words[i];
    return r;
}

} // namespace

namespace hidden {

// Depends only on the given processor and ignores any restriction, so a fake one yields a
// repeatable set.
feature_set detect(processor& p) {
    feature_set set;
    cpuid_cache cache;
    // Basic and extended leaves have separate upper limits, reported in EAX of leaf 0 and leaf
    // 0x80000000.
    cache.highest_basic = p.cpuid(0, 0).eax;
    cache.highest_extended = p.cpuid(0x80000000, 0).eax;

    for (int i = 0; i < feature_count; ++i) {
        const table_entry& e = table.entries[i];
        const bool extended = e.leaf >= 0x80000000;
        // Some processors answer a leaf above the limit with data of another leaf, whose bits
        // would then pass for features.
        if (e.leaf > (extended ? cache.highest_extended : cache.highest_basic))
            continue;
        int slot = -1;
        for (int s = 0; s < 7; ++s)
            if (cached_leaves[s].leaf == e.leaf)
                slot = s;
        if (slot < 0 || cached_leaves[slot].subleaf != e.subleaf)
            continue;
        if (!cache.queried[slot]) {
            cache.regs[slot] = p.cpuid(e.leaf, e.subleaf);
            cache.queried[slot] = true;
        }
        if ((register_of(cache.regs[slot], e.reg) >> e.bit) & 1)
            set.set(i);
    }

    // CPUID tells what the processor can do, not what the kernel has enabled: with the YMM state off
    // in XCR0 an AVX instruction raises #UD. OSXSAVE alone only says XGETBV may be executed.
    std::uint64_t xcr0 = set.has(feature::osxsave) ? p.xgetbv0() : 0;
    if ((xcr0 & 0x6) != 0x6)
        for (int f : ymm_features)
            set.clear(f);
    // 0xE6 includes the 0x6 tested above, so AVX-512 also needs the YMM state. With XCR0 = 0x7 the
    // first test passes and 0x7 & 0xE6 = 0x6 fails this one: AVX2 stays and AVX-512 goes.
    if ((xcr0 & 0xE6) != 0xE6)
        for (int f : zmm_features)
            set.clear(f);
    return set;
}

scoped_restriction::scoped_restriction(const feature_set& allowed)
    : _was_active(restriction_active.load(std::memory_order_acquire)) {
    // An outer restriction is saved and narrowed, so a nested one can remove features but not
    // bring any back. With none active, the starting mask is all ones and the AND below yields
    // exactly the allowed set.
    if (_was_active) {
        _previous = restriction_mask;
    } else {
        for (auto& w : _previous.words)
            w = ~std::uint64_t{0};
    }
    for (int i = 0; i < 4; ++i)
        restriction_mask.words[i] = _previous.words[i] & allowed.words[i];
    restriction_active.store(true, std::memory_order_release);
}

scoped_restriction::~scoped_restriction() {
    // Puts back what the constructor saved, so nested restrictions must be destroyed in reverse
    // order of creation.
    restriction_mask = _previous;
    restriction_active.store(_was_active, std::memory_order_release);
}

} // namespace hidden

const feature_set& detected_features() {
    // The static's initialiser runs once even when several threads arrive together; the others
    // wait for it.
    static const feature_set set = [] {
        real_processor p;
        return hidden::detect(p);
    }();
    return set;
}

bool supports(const feature_set& requirement) {
    if (requirement.empty())
        return true;
    // The restriction is looked up on each call, so the answer can change while one is in place
    // although detection does not run again.
    const feature_set available = restricted(detected_features());
    for (int i = 0; i < 4; ++i)
        if ((requirement.words[i] & available.words[i]) != requirement.words[i])
            return false;
    return true;
}

} // namespace krel::cpu

namespace krel::cpu {

void identify(std::uint32_t leaf, std::uint32_t subleaf, std::uint32_t& eax, std::uint32_t& ebx,
              std::uint32_t& ecx, std::uint32_t& edx) noexcept {
#if defined(__x86_64__) || defined(__i386__)
    unsigned a = 0, b = 0, c = 0, d = 0;
    // No check against the highest supported leaf is made here; callers that need one must query
    // leaf 0 or 0x80000000 first.
    __cpuid_count(leaf, subleaf, a, b, c, d);
    eax = a;
    ebx = b;
    ecx = c;
    edx = d;
#else
    eax = ebx = ecx = edx = 0;
#endif
}

} // namespace krel::cpu
