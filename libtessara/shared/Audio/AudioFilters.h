#pragma once

// The two stage interfaces of an audio file chain. A chain is a pull chain: a file source at the
// bottom, then byte stages (DataFilter) that decode coded bytes to little-endian 16-bit PCM bytes,
// then sample stages (SampleFilter) that work on 16-bit samples; it is read from its top stage only.
// Each stage above the source holds a non-owning pointer to the stage it reads from; the chain's owner
// owns every stage and destroys them top first, the source last.
//
// Units: a byte stage counts positions and lengths in bytes of what it delivers (a source of coded
// data in bytes of that data), a sample stage in samples as delivered at that stage. Positions are
// 32-bit; longer payloads are capped at 2^31 - 1 bytes.
//
// Threads: one thread at a time per chain; only the Ogg Opus source takes a lock of its own.
#include <cstdint>

namespace Player {

// The duration a byte stage reports.
struct DurationResult {
    static constexpr std::int32_t known = 0;
    // The stage has no duration of its own (the base implementation).
    static constexpr std::int32_t notProvided = 1;
    // A read failed or a rate it needs is zero.
    static constexpr std::int32_t undetermined = 4;

    // 0 whenever status is not `known`.
    std::int64_t milliseconds = 0;
    std::int32_t status = notProvided;

    friend bool operator==(const DurationResult&, const DurationResult&) = default;
};

class DataFilter {
public:
    virtual ~DataFilter();
    // Fills up to `count` bytes; returns how many were delivered, 0 at the end (and for a count that is
    // not positive); the MP3 decoding stage returns -1 when it cannot decode anything more.
    virtual std::int32_t read(unsigned char* buffer, std::int32_t count) = 0;
    // Moves to `position` (bytes); returns the position reached.
    virtual std::int32_t seek(std::int32_t position) = 0;
    virtual std::int32_t position() = 0;
    virtual std::int32_t length() = 0;
    // 0 ms with status notProvided unless the stage knows better.
    virtual DurationResult duration();
};

class SampleFilter {
public:
    virtual ~SampleFilter();
    // Fills up to `count` samples; returns how many were delivered, negative when the stage below
    // failed (passed on unchanged, with no further work done).
    virtual std::int32_t read(std::int16_t* buffer, std::int32_t count) = 0;
    virtual std::int32_t seek(std::int32_t position) = 0;
    virtual std::int32_t position() = 0;
    virtual std::int32_t length() = 0;
    // Milliseconds, 0 when it cannot be told.
    virtual std::int64_t duration() = 0;
};

} // namespace Player
