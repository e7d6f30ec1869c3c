/*
 * Presents several seekable byte sources as one stream by mapping a stream position to a piece and
 * an offset inside it. The constructor walks the pieces once and records a span for each, with
 * starts that are running sums of the sizes. Seeks change only the stored position; a read then
 * looks up the span and positions the pieces it takes bytes from.
 */
#include "krel_concatenating_deserializer.h"

#include "krel_exception.h"

#include <algorithm>

namespace krel {

namespace {

// A sum overflows only when both operands have the same sign, so the sign of b alone picks the
// limit.
std::int64_t saturated_add(std::int64_t a, std::int64_t b) noexcept {
    std::int64_t r;
    if (__builtin_add_overflow(a, b, &r))
        return b < 0 ? INT64_MIN : INT64_MAX;
    return r;
}

} // namespace

concatenating_deserializer::concatenating_deserializer(array<deserializer2> pieces)
    : _pieces(std::move(pieces)) {
    try {
        _spans.reserve(_pieces.size());
        for (deserializer2& piece : _pieces) {
            // An empty holder counts as size 0 here, so it passes the size test and is rejected by
            // the seekable test below.
            const optional<std::int64_t> size = piece ? piece.remaining_size() : optional<std::int64_t>(0);
            if (!size || *size < 0)
                throw_general_exception("Unknown size in concatenating deserializer", KREL_LOCATION);
            seekable* seek = piece ? piece.as_seekable() : nullptr;
            if (!seek)
                throw_general_exception("Seek not implemented in concatenating deserializer", KREL_LOCATION);
            span s;
            // A piece handed over part-way counts from where it stands, so that its size and its bytes
            // describe the same range.
            s.base = seek->seek_by(0);
            // The total before this piece is added: sizes 3, 0, 5 give starts 0, 3, 3 and a total
            // of 8.
            s.start = _total_size;
            s.size = *size;
            if (__builtin_add_overflow(_total_size, *size, &_total_size))
                throw_general_exception("Size overflow in concatenating deserializer", KREL_LOCATION);
            _spans.push_back(s);
        }
    } catch (...) {
        // The destructor does not run when a constructor throws, so the release order has to be
        // kept here too.
        release_pieces();
        throw;
    }
}

concatenating_deserializer::~concatenating_deserializer() {
    release_pieces();
}

void concatenating_deserializer::release_pieces() noexcept {
    while (!_pieces.empty())
        _pieces.pop_back();
}

std::int64_t concatenating_deserializer::set_position(std::int64_t position) {
    if (position < 0)
        hidden::throw_negative_seek(KREL_LOCATION);
    _position = position;
    return _position;
}

std::int64_t concatenating_deserializer::seek_to(std::int64_t position) {
    return set_position(position);
}

std::int64_t concatenating_deserializer::seek_by(std::int64_t offset) {
    return set_position(saturated_add(_position, offset));
}

std::int64_t concatenating_deserializer::seek_from_end(std::int64_t offset) {
    return set_position(saturated_add(_total_size, offset));
}

optional<std::int64_t> concatenating_deserializer::remaining_size() {
    return _position < _total_size ? _total_size - _position : 0;
}

std::int32_t concatenating_deserializer::read(array_ref<unsigned char> buffer) {
    const std::int64_t left = _position < _total_size ? _total_size - _position : 0;
    // The minimum is taken in 64 bits, as the bytes left may not fit 32; the buffer size bounds
    // the result.
    const std::int32_t n = static_cast<std::int32_t>(std::min<std::int64_t>(left, buffer.size()));
    if (n <= 0)
        return 0;

    // The last piece that starts at or before the position; pieces of size 0 share their start with
    // the next piece and are passed over that way.
    const auto after = std::upper_bound(_spans.begin(), _spans.end(), _position,
                                        [](std::int64_t p, const span& s) { return p < s.start; });
    // Never negative: the first start is 0 and the position is not below it. With starts 0, 3, 3,
    // position 3 gives index 2.
    std::int32_t index = static_cast<std::int32_t>(after - _spans.begin()) - 1;

    std::int32_t delivered = 0;
    std::int64_t offset = _position - _spans[index].start;
    for (; index < _pieces.size() && delivered < n; ++index, offset = 0) {
        const span& s = _spans[index];
        if (offset >= s.size)
            continue;
        const std::int32_t wanted =
            static_cast<std::int32_t>(std::min<std::int64_t>(s.size - offset, n - delivered));
        deserializer2& piece = _pieces[index];
        piece.as_seekable()->seek_to(s.base + offset);
        const std::int32_t got = piece.read(array_ref<unsigned char>(buffer.data() + delivered, wanted));
        if (got > 0)
            delivered += std::min(got, wanted);
        // Going on would put the next piece's bytes where this piece's missing ones belong.
        if (got < wanted)
            break;
    }
    if (delivered == 0)
        raise(io_exception("Piece ended early in concatenating deserializer"), KREL_LOCATION);
    // Reached only when no piece has thrown, so a failed read leaves the position unchanged.
    _position += delivered;
    return delivered;
}

} // namespace krel
