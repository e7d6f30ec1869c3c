#include "shared/Contacts/PersistentStorage.h"

#include <algorithm>
#include <functional>

namespace Rurezizer::Contacts {

namespace {
bool before(const void* a, const void* b) noexcept {
    return std::less<const void*>()(a, b);
}
} // namespace

krel::optional<krel::json::dict> PersistentStorage::contact(const ContactSourceType&, krel::array_const_ref<char>) {
    return {};
}

void TarventoContactSync::addObserver(const void* owner, Observer observer) {
    auto at = std::lower_bound(_observers.begin(), _observers.end(), owner,
                               [](const auto& entry, const void* o) { return before(entry.first, o); });
    if (at != _observers.end() && at->first == owner)
        at->second = std::move(observer);
    else
        _observers.insert(at, {owner, std::move(observer)});
}

void TarventoContactSync::removeObserver(const void* owner) noexcept {
    std::erase_if(_observers, [owner](const auto& entry) { return entry.first == owner; });
}

void TarventoContactSync::notifyObservers() {
    // A copy: an observer may register or remove observers while it runs.
    std::vector<Observer> calls;
    for (const auto& entry : _observers)
        if (entry.second)
            calls.push_back(entry.second);
    for (Observer& call : calls)
        call();
}

} // namespace Rurezizer::Contacts
