/*
 * Builds a ringtone from one sound file as a sequence of segments: leading silence, the file, and
 * trailing silence if asked for. The constructor opens the file once into _stream; createGenerator
 * gives that same stream to each generator it makes. If the file cannot be opened, _stream stays
 * empty and only the silences remain.
 */
#include "shared/ToneManager/Ringtone.h"

#include "shared/Filesystem/Posix/RegularFile_Posix.h"
#include "shared/ToneGenerator/WAVFileToneGenerator2.h"

#include "krel_file.h"

#include <limits>

namespace Ringtone {

namespace {
using FileReader = krel::filesystem2::file::deserializer_<krel::filesystem2::file::file_handle>;
}

Generated::Generated(const krel::filesystem2::path& file, std::int32_t fileDurationMs, std::int32_t trailingSilenceMs)
    : Base("generated"), _fileDurationMs(fileDurationMs), _trailingSilenceMs(trailingSilenceMs), _path(file) {
    try {
        if (!file.is_valid())
            return;
        krel::filesystem2::file::file_handle handle = Rurezizer::Filesystem::posix::openRegularFile(file.to_string());
        if (handle)
            _stream = krel::make_shared<FileReader>(std::move(handle));
    } catch (const krel::exception&) {
        _stream = {};
    }
}

std::unique_ptr<ToneGenerator::Base> Generated::createGenerator(std::int32_t sampleRate) {
    auto periodic = std::make_unique<ToneGenerator::Periodic>(static_cast<float>(sampleRate), rampLength);
    periodic->addSegment(std::make_unique<ToneGenerator::Silence>(), leadingSilenceMs);
    if (_stream) {
        // Loops, so that a segment longer than the file stays filled.
        auto file = std::make_unique<ToneGenerator::WAVFileToneGenerator2>(sampleRate, _stream, true);
        float durationMs = static_cast<float>(_fileDurationMs);
        // Without a given duration the file's own length counts: 96000 samples at 48000 Hz give
        // 2000 ms. The length must be read before file is moved into periodic.
        if (_fileDurationMs < 1) {
            // Whole milliseconds of the file at the output rate.
            const std::int64_t length = file->playbackLength();
            durationMs = sampleRate > 0 ? static_cast<float>(length * 1000 / sampleRate) : 0.0f;
        }
        periodic->addSegment(std::move(file), durationMs);
    }
    if (_trailingSilenceMs >= 1)
        periodic->addSegment(std::make_unique<ToneGenerator::Silence>(), static_cast<float>(_trailingSilenceMs));
    return periodic;
}

std::unique_ptr<Ringtone::Base> Generated::clone() const {
    return std::unique_ptr<Ringtone::Base>(new Generated(*this));
}

} // namespace Ringtone
