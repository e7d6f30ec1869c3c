// The delegate registries: address order whatever the order of creation, copies and objects of
// several interfaces, and a walk whose receivers create and destroy delegates while they are told.
#include "delegate_test_support.h"

#include "Rurezizer/Delegates/DelegateBase.h"

#include "krel_exception.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Each test's interfaces are types of their own, so that no test sees another's registrations.
template <int N> class Probe : public DelegateBase<Probe<N>> {
public:
    explicit Probe(int id = 0, std::vector<int>* heard = nullptr) : id(id), heard(heard) {}
    virtual void notice() {
        if (heard)
            heard->push_back(id);
        if (reaction)
            reaction(*this);
    }
    int id;
    std::vector<int>* heard;
    std::function<void(Probe&)> reaction;
};

template <int N> std::vector<int> walk() {
    std::vector<int> order;
    DelegateBase<Probe<N>>::forEach("Probe::notice", [&](Probe<N>& p) { order.push_back(p.id); });
    return order;
}

TEST(DelegateRegistry, ObjectsAreHeardInAddressOrderWhateverTheOrderTheyWereMadeIn) {
    using P = Probe<1>;
    // The cells of one array lie at ascending addresses: cell i is the i-th lowest.
    std::array<std::optional<P>, 5> cells;
    for (int i : {3, 0, 4, 1, 2})
        cells[i].emplace(i);
    EXPECT_EQ(walk<1>(), (std::vector<int>{0, 1, 2, 3, 4}));

    const krel::array<P*> listed = DelegateBase<P>::registered();
    ASSERT_EQ(listed.size(), 5);
    for (std::int32_t i = 0; i < listed.size(); ++i)
        EXPECT_EQ(listed[i], &*cells[i]);

    cells[2].reset();
    cells[0].reset();
    EXPECT_EQ(walk<1>(), (std::vector<int>{1, 3, 4}));
    EXPECT_FALSE(DelegateBase<P>::isRegistered(nullptr));
    EXPECT_TRUE(DelegateBase<P>::isRegistered(&*cells[1]));
    for (auto& s : cells)
        s.reset();
    EXPECT_EQ(DelegateBase<P>::registeredCount(), 0);
    EXPECT_TRUE(walk<1>().empty()) << "an empty registry makes a walk a no-op";
}

// A copy is an object of its own: registered while it lives, whatever happens to the original, and
// assignment changes neither registration.
TEST(DelegateRegistry, CopiesRegisterAndAssignmentKeepsBothRegistrations) {
    using P = Probe<2>;
    auto original = std::make_unique<P>(1);
    auto copy = std::make_unique<P>(*original);
    copy->id = 2;
    EXPECT_EQ(DelegateBase<P>::registeredCount(), 2);
    *copy = *original;
    EXPECT_EQ(DelegateBase<P>::registeredCount(), 2);
    original.reset();
    EXPECT_EQ(DelegateBase<P>::registeredCount(), 1);
    EXPECT_TRUE(DelegateBase<P>::isRegistered(copy.get()));
    copy.reset();
    EXPECT_EQ(DelegateBase<P>::registeredCount(), 0);
}

// One object with two interfaces is in both registries, each at its own part's address, and leaves
// both when it goes.
TEST(DelegateRegistry, AnObjectOfTwoInterfacesIsInBothRegistriesUntilItGoes) {
    struct Both : Probe<3>, Probe<4> {};
    {
        Both both;
        EXPECT_TRUE(DelegateBase<Probe<3>>::isRegistered(&both));
        EXPECT_TRUE(DelegateBase<Probe<4>>::isRegistered(&both));
        EXPECT_EQ(DelegateBase<Probe<4>>::registered()[0], static_cast<Probe<4>*>(&both));
    }
    EXPECT_EQ(DelegateBase<Probe<3>>::registeredCount(), 0);
    EXPECT_EQ(DelegateBase<Probe<4>>::registeredCount(), 0);
}

// Receivers change the registry during the walk: each case names what the receiver in one cell
// does and which cells are told. Cells 0..3 are created before the walk; cell 4 is a spare that a
// receiver may fill.
TEST(DelegateRegistry, AWalkToleratesReceiversThatCreateAndDestroyDelegates) {
    using P = Probe<5>;
    struct Case {
        std::string what;
        int actor;
        std::function<void(std::array<std::optional<P>, 5>&, std::vector<int>&)> act;
        std::vector<int> told;
        std::vector<int> registeredAfter;
    };
    const std::vector<Case> cases = {
        {"destroys a later one, which is skipped", 1,
         [](auto& s, auto&) { s[3].reset(); }, {0, 1, 2}, {0, 1, 2}},
        {"destroys an earlier one, already told", 2,
         [](auto& s, auto&) { s[0].reset(); }, {0, 1, 2, 3}, {1, 2, 3}},
        {"destroys itself", 1,
         [](auto& s, auto&) { s[1].reset(); }, {0, 1, 2, 3}, {0, 2, 3}},
        {"destroys every other one", 0,
         [](auto& s, auto&) { s[1].reset(); s[2].reset(); s[3].reset(); }, {0}, {0}},
        {"creates a new one behind it, which is not told", 0,
         [](auto& s, auto& heard) { s[4].emplace(4, &heard); }, {0, 1, 2, 3}, {0, 1, 2, 3, 4}},
        // The new object takes the address the destroyed one had: it registered during the walk
        // and is not told either.
        {"replaces a later one at the same address", 1,
         [](auto& s, auto& heard) { s[2].reset(); s[2].emplace(20, &heard); }, {0, 1, 3}, {0, 1, 20, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<int> heard;
        std::array<std::optional<P>, 5> cells;
        for (int i = 0; i < 4; ++i)
            cells[i].emplace(i, &heard);
        // The reaction may destroy the object it belongs to, so it runs from a copy.
        cells[c.actor]->reaction = [&, act = c.act](P&) {
            const auto run = act;
            run(cells, heard);
        };
        DelegateBase<P>::forEach("Probe::notice", [](P& p) { p.notice(); });
        EXPECT_EQ(heard, c.told);
        std::vector<int> after;
        for (P* p : DelegateBase<P>::registered())
            after.push_back(p->id);
        EXPECT_EQ(after, c.registeredAfter);
        for (auto& s : cells)
            s.reset();
        EXPECT_EQ(DelegateBase<P>::registeredCount(), 0);
    }
}

// A receiver's reaction may cause another notice of the same kind: the inner walk sees the registry
// as it is then, and the outer one goes on with its own snapshot.
TEST(DelegateRegistry, ANoticeCausedByAReceiverIsDeliveredInsideTheWalk) {
    using P = Probe<6>;
    std::vector<int> heard;
    std::array<std::optional<P>, 3> cells;
    for (int i = 0; i < 3; ++i)
        cells[i].emplace(i, &heard);
    bool nested = false;
    cells[0]->reaction = [&](P&) {
        if (nested)
            return;
        nested = true;
        cells[1].reset();
        DelegateBase<P>::forEach("Probe::notice", [](P& p) { p.notice(); });
    };
    DelegateBase<P>::forEach("Probe::notice", [](P& p) { p.notice(); });
    EXPECT_EQ(heard, (std::vector<int>{0, 0, 2, 2}));
}

// A receiver that raises, whatever it raises, fails alone: the walk goes on with the next receiver,
// nothing leaves forEach, and the failure is logged under the operation's name with its reason.
TEST(DelegateRegistry, AReceiverThatThrowsIsLoggedAndTheWalkGoesOn) {
    using P = Probe<7>;
    struct Case {
        const char* what;
        std::function<void()> raise;
        std::string reason;
    };
    const Case cases[] = {
        {"a core-library exception", [] { throw krel::runtime_exception("receiver failed"); },
         "receiver failed"},
        {"a standard exception", [] { throw std::runtime_error("out of range"); }, "out of range"},
        {"anything else", [] { throw 17; }, "an exception of unknown type"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        delegate_test::LogLines log;
        std::vector<int> heard;
        std::array<std::optional<P>, 3> cells;
        for (int i = 0; i < 3; ++i)
            cells[i].emplace(i, &heard);
        // The first and the last receiver fail: the walk neither stops nor skips the one between.
        cells[0]->reaction = [&](P&) { c.raise(); };
        cells[2]->reaction = [&](P&) { c.raise(); };
        EXPECT_NO_THROW(DelegateBase<P>::forEach("Probe::notice", [](P& p) { p.notice(); }));
        EXPECT_EQ(heard, (std::vector<int>{0, 1, 2}));
        std::vector<std::string> errors;
        for (const std::string& line : log.take())
            if (line.rfind("Error ", 0) == 0)
                errors.push_back(line);
        const std::string expected =
            "Error A delegate failed to handle a notice operation=Probe::notice Reason=" + c.reason;
        EXPECT_EQ(errors, (std::vector<std::string>{expected, expected}));
        EXPECT_EQ(DelegateBase<P>::registeredCount(), 3);
    }
}

} // namespace
