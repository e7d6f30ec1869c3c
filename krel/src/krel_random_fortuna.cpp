#include "krel_random_fortuna.h"

#include "krel_system_random.h"
#include "krel_time.h"
#include "krel_crypto_bytes.h"
#include "krel_aes.h"
#include "krel_block_cipher_selector.h"
#include "krel_exception.h"

#include <algorithm>
#include <cmath>

namespace krel::random {
namespace fortuna {
namespace {

using aes256 = krel::hidden::block_cipher_runtime_selector<aes_x86_aes_ni, aes_optimized2>;

void increment_little_endian(unsigned char* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        if (++p[i] != 0)
            break;
}

constexpr std::size_t piece_size = std::size_t{1} << 20;

} // namespace

// ---- generator ----

generator::~generator() {
    hidden::bytes::wipe_object(_key);
    hidden::bytes::wipe_object(_counter);
}

bool generator::is_seeded() const {
    for (unsigned char c : _counter)
        if (c != 0)
            return true;
    return false;
}

void generator::reseed(const unsigned char* seed, std::size_t size) {
    hash::sha256::computer_optimized h;
    h.update(_key, sizeof _key);
    h.update(seed, size);
    h.finish(_key);
    increment_little_endian(_counter, sizeof _counter);
}

void generator::generate_blocks(unsigned char* out, std::size_t size) {
    throw_general_exception_if(!is_seeded(), "Attempt to use unseeded Fortuna PRNG generator", KREL_LOCATION);
    // The key schedule is made first, so out may be the key itself (the rekey after each piece).
    const aes256::encryptor cipher(_key, sizeof _key);
    for (; size >= 16; size -= 16, out += 16) {
        cipher.encrypt_block(out, _counter);
        increment_little_endian(_counter, sizeof _counter);
    }
    if (size != 0) {
        unsigned char t[16];
        cipher.encrypt_block(t, _counter);
        increment_little_endian(_counter, sizeof _counter);
        std::memcpy(out, t, size);
        hidden::bytes::wipe_object(t);
    }
}

void generator::generate(unsigned char* out, std::size_t size) {
    while (size != 0) {
        const std::size_t n = std::min(size, piece_size);
        generate_blocks(out, n);
        generate_blocks(_key, sizeof _key);
        out += n;
        size -= n;
    }
}

// ---- accumulator ----

void accumulator::add_random_event(std::int32_t source, std::int32_t pool, const unsigned char* data,
                                   std::size_t size) {
    if (source < 0 || source > 255 || pool < 0 || pool > 31 || size < 1 || size > 32)
        return;
    const unsigned char header[2] = {static_cast<unsigned char>(source), static_cast<unsigned char>(size)};
    _pools[pool].update(header, 2);
    _pools[pool].update(data, size);
    if (pool == 0)
        _pool0_size += static_cast<std::int32_t>(size) + 2;
}

bool accumulator::ready() const { return _reseed_count != 0 || _pool0_size >= 64 || _generator.is_seeded(); }

void accumulator::random_data(unsigned char* out, std::size_t size, std::int64_t now) {
    if (_pool0_size >= 64 && (_reseed_count == 0 || now - _last_reseed > 100)) {
        ++_reseed_count;
        _pool0_size = 0;
        unsigned char seed[32 * 32];
        std::size_t used = 0;
        for (int i = 0; i < 32; ++i) {
            if ((static_cast<std::uint32_t>(_reseed_count) & ((std::uint32_t{1} << i) - 1)) != 0)
                break;
            _pools[i].finish(seed + used);
            used += 32;
        }
        _generator.reseed(seed, used);
        _last_reseed = now;
        hidden::bytes::wipe_object(seed);
    }
    _generator.generate(out, size);
}

// ---- instance ----

instance::instance() : instance(platform::fill) {}

instance::instance(source_function source) : _source(std::move(source)) {}

void instance::secure_bytes(unsigned char* out, std::size_t size) {
    scoped_lock guard(_lock);
    unsigned char sample[32];
    // Every request adds one fresh system sample; the first ones add samples until pool 0 can seed.
    do {
        _source(sample, sizeof sample);
        _accumulator.add_random_event(0, _next_pool, sample, sizeof sample);
        _next_pool = (_next_pool + 1) % 32;
    } while (!_accumulator.ready());
    hidden::bytes::wipe_object(sample);
    _accumulator.random_data(out, size, now_ms());
}

std::int32_t instance::add_random_event(std::int32_t source, std::int32_t pool, const unsigned char* data,
                                        std::size_t size) {
    scoped_lock guard(_lock);
    _accumulator.add_random_event(source, pool, data, size);
    return (pool + 1) % 32;
}

instance& instance::process() {
    static instance the_instance;
    return the_instance;
}

std::int64_t now_ms() {
    const std::int64_t d = time::performance_counter() - time::process_start_counter();
    const std::int64_t f = time::performance_frequency;
    return (d % f) * 1000 / f + (d / f) * 1000;
}

std::int32_t add_random_event(std::int32_t source, std::int32_t pool, array_const_ref<unsigned char> data) {
    return instance::process().add_random_event(source, pool, data.data(), static_cast<std::size_t>(data.size()));
}

} // namespace fortuna

void secure_bytes(unsigned char* out, std::size_t size) { fortuna::instance::process().secure_bytes(out, size); }

void secure_bytes(array_ref<unsigned char> out) { secure_bytes(out.data(), static_cast<std::size_t>(out.size())); }

// ---- uniform ----

namespace uniform {

generator::generator() {
    std::uint32_t s = 0;
    unsigned char b[4];
    while (s == 0) {
        secure_bytes(b, sizeof b);
        s = hidden::bytes::load_le32(b);
    }
    hidden::bytes::wipe_object(b);
    seed(s);
}

generator::generator(std::uint32_t s) { seed(s == 0 ? 1 : s); }

void generator::seed(std::uint32_t s) {
    _k = 23;
    _j = 54;
    std::uint32_t x = s;
    bool any_odd = false;
    while (!any_odd) {
        for (auto& word : _table) {
            // 16-bit multiply-with-carry.
            x = 18000 * (x & 0xFFFF) + (x >> 16);
            word = x & 0xFFFF;
            any_odd = any_odd || (word & 1) != 0;
        }
    }
    for (int i = 0; i < 1024; ++i)
        next();
}

std::uint32_t generator::next() {
    const std::uint32_t v = _table[_j] + _table[_k];
    _table[_j] = v;
    if (--_j < 0)
        _j = 54;
    if (--_k < 0)
        _k = 54;
    return v;
}

std::uint32_t generator::operator()(std::uint32_t max) {
    if (max == 0xFFFFFFFF)
        return next();
    const std::uint32_t bucket = 0xFFFFFFFFu / (max + 1);
    for (;;) {
        const std::uint32_t v = next() / bucket;
        if (v <= max)
            return v;
    }
}

namespace {
struct thread_holder {
    std::int32_t users = 0;
    generator* value = nullptr;
};
thread_local thread_holder per_thread;
} // namespace

generator::shared_ref::shared_ref() {
    if (per_thread.users == 0)
        per_thread.value = new generator();
    ++per_thread.users;
    _generator = per_thread.value;
}

generator::shared_ref::~shared_ref() {
    if (--per_thread.users == 0) {
        delete per_thread.value;
        per_thread.value = nullptr;
    }
}

shared_generator_state& shared_generator() {
    static shared_generator_state state;
    return state;
}

} // namespace uniform

array_ref<unsigned char> random_bytes(array_ref<unsigned char> out, uniform::generator& g) {
    for (auto& b : out) {
        std::uint32_t v;
        do
            v = g.next();
        while (v >= 0xFFFFFF00u);
        b = static_cast<unsigned char>(v / 16777215u);
    }
    return out;
}

array_ref<char> random_chars(array_ref<char> out, uniform::generator& g, array_const_ref<char> alphabet) {
    if (alphabet.empty())
        throw_general_exception("random_chars needs a non-empty alphabet", KREL_LOCATION);
    const std::uint32_t max = static_cast<std::uint32_t>(alphabet.size()) - 1;
    for (auto& c : out)
        c = alphabet[static_cast<std::int32_t>(g(max))];
    return out;
}

namespace normal {

float generator::operator()(float mean, float deviation) {
    if (++_counter == 2) {
        _counter = 0;
        float u1, u2, q;
        do {
            u1 = 2.0f * (static_cast<float>(_uniform.next()) * 0x1p-32f) - 1.0f;
            u2 = 2.0f * (static_cast<float>(_uniform.next()) * 0x1p-32f) - 1.0f;
            q = u1 * u1 + u2 * u2;
        } while (q >= 1.0f || q == 0.0f);
        const float f = std::sqrt(-2.0f * std::log(q) / q);
        _cached[0] = f * u1;
        _cached[1] = f * u2;
    }
    return mean + deviation * _cached[_counter];
}

} // namespace normal
} // namespace krel::random
