#pragma once

// krel::stable_array<char>: the library's immutable, reference-counted text.
//
// One pointer wide: `_data` points at the characters of a character-array block whose 8-byte header
// holds the reference count (signed 32-bit, at data - 8, changed only atomically) and the length
// (signed 32-bit, at data - 4). The text is NUL-terminated and never changes after creation; the bytes
// from the terminator to the end of the block are zero. The empty shared string points at the arrays'
// shared empty buffer, whose header reads as count 0 and length 0; it is never counted.
//
// Making a shared string from text first asks the process-wide string cache (krel_string_cache.h) for an
// equal text, so equal texts made at different places usually share one block. The cache holds a
// reference of its own to every string it keeps, so a text whose last user lets go stays alive until the
// cache replaces it.
//
// Copies and releases may happen on any thread: the count changes with atomic read-modify-write
// operations and the thread that drops it from 1 wipes and frees the block. One stable_array variable
// is not written by two threads at once.
//
// Failure: making a shared string of more than 2147483638 characters raises "Requested capacity too
// large" (nothing is inserted into the cache). Nothing else fails.

#include "krel_array.h"
#include "krel_string.h"

#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

namespace krel {

template <typename T>
class stable_array;

namespace hidden {

// The header in front of a shared string's characters.
struct stable_array_header {
    std::int32_t count;
    std::int32_t length;
};

inline stable_array_header* stable_header(const char* data) noexcept {
    return reinterpret_cast<stable_array_header*>(const_cast<char*>(data) - array_header_bytes);
}

inline bool is_shared_empty(const char* data) noexcept { return data == hidden::array_empty_data(); }

// Texts made by stable_array<char>::uncounted live in this arena for the life of the process. Telling
// them apart by address costs no load, so copying and dropping them skips the atomic count that
// every other text pays.
inline constexpr std::size_t uncounted_arena_bytes = 32 * 1024;
extern char uncounted_arena[uncounted_arena_bytes];

inline bool is_uncounted(const char* data) noexcept {
    return is_shared_empty(data) || reinterpret_cast<std::uintptr_t>(data) -
                                            reinterpret_cast<std::uintptr_t>(uncounted_arena) <
                                        uncounted_arena_bytes;
}

inline std::atomic_ref<std::int32_t> stable_count(const char* data) noexcept {
    return std::atomic_ref<std::int32_t>(stable_header(data)->count);
}

// Takes one more reference (nothing for the empty string).
inline void stable_add_ref(const char* data) noexcept {
    if (!is_uncounted(data))
        stable_count(data).fetch_add(1, std::memory_order_relaxed);
}

// A shared string carved from a block pool (krel_array.h) carries this bit in its count besides the
// references; the word in front of its header points at the pool, which gets the block back once the
// last reference has wiped it. Counts never reach the bit, so adding and dropping references keep it.
inline constexpr std::int32_t stable_pooled_bit = 0x40000000;

// Drops one reference; the last one wipes the text and frees the block (or gives it back to its pool).
void stable_release(const char* data) noexcept;

// How the string cache hands out the references it takes.
struct stable_array_access {
    // A shared string that takes over one reference the caller holds on `data`.
    static stable_array<char> adopt_reference(const char* data) noexcept;
};

} // namespace hidden

template <>
class stable_array<char> {
public:
    using value_type = char;
    using const_iterator = const char*;

    // The empty shared string.
    stable_array() noexcept : _data(empty_data()) {}

    // The cached equal text when there is one, else a new block (capacity max(n, 4)) handed to the
    // cache. An empty view gives the empty shared string.
    stable_array(array_const_ref<char> text);
    stable_array(const char* text) : stable_array(array_const_ref<char>(text)) {}
    stable_array(std::string_view text) : stable_array(array_const_ref<char>(text)) {}
    stable_array(const string& text) : stable_array(array_const_ref<char>(text.data(), text.size())) {}

    // As above; on a cache miss the string's own block becomes the shared string without a copy and the
    // string is left empty. On a hit the string keeps its text.
    explicit stable_array(string&& text);

    // A text that is never counted, freed or cached: for the fixed vocabularies a layer makes once
    // and then copies many times a second (the names of message parts). Each call takes new room from
    // a 32 KB process-wide arena, so call it once per word, not per use; when the arena is full the
    // text is an ordinary shared string. Thread-safe.
    static stable_array uncounted(array_const_ref<char> text);

    // The text in a block of its own, neither looked up in nor added to the string cache: for texts
    // made once and let go soon (a log entry's field values), which the cache would only hash and
    // keep alive past their last user, pushing out the texts it is for. The string's block becomes
    // the shared string and the string is left empty.
    static stable_array unshared(string&& text);

    stable_array(const stable_array& other) noexcept : _data(other._data) { hidden::stable_add_ref(_data); }
    stable_array(stable_array&& other) noexcept : _data(std::exchange(other._data, empty_data())) {}

    ~stable_array() { release(); }

    // Takes the source's reference first, so self-assignment is safe.
    stable_array& operator=(const stable_array& other) noexcept {
        hidden::stable_add_ref(other._data);
        const char* old = std::exchange(_data, other._data);
        hidden::stable_release(old);
        return *this;
    }
    stable_array& operator=(stable_array&& other) noexcept {
        if (this != &other) {
            const char* old = std::exchange(_data, std::exchange(other._data, empty_data()));
            hidden::stable_release(old);
        }
        return *this;
    }
    stable_array& operator=(array_const_ref<char> text) {
        stable_array made(text);
        swap(made);
        return *this;
    }
    stable_array& operator=(const char* text) { return *this = array_const_ref<char>(text); }
    stable_array& operator=(const string& text) { return *this = array_const_ref<char>(text.data(), text.size()); }
    stable_array& operator=(std::string_view text) { return *this = array_const_ref<char>(text); }

    // Drops this reference and becomes the empty shared string.
    void release() noexcept { hidden::stable_release(std::exchange(_data, empty_data())); }

    void swap(stable_array& other) noexcept { std::swap(_data, other._data); }

    std::int32_t size() const noexcept { return hidden::stable_header(_data)->length; }
    bool empty() const noexcept { return hidden::is_shared_empty(_data); }
    // Always NUL-terminated.
    const char* data() const noexcept { return _data; }
    const char* c_str() const noexcept { return _data; }
    const char* begin() const noexcept { return _data; }
    const char* end() const noexcept { return _data + size(); }
    char operator[](std::int32_t i) const noexcept { return _data[i]; }

    array_const_ref<char> view() const noexcept { return array_const_ref<char>(_data, size()); }
    operator array_const_ref<char>() const noexcept { return view(); }

    // References held on the text by all its users and the cache; 0 for the empty string.
    std::int32_t use_count() const noexcept {
        return empty() ? 0
                       : hidden::stable_count(_data).load(std::memory_order_acquire) & ~hidden::stable_pooled_bit;
    }

    // -1, 0 or +1: byte-wise over the common length, the shorter first.
    static int compare(const stable_array& a, array_const_ref<char> b) noexcept {
        return krel::compare(a.view(), b);
    }

    friend bool operator==(const stable_array& a, const stable_array& b) noexcept {
        return a._data == b._data || a.view() == b.view();
    }
    friend bool operator==(const stable_array& a, array_const_ref<char> b) noexcept { return a.view() == b; }
    friend bool operator==(const stable_array& a, const string& b) noexcept { return a.view() == b; }
    friend bool operator==(const stable_array& a, std::string_view b) noexcept {
        return a.view() == array_const_ref<char>(b);
    }
    friend bool operator==(const stable_array& a, const char* b) noexcept {
        return a.view() == array_const_ref<char>(b);
    }
    friend std::strong_ordering operator<=>(const stable_array& a, const stable_array& b) noexcept {
        return krel::compare(a.view(), b.view()) <=> 0;
    }
    friend std::strong_ordering operator<=>(const stable_array& a, array_const_ref<char> b) noexcept {
        return krel::compare(a.view(), b) <=> 0;
    }

private:
    friend struct hidden::stable_array_access;
    struct adopt_reference_t {};

    // Takes over a reference the caller already holds.
    stable_array(const char* data, adopt_reference_t) noexcept : _data(data) {}

    static const char* empty_data() noexcept { return static_cast<const char*>(hidden::array_empty_data()); }

    // Turns the string's block into a shared-string block and hands it to the cache.
    static const char* adopt(string& text, bool cached = true);

    const char* _data;
};

inline stable_array<char> hidden::stable_array_access::adopt_reference(const char* data) noexcept {
    return stable_array<char>(data, stable_array<char>::adopt_reference_t{});
}

// -1, 0 or +1 in text order.
inline int compare(const stable_array<char>& a, array_const_ref<char> b) noexcept {
    return stable_array<char>::compare(a, b);
}

} // namespace krel
