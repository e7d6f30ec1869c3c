// The structural changes of the call repository, one record each: the repository collects them
// while it changes its calls and groups, and delivers them once it has let go of its lock.
//
// A record holds one of eight alternatives, or none when building one failed (delivery skips it).
// Records are moved, never copied.
#pragma once

#include <cstddef>
#include <utility>

#include "krel_array.h"
#include "krel_string.h"
#include "krel_variant.h"
#include "shared/EventHistory/ObjectId.h"

namespace Call {

using ObjectId = Rurezizer::EventHistory::CallObjectId;

namespace Change {

struct CallAdded {
    ObjectId objectId;
};
struct CallRemoved {
    ObjectId objectId;
};
struct GroupCreated {
    krel::string groupId;
};
struct GroupGotNewCall {
    krel::string groupId;
    ObjectId objectId;
};
struct GroupLostCall {
    krel::string groupId;
    ObjectId objectId;
};
struct GroupRemoved {
    krel::string groupId;
};
struct GroupSplit {
    krel::string originalGroupId;
    krel::array<krel::string> resultingGroupIds;
};
struct GroupMerged {
    krel::array<krel::string> originalGroupIds;
    krel::string resultingGroupId;
};

} // namespace Change

class RepositoryChange {
public:
    // In the order of the alternatives' indices (0 CallAdded ... 7 GroupMerged).
    using Value = krel::variant<Change::CallAdded, Change::CallRemoved, Change::GroupCreated, Change::GroupGotNewCall,
                                Change::GroupLostCall, Change::GroupRemoved, Change::GroupSplit,
                                Change::GroupMerged>;
    static constexpr std::size_t alternativeCount = 8;

    RepositoryChange() noexcept = default;
    template <class T>
        requires(Value::index_of<std::remove_cvref_t<T>> < alternativeCount)
    RepositoryChange(T&& alternative) : mValue(std::forward<T>(alternative)) {}

    RepositoryChange(RepositoryChange&&) noexcept = default;
    RepositoryChange& operator=(RepositoryChange&&) noexcept = default;
    RepositoryChange(const RepositoryChange&) = delete;
    RepositoryChange& operator=(const RepositoryChange&) = delete;

    // The held alternative's index; alternativeCount when none is held.
    std::size_t index() const noexcept { return mValue.index(); }
    bool empty() const noexcept { return mValue.valueless(); }
    Value& value() noexcept { return mValue; }
    const Value& value() const noexcept { return mValue; }

    // "CallAdded", ..., "GroupMerged" (the "Change type" of the log); empty when none is held.
    krel::string_ref typeName() const noexcept;

private:
    Value mValue;
};

} // namespace Call
