#include "krel_translator.h"

#include <mutex>
#include <utility>

namespace krel::translation {

namespace {

// Made at constant initialisation, so that a translation during another unit's start-up or exit finds
// the slot in place.
constinit std::mutex slot_lock;

translator_lookup& slot() {
    // Never destroyed: a translation asked for while the process exits must still find the slot.
    static translator_lookup* const installed = new translator_lookup();
    return *installed;
}

} // namespace

translator_lookup set_translator_lookup(translator_lookup lookup) {
    std::lock_guard<std::mutex> guard(slot_lock);
    std::swap(slot(), lookup);
    return lookup;
}

shared_ptr<translator> current_translator(const location& where) {
    translator_lookup lookup;
    {
        // A copy, called outside the lock: the look-up takes the owner's own locks, and a callback is
        // not to be called by two threads at once.
        std::lock_guard<std::mutex> guard(slot_lock);
        lookup = slot();
    }
    if (lookup.empty())
        return {};
    return lookup(where).lock();
}

} // namespace krel::translation
