// The sort filter, rendered through templates.

#include "actl_filters_sort_cases.h"
#include "actl_filters_test_support.h"

#include <string>
#include <vector>

namespace {

using namespace actl_test;
using namespace actl_test::sort;

TEST(ActlSortFilter, Orders) {
    run_cases(sort::orders());
}

TEST(ActlSortFilter, Failures) {
    run_cases(sort::failures());
}

// An int beyond 32 bits fails the whole filter with the reader's exception, which names the element.
TEST(ActlSortFilter, WideIntNamesItsIndex) {
    try {
        (void)krel::actl::render(view(call("!.sort()")), json(root("[1, 2, -3000000000]")), builtin_table());
        FAIL() << "the range error leaves the rendering";
    } catch (const krel::json::parse_exception& e) {
        const krel::array<krel::string> notes = e.context_texts();
        ASSERT_EQ(notes.size(), 1);
        EXPECT_EQ(str(notes[0]), "loading index #2: int");
    }
}

} // namespace
