// Big integers against Python's integers: a table written offline (data/gen_bignum_vectors.py) and a
// seeded random run that /usr/bin/python3 checks line by line; then the widths, storage and byte
// forms that Python cannot see.

#include "crypto_test_support.h"

#include "command_test_support.h"
#include "free_observer_test_support.h"
#include "fuzz_seed_support.h"
#include "krel_bignum.h"
#include "krel_cpu_features.h"
#include "krel_formatter.h"
#include "krel_random_fortuna.h"
#include "python_test_support.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <valgrind/memcheck.h>
#include <vector>

using krel::bignum::const_word_range;
using krel::bignum::integer;
using krel::bignum::word;
using krel::bignum::word_range;

namespace {

// A value from hexadecimal digits, at least `width` words wide.
integer from_hex_text(const std::string& hex, std::int32_t width = 0) {
    // Two digits make a byte, so an odd count gets a zero in front: "100" is read as "0100".
    const std::string even = hex.size() % 2 ? "0" + hex : hex;
    const krel_test::bytes b = krel_test::from_hex(even);
    // Four bytes go to a word, rounded up, and the result has at least one word.
    // "10000000000000000" has 17 digits, hence 9 bytes and (9 + 3) / 4 = 3 words. A larger width
    // only adds leading zero words, which tests use to give fixed-width operations room.
    const auto words = std::max<std::int32_t>({1, static_cast<std::int32_t>((b.size() + 3) / 4), width});
    integer x(words);
    EXPECT_TRUE(krel::bignum::from_bytes(x.words(), krel_test::view(b)));
    return x;
}

// Leading zeros are left out and the digits are in lower case, so 1 held in nine words gives "1"
// and zero gives "0". Two values of different widths therefore compare equal as text, and a test
// that cares about the width has to check it separately.
std::string hex_of(const_word_range value) {
    krel::string s;
    krel::bignum::append_hex(s, value, false);
    return std::string(s.data(), static_cast<std::size_t>(s.size()));
}

std::string decimal_of(const_word_range value) {
    krel::string s;
    krel::bignum::append_decimal(s, value);
    return std::string(s.data(), static_cast<std::size_t>(s.size()));
}

integer small(word value) {
    integer x;
    x.set_small(value);
    return x;
}

// One operation with its operands and results as text. The numbers are hexadecimal, shift counts
// and one-word divisors included, except r1 of "text", which is decimal. The operation decides
// whether c and r2 are used.
struct vector_row {
    const char* op;
    // Least width of a in words. It matters most for sub and the shifts, which work within the
    // width they are given and drop or report what does not fit.
    int width;
    const char* a;
    const char* b;
    const char* c;
    const char* r1;
    const char* r2;
};

const vector_row python_rows[] = {
#include "data/bignum_vectors.inc"
};

TEST(bignum, python_table) {
    for (const auto& row : python_rows) {
        // The trace joins op, a, b and c for each row, so none of them may be null, even where the
        // operation ignores one.
        SCOPED_TRACE(std::string(row.op) + " a=" + row.a + " b=" + row.b + " c=" + row.c);
        const std::string op = row.op;
        integer a = from_hex_text(row.a, row.width);
        integer b = from_hex_text(row.b);
        if (op == "add") {
            a.add(b);
            EXPECT_EQ(hex_of(a), row.r1);
        } else if (op == "mul") {
            a.mul(b);
            EXPECT_EQ(hex_of(a), row.r1);
        } else if (op == "square") {
            a.square();
            EXPECT_EQ(hex_of(a), row.r1);
        } else if (op == "divmod") {
            // The division works in place on both operands: a becomes the quotient and the words
            // of b receive the remainder.
            a.divide(b.words());
            EXPECT_EQ(hex_of(a), row.r1);
            EXPECT_EQ(hex_of(b), row.r2);
        } else if (op == "gcd") {
            // gcd uses up both ranges, leaving the result in b and zero in a. It returns false
            // when the result does not fit in b, so a row must give b enough digits; a failure
            // here ends the whole table, not just the row.
            ASSERT_TRUE(krel::bignum::gcd(a.words(), b.words()));
            EXPECT_EQ(hex_of(b), row.r1);
            EXPECT_TRUE(a.is_zero());
        } else if (op == "text") {
            EXPECT_EQ(decimal_of(a), row.r1);
            EXPECT_EQ(hex_of(a), row.r2);
        } else if (op == "div_small") {
            const word d = static_cast<word>(std::stoul(row.b, nullptr, 16));
            // mod_small only reads a, so it has to run before div_small, which replaces a with the
            // quotient. Both must report the same remainder.
            EXPECT_EQ(krel::bignum::mod_small(a, d), std::stoul(row.r2, nullptr, 16));
            EXPECT_EQ(krel::bignum::div_small(a.words(), d), std::stoul(row.r2, nullptr, 16));
            EXPECT_EQ(hex_of(a), row.r1);
        } else if (op == "mod_pow") {
            // The copy is taken first because mod_pow overwrites a, and the second form needs the
            // same base. In these rows b is the exponent and c the modulus, while the call takes
            // the modulus first.
            integer secret(a);
            a.mod_pow(from_hex_text(row.c), b);
            EXPECT_EQ(hex_of(a), row.r1);
            secret.mod_pow_secret(from_hex_text(row.c), b);
            EXPECT_EQ(hex_of(secret), row.r1) << "secret-exponent form";
        } else if (op == "mod_inverse") {
            a.mod_inverse(b);
            EXPECT_EQ(hex_of(a), row.r1);
            // The inverse takes the width of the modulus, whatever width a had before.
            EXPECT_EQ(a.width(), b.width());
        } else if (op == "sub") {
            // sub does not widen a. When b is larger, a holds the difference modulo its width and
            // the borrow comes back as 1, which the row gives in r2.
            const word borrow = krel::bignum::sub(a.words(), b);
            EXPECT_EQ(hex_of(a), row.r1);
            EXPECT_EQ(borrow, std::stoul(row.r2, nullptr, 16));
        } else if (op == "shift_left" || op == "shift_right") {
            // Shift counts are 64 bits wide, so the text is read with stoull and not cut down to
            // an int.
            const std::uint64_t k = std::stoull(row.b, nullptr, 16);
            if (op == "shift_left")
                krel::bignum::shift_left(a.words(), k);
            else
                krel::bignum::shift_right(a.words(), k);
            EXPECT_EQ(hex_of(a), row.r1);
            // A shift keeps the width even when bits fall off the end. This also means that the
            // digits of a must fit in the row's width, because from_hex_text would otherwise widen
            // a and this check would fail.
            EXPECT_EQ(a.width(), std::max(row.width, 1));
        } else {
            // A misspelt or newly added operation in the table fails here instead of passing
            // without having been compared.
            ADD_FAILURE() << "unknown operation";
        }
    }
}

// ---- seeded random comparison, checked by Python ----

class operand_source {
public:
    // The whole sequence of operands follows from the seed, so a failing run can be repeated
    // exactly. Adding or moving a draw changes the operands that come after it.
    explicit operand_source(std::uint32_t seed) : _g(seed) {}

    word next_word() {
        static const word special[] = {0, 1, 2, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFE, 0xFFFFFFFF};
        // The argument of _g is the largest value it may return, so _g(6) covers the seven
        // entries. About half of the words come from this list, and so about one in 14 is
        // 0xFFFFFFFF. Long runs of carries and borrows thus turn up often, where uniform words
        // would almost never produce them.
        return _g(1) ? special[_g(6)] : _g.next();
    }
    integer number(std::int32_t max_words) {
        // Gives a width from 1 to max_words, which must be at least 1: with 0 the unsigned cast
        // would turn the bound into 0xFFFFFFFF. The top word may be zero, so leading zero words
        // and the value zero itself are drawn as well.
        const std::int32_t n = 1 + static_cast<std::int32_t>(_g(static_cast<std::uint32_t>(max_words - 1)));
        integer x(n);
        for (word& w : x.words())
            w = next_word();
        return x;
    }
    std::uint32_t pick(std::uint32_t max) { return _g(max); }

private:
    krel::random::uniform::generator _g;
};

// Reads one case per line: the operation, its operands, then the results. It recomputes each with
// Python's integers, prints the first ten mismatches and exits with 1 if there was one. The
// conditions carry the library's own rules, where Python would raise an exception instead:
// division by zero gives quotient and remainder 0, a power modulo 0 gives 0, and an inverse that
// does not exist is 0.
const char* python_checker = R"PY(
import sys, math
bad = 0
count = 0
for line in open(sys.argv[1]):
    f = line.split()
    op = f[0]
    count += 1
    if op == "text":
        ok = str(int(f[1], 16)) == f[2]
    else:
        v = [int(x, 16) for x in f[1:]]
        if op == "add": ok = v[0] + v[1] == v[2]
        elif op == "mul": ok = v[0] * v[1] == v[2]
        elif op == "square": ok = v[0] * v[0] == v[1]
        elif op == "divmod": ok = (v[2], v[3]) == (divmod(v[0], v[1]) if v[1] else (0, 0))
        elif op == "gcd": ok = math.gcd(v[0], v[1]) == v[2]
        elif op == "mod_pow": ok = (pow(v[0], v[1], v[2]) if v[2] else 0) == v[3]
        elif op == "mod_inverse":
            want = pow(v[0], -1, v[1]) if v[1] and math.gcd(v[0], v[1]) == 1 else 0
            ok = want == v[2]
        else: ok = False
    if not ok:
        bad += 1
        if bad <= 10: print("mismatch:", line.strip())
print("checked", count)
sys.exit(1 if bad else 0)
)PY";

TEST(bignum, random_operations_checked_by_python) {
    if (!krel::test::have_python3())
        GTEST_SKIP() << "/usr/bin/python3 is not installed";
    operand_source src(0x5EED2024);
    std::ostringstream cases;
    int count = 0;
    for (int round = 0; round < 150; ++round) {
        integer a = src.number(20);
        // In one round out of three the second operand has at most three words against up to 20 in
        // the first, which gives long quotients. The other rounds let either operand be the longer
        // one.
        integer b = src.number(round % 3 == 0 ? 3 : 20);
        {
            // The operations work in place, so each gets its own copy and a and b keep their
            // values for the cases further down.
            integer s(a);
            s.add(b);
            cases << "add " << hex_of(a) << ' ' << hex_of(b) << ' ' << hex_of(s) << '\n';
            integer p(a);
            p.mul(b);
            cases << "mul " << hex_of(a) << ' ' << hex_of(b) << ' ' << hex_of(p) << '\n';
            integer sq(a);
            sq.square();
            cases << "square " << hex_of(a) << ' ' << hex_of(sq) << '\n';
        }
        {
            integer q(a);
            integer r(b);
            q.divide(r.words());
            cases << "divmod " << hex_of(a) << ' ' << hex_of(b) << ' ' << hex_of(q) << ' ' << hex_of(r)
                  << '\n';
            // A dividend just below a multiple of the divisor.
            integer near(b);
            // With both operands nonzero this builds b * a - 1, whose quotient is a - 1 and whose
            // remainder is b - 1, the largest possible. For b = 7 and a = 5 that is 34 = 4 * 7 +
            // 6. A quotient digit guessed one too high shows up here.
            near.mul(a);
            // If the product is zero, this wraps to all ones in its width. The case still holds,
            // because the line written below shows the wrapped value as the dividend.
            krel::bignum::sub_small(near.words(), 1);
            integer q2(near);
            integer r2(b);
            q2.divide(r2.words());
            cases << "divmod " << hex_of(near) << ' ' << hex_of(b) << ' ' << hex_of(q2) << ' ' << hex_of(r2)
                  << '\n';
        }
        {
            // b widened to a's width, so that gcd(a, 0) = a fits.
            integer x(a);
            integer y(std::max(a.width(), b.width()));
            krel::bignum::copy(y.words(), b);
            EXPECT_TRUE(krel::bignum::gcd(x.words(), y.words()));
            cases << "gcd " << hex_of(a) << ' ' << hex_of(b) << ' ' << hex_of(y) << '\n';
        }
        cases << "text " << hex_of(a) << ' ' << decimal_of(a) << '\n';
        {
            // The modulus may be zero or share a factor with a. Those cases are kept, since the
            // checker expects 0 for them.
            integer m = src.number(6);
            integer inv(a);
            inv.mod_inverse(m);
            cases << "mod_inverse " << hex_of(a) << ' ' << hex_of(m) << ' ' << hex_of(inv) << '\n';
        }
        if (round % 3 == 0) {
            integer m = src.number(8);
            integer e = src.number(2);
            integer r(a);
            r.mod_pow(m, e);
            // The line lists base, exponent, modulus, result, in the order of Python's pow, while
            // the call takes the modulus before the exponent. Swapping them in one place only
            // would make each of these cases mismatch.
            cases << "mod_pow " << hex_of(a) << ' ' << hex_of(e) << ' ' << hex_of(m) << ' ' << hex_of(r)
                  << '\n';
        }
        count += 8;
    }
    bool ok = false;
    const std::string report =
        krel::test::run_python3(python_checker, cases.str(), ok, krel::test::python_errors::in_output);
    EXPECT_TRUE(ok) << report;
    // "checked" is the last thing the script prints, so its presence shows that all the lines were
    // read and the script did not stop early.
    EXPECT_NE(report.find("checked"), std::string::npos) << report;
}

// ---- the cases the operations are defined by ----

TEST(bignum, division_edges) {
    // Operands and results in hexadecimal. The rows cover a dividend below the divisor, equal
    // operands, a remainder carried from one word into the next (2^32 / 2), a divisor whose low
    // word is zero, and division by zero, which is defined to give 0 and 0.
    struct {
        const char* u;
        const char* v;
        const char* q;
        const char* r;
    } cases[] = {
        {"100000000", "2", "80000000", "0"},
        {"7", "a", "0", "7"},
        {"a", "a", "1", "0"},
        {"123456789abcdef0", "0", "0", "0"},
        {"0", "5", "0", "0"},
        {"ffffffffffffffffffffffff", "ffffffffffffffffffffffff", "1", "0"},
        {"ffffffffffffffffffffffff", "100000000", "ffffffffffffffff", "ffffffff"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.u) + " / " + c.v);
        integer u = from_hex_text(c.u);
        // The divisor gets three words because its range also receives the remainder. The short
        // divisors then have leading zero words, which the division has to skip when it looks for
        // the top digit.
        integer v = from_hex_text(c.v, 3);
        // Kept for the check below: a quotient shorter than the dividend is padded with zero words
        // and does not narrow u.
        const std::int32_t u_width = u.width();
        u.divide(v.words());
        EXPECT_EQ(hex_of(u), c.q);
        EXPECT_EQ(hex_of(v), c.r);
        EXPECT_EQ(u.width(), u_width);
        EXPECT_EQ(v.width(), 3);
    }
}

TEST(bignum, modular_edges) {
    integer x = small(12345);
    x.mod_pow(small(1000003), integer());
    EXPECT_EQ(hex_of(x), "1") << "exponent 0";

    x = small(4);
    // 4 and 8 share the factor 4, so there is no inverse and the answer is 0. That cannot be
    // mistaken for a real inverse when the modulus is above 1.
    x.mod_inverse(small(8));
    EXPECT_EQ(hex_of(x), "0") << "not coprime";
    x = small(3);
    // 3 * 5 = 15 = 2 * 7 + 1.
    x.mod_inverse(small(7));
    EXPECT_EQ(hex_of(x), "5");
    x = small(10);
    x.mod_inverse(small(7));
    EXPECT_EQ(hex_of(x), "5") << "a value above the modulus is reduced first";

    // Mod 1 and mod 0: every residue is 0.
    for (word m : {0u, 1u}) {
        SCOPED_TRACE(m);
        x = small(9);
        x.mod_pow(small(m), integer());
        EXPECT_TRUE(x.is_zero());
        x = small(9);
        x.mod_inverse(small(m));
        EXPECT_TRUE(x.is_zero());
        x = small(9);
        x.mod(small(m));
        EXPECT_TRUE(x.is_zero());
    }

    // Arguments that point into the integer itself: x^x mod x and x x x mod x.
    integer y = from_hex_text("fedcba9876543210fedcba98");
    integer z(y);
    // z is base, modulus and exponent at once, so the result must not be written over it while the
    // arguments are still being read. The answer is 0 because the base is a multiple of the
    // modulus.
    z.mod_pow(z, z);
    EXPECT_TRUE(z.is_zero());
    z = y;
    z.mul(z);
    integer expected(y);
    expected.square();
    EXPECT_EQ(hex_of(z), hex_of(expected));
    z = y;
    // Doubling carries out of the top word, so z grows from three words to four while it is also
    // the argument. The addend has to stay readable when the storage is replaced.
    z.add(z);
    EXPECT_EQ(hex_of(z), "1fdb97530eca86421fdb97530");
}

// ---- Montgomery exponentiation against the schoolbook method ----

// Each case runs mod_pow, mod_pow_secret and the schoolbook reference on the same inputs; all three
// must agree, and the results keep the modulus's width. mod_pow and mod_pow_secret run twice: with
// the processor's vector kernels (where it has them) and with the portable ones.
class montgomery_cross_check : public ::testing::Test {
protected:
    void check(const integer& base, const integer& modulus, const integer& exponent) {
        record_seed(base, modulus, exponent);
        integer expected(base);
        // The reference works in place like the others, so it runs on a copy. It is computed once,
        // ahead of the loop, and both passes are held against the same value.
        krel::bignum::hidden::mod_pow_reference(expected, modulus, exponent);
        for (const bool portable : {false, true}) {
            // The restriction lasts as long as this object, which is one pass of the loop. In the
            // first pass it stays empty, so the kernels are chosen by what the processor offers;
            // in the second it narrows the features to sse2.
            std::optional<krel::cpu::hidden::scoped_restriction> restriction;
            if (portable)
                restriction.emplace(krel::cpu::feature_set{krel::cpu::feature::sse2});
            integer fast(base);
            fast.mod_pow(modulus, exponent);
            integer secret(base);
            secret.mod_pow_secret(modulus, exponent);
            EXPECT_EQ(hex_of(fast), hex_of(expected))
                << (portable ? "portable " : "") << "base " << hex_of(base) << " exponent "
                << hex_of(exponent) << " modulus " << hex_of(modulus);
            EXPECT_EQ(hex_of(secret), hex_of(expected))
                << (portable ? "portable " : "") << "base " << hex_of(base) << " exponent "
                << hex_of(exponent) << " modulus " << hex_of(modulus);
            // The result has the width of the modulus even when the base was wider: a base of 2n +
            // 1 words comes back with n.
            EXPECT_EQ(fast.width(), std::max(1, modulus.width()));
            EXPECT_EQ(secret.width(), std::max(1, modulus.width()));
        }
    }

    // The case as an input of the exponentiation fuzz target, when it is within the target's bounds.
    static void record_seed(const integer& base, const integer& modulus, const integer& exponent) {
        krel::array<unsigned char> m;
        krel::array<unsigned char> e;
        krel::array<unsigned char> b;
        krel::bignum::to_bytes(modulus, m);
        krel::bignum::to_bytes(exponent, e);
        krel::bignum::to_bytes(base, b);
        // Both lengths written below must fit in one byte each, which the limits of 192 and 32
        // guarantee. Larger cases are skipped for the seeds only; check still runs them.
        if (m.size() > 192 || e.size() > 32 || b.size() > 256)
            return;
        std::string input;
        // The layout is modulus length, exponent length, modulus, exponent, base. The base has no
        // length because it takes the rest. Base 2, exponent 0x10001 and modulus 7 give the bytes
        // 01 03 07 01 00 01 02. A change here has to match what the fuzz target reads.
        input += static_cast<char>(m.size());
        input += static_cast<char>(e.size());
        input.append(reinterpret_cast<const char*>(m.data()), static_cast<std::size_t>(m.size()));
        input.append(reinterpret_cast<const char*>(e.data()), static_cast<std::size_t>(e.size()));
        input.append(reinterpret_cast<const char*>(b.data()), static_cast<std::size_t>(b.size()));
        record_fuzz_seed("bignum_fuzz", input);
    }

    // Fills exactly the given number of words with uniform bits. It forces neither the top bit nor
    // the lowest one, so a caller that needs a full-width or odd modulus sets them itself.
    integer random_value(std::int32_t words) {
        integer x(words);
        for (word& w : x.words())
            w = _g.next();
        return x;
    }

    // Gives 2^(32 * words) - 1. As an exponent it has each bit set, so no step of the
    // exponentiation finds a zero bit to pass over.
    integer all_ones(std::int32_t words) {
        integer x(words);
        for (word& w : x.words())
            w = 0xFFFFFFFF;
        return x;
    }

    // The test framework builds a new fixture object for each test, so each starts from this same
    // seed, and the values do not depend on which tests ran before.
    krel::random::uniform::generator _g{0x4D6F6E74};
};

TEST_F(montgomery_cross_check, widths_bases_and_exponents) {
    // Widths in words: the one- and two-word edges, odd counts (half a 64-bit limb over), the 31 and 32
    // words that take the unrolled 16-limb kernels (the CRT halves of RSA-2048), the 63 and 64 of the
    // unrolled 32-limb ones (RSA-2048 public operations), and the 1536- to
    // 4096-bit moduli of Diffie-Hellman and RSA.
    const std::int32_t widths[] = {1, 2, 3, 5, 7, 8, 17, 31, 32, 33, 48, 63, 64, 96, 128};
    for (const std::int32_t n : widths) {
        for (const bool full_top : {true, false}) {
            SCOPED_TRACE("modulus words " + std::to_string(n) + (full_top ? " top bit set" : " short"));
            integer m = random_value(n);
            // Words are stored with the most significant first, so index n - 1 is the lowest word
            // and index 0 the highest. This makes the modulus odd, which Montgomery form requires.
            m.words()[n - 1] |= 1;
            // The short form clears at least the top seven bits but keeps the top word nonzero, so
            // the width stays n while the bit length falls below it. At n = 1 the same word is
            // also the lowest, and the | 1 there keeps the modulus odd after the shift.
            if (full_top)
                m.words()[0] |= 0x80000000u;
            else
                m.words()[0] = (m.words()[0] >> 7) | 1;
            integer m_minus_1(m);
            krel::bignum::sub_small(m_minus_1.words(), 1);
            // m plus a random number is at least m and may carry into one more word, so the base
            // has to be reduced before it can be used.
            integer above(m);
            above.add(random_value(n));
            const std::int32_t ew = std::min(n, 8); // the schoolbook reference is slow at full width
            // The bases lie below, at and above the modulus, and one is about twice as wide. m
            // itself reduces to 0, while m - 1 stands for -1: an odd exponent gives m - 1 back and
            // an even one gives 1.
            const integer bases[] = {
                random_value(n), random_value(2 * n + 1), above, m, m_minus_1, integer(), small(1), small(2)};
            // integer(3) is a zero three words wide, not the number 3, so a zero exponent is tried
            // both narrow and with leading zero words. m_minus_1 must stay last, because the loop
            // below recognises the costly exponent by its position.
            const integer exponents[] = {
                integer(),       integer(3),   small(1),         small(2),
                all_ones(1),     all_ones(ew), random_value(ew), from_hex_text("10001"),
                random_value(1), m_minus_1};
            for (const integer& base : bases) {
                for (std::size_t k = 0; k < std::size(exponents); ++k) {
                    // The full-width exponent (Fermat's test) only on the smaller widths.
                    if (k == std::size(exponents) - 1 && n > 17)
                        continue;
                    check(base, m, exponents[k]);
                }
            }
        }
    }
}

TEST_F(montgomery_cross_check, moduli_that_keep_the_schoolbook_path) {
    // Even moduli, one-word and tiny moduli, 0 and 1: the same answers through every entry point.
    const integer moduli[] = {integer(),       small(1),
                              integer(4),      small(2),
                              small(3),        small(0xFFFFFFFF),
                              small(1u << 31), from_hex_text("10000000000000000"),
                              random_value(9), from_hex_text("ffffffffffffffffffffffffffffff00")};
    const integer exponents[] = {integer(), small(1), all_ones(2), random_value(3)};
    for (const integer& m : moduli) {
        for (const integer& e : exponents) {
            // The base has four words, so it has to be reduced first for the one-word moduli and
            // for 2^64.
            check(from_hex_text("123456789abcdef0123456789"), m, e);
            check(integer(), m, e);
        }
    }
}

TEST_F(montgomery_cross_check, arguments_inside_the_integer) {
    integer m = from_hex_text("f1e2d3c4b5a6978800112233445566778899aabbccddeeff");
    integer z(m);
    // Base, modulus and exponent are the same object here, through the secret form. An
    // implementation that reduced the base in place would destroy the other two before reading
    // them.
    z.mod_pow_secret(z, z);
    EXPECT_TRUE(z.is_zero()) << "m^m mod m";
    z = m;
    integer expected(m);
    // The reference gets three separate objects, so its answer does not depend on how overlapping
    // arguments are handled. In the call below, z is base and exponent together.
    krel::bignum::hidden::mod_pow_reference(expected, from_hex_text("10001"), m);
    z.mod_pow(from_hex_text("10001"), z);
    EXPECT_EQ(hex_of(z), hex_of(expected));
}

// mod_pow_secret_pair gives what two mod_pow_secret calls give: for the RSA-2048 halves (interleaved
// where the processor allows), halves of unequal or other widths, and moduli that leave Montgomery form.
TEST_F(montgomery_cross_check, secret_pairs_match_single_powers) {
    // Sets the top bit and the lowest bit, so the modulus has its full bit length and is odd. The
    // 32-word ones are then true 1024-bit moduli.
    auto odd_modulus = [&](std::int32_t words) {
        integer m = random_value(words);
        m.words()[0] |= 0x80000000u;
        m.words()[words - 1] |= 1;
        return m;
    };
    // The exponent keeps its width of 32 words while its value has at most 30. The top 64 bits are
    // zeros that the power has to step through without changing the result.
    integer leading_zeros = random_value(32);
    leading_zeros.words()[0] = 0;
    leading_zeros.words()[1] = 0;
    // The members are filled from the shared generator in the order they are written, so a row
    // inserted in the middle changes the random values of the rows after it.
    const struct {
        const char* name;
        integer x_modulus, x_exponent, y_modulus, y_exponent;
    } cases[] = {
        {"1024-bit halves", odd_modulus(32), random_value(32), odd_modulus(32), random_value(32)},
        {"exponents with leading zero words", odd_modulus(32), leading_zeros, odd_modulus(32),
         random_value(32)},
        {"exponent widths differ", odd_modulus(32), random_value(31), odd_modulus(32), random_value(32)},
        {"modulus widths differ", odd_modulus(32), random_value(32), odd_modulus(31), random_value(31)},
        {"empty exponents", odd_modulus(32), integer(), odd_modulus(32), integer()},
        {"small moduli", odd_modulus(3), random_value(3), odd_modulus(5), random_value(2)},
        {"even and one", from_hex_text("123456789abcdef0"), random_value(2), small(1), random_value(2)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The base of 70 words is wider than twice either modulus, so it needs a real reduction.
        // The modulus of x as its own base gives 0 on that side unless the exponent is zero.
        const integer bases[] = {random_value(32), random_value(70), integer(), small(1), c.x_modulus};
        for (const integer& base : bases) {
            for (const bool portable : {false, true}) {
                std::optional<krel::cpu::hidden::scoped_restriction> restriction;
                if (portable)
                    restriction.emplace(krel::cpu::feature_set{krel::cpu::feature::sse2});
                integer x_expected(base);
                x_expected.mod_pow_secret(c.x_modulus, c.x_exponent);
                integer y_expected(base);
                // y starts from base + 7, so the two halves have different bases. If the pair form
                // read one base for both or wrote the results to the wrong side, the comparison
                // would show it even with similar moduli.
                y_expected.add(small(7));
                y_expected.mod_pow_secret(c.y_modulus, c.y_exponent);
                integer x(base);
                integer y(base);
                y.add(small(7));
                krel::bignum::mod_pow_secret_pair(x, c.x_modulus, c.x_exponent, y, c.y_modulus, c.y_exponent);
                EXPECT_EQ(hex_of(x), hex_of(x_expected)) << (portable ? "portable" : "");
                EXPECT_EQ(hex_of(y), hex_of(y_expected)) << (portable ? "portable" : "");
            }
        }
    }
}

// ---- Montgomery constants kept for a modulus ----

// Powers through kept constants equal mod_pow's, width included, for the moduli mod_pow takes through
// Montgomery form and for those it does not (which keep nothing); the constants know their modulus's
// value, leading zero words aside.
TEST(bignum_montgomery_constants, powers_equal_mod_pow_and_the_modulus_is_recognised) {
    krel::random::uniform::generator g(0x4D43);
    auto random_value = [&](std::int32_t words) {
        integer x(words);
        for (word& w : x.words())
            w = g.next();
        return x;
    };
    auto odd = [&](std::int32_t words) {
        integer m = random_value(words);
        m.words()[0] |= 0x80000000u;
        m.words()[words - 1] |= 1;
        return m;
    };
    integer even = odd(8);
    // Index 7 is the lowest of the eight words. Clearing its last bit makes the modulus even, so
    // no Montgomery constants can be kept for it and power must reach the answer another way.
    even.words()[7] &= ~word{1};
    // The last entry puts 16 zero digits in front of a four-word number, which gives six words
    // with two leading zero words. The three entries before it are 7, 1 and 0, all one word wide.
    const integer moduli[] = {odd(2), odd(3), odd(32), odd(64), even, small(7), small(1), integer(),
                              from_hex_text("0000000000000000" + hex_of(odd(4)))};
    const integer exponents[] = {integer(), small(1), small(3), small(65537), random_value(5)};
    for (const integer& m : moduli) {
        SCOPED_TRACE("modulus " + hex_of(m));
        const krel::bignum::montgomery_constants constants(m);
        EXPECT_TRUE(constants.made_for(m));
        integer other(m);
        // The step of 2 leaves an odd modulus odd and an even one even, so the two differ in value
        // alone. made_for has to compare the number and cannot settle for its width or its lowest
        // bit.
        other.add_small(2);
        EXPECT_FALSE(constants.made_for(other));
        const integer bases[] = {integer(), small(1), m, random_value(m.width() + 3), random_value(1)};
        for (const integer& base : bases) {
            for (const integer& e : exponents) {
                integer expected(base);
                expected.mod_pow(m, e);
                integer x(base);
                // The modulus is not passed again: power takes it from the constants and
                // overwrites x. One object serves all the bases and exponents, so a power must
                // leave nothing behind that alters the next.
                constants.power(x, e);
                EXPECT_EQ(hex_of(x), hex_of(expected)) << "base " << hex_of(base) << " exponent " << hex_of(e);
                EXPECT_EQ(x.width(), expected.width());
            }
        }
    }
    // Leading zero words do not make another modulus.
    const integer m = odd(4);
    const krel::bignum::montgomery_constants constants(m);
    // The same number held in nine words instead of four must still be recognised.
    EXPECT_TRUE(constants.made_for(from_hex_text(hex_of(m), 9)));
}

// ---- the secret-exponent forms take no branch and no memory index on the exponent ----

// Memcheck is told that the exponent's bytes are undefined; any branch or address computed from them
// (from the bits or from any value derived from them) is then reported as an error. The results are
// declared defined again before they are compared.
[[maybe_unused]] void exercise_secret_exponents_under_memcheck() {
    // Only errors raised from here on count: start-up code of the test binary is not under test.
    const unsigned errors_before = VALGRIND_COUNT_ERRORS;
    krel::random::uniform::generator g(0xC0175);
    auto random_value = [&](std::int32_t words) {
        integer x(words);
        for (word& w : x.words())
            w = g.next();
        return x;
    };
    integer m = random_value(64);
    m.words()[0] |= 0x80000000u;
    m.words()[63] |= 1;
    const integer base = random_value(64);
    integer e = random_value(64);
    integer expected(base);
    // The expected value is computed before the exponent is marked, so nothing that mod_pow does
    // with it can count as an error.
    expected.mod_pow(m, e);
    // Marking changes only what memcheck knows about the 256 bytes, not the bytes themselves, so
    // the power still comes out right. Anything computed from them carries the mark along.
    VALGRIND_MAKE_MEM_UNDEFINED(e.words().data(), sizeof(word) * 64);
    integer r(base);
    r.mod_pow_secret(m, e);
    // The result depends on the exponent and so carries the mark. Without this line, hex_of would
    // branch on marked words while making the text, and that would be counted as an error.
    VALGRIND_MAKE_MEM_DEFINED(r.words().data(), sizeof(word) * static_cast<std::size_t>(r.width()));
    VALGRIND_MAKE_MEM_DEFINED(e.words().data(), sizeof(word) * 64);
    EXPECT_EQ(hex_of(r), hex_of(expected));

    // The CRT halves of RSA-2048: two 1024-bit powers side by side.
    integer p = random_value(32);
    p.words()[0] |= 0x80000000u;
    p.words()[31] |= 1;
    integer q = random_value(32);
    q.words()[0] |= 0x80000000u;
    q.words()[31] |= 1;
    integer dp = random_value(32);
    integer dq = random_value(32);
    integer p_expected(base);
    p_expected.mod_pow(p, dp);
    integer q_expected(base);
    q_expected.mod_pow(q, dq);
    // Both exponents are marked before the one call that handles them side by side, so a branch on
    // either half is seen.
    VALGRIND_MAKE_MEM_UNDEFINED(dp.words().data(), sizeof(word) * 32);
    VALGRIND_MAKE_MEM_UNDEFINED(dq.words().data(), sizeof(word) * 32);
    integer rp(base);
    integer rq(base);
    krel::bignum::mod_pow_secret_pair(rp, p, dp, rq, q, dq);
    VALGRIND_MAKE_MEM_DEFINED(rp.words().data(), sizeof(word) * static_cast<std::size_t>(rp.width()));
    VALGRIND_MAKE_MEM_DEFINED(rq.words().data(), sizeof(word) * static_cast<std::size_t>(rq.width()));
    VALGRIND_MAKE_MEM_DEFINED(dp.words().data(), sizeof(word) * 32);
    VALGRIND_MAKE_MEM_DEFINED(dq.words().data(), sizeof(word) * 32);
    EXPECT_EQ(hex_of(rp), hex_of(p_expected));
    EXPECT_EQ(hex_of(rq), hex_of(q_expected));

    // The Diffie-Hellman shape: 2 to a 512-bit exponent at a fixed width.
    krel::bignum::fixed_unsigned_integer<65> fm;
    krel::bignum::fixed_unsigned_integer<65> fx;
    krel::bignum::copy(fm.words(), m);
    // Index 64 is the lowest of the 65 words, so this sets the value 2. fx is the base going in
    // and the result coming out.
    fx.words()[64] = 2;
    integer x = random_value(16);
    integer expected_dh;
    expected_dh.set_small(2);
    expected_dh.mod_pow(m, x);
    VALGRIND_MAKE_MEM_UNDEFINED(x.words().data(), sizeof(word) * 16);
    krel::bignum::fixed_power_modulo<2048>(fm, fx, x);
    VALGRIND_MAKE_MEM_DEFINED(fx.words().data(), sizeof(word) * 65);
    VALGRIND_MAKE_MEM_DEFINED(x.words().data(), sizeof(word) * 16);
    EXPECT_EQ(hex_of(fx), hex_of(expected_dh));
    // Memcheck only prints and counts its errors; this comparison is what turns them into a failed
    // test and a nonzero exit status, which the parent process checks.
    EXPECT_EQ(VALGRIND_COUNT_ERRORS, errors_before) << "memcheck saw a branch or index on a secret exponent";
}

TEST(bignum_constant_time, secret_exponents_take_no_branch_or_index_on_their_bits) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "memcheck cannot run a sanitizer build; the optimised test build runs this check";
#else
    // The test has two roles. Under Valgrind it does the real work and returns; outside it starts
    // itself again below. Without the return, each run under Valgrind would go on to start
    // another.
    if (RUNNING_ON_VALGRIND) {
        exercise_secret_exponents_under_memcheck();
        return;
    }
    if (access("/usr/bin/valgrind", X_OK) != 0)
        GTEST_SKIP() << "/usr/bin/valgrind is not installed";
    // This same test, run again under memcheck; an error on the marked bytes fails it there.
    std::error_code error;
    // The link /proc/self/exe leads to the running test binary, so the second run uses the same
    // build whatever the current directory or argv[0] is.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe", error).string();
    ASSERT_FALSE(error) << error.message();
    // The filter spells out this test's own suite and name and has to be changed together with
    // them.
    const auto run = krel_test::run_command(
        "/usr/bin/valgrind --tool=memcheck --leak-check=no --quiet " +
        krel_test::shell_quote(self) +
        " --gtest_filter=bignum_constant_time.secret_exponents_take_no_branch_or_index_on_their_bits 2>&1");
    EXPECT_EQ(run.status, 0) << run.output;
    // Status 0 alone is not enough: a filter that matches nothing also ends with status 0. Asking
    // for one passed test rules that out.
    EXPECT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos) << run.output;
#endif
}

TEST(bignum, divide_with_caller_scratch) {
    // The scratch form gives integer::divide's results and leaves its scratch wiped.
    const struct {
        const char* u;
        const char* v;
    } cases[] = {
        {"fedcba9876543210fedcba9876543210fedcba98", "123456789abcdef01"},
        {"ffffffffffffffffffffffffffffffff", "ffffffffffffffff"},
        {"1234", "56789abcdef0123456"},
        {"56789abcdef0123456", "56789abcdef0123456"},
        {"56789abcdef0123456", "7"},
        {"56789abcdef0123456", "0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.u) + " / " + c.v);
        // Each dividend is widened to six words, the width for which the scratch is sized below,
        // and each divisor to four. The same widths are used for both forms so that only the
        // scratch differs.
        integer q1 = from_hex_text(c.u, 6);
        integer r1 = from_hex_text(c.v, 4);
        q1.divide(r1.words());
        integer q2 = from_hex_text(c.u, 6);
        integer r2 = from_hex_text(c.v, 4);
        // The fill pattern tells untouched words from wiped ones. After the division a word may
        // hold the pattern or zero; another value would be a leftover of the computation.
        std::vector<word> scratch(static_cast<std::size_t>(krel::bignum::divide_scratch_words(6)),
                                  0xA5A5A5A5);
        krel::bignum::divide(q2.words(), r2.words(),
                             word_range(scratch.data(), static_cast<std::int32_t>(scratch.size())));
        EXPECT_EQ(hex_of(q2), hex_of(q1));
        EXPECT_EQ(hex_of(r2), hex_of(r1));
        for (const word w : scratch)
            EXPECT_TRUE(w == 0 || w == 0xA5A5A5A5) << "scratch left holding dividend or divisor bits";
    }
}

TEST(bignum, gcd_edges) {
    integer a = small(12);
    integer b = small(18);
    // The result goes to the second range and the first ends as zero: gcd(12, 18) = 6.
    EXPECT_TRUE(krel::bignum::gcd(a.words(), b.words()));
    EXPECT_EQ(hex_of(b), "6");
    EXPECT_TRUE(a.is_zero());

    a = small(40);
    // This is a zero two words wide, not the number 2. 40 is 28 in hexadecimal.
    b = integer(2);
    EXPECT_TRUE(krel::bignum::gcd(a.words(), b.words())) << "gcd(a, 0) = a";
    EXPECT_EQ(hex_of(b), "28");

    a = from_hex_text("10000000000000000");
    b = integer();
    // With b = 0 the result is a itself, and 2^64 needs three words. The call reports this instead
    // of cutting the value down.
    EXPECT_FALSE(krel::bignum::gcd(a.words(), b.words())) << "a does not fit b's one word";

    a = integer();
    b = integer();
    // gcd(0, 0) is taken as 0, and that counts as success.
    EXPECT_TRUE(krel::bignum::gcd(a.words(), b.words()));
    EXPECT_TRUE(b.is_zero());
}

TEST(bignum, fixed_width_word_operations) {
    // The borrow of sub_small leaves the two's complement.
    integer x = from_hex_text("0", 2);
    // 0 - 1 in two words gives 2^64 - 1 with a borrow of 1. The next subtraction clears only the
    // low word and needs no borrow.
    EXPECT_EQ(krel::bignum::sub_small(x.words(), 1), 1u);
    EXPECT_EQ(hex_of(x), "ffffffffffffffff");
    EXPECT_EQ(krel::bignum::sub_small(x.words(), 0xFFFFFFFF), 0u);
    EXPECT_EQ(hex_of(x), "ffffffff00000000");
    // This fills the low word again and gives all ones; adding 1 then carries through both words
    // and out, leaving zero at the same width.
    krel::bignum::add_small(x.words(), 0xFFFFFFFF);
    krel::bignum::add_small(x.words(), 1);
    EXPECT_TRUE(x.is_zero()) << "the carry out of the top word is dropped";

    x = from_hex_text("1", 3);
    // In three words -1 is 2^96 - 1. Negating again brings back 1, so the carry has to run through
    // all the words both ways.
    krel::bignum::negate(x.words());
    EXPECT_EQ(hex_of(x), "ffffffffffffffffffffffff");
    krel::bignum::negate(x.words());
    EXPECT_EQ(hex_of(x), "1");

    // A subtrahend wider than the target: its high words decide the borrow.
    x = from_hex_text("5", 1);
    // The target has one word, so 5 - (2^32 + 3) leaves 5 - 3 = 2 there, and the borrow comes from
    // the 1 in the word above. In the next case the extra words are zero and no borrow results.
    EXPECT_EQ(krel::bignum::sub(x.words(), from_hex_text("100000003")), 1u);
    EXPECT_EQ(hex_of(x), "2");
    x = from_hex_text("5", 1);
    EXPECT_EQ(krel::bignum::sub(x.words(), from_hex_text("3", 4)), 0u);
    EXPECT_EQ(hex_of(x), "2");

    // Shift counts from outside: huge counts give zero and never read out of range.
    for (std::uint64_t k :
         {std::uint64_t{96}, std::uint64_t{97}, std::uint64_t{1} << 40, ~std::uint64_t{0}}) {
        SCOPED_TRACE(k);
        // Three words hold 96 bits, so 96 is the smallest count that clears everything. 2^40 would
        // become 0 if the count were cut to 32 bits, and the value would then come back unshifted.
        x = from_hex_text("ffffffffffffffffffffffff");
        krel::bignum::shift_left(x.words(), k);
        EXPECT_TRUE(x.is_zero());
        x = from_hex_text("ffffffffffffffffffffffff");
        krel::bignum::shift_right(x.words(), k);
        EXPECT_TRUE(x.is_zero());
    }
    x = from_hex_text("ffffffffffffffffffffffff");
    // One less than the width leaves just the former top bit.
    krel::bignum::shift_right(x.words(), 95);
    EXPECT_EQ(hex_of(x), "1");

    EXPECT_EQ(krel::bignum::leading_zero_words(from_hex_text("1ff", 3)), 2);
    // Two whole zero words make 8 bytes, and the low word 000001ff adds 2 more.
    EXPECT_EQ(krel::bignum::leading_zero_bytes(from_hex_text("1ff", 3)), 10);
    EXPECT_EQ(krel::bignum::leading_zero_bytes(integer(3)), 12);
    EXPECT_EQ(krel::bignum::leading_zero_words(integer(3)), 3);
    EXPECT_EQ(krel::bignum::bit_length(from_hex_text("1ff", 3)), 9);
    EXPECT_EQ(krel::bignum::bit_length(integer(4)), 0);
    // As big-endian bytes this is 0x100, whose highest set bit is the ninth, so leading zero bytes
    // do not count.
    const unsigned char be[] = {0, 0, 0x01, 0x00};
    EXPECT_EQ(krel::bignum::bit_length(krel::array_const_ref<unsigned char>(be)), 9);
    EXPECT_EQ(krel::bignum::bit_length(std::uint64_t{0}), 0);
    EXPECT_EQ(krel::bignum::bit_length(~std::uint64_t{0}), 64);
    // A 1 followed by 17 hexadecimal zeros has its only bit at 17 * 4 = 68. Zero has no set bit
    // and gives -1, which no real position can be.
    EXPECT_EQ(krel::bignum::lowest_set_bit(from_hex_text("100000000000000000", 4)), 68);
    EXPECT_EQ(krel::bignum::lowest_set_bit(integer(4)), -1);

    x = from_hex_text("123456789", 2);
    EXPECT_EQ(krel::bignum::div_small(x.words(), 0), 0u);
    EXPECT_TRUE(x.is_zero()) << "division by zero gives zero";
    EXPECT_EQ(krel::bignum::mod_small(from_hex_text("123456789"), 0), 0u);

    // copy: right-aligned, reporting lost high words.
    integer to(2);
    EXPECT_TRUE(krel::bignum::copy(to.words(), from_hex_text("abc", 5)));
    EXPECT_EQ(hex_of(to), "abc");
    // The source has 17 digits and the target room for 16. The low words are still written, so the
    // caller sees the lost top digit only in the return value.
    EXPECT_FALSE(krel::bignum::copy(to.words(), from_hex_text("1000000000000000a")));
    EXPECT_EQ(hex_of(to), "a");
}

TEST(bignum, byte_forms) {
    krel::array<unsigned char> out;
    // Bytes come out with the highest first and without leading zeros, but zero still yields one
    // byte, so the array is not empty.
    krel::bignum::to_bytes(integer(3), out);
    EXPECT_EQ(krel_test::to_hex(out.data(), out.size()), "00");
    krel::bignum::to_bytes(from_hex_text("100", 4), out);
    EXPECT_EQ(krel_test::to_hex(out.data(), out.size()), "0100");
    krel::bignum::to_bytes(from_hex_text("ffeeddccbbaa998877"), out);
    EXPECT_EQ(krel_test::to_hex(out.data(), out.size()), "ffeeddccbbaa998877");

    unsigned char two[2];
    // 0x10000 needs three bytes. The call returns false, yet the two low bytes, here both zero,
    // are stored all the same.
    EXPECT_FALSE(
        krel::bignum::to_fixed_bytes(krel::array_ref<unsigned char>(two, 2), from_hex_text("10000")));
    EXPECT_EQ(krel_test::to_hex(two, 2), "0000") << "the low-order bytes are written";
    unsigned char five[5];
    EXPECT_TRUE(
        krel::bignum::to_fixed_bytes(krel::array_ref<unsigned char>(five, 5), from_hex_text("abcd", 3)));
    EXPECT_EQ(krel_test::to_hex(five, 5), "000000abcd");

    integer x(2);
    const krel_test::bytes wide = krel_test::from_hex("0000000000000000112233445566778899");
    // Of the 17 bytes the last eight fit in two words. The 0x11 just above them is not zero, so
    // the call reports a loss, whereas the zeros further up would not matter.
    EXPECT_FALSE(krel::bignum::from_bytes(x.words(), krel_test::view(wide)));
    EXPECT_EQ(hex_of(x), "2233445566778899");
    const krel_test::bytes padded = krel_test::from_hex("000000000000000000112233");
    EXPECT_TRUE(krel::bignum::from_bytes(x.words(), krel_test::view(padded))) << "leading zero bytes fit";
    EXPECT_EQ(hex_of(x), "112233");
    // No bytes at all mean zero, and the value from the previous call must not remain.
    EXPECT_TRUE(krel::bignum::from_bytes(x.words(), krel::array_const_ref<unsigned char>()));
    EXPECT_TRUE(x.is_zero());
}

TEST(bignum, widths_and_inline_storage) {
    integer one_word;
    EXPECT_EQ(one_word.width(), 1);
    // The word is the first thing in the object, so its address equals that of the object. The
    // wiping test for a one-word value relies on the same layout.
    EXPECT_EQ(static_cast<const void*>(one_word.words().data()), static_cast<const void*>(&one_word))
        << "a one-word value lives in the object";

    integer x;
    // The second argument is a size in bits: 70 bits round up to three words. A size of 0 still
    // gives one word, and set_small may also narrow the value, as the next call shows.
    x.set_small(7, 70);
    EXPECT_EQ(x.width(), 3);
    EXPECT_EQ(hex_of(x), "7");
    x.set_small(9, 0);
    EXPECT_EQ(x.width(), 1);

    x.assign(from_hex_text("1"), 100);
    EXPECT_EQ(x.width(), 4);
    // 25 digits take 13 bytes and so four words, exactly what x already has; the requested 0 bits
    // do not shrink it.
    x.assign(from_hex_text("123456789abcdef0123456789"), 0);
    EXPECT_EQ(x.width(), 4) << "the width only grows";
    x.assign(from_hex_text("1", 9), 0);
    EXPECT_EQ(x.width(), 4) << "leading zero words of the source do not widen";
    EXPECT_EQ(hex_of(x), "1");

    // reserve counts in words, unlike set_small and assign, and does nothing when the value is
    // already that wide.
    x.reserve(2);
    EXPECT_EQ(x.width(), 4);
    x.reserve(6);
    EXPECT_EQ(x.width(), 6);

    integer a = from_hex_text("ffffffff");
    a.add_small(1);
    EXPECT_EQ(a.width(), 2);
    EXPECT_EQ(hex_of(a), "100000000");
    a = from_hex_text("ffffffff");
    // (2^32 - 1)^2 = 2^64 - 2^33 + 1, the largest product of two words, and it just fits in two.
    a.mul_small(0xFFFFFFFF);
    EXPECT_EQ(hex_of(a), "fffffffe00000001");
    a = from_hex_text("0", 5);
    a.mul(from_hex_text("123"));
    EXPECT_EQ(a.width(), 5) << "a zero product keeps the width";
    EXPECT_TRUE(a.is_zero());

    // swap and move across the inline/heap boundary.
    integer inline_value = small(5);
    integer heap_value = from_hex_text("aaaaaaaabbbbbbbbcccccccc");
    // A one-word value lives inside its object and a longer one in a separate block. Exchanging
    // only the pointers would leave heap_value pointing into inline_value, so the word has to be
    // carried across and the pointer set to the new owner.
    inline_value.swap(heap_value);
    EXPECT_EQ(hex_of(inline_value), "aaaaaaaabbbbbbbbcccccccc");
    EXPECT_EQ(hex_of(heap_value), "5");
    EXPECT_EQ(static_cast<const void*>(heap_value.words().data()), static_cast<const void*>(&heap_value));
    // Moving has the same trap: the new object must point at its own word and not at that of the
    // source.
    integer moved(std::move(heap_value));
    EXPECT_EQ(hex_of(moved), "5");
    EXPECT_EQ(static_cast<const void*>(moved.words().data()), static_cast<const void*>(&moved));
    integer moved_heap(std::move(inline_value));
    EXPECT_EQ(hex_of(moved_heap), "aaaaaaaabbbbbbbbcccccccc");
    // A moved-from integer is left as zero and can still be used.
    EXPECT_TRUE(inline_value.is_zero());
}

TEST(bignum, hostile_widths_are_refused_before_allocating) {
    EXPECT_THROW(integer(-1), krel::general_exception);
    EXPECT_THROW(integer(krel::bignum::max_words + 1), krel::general_exception);
    integer x;
    // Rounding this bit count up in 32-bit arithmetic, (0xFFFFFFFF + 31) / 32, would wrap round to
    // 0 words and seem harmless. It has to be refused as the huge size it is.
    EXPECT_THROW(x.set_small(1, 0xFFFFFFFFu), krel::general_exception);
    EXPECT_THROW(x.reserve(0x7FFFFFFF), krel::general_exception);
    EXPECT_THROW(x.assign(from_hex_text("1"), 0xFFFFFFFFu), krel::general_exception);
    EXPECT_EQ(x.width(), 1) << "a refused request changes nothing";

    // A product wider than the limit is refused, the operands unchanged.
    integer big(krel::bignum::max_words / 2 + 1);
    // Index 0 is the top word. Setting it makes the value really as long as its width, so the
    // product cannot be shortened by dropping leading zero words.
    big.words()[0] = 1;
    integer other(big);
    EXPECT_THROW(big.mul(other), krel::general_exception);
    // The width check comes before the operand is touched, so big can still be used for the square
    // below.
    EXPECT_EQ(big.width(), krel::bignum::max_words / 2 + 1);
    EXPECT_THROW(big.square(), krel::general_exception);
}

// ---- wiping ----

class bignum_wipe : public free_observer::fixture {};

TEST_F(bignum_wipe, destroyed_and_replaced_blocks_are_wiped) {
    const void* block = nullptr;
    {
        integer secret = from_hex_text("5ec7e75ec7e75ec7e75ec7e7");
        // The address has to be taken while the integer is alive. Three words do not fit inside
        // the object, so they are in a block of 12 bytes that the destructor gives back.
        block = secret.words().data();
    }
    EXPECT_TRUE(freed_wiped(block, 12));

    // Growth replaces the block: the old one goes back wiped.
    integer grows = from_hex_text("ffffffffffffffff");
    const void* old_block = grows.words().data();
    // Both words are all ones, so adding 1 carries into a third word and forces a larger block.
    // The address kept above identifies the old one of 8 bytes.
    grows.add_small(1);
    EXPECT_NE(static_cast<const void*>(grows.words().data()), old_block);
    EXPECT_TRUE(freed_wiped(old_block, 8));

    integer product = from_hex_text("123456789abcdef0");
    old_block = product.words().data();
    product.mul(from_hex_text("fedcba9876543210"));
    EXPECT_TRUE(freed_wiped(old_block, 8));

    // Scratch of the long division and of the modular operations.
    freed.clear();
    integer u = from_hex_text("123456789abcdef0123456789abcdef0123456789abcdef0");
    integer v = from_hex_text("fedcba9876543210fedcba98");
    u.mod_pow(v, from_hex_text("10001"));
    // Without this check the loop below would pass even if no block had been seen.
    EXPECT_FALSE(freed.empty());
    for (const auto& f : freed)
        EXPECT_TRUE(f.all_zero);
}

// Copies bytes through a call the optimiser cannot see into. Once its destructor has run an object's
// storage holds nothing the language promises, so an optimised build may fold a direct read of it away
// and the check would see stale bytes that were never there at run time.
__attribute__((noinline)) std::vector<unsigned char> storage_bytes(const void* p, std::size_t n) {
    // The empty assembly takes the pointer and declares that it may change memory. The compiler
    // therefore has to read the bytes again afterwards and cannot work out their values
    // beforehand.
    asm volatile("" : : "r"(p) : "memory");
    const auto* bytes = static_cast<const unsigned char*>(p);
    return std::vector<unsigned char>(bytes, bytes + n);
}

TEST(bignum, inline_value_is_wiped_on_destruction) {
    alignas(integer) unsigned char storage[sizeof(integer)] = {};
    auto* x = new (storage) integer();
    x->set_small(0xA5A5A5A5);
    // The destructor is called by hand because the storage belongs to the array and must outlast
    // the object so that it can be inspected.
    x->~integer();
    // The value at the front and the word pointer at the back; padding between them belongs to no
    // member (an optimised build does not keep the zeros the storage started with there).
    const std::vector<unsigned char> after = storage_bytes(storage, sizeof storage);
    // Makes sure that the word at the front and the pointer at the back do not overlap, so the two
    // loops look at separate bytes.
    static_assert(sizeof(integer) >= sizeof(krel::bignum::word) + sizeof(void*));
    for (std::size_t i = 0; i < sizeof(krel::bignum::word); ++i)
        EXPECT_EQ(after[i], 0) << i;
    for (std::size_t i = sizeof storage - sizeof(void*); i < sizeof storage; ++i)
        EXPECT_EQ(after[i], 0) << i;
}

// ---- random draws ----

TEST(bignum, random_up_to) {
    // A bound of all ones takes the bytes as they come.
    std::vector<unsigned char> drawn;
    krel::bignum::random_bytes_source fixed([&](krel::array_ref<unsigned char> out) {
        for (auto& b : out)
            b = 0xC3;
        // Records the size of each request, so the test sees both how many draws were made and how
        // long they were.
        drawn.push_back(static_cast<unsigned char>(out.size()));
    });
    integer r;
    for (int i = 0; i < 4; ++i) {
        r.random_up_to(fixed, small(0xFF));
        EXPECT_EQ(hex_of(r), "c3");
    }
    EXPECT_EQ(drawn, std::vector<unsigned char>(4, 1)) << "one byte a draw";

    // Bound 10: k = floor(255 / 11) = 23; 0xFF / 23 = 11 is above the bound and is drawn again,
    // 0xE6 / 23 = 10 is taken.
    std::vector<unsigned char> sequence = {0xFF, 0xFF, 0xE6};
    // Counts the bytes handed out. The source reads through at(), so one draw more than scripted
    // throws an exception and does not read past the end.
    std::size_t next = 0;
    krel::bignum::random_bytes_source scripted([&](krel::array_ref<unsigned char> out) {
        for (auto& b : out)
            b = sequence.at(next++);
    });
    r.random_up_to(scripted, small(10));
    EXPECT_EQ(hex_of(r), "a");
    EXPECT_EQ(next, 3u);

    // A zero bound draws nothing.
    next = 0;
    r.random_up_to(scripted, integer(3));
    EXPECT_TRUE(r.is_zero());
    // The result takes the width of the bound even when nothing is drawn.
    EXPECT_EQ(r.width(), 3);
    EXPECT_EQ(next, 0u);

    // Every value of a small range comes up, and nothing above it.
    krel::random::uniform::generator g(77);
    krel::bignum::random_bytes_source uniform([&](krel::array_ref<unsigned char> out) {
        for (auto& b : out)
            b = static_cast<unsigned char>(g.next());
    });
    // The bound is 2^64 + 5, just over a word boundary, so it spans three words with only one bit
    // in the top one.
    const integer bound = from_hex_text("10000000000000005");
    int counts[6] = {};
    for (int i = 0; i < 600; ++i) {
        integer small_bound = small(5);
        r.random_up_to(uniform, small_bound);
        // This also guards the counter below, since a value above 5 would index past its six
        // entries.
        ASSERT_LE(krel::bignum::compare(r, small_bound), 0);
        ++counts[r.words()[0]];
        r.random_up_to(uniform, bound);
        ASSERT_LE(krel::bignum::compare(r, bound), 0);
        EXPECT_EQ(r.width(), bound.width());
    }
    // 600 draws over six values average 100 each, so a count of 50 leaves ample room. The seed is
    // fixed, and the counts are the same on each run.
    for (int c : counts)
        EXPECT_GT(c, 50);
}

// The secret draw keeps the bound's bit length and redraws zero and values at or above the bound.
TEST(bignum, random_nonzero_below_secret) {
    std::vector<unsigned char> sequence;
    std::size_t next = 0;
    krel::bignum::random_bytes_source scripted([&](krel::array_ref<unsigned char> out) {
        for (auto& b : out)
            b = sequence.at(next++);
    });
    // A case gives the bound, the bytes the source will hand out in order, with the highest byte
    // of each draw first, and the value that must be accepted in the end.
    struct draw_case {
        const char* bound;
        std::vector<unsigned char> bytes;
        const char* expected;
    };
    // For 1f5 a draw takes two bytes and keeps nine bits: 00 00 is zero, FF F5 becomes 1f5, the
    // bound itself, and 03 F4 becomes 1f4, the first value in range.
    const draw_case cases[] = {
        // 9 bits: the top byte keeps one bit. Zero and the bound itself are drawn again.
        {"1f5", {0x00, 0x00, 0xFF, 0xF5, 0x03, 0xF4}, "1f4"},
        {"1f5", {0xFE, 0x01}, "1"},
        // Two bits: 3 is above the only value 1.
        {"2", {0xFF, 0x01}, "1"},
        // Whole bytes: nothing is masked off.
        {"ff01", {0xFF, 0x01, 0xFF, 0x00}, "ff00"},
        // 129 bits over 17 bytes: the top byte 0xFF keeps its low bit, giving 2^128 = bound - 1.
        {"100000000000000000000000000000001",
         {0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
          0x00},
         "100000000000000000000000000000000"},
        // Nothing lies in range below 2: no draw.
        {"1", {}, "0"},
        {"0", {}, "0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bound);
        sequence = c.bytes;
        next = 0;
        integer r;
        const integer bound = from_hex_text(c.bound);
        r.random_nonzero_below_secret(scripted, bound);
        EXPECT_EQ(hex_of(r), c.expected);
        EXPECT_EQ(r.width(), bound.width());
        // Fewer bytes would mean that a value was accepted too early, for instance zero or the
        // bound.
        EXPECT_EQ(next, c.bytes.size()) << "every scripted byte drawn";
    }

    // Every value of a small range comes up, and neither 0 nor the bound.
    krel::random::uniform::generator g(78);
    krel::bignum::random_bytes_source uniform([&](krel::array_ref<unsigned char> out) {
        for (auto& b : out)
            b = static_cast<unsigned char>(g.next());
    });
    int counts[6] = {};
    for (int i = 0; i < 600; ++i) {
        integer r;
        // The temporary integer lives until the end of this statement, so its words stay valid for
        // the whole call.
        r.random_nonzero_below_secret(uniform, small(6).words());
        ASSERT_EQ(r.width(), 1);
        ASSERT_GE(r.words()[0], 1u);
        ASSERT_LT(r.words()[0], 6u);
        ++counts[r.words()[0]];
    }
    // 600 draws over the five values 1 to 5 average 120 each. Index 0 of the counters stays
    // unused, so that a value is its own index.
    for (int v = 1; v < 6; ++v)
        EXPECT_GT(counts[v], 70) << v;
}

TEST(bignum, formatter_hook) {
    const integer x = from_hex_text("1234567890abcdef1234567890abcdef");
    EXPECT_EQ(krel::string::format("%{}|%{x}|%{X}", x, x, x),
              "24197857200151252728969465429440056815|1234567890abcdef1234567890abcdef|"
              "1234567890ABCDEF1234567890ABCDEF");
    // Four zero words print as a single digit, so the width does not show in the text.
    EXPECT_EQ(krel::string::format("%{}", integer(4)), "0");
    EXPECT_EQ(krel::string::format("%{}", from_hex_text("3b9aca00")), "1000000000");
}

} // namespace

// The secret-value helpers against the public operations: less_than_mask and zero_mask against compare
// over mixed widths (leading zero words included), add_modulo_constant_time against add and mod, with
// sums below, at and above the modulus and ones that carry out of the width.
TEST(bignum, constant_time_helpers_agree_with_the_public_operations) {
    // The widths are part of the cases. ffffffff against 100000000 is ordered wrongly if only the
    // low words are compared, equal values appear in two and in five words, and the last pair
    // differs in its lowest bit alone.
    const struct {
        const char* a;
        std::int32_t a_width;
        const char* b;
        std::int32_t b_width;
    } pairs[] = {
        {"0", 1, "0", 3},
        {"1", 4, "0", 1},
        {"ffffffff", 1, "100000000", 2},
        {"100000000", 3, "ffffffff", 1},
        {"123456789abcdef0", 2, "123456789abcdef0", 5},
        {"123456789abcdef1", 2, "123456789abcdef0", 2},
        {"fffffffffffffffffffffffe", 3, "ffffffffffffffffffffffff", 3},
    };
    for (const auto& p : pairs) {
        SCOPED_TRACE(std::string(p.a) + " " + p.b);
        const integer a = from_hex_text(p.a, p.a_width);
        const integer b = from_hex_text(p.b, p.b_width);
        // The masks have all bits set for true and none for false, so they can select between
        // words without a branch. A plain 1 would not be enough.
        EXPECT_EQ(krel::bignum::less_than_mask(a, b), krel::bignum::compare(a, b) < 0 ? ~word{0} : word{0});
        EXPECT_EQ(krel::bignum::zero_mask(a), a.is_zero() ? ~word{0} : word{0});
    }
    // P-256's order, then a modulus with its top bit set so that sums carry out of the width.
    for (const char* modulus : {"ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551",
                                "fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff1"}) {
        const integer m = from_hex_text(modulus);
        integer m_minus_1(m);
        (void)krel::bignum::sub_small(m_minus_1.words(), 1);
        // For an odd modulus this is (m - 1) / 2. Two halves add up to m - 1, just below the
        // modulus, while 1 and m - 1 meet it exactly and must give 0.
        integer half(m);
        krel::bignum::shift_right(half.words(), 1);
        // Zero and one are widened to the modulus's width so that all operands have the same
        // number of words. Each value is below m, so one subtraction of m is enough to reduce a
        // sum.
        const integer values[] = {from_hex_text("0", m.width()), from_hex_text("1", m.width()), half,
                                  m_minus_1};
        for (const integer& x : values) {
            for (const integer& v : values) {
                SCOPED_TRACE(hex_of(x) + " + " + hex_of(v));
                integer expected(x);
                // This add may grow by a word and keeps the carry, whereas the call below has to
                // stay within m's width. For (m - 1) + (m - 1) the sum is 2m - 2, which overflows
                // that width, and both ways must give m - 2.
                expected.add(v);
                expected.mod(m);
                integer sum(x);
                krel::bignum::add_modulo_constant_time(sum.words(), v, m);
                EXPECT_EQ(hex_of(sum), hex_of(expected));
            }
        }
    }
}
