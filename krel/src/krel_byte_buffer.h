#pragma once

// Byte-level operations the cryptographic and binary-format code builds on: fixed-width integers at an
// index of a byte view, variable-length integers, big-endian counters, bit shifts, XOR of ranges, and the
// constant-time comparison and selection; and the plain byte buffer that holds secret bytes.
//
// Byte views are krel::array_const_ref<unsigned char> and krel::array_ref<unsigned char>. Nothing here
// locks; everything is usable from any thread on data that thread owns.

#include "krel_array.h"

#include <cstdint>
#include <cstring>
#include <type_traits>

namespace krel {

// An owned buffer of plain values {signed 32-bit length, pointer to exactly that many heap elements},
// meant for secret bytes: every block it gives up is overwritten with zeros before it is freed, and a
// destroyed buffer is left marked invalid (length -1, null pointer). Copies are deep. One thread at a time.
template <class T> class sensitive_pod_buffer {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_default_constructible_v<T>,
                  "sensitive buffers hold plain values");

public:
    sensitive_pod_buffer() noexcept = default;
    explicit sensitive_pod_buffer(array_const_ref<T> elements) { assign(elements); }
    sensitive_pod_buffer(const sensitive_pod_buffer& other) { assign(other.view()); }
    sensitive_pod_buffer(sensitive_pod_buffer&& other) noexcept : _size(other._size), _data(other._data) {
        other._size = 0;
        other._data = nullptr;
    }
    sensitive_pod_buffer& operator=(const sensitive_pod_buffer& other) {
        assign(other.view());
        return *this;
    }
    sensitive_pod_buffer& operator=(sensitive_pod_buffer&& other) noexcept {
        if (this != &other) {
            release(_data, _size);
            _size = other._size;
            _data = other._data;
            other._size = 0;
            other._data = nullptr;
        }
        return *this;
    }
    ~sensitive_pod_buffer() {
        release(_data, _size);
        _size = -1;
        _data = nullptr;
        hidden::keep_stores(this);
    }

    std::int32_t size() const noexcept { return _size; }
    bool empty() const noexcept { return _size <= 0; }
    T* data() noexcept { return _data; }
    const T* data() const noexcept { return _data; }
    T& operator[](std::int32_t i) noexcept { return _data[i]; }
    const T& operator[](std::int32_t i) const noexcept { return _data[i]; }
    T* begin() noexcept { return _data; }
    T* end() noexcept { return _data + (_size > 0 ? _size : 0); }
    const T* begin() const noexcept { return _data; }
    const T* end() const noexcept { return _data + (_size > 0 ? _size : 0); }
    array_const_ref<T> view() const noexcept { return array_const_ref<T>(_data, _size > 0 ? _size : 0); }
    array_ref<T> mutable_view() noexcept { return array_ref<T>(_data, _size > 0 ? _size : 0); }
    operator array_const_ref<T>() const noexcept { return view(); }

    // A different length takes a new block of exactly n elements (none for n <= 0) and wipes and frees
    // the old one; the old contents are not kept and the new elements are zero. The same length changes
    // nothing. Raises the capacity error beyond the array limit and std::bad_alloc when memory runs out,
    // the buffer unchanged then.
    void resize(std::int32_t n) {
        if (n < 0)
            n = 0;
        if (n == _size)
            return;
        T* block = allocate(n);
        release(_data, _size);
        _data = block;
        _size = n;
    }

    // The same length is copied in place; another length gets a block of exactly that length, filled,
    // and the old block is wiped and freed. The elements may lie inside this buffer.
    void assign(array_const_ref<T> elements) {
        const std::int32_t n = elements.size();
        if (n == _size) {
            if (n > 0 && elements.data() != _data)
                std::memmove(static_cast<void*>(_data), elements.data(),
                             static_cast<std::size_t>(n) * sizeof(T));
            return;
        }
        T* block = allocate(n);
        if (n > 0)
            std::memcpy(static_cast<void*>(block), elements.data(), static_cast<std::size_t>(n) * sizeof(T));
        release(_data, _size);
        _data = block;
        _size = n;
    }

    // Wipes and frees the block; the buffer is empty afterwards.
    void clear() noexcept {
        release(_data, _size);
        _data = nullptr;
        _size = 0;
    }

    friend bool operator==(const sensitive_pod_buffer& a, const sensitive_pod_buffer& b) noexcept {
        return a.view() == b.view();
    }
    friend bool operator==(const sensitive_pod_buffer& a, array_const_ref<T> b) noexcept {
        return a.view() == b;
    }

private:
    static T* allocate(std::int32_t n) {
        if (n <= 0)
            return nullptr;
        if (n > array<T>::capacity_limit())
            throw_capacity_too_large(KREL_LOCATION);
        T* block = static_cast<T*>(::operator new(static_cast<std::size_t>(n) * sizeof(T)));
        std::memset(static_cast<void*>(block), 0, static_cast<std::size_t>(n) * sizeof(T));
        return block;
    }
    static void release(T* data, std::int32_t size) noexcept {
        if (data == nullptr)
            return;
        if (size > 0)
            hidden::secure_zero(data, static_cast<std::size_t>(size) * sizeof(T));
        ::operator delete(static_cast<void*>(data));
    }

    std::int32_t _size = 0;
    T* _data = nullptr;
};

// ---- Fixed-width integers at an index of a view. Indexes and widths are not checked against the view:
// callers pass an index with `width` bytes behind it. A width outside the stated range reads 0 and
// writes nothing.

// Width 1 to 4, most significant byte first.
std::uint32_t read_be(array_const_ref<unsigned char> view, std::int32_t index, std::int32_t width) noexcept;
// Width 1 to 8, least significant byte first.
std::uint64_t read_le(array_const_ref<unsigned char> view, std::int32_t index, std::int32_t width) noexcept;

namespace hidden {

// The low `width` bytes of the value at the index: width 1 to 4 (and 1 to 8 for the 64-bit twins).
void put_big_endian(array_ref<unsigned char> view, std::int32_t index, std::uint32_t value,
                    std::int32_t width) noexcept;
void put_big_endian64(array_ref<unsigned char> view, std::int32_t index, std::uint64_t value,
                      std::int32_t width) noexcept;
void put_little_endian(array_ref<unsigned char> view, std::int32_t index, std::uint32_t value,
                       std::int32_t width) noexcept;
void put_little_endian64(array_ref<unsigned char> view, std::int32_t index, std::uint64_t value,
                         std::int32_t width) noexcept;

} // namespace hidden

// ---- Appending to a byte array (growth and its capacity error as every krel::array). The n-byte
// big-endian form and the 32- and 64-bit little-endian forms are krel::append_big_endian,
// krel::append_uint32_le and krel::append_uint64_le of krel_string.h.

// Unsigned LEB128: 7 bits per byte from the least significant group, bit 7 set on every byte but the last
// (1 to 10 bytes).
void append_varint(array<unsigned char>& out, std::uint64_t value);

// The length-delimited record of the Protocol Buffers wire format: the key (field number x 8 + 2) and the
// length as varints, then the bytes.
void append_length_delimited(array<unsigned char>& out, std::uint64_t field_number,
                             array_const_ref<unsigned char> bytes);

// ---- Arithmetic on a view, in place.

// Adds 1 to the view read as a big-endian number; returns the carry out (1 only when every byte wrapped
// to 0; an empty view returns 1).
std::uint32_t increment_be(array_ref<unsigned char> view) noexcept;
// The same with the least significant byte first.
std::uint32_t increment_le(array_ref<unsigned char> view) noexcept;

// The view as a big-endian number shifted left (towards index 0) by `bits`; vacated bits are zero. A
// shift of the whole width or more zero-fills the view.
void shift_left(array_ref<unsigned char> view, std::uint32_t bits) noexcept;
// The mirror image: towards the end of the view.
void shift_right(array_ref<unsigned char> view, std::uint32_t bits) noexcept;

// destination[i] ^= source[i] for every index of the destination; `source` must hold as many bytes. The
// ranges may overlap in either direction: the result is that of XORing a separate copy of the source. A
// vector path is chosen once per process when the processor offers it.
void xor_into(array_ref<unsigned char> destination, const unsigned char* source) noexcept;

// When the lengths are equal, destination := source when flag is 1 and stays when flag is 0, without a
// branch or a memory access that depends on the flag. Different lengths change nothing. `flag` must be 0
// or 1.
void select_constant_time(array_ref<unsigned char> destination, array_const_ref<unsigned char> source,
                          std::uint32_t flag) noexcept;

// False when the lengths differ; otherwise whether every byte is equal, in a time that depends only on
// the length (no early exit). Two empty views are equal.
bool equals_constant_time(array_const_ref<unsigned char> a, array_const_ref<unsigned char> b) noexcept;

} // namespace krel
