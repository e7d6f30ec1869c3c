/*
 * Tests the sorted array map and set, a map that keeps its nodes in insertion order, and the
 * per-thread registry of shared objects. The sorted containers are filled in scrambled order, then
 * read by index, which shows where an entry was placed, and by key, which shows that the search
 * finds it there. Value types that log or count their destruction show when the containers and
 * holders let go of an object. The registry tests share the main thread's slot, so each must
 * release whatever it acquired: the first one starts by requiring that slot to be empty.
 */
#include "krel_array_map.h"
#include "krel_stable_array.h"
#include "krel_thread_objects.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using krel::array_const_ref;

// Passes the length explicitly, so that keys with a zero byte inside arrive whole: "a\0b" has 3
// bytes. The result points into s, which must outlive it.
array_const_ref<char> bytes(const std::string& s) {
    return array_const_ref<char>(s.data(), static_cast<std::int32_t>(s.size()));
}

// The way back from bytes: copies by length, so zero bytes survive and the comparison with the
// expected std::string is exact.
std::string text(array_const_ref<char> v) {
    return std::string(v.data(), static_cast<std::size_t>(v.size()));
}

// Byte-wise order with the shorter text first on an equal common part, as produced by sorting the
// same keys as Python bytes objects (sorted([...]) under /usr/bin/python3). Bytes from 0x80 sort
// after ASCII, and an embedded zero byte is an ordinary byte.
const std::vector<std::string> text_order = {
    std::string(""),         std::string("0"),      std::string("10"),         std::string("9"),
    std::string("B"),        std::string("Z"),      std::string("a"),          std::string("a\0", 2),
    std::string("a\0b", 3),  std::string("ab"),     std::string("abc"),        std::string("ab\x7f"),
    std::string("ab\x80"),   std::string("b"),      std::string("\x7f"),       std::string("\xc3"),
    std::string("\xc3\xa9"), std::string("\xff"),
};

// A few insertion orders of the same keys.
std::vector<std::vector<std::string>> insertion_orders() {
    // Sorted order puts each new key at the end, and reverse order puts each at index 0, moving
    // all the others.
    std::vector<std::vector<std::string>> orders;
    orders.push_back(text_order);
    orders.emplace_back(text_order.rbegin(), text_order.rend());
    std::vector<std::string> interleaved;
    // First the even positions, then the odd ones, so that the second half of the insertions lands
    // between keys already present.
    for (std::size_t i = 0; i < text_order.size(); i += 2)
        interleaved.push_back(text_order[i]);
    for (std::size_t i = 1; i < text_order.size(); i += 2)
        interleaved.push_back(text_order[i]);
    orders.push_back(interleaved);
    std::vector<std::string> rotated = text_order;
    // Starts at "a\0" (position 7) and ends with the seven smallest keys, which then have to go in
    // front of all the others.
    std::rotate(rotated.begin(), rotated.begin() + 7, rotated.end());
    orders.push_back(rotated);
    return orders;
}

TEST(ArrayMap, TextKeysOrderByteWiseShorterFirst) {
    int order_number = 0;
    for (const auto& order : insertion_orders()) {
        SCOPED_TRACE(order_number++);
        krel::array_map<krel::string, int> by_string;
        krel::array_map<krel::stable_array<char>, int> by_shared;
        krel::array_set<krel::string> set;
        for (std::size_t i = 0; i < order.size(); ++i) {
            // The value is the key's position in this insertion order, which lets the lookup below
            // trace a value back to the key it was stored with.
            by_string.set(bytes(order[i]), static_cast<int>(i));
            by_shared.set(bytes(order[i]), static_cast<int>(i));
            EXPECT_TRUE(set.insert(bytes(order[i])));
        }
        // The sizes are asserted first because the loop below reads every index up to the size of
        // text_order.
        ASSERT_EQ(by_string.size(), static_cast<std::int32_t>(text_order.size()));
        ASSERT_EQ(by_shared.size(), by_string.size());
        ASSERT_EQ(set.size(), by_string.size());
        for (std::size_t i = 0; i < text_order.size(); ++i) {
            const auto n = static_cast<std::int32_t>(i);
            EXPECT_EQ(text(by_string.entry_at(n).first), text_order[i]) << i;
            EXPECT_EQ(text(by_shared.entry_at(n).first), text_order[i]) << i;
            EXPECT_EQ(text(set[n]), text_order[i]) << i;
            // Every key is found again, at its index, through a plain view.
            EXPECT_EQ(by_string.index_of(bytes(text_order[i])), n);
            EXPECT_EQ(set.index_of(bytes(text_order[i])), n);
            const int* value = by_shared.find(bytes(text_order[i]));
            ASSERT_NE(value, nullptr);
            // Checks that key and value moved together: the position stored with this key must
            // lead back to the same text.
            EXPECT_EQ(order[static_cast<std::size_t>(*value)], text_order[i]);
        }
        // "ab" is already in the set, so insert reports false.
        EXPECT_FALSE(set.insert(krel::string("ab")));
    }
}

TEST(ArrayMap, LowerBoundAndPrefixKeys) {
    // In an empty map the lower bound is 0, which is also its size, and find gives null.
    const krel::array_map<krel::string, int> empty;
    EXPECT_EQ(empty.lower_bound("anything"), 0);
    EXPECT_EQ(empty.find("anything"), nullptr);

    krel::array_map<krel::string, int> abd;
    abd.set("d", 4);
    abd.set("a", 1);
    abd.set("b", 2);
    // lower_bound is the index of the first key not less than the one asked for, whether or not it
    // is present. With a, b, d stored, "aa" gives 1 because it falls between "a" and "b", and "e"
    // gives 3, the size, where it would be appended.
    const struct {
        const char* key;
        std::int32_t lower_bound;
        bool found;
    } cases[] = {{"", 0, false}, {"a", 0, true}, {"aa", 1, false}, {"b", 1, true},
                 {"c", 2, false}, {"d", 2, true}, {"e", 3, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(abd.lower_bound(c.key), c.lower_bound);
        EXPECT_EQ(abd.find(c.key) != nullptr, c.found);
    }

    // A key that is a prefix of another sorts first, and neither matches the other.
    krel::array_map<krel::string, int> prefixes;
    // The longer key goes in first, so the shorter one has to be placed in front of it.
    prefixes.set("abc", 3);
    prefixes.set("ab", 2);
    EXPECT_EQ(text(prefixes.entry_at(0).first), "ab");
    EXPECT_EQ(text(prefixes.entry_at(1).first), "abc");
    prefixes.erase("abc");
    EXPECT_EQ(prefixes.find("abc"), nullptr);
    // The lower bound of "a" is the entry "ab", which begins with the same byte; find must still
    // report no match.
    EXPECT_EQ(prefixes.find("a"), nullptr);
    ASSERT_NE(prefixes.find("ab"), nullptr);
}

TEST(ArrayMap, SetAssignsOrInsertsAtLowerBound) {
    krel::array_map<krel::string, krel::string> map;
    // Starts at a value that is no index, so that the 0 expected next can only come from set.
    std::int32_t index = -1;
    map.set("m", krel::string("1"), &index);
    EXPECT_EQ(index, 0);
    map.set("x", krel::string("2"), &index);
    EXPECT_EQ(index, 1);

    // An existing key keeps its place and the entry count.
    map.set("m", krel::string("replaced"), &index);
    EXPECT_EQ(index, 0);
    EXPECT_EQ(map.size(), 2);
    EXPECT_EQ(text(*map.find("m")), "replaced");

    // A key below all others goes to index 0.
    map.set("a", krel::string("3"), &index);
    EXPECT_EQ(index, 0);
    EXPECT_EQ(text(map.entry_at(0).first), "a");
    EXPECT_EQ(text(map.entry_at(1).first), "m");

    // operator[] inserts a default value once, then finds it.
    map["q"].append("v");
    map["q"].append("w");
    EXPECT_EQ(text(*map.find("q")), "vw");
    EXPECT_EQ(map.size(), 4);

    // A value taken from the map itself survives the growth of the insertion.
    while (map.size() < map.capacity())
        map.set(bytes("f" + std::to_string(map.size())), krel::string("filler"));
    // The map is full now, so the next insertion has to move its entries while inside still refers
    // to one of them. "b" also sorts before "m", so that entry changes its index as well. set must
    // therefore secure the value before it disturbs the old storage.
    const krel::string& inside = *map.find("m");
    map.set("b", inside);
    EXPECT_EQ(text(*map.find("b")), "replaced");
}

TEST(ArrayMap, GrowthKeepsOrderAndFollowsTheArrayRule) {
    // Four keys fill the capacity of 4 exactly. The fifth raises it to 6, half as much again, and
    // has to land at index 2, between 20 and 30, in the same step.
    krel::array_map<int, int> map;
    for (int k : {40, 10, 30, 20})
        map.set(k, k * 2);
    ASSERT_EQ(map.capacity(), 4);
    map.set(25, 50);
    EXPECT_EQ(map.capacity(), 6);
    const int expected[] = {10, 20, 25, 30, 40};
    ASSERT_EQ(map.size(), 5);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(map.entry_at(i).first, expected[i]);
        EXPECT_EQ(map.entry_at(i).second, expected[i] * 2);
    }
}

TEST(ArrayMap, EraseMovesDownAndZeroesTheFreedSlot) {
    krel::array_map<int, long> map;
    for (int k = 1; k <= 5; ++k)
        map.set(k, 100L + k);
    // erase tells whether the key was there, so erasing 3 again gives false and changes nothing.
    EXPECT_TRUE(map.erase(3));
    EXPECT_FALSE(map.erase(3));
    EXPECT_FALSE(map.erase(99));
    ASSERT_EQ(map.size(), 4);
    const int expected[] = {1, 2, 4, 5};
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(map.entry_at(i).first, expected[i]);
    // The slot behind the last entry (where the old last entry was) holds zero bytes only.
    const auto* freed = reinterpret_cast<const unsigned char*>(map.entries().data() + map.size());
    // Goes byte by byte over the whole pair, so padding between the int and the long has to be
    // zero too.
    for (std::size_t i = 0; i < sizeof(krel::pair<int, long>); ++i)
        EXPECT_EQ(freed[i], 0) << i;
}

// Covers the calls where the caller supplies the place: append_sorted gets its keys in ascending
// order, and insert_at gets the index that lower_bound gave for the same key. Both leave the
// sorting to the caller, and the finds afterwards confirm that the entries are still in a
// searchable order.
TEST(ArrayMap, PlacedInsertionAppendAndSwapKeepTheEntries) {
    krel::array_map<krel::string, int> map;
    map.append_sorted({krel::string("b"), 2});
    map.append_sorted({krel::string("d"), 4});
    const std::int32_t at = map.lower_bound("c");
    ASSERT_EQ(at, 1);
    auto& placed = map.insert_at(at, {krel::string("c"), 3});
    EXPECT_EQ(text(placed.first), "c");
    ASSERT_EQ(map.size(), 3);
    EXPECT_EQ(*map.find("b"), 2);
    EXPECT_EQ(*map.find("c"), 3);
    EXPECT_EQ(*map.find("d"), 4);

    krel::array_map<krel::string, int> other;
    other.set("z", 26);
    // Maps of different sizes, 3 and 1, trade their whole contents, order included.
    map.swap(other);
    ASSERT_EQ(map.size(), 1);
    EXPECT_EQ(*map.find("z"), 26);
    ASSERT_EQ(other.size(), 3);
    EXPECT_EQ(text(other.entry_at(2).first), "d");
}

TEST(ArrayMap, NumberAndPointerKeysUseNaturalOrder) {
    krel::array_map<int, int> numbers;
    // The smallest int is written as -2147483647 - 1 because 2147483648 does not fit an int
    // literal. With both extremes among the keys, a comparison by subtraction would overflow and
    // misplace them.
    for (int k : {3, -1, 0, -2147483647 - 1, 2147483647, 7})
        numbers.set(k, 0);
    const int expected[] = {-2147483647 - 1, -1, 0, 3, 7, 2147483647};
    for (int i = 0; i < numbers.size(); ++i)
        EXPECT_EQ(numbers.entry_at(i).first, expected[i]);

    // Addresses within one array rise with the index, so the expected pointer order is known
    // whatever the insertion order.
    int cells[4] = {};
    krel::array_map<const int*, int> pointers;
    for (int i : {2, 0, 3, 1})
        pointers.set(&cells[i], i);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(pointers.entry_at(i).first, &cells[i]);
        EXPECT_EQ(*pointers.find(&cells[i]), i);
    }
}

TEST(ArrayMap, MergeAndInitializerSetPerEntry) {
    // Entries are set one after the other, so a repeated key keeps its last value: "b" is first 1,
    // then 3, and two entries remain.
    krel::array_map<krel::string, int> map{{"b", 1}, {"a", 2}, {"b", 3}};
    ASSERT_EQ(map.size(), 2);
    EXPECT_EQ(*map.find("a"), 2);
    EXPECT_EQ(*map.find("b"), 3);

    // The source need not be sorted. "a" exists and goes from 2 to 1, "m" and "z" are new, which
    // gives a, b, m, z.
    const std::vector<krel::pair<krel::string, int>> unsorted = {{"z", 26}, {"a", 1}, {"m", 13}};
    map.merge(unsorted);
    ASSERT_EQ(map.size(), 4);
    EXPECT_EQ(*map.find("a"), 1);
    EXPECT_EQ(text(map.entry_at(2).first), "m");
    EXPECT_EQ(text(map.entry_at(3).first), "z");

    krel::array_map<krel::string, int> copy;
    // Merging into an empty map reproduces keys, values and order.
    copy.merge(map);
    EXPECT_TRUE(copy == map);
}

// Values that record the order in which they are destroyed.
struct destruction_log {
    std::vector<std::string> destroyed;
};

// A value reports its name on destruction only while it holds a log. Default-made and moved-from
// values have none and stay silent, so temporaries passed through a map leave no entries in the
// log.
struct logged_value {
    destruction_log* log = nullptr;
    std::string name;
    logged_value() = default;
    logged_value(destruction_log* l, std::string n) : log(l), name(std::move(n)) {}
    // Takes the log away from the source, so that one value is reported once. The name is only
    // copied, which does no harm, as a source without a log never reports it.
    logged_value(logged_value&& other) noexcept : log(std::exchange(other.log, nullptr)), name(other.name) {}
    // Swaps instead of overwriting: the old value passes to the source and is reported when that
    // is destroyed, after the new value is in place.
    logged_value& operator=(logged_value&& other) noexcept {
        std::swap(log, other.log);
        std::swap(name, other.name);
        return *this;
    }
    ~logged_value() {
        if (log)
            log->destroyed.push_back(name);
    }
};

TEST(AutoPtrArrayMap, KeepsInsertionOrderAndDeletesFromTheLast) {
    destruction_log log;
    {
        // The log is declared outside this block, because the map's values still write to it when
        // the map is destroyed.
        krel::auto_ptr_array_map<krel::stable_array<char>, logged_value> map;
        map.set("zeta", logged_value(&log, "zeta"));
        map.set("alpha", logged_value(&log, "alpha"));
        // A new key goes after the existing nodes, not to a sorted place.
        auto& added = map["beta"];
        // operator[] made a default value. It has no log, so replacing it on the next line records
        // nothing.
        EXPECT_EQ(added.value.log, nullptr);
        added.value = logged_value(&log, "beta");
        ASSERT_EQ(map.size(), 3);
        EXPECT_EQ(text(map.node_at(0).key), "zeta");
        EXPECT_EQ(text(map.node_at(1).key), "alpha");
        EXPECT_EQ(text(map.node_at(2).key), "beta");

        // An existing key keeps its node and place; the old value is released after the new one is in.
        auto* node = &map["alpha"];
        map.set("alpha", logged_value(&log, "alpha2"));
        EXPECT_EQ(&map["alpha"], node);
        EXPECT_EQ(node->value.name, "alpha2");
        // Exactly one entry: the replaced value. The temporary that carried "alpha2" gave up its
        // log when it was moved.
        EXPECT_EQ(log.destroyed, std::vector<std::string>{"alpha"});

        // Matching is by length and bytes: a prefix is another key.
        EXPECT_EQ(map.find("alph"), nullptr);
        EXPECT_EQ(map.find("alpha"), node);
        // From here on the log records only what the map's own destruction releases.
        log.destroyed.clear();
    }
    // The reverse of the insertion order zeta, alpha, beta, with the replaced value under its new
    // name.
    EXPECT_EQ(log.destroyed, (std::vector<std::string>{"beta", "alpha2", "zeta"}));
}

TEST(ThreadObjects, OneCountedRegistryPerThread) {
    using krel::hidden::thread_objects;
    ASSERT_EQ(thread_objects::current(), nullptr);
    // The first acquire creates the thread's registry, the second only raises its count. Each
    // needs a release of its own.
    thread_objects* first = thread_objects::acquire();
    thread_objects* second = thread_objects::acquire();
    EXPECT_EQ(first, second);
    EXPECT_EQ(first->count(), 2);
    EXPECT_EQ(thread_objects::current(), first);

    // Plain ints on the stack: the registry stores their addresses and must not try to delete them
    // when an entry is replaced or removed.
    int object = 0;
    int other = 0;
    thread_objects::set(first, "krel::ticker", &object);
    EXPECT_EQ(thread_objects::find(first, "krel::ticker"), &object);
    // A shorter name that begins the same is a different name.
    EXPECT_EQ(thread_objects::find(first, "krel::tick"), nullptr);
    thread_objects::set(first, "krel::ticker", &other);
    EXPECT_EQ(thread_objects::find(first, "krel::ticker"), &other);
    EXPECT_EQ(first->size(), 1);

    // Null for an unknown name changes nothing; for a known one it removes the entry.
    thread_objects::set(first, "unknown", nullptr);
    EXPECT_EQ(first->size(), 1);

    // Another thread starts with an empty slot and gets a registry of its own.
    void* seen_there = &object;
    thread_objects* registry_there = nullptr;
    std::thread([&] {
        seen_there = thread_objects::current();
        registry_there = thread_objects::acquire();
        EXPECT_EQ(thread_objects::find(registry_there, "krel::ticker"), nullptr);
        thread_objects::release(registry_there);
        EXPECT_EQ(thread_objects::current(), nullptr);
    }).join();
    EXPECT_EQ(seen_there, nullptr);
    // Compares addresses only, as the other registry is already released. They cannot coincide,
    // since first has been alive throughout.
    EXPECT_NE(registry_there, first);

    thread_objects::set(first, "krel::ticker", nullptr);
    EXPECT_EQ(first->size(), 0);
    // One of two references goes, so the registry stays current. The last release below also
    // empties the thread's slot.
    thread_objects::release(second);
    EXPECT_EQ(thread_objects::current(), first);
    EXPECT_EQ(first->count(), 1);
    thread_objects::release(first);
    EXPECT_EQ(thread_objects::current(), nullptr);
}

// alive counts the existing objects of all threads together. A plain int is enough because the
// test joins its other thread before reading or changing the count again.
struct counted_service : krel::hidden::thread_object {
    static inline int alive = 0;
    int value;
    explicit counted_service(int v) : value(v) { ++alive; }
    ~counted_service() override { --alive; }
};

// Throws before any object exists, to exercise the cleanup in thread_object_ref after it has
// already taken the registry.
struct failing_service : krel::hidden::thread_object {
    failing_service() { throw std::runtime_error("cannot start"); }
};

TEST(ThreadObjects, HoldersShareOneObjectPerThread) {
    using krel::hidden::thread_object_ref;
    using krel::hidden::thread_objects;
    {
        thread_object_ref<counted_service> a("shared", 1);
        // The name is registered already, so this holder joins the first object and its argument 2
        // goes unused: value stays 1. Each holder also keeps a reference to the registry, hence
        // the count of 2 below.
        thread_object_ref<counted_service> b("shared", 2);
        EXPECT_EQ(a.get(), b.get());
        EXPECT_EQ(a->value, 1);
        EXPECT_EQ(a->holder_count(), 2);
        EXPECT_EQ(counted_service::alive, 1);
        EXPECT_EQ(thread_objects::current()->count(), 2);

        counted_service* there = nullptr;
        std::thread([&] {
            // Names are looked up per thread, so "shared" is new here and an object with value 3
            // is made. It is gone when the thread ends, which brings alive back to 1.
            thread_object_ref<counted_service> c("shared", 3);
            there = c.get();
            EXPECT_EQ(c->value, 3);
        }).join();
        // there no longer points to a live object and is only compared, not read.
        EXPECT_NE(there, a.get());
        EXPECT_EQ(counted_service::alive, 1);

        {
            // A second name in the same thread gets its own object. When its only holder goes, the
            // object is destroyed and the name leaves the registry, while "shared" stays.
            thread_object_ref<counted_service> d("another", 4);
            EXPECT_NE(d.get(), a.get());
            EXPECT_EQ(counted_service::alive, 2);
        }
        EXPECT_EQ(counted_service::alive, 1);
        EXPECT_EQ(thread_objects::find(thread_objects::current(), "another"), nullptr);
    }
    EXPECT_EQ(counted_service::alive, 0);
    EXPECT_EQ(thread_objects::current(), nullptr);

    // A failure while making the object leaves the name unregistered and the registry released.
    EXPECT_THROW(thread_object_ref<failing_service>("failing"), std::runtime_error);
    EXPECT_EQ(thread_objects::current(), nullptr);
    {
        thread_object_ref<counted_service> holder("shared", 5);
        // With another holder alive, the failed one must give back its own reference and no more:
        // the count returns to 1, and the registry remains until holder goes.
        EXPECT_THROW(thread_object_ref<failing_service>("failing"), std::runtime_error);
        EXPECT_EQ(thread_objects::find(thread_objects::current(), "failing"), nullptr);
        EXPECT_EQ(thread_objects::current()->count(), 1);
    }
    EXPECT_EQ(thread_objects::current(), nullptr);
}

} // namespace
