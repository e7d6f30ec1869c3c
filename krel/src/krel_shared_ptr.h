#pragma once

// Shared, weak and owning pointers.
//
// krel::shared_ptr<T> shares an object among owners through a reference-counted control block;
// krel::weak_ptr<T> observes it without keeping it alive; krel::auto_ptr<T> is a single owner.
// krel::make_shared<T> builds the object inside its control block (one allocation).
//
// Counting rules every holder follows:
//   - every shared owner accounts for one use count; all shared owners together for one weak count;
//   - every weak observer accounts for one weak count;
//   - the object is destroyed exactly when the use count drops from 1 to 0, and the control block is
//     freed exactly when the weak count drops from 1 to 0;
//   - a weak observer never raises the use count from 0.
//
// Threads: pointers to one object may be copied, locked and released concurrently from any thread; the
// counts change only through atomic read-modify-write operations, and the thread that sees a count drop
// from 1 destroys the object or frees the block. One pointer variable must not be written by two threads
// at once, and the managed object's own synchronisation is its class's matter.

#include "krel_array.h"
#include "krel_in_place_buffer.h"

#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace krel {

template <typename T>
class shared_ptr;
template <typename T>
class weak_ptr;
template <typename T>
class enable_shared_from_this;

namespace hidden {

// The abstract control block: the counts, the object's destruction (`dispose`) and the block's own
// destruction (the virtual destructor, reached by `delete`).
class basic_shared_info {
public:
    basic_shared_info() noexcept = default;
    basic_shared_info(const basic_shared_info&) = delete;
    basic_shared_info& operator=(const basic_shared_info&) = delete;

    std::int32_t use_count() const noexcept { return _use_count.load(std::memory_order_acquire); }
    std::int32_t weak_count() const noexcept { return _weak_count.load(std::memory_order_acquire); }

    void add_use() noexcept { _use_count.fetch_add(1, std::memory_order_relaxed); }
    void add_weak() noexcept { _weak_count.fetch_add(1, std::memory_order_relaxed); }

    // Raises the use count unless it is already 0; the weak side's way back to an owner.
    bool try_add_use() noexcept {
        std::int32_t seen = _use_count.load(std::memory_order_relaxed);
        while (seen != 0) {
            if (_use_count.compare_exchange_weak(seen, seen + 1, std::memory_order_acq_rel,
                                                 std::memory_order_relaxed))
                return true;
        }
        return false;
    }

    // Drops one owner; the last one destroys the object and then gives up the owners' weak count.
    void release_use() noexcept {
        if (_use_count.fetch_sub(1, std::memory_order_acq_rel) != 1)
            return;
        dispose();
        release_weak();
    }

    // Drops one weak count; the last one frees the block.
    void release_weak() noexcept {
        if (_weak_count.fetch_sub(1, std::memory_order_acq_rel) == 1)
            delete this;
    }

protected:
    virtual ~basic_shared_info() = default;

private:
    // Destroys the managed object but not the block. An exception escaping it terminates the process.
    virtual void dispose() noexcept = 0;

    std::atomic<std::int32_t> _use_count{1};
    std::atomic<std::int32_t> _weak_count{1};
};

// Control block with the object inside it, at the first suitably aligned address of its buffer.
template <typename T>
class in_place_shared_info final : public basic_shared_info {
public:
    // Zero-fills the buffer, then constructs the object in it.
    template <typename... Args>
    explicit in_place_shared_info(Args&&... args) {
        _storage.clear();
        _storage.template construct<T>(std::forward<Args>(args)...);
    }

    T* object() noexcept { return _storage.template as<T>(); }

private:
    ~in_place_shared_info() override = default;
    void dispose() noexcept override { std::destroy_at(object()); }

    in_place_buffer<sizeof(T), alignof(T)> _storage;
};

// Control block for an object allocated on its own.
template <typename T>
class shared_info final : public basic_shared_info {
public:
    explicit shared_info(T* object) noexcept : _object(object) {}

private:
    ~shared_info() override = default;
    void dispose() noexcept override {
        T* object = std::exchange(_object, nullptr);
        delete object;
    }

    T* _object;
};

struct adopt_count_t {};

template <typename B>
void set_weak_this(const enable_shared_from_this<B>* base, basic_shared_info* info) noexcept;
template <typename T>
void enable_shared_from_this_hook(T* object, basic_shared_info* info) noexcept;

} // namespace hidden

template <typename T>
class shared_ptr {
public:
    using element_type = T;

    constexpr shared_ptr() noexcept = default;
    constexpr shared_ptr(std::nullptr_t) noexcept {}

    // Takes ownership of a separately allocated object (null gives the empty pointer). If the control
    // block cannot be allocated the object is deleted and the failure propagates.
    template <typename Y>
        requires std::is_convertible_v<Y*, T*>
    explicit shared_ptr(Y* object) {
        if (object == nullptr)
            return;
        hidden::basic_shared_info* info;
        try {
            info = new hidden::shared_info<Y>(object);
        } catch (...) {
            delete object;
            throw;
        }
        _object = object;
        _info = info;
        hidden::enable_shared_from_this_hook(object, info);
    }

    shared_ptr(const shared_ptr& other) noexcept : _object(other._object), _info(other._info) {
        if (_info)
            _info->add_use();
    }
    shared_ptr(shared_ptr&& other) noexcept
        : _object(std::exchange(other._object, nullptr)), _info(std::exchange(other._info, nullptr)) {}

    // Conversion to a base class: the object pointer changes, the control block is shared.
    template <typename Y>
        requires std::is_convertible_v<Y*, T*>
    shared_ptr(const shared_ptr<Y>& other) noexcept : _object(other._object), _info(other._info) {
        if (_info)
            _info->add_use();
    }
    template <typename Y>
        requires std::is_convertible_v<Y*, T*>
    shared_ptr(shared_ptr<Y>&& other) noexcept
        : _object(std::exchange(other._object, nullptr)), _info(std::exchange(other._info, nullptr)) {}

    // Aliasing: shares the owner's control block but points at `object` (a member or a part of it).
    template <typename Y>
    shared_ptr(const shared_ptr<Y>& owner, T* object) noexcept : _object(object), _info(owner._info) {
        if (_info)
            _info->add_use();
    }
    template <typename Y>
    shared_ptr(shared_ptr<Y>&& owner, T* object) noexcept
        : _object(object), _info(std::exchange(owner._info, nullptr)) {
        owner._object = nullptr;
    }

    ~shared_ptr() { reset(); }

    shared_ptr& operator=(const shared_ptr& other) noexcept {
        shared_ptr(other).swap(*this);
        return *this;
    }
    shared_ptr& operator=(shared_ptr&& other) noexcept {
        shared_ptr(std::move(other)).swap(*this);
        return *this;
    }
    template <typename Y>
        requires std::is_convertible_v<Y*, T*>
    shared_ptr& operator=(const shared_ptr<Y>& other) noexcept {
        shared_ptr(other).swap(*this);
        return *this;
    }
    template <typename Y>
        requires std::is_convertible_v<Y*, T*>
    shared_ptr& operator=(shared_ptr<Y>&& other) noexcept {
        shared_ptr(std::move(other)).swap(*this);
        return *this;
    }
    shared_ptr& operator=(std::nullptr_t) noexcept {
        reset();
        return *this;
    }

    // Gives up this owner's share; the last owner destroys the object.
    void reset() noexcept {
        hidden::basic_shared_info* info = std::exchange(_info, nullptr);
        _object = nullptr;
        if (info)
            info->release_use();
    }

    void swap(shared_ptr& other) noexcept {
        std::swap(_object, other._object);
        std::swap(_info, other._info);
    }

    T* get() const noexcept { return _object; }
    // Dereferencing an empty pointer is the caller's error and is not checked.
    std::add_lvalue_reference_t<T> operator*() const noexcept
        requires(!std::is_void_v<T>)
    {
        return *_object;
    }
    T* operator->() const noexcept { return _object; }

    // Empty means "no control block".
    bool empty() const noexcept { return _info == nullptr; }
    explicit operator bool() const noexcept { return _info != nullptr; }

    std::int32_t use_count() const noexcept { return _info ? _info->use_count() : 0; }
    hidden::basic_shared_info* control_block() const noexcept { return _info; }

    template <typename U>
    bool operator==(const shared_ptr<U>& other) const noexcept {
        return _object == other.get();
    }
    bool operator==(std::nullptr_t) const noexcept { return _info == nullptr; }
    template <typename U>
    std::strong_ordering operator<=>(const shared_ptr<U>& other) const noexcept {
        return std::compare_three_way{}(static_cast<const volatile void*>(_object),
                                        static_cast<const volatile void*>(other.get()));
    }

private:
    template <typename U>
    friend class shared_ptr;
    template <typename U>
    friend class weak_ptr;
    template <typename U, typename... Args>
    friend shared_ptr<U> make_shared(Args&&... args);

    // Takes over one use count that the caller already holds.
    shared_ptr(T* object, hidden::basic_shared_info* info, hidden::adopt_count_t) noexcept
        : _object(object), _info(info) {}

    T* _object = nullptr;
    hidden::basic_shared_info* _info = nullptr;
};

template <typename T>
class weak_ptr {
public:
    using element_type = T;

    constexpr weak_ptr() noexcept = default;
    constexpr weak_ptr(std::nullptr_t) noexcept {}

    template <typename Y>
        requires std::is_convertible_v<Y*, T*>
    weak_ptr(const shared_ptr<Y>& owner) noexcept : _object(owner._object), _info(owner._info) {
        if (_info)
            _info->add_weak();
    }

    weak_ptr(const weak_ptr& other) noexcept : _object(other._object), _info(other._info) {
        if (_info)
            _info->add_weak();
    }
    weak_ptr(weak_ptr&& other) noexcept
        : _object(std::exchange(other._object, nullptr)), _info(std::exchange(other._info, nullptr)) {}

    template <typename Y>
        requires std::is_convertible_v<Y*, T*>
    weak_ptr(const weak_ptr<Y>& other) noexcept : _info(other._info) {
        // The object may be gone: converting its pointer to a virtual base would read it, so the
        // pointer is taken through a lock.
        if (_info) {
            _info->add_weak();
            _object = other.lock().get();
        }
    }

    ~weak_ptr() { reset(); }

    weak_ptr& operator=(const weak_ptr& other) noexcept {
        weak_ptr(other).swap(*this);
        return *this;
    }
    weak_ptr& operator=(weak_ptr&& other) noexcept {
        weak_ptr(std::move(other)).swap(*this);
        return *this;
    }
    template <typename Y>
        requires std::is_convertible_v<Y*, T*>
    weak_ptr& operator=(const shared_ptr<Y>& owner) noexcept {
        weak_ptr(owner).swap(*this);
        return *this;
    }
    weak_ptr& operator=(std::nullptr_t) noexcept {
        reset();
        return *this;
    }

    void reset() noexcept {
        hidden::basic_shared_info* info = std::exchange(_info, nullptr);
        _object = nullptr;
        if (info)
            info->release_weak();
    }

    void swap(weak_ptr& other) noexcept {
        std::swap(_object, other._object);
        std::swap(_info, other._info);
    }

    // An owner when the object still lives, else the empty pointer. Never revives a destroyed object.
    shared_ptr<T> lock() const noexcept {
        if (_info && _info->try_add_use())
            return shared_ptr<T>(_object, _info, hidden::adopt_count_t{});
        return shared_ptr<T>();
    }

    bool expired() const noexcept { return _info == nullptr || _info->use_count() == 0; }
    bool empty() const noexcept { return _info == nullptr; }
    std::int32_t use_count() const noexcept { return _info ? _info->use_count() : 0; }
    hidden::basic_shared_info* control_block() const noexcept { return _info; }

private:
    template <typename U>
    friend class weak_ptr;
    template <typename B>
    friend void hidden::set_weak_this(const enable_shared_from_this<B>*, hidden::basic_shared_info*) noexcept;

    T* _object = nullptr;
    hidden::basic_shared_info* _info = nullptr;
};

// Base of classes whose objects hand out shared pointers to themselves. Creating the object through
// krel::make_shared (or adopting it into a shared_ptr) gives it a weak reference to its own block.
template <typename T>
class enable_shared_from_this {
public:
    // The owner of this object, or the empty pointer when it is not (or no longer) shared.
    shared_ptr<T> shared_from_this() { return _weak_this.lock(); }
    shared_ptr<const T> shared_from_this() const { return _weak_this.lock(); }
    weak_ptr<T> weak_from_this() const noexcept { return _weak_this; }

protected:
    enable_shared_from_this() noexcept = default;
    // Copies are new objects with owners of their own.
    enable_shared_from_this(const enable_shared_from_this&) noexcept {}
    enable_shared_from_this& operator=(const enable_shared_from_this&) noexcept { return *this; }
    ~enable_shared_from_this() = default;

private:
    template <typename B>
    friend void hidden::set_weak_this(const enable_shared_from_this<B>*, hidden::basic_shared_info*) noexcept;

    mutable weak_ptr<T> _weak_this;
};

namespace hidden {

// Gives an object that derives from enable_shared_from_this a weak reference to its own block; does
// nothing for other types.
template <typename T>
void enable_shared_from_this_hook(T* object, basic_shared_info* info) noexcept {
    if constexpr (requires { set_weak_this(object, info); }) {
        set_weak_this(object, info);
    }
}

template <typename B>
void set_weak_this(const enable_shared_from_this<B>* base, basic_shared_info* info) noexcept {
    auto& weak = const_cast<enable_shared_from_this<B>*>(base)->_weak_this;
    if (!weak.empty())
        return;
    weak._object = const_cast<B*>(static_cast<const B*>(base));
    weak._info = info;
    info->add_weak();
}

} // namespace hidden

// Makes the object inside its control block: one allocation, use count 1, weak count 1 (one more when
// the object derives from enable_shared_from_this). A failing allocation or constructor propagates and
// nothing is created.
template <typename T, typename... Args>
shared_ptr<T> make_shared(Args&&... args) {
    auto* info = new hidden::in_place_shared_info<T>(std::forward<Args>(args)...);
    T* object = info->object();
    hidden::enable_shared_from_this_hook(object, info);
    return shared_ptr<T>(object, info, hidden::adopt_count_t{});
}

template <typename T, typename U>
shared_ptr<T> static_pointer_cast(const shared_ptr<U>& p) noexcept {
    return shared_ptr<T>(p, static_cast<T*>(p.get()));
}
template <typename T, typename U>
shared_ptr<T> const_pointer_cast(const shared_ptr<U>& p) noexcept {
    return shared_ptr<T>(p, const_cast<T*>(p.get()));
}
// Empty when the object is not a T.
template <typename T, typename U>
shared_ptr<T> dynamic_pointer_cast(const shared_ptr<U>& p) noexcept {
    if (T* object = dynamic_cast<T*>(p.get()))
        return shared_ptr<T>(p, object);
    return shared_ptr<T>();
}

// Single owner. Destroying it deletes the object and leaves the all-ones pointer value in the field,
// so a use after destruction is recognisable.
template <typename T>
class auto_ptr {
public:
    constexpr auto_ptr() noexcept = default;
    constexpr auto_ptr(std::nullptr_t) noexcept {}
    explicit auto_ptr(T* object) noexcept : _object(object) {}
    auto_ptr(auto_ptr&& other) noexcept : _object(std::exchange(other._object, nullptr)) {}
    template <typename Y>
        requires std::is_convertible_v<Y*, T*>
    auto_ptr(auto_ptr<Y>&& other) noexcept : _object(other.release()) {}
    auto_ptr(const auto_ptr&) = delete;
    auto_ptr& operator=(const auto_ptr&) = delete;

    ~auto_ptr() {
        if (_object)
            delete _object;
        _object = reinterpret_cast<T*>(~std::uintptr_t(0));
        // Keep the poison store: the compiler may otherwise drop stores made to an object in its destructor.
        asm volatile("" : : "r"(&_object) : "memory");
    }

    // Takes the other's object; the previously owned one is deleted unless it is the same.
    auto_ptr& operator=(auto_ptr&& other) noexcept {
        T* previous = _object;
        _object = std::exchange(other._object, nullptr);
        if (previous && previous != _object)
            delete previous;
        return *this;
    }
    template <typename Y>
        requires std::is_convertible_v<Y*, T*>
    auto_ptr& operator=(auto_ptr<Y>&& other) noexcept {
        return *this = auto_ptr(std::move(other));
    }
    auto_ptr& operator=(std::nullptr_t) noexcept {
        reset();
        return *this;
    }

    // Deletes the owned object (unless it is `object`) and owns `object` instead.
    void reset(T* object = nullptr) noexcept {
        T* previous = std::exchange(_object, object);
        if (previous && previous != object)
            delete previous;
    }

    // Gives up ownership without deleting.
    [[nodiscard]] T* release() noexcept { return std::exchange(_object, nullptr); }

    T* get() const noexcept { return _object; }
    T& operator*() const noexcept { return *_object; }
    T* operator->() const noexcept { return _object; }
    explicit operator bool() const noexcept { return _object != nullptr; }

private:
    T* _object = nullptr;
};

template <typename T, typename... Args>
auto_ptr<T> make_auto(Args&&... args) {
    return auto_ptr<T>(new T(std::forward<Args>(args)...));
}

// An array of single owners: a krel::array of owned pointers (null slots allowed). Destroying it, or
// clearing it, deletes the objects from the last position to the first; the storage is then wiped and
// freed like every array's. Not synchronised.
template <typename T>
class auto_ptr_array {
public:
    auto_ptr_array() noexcept = default;
    auto_ptr_array(auto_ptr_array&& other) noexcept = default;
    auto_ptr_array(const auto_ptr_array&) = delete;
    auto_ptr_array& operator=(const auto_ptr_array&) = delete;

    auto_ptr_array& operator=(auto_ptr_array&& other) noexcept {
        if (this != &other) {
            clear();
            _items = std::move(other._items);
        }
        return *this;
    }

    ~auto_ptr_array() { clear(); }

    std::int32_t size() const noexcept { return _items.size(); }
    bool empty() const noexcept { return _items.size() == 0; }
    T* operator[](std::int32_t index) const noexcept { return _items[index]; }
    T* const* begin() const noexcept { return _items.data(); }
    T* const* end() const noexcept { return _items.data() + _items.size(); }

    void reserve(std::int32_t n) { _items.reserve(n); }

    // Takes ownership; when the array cannot grow the object stays with `object`.
    void push_back(auto_ptr<T>&& object) {
        _items.push_back(object.get());
        (void)object.release();
    }
    template <typename... Args>
    T& emplace_back(Args&&... args) {
        auto object = make_auto<T>(std::forward<Args>(args)...);
        T& made = *object;
        push_back(std::move(object));
        return made;
    }
    void insert(std::int32_t index, auto_ptr<T>&& object) {
        _items.insert(index, object.get());
        (void)object.release();
    }

    // Deletes the object at `index` and closes the gap.
    void erase(std::int32_t index) noexcept {
        T* object = _items[index];
        _items.erase(index, 1);
        delete object;
    }

    // Hands the object at `index` back to the caller and closes the gap.
    auto_ptr<T> release(std::int32_t index) noexcept {
        auto_ptr<T> out(_items[index]);
        _items.erase(index, 1);
        return out;
    }

    // Deletes every object, the last first, zeroing each slot.
    void clear() noexcept {
        for (std::int32_t i = _items.size(); i-- > 0;) {
            delete std::exchange(_items[i], nullptr);
        }
        _items.clear();
    }

private:
    array<T*> _items;
};

} // namespace krel

template <typename T>
struct std::hash<krel::shared_ptr<T>> {
    std::size_t operator()(const krel::shared_ptr<T>& p) const noexcept { return std::hash<T*>{}(p.get()); }
};
