#pragma once

// krel::concatenating_deserializer: several byte sources (the pieces) read one after the other as one
// seekable source, without copying them. Handed out as
// krel::deserializer2::make<krel::concatenating_deserializer>(std::move(pieces)).
//
// Each piece counts from where it stood when the stream was built, for as many bytes as it then had
// remaining; the sizes are taken once and never recomputed. Every piece must know its remaining size
// and be seekable, since a read positions the piece it starts in and every later piece it reaches:
// nothing a piece's own position did since the last read carries over.
//
// Positions: seeking may go past the end (reads there give 0, the remaining size is 0) but never
// before the start: that raises krel::general_exception "Negative seek" and leaves the position as it
// was. Positions saturate instead of overflowing.
//
// Failures: construction raises krel::general_exception "Unknown size in concatenating deserializer"
// for a piece whose remaining size is unknown (or negative), "Seek not implemented in concatenating
// deserializer" for an empty holder or a piece without a seekable side, and "Size overflow in
// concatenating deserializer" when the sizes do not add up in 64 bits; the pieces are released then.
// A read raises krel::io_exception "Piece ended early in concatenating deserializer" when a piece has
// none of the bytes it was built with, rather than passing the early end off as the end of the
// stream; a piece that delivers some but fewer bytes than asked ends that read short. Errors of the
// pieces themselves propagate.
//
// Owns its pieces and releases them the last one first. One thread at a time, like every stream.

#include "krel_array.h"
#include "krel_optional.h"
#include "krel_serializer.h"

#include <cstdint>

namespace krel {

class concatenating_deserializer final : public seekable, public deserializer {
public:
    explicit concatenating_deserializer(array<deserializer2> pieces);
    ~concatenating_deserializer() override;
    // The pieces' seekable sides are reached through the holders, which stay where they are; the
    // stream itself moves with its owning handle only.
    concatenating_deserializer(const concatenating_deserializer&) = delete;
    concatenating_deserializer& operator=(const concatenating_deserializer&) = delete;

    std::int64_t seek_to(std::int64_t position) override;
    std::int64_t seek_by(std::int64_t offset) override;
    std::int64_t seek_from_end(std::int64_t offset) override;

    // Never null: this stream.
    seekable* as_seekable() override { return this; }
    // Copies the next bytes into the front of the buffer; how many (0 at or past the end).
    std::int32_t read(array_ref<unsigned char> buffer) override;
    // Always known: the total size less the position, never below 0.
    optional<std::int64_t> remaining_size() override;

    std::int64_t position() const noexcept { return _position; }
    std::int64_t total_size() const noexcept { return _total_size; }

private:
    struct span {
        std::int64_t base = 0;  // the piece's own position its first byte stands at
        std::int64_t start = 0; // the stream position of that byte
        std::int64_t size = 0;
    };

    std::int64_t set_position(std::int64_t position);
    void release_pieces() noexcept;

    array<deserializer2> _pieces;
    array<span> _spans; // one per piece, in the same order
    std::int64_t _position = 0;
    std::int64_t _total_size = 0;
};

} // namespace krel
