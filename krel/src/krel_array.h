// The library's one contiguous container and its views.
//
// krel::array<T> (heap form) is {data, size, capacity} with signed 32-bit size and capacity. Its
// guarantees, which other code relies on:
//  - an empty array owns nothing: data points at one shared, zero-filled static buffer;
//  - one zero-filled element slot always follows the last element, so a character array is always a
//    NUL-terminated C string;
//  - every block is overwritten with zeros before it is freed, for every element type;
//  - a destroyed array is poisoned (data = all-ones pointer, size 0x7FFFFFFF, capacity 0x3FFFFFFF);
//  - no block exceeds 2^31 - 1 bytes: an 8-byte header plus capacity + 1 slots. A request beyond that
//    raises krel::general_exception "Requested capacity too large" before anything is changed.
// Growth is by half the current size, never less than needed, never below 4 elements.
//
// Arrays are not synchronised: one thread at a time. Element access does not check indexes.
#pragma once

#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <new>
#include <string_view>
#include <type_traits>
#include <utility>

#include "krel_array_fwd.h"
#include "krel_location.h"

namespace krel {

// Raises krel::general_exception "Requested capacity too large" at the given location.
[[noreturn]] void throw_capacity_too_large(const location& where);

// Raises krel::general_exception with the message at the given location (krel_exception.h).
[[noreturn]] void throw_general_exception(const char* message, const location& where);

namespace hidden {

// Bytes in front of the first slot of every block. The array never touches them; the shared string
// keeps its reference count and length there.
inline constexpr std::size_t array_header_bytes = 8;

// Size of the zero-filled region behind the shared empty buffer's header: it serves as the
// terminating slot of empty arrays of every element type up to this size.
inline constexpr std::size_t array_empty_slot_bytes = 512;

// The shared empty buffer (header included). Never freed and never written.
extern unsigned char array_empty_block[array_header_bytes + array_empty_slot_bytes];

inline void* array_empty_data() noexcept {
    return array_empty_block + array_header_bytes;
}

// Largest capacity for an element size s: the largest c with 8 + (c + 1) * s <= 2^31 - 1.
constexpr std::int32_t array_capacity_limit(std::size_t element_size) noexcept {
    return static_cast<std::int32_t>((std::size_t{0x80000000} - 9) / element_size) - 1;
}

// Growth rule of every growing path: half the current size more, at least what is needed, at most
// the limit, at least 4. Raises the capacity error when needed exceeds the room left below the limit.
inline std::int32_t array_next_capacity(std::int32_t size, std::int32_t needed, std::int32_t limit) {
    const std::int32_t room = limit - size;
    if (needed > room)
        throw_capacity_too_large(KREL_LOCATION);
    const std::int32_t extra = std::min(size / 2, room);
    const std::int32_t wanted = size + std::max(needed, extra);
    return std::max(wanted, std::min<std::int32_t>(4, limit));
}

// Allocates one block of header + slot_bytes and returns the address just past the header.
// slot_bytes must already have been checked against the limit. Throws std::bad_alloc.
void* array_allocate(std::size_t slot_bytes);

// Zero-fills slot_bytes from data, then frees the block at data - 8. Does nothing for null or for the
// shared empty buffer.
void array_free(void* data, std::size_t slot_bytes) noexcept;

// A pool lends blocks carved out of one larger allocation of its own (the XML reader's blocks are one)
// and frees that allocation when the last of them comes back. A pooled shared string is laid out as
// [pool pointer][8-byte header][characters]; `give_back` receives the number of pieces returned at once.
struct block_pool {
    void (*give_back)(block_pool* pool, std::int32_t pieces) noexcept;
};
inline constexpr std::size_t pooled_prefix_bytes = sizeof(void*);

inline block_pool* pool_of_block(const void* data) noexcept {
    return *reinterpret_cast<block_pool* const*>(static_cast<const unsigned char*>(data) - array_header_bytes -
                                                 pooled_prefix_bytes);
}

// Wipes slot_bytes from data and gives the pooled block back to its pool (the free observer sees it as
// it sees every freed block).
void pooled_block_free(void* data, std::size_t slot_bytes) noexcept;

// Zero-fills memory in a way the compiler may not drop as a dead store.
void secure_zero(void* p, std::size_t n) noexcept;

// Test hook: called with every block address (data, not header) and the number of bytes just wiped,
// after the wipe and before the block is freed. Null (the default) turns it off.
using array_free_observer = void (*)(const void* data, std::size_t wiped_bytes);
void set_array_free_observer(array_free_observer observer) noexcept;

// Raises the capacity error for a view or text longer than the signed 32-bit range.
[[noreturn]] void throw_view_too_long();

template <class T>
inline constexpr bool is_byte_like_v = sizeof(T) == 1 &&
                                       (std::is_integral_v<T> || std::is_same_v<T, std::byte>);

template <class T>
inline constexpr bool is_char_like_v =
    std::is_same_v<T, char> || std::is_same_v<T, char8_t> || std::is_same_v<T, char16_t> ||
    std::is_same_v<T, char32_t> || std::is_same_v<T, wchar_t>;

// Keeps the compiler from dropping stores into an object whose lifetime is ending.
inline void keep_stores(const void* p) noexcept {
    asm volatile("" : : "r"(p) : "memory");
}

template <class T> int compare_ranges(const T* a, std::int32_t na, const T* b, std::int32_t nb) noexcept {
    const std::int32_t common = na < nb ? na : nb;
    if constexpr (is_byte_like_v<T>) {
        if (common > 0) {
            const int r = std::memcmp(a, b, static_cast<std::size_t>(common));
            if (r != 0)
                return r < 0 ? -1 : 1;
        }
    } else {
        for (std::int32_t i = 0; i < common; ++i) {
            if (a[i] < b[i])
                return -1;
            if (b[i] < a[i])
                return 1;
        }
    }
    return na < nb ? -1 : (na > nb ? 1 : 0);
}

template <class T> bool equal_ranges(const T* a, std::int32_t na, const T* b, std::int32_t nb) noexcept {
    if (na != nb)
        return false;
    if constexpr (std::is_trivially_copyable_v<T> && std::is_integral_v<T>) {
        return na == 0 || std::memcmp(a, b, static_cast<std::size_t>(na) * sizeof(T)) == 0;
    } else {
        for (std::int32_t i = 0; i < na; ++i)
            if (!(a[i] == b[i]))
                return false;
        return true;
    }
}

} // namespace hidden

// Read-only view {data, size}. A null data pointer reads as the empty sequence. Passed by value.
template <class T> class array_const_ref {
public:
    using value_type = T;
    using size_type = std::int32_t;
    using const_iterator = const T*;
    using iterator = const T*;

    array_const_ref() noexcept : _data(empty_data()), _size(0) {}
    array_const_ref(const T* data, std::int32_t size) noexcept
        : _data(data ? data : empty_data()), _size(data ? size : 0) {}

    // C string (null reads as empty).
    array_const_ref(const T* text) requires hidden::is_char_like_v<T> : _data(text ? text : empty_data()),
                                                                        _size(0) {
        if (text) {
            const std::size_t n = std::char_traits<T>::length(text);
            if (n > 0x7FFFFFFF)
                hidden::throw_view_too_long();
            _size = static_cast<std::int32_t>(n);
        }
    }

    array_const_ref(std::basic_string_view<T> text) requires hidden::is_char_like_v<T>
        : _data(text.data() ? text.data() : empty_data()), _size(0) {
        if (text.size() > 0x7FFFFFFF)
            hidden::throw_view_too_long();
        _size = static_cast<std::int32_t>(text.size());
    }

    // A built-in array of elements (not of characters: a character literal is taken as a C string).
    template <std::size_t M>
    array_const_ref(const T (&elements)[M]) noexcept requires(!hidden::is_char_like_v<T> && M <= 0x7FFFFFFF)
        : _data(elements), _size(static_cast<std::int32_t>(M)) {}

    const T* data() const noexcept { return _data; }
    std::int32_t size() const noexcept { return _size; }
    bool empty() const noexcept { return _size == 0; }
    const T& operator[](std::int32_t i) const noexcept { return _data[i]; }
    const T* begin() const noexcept { return _data; }
    const T* end() const noexcept { return _data + _size; }
    const T& front() const noexcept { return _data[0]; }
    const T& back() const noexcept { return _data[_size - 1]; }

    // The part [offset, offset + count), both clamped to the view.
    array_const_ref sub(std::int32_t offset, std::int32_t count = 0x7FFFFFFF) const noexcept {
        offset = std::clamp(offset, 0, _size);
        count = std::clamp(count, 0, _size - offset);
        return array_const_ref(_data + offset, count);
    }

    operator std::basic_string_view<T>() const noexcept requires hidden::is_char_like_v<T> {
        return std::basic_string_view<T>(_data, static_cast<std::size_t>(_size));
    }

    friend bool operator==(array_const_ref a, array_const_ref b) noexcept {
        return hidden::equal_ranges(a._data, a._size, b._data, b._size);
    }
    friend std::strong_ordering operator<=>(array_const_ref a, array_const_ref b) noexcept {
        return hidden::compare_ranges(a._data, a._size, b._data, b._size) <=> 0;
    }

private:
    static const T* empty_data() noexcept { return static_cast<const T*>(hidden::array_empty_data()); }

    const T* _data;
    std::int32_t _size;
};

// Mutable view {data, size}, for in-place algorithms.
template <class T> class array_ref {
public:
    using value_type = T;
    using size_type = std::int32_t;
    using iterator = T*;

    array_ref() noexcept : _data(static_cast<T*>(hidden::array_empty_data())), _size(0) {}
    array_ref(T* data, std::int32_t size) noexcept
        : _data(data ? data : static_cast<T*>(hidden::array_empty_data())), _size(data ? size : 0) {}

    T* data() const noexcept { return _data; }
    std::int32_t size() const noexcept { return _size; }
    bool empty() const noexcept { return _size == 0; }
    T& operator[](std::int32_t i) const noexcept { return _data[i]; }
    T* begin() const noexcept { return _data; }
    T* end() const noexcept { return _data + _size; }
    operator array_const_ref<T>() const noexcept { return array_const_ref<T>(_data, _size); }

    // Rotates in place so that the element at index k becomes the first; no allocation.
    // Requires 0 <= k <= size.
    void rotate(std::int32_t k) const noexcept {
        if (k > 0 && k < _size)
            std::rotate(_data, _data + k, _data + _size);
    }

    // Sets every element to the value. An arithmetic value equal to zero clears the range with zero
    // bytes, so a negative floating-point zero is stored as positive zero.
    void fill(const T& value) const {
        if (_size <= 0)
            return;
        if constexpr (std::is_arithmetic_v<T>) {
            if (value == T(0)) {
                std::memset(static_cast<void*>(_data), 0, static_cast<std::size_t>(_size) * sizeof(T));
                return;
            }
            _data[0] = value;
            std::int32_t done = 1;
            while (done < _size) {
                const std::int32_t n = std::min(done, _size - done);
                std::memcpy(_data + done, _data, static_cast<std::size_t>(n) * sizeof(T));
                done += n;
            }
        } else {
            std::fill(_data, _data + _size, value);
        }
    }

private:
    T* _data;
    std::int32_t _size;
};

template <class A, class B> struct pair {
    A first;
    B second;

    friend bool operator==(const pair&, const pair&) = default;
};
template <class A, class B> pair(A, B) -> pair<A, B>;

// -1, 0 or +1: lexicographic (unsigned bytes for 1-byte elements), the shorter first on an equal
// common part.
template <class T> int compare(array_const_ref<T> a, array_const_ref<T> b) noexcept {
    return hidden::compare_ranges(a.data(), a.size(), b.data(), b.size());
}

// The heap form.
template <class T> class array<T, 0> {
public:
    using value_type = T;
    using size_type = std::int32_t;
    using iterator = T*;
    using const_iterator = const T*;

    // Largest number of elements an array of T can hold.
    static constexpr std::int32_t capacity_limit() noexcept {
        return hidden::array_capacity_limit(sizeof(T));
    }

    array() noexcept : _data(empty_data()), _size(0), _capacity(0) {}

    // Copies the elements through the growing append path (capacity max(n, 4)).
    array(array_const_ref<T> elements) : array() {
        if (!elements.empty())
            append(elements);
    }
    array(std::initializer_list<T> elements) : array() {
        if (elements.size() > 0x7FFFFFFF)
            throw_capacity_too_large(KREL_LOCATION);
        append(array_const_ref<T>(elements.begin(), static_cast<std::int32_t>(elements.size())));
    }
    array(const T* text) requires hidden::is_char_like_v<T> : array(array_const_ref<T>(text)) {}
    array(std::basic_string_view<T> text) requires hidden::is_char_like_v<T>
        : array(array_const_ref<T>(text)) {}

    // Character arrays copy like construction from a view; other elements reserve exactly n.
    array(const array& other) : array() {
        if (other._size == 0)
            return;
        if constexpr (hidden::is_char_like_v<T>) {
            append(other.view());
        } else {
            reserve(other._size);
            append(other.view());
        }
    }

    array(array&& other) noexcept : _data(other._data), _size(other._size), _capacity(other._capacity) {
        other.set_empty();
    }

    array& operator=(const array& other) {
        assign(other.view());
        return *this;
    }

    array& operator=(array&& other) noexcept {
        if (this != &other) {
            T* old_data = _data;
            const std::int32_t old_size = _size;
            const std::int32_t old_capacity = _capacity;
            _data = other._data;
            _size = other._size;
            _capacity = other._capacity;
            other.set_empty();
            destroy_block(old_data, old_size, old_capacity);
        }
        return *this;
    }

    array& operator=(array_const_ref<T> elements) {
        assign(elements);
        return *this;
    }
    array& operator=(const T* text) requires hidden::is_char_like_v<T> {
        assign(array_const_ref<T>(text));
        return *this;
    }
    array& operator=(std::basic_string_view<T> text) requires hidden::is_char_like_v<T> {
        assign(array_const_ref<T>(text));
        return *this;
    }

    ~array() {
        if constexpr (std::is_trivially_destructible_v<T>) {
            _size = 0;
        } else {
            while (_size > 0) {
                --_size;
                _data[_size].~T();
            }
        }
        write_terminator();
        free_storage(_data, _capacity);
        _data = reinterpret_cast<T*>(~std::uintptr_t{0});
        _size = 0x7FFFFFFF;
        _capacity = 0x3FFFFFFF;
        hidden::keep_stores(this);
    }

    T* data() noexcept { return _data; }
    const T* data() const noexcept { return _data; }
    std::int32_t size() const noexcept { return _size; }
    std::int32_t capacity() const noexcept { return _capacity; }
    bool empty() const noexcept { return _size == 0; }

    T& operator[](std::int32_t i) noexcept { return _data[i]; }
    const T& operator[](std::int32_t i) const noexcept { return _data[i]; }
    T* begin() noexcept { return _data; }
    T* end() noexcept { return _data + _size; }
    const T* begin() const noexcept { return _data; }
    const T* end() const noexcept { return _data + _size; }
    T& front() noexcept { return _data[0]; }
    T& back() noexcept { return _data[_size - 1]; }
    const T& front() const noexcept { return _data[0]; }
    const T& back() const noexcept { return _data[_size - 1]; }

    // Character arrays: the text as a C string (always terminated).
    const T* c_str() const noexcept requires hidden::is_char_like_v<T> { return _data; }

    array_const_ref<T> view() const noexcept { return array_const_ref<T>(_data, _size); }
    array_ref<T> mutable_view() noexcept { return array_ref<T>(_data, _size); }
    operator array_const_ref<T>() const noexcept { return view(); }
    operator std::basic_string_view<T>() const noexcept requires hidden::is_char_like_v<T> {
        return std::basic_string_view<T>(_data, static_cast<std::size_t>(_size));
    }

    // Nothing when capacity >= n; else reallocates to exactly n. Raises the capacity error beyond
    // the limit.
    void reserve(std::int32_t n) {
        if (_capacity >= n)
            return;
        if (n > capacity_limit())
            throw_capacity_too_large(KREL_LOCATION);
        reallocate_exact(n);
    }

    // Shrinking keeps the block and moves the terminator; growing reserves exactly n when needed and
    // adds zero-filled elements (value-initialised ones for elements with their own constructor).
    // Returns the number of elements added.
    std::int32_t resize(std::int32_t n) {
        if (n < 0)
            throw_general_exception("n >= 0", KREL_LOCATION);
        if (n <= _size) {
            erase_back(_size - n);
            return 0;
        }
        reserve(n);
        const std::int32_t added = n - _size;
        if constexpr (std::is_trivially_default_constructible_v<T> && std::is_trivially_copyable_v<T>) {
            std::memset(static_cast<void*>(_data + _size), 0, static_cast<std::size_t>(added) * sizeof(T));
            _size = n;
        } else {
            while (_size < n) {
                ::new (static_cast<void*>(_data + _size)) T();
                ++_size;
            }
        }
        write_terminator();
        return added;
    }

    // Appends copies of the elements; the view may point into this array.
    void append(array_const_ref<T> elements) {
        const std::int32_t n = elements.size();
        if (n <= 0)
            return;
        if (_capacity - _size >= n) {
            copy_construct(_data + _size, elements.data(), n);
            _size += n;
            write_terminator();
            return;
        }
        grow_append(elements.data(), n);
    }
    array& operator+=(array_const_ref<T> elements) {
        append(elements);
        return *this;
    }
    array& operator+=(const T& value) {
        push_back(value);
        return *this;
    }

    void push_back(const T& value) { emplace_back(value); }
    void push_back(T&& value) { emplace_back(std::move(value)); }

    // Constructs one element at the end. Arguments may refer to elements of this array.
    template <class... Args> T& emplace_back(Args&&... args) {
        if (_size < _capacity) {
            ::new (static_cast<void*>(_data + _size)) T(std::forward<Args>(args)...);
        } else {
            // Build the element first so that arguments referring into the old block stay valid.
            T value(std::forward<Args>(args)...);
            storage old = grow_for(1);
            ::new (static_cast<void*>(_data + _size)) T(std::move(value));
            release(old);
        }
        ++_size;
        write_terminator();
        return _data[_size - 1];
    }

    // Inserts before index (index == size appends). The value may be an element of this array.
    void insert(std::int32_t index, const T& value) { insert(index, T(value)); }
    void insert(std::int32_t index, T&& value) {
        if (index == _size) {
            emplace_back(std::move(value));
            return;
        }
        T moved(std::move(value));
        storage old{};
        if (_size == _capacity)
            old = grow_for(1);
        insert_in_place(index, std::move(moved));
        release(old);
    }

    // Replaces count elements at index by n copies of the value (insert-fill when count = 0,
    // append-fill when index = size). The value may be an element of this array.
    void replace(std::int32_t index, std::int32_t count, std::int32_t n, const T& value) {
        if (index < 0 || count < 0 || n < 0 || index > _size || count > _size - index)
            throw_general_exception("index/count out of range", KREL_LOCATION);
        if (n == count && n == 0)
            return;
        const std::int64_t new_size = std::int64_t{_size} - count + n;
        const T fill_value(value);
        storage old{};
        if (new_size > _capacity)
            old = grow_for(n - count);
        if (n >= count) {
            for (std::int32_t i = 0; i < count; ++i)
                _data[index + i] = fill_value;
            insert_fill_in_place(index + count, n - count, fill_value);
        } else {
            for (std::int32_t i = 0; i < n; ++i)
                _data[index + i] = fill_value;
            erase(index + n, count - n);
        }
        release(old);
    }

    // Replaces the whole content. The view may point into this array. A block too small is replaced
    // by one of exactly the new size.
    void assign(array_const_ref<T> elements) {
        const std::int32_t n = elements.size();
        const T* src = elements.data();
        if (src == _data && n == _size)
            return;
        if constexpr (std::is_trivially_copyable_v<T>) {
            if (_size >= n) {
                if (n > 0)
                    std::memmove(static_cast<void*>(_data), src, static_cast<std::size_t>(n) * sizeof(T));
                _size = n;
                write_terminator();
            } else if (_capacity >= n) {
                std::memcpy(static_cast<void*>(_data + _size), src + _size,
                            static_cast<std::size_t>(n - _size) * sizeof(T));
                const std::int32_t old_size = _size;
                _size = n;
                write_terminator();
                if (old_size > 0)
                    std::memmove(static_cast<void*>(_data), src,
                                 static_cast<std::size_t>(old_size) * sizeof(T));
            } else {
                if (n > capacity_limit())
                    throw_capacity_too_large(KREL_LOCATION);
                T* block = allocate_storage(n);
                std::memcpy(static_cast<void*>(block), src, static_cast<std::size_t>(n) * sizeof(T));
                std::memset(static_cast<void*>(block + n), 0, sizeof(T));
                storage old{_data, _size, _capacity};
                _data = block;
                _size = n;
                _capacity = n;
                old.size = 0;
                release(old);
            }
        } else {
            if (_capacity >= n) {
                // A view into this array starts at or after data, so copying forward never reads an
                // element already overwritten.
                const std::int32_t common = std::min(_size, n);
                for (std::int32_t i = 0; i < common; ++i)
                    _data[i] = src[i];
                if (n > _size) {
                    copy_construct(_data + _size, src + _size, n - _size);
                    _size = n;
                    write_terminator();
                } else {
                    erase_back(_size - n);
                }
            } else {
                if (n > capacity_limit())
                    throw_capacity_too_large(KREL_LOCATION);
                array fresh;
                fresh._data = allocate_storage(n);
                fresh._capacity = n;
                fresh.copy_construct(fresh._data, src, n);
                fresh._size = n;
                fresh.write_terminator();
                swap(fresh);
            }
        }
    }

    // Destroys the last n elements, the last first.
    void erase_back(std::int32_t n) noexcept {
        if (n <= 0)
            return;
        if (n > _size)
            n = _size;
        if constexpr (std::is_trivially_destructible_v<T>) {
            _size -= n;
        } else {
            for (std::int32_t i = 0; i < n; ++i) {
                --_size;
                _data[_size].~T();
            }
        }
        write_terminator();
    }

    // Removes count elements at index; the tail moves down. Requires a range inside the array.
    void erase(std::int32_t index, std::int32_t count) noexcept {
        if (count <= 0)
            return;
        if constexpr (std::is_trivially_copyable_v<T>) {
            std::memmove(static_cast<void*>(_data + index), _data + index + count,
                         static_cast<std::size_t>(_size - index - count) * sizeof(T));
        } else {
            for (std::int32_t i = index; i + count < _size; ++i)
                _data[i] = std::move(_data[i + count]);
        }
        erase_back(count);
    }

    void clear() noexcept { erase_back(_size); }
    void pop_back() noexcept { erase_back(1); }

    void swap(array& other) noexcept {
        std::swap(_data, other._data);
        std::swap(_size, other._size);
        std::swap(_capacity, other._capacity);
    }

    // Hands the block over to another owner (the shared string): returns data (the shared empty
    // buffer when capacity is 0) with the size and capacity it had, and leaves this array empty. The
    // new owner frees it with hidden::array_free((capacity + 1) * sizeof(T) bytes).
    T* release_block(std::int32_t& size, std::int32_t& capacity) noexcept {
        T* data = _data;
        size = _size;
        capacity = _capacity;
        set_empty();
        return data;
    }

    // The "%{}" formatter's conveniences; defined in krel_formatter.h, which must be included to use
    // them. format returns a new text; append_formatted appends to out.
    template <class... Args> static array format(array_const_ref<char> format_text, const Args&... args);
    template <class... Args>
    static void append_formatted(array& out, array_const_ref<char> format_text, const Args&... args);

    // One operand may be anything that converts to a view (another array, a literal, a view).
    friend bool operator==(const array& a, array_const_ref<T> b) noexcept {
        return hidden::equal_ranges(a._data, a._size, b.data(), b.size());
    }
    friend std::strong_ordering operator<=>(const array& a, array_const_ref<T> b) noexcept {
        return hidden::compare_ranges(a._data, a._size, b.data(), b.size()) <=> 0;
    }

private:
    // A block the array has let go of and still has to release.
    struct storage {
        T* data = nullptr;
        std::int32_t size = 0;
        std::int32_t capacity = 0;
    };

    static T* empty_data() noexcept { return static_cast<T*>(hidden::array_empty_data()); }

    void set_empty() noexcept {
        _data = empty_data();
        _size = 0;
        _capacity = 0;
    }

    // The slot after the last element. The shared empty buffer is never written: it is zero already.
    void write_terminator() noexcept {
        if (_capacity != 0)
            std::memset(static_cast<void*>(_data + _size), 0, sizeof(T));
    }

    std::int32_t next_capacity(std::int32_t needed) const {
        return hidden::array_next_capacity(_size, needed, capacity_limit());
    }

    static T* allocate_storage(std::int32_t capacity) {
        if (capacity == 0)
            return empty_data();
        if (capacity < 0 || capacity > capacity_limit())
            throw_capacity_too_large(KREL_LOCATION);
        return static_cast<T*>(hidden::array_allocate((static_cast<std::size_t>(capacity) + 1) * sizeof(T)));
    }

    static void free_storage(T* data, std::int32_t capacity) noexcept {
        if (capacity > 0)
            hidden::array_free(data, (static_cast<std::size_t>(capacity) + 1) * sizeof(T));
    }

    // Moves n elements into raw slots; the sources are left moved-from (still to be destroyed).
    static void relocate(T* dst, T* src, std::int32_t n) noexcept {
        if (n <= 0)
            return;
        if constexpr (std::is_trivially_copyable_v<T>) {
            std::memcpy(static_cast<void*>(dst), src, static_cast<std::size_t>(n) * sizeof(T));
        } else {
            static_assert(std::is_nothrow_move_constructible_v<T>,
                          "array elements must be movable without throwing");
            for (std::int32_t i = 0; i < n; ++i)
                ::new (static_cast<void*>(dst + i)) T(std::move(src[i]));
        }
    }

    static void destroy_backwards(T* data, std::int32_t n) noexcept {
        if constexpr (!std::is_trivially_destructible_v<T>) {
            while (n > 0) {
                --n;
                data[n].~T();
            }
        }
    }

    // Copy-constructs n elements into raw slots; on a throw the ones already built are destroyed.
    static void copy_construct(T* dst, const T* src, std::int32_t n) {
        if (n <= 0)
            return;
        if constexpr (std::is_trivially_copyable_v<T>) {
            std::memcpy(static_cast<void*>(dst), src, static_cast<std::size_t>(n) * sizeof(T));
        } else {
            std::int32_t built = 0;
            try {
                for (; built < n; ++built)
                    ::new (static_cast<void*>(dst + built)) T(src[built]);
            } catch (...) {
                destroy_backwards(dst, built);
                throw;
            }
        }
    }

    static void destroy_block(T* data, std::int32_t size, std::int32_t capacity) noexcept {
        destroy_backwards(data, size);
        if (capacity > 0)
            std::memset(static_cast<void*>(data), 0, sizeof(T));
        free_storage(data, capacity);
    }

    void release(storage& old) noexcept {
        if (old.data) {
            destroy_block(old.data, old.size, old.capacity);
            old.data = nullptr;
        }
    }

    // Moves the elements into a block of next_capacity(needed) and returns the old block, whose
    // moved-from elements the caller releases once it no longer needs them.
    storage grow_for(std::int32_t needed) {
        const std::int32_t c = next_capacity(needed);
        T* block = allocate_storage(c);
        relocate(block, _data, _size);
        std::memset(static_cast<void*>(block + _size), 0, sizeof(T));
        storage old{_data, _size, _capacity};
        _data = block;
        _capacity = c;
        return old;
    }

    void reallocate_exact(std::int32_t n) {
        T* block = allocate_storage(n);
        relocate(block, _data, _size);
        std::memset(static_cast<void*>(block + _size), 0, sizeof(T));
        storage old{_data, _size, _capacity};
        _data = block;
        _capacity = n;
        release(old);
    }

    void grow_append(const T* src, std::int32_t n) {
        T* const old_data = _data;
        const std::int32_t old_size = _size;
        storage old = grow_for(n);
        // A range inside the old elements now lives at the same offset in the new block.
        if (src >= old_data && src < old_data + old_size)
            src = _data + (src - old_data);
        try {
            copy_construct(_data + _size, src, n);
        } catch (...) {
            release(old);
            throw;
        }
        _size += n;
        write_terminator();
        release(old);
    }

    // Requires index < size and a free slot.
    void insert_in_place(std::int32_t index, T&& value) noexcept {
        if constexpr (std::is_trivially_copyable_v<T>) {
            std::memmove(static_cast<void*>(_data + index + 1), _data + index,
                         static_cast<std::size_t>(_size - index) * sizeof(T));
            std::memcpy(static_cast<void*>(_data + index), &value, sizeof(T));
            ++_size;
            write_terminator();
        } else {
            ::new (static_cast<void*>(_data + _size)) T(std::move(_data[_size - 1]));
            ++_size;
            write_terminator();
            for (std::int32_t i = _size - 2; i > index; --i)
                _data[i] = std::move(_data[i - 1]);
            _data[index] = std::move(value);
        }
    }

    // Inserts k copies before index; requires room for k more elements and a value outside the array.
    void insert_fill_in_place(std::int32_t index, std::int32_t k, const T& value) {
        if (k <= 0)
            return;
        if constexpr (std::is_trivially_copyable_v<T>) {
            std::memmove(static_cast<void*>(_data + index + k), _data + index,
                         static_cast<std::size_t>(_size - index) * sizeof(T));
            array_ref<T>(_data + index, k).fill(value);
            _size += k;
            write_terminator();
        } else {
            const std::int32_t old_end = _size;
            const std::int32_t tail = old_end - index;
            if (tail > k) {
                for (std::int32_t i = 0; i < k; ++i) {
                    ::new (static_cast<void*>(_data + old_end + i)) T(std::move(_data[old_end - k + i]));
                    ++_size;
                }
                for (std::int32_t i = old_end - k - 1; i >= index; --i)
                    _data[i + k] = std::move(_data[i]);
                for (std::int32_t i = index; i < index + k; ++i)
                    _data[i] = value;
            } else {
                for (std::int32_t i = 0; i < k - tail; ++i) {
                    ::new (static_cast<void*>(_data + old_end + i)) T(value);
                    ++_size;
                }
                for (std::int32_t i = index; i < old_end; ++i) {
                    ::new (static_cast<void*>(_data + i + k)) T(std::move(_data[i]));
                    ++_size;
                }
                for (std::int32_t i = index; i < old_end; ++i)
                    _data[i] = value;
            }
            write_terminator();
        }
    }

    T* _data;
    std::int32_t _size;
    std::int32_t _capacity;
};

// The fixed form: at most N elements kept inside the owner, never allocating. Used for short texts
// (numbers, hexadecimal digests). One element too many raises the capacity error.
template <class T, std::int32_t N> class array {
    static_assert(N > 0, "the heap form is array<T, 0>");
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_default_constructible_v<T>,
                  "fixed arrays hold plain values");

public:
    using value_type = T;
    using size_type = std::int32_t;
    using iterator = T*;
    using const_iterator = const T*;

    array() noexcept = default;
    array(array_const_ref<T> elements) { append(elements); }
    array(const array&) noexcept = default;
    array& operator=(const array&) noexcept = default;

    // Zero-fills every slot so no text stays behind on the stack.
    ~array() {
        hidden::secure_zero(_slots, sizeof(_slots));
        _size = 0x7FFFFFFF;
        hidden::keep_stores(this);
    }

    static constexpr std::int32_t capacity() noexcept { return N; }
    T* data() noexcept { return _slots; }
    const T* data() const noexcept { return _slots; }
    std::int32_t size() const noexcept { return _size; }
    bool empty() const noexcept { return _size == 0; }
    T& operator[](std::int32_t i) noexcept { return _slots[i]; }
    const T& operator[](std::int32_t i) const noexcept { return _slots[i]; }
    T* begin() noexcept { return _slots; }
    T* end() noexcept { return _slots + _size; }
    const T* begin() const noexcept { return _slots; }
    const T* end() const noexcept { return _slots + _size; }
    const T* c_str() const noexcept requires hidden::is_char_like_v<T> { return _slots; }

    array_const_ref<T> view() const noexcept { return array_const_ref<T>(_slots, _size); }
    operator array_const_ref<T>() const noexcept { return view(); }
    operator std::basic_string_view<T>() const noexcept requires hidden::is_char_like_v<T> {
        return std::basic_string_view<T>(_slots, static_cast<std::size_t>(_size));
    }

    void append(array_const_ref<T> elements) {
        const std::int32_t n = elements.size();
        if (n <= 0)
            return;
        if (n > N - _size)
            throw_capacity_too_large(KREL_LOCATION);
        std::memmove(static_cast<void*>(_slots + _size), elements.data(),
                     static_cast<std::size_t>(n) * sizeof(T));
        _size += n;
        std::memset(static_cast<void*>(_slots + _size), 0, sizeof(T));
    }
    array& operator+=(array_const_ref<T> elements) {
        append(elements);
        return *this;
    }
    array& operator+=(const T& value) {
        push_back(value);
        return *this;
    }

    void push_back(const T& value) {
        if (_size >= N)
            throw_capacity_too_large(KREL_LOCATION);
        _slots[_size] = value;
        ++_size;
        std::memset(static_cast<void*>(_slots + _size), 0, sizeof(T));
    }

    void erase_back(std::int32_t n) noexcept {
        n = std::clamp(n, 0, _size);
        _size -= n;
        std::memset(static_cast<void*>(_slots + _size), 0, sizeof(T));
    }
    void clear() noexcept { erase_back(_size); }

    friend bool operator==(const array& a, array_const_ref<T> b) noexcept {
        return hidden::equal_ranges(a._slots, a._size, b.data(), b.size());
    }
    friend std::strong_ordering operator<=>(const array& a, array_const_ref<T> b) noexcept {
        return hidden::compare_ranges(a._slots, a._size, b.data(), b.size()) <=> 0;
    }

private:
    std::int32_t _size = 0;
    T _slots[N + 1] = {};
};

} // namespace krel
