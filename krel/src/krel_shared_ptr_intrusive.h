#pragma once

// krel::shared_ptr_intrusive<T>: a handle to an object that keeps its own reference count. The
// handle is one raw pointer; the object's class decides what taking and dropping a reference does
// through two functions found by argument-dependent look-up:
//
//     void intrusive_add_ref(T* object) noexcept;   // one more holder
//     void intrusive_release(T* object) noexcept;   // one holder less (may destroy the object)
//
// Copying takes a reference; assignment takes the new reference before it drops the old one, so
// assigning a handle to itself (or to another handle of the same object) is safe; moving hands the
// reference over without touching the count and leaves the source empty. A handle converts to a
// handle of a base class implicitly; static_pointer_cast and dynamic_pointer_cast make handles of
// derived classes.
//
// Threads: as the object's own count allows; one handle variable must not be written by two
// threads at once.

#include <cstddef>
#include <type_traits>
#include <utility>

namespace krel {

template <class T> class shared_ptr_intrusive {
public:
    using element_type = T;

    shared_ptr_intrusive() noexcept = default;
    shared_ptr_intrusive(std::nullptr_t) noexcept {}
    // Takes a new reference to `object` (which may be null).
    explicit shared_ptr_intrusive(T* object) noexcept : _object(object) {
        if (_object)
            intrusive_add_ref(_object);
    }
    shared_ptr_intrusive(const shared_ptr_intrusive& other) noexcept : shared_ptr_intrusive(other._object) {}
    shared_ptr_intrusive(shared_ptr_intrusive&& other) noexcept : _object(std::exchange(other._object, nullptr)) {}
    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    shared_ptr_intrusive(const shared_ptr_intrusive<U>& other) noexcept : shared_ptr_intrusive(other.get()) {}
    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    shared_ptr_intrusive(shared_ptr_intrusive<U>&& other) noexcept : _object(other.detach()) {}
    ~shared_ptr_intrusive() { reset(); }

    shared_ptr_intrusive& operator=(const shared_ptr_intrusive& other) noexcept {
        shared_ptr_intrusive(other).swap(*this);
        return *this;
    }
    shared_ptr_intrusive& operator=(shared_ptr_intrusive&& other) noexcept {
        // The new object is stored first; the one held before is released afterwards.
        T* previous = std::exchange(_object, std::exchange(other._object, nullptr));
        if (previous)
            intrusive_release(previous);
        return *this;
    }
    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    shared_ptr_intrusive& operator=(shared_ptr_intrusive<U> other) noexcept {
        return *this = shared_ptr_intrusive(std::move(other));
    }
    shared_ptr_intrusive& operator=(std::nullptr_t) noexcept {
        reset();
        return *this;
    }

    // Drops the reference held, if any; the handle is empty afterwards (also while the release runs).
    void reset() noexcept {
        if (T* previous = std::exchange(_object, nullptr))
            intrusive_release(previous);
    }

    // Gives the reference up without releasing it: the caller now accounts for it.
    [[nodiscard]] T* detach() noexcept { return std::exchange(_object, nullptr); }

    void swap(shared_ptr_intrusive& other) noexcept { std::swap(_object, other._object); }

    T* get() const noexcept { return _object; }
    T& operator*() const noexcept { return *_object; }
    T* operator->() const noexcept { return _object; }
    explicit operator bool() const noexcept { return _object != nullptr; }

    template <class U> friend bool operator==(const shared_ptr_intrusive& a, const shared_ptr_intrusive<U>& b) noexcept {
        return a.get() == b.get();
    }
    friend bool operator==(const shared_ptr_intrusive& a, std::nullptr_t) noexcept { return a._object == nullptr; }

private:
    T* _object = nullptr;
};

template <class T, class U> shared_ptr_intrusive<T> static_pointer_cast(const shared_ptr_intrusive<U>& p) noexcept {
    return shared_ptr_intrusive<T>(static_cast<T*>(p.get()));
}

// An empty handle when the object is not a T.
template <class T, class U> shared_ptr_intrusive<T> dynamic_pointer_cast(const shared_ptr_intrusive<U>& p) noexcept {
    return shared_ptr_intrusive<T>(dynamic_cast<T*>(p.get()));
}

} // namespace krel
