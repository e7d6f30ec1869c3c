// The per-thread registry of named shared objects, through which per-thread services (the timer
// service "krel::ticker", the shared random generators) are found or created once per thread.
//
// A thread has at most one registry, reached through its runtime record; the slot is null at thread
// start and again after the last release. The registry does not own its objects: each registered
// object keeps a count of its own holders (krel::hidden::thread_object), and the holder that drops it
// below 1 removes the name and deletes the object. thread_object_ref is that holder.
//
// Thread: everything here belongs to the calling thread. A registry, and the objects found through
// it, must never be handed to another thread; nothing is locked. Debug builds check it: a registry
// and each holder are bound to the thread that made them, and using or dropping them on another
// thread aborts.
#pragma once

#include <cstdint>
#include <utility>

#include "krel_array_map.h"
#include "krel_sequence_checker.h"
#include "krel_shared_ptr.h"
#include "krel_string.h"

namespace krel::hidden {

class thread_objects {
public:
    // The calling thread's registry with one more reference; the first call on a thread makes it with
    // count 1 and no entries. Raises std::bad_alloc when it cannot be made.
    static thread_objects* acquire();

    // Drops one reference; the last one clears the thread's slot and deletes the registry (the
    // names are wiped and freed; the objects are not touched).
    static void release(thread_objects* registry) noexcept;

    // The object registered under the name, or null.
    static void* find(const thread_objects* registry, array_const_ref<char> name) noexcept;

    // A non-null object replaces the one registered under the name or is registered under a copy of
    // it; null removes the name's entry if there is one. Growth failures raise the array's error and
    // leave the registry unchanged.
    static void set(thread_objects* registry, array_const_ref<char> name, void* object);

    // The calling thread's slot: its registry or null. Does not count a reference.
    static thread_objects* current() noexcept;

    std::int32_t count() const noexcept { return _count; }
    std::int32_t size() const noexcept { return _entries.size(); }

private:
    thread_objects() = default;
    ~thread_objects() = default;

    std::int32_t _count = 1;
    array_map<string, void*> _entries;
    [[no_unique_address]] sequence_checker _owner{sequence_checker::bind_now};
};

// Base of an object kept in a thread's registry: the number of thread_object_ref holders on this
// thread (1 when made).
class thread_object {
public:
    thread_object() noexcept = default;
    thread_object(const thread_object&) = delete;
    thread_object& operator=(const thread_object&) = delete;
    virtual ~thread_object() = default;

    std::int32_t holder_count() const noexcept { return _holders; }

private:
    template <class T> friend class thread_object_ref;
    std::int32_t _holders = 1;
};

// Holds the calling thread's object of type T registered under a name, making it on first use on
// the thread. T derives from thread_object and is constructible from the given arguments. Every
// holder of one name on one thread must use the same T. Holds a registry reference for its life.
template <class T> class thread_object_ref {
public:
    // Finds the object under the name (one more holder) or makes T(args...) and registers it. A
    // failure while making or registering leaves the name unregistered and propagates.
    template <class... Args> explicit thread_object_ref(array_const_ref<char> name, Args&&... args)
        : _name(name) {
        _registry = thread_objects::acquire();
        try {
            if (void* found = thread_objects::find(_registry, _name)) {
                _object = static_cast<T*>(static_cast<thread_object*>(found));
                ++_object->_holders;
            } else {
                auto made = make_auto<T>(std::forward<Args>(args)...);
                thread_objects::set(_registry, _name, static_cast<thread_object*>(made.get()));
                _object = made.release();
            }
        } catch (...) {
            thread_objects::release(_registry);
            throw;
        }
    }

    // Drops this holder; the last one unregisters and deletes the object. Must run on the thread
    // that made the holder.
    ~thread_object_ref() {
        _owner.assert_current();
        if (void* found = thread_objects::find(_registry, _name)) {
            auto* object = static_cast<thread_object*>(found);
            if (--object->_holders < 1) {
                thread_objects::set(_registry, _name, nullptr);
                delete object;
            }
        }
        thread_objects::release(_registry);
    }

    thread_object_ref(const thread_object_ref&) = delete;
    thread_object_ref& operator=(const thread_object_ref&) = delete;

    T* get() const noexcept { return _object; }
    T& operator*() const noexcept { return *_object; }
    T* operator->() const noexcept { return _object; }

private:
    string _name;
    thread_objects* _registry = nullptr;
    T* _object = nullptr;
    [[no_unique_address]] sequence_checker _owner{sequence_checker::bind_now};
};

} // namespace krel::hidden
