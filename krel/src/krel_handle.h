// Handles: what a caller holds for something started or registered on its behalf (a subscription, a
// pending request, a timer). Letting go of the handle stops it.
//
// krel::handle is a polymorphic object with exactly one owner (held through krel::auto_ptr): its
// derived class cancels in its destructor.
//
// krel::handle2 is a shared reference to a control block (krel::hidden::basic_shared_info) that owns
// a cancel object. The issuer makes the block, keeps at most weak references to it and returns the
// strong one; when the last strong reference is released, the cancel object's destructor runs at
// once, on the releasing thread, before the release returns. An issuer whose operation ended by
// itself drops what the cancel object refers to, so a later release only frees the block. An issuer
// learns whether anyone still holds the handle by locking its weak reference.
//
// Threads: the counts are atomic, so a handle may be released on any thread (the cancel object's
// destructor then runs there); one handle2 variable, and one disposer, are used by one thread at a
// time. Releasing never throws; a cancel object whose destructor throws ends the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "krel_array.h"
#include "krel_noncopyable.h"
#include "krel_shared_ptr.h"

namespace krel {

class handle : noncopyable {
public:
    virtual ~handle();

protected:
    handle() noexcept = default;
};

class handle2 {
public:
    handle2() noexcept = default;
    handle2(std::nullptr_t) noexcept {}

    // Takes a strong reference to the object's control block: the object is the cancel object, kept
    // alive by this handle and its copies and destroyed when the last of them lets go. Weak
    // references made from the same shared pointer observe the handle.
    template <class T> explicit handle2(const shared_ptr<T>& cancel_object) noexcept
        : _info(cancel_object.control_block()) {
        if (_info)
            _info->add_use();
    }

    handle2(const handle2& other) noexcept : _info(other._info) {
        if (_info)
            _info->add_use();
    }
    handle2(handle2&& other) noexcept : _info(std::exchange(other._info, nullptr)) {}

    // Takes the other's block and leaves the other empty, then releases the block held before (which
    // cancels it when this was its last holder).
    handle2& operator=(handle2&& other) noexcept {
        if (this != &other) {
            hidden::basic_shared_info* old = std::exchange(_info, std::exchange(other._info, nullptr));
            if (old)
                old->release_use();
        }
        return *this;
    }
    handle2& operator=(const handle2& other) noexcept {
        if (other._info)
            other._info->add_use();
        hidden::basic_shared_info* old = std::exchange(_info, other._info);
        if (old)
            old->release_use();
        return *this;
    }
    handle2& operator=(std::nullptr_t) noexcept {
        reset();
        return *this;
    }

    ~handle2() { reset(); }

    // Releases the block (cancelling when this was the last holder) and leaves the handle empty.
    // Releasing an empty handle does nothing.
    void reset() noexcept {
        if (hidden::basic_shared_info* old = std::exchange(_info, nullptr))
            old->release_use();
    }

    bool empty() const noexcept { return _info == nullptr; }
    explicit operator bool() const noexcept { return _info != nullptr; }
    hidden::basic_shared_info* control_block() const noexcept { return _info; }

private:
    hidden::basic_shared_info* _info = nullptr;
};

namespace hidden {

template <class F> class release_action {
public:
    template <class G> explicit release_action(G&& f) : _f(std::forward<G>(f)) {}
    release_action(const release_action&) = delete;
    release_action& operator=(const release_action&) = delete;
    ~release_action() { _f(); }

private:
    F _f;
};

} // namespace hidden

// A handle whose last release calls `on_release` once, on the releasing thread. The callable must
// not throw.
template <class F> handle2 make_handle2(F&& on_release) {
    return handle2(make_shared<hidden::release_action<std::decay_t<F>>>(std::forward<F>(on_release)));
}

// Base of long-lived objects that keep the handles they were given: destroying the object releases
// them all, the last added first. Handles only ever join; one thread at a time.
class enable_handle2_disposer {
public:
    enable_handle2_disposer() noexcept = default;
    enable_handle2_disposer(const enable_handle2_disposer&) = delete;
    enable_handle2_disposer& operator=(const enable_handle2_disposer&) = delete;

    // Each handle is taken out of the array before it is released, so a cancellation that adds
    // handles to this object is released in turn.
    virtual ~enable_handle2_disposer();

    // Keeps the handle (taken by move) until this object is destroyed. Growth failures raise the
    // array's error and leave the handle with the caller.
    void add(handle2&& h) {
        // A copy goes in, so that a failed growth cannot release the caller's handle.
        _handles.push_back(h);
        h.reset();
    }

    std::int32_t held_handle_count() const noexcept { return _handles.size(); }

private:
    array<handle2> _handles;
};

} // namespace krel
