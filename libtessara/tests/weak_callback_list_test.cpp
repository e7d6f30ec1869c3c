#include "shared/WeakCallbackList.h"

#include "sdk_test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using List = Rurezizer::WeakCallbackList<void(int)>;
using strings = std::vector<std::string>;

TEST(WeakCallbackList, WalksSurviveReleasesAndNestedFiringAndDropExpiredEntriesAfterwards) {
    List list;
    strings ran;
    List::Handle a, b, c;
    bool nested = false;
    a = list.add(List::Callback([&](int n) {
        ran.push_back(sdk_test::joined("a", std::to_string(n)));
        if (n == 1) {
            b.reset(); // a later entry released during the walk is not called
            if (!nested) {
                nested = true;
                list.invokeAll(2); // the list fired again from inside a callback
            }
        }
    }));
    b = list.add(List::Callback([&](int n) { ran.push_back(sdk_test::joined("b", std::to_string(n))); }));
    c = list.add(List::Callback([&](int n) {
        ran.push_back(sdk_test::joined("c", std::to_string(n)));
        c.reset(); // releasing its own handle: the callback stays alive until it returns
        ran.push_back("c still here");
    }));

    list.invokeAll(1);
    EXPECT_EQ(ran, (strings{"a1", "a2", "c2", "c still here"}));
    // The entries of b and c were dropped when the outer walk ended, not during the nested one.
    EXPECT_EQ(list.size(), 1);
    EXPECT_EQ(list.liveCount(), 1);

    EXPECT_FALSE(list.add(List::Callback())); // an empty callback is not registered
    EXPECT_EQ(list.size(), 1);
}

} // namespace
