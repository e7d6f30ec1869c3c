#pragma once

// The Keccak-f[1600] sponge and the fixed-output SHA-3 functions (FIPS 202), each in two forms that
// give identical bytes: an x86 form that moves blocks between buffer and state with AVX vector moves,
// and a portable form in 64-bit scalar code. The runtime selector picks one per object.

#include "krel_crypto_bytes.h"
#include "krel_hash_interface.h"

#include <cstddef>
#include <cstdint>
#include <variant>

namespace krel::hash::detail {

// State byte i is byte i % 8 (least significant first) of lane i / 8.
struct keccak_sponge {
    std::uint64_t lanes[25];
    unsigned char buffer[168]; // the largest rate (SHAKE128)
    std::int32_t rate;
    std::int32_t absorb_position;
    std::int32_t squeeze_position;
    std::uint8_t pad_byte; // 0x06 for SHA-3, 0x1F for SHAKE
    bool squeezing;

    void init(int rate_bytes, std::uint8_t pad) {
        hidden::bytes::wipe_object(lanes);
        hidden::bytes::wipe_object(buffer);
        rate = rate_bytes;
        pad_byte = pad;
        absorb_position = 0;
        squeeze_position = 0;
        squeezing = false;
    }
};

void keccak_permute(std::uint64_t lanes[25]);

// The portable form.
struct keccak_optimized_form {
    static void absorb(keccak_sponge& s, const unsigned char* data, std::size_t n);
    static void squeeze(keccak_sponge& s, unsigned char* out, std::size_t n);
};

// The AVX form: only to be used when cpu::supports(cpu::avx2_requirement).
struct keccak_x86_form {
    static void absorb(keccak_sponge& s, const unsigned char* data, std::size_t n);
    static void squeeze(keccak_sponge& s, unsigned char* out, std::size_t n);
};

// A fixed-output SHA-3 function over one form. A plain value; copying forks the running digest.
// Destruction wipes the whole sponge.
template <int Rate, int DigestSize, class Form>
class sha3_computer : public byte_range_interface<sha3_computer<Rate, DigestSize, Form>> {
public:
    using byte_range_interface<sha3_computer>::finish;
    using byte_range_interface<sha3_computer>::update;
    static constexpr int digest_size = DigestSize;
    static constexpr int block_size = Rate;

    sha3_computer() { reset(); }
    sha3_computer(const sha3_computer&) = default;
    sha3_computer& operator=(const sha3_computer&) = default;
    ~sha3_computer() { hidden::bytes::wipe_object(_sponge); }

    sha3_computer& update(const unsigned char* data, std::size_t size) {
        Form::absorb(_sponge, data, size);
        return *this;
    }
    // Writes digest_size bytes to out and starts a new message.
    void finish(unsigned char* out) {
        Form::squeeze(_sponge, out, DigestSize);
        reset();
    }
    void reset() { _sponge.init(Rate, 0x06); }

private:
    keccak_sponge _sponge;
};

// Chooses the X86 form when the processor and the operating system allow AVX2 (asked once per object,
// at construction), the OPTIMIZED form otherwise. Copies keep the form of their source.
template <class X86, class OPTIMIZED>
class fixed_output_computer_runtime_selector
    : public byte_range_interface<fixed_output_computer_runtime_selector<X86, OPTIMIZED>> {
public:
    using byte_range_interface<fixed_output_computer_runtime_selector>::finish;
    using byte_range_interface<fixed_output_computer_runtime_selector>::update;
    static constexpr int digest_size = X86::digest_size;
    static constexpr int block_size = X86::block_size;
    static_assert(OPTIMIZED::digest_size == digest_size && OPTIMIZED::block_size == block_size);

    fixed_output_computer_runtime_selector() {
        if (uses_x86_form())
            _active.template emplace<X86>();
        else
            _active.template emplace<OPTIMIZED>();
    }

    fixed_output_computer_runtime_selector& update(const unsigned char* data, std::size_t size) {
        std::visit([&](auto& c) { c.update(data, size); }, _active);
        return *this;
    }
    void finish(unsigned char* out) {
        std::visit([&](auto& c) { c.finish(out); }, _active);
    }
    void reset() {
        std::visit([](auto& c) { c.reset(); }, _active);
    }
    // True when this object runs the vector form.
    bool is_x86() const { return _active.index() == 1; }

    static bool uses_x86_form();

private:
    struct none {
        void update(const unsigned char*, std::size_t) {}
        void finish(unsigned char* out) {
            for (int i = 0; i < digest_size; ++i)
                out[i] = 0;
        }
        void reset() {}
    };
    std::variant<none, X86, OPTIMIZED> _active;
};

bool keccak_x86_form_supported();

template <class X86, class OPTIMIZED>
bool fixed_output_computer_runtime_selector<X86, OPTIMIZED>::uses_x86_form() {
    return keccak_x86_form_supported();
}

} // namespace krel::hash::detail

namespace krel::hash {
namespace sha3_224_x86 {
using computer = detail::sha3_computer<144, 28, detail::keccak_x86_form>;
}
namespace sha3_224_optimized {
using computer = detail::sha3_computer<144, 28, detail::keccak_optimized_form>;
}
namespace sha3_256_x86 {
using computer = detail::sha3_computer<136, 32, detail::keccak_x86_form>;
}
namespace sha3_256_optimized {
using computer = detail::sha3_computer<136, 32, detail::keccak_optimized_form>;
}
namespace sha3_384_x86 {
using computer = detail::sha3_computer<104, 48, detail::keccak_x86_form>;
}
namespace sha3_384_optimized {
using computer = detail::sha3_computer<104, 48, detail::keccak_optimized_form>;
}
namespace sha3_512_x86 {
using computer = detail::sha3_computer<72, 64, detail::keccak_x86_form>;
}
namespace sha3_512_optimized {
using computer = detail::sha3_computer<72, 64, detail::keccak_optimized_form>;
}

// The SHA-3 computers most callers want: the form chosen per object.
namespace sha3_224 {
using computer = detail::fixed_output_computer_runtime_selector<sha3_224_x86::computer, sha3_224_optimized::computer>;
}
namespace sha3_256 {
using computer = detail::fixed_output_computer_runtime_selector<sha3_256_x86::computer, sha3_256_optimized::computer>;
}
namespace sha3_384 {
using computer = detail::fixed_output_computer_runtime_selector<sha3_384_x86::computer, sha3_384_optimized::computer>;
}
namespace sha3_512 {
using computer = detail::fixed_output_computer_runtime_selector<sha3_512_x86::computer, sha3_512_optimized::computer>;
}
} // namespace krel::hash
