#include "krel_array.h"

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "free_observer_test_support.h"
#include "krel_exception.h"
#include "krel_string.h"

namespace {

using krel::array;
using krel::array_const_ref;

class FreedBlocks : public free_observer::fixture {};

std::string text_of(const krel::string& s) {
    return std::string(s.data(), static_cast<std::size_t>(s.size()));
}

template <class T> bool terminator_is_zero(const array<T>& a) {
    const auto* p = reinterpret_cast<const unsigned char*>(a.data() + a.size());
    for (std::size_t i = 0; i < sizeof(T); ++i)
        if (p[i] != 0)
            return false;
    return true;
}

template <class T> std::vector<T> to_vector(const array<T>& a) {
    return std::vector<T>(a.begin(), a.end());
}

template <class F> std::string capacity_error_message(F&& f) {
    try {
        f();
    } catch (const krel::general_exception& e) {
        return std::string(e.message_text());
    }
    return "<no exception>";
}

TEST(ArrayLimits, LargestCapacityPerElementSize) {
    // Known answers: the largest c with 8 + (c + 1) * s <= 2^31 - 1.
    struct {
        std::size_t element_size;
        std::int32_t limit;
    } cases[] = {{1, 2147483638}, {2, 1073741818}, {4, 536870908}, {8, 268435453},
                 {16, 134217726}, {24, 89478483},  {32, 67108862}, {40, 53687089},
                 {48, 44739241},  {64, 33554430},  {72, 29826160}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.element_size);
        EXPECT_EQ(krel::hidden::array_capacity_limit(c.element_size), c.limit);
        const std::int64_t bytes =
            8 + (std::int64_t{c.limit} + 1) * static_cast<std::int64_t>(c.element_size);
        EXPECT_LE(bytes, 0x7FFFFFFF);
        EXPECT_GT(bytes + static_cast<std::int64_t>(c.element_size), 0x7FFFFFFF);
    }
    EXPECT_EQ(array<double>::capacity_limit(), 268435453);
    EXPECT_EQ(array<char16_t>::capacity_limit(), 1073741818);
}

TEST(ArrayGrowth, NextCapacityRule) {
    constexpr std::int32_t byte_limit = 0x7FFFFFF6;
    struct {
        std::int32_t size;
        std::int32_t needed;
        std::int32_t expected;
    } cases[] = {
        {0, 1, 4}, // never below 4
        {0, 3, 4},
        {0, 9, 9},
        {10, 1, 15},    // half the size more
        {100, 80, 180}, // what is needed when that is more than half
        {4, 1, 6},
        {0x7FFFFFF0, 6, byte_limit}, // the margin is cut at the limit
        {0x7FFFFFF0, 1, byte_limit},
        {byte_limit - 1, 1, byte_limit},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.size << " + " << c.needed);
        EXPECT_EQ(krel::hidden::array_next_capacity(c.size, c.needed, byte_limit), c.expected);
    }
    for (auto [size, needed] : {std::pair{0x7FFFFFF0, 7}, std::pair{byte_limit, 1},
                                std::pair{0, byte_limit + 1}, std::pair{0x7FFFFFF0, 0x7FFFFFFF}}) {
        SCOPED_TRACE(testing::Message() << size << " + " << needed);
        EXPECT_EQ(
            capacity_error_message([&] { krel::hidden::array_next_capacity(size, needed, byte_limit); }),
            "Requested capacity too large");
    }
}

TEST(ArrayGrowth, CapacitiesSeenThroughTheOperations) {
    array<int> a;
    a.push_back(1);
    EXPECT_EQ(a.capacity(), 4);

    array<int> b;
    b.reserve(10);
    b.resize(10);
    ASSERT_EQ(b.capacity(), 10);
    b.push_back(7);
    EXPECT_EQ(b.capacity(), 15);

    array<int> c;
    c.reserve(100);
    c.resize(100);
    std::vector<int> eighty(80, 3);
    c.append(array_const_ref<int>(eighty.data(), 80));
    EXPECT_EQ(c.capacity(), 180);
    EXPECT_EQ(c.size(), 180);
    EXPECT_EQ(c[179], 3);

    // Construction from a view goes through the growing path; a copy of non-characters is exact.
    const int three[] = {1, 2, 3};
    array<int> d(three);
    EXPECT_EQ(d.capacity(), 4);
    array<int> e(c);
    EXPECT_EQ(e.capacity(), 180);
    krel::string s("ab");
    krel::string t(s);
    EXPECT_EQ(t.capacity(), 4);
}

TEST(ArrayEmpty, SharesTheStaticBufferAndFreesNothing) {
    std::vector<free_observer::freed_block> freed;
    {
        free_observer::recorder recording(freed);
        array<double> a;
        krel::string s;
        EXPECT_EQ(a.capacity(), 0);
        EXPECT_EQ(static_cast<void*>(a.data()), krel::hidden::array_empty_data());
        EXPECT_EQ(static_cast<void*>(s.data()), krel::hidden::array_empty_data());
        EXPECT_STREQ(s.c_str(), "");
        s.clear();
        a.resize(0);
        a.erase_back(3);
    }
    EXPECT_TRUE(freed.empty());
    // Nothing but zeros was ever written into the shared buffer.
    for (unsigned char byte : krel::hidden::array_empty_block)
        ASSERT_EQ(byte, 0);
}

TEST(ArrayLimits, RequestsBeyondTheLimitRaiseAndKeepContent) {
    array<char> s("keep");
    const std::int32_t limit = array<char>::capacity_limit();
    EXPECT_EQ(capacity_error_message([&] { s.reserve(limit + 1); }), "Requested capacity too large");
    EXPECT_EQ(capacity_error_message([&] { s.resize(limit + 1); }), "Requested capacity too large");
    EXPECT_EQ(capacity_error_message([&] { s.reserve(0x7FFFFFFF); }), "Requested capacity too large");
    // A hostile view length: the check runs before a single byte is read from the (bogus) range.
    EXPECT_EQ(capacity_error_message([&] { s.append(array_const_ref<char>("x", 0x7FFFFFFF)); }),
              "Requested capacity too large");
    EXPECT_EQ(capacity_error_message([&] { s.append(array_const_ref<char>("x", limit - 3)); }),
              "Requested capacity too large");
    EXPECT_EQ(capacity_error_message([&] { s.assign(array_const_ref<char>("x", limit + 1)); }),
              "Requested capacity too large");
    array<std::uint64_t> words;
    EXPECT_EQ(capacity_error_message([&] { words.resize(array<std::uint64_t>::capacity_limit() + 1); }),
              "Requested capacity too large");
    EXPECT_EQ(text_of(s), "keep");
    EXPECT_EQ(s.capacity(), 4);

    // The size of an insert-fill is checked without overflowing.
    EXPECT_EQ(capacity_error_message([&] { s.replace(4, 0, 0x7FFFFFFF, 'x'); }),
              "Requested capacity too large");
    EXPECT_EQ(text_of(s), "keep");
    EXPECT_THROW(s.resize(-1), krel::general_exception);
    EXPECT_THROW(s.replace(5, 0, 1, 'x'), krel::general_exception);
    EXPECT_THROW(s.replace(2, 3, 1, 'x'), krel::general_exception);
    EXPECT_EQ(text_of(s), "keep");
}

TEST(ArrayLimits, TheErrorCarriesTheLocationOfItsCheck) {
    array<char> s;
    try {
        s.reserve(0x7FFFFFFF);
        FAIL();
    } catch (const krel::exception& e) {
        EXPECT_EQ(e.where().file_name(), "krel_array.h");
        EXPECT_GT(e.where().line, 0);
    }
}

// Copies bytes through a call the optimiser cannot see into. Once its destructor has run an object's
// storage holds nothing the language promises, so an optimised build may fold a direct read of it away.
__attribute__((noinline)) std::vector<unsigned char> storage_bytes(const void* p, std::size_t n) {
    asm volatile("" : : "r"(p) : "memory");
    const auto* bytes = static_cast<const unsigned char*>(p);
    return std::vector<unsigned char>(bytes, bytes + n);
}

TEST(ArrayPoison, DestroyedHeapArrayIsPoisonedAndItsBlockWiped) {
    std::vector<free_observer::freed_block> freed;
    alignas(array<char>) unsigned char storage[sizeof(array<char>)];
    const void* block = nullptr;
    std::int32_t capacity = 0;
    {
        free_observer::recorder recording(freed);
        auto* s = ::new (storage) array<char>("secret password");
        block = s->data();
        capacity = s->capacity();
        s->~array();
    }

    ASSERT_EQ(freed.size(), 1u);
    EXPECT_EQ(freed[0].data, block);
    EXPECT_EQ(freed[0].bytes, static_cast<std::size_t>(capacity + 1));
    EXPECT_TRUE(freed[0].all_zero);

    const std::vector<unsigned char> after = storage_bytes(storage, sizeof storage);
    std::uintptr_t data;
    std::int32_t size, cap;
    std::memcpy(&data, after.data(), sizeof(data));
    std::memcpy(&size, after.data() + 8, 4);
    std::memcpy(&cap, after.data() + 12, 4);
    EXPECT_EQ(data, ~std::uintptr_t{0});
    EXPECT_EQ(size, 0x7FFFFFFF);
    EXPECT_EQ(cap, 0x3FFFFFFF);
}

TEST(ArrayPoison, EmptyArrayIsPoisonedToo) {
    alignas(array<int>) unsigned char storage[sizeof(array<int>)];
    auto* a = ::new (storage) array<int>();
    a->~array();
    const std::vector<unsigned char> after = storage_bytes(storage, sizeof storage);
    std::int32_t size;
    std::memcpy(&size, after.data() + 8, 4);
    EXPECT_EQ(size, 0x7FFFFFFF);
}

TEST(ArrayPoison, FixedArrayIsZeroFilledOnDestruction) {
    using fixed = array<char, 21>;
    alignas(fixed) unsigned char storage[sizeof(fixed)];
    auto* f = ::new (storage) fixed();
    f->append("-9223372036854775808");
    f->~fixed();
    const std::vector<unsigned char> after = storage_bytes(storage, sizeof storage);
    std::int32_t size;
    std::memcpy(&size, after.data(), 4);
    EXPECT_EQ(size, 0x7FFFFFFF);
    for (std::size_t i = 4; i < sizeof(fixed); ++i)
        ASSERT_EQ(after[i], 0) << i;
}

TEST_F(FreedBlocks, EveryReleasedBlockIsWipedForEveryElementType) {
    {
        array<double> d;
        for (int i = 0; i < 40; ++i) // several growths
            d.push_back(1.5 + i);
        array<std::uint32_t> u;
        u.resize(9);
        u.mutable_view().fill(0xFFFFFFFFu);
        u.resize(2); // shrinking keeps the bytes until the block goes
        krel::string s("0123456789abcdef");
        s.assign("a text longer than the current block"); // exact reallocation
        array<krel::string> strings;
        for (int i = 0; i < 9; ++i)
            strings.push_back(krel::string("element text"));
        krel::string moved_into("to be replaced");
        moved_into = krel::string("replacement");
    }
    EXPECT_GT(freed.size(), 10u);
    for (const auto& block : freed) {
        SCOPED_TRACE(block.bytes);
        EXPECT_TRUE(block.all_zero);
    }
}

TEST(ArrayAliasing, AppendingOwnRangeWhileGrowing) {
    krel::string s;
    s.assign("abcdefgh");
    ASSERT_EQ(s.capacity(), s.size());
    s.append(array_const_ref<char>(s.data(), 4));
    EXPECT_EQ(text_of(s), "abcdefghabcd");
    EXPECT_TRUE(terminator_is_zero(s));

    // The same with elements that own memory: the moved-from originals must not be read.
    array<krel::string> list;
    list.reserve(4);
    for (const char* t : {"one", "two", "three", "four"})
        list.push_back(krel::string(t));
    ASSERT_EQ(list.size(), list.capacity());
    list.append(array_const_ref<krel::string>(list.data() + 1, 2));
    ASSERT_EQ(list.size(), 6);
    EXPECT_EQ(text_of(list[4]), "two");
    EXPECT_EQ(text_of(list[5]), "three");
    EXPECT_EQ(text_of(list[1]), "two");
}

TEST(ArrayAliasing, InsertingOwnElementWhileGrowing) {
    array<krel::string> list;
    list.reserve(3);
    for (const char* t : {"alpha", "beta", "gamma"})
        list.push_back(krel::string(t));
    ASSERT_EQ(list.size(), list.capacity());
    list.insert(0, list[2]);
    list.push_back(list[1]);
    ASSERT_EQ(list.size(), 5);
    const char* expected[] = {"gamma", "alpha", "beta", "gamma", "alpha"};
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(text_of(list[i]), expected[i]) << i;

    // Without growth the value must be read before the tail moves over it.
    list.reserve(20);
    list.insert(1, list[3]);
    EXPECT_EQ(text_of(list[1]), "gamma");
    EXPECT_EQ(text_of(list[4]), "gamma");

    krel::string s("xyz");
    s.reserve(3);
    s.replace(s.size(), 0, 2, s[0]);
    EXPECT_EQ(text_of(s), "xyzxx");
}

TEST(ArrayAssign, CapacityAndAliasing) {
    struct {
        const char* before;
        std::int32_t reserve;
        const char* text;
        std::int32_t capacity;
    } cases[] = {
        {"abc", 0, "a much longer text", 18}, // exact fit, no margin and no minimum
        {"abcdefgh", 0, "xy", 8},             // shrinks in place
        {"abc", 10, "0123456", 10},           // fits the capacity
        {"", 0, "a", 1},
        {"abc", 0, "", 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        krel::string s(c.before);
        s.reserve(c.reserve);
        s.assign(c.text);
        EXPECT_EQ(text_of(s), c.text);
        EXPECT_EQ(s.capacity(), c.capacity);
        EXPECT_TRUE(terminator_is_zero(s));
    }
    krel::string s("hello world");
    s.assign(array_const_ref<char>(s.data() + 6, 5));
    EXPECT_EQ(text_of(s), "world");
    s = s;
    EXPECT_EQ(text_of(s), "world");

    array<krel::string> list{krel::string("a"), krel::string("b"), krel::string("c")};
    list.assign(array_const_ref<krel::string>(list.data() + 1, 2));
    ASSERT_EQ(list.size(), 2);
    EXPECT_EQ(text_of(list[0]), "b");
    EXPECT_EQ(text_of(list[1]), "c");
}

TEST(ArrayResize, ZeroFillsAndKeepsTheTerminator) {
    krel::string s("abcdef");
    EXPECT_EQ(s.resize(2), 0);
    EXPECT_EQ(text_of(s), "ab");
    EXPECT_TRUE(terminator_is_zero(s));
    EXPECT_EQ(s.resize(5), 3);
    EXPECT_EQ(s.size(), 5);
    EXPECT_EQ(std::memcmp(s.data(), "ab\0\0\0", 6), 0);

    array<double> d{1.0, 2.0};
    d.resize(7);
    for (int i = 2; i < 7; ++i)
        EXPECT_EQ(d[i], 0.0);
    EXPECT_EQ(d.capacity(), 7);
    EXPECT_TRUE(terminator_is_zero(d));

    array<krel::string> strings;
    strings.resize(3);
    EXPECT_TRUE(strings[2].empty());
}

TEST(ArrayViews, NullPointerReadsAsEmpty) {
    array_const_ref<char> null_view(nullptr, 0);
    krel::string empty;
    EXPECT_TRUE(null_view == empty);
    EXPECT_NE(null_view.data(), nullptr);
    array_const_ref<char> null_with_length(nullptr, 5);
    EXPECT_EQ(null_with_length.size(), 0);
    array_const_ref<int> ints(nullptr, 3);
    EXPECT_TRUE(ints.empty());
    krel::string from_null(array_const_ref<char>(nullptr, 0));
    EXPECT_STREQ(from_null.c_str(), "");
    EXPECT_EQ(array_const_ref<char>(static_cast<const char*>(nullptr)).size(), 0);
}

TEST(ArrayCompare, OrderAndEquality) {
    struct {
        std::vector<unsigned char> a, b;
        int expected;
    } bytes[] = {
        {{1, 2, 3}, {1, 2, 3, 4}, -1},
        {{1, 2, 4}, {1, 2, 3, 4}, 1},
        {{}, {}, 0},
        {{0x80}, {0x7F}, 1},
        {{}, {0}, -1},
        {{5, 6}, {5, 6}, 0},
        {{0xFF}, {0x00, 1}, 1},
    };
    for (const auto& c : bytes) {
        SCOPED_TRACE(testing::Message() << c.a.size() << "/" << c.b.size() << " -> " << c.expected);
        const int n_a = static_cast<int>(c.a.size()), n_b = static_cast<int>(c.b.size());
        EXPECT_EQ(krel::compare(array_const_ref<unsigned char>(c.a.data(), n_a),
                                array_const_ref<unsigned char>(c.b.data(), n_b)),
                  c.expected);
        // Characters compare as unsigned bytes too.
        EXPECT_EQ(krel::compare(array_const_ref<char>(reinterpret_cast<const char*>(c.a.data()), n_a),
                                array_const_ref<char>(reinterpret_cast<const char*>(c.b.data()), n_b)),
                  c.expected);
    }
    array<int> x{3, -1}, y{3, 2, 0};
    EXPECT_EQ(krel::compare(x.view(), y.view()), -1);
    EXPECT_TRUE(x < y);
    EXPECT_FALSE(x == y);
    array<int> z{3, -1};
    EXPECT_TRUE(x == z);
}

TEST(ArrayViewAlgorithms, FillStoresPositiveZeroAndDoublesUp) {
    array<double> d;
    d.resize(13);
    d.mutable_view().fill(1.25);
    for (double v : d)
        EXPECT_EQ(v, 1.25);
    d.mutable_view().fill(-0.0);
    for (double v : d) {
        EXPECT_EQ(v, 0.0);
        EXPECT_FALSE(std::signbit(v));
    }
    array<krel::string> s;
    s.resize(3);
    s.mutable_view().fill(krel::string("x"));
    EXPECT_EQ(text_of(s[2]), "x");
}

TEST(ArrayViewAlgorithms, Rotate) {
    struct {
        int k;
        std::vector<int> expected;
    } cases[] = {{0, {0, 1, 2, 3, 4, 5, 6}},
                 {1, {1, 2, 3, 4, 5, 6, 0}},
                 {3, {3, 4, 5, 6, 0, 1, 2}},
                 {6, {6, 0, 1, 2, 3, 4, 5}},
                 {7, {0, 1, 2, 3, 4, 5, 6}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.k);
        array<int> a{0, 1, 2, 3, 4, 5, 6};
        a.mutable_view().rotate(c.k);
        EXPECT_EQ(to_vector(a), c.expected);
    }
}

TEST(ArrayFixed, CapacityIsExact) {
    array<char, 21> f;
    f.append("12345678901234567890");
    f.push_back('1');
    EXPECT_EQ(f.size(), 21);
    EXPECT_EQ(f.c_str()[21], '\0');
    EXPECT_EQ(capacity_error_message([&] { f.push_back('2'); }), "Requested capacity too large");
    EXPECT_EQ(capacity_error_message([&] { f.append("2"); }), "Requested capacity too large");
    EXPECT_EQ(f.size(), 21);
    EXPECT_TRUE(f == "123456789012345678901");

    array<char, 16> g;
    g.append("0123456789");
    EXPECT_EQ(capacity_error_message([&] { g.append("0123456789"); }), "Requested capacity too large");
    EXPECT_TRUE(g == "0123456789");
    g.erase_back(4);
    EXPECT_STREQ(g.c_str(), "012345");
}

// Elements that count their lives, to catch double destruction and leaks in the element paths.
struct counted {
    static inline int alive = 0;
    static inline int copies_until_throw = -1;
    std::string value;

    explicit counted(std::string v = {}) : value(std::move(v)) { ++alive; }
    counted(const counted& o) : value(o.value) {
        if (copies_until_throw == 0)
            throw std::runtime_error("copy failed");
        if (copies_until_throw > 0)
            --copies_until_throw;
        ++alive;
    }
    counted(counted&& o) noexcept : value(std::move(o.value)) { ++alive; }
    counted& operator=(const counted&) = default;
    counted& operator=(counted&&) noexcept = default;
    ~counted() { --alive; }
    bool operator==(const counted& o) const { return value == o.value; }
};

TEST(ArrayElements, RandomOperationsMatchAReferenceVector) {
    std::mt19937 rng(20240611);
    {
        array<counted> a;
        std::vector<std::string> ref;
        for (int step = 0; step < 4000; ++step) {
            const int op = static_cast<int>(rng() % 9);
            const int n = static_cast<int>(ref.size());
            const std::string v = std::to_string(step);
            switch (op) {
            case 0:
            case 1:
                a.push_back(counted(v));
                ref.push_back(v);
                break;
            case 2: {
                const int at = n ? static_cast<int>(rng() % (n + 1)) : 0;
                a.insert(at, counted(v));
                ref.insert(ref.begin() + at, v);
                break;
            }
            case 3:
                if (n) {
                    const int at = static_cast<int>(rng() % n),
                              count = static_cast<int>(rng() % (n - at + 1));
                    a.erase(at, count);
                    ref.erase(ref.begin() + at, ref.begin() + at + count);
                }
                break;
            case 4: {
                const int k = static_cast<int>(rng() % 4);
                a.erase_back(k);
                ref.resize(static_cast<std::size_t>(std::max(0, n - k)));
                break;
            }
            case 5: {
                const int at = n ? static_cast<int>(rng() % (n + 1)) : 0;
                const int count = static_cast<int>(rng() % (n - at + 1));
                const int copies = static_cast<int>(rng() % 5);
                a.replace(at, count, copies, counted(v));
                ref.erase(ref.begin() + at, ref.begin() + at + count);
                ref.insert(ref.begin() + at, static_cast<std::size_t>(copies), v);
                break;
            }
            case 6:
                if (n) {
                    const int from = static_cast<int>(rng() % n);
                    const int count = static_cast<int>(rng() % (n - from + 1));
                    a.append(array_const_ref<counted>(a.data() + from, count));
                    const std::vector<std::string> part(ref.begin() + from, ref.begin() + from + count);
                    ref.insert(ref.end(), part.begin(), part.end());
                }
                break;
            case 7:
                if (n) {
                    const int from = static_cast<int>(rng() % n);
                    const int at = static_cast<int>(rng() % (n + 1));
                    const std::string value = ref[static_cast<std::size_t>(from)];
                    a.insert(at, a[from]); // the value is an element of the array itself
                    ref.insert(ref.begin() + at, value);
                }
                break;
            case 8:
                if (rng() % 8 == 0) {
                    array<counted> copy(a);
                    a = std::move(copy);
                }
                break;
            }
            ASSERT_EQ(a.size(), static_cast<std::int32_t>(ref.size())) << "step " << step;
            for (int i = 0; i < a.size(); ++i)
                ASSERT_EQ(a[i].value, ref[static_cast<std::size_t>(i)]) << "step " << step << " index " << i;
            ASSERT_EQ(counted::alive, a.size() + 0) << "step " << step;
        }
    }
    EXPECT_EQ(counted::alive, 0);
}

TEST(ArrayElements, CopyFailureWhileGrowingKeepsPreviousElements) {
    {
        array<counted> a;
        a.reserve(2);
        a.push_back(counted("a"));
        a.push_back(counted("b"));
        std::vector<counted> more{counted("c"), counted("d"), counted("e")};
        counted::copies_until_throw = 1; // the second copy fails
        EXPECT_THROW(a.append(array_const_ref<counted>(more.data(), 3)), std::runtime_error);
        counted::copies_until_throw = -1;
        ASSERT_EQ(a.size(), 2);
        EXPECT_EQ(a[0].value, "a");
        EXPECT_EQ(a[1].value, "b");
        EXPECT_EQ(counted::alive, 5);
    }
    EXPECT_EQ(counted::alive, 0);
}

TEST(ArrayElements, ErasedElementsAreDestroyedLastFirst) {
    static std::vector<int> order;
    struct tracked {
        int id;
        tracked(int i) : id(i) {}
        tracked(tracked&& o) noexcept : id(o.id) { o.id = -1; }
        tracked& operator=(tracked&& o) noexcept {
            id = o.id;
            o.id = -1;
            return *this;
        }
        ~tracked() {
            if (id >= 0)
                order.push_back(id);
        }
    };
    {
        array<tracked> a;
        for (int i = 0; i < 5; ++i)
            a.push_back(tracked(i));
        order.clear();
        a.erase_back(2);
        EXPECT_EQ(order, (std::vector<int>{4, 3}));
        order.clear();
    }
    EXPECT_EQ(order, (std::vector<int>{2, 1, 0}));
}

TEST(ArrayMove, SourceBecomesEmptyAndOldBlockIsReleased) {
    krel::string a("first text");
    krel::string b("second text");
    const char* b_block = b.data();
    a = std::move(b);
    EXPECT_EQ(a.data(), b_block);
    EXPECT_TRUE(b.empty());
    EXPECT_EQ(b.capacity(), 0);
    EXPECT_EQ(static_cast<void*>(b.data()), krel::hidden::array_empty_data());
    krel::string c(std::move(a));
    EXPECT_EQ(text_of(c), "second text");
    EXPECT_TRUE(a.empty());
    c = std::move(c);
    EXPECT_EQ(text_of(c), "second text");
}

TEST(ArrayPair, HoldsBothInOrder) {
    krel::pair<int, krel::string> p{3, krel::string("x")};
    EXPECT_EQ(p.first, 3);
    EXPECT_EQ(text_of(p.second), "x");
}

} // namespace
