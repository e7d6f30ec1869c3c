#pragma once

// Processor-feature probe. Every accelerated primitive of the library (AES-NI, carry-less GHASH, the
// AVX2 form of Keccak, the vector byte XOR) asks here once, when the object that uses it is built, and
// falls back to portable code that gives the same bytes.

#include <cstdint>
#include <initializer_list>

namespace krel::cpu {

// Bit i stands for entry i of the feature table (word i / 64, bit i % 64). Serves both as the detected
// set and as a requirement.
struct feature_set {
    std::uint64_t words[4] = {0, 0, 0, 0};

    constexpr feature_set() = default;
    constexpr feature_set(std::initializer_list<int> indexes) {
        for (int i : indexes)
            set(i);
    }
    constexpr void set(int index) { words[index / 64] |= std::uint64_t{1} << (index % 64); }
    constexpr void clear(int index) { words[index / 64] &= ~(std::uint64_t{1} << (index % 64)); }
    constexpr bool has(int index) const { return (words[index / 64] >> (index % 64)) & 1; }
    constexpr bool empty() const { return (words[0] | words[1] | words[2] | words[3]) == 0; }
    friend constexpr bool operator==(const feature_set&, const feature_set&) = default;
};

// Indexes into the feature table for the features the library asks about.
namespace feature {
inline constexpr int sse2 = 24;      // leaf 1 EDX bit 26
inline constexpr int pclmulqdq = 31; // leaf 1 ECX bit 1
inline constexpr int ssse3 = 39;     // leaf 1 ECX bit 9
inline constexpr int fma = 42;       // leaf 1 ECX bit 12
inline constexpr int sse41 = 48;     // leaf 1 ECX bit 19
inline constexpr int aes = 54;       // leaf 1 ECX bit 25
inline constexpr int xsave = 55;     // leaf 1 ECX bit 26
inline constexpr int osxsave = 56;   // leaf 1 ECX bit 27
inline constexpr int avx = 57;       // leaf 1 ECX bit 28
inline constexpr int f16c = 58;      // leaf 1 ECX bit 29
inline constexpr int avx2 = 66;      // leaf 7/0 EBX bit 5
inline constexpr int bmi2 = 69;      // leaf 7/0 EBX bit 8
inline constexpr int avx512f = 77;   // leaf 7/0 EBX bit 16
inline constexpr int avx512dq = 78;  // leaf 7/0 EBX bit 17
inline constexpr int adx = 80;       // leaf 7/0 EBX bit 19
inline constexpr int sha = 90;       // leaf 7/0 EBX bit 29
inline constexpr int avx512bw = 91;  // leaf 7/0 EBX bit 30
inline constexpr int avx512vl = 92;  // leaf 7/0 EBX bit 31
inline constexpr int vaes = 102;     // leaf 7/0 ECX bit 9
inline constexpr int vpclmulqdq = 103; // leaf 7/0 ECX bit 10
} // namespace feature

// Requirement sets in use.
inline constexpr feature_set aes_ni_requirement{feature::sse2, feature::aes};
inline constexpr feature_set pclmul_requirement{feature::sse2, feature::pclmulqdq, feature::ssse3};
inline constexpr feature_set xor_requirement{feature::sse2};
inline constexpr feature_set avx2_requirement{feature::xsave, feature::osxsave, feature::avx, feature::avx2};
// The SHA extensions for SHA-1 and SHA-256; their data shuffles need SSSE3 and SSE4.1.
inline constexpr feature_set sha_ni_requirement{feature::sse2, feature::ssse3, feature::sse41, feature::sha};
// AES-NI and carry-less multiplication together: the one-pass GCM body.
inline constexpr feature_set aes_clmul_requirement{feature::sse2, feature::ssse3, feature::aes,
                                                   feature::pclmulqdq};
// The flag-free multiply and the two independent carry chains of the wide-integer products.
inline constexpr feature_set mulx_adx_requirement{feature::bmi2, feature::adx};
// AES rounds and carry-less products on whole 256-bit registers.
inline constexpr feature_set vaes_avx2_requirement{
    feature::sse2,    feature::ssse3, feature::aes,  feature::pclmulqdq, feature::xsave,
    feature::osxsave, feature::avx,   feature::avx2, feature::vaes,      feature::vpclmulqdq};

// 64-bit lane products and arithmetic shifts, and 16-bit lanes, on whole 512-bit registers.
inline constexpr feature_set avx512dq_bw_requirement{feature::xsave,    feature::osxsave, feature::avx512f,
                                                     feature::avx512dq, feature::avx512bw};

inline constexpr int feature_count = 198;

// The features of this processor that the operating system lets us use, detected once per process
// (thread-safe). Vector features whose register state the operating system has not enabled in XCR0
// (AVX and everything built on the YMM registers; AVX-512 and the ZMM/opmask state) are reported
// absent even when CPUID lists them, since using them would fault.
const feature_set& detected_features();

// True when every feature of the requirement is present; true at once, without probing, for an empty
// requirement. Any thread.
bool supports(const feature_set& requirement);

// Runs the processor identification instruction with the leaf and sub-leaf and gives its four
// registers. All zero on processors without the instruction.
void identify(std::uint32_t leaf, std::uint32_t subleaf, std::uint32_t& eax, std::uint32_t& ebx,
              std::uint32_t& ecx, std::uint32_t& edx) noexcept;

namespace hidden {

struct cpuid_result {
    std::uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
};

// The processor as detection sees it; tests substitute a fake one.
struct processor {
    virtual ~processor() = default;
    virtual cpuid_result cpuid(std::uint32_t leaf, std::uint32_t subleaf) = 0;
    // XCR0; only called when CPUID reports OSXSAVE.
    virtual std::uint64_t xgetbv0() = 0;
};

// Builds a feature set from the given processor: the table walk, then the XCR0 check.
feature_set detect(processor& p);

// Masks the detected set (AND) for the whole process until the restriction is destroyed; tests use
// it to force the portable code paths. Objects pick their variant at construction, so the mask only
// affects objects built while it is in place. Restrictions nest; not for use while other threads
// build crypto objects.
class scoped_restriction {
public:
    explicit scoped_restriction(const feature_set& allowed);
    ~scoped_restriction();
    scoped_restriction(const scoped_restriction&) = delete;
    scoped_restriction& operator=(const scoped_restriction&) = delete;

private:
    feature_set _previous;
    bool _was_active;
};

} // namespace hidden
} // namespace krel::cpu
