/*
 * Plays a sound file as a tone generator by detecting its type and stacking filters that each read
 * the one below. buildChain checks the format, picks a source and at most one decoder, then piles
 * up sample stages: bytes to samples, stereo to mono, speed, reverse and, if the rates differ, a
 * converter. Playback, position and seek calls go to the top stage, which pulls what it needs from
 * below. An empty _stages is the shared sign of failure, tested before the chain is used.
 * setSampleRate may swap the top stage, so it has to run between reads.
 */
#include "shared/ToneGenerator/WAVFileToneGenerator2.h"

#include "shared/Audio/AudioFileSources.h"
#include "shared/Audio/DecodingStages.h"
#include "shared/Audio/OggOpusFileSource.h"
#include "shared/Audio/SampleStages.h"
#include "shared/Filesystem/FileTypeDetector.h"
#include "shared/Filesystem/Posix/RegularFile_Posix.h"
#include "shared/Logs/SdkLogScope.h"

#include "krel_file.h"
#include "krel_incident.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

namespace ToneGenerator {

namespace {

using FileReader = krel::filesystem2::file::deserializer_<krel::filesystem2::file::file_handle>;
using FileType = Rurezizer::Filesystem::FileType;

bool acceptedRate(std::uint32_t rate) noexcept {
    switch (rate) {
    case 8000:
    case 16000:
    case 22050:
    case 32000:
    case 44100:
    case 48000:
        return true;
    default:
        return false;
    }
}

// The range test comes first because converting a negative, huge or NaN double to an integer is
// undefined in C++. The round trip then refuses fractions: 44100.5 becomes 44100, which no longer
// equals the rate.
bool acceptedRate(double rate) noexcept {
    return rate >= 0 && rate <= 48000 && rate == static_cast<double>(static_cast<std::uint32_t>(rate)) &&
           acceptedRate(static_cast<std::uint32_t>(rate));
}

void logError(const char* text, const krel::filesystem2::path* file) {
    if (auto s = Rurezizer::sdkLogScope.log_error(KREL_LOCATION)) {
        s.message(krel::string_ref(text));
        if (file)
            s.add_field("path", file->to_string());
    }
}

// The size of a seekable stream, its position left where it was; -1 when it cannot be told.
std::int64_t streamSize(krel::deserializer& stream) {
    try {
        krel::seekable* seekable = stream.as_seekable();
        if (!seekable)
            return -1;
        // Moving by zero yields the current position, which is put back after the jump to the end
        // because other users may be reading the same stream.
        const std::int64_t here = seekable->seek_by(0);
        const std::int64_t end = seekable->seek_from_end(0);
        seekable->seek_to(here);
        return end;
    } catch (const krel::exception&) {
        return -1;
    }
}

// The type of the data behind the reader; nothing when it cannot be told (the failure is logged).
krel::optional<FileType> detectType(krel::deserializer& reader) {
    try {
        return Rurezizer::Filesystem::FileTypeDetector::detect(reader);
    } catch (const std::exception& e) {
        if (auto s = Rurezizer::sdkLogScope.log_error(KREL_LOCATION)) {
            s.message("Detecting deserializer");
            s.add_field("What", krel::string_ref(e.what()));
        }
        return {};
    }
}

bool isType(const krel::optional<FileType>& type, const FileType& wanted) {
    return type && *type == wanted;
}

bool isType(const FileType& type, const FileType& wanted) {
    return type == wanted;
}

krel::filesystem2::file::file_handle openForReading(const krel::filesystem2::path& file) {
    if (!file.is_valid())
        return {};
    return Rurezizer::Filesystem::posix::openRegularFile(file.to_string());
}

// Two-channel IMA4 comes out of its decoder a packet per channel in turn (64 left samples, then 64
// right ones), while the stereo-to-mono stage sums neighbouring samples as interleaved pairs: without
// this stage the file would play at twice its pitch with the channels' blocks alternating. It turns
// each pair of packets into 64 interleaved frames; seeks land on a pair's start so the channels stay
// in step.
class PacketPairInterleaver final : public Player::SampleFilter {
public:
    static constexpr std::int32_t packetSamples = Player::IMA4ToLinear::packetSamples;
    static constexpr std::int32_t groupSamples = 2 * packetSamples;

    explicit PacketPairInterleaver(Player::SampleFilter* inner) noexcept : _inner(inner) {}

    // Serves counts that ignore group borders by keeping the rest of a group for the next call.
    // Asked twice for 100 samples, it hands out 100 of the first 128, then the 28 left and 72 of a
    // new group.
    std::int32_t read(std::int16_t* buffer, std::int32_t count) override {
        if (count <= 0)
            return 0;
        std::int32_t done = 0;
        while (done < count) {
            if (_next == _filled && !refill())
                break;
            const std::int32_t n = std::min(count - done, _filled - _next);
            std::copy_n(_group + _next, n, buffer + done);
            _next += n;
            done += n;
        }
        return done;
    }
    // Rounds down to a group's start: 200 becomes 200 - 72 = 128. The buffered samples belong to
    // the old place, so they are dropped before the inner filter moves.
    std::int32_t seek(std::int32_t position) override {
        const std::int32_t aligned = position < 0 ? 0 : position - position % groupSamples;
        _next = _filled = 0;
        return _inner->seek(aligned);
    }
    // The inner filter is ahead by the samples still buffered here: after 100 of the first 128
    // have been read, it stands at 128 and 28 are waiting, which gives 100.
    std::int32_t position() override { return _inner->position() - (_filled - _next); }
    std::int32_t length() override { return _inner->length(); }
    std::int64_t duration() override { return _inner->duration(); }

private:
    bool refill() {
        std::int16_t packets[groupSamples];
        std::int32_t got = 0;
        while (got < groupSamples) {
            const std::int32_t n = _inner->read(packets + got, groupSamples - got);
            if (n <= 0)
                break;
            got += n;
        }
        _next = 0;
        if (got < groupSamples) {
            // An incomplete pair at the end: the left packet alone cannot be paired.
            _filled = 0;
            return false;
        }
        // Frame 1, for example, takes packets[1] for the left and packets[65] for the right, and
        // they land in _group[2] and _group[3].
        for (std::int32_t i = 0; i < packetSamples; ++i) {
            _group[2 * i] = packets[i];
            _group[2 * i + 1] = packets[packetSamples + i];
        }
        _filled = groupSamples;
        return true;
    }

    Player::SampleFilter* _inner;
    std::int16_t _group[groupSamples] = {};
    std::int32_t _next = 0;
    std::int32_t _filled = 0;
};

} // namespace

// Takes out the common twos first and puts them back at the end, working in between on odd numbers
// with subtraction and shifts. For 48000 and 44100, shift is 2 and u drops from 12000 to 375; the
// loop brings u down to 75 as v reaches 0, and 75 << 2 gives 300.
std::uint32_t binaryGcd(std::int64_t a, std::int64_t b) noexcept {
    std::uint64_t u = static_cast<std::uint64_t>(a < 0 ? -a : a);
    std::uint64_t v = static_cast<std::uint64_t>(b < 0 ? -b : b);
    // Zero has to leave here, since the loops below that strip twos would never end on it.
    if (u == 0)
        return static_cast<std::uint32_t>(v);
    if (v == 0)
        return static_cast<std::uint32_t>(u);
    int shift = 0;
    while (((u | v) & 1) == 0) {
        u >>= 1;
        v >>= 1;
        ++shift;
    }
    while ((u & 1) == 0)
        u >>= 1;
    // u is odd at the top of each round. Once v is odd too, their difference is even, so the next
    // round has at least one two to strip, and v shrinks until the numbers meet.
    do {
        while ((v & 1) == 0)
            v >>= 1;
        if (u > v)
            std::swap(u, v);
        v -= u;
    } while (v != 0);
    return static_cast<std::uint32_t>(u << shift);
}

// openFile reports nothing back; hasChain() tells whether it worked. On success buildChain has
// already set the rate, so only the failed case sets it here.
WAVFileToneGenerator2::WAVFileToneGenerator2(std::int32_t sampleRate, const krel::filesystem2::path& file, bool loop) {
    // −1 first, so that the rate set once the chain stands always counts as a change.
    setSampleRate(-1.0f);
    openFile(sampleRate, file, loop);
    // A silent generator still runs at its user's rate (a fade counts its steps by it).
    if (!hasChain())
        Base::setSampleRate(static_cast<float>(sampleRate));
}

WAVFileToneGenerator2::WAVFileToneGenerator2(std::int32_t sampleRate, krel::shared_ptr<krel::deserializer> stream, bool loop) {
    setSampleRate(-1.0f);
    openStream(sampleRate, std::move(stream), loop);
    if (!hasChain())
        Base::setSampleRate(static_cast<float>(sampleRate));
}

// A failure to open, size or recognise the file returns before buildChain and so leaves the
// generator without a chain.
void WAVFileToneGenerator2::openFile(std::int32_t sampleRate, const krel::filesystem2::path& file, bool loop) {
    krel::filesystem2::file::file_handle handle;
    try {
        handle = openForReading(file);
    } catch (const krel::exception&) {
    }
    if (!handle) {
        if (auto s = Rurezizer::sdkLogScope.log_info(KREL_LOCATION))
            s.message("WAVFileToneGenerator2: failed to open file: %{}\n", file.to_string());
        return;
    }
    std::int64_t size = -1;
    try {
        // The size has to be read here, because the handle moves into the reader below.
        size = krel::filesystem2::file::size(handle);
    } catch (const krel::exception&) {
    }
    if (size < 0) {
        logError("Failed to get file size", &file);
        return;
    }
    auto reader = krel::auto_ptr<krel::deserializer>(new krel::deserializer2::model<FileReader>(std::in_place, std::move(handle)));
    const auto type = detectType(*reader);
    if (!type) {
        logError("Failed to detect file type", nullptr);
        return;
    }
    buildChain(*type, krel::deserializer2(std::move(reader)), size, sampleRate, loop);
}

void WAVFileToneGenerator2::openStream(std::int32_t sampleRate, krel::shared_ptr<krel::deserializer> stream, bool loop) {
    if (!stream)
        return;
    krel::deserializer2 reader(stream);
    const auto type = detectType(*reader.get());
    if (!type) {
        logError("Failed to detect file type", nullptr);
        return;
    }
    const std::int64_t size = streamSize(*stream);
    if (size < 0)
        return;
    buildChain(*type, std::move(reader), size, sampleRate, loop);
}

// Elements are popped one by one because the standard does not fix the order in which a vector
// destroys its own.
WAVFileToneGenerator2::~WAVFileToneGenerator2() {
    // Top first, the source last: each stage reads the one below until it goes.
    while (!_stages.empty())
        _stages.pop_back();
    while (!_decoders.empty())
        _decoders.pop_back();
    _source.reset();
}

// Builds the source and decoder in locals and fills the members only once the format is accepted,
// so each early return leaves _stages empty. Moving a unique_ptr does not move the object it owns,
// which keeps the raw pointers between the filters valid.
void WAVFileToneGenerator2::buildChain(const Rurezizer::Filesystem::FileType& type, krel::deserializer2 reader,
                                       std::int64_t size, std::int32_t sampleRate, bool loop) {
    std::unique_ptr<Player::DataFilter> source;
    std::vector<std::unique_ptr<Player::DataFilter>> decoders;
    std::int32_t channels = 0;
    std::int32_t rate = 0;
    bool interleavePackets = false;
    if (isType(type, FileType::Wav)) {
        auto wav = std::make_unique<Player::WAVFileSource>(std::move(reader), size, loop);
        const Player::WAVFormat& f = wav->format();
        // 16-bit PCM (tag 1) already has the bytes the adapter wants and gets no decoder; only
        // u-law (tag 7) does.
        const bool pcm = f.formatTag == 1 && f.bitsPerSample == 16;
        const bool ulaw = f.formatTag == 7 && f.bitsPerSample == 8;
        if (!wav->isValid() || !acceptedRate(f.sampleRate) || (f.channels != 1 && f.channels != 2) || !(pcm || ulaw))
            return;
        if (ulaw)
            decoders.push_back(std::make_unique<Player::ULawToLinear>(wav.get()));
        channels = f.channels;
        rate = static_cast<std::int32_t>(f.sampleRate);
        source = std::move(wav);
    } else if (isType(type, FileType::Caf)) {
        auto caf = std::make_unique<Player::CAFFileSource>(std::move(reader), size, loop);
        const Player::CAFDescription& d = caf->description();
        using D = Player::CAFDescription;
        const bool ima4 = d.formatId == D::fourCC("ima4");
        const bool lpcm = d.formatId == D::fourCC("lpcm") && d.bitsPerChannel == 16;
        const bool ulaw = d.formatId == D::fourCC("ulaw") && d.bitsPerChannel == 8;
        if (!caf->isValid() || !acceptedRate(d.sampleRate) || (d.channelsPerFrame != 1 && d.channelsPerFrame != 2) ||
            !(ima4 || lpcm || ulaw))
            return;
        if (ima4)
            decoders.push_back(std::make_unique<Player::IMA4ToLinear>(caf.get()));
        else if (ulaw)
            decoders.push_back(std::make_unique<Player::ULawToLinear>(caf.get()));
        // Matters for two channels only: mono packets follow each other in playing order.
        interleavePackets = ima4;
        channels = static_cast<std::int32_t>(d.channelsPerFrame);
        rate = static_cast<std::int32_t>(d.sampleRate);
        source = std::move(caf);
    } else if (isType(type, FileType::Ogg)) {
        auto ogg = std::make_unique<Player::OggOpusFileSource>(std::move(reader), size, loop);
        if (!ogg->isValid())
            return;
        channels = ogg->channels();
        rate = Player::OggOpusFileSource::decodeRate;
        source = std::move(ogg);
    } else if (isType(type, FileType::Mp3)) {
        std::unique_ptr<Player::Mp3FileSource> mp3;
        try {
            mp3 = std::make_unique<Player::Mp3FileSource>(std::move(reader), size, loop);
        } catch (const std::exception&) {
            logError("Invalid mp3 file", nullptr);
            logError("Unsupported audio file", nullptr);
            return;
        }
        if (!mp3->isValid() || mp3->sampleRate() <= 0 || (mp3->channels() != 1 && mp3->channels() != 2))
            return;
        decoders.push_back(std::make_unique<Player::Mp3ToLinear>(mp3.get()));
        channels = mp3->channels();
        rate = mp3->sampleRate();
        source = std::move(mp3);
    } else {
        logError("Unsupported audio file", nullptr);
        return;
    }

    Player::DataFilter* bytes = decoders.empty() ? source.get() : decoders.back().get();
    _stages.push_back(std::make_unique<Player::SampleFilterAdapter>(bytes));
    if (channels == 2 && interleavePackets)
        _stages.push_back(std::make_unique<PacketPairInterleaver>(_stages.back().get()));
    if (channels == 2)
        _stages.push_back(std::make_unique<Player::Stereo2Mono>(_stages.back().get()));
    // _speed and _reverse only watch stages that _stages owns. They are set together, both below
    // any converter, so replacing the converter leaves them valid.
    auto speed = std::make_unique<Player::Speed>(_stages.back().get());
    _speed = speed.get();
    _stages.push_back(std::move(speed));
    auto reverse = std::make_unique<Player::Reverse>(_stages.back().get());
    _reverse = reverse.get();
    _stages.push_back(std::move(reverse));
    // setSampleRate compares against this value, so it must be set before the call below.
    _fileSampleRate = rate;
    _decoders = std::move(decoders);
    _source = std::move(source);
    setSampleRate(static_cast<float>(sampleRate));
}

// Keeps at most one converter, always on top of the chain: the old one goes, then a new one is
// added if the whole-number output rate differs from the file's. An unchanged rate returns at once
// and keeps the running converter.
void WAVFileToneGenerator2::setSampleRate(float rate) {
    if (rate == _sampleRate)
        return;
    Base::setSampleRate(rate);
    if (_converter) {
        _stages.pop_back();
        _converter = nullptr;
        _converterFactors = {0, 0};
    }
    // A rate beyond the 32-bit range (or NaN) cannot name a converter; the file plays at its own rate.
    if (!(rate > 0.0f && rate < 2147483520.0f) || _stages.empty())
        return;
    // The fraction is cut off, so a rate of 0.5 becomes 0 and is turned away by the test below.
    const auto output = static_cast<std::int32_t>(rate);
    if (output == _fileSampleRate || output <= 0)
        return;
    // Reduces the rates to the smallest whole factors: 48000 Hz out from a 44100 Hz file gives g =
    // 300, outFactor = 160 and inFactor = 147.
    const std::uint32_t g = binaryGcd(output, _fileSampleRate);
    const auto outFactor = static_cast<std::int32_t>(static_cast<std::uint32_t>(output) / g);
    const auto inFactor = static_cast<std::int32_t>(static_cast<std::uint32_t>(_fileSampleRate) / g);
    // The output factor goes in the upper 32 bits and the input factor in the lower, so 160 and
    // 147 become (160 << 32) | 147. The cast to 64 bits comes before the shift, which would be
    // undefined on a 32-bit value.
    const std::uint64_t ratio = (static_cast<std::uint64_t>(static_cast<std::uint32_t>(outFactor)) << 32) |
                                static_cast<std::uint32_t>(inFactor);
    try {
        auto converter = std::make_unique<Player::SampleRateConverter>(_stages.back().get(), ratio);
        _converter = converter.get();
        _converterFactors = {outFactor, inFactor};
        _stages.push_back(std::move(converter));
    } catch (const krel::exception&) {
        // A ratio the converter cannot run (a prime factor above 7): the file plays at its own rate
        // rather than not at all.
        if (auto s = Rurezizer::sdkLogScope.log_error(KREL_LOCATION)) {
            s.message("WAVFileToneGenerator2: no converter for this rate");
            s.add_field("Output Rate", output);
            s.add_field("File Rate", _fileSampleRate);
        }
    }
}

// Reads straight from the last stage, without the envelope generate applies. 0 stands for no
// chain, the end of the file and a silent sample alike.
std::int16_t WAVFileToneGenerator2::nextSample() {
    if (_stages.empty())
        return 0;
    std::int16_t sample = 0;
    return _stages.back()->read(&sample, 1) == 1 ? sample : std::int16_t{0};
}

// Returns how many samples came from the file, not how many were written: if 480 are asked for and
// 300 are left, the last 180 are zeros and the result is 300.
std::int32_t WAVFileToneGenerator2::generate(std::int16_t* samples, std::int32_t count) {
    if (_stages.empty() || count <= 0)
        return 0;
    Player::SampleFilter& last = *_stages.back();
    std::int32_t got = 0;
    // Stages may deliver a block in pieces (a looping source stops at the payload's end before it
    // wraps): read on until the block is full or a read yields nothing.
    while (got < count) {
        const std::int32_t n = last.read(samples + got, count - got);
        if (n <= 0)
            break;
        // Keeps got within the block even if a stage reports more than it was asked for, since
        // std::fill below relies on it.
        got += std::min(n, count - got);
    }
    std::fill(samples + got, samples + count, std::int16_t{0});
    applyEnvelope(samples, count);
    return got;
}

std::int32_t WAVFileToneGenerator2::mixInto(std::int16_t* samples, std::int32_t count) {
    if (count <= 0)
        return 0;
    return mixInChunks(samples, count, [this](std::int16_t* chunk, std::int32_t n, std::int16_t* out) {
        const std::int32_t got = generate(chunk, n);
        for (std::int32_t i = 0; i < got; ++i)
            out[i] = wrapAdd(out[i], chunk[i]);
        return got;
    });
}

// Asks the last stage, so the unit follows the chain: output samples with a converter on top, file
// samples without one.
std::int32_t WAVFileToneGenerator2::playbackPosition() {
    return _stages.empty() ? 0 : _stages.back()->position();
}

std::int32_t WAVFileToneGenerator2::playbackLength() {
    return _stages.empty() ? 0 : _stages.back()->length();
}

void WAVFileToneGenerator2::seekPlayback(std::int32_t position) {
    if (!_stages.empty())
        _stages.back()->seek(position);
}

std::int64_t WAVFileToneGenerator2::fileDuration() {
    return _stages.empty() ? 0 : _stages.back()->duration();
}

// Splits v into a direction for Reverse and a size for Speed: -40 plays backwards at factor 32,
// the maximum. Widening to 64 bits comes first because the magnitude of the lowest 32-bit value
// does not fit in 32 bits.
void WAVFileToneGenerator2::setSpeed(std::int32_t v) {
    if (!_speed || !_reverse)
        return;
    _reverse->setReversed(v < 0);
    const std::int64_t magnitude = std::llabs(static_cast<std::int64_t>(v));
    _speed->setFactor(static_cast<std::int32_t>(std::min<std::int64_t>(magnitude, Player::Speed::maxFactor)));
}

// Puts the sign back, so after setSpeed(-40) it returns -32.
std::int32_t WAVFileToneGenerator2::speed() const {
    if (!_speed || !_reverse)
        return 0;
    return _reverse->reversed() ? -_speed->factor() : _speed->factor();
}

// The pointers still belong to the generator, and the converter's goes stale once setSampleRate
// replaces it.
std::vector<const Player::SampleFilter*> WAVFileToneGenerator2::stages() const {
    std::vector<const Player::SampleFilter*> out;
    for (const auto& stage : _stages)
        out.push_back(stage.get());
    return out;
}

// Opens the file and builds its source for a look, without stages or decoders. The source is a
// local that holds the file, so the file is let go on return.
bool WAVFileToneGenerator2::isFileSupported(const krel::filesystem2::path& file) {
    krel::filesystem2::file::file_handle handle;
    try {
        handle = openForReading(file);
    } catch (const krel::exception&) {
    }
    if (!handle) {
        logError("File doesn't exist", &file);
        return false;
    }
    std::int64_t size = -1;
    try {
        size = krel::filesystem2::file::size(handle);
    } catch (const krel::exception&) {
    }
    if (size < 0) {
        logError("Failed to get file size", &file);
        return false;
    }
    auto reader = krel::auto_ptr<krel::deserializer>(new krel::deserializer2::model<FileReader>(std::in_place, std::move(handle)));
    const auto type = detectType(*reader);
    if (!type) {
        logError("Failed to detect file type", nullptr);
        return false;
    }
    krel::deserializer2 stream(std::move(reader));
    if (isType(type, FileType::Wav)) {
        Player::WAVFileSource wav(std::move(stream), size, false);
        if (!wav.isValid()) {
            logError("WAV file is invalid or corrupt", &file);
            return false;
        }
        if (!acceptedRate(wav.format().sampleRate) || (wav.format().channels != 1 && wav.format().channels != 2)) {
            logError("Unsupported WAV file format", &file);
            return false;
        }
        return true;
    }
    if (isType(type, FileType::Caf)) {
        Player::CAFFileSource caf(std::move(stream), size, false);
        if (!caf.isValid()) {
            logError("CAF file is invalid or corrupted", &file);
            return false;
        }
        const Player::CAFDescription& d = caf.description();
        if (!acceptedRate(d.sampleRate) || (d.channelsPerFrame != 1 && d.channelsPerFrame != 2)) {
            logError("Unsupported CAF file format", &file);
            return false;
        }
        return true;
    }
    if (isType(type, FileType::Ogg)) {
        Player::OggOpusFileSource ogg(std::move(stream), size, false);
        if (!ogg.isValid()) {
            logError("OPUS file is invalid or corrupted", &file);
            return false;
        }
        return true;
    }
    if (isType(type, FileType::Mp3)) {
        std::unique_ptr<Player::Mp3FileSource> mp3;
        try {
            mp3 = std::make_unique<Player::Mp3FileSource>(std::move(stream), size, false);
        } catch (const std::exception&) {
            logError("Invalid mp3 file", &file);
            return false;
        }
        if (!mp3->isValid()) {
            logError("MP3 file invalid or corrupted", &file);
            return false;
        }
        return true;
    }
    // Reached when a type was detected but is none of the four above.
    logError("Unsupported audio file", &file);
    return false;
}

} // namespace ToneGenerator
