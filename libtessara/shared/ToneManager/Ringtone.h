// What is played for an incoming call or message. A Generated ringtone opens its sound file once and,
// for every ringing, builds a generator that plays one second of silence, then the file (looping,
// cut or filled to the file duration), then an optional trailing silence, and starts again; a ramp of
// 120 samples softens the edges of every part. A file that cannot be opened leaves only the silences;
// a file of an unsupported type gives a file part of 0 ms.
//
// Copies share the open file, and its read position: one generator of a ringtone plays at a time.
//
// Thread: main thread for the ringtone; its generators run on the thread that pulls the audio.
#pragma once

#include "shared/ToneGenerator/ToneGenerator.h"

#include "krel_filesystem_path.h"
#include "krel_serializer.h"
#include "krel_shared_ptr.h"
#include "krel_string.h"

#include <cstdint>
#include <memory>

namespace Ringtone {

class Base {
public:
    explicit Base(krel::string_ref kind) noexcept : _kind(kind) {}
    virtual ~Base() = default;
    // Starts a ringing: the generator that plays the ringtone at `sampleRate`, or null when the
    // ringtone plays by other means (the application's own player, which this call starts).
    virtual std::unique_ptr<ToneGenerator::Base> createGenerator(std::int32_t sampleRate) = 0;
    // Ends the ringing that createGenerator started; told before the ringing drops the ringtone.
    virtual void stop() = 0;
    virtual bool isPlaying() const = 0;
    virtual std::unique_ptr<Base> clone() const = 0;

    // "generated" for Generated.
    krel::string_ref kind() const noexcept { return _kind; }

protected:
    Base(const Base&) = default;
    Base& operator=(const Base&) = default;

private:
    krel::string_ref _kind;
};

class Generated final : public Base {
public:
    static constexpr std::int32_t rampLength = 120;
    static constexpr float leadingSilenceMs = 1000.0f;

    // fileDurationMs ≤ 0: the file's whole length; trailingSilenceMs ≤ 0: none.
    Generated(const krel::filesystem2::path& file, std::int32_t fileDurationMs, std::int32_t trailingSilenceMs);

    std::unique_ptr<ToneGenerator::Base> createGenerator(std::int32_t sampleRate) override;
    // The generator is the sound: dropping it ends the ringing, and nothing plays outside it.
    void stop() override {}
    bool isPlaying() const override { return false; }
    std::unique_ptr<Ringtone::Base> clone() const override;

    const krel::filesystem2::path& path() const noexcept { return _path; }
    std::int32_t fileDurationMs() const noexcept { return _fileDurationMs; }
    std::int32_t trailingSilenceMs() const noexcept { return _trailingSilenceMs; }
    bool hasStream() const noexcept { return static_cast<bool>(_stream); }

private:
    Generated(const Generated&) = default;

    std::int32_t _fileDurationMs;
    std::int32_t _trailingSilenceMs;
    krel::shared_ptr<krel::deserializer> _stream;
    krel::filesystem2::path _path;
};

} // namespace Ringtone
