/*
 * Checks how krel::callback and krel::one_shot_callback store, move, copy, call and destroy the
 * callable they hold. The tests look at a callback from outside through is_in_place(), target(),
 * empty() and origin(), and use shared_ptr use counts and a destructor counter to see when
 * captured state dies. Calls on empty callbacks go through raised_by, which turns the exception
 * into a message and a line to compare. The last tests put handlers inside the request they act
 * on, to cover handlers that drop an owner of that request while running.
 */
#include "krel_callback.h"
#include "krel_exception.h"
#include "krel_shared_ptr.h"
#include "krel_string.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string_view>

namespace {

// Compares addresses as integers, since < on pointers to unrelated objects has no specified
// result. The range is half open: with size 64, offset 63 is inside and offset 64 is not.
bool lies_inside(const void* object, std::size_t size, const void* p) {
    auto begin = reinterpret_cast<std::uintptr_t>(object);
    auto at = reinterpret_cast<std::uintptr_t>(p);
    return at >= begin && at < begin + size;
}

// Raises through `call` and returns the exception's message and line.
template <typename F>
std::pair<std::string, int> raised_by(F call) {
    // Only general_exception is caught here; another type leaves the helper and fails the test as
    // an uncaught exception.
    try {
        call();
    } catch (const krel::general_exception& e) {
        krel::string text;
        e.message(text);
        EXPECT_EQ(std::string_view(e.where().file), "krel/src/krel_callback.h");
        return {std::string(std::string_view(text)), e.where().line};
    }
    ADD_FAILURE() << "nothing raised";
    return {};
}

// Has one non-const and one const member function, so both kinds of member pointer can be bound.
struct counter {
    int calls = 0;
    int add(int x) { return calls += x; }
    int peek() const { return calls; }
};

TEST(Callback, SmallCallablesLiveInsideTheCallbackAndLargerOnesOnTheHeap) {
    static_assert(sizeof(krel::callback<void()>) == 64);

    int value = 0;
    krel::callback<void()> one_pointer = [&value] { ++value; };
    EXPECT_TRUE(one_pointer.is_in_place());
    EXPECT_TRUE(lies_inside(&one_pointer, sizeof(one_pointer), one_pointer.target()));

    struct state24 {
        std::uint64_t a, b, c;
    } s24{1, 2, 3};
    krel::callback<std::uint64_t()> fits = [s24] { return s24.a + s24.b + s24.c; };
    EXPECT_TRUE(fits.is_in_place()) << "24 bytes of state plus the vtable pointer fill the storage";
    EXPECT_EQ(fits(), 6u);

    // One 8-byte word more than state24: 32 + 8 = 40 bytes, against 24 + 8 = 32 for the one that
    // just fits. The pair brackets the limit from both sides.
    struct state32 {
        std::uint64_t a, b, c, d;
    } s32{1, 2, 3, 4};
    krel::callback<std::uint64_t()> spills = [s32] { return s32.a + s32.d; };
    EXPECT_FALSE(spills.is_in_place()) << "a 40-byte implementation object goes to the heap";
    EXPECT_FALSE(lies_inside(&spills, sizeof(spills), spills.target()));
    EXPECT_EQ(spills(), 5u);

    // A callable whose move may throw cannot be relocated safely, so it is never stored in place.
    struct may_throw_on_move {
        may_throw_on_move() = default;
        // Declaring the copy constructor suppresses the implicit move, so a move falls back to
        // this one, which is not noexcept. The struct has no data, so size cannot be what sends it
        // to the heap.
        may_throw_on_move(const may_throw_on_move&) {}
        int operator()() const { return 1; }
    };
    krel::callback<int()> throwing_move = may_throw_on_move{};
    EXPECT_FALSE(throwing_move.is_in_place());
    EXPECT_EQ(throwing_move(), 1);

    counter c;
    // Only the address of c is bound: add(2) changes c itself, which is why peek() through the
    // second callback also gives 2. c has to outlive both callbacks.
    krel::callback<int(int)> member(&c, &counter::add);
    EXPECT_TRUE(member.is_in_place()) << "object pointer and member-function pointer fit";
    EXPECT_EQ(member(2), 2);
    krel::callback<int()> const_member(&c, &counter::peek);
    EXPECT_EQ(const_member(), 2);
}

TEST(Callback, RecordsWhereItWasMade) {
    // The + 1 means the very next line, so nothing may be inserted between this statement and the
    // callback's construction.
    const int line = __LINE__ + 1;
    krel::callback<void()> made_here = [] {};
    EXPECT_EQ(made_here.origin().line, line);
    EXPECT_NE(std::string_view(made_here.origin().file).find("callback_test.cpp"), std::string_view::npos);

    krel::callback<void()> explicit_location([] {}, krel::location{"krel/src/krel_timer.cpp", 13, 0});
    EXPECT_EQ(explicit_location.origin().line, 13);
}

TEST(Callback, MovingEmptiesTheSourceAndCarriesTheLocation) {
    // Both passes use callables that return 7; the 40-byte capture alone forces the heap in the
    // second.
    for (bool heap : {false, true}) {
        SCOPED_TRACE(heap ? "heap" : "in place");
        char padding[40] = {7};
        krel::callback<int()> source;
        if (heap)
            source = krel::callback<int()>([padding] { return int(padding[0]); }, krel::location{"a.cpp", 5, 0});
        else
            source = krel::callback<int()>([] { return 7; }, krel::location{"a.cpp", 5, 0});
        // Read before the move, because source is empty afterwards. Only the heap pass compares
        // it, as an in-place callable gets a new address inside target.
        const void* heap_target = source.target();

        krel::callback<int()> target(std::move(source));
        EXPECT_TRUE(source.empty());
        EXPECT_STREQ(source.origin().file, "");
        EXPECT_EQ(source.origin().line, 0);
        EXPECT_EQ(target.origin().line, 5);
        EXPECT_EQ(target(), 7);
        if (heap)
            EXPECT_EQ(target.target(), heap_target) << "a heap callable changes owner by pointer";
        else
            EXPECT_TRUE(lies_inside(&target, sizeof(target), target.target()));

        krel::callback<int()> assigned([] { return 0; });
        // The callable returning 0 is destroyed here, yet the origin becomes the moved-in 5 and
        // not the place of destruction.
        assigned = std::move(target);
        EXPECT_TRUE(target.empty());
        EXPECT_EQ(assigned.origin().line, 5);
        EXPECT_EQ(assigned(), 7);
        assigned = std::move(assigned);
        EXPECT_EQ(assigned(), 7) << "self-move changes nothing";
    }
}

TEST(Callback, DestroyingTheCallableRecordsTheDestroyingPlace) {
    krel::callback<void()> cb([] {}, krel::location{"maker.cpp", 77, 0});
    cb.reset();
    EXPECT_TRUE(cb.empty());
    EXPECT_STREQ(cb.origin().file, "krel/src/krel_callback.h");
    EXPECT_EQ(cb.origin().line, 1041);

    // There is no callable to destroy, so reset() has no place to record.
    krel::callback<void()> never_set;
    never_set.reset();
    EXPECT_EQ(never_set.origin().line, 0) << "an empty callback keeps its location";
}

TEST(Callback, CallingAnEmptyCallbackRaises) {
    krel::callback<int(int)> empty;
    auto [message, line] = raised_by([&] { empty(1); });
    EXPECT_EQ(message, "this->_fun == nullptr");
    EXPECT_EQ(line, 1174);

    // Emptiness is decided at construction, so the call raises from the same check as a
    // default-constructed callback instead of jumping through a null pointer.
    int (*null_function)(int) = nullptr;
    krel::callback<int(int)> from_null(null_function);
    EXPECT_TRUE(from_null.empty()) << "a null function pointer makes an empty callback";
    EXPECT_EQ(raised_by([&] { from_null(1); }).second, 1174);

    krel::one_shot_callback<void()> empty_once;
    auto [once_message, once_line] = raised_by([&] { empty_once(); });
    EXPECT_EQ(once_message, "this->_fun == nullptr");
    EXPECT_EQ(once_line, 589);
}

TEST(Callback, ExceptionsFromTheCallablePassThrough) {
    // The exception arrives with its own type, not wrapped, and the callback still holds its
    // callable afterwards.
    krel::callback<void()> cb = [] { throw std::logic_error("from callable"); };
    EXPECT_THROW(cb(), std::logic_error);
    EXPECT_FALSE(cb.empty());
}

TEST(Callback, CopiesAreIndependent) {
    char padding[40] = {};
    int calls = 0;
    // calls is captured by value and padding[0] is 0, so each result is simply the number of calls
    // made on that one object. The copy is taken at count 0 and still answers 1 after the original
    // has reached 2.
    krel::callback<int()> heap_original = [padding, calls]() mutable { return ++calls + padding[0]; };
    krel::callback<int()> heap_copy(heap_original);
    EXPECT_NE(heap_copy.target(), heap_original.target()) << "a second heap object";
    EXPECT_EQ(heap_original(), 1);
    EXPECT_EQ(heap_original(), 2);
    EXPECT_EQ(heap_copy(), 1) << "the copy has its own state";

    krel::callback<int()> in_place_original = [calls]() mutable { return ++calls; };
    krel::callback<int()> in_place_copy;
    in_place_copy = in_place_original;
    EXPECT_TRUE(lies_inside(&in_place_copy, sizeof(in_place_copy), in_place_copy.target()));
    EXPECT_EQ(in_place_original(), 1);
    EXPECT_EQ(in_place_copy(), 1);
}

TEST(Callback, CapturedStateIsReleasedExactlyOnce) {
    auto shared = krel::make_shared<int>(5);
    {
        // Owners counted through the block: shared and a make 2, the copy b makes 3, and moving b
        // into c keeps 3. Moving c into a releases a's old capture, giving 2.
        krel::callback<int()> a = [shared] { return *shared; };
        EXPECT_EQ(shared.use_count(), 2);
        krel::callback<int()> b = a;
        EXPECT_EQ(shared.use_count(), 3);
        krel::callback<int()> c = std::move(b);
        EXPECT_EQ(shared.use_count(), 3);
        a = std::move(c); // the target's own callable is destroyed first
        EXPECT_EQ(shared.use_count(), 2);
        // c was emptied by the move above, so this swaps a full callback with an empty one.
        a.swap(c);
        EXPECT_TRUE(a.empty());
        EXPECT_EQ(c(), 5);
    }
    EXPECT_EQ(shared.use_count(), 1);
}

TEST(Callback, SwapExchangesInPlaceAndHeapCallables) {
    char padding[40] = {};
    krel::callback<int()> small([] { return 1; }, krel::location{"small.cpp", 1, 0});
    krel::callback<int()> large([padding] { return 2 + padding[0]; }, krel::location{"large.cpp", 2, 0});
    // The storage mode travels with the callable: afterwards the variable small holds the heap
    // callable and large the in-place one.
    swap(small, large);
    EXPECT_EQ(small(), 2);
    EXPECT_EQ(large(), 1);
    EXPECT_EQ(small.origin().line, 2);
    EXPECT_EQ(large.origin().line, 1);
    EXPECT_TRUE(large.is_in_place());
    EXPECT_FALSE(small.is_in_place());
}

TEST(OneShotCallback, IsEmptiedBeforeTheCallableRuns) {
    // The lambda captures this pointer by reference, so it sees the address assigned after once is
    // constructed. That assignment must come before the first call.
    krel::one_shot_callback<int(int)>* self = nullptr;
    bool was_empty_inside = false;
    krel::one_shot_callback<int(int)> once([&](int x) {
        was_empty_inside = self->empty();
        return x + 1;
    });
    self = &once;
    EXPECT_EQ(once(1), 2);
    EXPECT_TRUE(was_empty_inside);
    EXPECT_TRUE(once.empty());
    EXPECT_EQ(once.origin().line, 0) << "the callable was moved out";
    EXPECT_EQ(raised_by([&] { once(1); }).second, 589);
}

TEST(OneShotCallback, TakesMoveOnlyCallablesAndCallbacks) {
    auto owned = krel::make_auto<int>(9);
    krel::one_shot_callback<int()> move_only = [p = std::move(owned)] { return *p; };
    EXPECT_EQ(move_only(), 9);

    auto shared = krel::make_shared<int>(4);
    krel::callback<int()> reusable = [shared] { return *shared; };
    // The callable is taken over, not copied: a copy would raise the use count to 3.
    krel::one_shot_callback<int()> handed_over(std::move(reusable));
    EXPECT_TRUE(reusable.empty());
    EXPECT_EQ(shared.use_count(), 2);
    EXPECT_EQ(handed_over(), 4);
    EXPECT_EQ(shared.use_count(), 1) << "the callable is destroyed right after its one call";
}

TEST(OneShotCallback, ReplacingAndResettingRecordTheirPlaces) {
    krel::one_shot_callback<void()> a([] {}, krel::location{"a.cpp", 1, 0});
    krel::one_shot_callback<void()> b([] {}, krel::location{"b.cpp", 2, 0});
    a = std::move(b);
    EXPECT_EQ(a.origin().line, 2);
    a.reset();
    EXPECT_EQ(a.origin().line, 440);
}

// An object that owns its completion handler, and whose handler drops the object's last owner while it
// runs: the handler's captured state must outlive the object it belongs to.
struct request : krel::enable_shared_from_this<request> {
    krel::one_shot_callback<void()> on_done;
    krel::callback<void()> on_progress;
    // Points to a counter in the test, which must outlive the request. Counting instead of setting
    // a flag would reveal a second destruction as 2.
    int* destroyed;
    explicit request(int* d) : destroyed(d) {}
    ~request() { ++*destroyed; }
};

TEST(OneShotCallback, MayReleaseItsOwnHolderWhileRunning) {
    int destroyed = 0;
    krel::string seen;
    {
        auto holder = krel::make_shared<request>(&destroyed);
        // A plain pointer to the holder, because capturing a shared_ptr copy would keep the
        // request alive through the reset.
        krel::shared_ptr<request>* registry = &holder;
        holder->on_done = [registry, &seen, text = krel::string("captured text")] {
            registry->reset(); // the request and this handler's holder are destroyed here
            seen = text;      // the captured state still lives in the running handler
        };
        holder->on_done();
        EXPECT_TRUE(holder.empty());
    }
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(seen, krel::string("captured text"));
}

TEST(OneShotCallback, SelfReferenceThroughTheHandlerIsBrokenByTheCall) {
    int destroyed = 0;
    {
        auto r = krel::make_shared<request>(&destroyed);
        // The handler keeps the request alive until it has run: a cycle that the call breaks.
        r->on_done = [keep = r] { EXPECT_GE(keep.use_count(), 1); };
        // Observes without owning. After r.reset() the handler's keep is the only owner left.
        krel::weak_ptr<request> watch = r;
        r.reset();
        // Fatal on purpose: if the request were already gone, lock() below would yield an empty
        // pointer to call through.
        ASSERT_EQ(destroyed, 0);
        // The temporary from lock() owns the request until the end of this statement. The call
        // destroys the handler and its keep, then the temporary goes and takes the request with
        // it.
        watch.lock()->on_done();
        EXPECT_TRUE(watch.expired());
    }
    EXPECT_EQ(destroyed, 1);
}

TEST(Callback, HandlerMayReleaseAnotherOwnerOfItsObject) {
    // A repeating handler that drops the last outside owner of its object keeps it alive through a
    // weak reference only, so the object and its handler go away after the call returns.
    int destroyed = 0;
    auto r = krel::make_shared<request>(&destroyed);
    krel::shared_ptr<request> outside = r;
    // A strong capture would form a cycle that calling does not break, since a callback keeps its
    // callable after the call.
    r->on_progress = [weak = krel::weak_ptr<request>(r), &outside] {
        auto self = weak.lock();
        // A failed ASSERT returns from the lambda only, not from the test.
        ASSERT_FALSE(self.empty());
        outside.reset();
    };
    // Takes over r's ownership, so runner and outside are the two owners. Once the handler drops
    // outside, runner keeps the request and the running handler alive until the call is over.
    krel::shared_ptr<request> runner = std::move(r);
    runner->on_progress();
    EXPECT_EQ(destroyed, 0);
    runner.reset();
    EXPECT_EQ(destroyed, 1);
}

} // namespace
