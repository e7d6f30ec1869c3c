/*
 * Keeps a group's members in one array of unowned pointers sorted by address, so that lookup,
 * adding and removal share a single binary search. Adding asks the subclass hook before the array
 * changes, while removal tells it afterwards. Typed digits are stored first and then announced
 * through the member calls' own state-change events, not through an event of the group. The
 * identifier lives in its producer alone, so reading it means reading the last value produced.
 */
#include "shared/Call/CallGroup.h"

#include <functional>

#include "shared/Call/CallBase.h"
#include "shared/Logs/CallTrackingLogScope.h"

namespace Call::Group {

namespace {

// "@0x" and the address, as the logs name call objects.
krel::string identity(const void* object) {
    return krel::string::format("%{}", object);
}

// Gives id() an object to refer to that outlives the call; a local string would leave the returned
// reference dangling.
const krel::string& emptyText() noexcept {
    static const krel::string empty;
    return empty;
}

} // namespace

// Seeds the producer so that it already has a value before the first setId.
Base::Base() { mIdProducer.next(krel::string()); }

Base::~Base() = default;

// Returns the first position whose address is not below the call's, or the size if there is none,
// so callers must check the bound before indexing. With members at 0x10 and 0x30, a search for
// 0x20 narrows 0..2 to 0..1 and then to 1, the place to insert it. std::less is used because plain
// < on unrelated pointers has no guaranteed order.
std::int32_t Base::lowerBound(const Call::Base* call) const noexcept {
    std::int32_t low = 0;
    std::int32_t high = mCalls.size();
    while (low < high) {
        const std::int32_t mid = low + (high - low) / 2;
        if (std::less<const Call::Base*>()(mCalls[mid], call))
            low = mid + 1;
        else
            high = mid;
    }
    return low;
}

bool Base::contains(const Call::Base& call) const noexcept {
    const std::int32_t at = lowerBound(&call);
    return at < mCalls.size() && mCalls[at] == &call;
}

bool Base::addCall(Call::Base& call) {
    if (auto s = Rurezizer::callsLogScope.log_debug(KREL_LOCATION)) {
        s.message("Adding call to group");
        s.add_field("call", identity(&call));
        s.add_field("State", State::toString(call.state()));
    }
    if (contains(call))
        return false;
    if (!onCallAdding(call))
        return false;
    // The hook may have put the call in itself.
    const std::int32_t at = lowerBound(&call);
    // Counts as success without a second insert: a duplicate would survive removeCall, which
    // erases one entry.
    if (at < mCalls.size() && mCalls[at] == &call)
        return true;
    mCalls.insert(at, &call);
    return true;
}

bool Base::removeCall(Call::Base& call) {
    if (auto s = Rurezizer::callsLogScope.log_debug(KREL_LOCATION)) {
        s.message("Removing call from group");
        s.add_field("call", identity(&call));
        s.add_field("State", State::toString(call.state()));
    }
    const std::int32_t at = lowerBound(&call);
    if (at >= mCalls.size() || mCalls[at] != &call)
        return false;
    // Erased before the hook runs, so the hook sees the group without this call. A false from the
    // hook therefore doesn't mean the call is still a member.
    mCalls.erase(at, 1);
    return onCallRemoved(call);
}

std::int32_t Base::nonTerminalCallCount() const {
    std::int32_t count = 0;
    for (const Call::Base* call : mCalls)
        if (!isTerminalState(call->state()))
            ++count;
    return count;
}

void Base::appendDtmfDigit(char digit) {
    mDtmfDigits.push_back(digit);
    // A copy: a state change may lead the repository to move calls, but never inside this call.
    const krel::array<Call::Base*> members(mCalls);
    // The copy holds bare pointers, so each call has to stay alive until the loop ends.
    for (Call::Base* call : members) {
        const State::Type state = call->state();
        if (state == State::Established || state == State::Ringing)
            call->fireStateChanged(KREL_LOCATION);
    }
}

// Unlike appending, this notifies members in whatever state they are, and does so even if there
// were no digits.
void Base::clearDtmfDigits() {
    mDtmfDigits.clear();
    const krel::array<Call::Base*> members(mCalls);
    for (Call::Base* call : members)
        call->fireStateChanged(KREL_LOCATION);
}

std::unique_ptr<Base::DtmfProgram> Base::makeDtmfProgram(krel::string description) {
    return std::make_unique<DtmfProgram>(*this, std::move(description));
}

void Base::setDtmfProgram(krel::string description) {
    // Built first: a plan that cannot be built leaves the current program in place.
    std::unique_ptr<DtmfProgram> program = makeDtmfProgram(std::move(description));
    mDtmfProgram = std::move(program);
}

const krel::string& Base::id() const noexcept {
    const auto& last = mIdProducer.last();
    return last ? *last : emptyText();
}

// The caller's string is emptied before the producer runs, so a subscriber that looks at it during
// the notification already finds it empty.
void Base::setId(krel::string&& id) {
    krel::string taken(std::move(id));
    id = krel::string();
    mIdProducer.next(taken);
}

} // namespace Call::Group
