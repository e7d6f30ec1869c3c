/*
 * Turns a change record into its log name by using the variant's index to look up a table kept in
 * the same order.
 */
#include "shared/Call/RepositoryChange.h"

namespace Call {

krel::string_ref RepositoryChange::typeName() const noexcept {
    static const char* const names[alternativeCount] = {
        "CallAdded",     "CallRemoved",  "GroupCreated", "GroupGotNewCall",
        "GroupLostCall", "GroupRemoved", "GroupSplit",   "GroupMerged",
    };
    // A record holding nothing has an index equal to alternativeCount, which must not reach the
    // table.
    const std::size_t i = mValue.index();
    return i < alternativeCount ? krel::string_ref(names[i]) : krel::string_ref();
}

} // namespace Call
