/*
 * Checks the random sources from the seeding upwards: Fortuna's pools and block generator, the
 * platform's own source, and the uniform and normal generators. In Fortuna, samples and events
 * collect in pools, a reseed turns pool contents into a key, and output then comes from encrypting
 * a counter that also pays for the rekeying. The Fortuna tests replace the system source with a
 * counted one, and the clock with a fake one where time matters, so that keys, counters and
 * reseeds can be predicted exactly. The statistical tests use bounds wide enough that a sound
 * generator does not fail them by chance.
 */
#include "crypto_test_support.h"

#include "krel_system_random.h"
#include "krel_time.h"
#include "krel_exception.h"
#include "krel_random_fortuna.h"

#include <cmath>
#include <set>
#include <thread>

using namespace krel_test;
namespace fortuna = krel::random::fortuna;

namespace {

// A system source whose k-th sample is 32 bytes of value k.
struct counting_source {
    // The count lives in the test, so it can be read after the source has been handed to the
    // instance. It must outlive that instance.
    int* samples;
    void operator()(unsigned char* out, std::size_t n) const {
        // The value is taken before the increment, so the first sample is all zero bytes.
        std::memset(out, *samples & 0xFF, n);
        ++*samples;
    }
};

// The counter is stored with its lowest byte first: 5 shows as 05 followed by zeros, and 65539,
// which is 0x010003, starts with 030001.
std::string counter_hex(const fortuna::generator& g) { return to_hex(g.counter(), 16); }

// The first request seeds from pool 0 alone after 33 samples (pools 0-31, then pool 0 again); the
// expected bytes were computed with Python's hashlib and cryptography packages from that construction:
// key = SHA-256(32 zero bytes || SHA-256(pool 0)), output AES-256 of the counters 1 and 2, then the
// key replaced by the encryptions of counters 3 and 4.
TEST(fortuna, first_request_seeds_from_pool_zero) {
    int samples = 0;
    fortuna::instance f(counting_source{&samples});
    bytes out(17);
    f.secure_bytes(out.data(), out.size());
    EXPECT_EQ(samples, 33);
    EXPECT_EQ(f.state().reseed_count(), 1);
    EXPECT_EQ(to_hex(out), "345185cdf1cafd9c879b1d1f519e8ad564");
    EXPECT_EQ(to_hex(f.state().state().key(), 32), "28ebe3b57d2faf5c7a18aac5b81186017cd37ad17d18f73f6173507b611ab4d4");
    // 17 bytes take two counters and the rekey two more.
    EXPECT_EQ(counter_hex(f.state().state()), "05000000000000000000000000000000");
    // Every later request still adds one fresh sample.
    f.secure_bytes(out.data(), out.size());
    EXPECT_EQ(samples, 34);
}

// A full pool 0 is not enough for a reseed; more than 100 ms must also have passed since the last
// one.
TEST(fortuna, reseeds_at_most_every_100_ms) {
    // Created before the generator, so that the first reseed is already timed by this clock.
    krel::time::fake_clock clock;
    int samples = 0;
    fortuna::instance f(counting_source{&samples});
    bytes out(8);
    f.secure_bytes(out.data(), out.size());
    ASSERT_EQ(f.state().reseed_count(), 1);
    // An event adds its data and two more bytes to the pool, so two events of 32 bytes put 68
    // bytes into pool 0, above the 64 asserted below. That leaves the time as the one thing
    // holding the reseed back.
    const bytes event(32, 0xAB);
    for (int i = 0; i < 2; ++i)
        f.add_random_event(1, 0, event.data(), event.size());
    ASSERT_GE(f.state().pool0_size(), 64);
    f.secure_bytes(out.data(), out.size());
    EXPECT_EQ(f.state().reseed_count(), 1);
    clock.advance_ms(100);
    f.secure_bytes(out.data(), out.size());
    EXPECT_EQ(f.state().reseed_count(), 1) << "exactly 100 ms is not enough";
    clock.advance_ms(1);
    f.secure_bytes(out.data(), out.size());
    EXPECT_EQ(f.state().reseed_count(), 2);
    // A reseed uses up pool 0, which then has to fill again.
    EXPECT_EQ(f.state().pool0_size(), 0);
}

// Each of the first six calls breaks one limit: the source must be 0 to 255, the pool 0 to 31 and
// the length 1 to 32. They are dropped without an exception.
TEST(fortuna, events_outside_the_limits_are_dropped) {
    fortuna::accumulator a;
    const bytes d32(32, 1), d33(33, 1);
    a.add_random_event(256, 0, d32.data(), 32);
    a.add_random_event(-1, 0, d32.data(), 32);
    a.add_random_event(1, 32, d32.data(), 32);
    a.add_random_event(1, -1, d32.data(), 32);
    a.add_random_event(1, 0, d32.data(), 0);
    a.add_random_event(1, 0, d33.data(), 33);
    EXPECT_EQ(a.pool0_size(), 0);
    a.add_random_event(2, 0, d32.data(), 3);
    // Three data bytes and the two bytes that go in ahead of them.
    EXPECT_EQ(a.pool0_size(), 5);
    // This result is not a size: it follows on from the pool number given, so 4 gives 5 and 31
    // wraps round to 0.
    EXPECT_EQ(fortuna::add_random_event(1, 31, krel::array_const_ref<unsigned char>(d32.data(), 3)), 0);
    EXPECT_EQ(fortuna::add_random_event(1, 4, krel::array_const_ref<unsigned char>(d32.data(), 3)), 5);
}

TEST(fortuna, unseeded_generator_refuses_and_pieces_rekey) {
    fortuna::generator g;
    bytes out(16);
    EXPECT_THROW(g.generate(out.data(), out.size()), krel::general_exception);
    // Any seed will do here, even these zero bytes; what counts is that reseeding leaves the
    // counter at 1 and makes generate usable.
    g.reseed(out.data(), out.size());
    EXPECT_EQ(counter_hex(g), "01000000000000000000000000000000");
    g.generate(out.data(), 0);
    EXPECT_EQ(counter_hex(g), "01000000000000000000000000000000") << "nothing asked, nothing changed";
    // 2^20 bytes: one piece (65536 blocks) and one rekey (2 blocks).
    bytes big((1 << 20) + 1);
    // The counter goes from 1 to 1 + 65536 + 2 = 65539, or 0x010003.
    g.generate(big.data(), 1 << 20);
    EXPECT_EQ(counter_hex(g), "03000100000000000000000000000000");
    // 2^20 + 1 bytes: a piece, a rekey, one byte in one block and a second rekey.
    g.generate(big.data(), big.size());
    // The counter goes from 65539 by 65536 + 2 + 1 + 2 to 131080, or 0x020008.
    EXPECT_EQ(counter_hex(g), "08000200000000000000000000000000");
}

TEST(fortuna, process_generator_from_many_threads) {
    std::set<std::string> seen;
    std::mutex m;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                bytes b(16);
                // Called outside the lock, which guards just the set, so the threads really do
                // meet inside the process-wide generator.
                krel::random::secure_bytes(mview(b));
                std::lock_guard<std::mutex> g(m);
                seen.insert(to_hex(b));
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(seen.size(), 200u);
}

TEST(random_platform, fills_large_ranges) {
    bytes b(100000, 0);
    krel::random::platform::fill(b.data(), b.size());
    std::set<unsigned char> values(b.begin(), b.end());
    // Each byte value is expected about 390 times in 100000 bytes, so a missing one cannot be put
    // down to chance.
    EXPECT_EQ(values.size(), 256u);
}

// Equal seeds must give equal sequences, and the bound passed to a generator is inclusive.
TEST(uniform, seeding_and_bounds) {
    krel::random::uniform::generator a(12345), b(12345), c(54321);
    bool differs = false;
    for (int i = 0; i < 100; ++i) {
        const auto x = a.next();
        EXPECT_EQ(x, b.next());
        differs = differs || x != c.next();
    }
    EXPECT_TRUE(differs);
    // Seed 0 would never leave 0 in the seeding sequence; it is taken as 1.
    krel::random::uniform::generator zero(0), one(1);
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(zero.next(), one.next());

    // A bound of 0 leaves 0 as the sole result. The largest bound here is the last one for which
    // max + 1 still fits 32 bits.
    for (std::uint32_t max : {0u, 1u, 9u, 1000u, 0x7FFFFFFFu, 0xFFFFFFFEu}) {
        SCOPED_TRACE(max);
        for (int i = 0; i < 2000; ++i)
            EXPECT_LE(a(max), max);
    }
    // Ten buckets of 0..9 each get close to a tenth of 100000 draws.
    int counts[10] = {};
    for (int i = 0; i < 100000; ++i)
        ++counts[a(9)];
    // The standard deviation of a bucket is about 95, the root of 100000 * 0.1 * 0.9, so 600
    // allows more than six of them.
    for (int n : counts)
        EXPECT_NEAR(n, 10000, 600);
    // Fortuna-seeded generators differ.
    krel::random::uniform::generator s1, s2;
    // The order in which the two calls on one generator run is not fixed, but XOR gives the same
    // value either way.
    EXPECT_NE(s1.next() ^ s1.next(), s2.next() ^ s2.next());
}

TEST(uniform, bytes_and_characters) {
    krel::random::uniform::generator g(7);
    bytes b(100000);
    krel::random::random_bytes(mview(b), g);
    std::set<unsigned char> values(b.begin(), b.end());
    EXPECT_EQ(values.size(), 256u);
    std::string s(1000, ' ');
    const std::string alphabet = "abcXYZ09";
    krel::random::random_chars(krel::array_ref<char>(s.data(), 1000), g,
                               krel::array_const_ref<char>(alphabet.data(), static_cast<std::int32_t>(alphabet.size())));
    EXPECT_EQ(s.find_first_not_of(alphabet), std::string::npos);
    // With 1000 draws from eight characters, each of them must turn up at least once.
    EXPECT_EQ(std::set<char>(s.begin(), s.end()).size(), alphabet.size());
    // One character always gives that character; an empty alphabet has nothing to draw from.
    krel::random::random_chars(krel::array_ref<char>(s.data(), 10), g, krel::array_const_ref<char>("q", 1));
    EXPECT_EQ(s.substr(0, 10), std::string(10, 'q'));
    // Length 0 is included because the empty alphabet is refused even when no character would be
    // drawn.
    for (std::int32_t length : {0, 1, 16}) {
        SCOPED_TRACE(length);
        EXPECT_THROW(krel::random::random_chars(krel::array_ref<char>(s.data(), length), g, {}),
                     krel::general_exception);
    }
}

// References taken on one thread lead to one generator, and another thread gets its own.
TEST(uniform, shared_generators) {
    krel::random::uniform::generator* first = nullptr;
    {
        krel::random::uniform::generator::shared_ref a;
        krel::random::uniform::generator::shared_ref b;
        EXPECT_EQ(&*a, &*b);
        first = &*a;
        krel::random::uniform::generator* other = nullptr;
        // The thread runs while a and b are still alive, so the address of their generator cannot
        // be reused for the other thread's, and the comparison below means something.
        std::thread([&] {
            krel::random::uniform::generator::shared_ref c;
            other = &*c;
        }).join();
        EXPECT_NE(other, first);
    }
    auto& shared = krel::random::uniform::shared_generator();
    // The generator from shared_generator comes with its own lock, which is taken before value is
    // used.
    krel::scoped_lock lock(shared.lock);
    EXPECT_LE(shared.value(5), 5u);
}

TEST(normal, mean_and_deviation) {
    krel::random::normal::generator g(99);
    double sum = 0, squares = 0;
    const int n = 20000;
    for (int i = 0; i < n; ++i) {
        const double v = g(3.0f, 2.0f);
        // Stops at once, since a single NaN or infinity would spoil both sums.
        ASSERT_TRUE(std::isfinite(v));
        sum += v;
        squares += v * v;
    }
    const double mean = sum / n;
    // The variance is the mean of the squares less the square of the mean.
    const double deviation = std::sqrt(squares / n - mean * mean);
    // The standard error of the mean is 2 / sqrt(20000), about 0.014, so 0.05 leaves some three
    // and a half of them. The fixed seed makes the outcome repeat.
    EXPECT_NEAR(mean, 3.0, 0.05);
    EXPECT_NEAR(deviation, 2.0, 0.05);
}

} // namespace
