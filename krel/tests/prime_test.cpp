// Prime tests against `openssl prime` (Carmichael numbers, strong pseudoprimes to the small bases,
// Mersenne numbers, the well-known primes) and the sieve against a Python model of its rule.

#include "crypto_test_support.h"

#include "krel_bignum.h"
#include "krel_prime.h"
#include "krel_random_fortuna.h"
#include "python_test_support.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using krel::bignum::integer;
using krel::bignum::word;

namespace {

// Builds the number digit by digit from the most significant end: "17" gives 0 x 10 + 1 = 1, then
// 1 x 10 + 7 = 17. Nothing is validated, so the text must hold decimal digits only.
integer from_decimal(const std::string& text) {
    integer x;
    for (char c : text) {
        x.mul_small(10);
        x.add_small(static_cast<word>(c - '0'));
    }
    return x;
}

// Same scheme in base 16. Digits sort before letters in ASCII, so one comparison separates them,
// and | 0x20 folds the case: 'B' becomes 'b', which gives 1 + 10 = 11.
integer from_hex_text(const std::string& hex) {
    integer x;
    for (char c : hex) {
        x.mul_small(16);
        x.add_small(static_cast<word>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10));
    }
    return x;
}

std::string decimal_of(const integer& x) {
    krel::string s;
    krel::bignum::append_decimal(s, x);
    return std::string(s.data(), static_cast<std::size_t>(s.size()));
}

// The tests compare this text directly with Python's "X" format and with the table of known
// primes, so it has to come out in upper case and without leading zeros, even when the integer has
// spare high words.
std::string hex_of(const integer& x) {
    krel::string s;
    krel::bignum::append_hex(s, x, true);
    return std::string(s.data(), static_cast<std::size_t>(s.size()));
}

bool have(const char* program) {
    return access(program, X_OK) == 0;
}

// openssl's verdict on each number, in order: one line per argument ending in "is prime" or
// "is not prime".
std::vector<bool> openssl_verdicts(const std::vector<std::string>& numbers, bool hex) {
    // All numbers go to one process, so the order of the output lines is what ties a verdict to
    // its number. The arguments are joined unquoted into the command and must be plain digits.
    std::string command = "/usr/bin/openssl prime";
    if (hex)
        command += " -hex";
    for (const auto& n : numbers)
        command += " " + n;
    bool ok = false;
    std::istringstream lines(krel::test::run_command(command, ok));
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and cannot be
    // used in a function that returns one. Callers therefore still run after a failure here.
    EXPECT_TRUE(ok);
    std::vector<bool> verdicts;
    std::string line;
    while (std::getline(lines, line)) {
        // A line with neither phrase is skipped, so stray output does not shift the verdicts; a
        // number that got no verdict shows up in the count below.
        if (line.find(" is not prime") != std::string::npos)
            verdicts.push_back(false);
        else if (line.find(" is prime") != std::string::npos)
            verdicts.push_back(true);
    }
    EXPECT_EQ(verdicts.size(), numbers.size());
    return verdicts;
}

// A negative round count selects the number of rounds by the bit length of n. No cancellation is
// passed, so callers expect the result to hold a value.
krel::optional<bool> mr(const integer& n, std::int32_t rounds = -1) {
    const std::int32_t r =
        rounds >= 0 ? rounds : krel::bignum::miller_rabin_rounds(krel::bignum::bit_length(n));
    return krel::bignum::is_probable_prime(n, r);
}

TEST(prime, small_prime_table) {
    const auto primes = krel::bignum::small_primes();
    // Fatal, because the lines below index up to the last entry.
    ASSERT_EQ(primes.size(), 2048);
    EXPECT_EQ(primes[0], 2u);
    EXPECT_EQ(primes[2047], 17863u);
    // Complete and exact: every prime up to 17863 appears, and nothing else (trial division).
    std::int32_t k = 0;
    for (word n = 2; n <= 17863; ++n) {
        bool prime = true;
        // Stops at the first divisor or once d * d exceeds n. For 2 and 3 the first square, 4, is
        // already too large, so they stay prime without a division.
        for (word d = 2; d * d <= n && prime; ++d)
            prime = n % d != 0;
        if (prime) {
            // Guards the index: if the table missed a prime, k could otherwise run past its end.
            ASSERT_LT(k, primes.size());
            EXPECT_EQ(primes[k], n);
            ++k;
        }
    }
    EXPECT_EQ(k, 2048);
}

TEST(prime, rounds_by_size) {
    // Most rows sit in pairs on either side of a step, such as 163 and 164 bits (33 and 32 rounds)
    // or 1853 and 1854 (3 and 2). A negative size gets the count of the smallest sizes, and
    // INT64_MAX shows that the largest argument is handled too.
    struct {
        std::int64_t bits;
        std::int32_t rounds;
    } cases[] = {{0, 50},   {1, 50},   {159, 50}, {160, 34}, {161, 33}, {163, 33},     {164, 32},
                 {255, 17}, {256, 17}, {512, 8},  {1023, 4}, {1024, 4}, {1232, 4},     {1233, 3},
                 {1853, 3}, {1854, 2}, {2048, 2}, {8192, 2}, {-5, 50},  {INT64_MAX, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bits);
        EXPECT_EQ(krel::bignum::miller_rabin_rounds(c.bits), c.rounds);
    }
}

TEST(prime, agrees_with_openssl) {
    if (!have("/usr/bin/openssl"))
        GTEST_SKIP() << "/usr/bin/openssl is not installed";
    // The composites are ones that fool weaker tests. For example 2047 = 23 x 89 passes for base
    // 2: 2^11 = 2048 leaves 1, and 2046 / 2 = 1023 is a multiple of 11, so 2^1023 leaves 1 as
    // well.
    struct {
        const char* decimal;
        bool prime;
        const char* what;
    } cases[] = {
        {"3", true, "smallest odd prime"},
        {"17863", true, "largest small prime"},
        {"4294967291", true, "largest 32-bit prime"},
        {"18446744073709551557", true, "largest 64-bit prime"},
        {"2305843009213693951", true, "2^61 - 1"},
        {"618970019642690137449562111", true, "2^89 - 1"},
        {"162259276829213363391578010288127", true, "2^107 - 1"},
        {"170141183460469231731687303715884105727", true, "2^127 - 1"},
        {"147573952589676412927", false, "2^67 - 1 = 193707721 x 761838257287"},
        {"9", false, "3^2"},
        {"561", false, "Carmichael"},
        {"1105", false, "Carmichael"},
        {"1729", false, "Carmichael"},
        {"41041", false, "Carmichael"},
        {"825265", false, "Carmichael"},
        {"321197185", false, "Carmichael"},
        {"8135123849061145055824449546753972073765395776057437973010721", false,
         "Carmichael (6k+1)(12k+1)(18k+1), 203 bits"},
        {"2047", false, "strong pseudoprime to base 2"},
        {"3277", false, "strong pseudoprime to base 2"},
        {"1373653", false, "strong pseudoprime to bases 2 and 3"},
        {"25326001", false, "strong pseudoprime to bases 2, 3 and 5"},
        {"3215031751", false, "strong pseudoprime to bases 2 to 7"},
        {"2152302898747", false, "strong pseudoprime to bases 2 to 11"},
        {"3474749660383", false, "strong pseudoprime to bases 2 to 13"},
        {"341550071728321", false, "strong pseudoprime to bases 2 to 17"},
        {"3825123056546413051", false, "strong pseudoprime to bases 2 to 23"},
        {"318665857834031151167461", false, "strong pseudoprime to bases 2 to 37"},
        {"3317044064679887385961981", false, "strong pseudoprime to bases 2 to 41"},
    };
    std::vector<std::string> numbers;
    for (const auto& c : cases)
        numbers.push_back(c.decimal);
    const std::vector<bool> verdicts = openssl_verdicts(numbers, false);
    // Also bounded by the verdicts, since a short reply from openssl is reported without ending
    // the test.
    for (std::size_t i = 0; i < std::size(cases) && i < verdicts.size(); ++i) {
        SCOPED_TRACE(std::string(cases[i].decimal) + " (" + cases[i].what + ")");
        // Checked before the library's answer, so that a failure shows whether the table or the
        // library is at odds with openssl.
        EXPECT_EQ(verdicts[i], cases[i].prime) << "openssl disagrees with the table";
        const integer n = from_decimal(cases[i].decimal);
        // The round trip rules out a parsing error as the cause of a wrong verdict below.
        EXPECT_EQ(decimal_of(n), cases[i].decimal);
        const auto result = mr(n);
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(*result, cases[i].prime);
    }
}

TEST(prime, known_primes) {
    const auto texts = krel::bignum::hidden::known_prime_texts();
    ASSERT_EQ(texts.size(), 49);
    std::vector<std::string> numbers(texts.begin(), texts.end());
    if (have("/usr/bin/openssl")) {
        // openssl's own test of an 8192-bit number takes about 20 s: up to 4096 bits it tests them,
        // and the MODP group primes are compared with the groups it has built in.
        std::vector<std::string> testable;
        // A hex digit carries 4 bits, so 1024 digits are the 4096-bit limit.
        for (const auto& n : numbers)
            if (n.size() <= 1024)
                testable.push_back(n);
        const std::vector<bool> verdicts = openssl_verdicts(testable, true);
        for (std::size_t i = 0; i < verdicts.size(); ++i)
            EXPECT_TRUE(verdicts[i]) << testable[i];
        for (int bits : {1536, 2048, 3072, 4096, 6144, 8192}) {
            SCOPED_TRACE(bits);
            bool ok = false;
            const std::string asn1 = krel::test::run_command(
                "/usr/bin/openssl genpkey -genparam -algorithm DH -pkeyopt group:modp_" +
                    std::to_string(bits) + " | /usr/bin/openssl asn1parse",
                ok);
            // The first INTEGER of the DH parameters is the prime.
            const auto first = asn1.find("INTEGER");
            // If the command fails there is no INTEGER in its output, and the test ends here
            // showing what was printed.
            ASSERT_NE(first, std::string::npos) << asn1;
            const auto colon = asn1.find(':', first);
            // The value runs from after the colon to the end of the line; the extra - 1 leaves out
            // the colon itself.
            const std::string prime = asn1.substr(colon + 1, asn1.find('\n', colon) - colon - 1);
            EXPECT_EQ(prime.size() * 4, static_cast<std::size_t>(bits));
            // Compared as text, so the table has to keep its entries in upper-case hex without
            // separators, the way asn1parse prints them.
            EXPECT_NE(std::find(numbers.begin(), numbers.end(), prime), numbers.end());
        }
    }
    for (const auto& text : numbers) {
        SCOPED_TRACE(text);
        integer p = from_hex_text(text);
        EXPECT_EQ(hex_of(p), text);
        EXPECT_TRUE(krel::bignum::is_known_prime(p));
        // By value: leading zero words change nothing.
        integer wide(p.width() + 3);
        krel::bignum::copy(wide.words(), p);
        EXPECT_TRUE(krel::bignum::is_known_prime(wide));
        // p + 2 is still odd and nearly always differs from p in the lowest word alone, so the
        // lookup must compare the whole value. The check relies on no two table entries being 2
        // apart.
        integer near(p);
        near.add_small(2);
        EXPECT_FALSE(krel::bignum::is_known_prime(near));
    }
    const std::string named[] = {
        "7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFED", // 2^255 - 19
        "DB7C2ABF62E35E668076BEAD208B",                                     // secp112r1 p
        "DB7C2ABF62E35E7628DFAC6561C5",                                     // secp112r1 n
    };
    for (const auto& text : named)
        EXPECT_TRUE(krel::bignum::is_known_prime(from_hex_text(text))) << text;
    EXPECT_FALSE(krel::bignum::is_known_prime(integer()));
    // 17863 is prime but not in this table: a false answer means "not listed", not "composite".
    EXPECT_FALSE(krel::bignum::is_known_prime(from_decimal("17863")));

    // The smaller ones also pass the probabilistic test (the MODP primes take too long here).
    for (const auto& text : numbers) {
        integer p = from_hex_text(text);
        // This lets the 1536-bit group prime through and leaves out those of 2048 bits and more.
        if (krel::bignum::bit_length(p) > 1600)
            continue;
        SCOPED_TRACE(text);
        EXPECT_EQ(mr(p), krel::optional<bool>(true));
    }
}

TEST(prime, miller_rabin_edges) {
    EXPECT_EQ(mr(from_decimal("3"), 50), krel::optional<bool>(true)) << "bases 1 and 2 both pass";
    EXPECT_EQ(mr(from_decimal("9"), 50), krel::optional<bool>(false));
    // Besides 0 and 1 these are even numbers, the last one 2^128. The answer for 2 is false
    // although it is prime, so a caller that may meet 2 has to handle it separately.
    for (const char* n : {"0", "1", "2", "4", "340282366920938463463374607431768211456"}) {
        SCOPED_TRACE(n);
        int asked = 0;
        int drawn = 0;
        const krel::bignum::cancellation count_asks([&] {
            ++asked;
            return false;
        });
        const krel::bignum::random_bytes_source counting([&](krel::array_ref<unsigned char> out) {
            ++drawn;
            for (auto& b : out)
                b = 1;
        });
        EXPECT_EQ(krel::bignum::is_probable_prime(from_decimal(n), 50, count_asks, counting),
                  krel::optional<bool>(false));
        EXPECT_EQ(asked, 0);
        EXPECT_EQ(drawn, 0) << "decided without a base";
    }

    // 9 passes exactly for the bases 1 and 8 (= n - 1), whatever the round count.
    for (unsigned char base : {1, 8, 2, 7}) {
        SCOPED_TRACE(static_cast<int>(base));
        const krel::bignum::random_bytes_source fixed([&](krel::array_ref<unsigned char> out) {
            // One byte for a bound of 8: k = floor(255 / 9) = 28, so base x 28 draws base.
            out[0] = static_cast<unsigned char>(base * 28);
        });
        // The source repeats itself, so all 20 rounds use the same base. With 9 - 1 = 8 = 2^3 x 1,
        // base 2 runs through 2, 4, 7 and base 7 through 7, 4, 7; neither meets 8, so both expose
        // 9. Base 1 starts at 1 and base 8 at n - 1, which pass at once.
        EXPECT_EQ(krel::bignum::is_probable_prime(from_decimal("9"), 20, {}, fixed),
                  krel::optional<bool>(base == 1 || base == 8));
    }
}

TEST(prime, cancellation) {
    const integer p =
        from_hex_text("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFC2F"); // secp256k1 p
    int asked = 0;
    int drawn = 0;
    const krel::bignum::random_bytes_source counting([&](krel::array_ref<unsigned char> out) {
        ++drawn;
        krel::random::secure_bytes(out);
    });
    const krel::bignum::cancellation stop_now([&] {
        ++asked;
        return true;
    });
    // A cancelled test returns an empty optional, which must not be read as "composite".
    EXPECT_FALSE(krel::bignum::is_probable_prime(p, 10, stop_now, counting).has_value());
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(drawn, 0) << "stopped before the first base";

    // A stop in the middle: after some bases and squarings.
    asked = 0;
    // Only the fifth call answers true; a sixth would answer false again. The count of exactly 5
    // thus shows that the first true ends the run.
    const krel::bignum::cancellation stop_later([&] { return ++asked == 5; });
    EXPECT_FALSE(krel::bignum::is_probable_prime(p, 10, stop_later, counting).has_value());
    EXPECT_EQ(asked, 5);

    // The sieve: 5 is rejected at offset 0, the callback stops it, and the candidate stays.
    integer candidate = from_decimal("5");
    asked = 0;
    EXPECT_FALSE(krel::bignum::next_prime_candidate(candidate.words(), stop_now).has_value());
    EXPECT_EQ(decimal_of(candidate), "5");
    EXPECT_EQ(asked, 1);
}

// Python's reading of the sieve rule: the smallest even offset i such that no odd prime up to 17863
// divides c + i or c + i - 1, with c made odd first.
const char* python_sieve = R"PY(
import sys
limit = 17863
flags = bytearray([1]) * (limit + 1)
flags[0] = flags[1] = 0
for i in range(2, int(limit ** 0.5) + 1):
    if flags[i]:
        flags[i * i::i] = bytearray(len(flags[i * i::i]))
odd_primes = [p for p in range(3, limit + 1) if flags[p]]
for line in sys.stdin:
    c = int(line, 16)
    if c % 2 == 0:
        c += 1
    i = 0
    while any((c + i) % q == 0 or (c + i - 1) % q == 0 for q in odd_primes):
        i += 2
    print(format(c + i, "X"))
)PY";

TEST(prime, sieve_matches_python_model) {
    if (!have("/usr/bin/python3"))
        GTEST_SKIP() << "/usr/bin/python3 is not installed";
    // The fixed seed gives the same starts on every run, so a failure can be repeated.
    krel::random::uniform::generator g(4242);
    // The small starts must move beyond the whole table, since each odd prime in it divides
    // itself. 45BD and 45BE are 17853 and 17854, an odd and an even start just below the limit,
    // and the last one is 2^64, whose low words are zero.
    std::vector<std::string> starts = {"5", "11", "45BD", "45BE", "10000000000000000"};
    for (int i = 0; i < 8; ++i) {
        integer x(1 + static_cast<std::int32_t>(g(15)));
        for (word& w : x.words())
            w = g.next();
        starts.push_back(hex_of(x));
    }
    // mkstemp replaces the X characters in place, so this has to be a writable array.
    char program[] = "/tmp/krel_sieve_py_XXXXXX";
    const int fd = mkstemp(program);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, python_sieve, std::strlen(python_sieve)),
              static_cast<ssize_t>(std::strlen(python_sieve)));
    close(fd);
    std::string input;
    for (const auto& s : starts)
        input += s + "\n";
    bool ok = false;
    // The input holds only hex digits and newlines, so neither the shell quotes nor printf's
    // format characters can be disturbed by it.
    const std::string out =
        krel::test::run_command("printf '" + input + "' | /usr/bin/python3 " + program, ok);
    // Removed before the check on ok, which would return from the test and leave the file behind.
    unlink(program);
    ASSERT_TRUE(ok);
    std::istringstream expected(out);
    for (const auto& s : starts) {
        SCOPED_TRACE(s);
        std::string want;
        ASSERT_TRUE(std::getline(expected, want));
        integer candidate = from_hex_text(s);
        // The sieve works within the words it is given, so one more word leaves room for a carry
        // out of the top. Python's integers have no such limit.
        integer room(candidate.width() + 1);
        krel::bignum::copy(room.words(), candidate);
        EXPECT_EQ(krel::bignum::next_prime_candidate(room.words()), krel::optional<bool>(true));
        EXPECT_EQ(hex_of(room), want);
        // Words are stored most significant first, so the last one holds the lowest bit.
        EXPECT_EQ(room.words()[room.width() - 1] & 1, 1u);
    }
}

TEST(prime, sieve_edges) {
    // 2^127 - 2 = 2 x (2^63 - 1) x (2^63 + 1) is divisible by 3, so the Mersenne prime 2^127 - 1 is
    // rejected and the result lies above it: odd, and free of small factors like the value below it.
    const integer p = from_decimal("170141183460469231731687303715884105727");
    integer q(p);
    EXPECT_EQ(krel::bignum::next_prime_candidate(q.words()), krel::optional<bool>(true));
    EXPECT_GT(krel::bignum::compare(q, p), 0);
    // Starts at 1 to skip the prime 2, which divides the even number q - 1. For the others a
    // remainder of 0 means that q is divisible and 1 that q - 1 is, so both are excluded by asking
    // for more than 1.
    for (std::int32_t k = 1; k < 2048; ++k) {
        const word prime = krel::bignum::small_primes()[k];
        EXPECT_GT(krel::bignum::mod_small(q, prime), 1u) << prime;
    }
    // A value that passes the sieve stays where it is.
    integer again(q);
    EXPECT_EQ(krel::bignum::next_prime_candidate(again.words()), krel::optional<bool>(true));
    EXPECT_EQ(krel::bignum::compare(again, q), 0);

    // The next candidate past the width is refused, and the candidate is left alone.
    integer top(2);
    // 2^64 - 1 is divisible by 3, and the next odd number needs a third word.
    top.words()[0] = top.words()[1] = 0xFFFFFFFF;
    EXPECT_EQ(krel::bignum::next_prime_candidate(top.words()), krel::optional<bool>(false));
    EXPECT_EQ(hex_of(top), "FFFFFFFFFFFFFFFF");
    // 2^64 - 2 is first made odd, which leads to the same rejected value. The refusal must leave
    // even that adjustment out of the caller's words.
    integer even_top(top);
    even_top.words()[1] = 0xFFFFFFFE;
    EXPECT_EQ(krel::bignum::next_prime_candidate(even_top.words()), krel::optional<bool>(false));
    EXPECT_EQ(hex_of(even_top), "FFFFFFFFFFFFFFFE");

    // An empty range has no last word to look at and is refused as having no room.
    EXPECT_EQ(krel::bignum::next_prime_candidate(krel::bignum::word_range()), krel::optional<bool>(false));
}

TEST(prime, prime_search_finds_what_openssl_calls_prime) {
    if (!have("/usr/bin/openssl"))
        GTEST_SKIP() << "/usr/bin/openssl is not installed";
    // From a random 384-bit start: sieve, test, step on until the test says prime.
    integer candidate(12);
    krel::random::secure_bytes(
        krel::array_ref<unsigned char>(reinterpret_cast<unsigned char*>(candidate.words().data()), 48));
    // Word 0 is the most significant, so this fixes the length at 384 bits (12 words of 32), the
    // size the round count below is chosen for.
    candidate.words()[0] |= 0x80000000u;
    int tested = 0;
    for (;;) {
        ASSERT_EQ(krel::bignum::next_prime_candidate(candidate.words()), krel::optional<bool>(true));
        ++tested;
        const auto result =
            krel::bignum::is_probable_prime(candidate, krel::bignum::miller_rabin_rounds(384));
        ASSERT_TRUE(result.has_value());
        if (*result)
            break;
        // Moves off the rejected candidate and keeps it odd.
        krel::bignum::add_small(candidate.words(), 2);
        // Roughly one in 266 integers of this size is prime, and the sieve improves the odds, so
        // reaching 2000 points to a fault rather than bad luck.
        ASSERT_LT(tested, 2000);
    }
    const std::vector<bool> verdict = openssl_verdicts({hex_of(candidate)}, true);
    ASSERT_EQ(verdict.size(), 1u);
    EXPECT_TRUE(verdict[0]) << hex_of(candidate);
}

} // namespace
