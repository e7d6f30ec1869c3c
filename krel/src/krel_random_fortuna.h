#pragma once

// The process's random generators.
//
// - Fortuna (32 entropy pools over SHA-256, an AES-256 counter-mode generator) produces every secret
//   random value; it is fed from the operating system's generator before each request and, as extra
//   entropy, by other layers through add_random_event. Reached through krel::random::secure_bytes.
// - krel::random::uniform::generator, an additive lagged-Fibonacci generator seeded from Fortuna, serves
//   non-secret choices (tags, identifiers, delays). It is cheap and has no lock of its own.

#include "krel_array.h"
#include "krel_hash_sha2.h"
#include "krel_scoped_lock.h"

#include <cstddef>
#include <cstdint>
#include <functional>

namespace krel::random {

// Fills the range with output of the process-wide Fortuna generator, which first adds a fresh
// 32-byte sample of the system generator (more until it is seeded). Any thread; callers are
// serialised. Fails only when the system generator fails (krel::general_exception).
void secure_bytes(array_ref<unsigned char> out);
void secure_bytes(unsigned char* out, std::size_t size);

namespace fortuna {

// Adds an event of up to 32 bytes from source (0-255) to pool (0-31) of the process-wide generator;
// anything else is dropped. Returns (pool + 1) mod 32, the pool the caller uses next. Any thread.
std::int32_t add_random_event(std::int32_t source, std::int32_t pool, array_const_ref<unsigned char> data);

// AES-256 in counter mode with a 128-bit counter stored least significant byte first; a zero counter
// means not yet seeded. Destruction wipes key and counter.
class generator {
public:
    generator() = default;
    generator(const generator&) = delete;
    generator& operator=(const generator&) = delete;
    ~generator();

    // key := SHA-256(key || seed); counter += 1.
    void reseed(const unsigned char* seed, std::size_t size);
    // Output in pieces of at most 2^20 bytes, the key replaced by fresh output after each piece.
    // Throws krel::general_exception "Attempt to use unseeded Fortuna PRNG generator" before seeding.
    void generate(unsigned char* out, std::size_t size);
    bool is_seeded() const;

    const unsigned char* key() const { return _key; }
    const unsigned char* counter() const { return _counter; }

private:
    void generate_blocks(unsigned char* out, std::size_t size);

    unsigned char _key[32] = {};
    unsigned char _counter[16] = {};
};

// The pools and the generator; not locked (the instance locks around it).
class accumulator {
public:
    accumulator() = default;
    accumulator(const accumulator&) = delete;
    accumulator& operator=(const accumulator&) = delete;

    void add_random_event(std::int32_t source, std::int32_t pool, const unsigned char* data, std::size_t size);
    // Seeded, or holding enough in pool 0 to seed.
    bool ready() const;
    // Reseeds when pool 0 holds 64 bytes and the last reseed is more than 100 ms old (the first reseed
    // has no time condition), then generates. now_ms is a monotonic time in milliseconds.
    void random_data(unsigned char* out, std::size_t size, std::int64_t now_ms);

    std::int32_t reseed_count() const { return _reseed_count; }
    std::int32_t pool0_size() const { return _pool0_size; }
    const generator& state() const { return _generator; }

private:
    std::int32_t _pool0_size = 0;
    std::int32_t _reseed_count = 0;
    std::int64_t _last_reseed = 0;
    hash::sha256::computer_optimized _pools[32];
    generator _generator;
};

// A Fortuna generator with its system source and clock. The process uses one (see secure_bytes);
// tests build their own with a fake source.
class instance {
public:
    using source_function = std::function<void(unsigned char* out, std::size_t size)>;

    // Defaults: the operating system's generator and the process's monotonic clock.
    instance();
    explicit instance(source_function source);
    instance(const instance&) = delete;
    instance& operator=(const instance&) = delete;

    void secure_bytes(unsigned char* out, std::size_t size);
    std::int32_t add_random_event(std::int32_t source, std::int32_t pool, const unsigned char* data,
                                  std::size_t size);

    // For tests: the state under the instance's lock is not needed there (one thread).
    const accumulator& state() const { return _accumulator; }

    static instance& process();

private:
    critical_section _lock;
    accumulator _accumulator;
    source_function _source;
    std::int32_t _next_pool = 0;
};

// Milliseconds of the process's monotonic clock since the process started.
std::int64_t now_ms();

} // namespace fortuna

namespace uniform {

// Knuth's additive generator with lags 24 and 55 over 32-bit words. Not for secrets. One thread at a
// time.
class generator {
public:
    // Seeded from Fortuna with a non-zero 32-bit seed.
    generator();
    // Seeded with the given value (0 is taken as 1, since the seeding sequence of 0 never leaves 0);
    // the same seed gives the same sequence.
    explicit generator(std::uint32_t seed);

    // One raw step.
    std::uint32_t next();
    // A value uniformly distributed in 0..max.
    std::uint32_t operator()(std::uint32_t max);

    // The key of the per-thread generator.
    static constexpr const char* shared_key = "krel::random::uniform::generator";

    // A reference to the calling thread's generator, created and seeded on first use and deleted when
    // the thread's last reference goes. Use it on the thread that made it only.
    class shared_ref {
    public:
        shared_ref();
        ~shared_ref();
        shared_ref(const shared_ref&) = delete;
        shared_ref& operator=(const shared_ref&) = delete;
        generator& operator*() const { return *_generator; }
        generator* operator->() const { return _generator; }

    private:
        generator* _generator;
    };

private:
    void seed(std::uint32_t s);

    std::uint32_t _table[55];
    std::int32_t _k;
    std::int32_t _j;
};

// The process-wide generator and the lock its users take around every use (for the whole of a
// multi-draw operation).
struct shared_generator_state {
    critical_section lock;
    generator value;
};
shared_generator_state& shared_generator();

} // namespace uniform

// Fills the range with uniformly distributed bytes.
array_ref<unsigned char> random_bytes(array_ref<unsigned char> out, uniform::generator& g);
// Fills the range with characters drawn uniformly from the alphabet. An empty alphabet is refused with a
// krel::general_exception (also when the range is empty).
array_ref<char> random_chars(array_ref<char> out, uniform::generator& g, array_const_ref<char> alphabet);

namespace normal {

// Normally distributed values by Marsaglia's polar method, in single precision; one thread at a time.
class generator {
public:
    generator() = default;
    explicit generator(std::uint32_t seed) : _uniform(seed) {}
    float operator()(float mean, float deviation);

private:
    uniform::generator _uniform;
    float _cached[2] = {0, 0};
    std::int32_t _counter = 1;
};

} // namespace normal
} // namespace krel::random
