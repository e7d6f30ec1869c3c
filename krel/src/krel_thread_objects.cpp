#include "krel_thread_objects.h"

namespace krel::hidden {

namespace {

// What the library keeps per thread. The runtime adds its own fields here as it needs them; only
// the owning thread reads or writes a record.
struct runtime_record {
    thread_objects* objects = nullptr;
};

thread_local runtime_record this_thread_record;

} // namespace

thread_objects* thread_objects::acquire() {
    thread_objects*& slot = this_thread_record.objects;
    if (slot != nullptr) {
        ++slot->_count;
        return slot;
    }
    slot = new thread_objects();
    return slot;
}

void thread_objects::release(thread_objects* registry) noexcept {
    if (registry == nullptr)
        return;
    registry->_owner.assert_current();
    if (--registry->_count > 0)
        return;
    thread_objects*& slot = this_thread_record.objects;
    if (slot == registry)
        slot = nullptr;
    delete registry;
}

void* thread_objects::find(const thread_objects* registry, array_const_ref<char> name) noexcept {
    registry->_owner.assert_current();
    void* const* object = registry->_entries.find(name);
    return object ? *object : nullptr;
}

void thread_objects::set(thread_objects* registry, array_const_ref<char> name, void* object) {
    registry->_owner.assert_current();
    if (object == nullptr)
        registry->_entries.erase(name);
    else
        registry->_entries.set(name, object);
}

thread_objects* thread_objects::current() noexcept {
    return this_thread_record.objects;
}

} // namespace krel::hidden
