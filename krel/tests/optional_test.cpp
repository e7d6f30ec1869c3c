#include "krel_optional.h"
#include "krel_in_place_buffer.h"
#include "krel_shared_ptr.h"
#include "krel_string.h"
#include "krel_tuple.h"
#include "krel_variant.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Counts live instances and how they came to be, so the tests can see which operation ran.
struct tracked {
    static inline int alive = 0;
    static inline int copies = 0;
    static inline int moves = 0;
    static inline int assignments = 0;
    static void clear_counts() { alive = copies = moves = assignments = 0; }

    int value = 0;
    explicit tracked(int v) : value(v) { ++alive; }
    tracked(const tracked& o) : value(o.value) { ++alive, ++copies; }
    tracked(tracked&& o) noexcept : value(o.value) {
        o.value = -1;
        ++alive, ++moves;
    }
    tracked& operator=(const tracked& o) {
        value = o.value;
        ++assignments;
        return *this;
    }
    tracked& operator=(tracked&& o) noexcept {
        value = o.value;
        o.value = -1;
        ++assignments;
        return *this;
    }
    ~tracked() { --alive; }
    bool operator==(const tracked& o) const { return value == o.value; }
};

struct throws_on_copy {
    throws_on_copy() = default;
    throws_on_copy(const throws_on_copy&) { throw std::runtime_error("copy"); }
    throws_on_copy(throws_on_copy&&) noexcept = default;
    throws_on_copy& operator=(const throws_on_copy&) = default;
    bool operator==(const throws_on_copy&) const { return true; }
};

template <typename T>
std::vector<unsigned char> bytes_of(const T& object) {
    std::vector<unsigned char> out(sizeof(T));
    std::memcpy(out.data(), static_cast<const void*>(&object), sizeof(T));
    return out;
}

class OptionalTest : public ::testing::Test {
protected:
    void SetUp() override { tracked::clear_counts(); }
    void TearDown() override { EXPECT_EQ(tracked::alive, 0) << "a payload leaked or was destroyed twice"; }
};

TEST(InPlaceBuffer, ObjectSitsAtTheFirstAlignedAddressWhereverTheBufferIs) {
    alignas(16) unsigned char arena[64];
    for (std::size_t offset = 0; offset < 16; ++offset) {
        SCOPED_TRACE(offset);
        auto* buffer = ::new (arena + offset) krel::in_place_buffer<8, 8>;
        auto address = reinterpret_cast<std::uintptr_t>(buffer->address());
        EXPECT_EQ(address % 8, 0u);
        EXPECT_GE(address, reinterpret_cast<std::uintptr_t>(arena + offset));
        EXPECT_LE(address + 8, reinterpret_cast<std::uintptr_t>(arena + offset) + sizeof(*buffer));
    }
    static_assert(sizeof(krel::in_place_buffer<32, 8>) == 39);
    static_assert(alignof(krel::in_place_buffer<32, 8>) == 1);
}

TEST_F(OptionalTest, LayoutIsPayloadBufferThenFlagByte) {
    static_assert(sizeof(krel::optional<int>) == 8);
    static_assert(sizeof(krel::optional<void*>) == 16);
    static_assert(sizeof(krel::optional<krel::string>) == 24);
    static_assert(alignof(krel::optional<krel::string>) == 1);

    krel::optional<int> empty;
    auto raw = bytes_of(empty);
    EXPECT_EQ(raw[7], 1) << "flag byte of an empty optional";
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(raw[i], 0) << "payload byte " << i;

    krel::optional<int> engaged(0x01020304);
    EXPECT_EQ(bytes_of(engaged)[7], 0);

    krel::optional<krel::string> empty_text;
    EXPECT_EQ(bytes_of(empty_text)[23], 1);
    krel::optional<krel::string> text(krel::string("abc"));
    EXPECT_EQ(bytes_of(text)[23], 0);
}

TEST_F(OptionalTest, WorksAtUnalignedAddresses) {
    alignas(8) unsigned char arena[64];
    auto* opt = ::new (arena + 3) krel::optional<krel::string>(krel::string("hello"));
    EXPECT_EQ(*opt, krel::string("hello"));
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(&**opt) % alignof(krel::string), 0u);
    opt->~optional();
}

TEST_F(OptionalTest, EveryAccessorOfAnEmptyOptionalRaisesWithItsOwnLocation) {
    krel::optional<krel::string> empty;
    const krel::optional<krel::string>& cempty = empty;
    struct {
        const char* form;
        std::function<void()> read;
    } cases[] = {
        {"->", [&] { (void)empty->size(); }},
        {"-> const", [&] { (void)cempty->size(); }},
        {"*", [&] { (void)*empty; }},
        {"* const", [&] { (void)*cempty; }},
        {"* rvalue", [&] { (void)*std::move(empty); }},
        {"value()", [&] { (void)empty.value(); }},
        {"value() const", [&] { (void)cempty.value(); }},
    };
    std::vector<int> lines;
    for (auto& c : cases) {
        SCOPED_TRACE(c.form);
        try {
            c.read();
            ADD_FAILURE() << "no exception";
        } catch (const krel::optional_is_null_exception& e) {
            krel::string text;
            e.message(text);
            EXPECT_EQ(std::string_view(text), "Optional value is null");
            EXPECT_EQ(std::string_view(e.where().file), "krel/src/krel_optional.h");
            lines.push_back(e.where().line);
        }
        EXPECT_FALSE(empty.has_value());
    }
    std::vector<int> expected = {143, 150, 157, 164, 171, 547, 554};
    EXPECT_EQ(lines, expected);
}

TEST_F(OptionalTest, MoveLeavesTheSourceEngagedWithAMovedFromPayload) {
    krel::optional<krel::string> source(krel::string("payload"));
    krel::optional<krel::string> target(std::move(source));
    ASSERT_TRUE(source.has_value());
    EXPECT_TRUE(source->empty());
    EXPECT_EQ(*target, krel::string("payload"));

    krel::optional<krel::string> empty;
    krel::optional<krel::string> from_empty(std::move(empty));
    EXPECT_FALSE(from_empty.has_value());
}

TEST_F(OptionalTest, AssignmentConstructsAssignsOrDestroysAsTheStatesRequire) {
    struct {
        const char* name;
        bool source_engaged;
        bool target_engaged;
        bool by_move;
        int copies, moves, assignments;
    } cases[] = {
        {"copy empty to engaged", false, true, false, 0, 0, 0},
        {"copy engaged to engaged", true, true, false, 0, 0, 1},
        {"copy engaged to empty", true, false, false, 1, 0, 0},
        {"copy empty to empty", false, false, false, 0, 0, 0},
        {"move empty to engaged", false, true, true, 0, 0, 0},
        {"move engaged to engaged", true, true, true, 0, 0, 1},
        {"move engaged to empty", true, false, true, 0, 1, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            krel::optional<tracked> source, target;
            if (c.source_engaged)
                source.emplace(7);
            if (c.target_engaged)
                target.emplace(3);
            tracked::copies = tracked::moves = tracked::assignments = 0;
            if (c.by_move)
                target = std::move(source);
            else
                target = source;
            EXPECT_EQ(target.has_value(), c.source_engaged);
            if (c.source_engaged) {
                EXPECT_EQ(target->value, 7);
            }
            EXPECT_EQ(source.has_value(), c.source_engaged) << "the source keeps its state";
            EXPECT_EQ(tracked::copies, c.copies);
            EXPECT_EQ(tracked::moves, c.moves);
            EXPECT_EQ(tracked::assignments, c.assignments);
            EXPECT_EQ(tracked::alive, c.source_engaged ? 2 : 0) << "the target's old payload is gone";
        }
        EXPECT_EQ(tracked::alive, 0);
    }
}

TEST_F(OptionalTest, ResetAndDestructionDestroyThePayloadOnce) {
    krel::optional<tracked> o(tracked(1));
    EXPECT_EQ(tracked::alive, 1);
    o.reset();
    EXPECT_EQ(tracked::alive, 0);
    o.reset();
    EXPECT_EQ(tracked::alive, 0);
    EXPECT_TRUE(o == nullptr);
    o = tracked(2);
    EXPECT_EQ(o.value().value, 2);
}

TEST_F(OptionalTest, FailedCopyIntoAnEmptyOptionalLeavesItEmpty) {
    krel::optional<throws_on_copy> source(std::in_place);
    krel::optional<throws_on_copy> target;
    EXPECT_THROW(target = source, std::runtime_error);
    EXPECT_FALSE(target.has_value());
}

TEST_F(OptionalTest, ValueOrAndEquality) {
    krel::optional<int> empty, one(1), other_one(1), two(2);
    EXPECT_EQ(empty.value_or(5), 5);
    EXPECT_EQ(two.value_or(5), 2);
    EXPECT_TRUE(empty == krel::optional<int>());
    EXPECT_TRUE(one == other_one);
    EXPECT_FALSE(one == two);
    EXPECT_FALSE(one == empty);
}

// --- variant ------------------------------------------------------------------------------------

struct marker {
    bool operator==(const marker&) const = default;
};

TEST(Variant, LayoutIsPayloadBufferThenIndexByte) {
    using selector = krel::variant<marker, krel::string, std::int64_t>;
    static_assert(sizeof(selector) == 24);
    static_assert(alignof(selector) == 1);
    static_assert(selector::npos == 3);

    selector valueless;
    EXPECT_TRUE(valueless.valueless());
    EXPECT_EQ(bytes_of(valueless)[23], 3);

    selector text(krel::string("x"));
    EXPECT_EQ(text.index(), 1u);
    EXPECT_EQ(bytes_of(text)[23], 1);
}

TEST(Variant, AssigningTextOverIntegerMovesTheTextIn) {
    krel::variant<std::int64_t, krel::string> source(krel::string("moved text"));
    krel::variant<std::int64_t, krel::string> target(std::int64_t(42));
    target = std::move(source);
    ASSERT_EQ(target.index(), 1u);
    EXPECT_EQ(target.get<krel::string>(), krel::string("moved text"));
    ASSERT_EQ(source.index(), 1u);
    EXPECT_TRUE(source.get<krel::string>().empty()) << "moved-from text is left empty";
}

TEST(Variant, AssignmentFollowsTheSourceState) {
    tracked::clear_counts();
    using v = krel::variant<int, tracked>;
    {
        v a(tracked(1)), b(tracked(2));
        tracked::copies = tracked::moves = tracked::assignments = 0;
        a = b; // same alternative: assigned in place
        EXPECT_EQ(tracked::assignments, 1);
        EXPECT_EQ(tracked::copies, 0);
        EXPECT_EQ(a.get<tracked>().value, 2);

        v c(5);
        c = b; // different alternative: reset, then constructed
        EXPECT_EQ(tracked::copies, 1);
        EXPECT_EQ(c.get<tracked>().value, 2);

        a = v(); // valueless source: reset
        EXPECT_TRUE(a.valueless());
        EXPECT_EQ(tracked::alive, 2);

        c = 9; // value of another alternative
        EXPECT_EQ(c.index(), 0u);
        EXPECT_EQ(tracked::alive, 1);
    }
    EXPECT_EQ(tracked::alive, 0);
}

TEST(Variant, FailedConstructionDuringAssignmentLeavesTheTargetValueless) {
    krel::variant<int, throws_on_copy> source(throws_on_copy{});
    krel::variant<int, throws_on_copy> target(3);
    EXPECT_THROW(target = source, std::runtime_error);
    EXPECT_TRUE(target.valueless());
}

TEST(Variant, Equality) {
    using v = krel::variant<int, krel::string>;
    EXPECT_TRUE(v() == v());
    EXPECT_FALSE(v() == v(0));
    EXPECT_TRUE(v(1) == v(1));
    EXPECT_FALSE(v(1) == v(2));
    EXPECT_FALSE(v(1) == v(krel::string("1")));
    EXPECT_TRUE(v(krel::string("a")) == v(krel::string("a")));
}

TEST(Variant, CheckedAccessGivesNullForAnotherAlternative) {
    krel::variant<int, krel::string> v(krel::string("t"));
    EXPECT_EQ(v.get_if<int>(), nullptr);
    ASSERT_NE(v.get_if<krel::string>(), nullptr);
    v.emplace<int>(4);
    EXPECT_EQ(*v.get_if<int>(), 4);
    v.reset();
    EXPECT_EQ(v.get_if<int>(), nullptr);
}

// --- tuple --------------------------------------------------------------------------------------

TEST(Tuple, MembersLieInReverseOrderAndTemporariesAreMovedIn) {
    auto a = krel::make_shared<int>(1);
    auto b = krel::make_shared<int>(2);
    auto c = krel::make_shared<int>(3);
    krel::tuple<krel::shared_ptr<int>, krel::shared_ptr<int>, krel::shared_ptr<int>> t(std::move(a), std::move(b),
                                                                                        std::move(c));
    EXPECT_TRUE(a.empty() && b.empty() && c.empty());
    EXPECT_EQ(*krel::get<0>(t), 1);
    EXPECT_EQ(*krel::get<2>(t), 3);
    EXPECT_EQ(krel::get<0>(t).use_count(), 1);
    auto address = [](const void* p) { return reinterpret_cast<std::uintptr_t>(p); };
    EXPECT_EQ(address(&krel::get<2>(t)), address(&t)) << "the last member sits at the lowest address";
    EXPECT_LT(address(&krel::get<2>(t)), address(&krel::get<1>(t)));
    EXPECT_LT(address(&krel::get<1>(t)), address(&krel::get<0>(t)));
    static_assert(sizeof(t) == 3 * sizeof(krel::shared_ptr<int>));
}

TEST(Tuple, ConstructsLastToFirstAndDestroysFirstToLast) {
    static std::vector<int> events;
    events.clear();
    struct noisy {
        int id;
        explicit noisy(int i) : id(i) { events.push_back(id); }
        noisy(const noisy&) = delete;
        ~noisy() { events.push_back(-id); }
    };
    {
        krel::tuple<noisy, noisy, noisy> t(1, 2, 3);
        EXPECT_EQ(events, (std::vector<int>{3, 2, 1}));
    }
    EXPECT_EQ(events, (std::vector<int>{3, 2, 1, -1, -2, -3}));
}

TEST(Tuple, CopiesComparesAndBinds) {
    krel::tuple<int, krel::string> t(1, krel::string("one"));
    auto copy = t;
    EXPECT_TRUE(copy == t);
    krel::get<0>(copy) = 2;
    EXPECT_FALSE(copy == t);
    auto& [number, text] = t;
    EXPECT_EQ(number, 1);
    EXPECT_EQ(text, krel::string("one"));
}

} // namespace
