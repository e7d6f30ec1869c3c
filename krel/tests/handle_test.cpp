/*
 * Checks what happens to an operation when the handles that refer to it are copied, moved,
 * assigned over or released. A fake issuer stores the operation in the handle's own block, so
 * dropping the last reference runs a destructor that appends the id to a list the tests compare in
 * order. The later tests cover a base class that holds added handles until its own destruction,
 * and an older kind of handle with a single owner, where deleting the object is the cancel.
 */
#include "krel_handle.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

// An issuer in the common pattern: each started operation is a cancel object inside the block the
// caller's handle refers to; the issuer keeps weak references only.
class fake_requests {
public:
    // The destructor is the cancel signal, and it is silent once owner is null. The issuer must
    // outlive each pending that still has an owner, which is why the tests declare it before their
    // handles.
    struct pending {
        pending(fake_requests* o, int i) : owner(o), id(i) {}
        fake_requests* owner; // null once the operation has ended by itself
        int id;
        ~pending() {
            if (owner)
                owner->cancelled.push_back(id);
        }
    };

    // The local p is gone after the return, so the caller's handle is left as the only strong
    // reference and its release destroys the pending.
    [[nodiscard]] krel::handle2 start(int id) {
        auto p = krel::make_shared<pending>(this, id);
        _pending.push_back(krel::weak_ptr<pending>(p));
        return krel::handle2(p);
    }

    // Completes every operation whose handle is still held; returns their ids.
    std::vector<int> complete_all() {
        std::vector<int> completed;
        for (auto& w : _pending) {
            if (auto p = w.lock()) {
                // Must happen before the last reference goes, or the destructor would report a
                // completed operation as cancelled.
                p->owner = nullptr;
                completed.push_back(p->id);
            }
        }
        _pending.clear();
        return completed;
    }

    std::vector<int> cancelled;

private:
    std::vector<krel::weak_ptr<pending>> _pending;
};

TEST(Handle2, ReleaseCancelsAtOnceOnlyForTheLastHolder) {
    fake_requests requests;
    krel::handle2 h = requests.start(1);
    krel::handle2 copy = h;
    h.reset();
    EXPECT_TRUE(requests.cancelled.empty());
    EXPECT_TRUE(h.empty());
    h.reset(); // releasing an empty handle does nothing
    copy.reset();
    EXPECT_EQ(requests.cancelled, std::vector<int>{1});

    // Moving hands the reference over without cancelling; a self-move keeps it.
    krel::handle2 a = requests.start(2);
    krel::handle2 b = std::move(a);
    EXPECT_TRUE(a.empty());
    // The reference makes source and target the same object, so b must still hold operation 2
    // afterwards.
    auto& alias = b;
    b = std::move(alias);
    EXPECT_FALSE(b.empty());
    EXPECT_EQ(requests.cancelled, std::vector<int>{1});
    b = nullptr;
    EXPECT_EQ(requests.cancelled, (std::vector<int>{1, 2}));
}

TEST(Handle2, AssigningOverAHandleCancelsTheOldOperationFirst) {
    fake_requests requests;
    krel::handle2 h = requests.start(1);
    h = requests.start(2);
    EXPECT_EQ(requests.cancelled, std::vector<int>{1});
    EXPECT_FALSE(h.empty());

    krel::handle2 other = requests.start(3);
    h = other; // copy-assignment releases 2; 3 is now held twice
    EXPECT_EQ(requests.cancelled, (std::vector<int>{1, 2}));
    other.reset();
    EXPECT_EQ(requests.cancelled, (std::vector<int>{1, 2}));
    h.reset();
    EXPECT_EQ(requests.cancelled, (std::vector<int>{1, 2, 3}));
}

TEST(Handle2, ReleaseAfterTheOperationEndedOnlyFreesTheBlock) {
    fake_requests requests;
    krel::handle2 kept = requests.start(1);
    krel::handle2 dropped = requests.start(2);
    dropped.reset();
    // The issuer sees which handles are still held.
    EXPECT_EQ(requests.complete_all(), std::vector<int>{1});
    kept.reset();
    EXPECT_EQ(requests.cancelled, std::vector<int>{2});
}

TEST(Handle2, CancelRunsOnTheReleasingThread) {
    std::thread::id ran_on;
    krel::handle2 h = krel::make_handle2([&ran_on] { ran_on = std::this_thread::get_id(); });
    std::thread::id releaser;
    // The join orders the thread's writes to ran_on and releaser before the comparison below.
    std::thread([&] {
        releaser = std::this_thread::get_id();
        h.reset();
    }).join();
    EXPECT_EQ(ran_on, releaser);
}

class owner_with_handles : public krel::enable_handle2_disposer {};

TEST(EnableHandle2Disposer, ReleasesTheLastAddedFirst) {
    fake_requests requests;
    {
        // The inner scope destroys the owner, and with it the held handles, before the final order
        // is checked.
        owner_with_handles owner;
        owner.add(requests.start(1));
        owner.add(requests.start(2));
        owner.add(requests.start(3));
        krel::handle2 empty;
        // An empty handle still takes a place, so the count is 4 although only three operations
        // exist.
        owner.add(std::move(empty));
        EXPECT_EQ(owner.held_handle_count(), 4);
        EXPECT_TRUE(requests.cancelled.empty());
    }
    EXPECT_EQ(requests.cancelled, (std::vector<int>{3, 2, 1}));
}

TEST(EnableHandle2Disposer, HandlesAddedWhileDisposingAreReleasedToo) {
    std::vector<std::string> order;
    auto* owner = new owner_with_handles();
    owner->add(krel::make_handle2([&order] { order.push_back("first"); }));
    // Runs while the owner is being deleted. The handle it adds becomes the newest one held, so it
    // is released before "first", which was added earlier.
    owner->add(krel::make_handle2([&order, owner] {
        order.push_back("second");
        owner->add(krel::make_handle2([&order] { order.push_back("added during disposal"); }));
    }));
    delete owner;
    EXPECT_EQ(order, (std::vector<std::string>{"second", "added during disposal", "first"}));
}

class counted_handle : public krel::handle {
public:
    explicit counted_handle(int& cancels) : _cancels(cancels) {}
    ~counted_handle() override { ++_cancels; }

private:
    int& _cancels;
};

TEST(Handle, OwnerCancelsByDestroying) {
    int cancels = 0;
    krel::auto_ptr<krel::handle> h(new counted_handle(cancels));
    EXPECT_EQ(cancels, 0);
    // Replacing the pointer deletes the first object, so the count rises to 1 while the second one
    // is still alive.
    h.reset(new counted_handle(cancels));
    EXPECT_EQ(cancels, 1);
    h.reset();
    EXPECT_EQ(cancels, 2);
}

} // namespace
