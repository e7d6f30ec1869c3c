#include "krel_shared_ptr_intrusive.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Records every count change, so that the order of taking and dropping references shows.
struct Counted {
    explicit Counted(std::string n, std::vector<std::string>& l) : name(std::move(n)), log(l) {}
    virtual ~Counted() { log.push_back("free " + name); }
    std::string name;
    std::vector<std::string>& log;
    int count = 0;
};
struct Derived : Counted {
    using Counted::Counted;
};

void intrusive_add_ref(Counted* c) noexcept {
    ++c->count;
    c->log.push_back("+" + c->name);
}
void intrusive_release(Counted* c) noexcept {
    c->log.push_back("-" + c->name);
    if (--c->count == 0)
        delete c;
}

using Ptr = krel::shared_ptr_intrusive<Counted>;

TEST(SharedPtrIntrusive, AssignmentTakesTheNewReferenceBeforeDroppingTheOld) {
    std::vector<std::string> log;
    Ptr a(new Counted("a", log));
    Ptr b(new Counted("b", log));
    log.clear();
    a = b;
    EXPECT_EQ(log, (std::vector<std::string>{"+b", "-a", "free a"}));
    log.clear();
    Ptr& alias = a;
    a = alias; // assigning a handle to itself keeps the object
    EXPECT_EQ(a->count, 2);
    a = std::move(b);
    EXPECT_FALSE(b);
    EXPECT_EQ(log, (std::vector<std::string>{"+b", "-b", "-b"}));
    EXPECT_EQ(a->count, 1);
    log.clear();
    Ptr c(std::move(a));
    EXPECT_TRUE(log.empty()); // moving touches no count
    c.reset();
    EXPECT_FALSE(c);
    EXPECT_EQ(log, (std::vector<std::string>{"-b", "free b"}));
}

TEST(SharedPtrIntrusive, ConversionsAndCasts) {
    std::vector<std::string> log;
    krel::shared_ptr_intrusive<Derived> derived(new Derived("d", log));
    Ptr base = derived;
    EXPECT_EQ(base->count, 2);
    EXPECT_TRUE(base == derived);
    EXPECT_EQ(krel::dynamic_pointer_cast<Derived>(base).get(), derived.get());
    Ptr plain(new Counted("p", log));
    EXPECT_FALSE(krel::dynamic_pointer_cast<Derived>(plain));
    EXPECT_EQ(krel::static_pointer_cast<Derived>(base)->count, 3);
    Counted* raw = plain.detach();
    EXPECT_FALSE(plain);
    EXPECT_EQ(raw->count, 1);
    intrusive_release(raw);
    EXPECT_TRUE(Ptr() == nullptr);
}

} // namespace
