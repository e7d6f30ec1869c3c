// A registry of "something changed" listeners keyed by the listener's identity, as the contact
// index, the quick-dial storage and the smart contacts offer one. A listener registers under its own
// address (replacing an earlier callback of the same owner) and removes its own entry when it goes;
// removing an owner that is not registered does nothing.
//
// Thread: the SDK context's; no lock.
#pragma once

#include <cstdint>

#include "krel_array.h"
#include "krel_array_map.h"
#include "krel_callback.h"

namespace Rurezizer::Contacts {

class ChangeListeners {
public:
    using Listener = krel::callback<void()>;

    static std::uintptr_t ownerKey(const void* owner) noexcept { return reinterpret_cast<std::uintptr_t>(owner); }

    void add(std::uintptr_t owner, Listener listener) { _listeners.set(owner, std::move(listener)); }
    void remove(std::uintptr_t owner) { _listeners.erase(owner); }
    bool contains(std::uintptr_t owner) const noexcept { return _listeners.contains(owner); }
    std::int32_t size() const noexcept { return _listeners.size(); }

    // Calls every listener once in owner order. A listener may add or remove listeners while it runs:
    // the owners are taken first and each is looked up again before it is called.
    void notify() {
        krel::array<std::uintptr_t> owners;
        for (const auto& entry : _listeners)
            owners.push_back(entry.first);
        for (const std::uintptr_t owner : owners)
            if (Listener* listener = _listeners.find(owner)) {
                // A copy: the listener may remove itself while it runs.
                Listener call = *listener;
                call();
            }
    }

private:
    krel::array_map<std::uintptr_t, Listener> _listeners;
};

} // namespace Rurezizer::Contacts
