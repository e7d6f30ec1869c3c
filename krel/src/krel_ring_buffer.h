// A growable first-in first-out queue of bytes in one circular block.
//
// Bytes are appended at the write end and taken at the read end in pieces of any size; the HTTP client
// queues a request's header text here and sends it in as many pieces as the socket accepts. One byte of
// the block always stays free, so that read == write means empty. Blocks are wiped before they are
// freed, like every other container's. A plain value: no locking, one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "krel_array.h"

namespace krel {

class ring_buffer {
public:
    ring_buffer() noexcept = default;
    ring_buffer(const ring_buffer&) = delete;
    ring_buffer& operator=(const ring_buffer&) = delete;
    ring_buffer(ring_buffer&& other) noexcept;
    ring_buffer& operator=(ring_buffer&& other) noexcept;
    ~ring_buffer();

    // Number of bytes held.
    std::size_t size() const noexcept;
    bool empty() const noexcept { return _read == _write; }

    // The contiguous run of held bytes that starts at the read end: only the part up to the end of the
    // block when the content wraps. Empty (null data) when nothing is held.
    array_const_ref<std::uint8_t> readable() const noexcept;

    // Copies up to destination.size() bytes, oldest first, and takes them out. Returns the count copied.
    std::size_t read(array_ref<std::uint8_t> destination) noexcept;

    // Takes up to n bytes out without copying; more than the size empties the buffer.
    ring_buffer& skip(std::size_t n) noexcept;

    // Appends every byte of the source, growing the block to exactly what it then holds when the free
    // room is too small. Returns true; raises "Requested capacity too large" when the held bytes would
    // pass the signed 32-bit limit (the buffer is then unchanged).
    bool write(array_const_ref<std::uint8_t> source);

private:
    std::size_t block_size() const noexcept { return _begin ? static_cast<std::size_t>(_last - _begin) + 1 : 0; }
    std::size_t take(std::uint8_t* destination, std::size_t n) noexcept;
    void release() noexcept;

    std::uint8_t* _begin = nullptr; // first byte of the block
    std::uint8_t* _last = nullptr;  // last byte of the block (not one past it)
    std::uint8_t* _read = nullptr;  // next byte to take
    std::uint8_t* _write = nullptr; // where the next byte goes
};

} // namespace krel
