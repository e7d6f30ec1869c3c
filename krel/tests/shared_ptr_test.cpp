#include "krel_shared_ptr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <cstring>
#include <thread>
#include <vector>

namespace {

struct probe {
    static inline std::atomic<int> destroyed{0};
    static constexpr std::uint32_t alive_mark = 0xA11CE5u;
    std::uint32_t canary = alive_mark;
    int value;
    explicit probe(int v = 0) : value(v) {}
    virtual ~probe() {
        canary = 0xDEADu;
        destroyed.fetch_add(1);
    }
};

struct derived_probe : probe {
    int extra = 3;
    using probe::probe;
};

class SharedPtrTest : public ::testing::Test {
protected:
    void SetUp() override { probe::destroyed = 0; }
};

TEST_F(SharedPtrTest, MadeInPlaceCountsAndReleases) {
    auto p = krel::make_shared<probe>(1);
    auto* block = p.control_block();
    EXPECT_EQ(block->use_count(), 1);
    EXPECT_EQ(block->weak_count(), 1);
    {
        auto copy = p;
        EXPECT_EQ(block->use_count(), 2);
        EXPECT_EQ(block->weak_count(), 1) << "all owners together hold one weak count";
    }
    EXPECT_EQ(block->use_count(), 1);
    p.reset();
    EXPECT_EQ(probe::destroyed, 1);
    EXPECT_TRUE(p.empty());
    p.reset(); // releasing an empty pointer does nothing
    EXPECT_EQ(probe::destroyed, 1);
}

TEST_F(SharedPtrTest, ObjectLivesInsideItsControlBlock) {
    struct alignas(32) wide {
        char bytes[40];
    };
    auto p = krel::make_shared<wide>();
    auto block = reinterpret_cast<std::uintptr_t>(p.control_block());
    auto object = reinterpret_cast<std::uintptr_t>(p.get());
    EXPECT_EQ(object % 32, 0u);
    EXPECT_GT(object, block);
    EXPECT_LT(object, block + sizeof(krel::hidden::in_place_shared_info<wide>));
    for (char c : p->bytes)
        EXPECT_EQ(c, 0) << "the buffer is zero-filled before construction";
}

TEST_F(SharedPtrTest, WeakObserverOutlivesTheObject) {
    auto p = krel::make_shared<probe>(2);
    krel::weak_ptr<probe> w = p;
    auto* block = p.control_block();
    EXPECT_EQ(block->weak_count(), 2);
    EXPECT_EQ(w.lock()->value, 2);

    p.reset();
    EXPECT_EQ(probe::destroyed, 1);
    EXPECT_EQ(block->use_count(), 0);
    EXPECT_EQ(block->weak_count(), 1);
    EXPECT_TRUE(w.expired());
    EXPECT_TRUE(w.lock().empty()) << "a weak observer never revives the object";
    EXPECT_EQ(block->use_count(), 0);
    w.reset(); // frees the block; the sanitizer reports a leak or double free otherwise
}

TEST_F(SharedPtrTest, AdoptedObjectsAndNull) {
    krel::shared_ptr<probe> adopted(new derived_probe(4));
    EXPECT_EQ(adopted.use_count(), 1);
    EXPECT_EQ(adopted->value, 4);
    adopted.reset();
    EXPECT_EQ(probe::destroyed, 1);

    krel::shared_ptr<probe> from_null(static_cast<probe*>(nullptr));
    EXPECT_TRUE(from_null.empty());
    EXPECT_TRUE(from_null == nullptr);
}

TEST_F(SharedPtrTest, ConversionsShareTheControlBlock) {
    auto d = krel::make_shared<derived_probe>(5);
    krel::shared_ptr<probe> base = d;
    EXPECT_EQ(d.use_count(), 2);
    EXPECT_EQ(base.control_block(), d.control_block());

    krel::shared_ptr<int> member(d, &d->extra);
    EXPECT_EQ(*member, 3);
    EXPECT_EQ(d.use_count(), 3);

    auto back = krel::dynamic_pointer_cast<derived_probe>(base);
    ASSERT_FALSE(back.empty());
    EXPECT_EQ(back->extra, 3);
    EXPECT_TRUE(krel::dynamic_pointer_cast<derived_probe>(krel::make_shared<probe>()).empty());

    d.reset();
    base.reset();
    back.reset();
    EXPECT_EQ(probe::destroyed, 1) << "the member pointer still owns the object";
    member.reset();
    EXPECT_EQ(probe::destroyed, 2);
}

TEST_F(SharedPtrTest, TypeErasedOwnerDestroysTheObjectAsItsOwnType) {
    krel::shared_ptr<void> erased = krel::make_shared<derived_probe>(6);
    krel::weak_ptr<void> watch = erased;
    auto back = krel::static_pointer_cast<derived_probe>(erased);
    EXPECT_EQ(back->extra, 3);
    back.reset();
    erased.reset();
    EXPECT_EQ(probe::destroyed, 1);
    EXPECT_TRUE(watch.expired());
}

TEST_F(SharedPtrTest, MoveLeavesTheSourceEmpty) {
    auto a = krel::make_shared<probe>();
    auto b = std::move(a);
    EXPECT_TRUE(a.empty());
    EXPECT_EQ(b.use_count(), 1);
    krel::weak_ptr<probe> w1 = b;
    krel::weak_ptr<probe> w2 = std::move(w1);
    EXPECT_TRUE(w1.empty());
    EXPECT_EQ(b.control_block()->weak_count(), 2);
    b = b; // self-assignment keeps the count
    EXPECT_EQ(b.use_count(), 1);
}

struct self_aware : krel::enable_shared_from_this<self_aware> {
    int* destroyed;
    explicit self_aware(int* d) : destroyed(d) {}
    ~self_aware() { ++*destroyed; }
};

TEST_F(SharedPtrTest, SharedFromThis) {
    int destroyed = 0;
    auto p = krel::make_shared<self_aware>(&destroyed);
    EXPECT_EQ(p.control_block()->weak_count(), 2) << "the object's own weak reference";
    auto again = p->shared_from_this();
    EXPECT_EQ(again.get(), p.get());
    EXPECT_EQ(p.use_count(), 2);
    again.reset();
    p.reset(); // destroys the object, whose weak reference then frees the block
    EXPECT_EQ(destroyed, 1);

    self_aware unshared(&destroyed);
    EXPECT_TRUE(unshared.shared_from_this().empty());
}

TEST(AutoPtr, DeletesOnceAndPoisonsTheField) {
    probe::destroyed = 0;
    alignas(krel::auto_ptr<probe>) unsigned char storage[sizeof(krel::auto_ptr<probe>)];
    auto* owner = ::new (storage) krel::auto_ptr<probe>(new probe(1));
    owner->~auto_ptr();
    EXPECT_EQ(probe::destroyed, 1);
    std::uintptr_t field;
    std::memcpy(&field, storage, sizeof(field));
    EXPECT_EQ(field, ~std::uintptr_t(0));
}

TEST(AutoPtr, MoveAssignmentDeletesThePreviousObject) {
    probe::destroyed = 0;
    krel::auto_ptr<probe> a(new probe(1));
    krel::auto_ptr<probe> b(new probe(2));
    a = std::move(b);
    EXPECT_EQ(probe::destroyed, 1);
    EXPECT_EQ(a->value, 2);
    EXPECT_FALSE(b);
    a.reset(a.get()); // resetting to the owned object keeps it
    EXPECT_EQ(probe::destroyed, 1);
    probe* raw = a.release();
    EXPECT_FALSE(a);
    delete raw;
}

TEST(AutoPtrArray, DeletesItsObjectsLastFirst) {
    static std::vector<int> deleted;
    deleted.clear();
    struct item {
        int id;
        explicit item(int i) : id(i) {}
        ~item() { deleted.push_back(id); }
    };
    {
        krel::auto_ptr_array<item> items;
        for (int i = 0; i < 5; ++i)
            items.emplace_back(i);
        items.push_back(krel::auto_ptr<item>());
        items.insert(0, krel::make_auto<item>(9));
        EXPECT_EQ(items.size(), 7);
        EXPECT_EQ(items[0]->id, 9);
        EXPECT_EQ(items[6], nullptr);

        items.erase(1); // deletes item 0
        EXPECT_EQ(deleted, std::vector<int>{0});
        krel::auto_ptr<item> taken = items.release(0);
        EXPECT_EQ(taken->id, 9);
        EXPECT_EQ(items.size(), 5);
        deleted.clear();
    }
    EXPECT_EQ(deleted, (std::vector<int>{9, 4, 3, 2, 1})) << "the array's objects go last first after `taken`";
}

// --- concurrency ----------------------------------------------------------------------------------

TEST(SharedPtrThreads, CopiesAndReleasesFromManyThreadsDestroyOnce) {
    probe::destroyed = 0;
    constexpr int threads = 8;
    constexpr int rounds = 200;
    for (int round = 0; round < rounds; ++round) {
        auto original = krel::make_shared<probe>(round);
        krel::weak_ptr<probe> observer = original;
        std::vector<krel::shared_ptr<probe>> per_thread(threads, original);
        original.reset();
        std::barrier start(threads);
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&, t] {
                krel::shared_ptr<probe> mine = std::move(per_thread[t]);
                start.arrive_and_wait();
                for (int i = 0; i < 50; ++i) {
                    krel::shared_ptr<probe> copy = mine;
                    krel::weak_ptr<probe> weak = copy;
                    auto locked = weak.lock();
                    ASSERT_EQ(locked->canary, probe::alive_mark);
                }
                mine.reset();
            });
        }
        for (auto& w : workers)
            w.join();
        ASSERT_TRUE(observer.expired());
        ASSERT_EQ(probe::destroyed, round + 1);
    }
}

TEST(SharedPtrThreads, LockRacingTheLastReleaseNeverSeesADestroyedObject) {
    probe::destroyed = 0;
    constexpr int rounds = 2000;
    int locked_alive = 0;
    for (int round = 0; round < rounds; ++round) {
        auto owner = krel::make_shared<probe>(round);
        krel::weak_ptr<probe> weak = owner;
        std::barrier start(2);
        std::thread releaser([&] {
            start.arrive_and_wait();
            owner.reset();
        });
        start.arrive_and_wait();
        if (auto got = weak.lock()) {
            // Either the lock came first and the object lives on while `got` holds it...
            ASSERT_EQ(got->canary, probe::alive_mark);
            ASSERT_EQ(got->value, round);
            ++locked_alive;
        }
        // ...or it came after the last release and found nothing.
        releaser.join();
        ASSERT_TRUE(weak.expired());
    }
    EXPECT_EQ(probe::destroyed, rounds);
    RecordProperty("locked_alive", locked_alive);
}

TEST(SharedPtrThreads, WeakObserversReleasedConcurrentlyWithTheOwnerFreeTheBlockOnce) {
    constexpr int rounds = 500;
    constexpr int observers = 4;
    for (int round = 0; round < rounds; ++round) {
        auto owner = krel::make_shared<probe>(round);
        std::vector<krel::weak_ptr<probe>> weak(observers, krel::weak_ptr<probe>(owner));
        std::barrier start(observers + 1);
        std::vector<std::thread> workers;
        for (int t = 0; t < observers; ++t) {
            workers.emplace_back([&, t] {
                start.arrive_and_wait();
                if (auto got = weak[t].lock()) {
                    ASSERT_EQ(got->canary, probe::alive_mark);
                }
                weak[t].reset();
            });
        }
        start.arrive_and_wait();
        owner.reset();
        for (auto& w : workers)
            w.join();
    }
}

} // namespace
