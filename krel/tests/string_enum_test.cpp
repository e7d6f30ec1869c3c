#include "krel_string_enum.h"

#include "krel_array.h"
#include "krel_optional.h"
#include "text_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace test_enums {

constexpr std::int32_t status_line = __LINE__ + 1;
KREL_STRING_ENUM(Status, (user, 0, "user"), (dnd, 1, "dnd"), (blocked, 2, "blocked"));

// Rows that differ only in case, values out of order, negative and repeated, and an empty text.
KREL_STRING_ENUM(Mixed, (lower, 10, "Foo"), (upper, -3, "FOO"), (again, 10, "foo-again"), (none, 7, ""),
                 (big, 2147483647, "max"), (small, -2147483647 - 1, "min"));

KREL_STRING_ENUM(Type, (a, 1, "a"), (b, 2, "b"));
KREL_STRING_ENUM(TypeA, (a, 1, "a"), (b, 2, "b"));

// Texts in the reverse order of the values: values order by number, never by text.
KREL_STRING_ENUM(Ordered, (first, 1, "zulu"), (second, 2, "alpha"));

namespace other {
// Same short name as test_enums::Type.
KREL_STRING_ENUM(Type, (x, 1, "x"), (y, 5, "y"));
} // namespace other

} // namespace test_enums

namespace {

using krel::array_const_ref;
using krel::string_enum::string_enum_common;
using test_enums::Mixed;
using test_enums::Status;

std::string text(array_const_ref<char> t) {
    return std::string(std::string_view(t));
}

std::string message_of(const krel::exception& e) {
    krel::string out;
    e.message(out);
    return krel::test::std_string(out);
}

TEST(StringEnum, ValueToText) {
    EXPECT_EQ(text(Status::user().to_string()), "user");
    EXPECT_EQ(text(Status::dnd().to_string()), "dnd");
    EXPECT_EQ(text(Status(2).to_string()), "blocked");
    EXPECT_EQ(Status::dnd().value(), 1);
    EXPECT_EQ(text(Status::dnd().enum_name()), "Status");
    EXPECT_FALSE(Status::dnd().has_custom_string());
    // The first row of a repeated value gives its text.
    EXPECT_EQ(text(Mixed::again().to_string()), "Foo");
    EXPECT_EQ(text(Mixed::small().to_string()), "min");
    EXPECT_EQ(text(Mixed::none().to_string()), "");
    // Through the base, as code that holds any enum sees it.
    const string_enum_common& any = Mixed::upper();
    EXPECT_EQ(text(any.to_string()), "FOO");
    EXPECT_EQ(any.value(), -3);
    EXPECT_EQ(text(any.enum_name()), "Mixed");
}

TEST(StringEnum, ValueWithoutTextRaisesAtTheDeclaration) {
    const Status odd(7);
    try {
        (void)odd.to_string();
        ADD_FAILURE() << "no exception";
    } catch (const krel::string_enum::invalid_string_enum_value_exception& e) {
        EXPECT_EQ(message_of(e), "Could not find string value for EnumName");
        EXPECT_EQ(e.where().file_name(), "string_enum_test.cpp");
        EXPECT_EQ(e.where().line, test_enums::status_line);
    }
    EXPECT_EQ(odd.value(), 7);
    EXPECT_THROW((void)Status(-1).to_string(), krel::general_exception);
    EXPECT_EQ(std::string(krel::string_enum::value_not_found_message).size(), 40u);
}

TEST(StringEnum, TextToValue) {
    struct {
        const char* in;
        bool case_sensitive;
        bool found;
        std::int32_t value;
    } cases[] = {
        {"dnd", false, true, 1},
        {"DND", false, true, 1},
        {"Dnd", false, true, 1},
        {"DND", true, false, 0},
        {"dnd", true, true, 1},
        {" dnd", false, false, 0},
        {"dnd ", false, false, 0},
        {"dn", false, false, 0},
        {"dndd", false, false, 0},
        {"", false, false, 0},
        {"BLOCKED", false, true, 2},
        {"\xEF\xBC\xA4\xEF\xBC\xAE\xEF\xBC\xA4", false, false, 0}, // full-width "DND"
        {"d\xC3\x91"
         "d",
         false, false, 0}, // a non-ASCII N does not fold
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.in) + (c.case_sensitive ? " (case-sensitive)" : ""));
        const krel::optional<Status> r = Status::from_string(c.in, c.case_sensitive);
        ASSERT_EQ(r.has_value(), c.found);
        if (c.found) {
            EXPECT_EQ(r->value(), c.value);
            EXPECT_EQ(text(r->enum_name()), "Status");
        }
    }
    // The text need not be terminated: only its range is compared.
    const std::string padded = "dndXYZ";
    EXPECT_EQ(Status::from_string(array_const_ref<char>(padded.data(), 3))->value(), 1);
}

TEST(StringEnum, EmptyTextMatchesOnlyAnEmptyRow) {
    EXPECT_EQ(Mixed::from_string("")->value(), 7);
    EXPECT_FALSE(Status::from_string("").has_value());
}

TEST(StringEnum, EveryValueReadsBackFromItsOwnText) {
    // "Foo" and "FOO" differ only in case: each must read back as its own value, with or without
    // case, so that a value written by name is the value read.
    EXPECT_EQ(Mixed::from_string("FOO")->value(), -3);
    EXPECT_EQ(Mixed::from_string("Foo")->value(), 10);
    EXPECT_EQ(Mixed::from_string("foo")->value(), 10); // folded: the first row that matches
    EXPECT_FALSE(Mixed::from_string("foo", true).has_value());
    for (const auto& row : Mixed::table()) {
        SCOPED_TRACE(text(row.text));
        const Mixed named(row.value);
        for (bool case_sensitive : {false, true})
            EXPECT_EQ(Mixed::from_string(named.to_string(), case_sensitive)->value(), row.value);
    }
}

TEST(StringEnum, UnknownTextRaisesWithTheEnumAndTheText) {
    try {
        (void)Status::from_string_or_throw("busy");
        ADD_FAILURE() << "no exception";
    } catch (const krel::string_enum::invalid_string_enum_value_exception& e) {
        EXPECT_EQ(message_of(e), "Could not create Status from string 'busy'");
        EXPECT_EQ(e.where().line, test_enums::status_line);
    }
    // The text is a value, never format text of its own.
    try {
        (void)Status::from_string_or_throw("%{} %%{");
        ADD_FAILURE() << "no exception";
    } catch (const krel::string_enum::invalid_string_enum_value_exception& e) {
        EXPECT_EQ(message_of(e), "Could not create Status from string '%{} %%{'");
    }
    EXPECT_EQ(Status::from_string_or_throw("Blocked"), Status::blocked());
    EXPECT_THROW((void)Status::from_string_or_throw("Blocked", true), krel::general_exception);
}

TEST(StringEnum, TableKeepsDeclarationOrder) {
    const auto& table = Mixed::table();
    ASSERT_EQ(table.size(), 6);
    const std::int32_t values[] = {10, -3, 10, 7, 2147483647, -2147483647 - 1};
    const char* texts[] = {"Foo", "FOO", "foo-again", "", "max", "min"};
    for (std::int32_t i = 0; i < table.size(); ++i) {
        EXPECT_EQ(table[i].value, values[i]);
        EXPECT_EQ(text(table[i].text), texts[i]);
    }
    // Built once: the same rows every time.
    EXPECT_EQ(&Mixed::table(), &table);
}

int sign(int v) {
    return (v > 0) - (v < 0);
}

TEST(StringEnum, Comparison) {
    using test_enums::Ordered;
    using test_enums::Type;
    using test_enums::TypeA;
    const Type t1 = Type::a();
    const TypeA a1 = TypeA::a();
    // Equal values, different types: never equal, ordered by type name ("Type" before "TypeA").
    EXPECT_LT(string_enum_common::compare(t1, a1), 0);
    EXPECT_GT(string_enum_common::compare(a1, t1), 0);
    EXPECT_LT(string_enum_common::compare(Type::b(), TypeA::a()), 0);
    // Same type: by value, not by text.
    EXPECT_LT(string_enum_common::compare(Ordered::first(), Ordered::second()), 0);
    EXPECT_EQ(string_enum_common::compare(Ordered::first(), Ordered(1)), 0);
    EXPECT_EQ(string_enum_common::compare(t1, t1), 0);
    // Signed values: the most negative first.
    EXPECT_LT(string_enum_common::compare(Mixed::small(), Mixed::upper()), 0);
    EXPECT_GT(string_enum_common::compare(Mixed::big(), Mixed::lower()), 0);
    // Two types of one short name compare by value alone.
    EXPECT_EQ(string_enum_common::compare(Type::a(), test_enums::other::Type::x()), 0);
    EXPECT_EQ(sign(string_enum_common::compare(Type::b(), test_enums::other::Type::y())), -1);
    // A value outside the table still compares (by number) without raising.
    EXPECT_LT(string_enum_common::compare(Status(7), Status(8)), 0);

    EXPECT_TRUE(Status::dnd() == Status(1));
    EXPECT_TRUE(Status::dnd() != Status::user());
    EXPECT_TRUE(Status::user() < Status::blocked());
}

// An enum whose objects carry their own text, to show the last step of the comparison.
class Labelled final : public string_enum_common {
public:
    Labelled(std::int32_t value, const char* label) : string_enum_common(value), _label(label) {}
    array_const_ref<char> to_string() const override { return _label; }
    array_const_ref<char> enum_name() const noexcept override { return "Labelled"; }
    bool has_custom_string() const noexcept override { return true; }

private:
    const char* _label;
};

TEST(StringEnum, CustomTextsCompareByTextOnlyWhenBothCarryOne) {
    EXPECT_LT(string_enum_common::compare(Labelled(1, "a"), Labelled(1, "b")), 0);
    EXPECT_GT(string_enum_common::compare(Labelled(1, "b"), Labelled(1, "a")), 0);
    EXPECT_EQ(string_enum_common::compare(Labelled(1, "a"), Labelled(1, "a")), 0);
    EXPECT_LT(string_enum_common::compare(Labelled(1, "z"), Labelled(2, "a")), 0);
}

TEST(StringEnum, CopiesAndAssignTakeTheValueAndKeepTheType) {
    Status s = Status::user();
    s = Status::blocked();
    EXPECT_EQ(text(s.to_string()), "blocked");

    test_enums::Type t = test_enums::Type::b();
    krel::string_enum::assign(t, Status::dnd());
    EXPECT_EQ(t.value(), 1);
    EXPECT_EQ(text(t.enum_name()), "Type");
    EXPECT_EQ(text(t.to_string()), "a");
    krel::string_enum::assign(t, Status(9));
    EXPECT_THROW((void)t.to_string(), krel::string_enum::invalid_string_enum_value_exception);

    switch (Status::dnd().get()) {
    case Status::id::dnd:
        break;
    default:
        ADD_FAILURE() << "get() must give the scoped id";
    }
    const Status from_id = Status::id::blocked;
    EXPECT_EQ(from_id.value(), 2);
}

TEST(StringEnum, ArraysAndOptionalsHoldEnumsByValue) {
    krel::array<Status> list;
    list.push_back(Status::dnd());
    list.push_back(Status::user());
    list.push_back(Status::blocked());
    ASSERT_EQ(list.size(), 3);
    EXPECT_EQ(text(list[0].to_string()), "dnd");
    EXPECT_EQ(text(list[2].to_string()), "blocked");
    krel::array<Status> copy = list;
    EXPECT_EQ(text(copy[1].to_string()), "user");

    krel::optional<Status> maybe;
    EXPECT_FALSE(maybe.has_value());
    maybe = Status::from_string("user");
    EXPECT_EQ(text(maybe->to_string()), "user");
}

// ---- first use from several threads ----------------------------------------------------------------

// Hand-written enums whose row lists count their builds and can be made slow or failing.
std::atomic<int> racing_builds{0};

class Racing final : public krel::string_enum::string_enum<Racing> {
public:
    explicit Racing(std::int32_t value) noexcept : string_enum(value) {}
    static array_const_ref<char> string_enum_name() noexcept { return "Racing"; }
    static krel::location string_enum_location() noexcept { return KREL_LOCATION; }
    static void string_enum_fill(krel::array<krel::string_enum::entry>& table) {
        racing_builds.fetch_add(1);
        // Long enough for every other thread to arrive while the first is still building. Real time: the
        // others wait inside the first use, where nothing tells the test they have arrived.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        static constexpr krel::string_enum::row rows[] = {{1, "one"}, {2, "two"}, {3, "three"}};
        krel::string_enum::hidden::append_rows(table, rows, 3);
    }
};

TEST(StringEnumThreads, ConcurrentFirstUseBuildsTheTableOnce) {
    constexpr int thread_count = 8;
    std::latch start(thread_count);
    std::atomic<int> right{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < thread_count; ++i) {
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            bool ok;
            if (i % 2 == 0) {
                ok = text(Racing(2).to_string()) == "two";
            } else {
                const auto found = Racing::from_string("THREE");
                ok = found.has_value() && found->value() == 3;
            }
            if (ok)
                right.fetch_add(1);
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(racing_builds.load(), 1);
    EXPECT_EQ(right.load(), thread_count);
    EXPECT_EQ(Racing::table().size(), 3);
    EXPECT_EQ(racing_builds.load(), 1);
}

std::atomic<int> flaky_builds{0};

class Flaky final : public krel::string_enum::string_enum<Flaky> {
public:
    explicit Flaky(std::int32_t value) noexcept : string_enum(value) {}
    static array_const_ref<char> string_enum_name() noexcept { return "Flaky"; }
    static krel::location string_enum_location() noexcept { return KREL_LOCATION; }
    static void string_enum_fill(krel::array<krel::string_enum::entry>& table) {
        static constexpr krel::string_enum::row rows[] = {{1, "one"}};
        krel::string_enum::hidden::append_rows(table, rows, 1);
        if (flaky_builds.fetch_add(1) == 0)
            throw std::runtime_error("first build fails");
    }
};

TEST(StringEnumThreads, ABuildThatRaisesIsRetriedByTheNextUse) {
    // The table is built once per process: a repeated run finds it built.
    if (flaky_builds.load() != 0)
        GTEST_SKIP() << "the table was built earlier in this process";
    EXPECT_THROW((void)Flaky::from_string("one"), std::runtime_error);
    const auto found = Flaky::from_string("one");
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->value(), 1);
    EXPECT_EQ(flaky_builds.load(), 2);
    EXPECT_EQ(Flaky::table().size(), 1);
}

} // namespace
