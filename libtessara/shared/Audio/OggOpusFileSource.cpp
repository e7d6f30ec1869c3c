/*
 * Plays an Ogg Opus file as interleaved 16-bit PCM, with positions and lengths counted in bytes of
 * that PCM. Construction walks the whole file once and keeps, for each audio page, where its body
 * starts, its granule position and its lacing values. A read then pulls data along one path: page
 * bodies are joined into a packet, the packet is decoded into a scratch buffer, and its samples
 * pass through a ring to the caller. The reader's offset, the page and segment indexes and the
 * ring describe one shared place in the stream, so reading, seeking and asking the position take
 * the same lock.
 */
#include "OggOpusFileSource.h"

#include "shared/Ogg/OggFileWriter.h"

#include "krel_exception.h"

#include <opus/opus.h>

#include <algorithm>
#include <climits>
#include <cstring>

namespace Player {

void OggOpusFileSource::DecoderDeleter::operator()(OpusDecoder* decoder) const noexcept {
    opus_decoder_destroy(decoder);
}

// Whatever fails here leaves _valid false, which makes read, seek and position return 0. A
// negative totalSize becomes 0, and since readerSeek refuses offsets beyond the total, the source
// then ends up invalid.
OggOpusFileSource::OggOpusFileSource(krel::deserializer2 reader, std::int64_t totalSize, bool loop)
    : _reader(std::move(reader)), _totalSize(totalSize < 0 ? 0 : totalSize), _loop(loop) {
    if (!_reader)
        return;
    _seekable = _reader.as_seekable();
    if (_seekable == nullptr)
        return;
    bool indexed = false;
    try {
        indexed = buildIndex();
    } catch (const krel::exception&) {
        indexed = false;
    }
    // An invalid source has no pages, so its length and duration are 0 like everything else about it.
    if (!indexed || !readerSeek(_pages.front().bodyOffset)) {
        _pages.clear();
        _totalSegments = 0;
        return;
    }
    int error = OPUS_OK;
    _decoder.reset(opus_decoder_create(decodeRate, _channels, &error));
    if (error != OPUS_OK || !_decoder) {
        _decoder.reset();
        _pages.clear();
        _totalSegments = 0;
        return;
    }
    // A decoded packet always fits whole: the ring holds the longest packet of every channel (and at
    // least the 8,192 samples that keep short reads cheap).
    _ring.assign(static_cast<std::size_t>(std::max(8192, maxPacketFrames * _channels)), 0);
    _scratch.assign(static_cast<std::size_t>(maxPacketFrames * _channels), 0);
    _preSkipRemaining = _preSkip;
    _valid = true;
}

OggOpusFileSource::~OggOpusFileSource() = default;

// Returns true only if at least one audio page was indexed. Exceptions from page.read are left to
// the constructor, which treats them as failure.
bool OggOpusFileSource::buildIndex() {
    if (!readerSeek(0))
        return false;
    Rurezizer::OggPage page;
    if (!page.read(*_reader.get()))
        return false;
    if ((page.headerType() & Rurezizer::OggPage::beginningOfStream) == 0 || page.granulePosition() != 0 ||
        page.segments().size() != 1)
        return false;
    const krel::array_const_ref<unsigned char> head(page.body().data(),
                                                    std::min(page.body().size(), std::int32_t(page.segments().data()[0])));
    if (!Rurezizer::parseOpusHead(head))
        return false;
    _channels = head.data()[9];
    // The pre-skip is little-endian: bytes 0x38 0x01 give 56 + 256 = 312 frames. These bytes are
    // read only once parseOpusHead has accepted the header.
    _preSkip = head.data()[10] | (head.data()[11] << 8);
    if (_channels != 1 && _channels != 2)
        return false;
    for (;;) {
        std::int64_t offset;
        try {
            // Moving by 0 gives the current offset, which is the start of the page about to be
            // read; bodyOffset is worked out from it.
            offset = _seekable->seek_by(0);
        } catch (const krel::exception&) {
            break;
        }
        if (!page.read(*_reader.get()))
            break;
        const std::uint64_t granule = page.granulePosition();
        // Pages with granule position 0, such as one holding only the comment header, carry no
        // audio to play and stay out of the index.
        if (granule == 0)
            continue;
        // All bits set means that no packet ends on the page. Such a file is refused, because
        // seeking and position need a real granule position for each indexed page.
        if (granule == UINT64_MAX)
            return false;
        OggPageEntry entry;
        entry.bodyOffset = offset + Rurezizer::OggPage::headerSize + page.segments().size();
        entry.granulePosition = static_cast<std::int64_t>(granule);
        entry.lacing.assign(page.segments().data(), page.segments().data() + page.segments().size());
        _totalSegments += page.segments().size();
        _pages.push_back(std::move(entry));
    }
    return !_pages.empty();
}

bool OggOpusFileSource::readerSeek(std::int64_t offset) {
    if (_seekable == nullptr || offset < 0 || offset > _totalSize)
        return false;
    try {
        return _seekable->seek_to(offset) == offset;
    } catch (const krel::exception&) {
        return false;
    }
}

// Repeats short reads until count bytes have arrived. An exception counts as the end of data, so
// callers detect both by a result below count.
std::int32_t OggOpusFileSource::readerRead(unsigned char* buffer, std::int32_t count) {
    std::int32_t got = 0;
    try {
        while (got < count) {
            const std::int32_t n = _reader.read({buffer + got, count - got});
            if (n <= 0)
                break;
            got += n;
        }
    } catch (const krel::exception&) {
    }
    return got;
}

// Gathers the next packet into _packet and moves the indexes past it. A lacing value below 255
// ends a packet: 255, 255, 90 is one of 600 bytes, and 255, 255, 0 one of 510. True may come with
// an empty packet, for one that was empty or too long; decodePacket turns that into 0 samples.
bool OggOpusFileSource::nextPacket() {
    const std::int32_t pageCount = static_cast<std::int32_t>(_pages.size());
    if (_pageIndex >= pageCount)
        return false;
    _packet.clear();
    _packetTooLong = false;
    // Every lacing value of the file once, plus one step per page: a looping file whose lacing never
    // ends a packet (all 255, or pages without segments) would otherwise be walked for ever.
    std::int64_t steps = _totalSegments + pageCount + 1;
    while (steps-- > 0) {
        const OggPageEntry& page = _pages[static_cast<std::size_t>(_pageIndex)];
        bool ended = false;
        if (_segmentIndex < static_cast<std::int32_t>(page.lacing.size())) {
            const std::int32_t v = page.lacing[static_cast<std::size_t>(_segmentIndex)];
            if (v > 0) {
                if (_packetTooLong || _packet.size() + static_cast<std::size_t>(v) > static_cast<std::size_t>(maxPacketBytes)) {
                    _packetTooLong = true;
                    _packet.clear();
                    // The bytes of an overlong packet must still be read, or the reader would no
                    // longer match _segmentIndex and the next packet would start in the wrong
                    // place.
                    unsigned char discard[255];
                    if (readerRead(discard, v) < v)
                        return false;
                } else {
                    const std::size_t at = _packet.size();
                    _packet.resize(at + static_cast<std::size_t>(v));
                    if (readerRead(_packet.data() + at, v) < v)
                        return false;
                }
            }
            ++_segmentIndex;
            ended = v < 255;
        }
        if (_segmentIndex >= static_cast<std::int32_t>(page.lacing.size())) {
            _segmentIndex = 0;
            ++_pageIndex;
            if (_pageIndex >= pageCount) {
                // At the end of a file that does not loop, a last packet without a closing lacing
                // value is still handed over if it has bytes. The page index then stays at
                // pageCount, so later calls return false at once.
                if (!_loop)
                    return ended || !_packet.empty();
                _pageIndex = 0;
            }
            // Bodies are not adjacent: page headers, and pages left out of the index, lie between
            // them.
            if (!readerSeek(_pages[static_cast<std::size_t>(_pageIndex)].bodyOffset))
                return false;
        }
        if (ended) {
            if (_packetTooLong)
                _packet.clear();
            return true;
        }
    }
    return false;
}

// Copies whole samples only, so a count of 5 gives at most 4 bytes. At most two passes are needed,
// the second when the data wraps round the end of the ring.
std::int32_t OggOpusFileSource::deliver(unsigned char* buffer, std::int32_t count) {
    const std::int32_t capacity = static_cast<std::int32_t>(_ring.size());
    std::int32_t samples = std::min(count / 2, _ringCount);
    std::int32_t delivered = 0;
    while (samples > 0) {
        const std::int32_t run = std::min(samples, capacity - _ringRead);
        std::memcpy(buffer + delivered, _ring.data() + _ringRead, static_cast<std::size_t>(run) * 2);
        delivered += run * 2;
        _ringRead = (_ringRead + run) % capacity;
        _ringCount -= run;
        samples -= run;
    }
    return delivered;
}

// Returns the samples added to the ring over all channels, or 0 when the packet is empty, refused
// by libopus or wholly pre-skip. Empty packets are kept from opus_decode, which would take them as
// lost and invent audio to cover the gap.
std::int32_t OggOpusFileSource::decodePacket() {
    if (_packet.empty() || _packet.size() > static_cast<std::size_t>(INT32_MAX))
        return 0;
    const int frames = opus_decode(_decoder.get(), _packet.data(), static_cast<opus_int32>(_packet.size()),
                                   _scratch.data(), maxPacketFrames, 0);
    if (frames <= 0)
        return 0;
    std::int32_t samples = frames * _channels;
    std::int32_t from = 0;
    // Pre-skip frames are dropped before they ever reach the ring.
    const std::int32_t skip = std::min(samples, _preSkipRemaining * _channels);
    from += skip;
    _preSkipRemaining -= skip / _channels;
    samples -= skip;
    const std::int32_t capacity = static_cast<std::int32_t>(_ring.size());
    // read decodes only after deliver has drained the ring, so a whole packet fits and this limit
    // cuts nothing.
    samples = std::min(samples, capacity - _ringCount);
    std::int32_t write = (_ringRead + _ringCount) % capacity;
    std::int32_t left = samples;
    while (left > 0) {
        const std::int32_t run = std::min(left, capacity - write);
        std::memcpy(_ring.data() + write, _scratch.data() + from, static_cast<std::size_t>(run) * 2);
        from += run;
        left -= run;
        write = (write + run) % capacity;
    }
    _ringCount += samples;
    return samples;
}

std::int32_t OggOpusFileSource::read(unsigned char* buffer, std::int32_t count) {
    if (count <= 0 || !_valid)
        return 0;
    std::lock_guard guard(_lock);
    std::int32_t delivered = deliver(buffer, count);
    // A whole pass over the file that yields nothing ends the read: a looping file of packets libopus
    // refuses would otherwise keep it here for ever.
    std::int64_t barren = 0;
    const std::int64_t barrenLimit = _totalSegments + 1;
    // Fewer than 2 bytes of room cannot take a sample, so an odd last byte is left unwritten.
    while (count - delivered >= 2 && barren <= barrenLimit && nextPacket()) {
        if (decodePacket() == 0) {
            ++barren;
            continue;
        }
        barren = 0;
        delivered += deliver(buffer + delivered, count - delivered);
    }
    return delivered;
}

// Goes to the start of the first page whose granule position reaches the target, and returns the
// position actually reached. With stereo pages ending at 48,000 and 96,000 frames, byte 240,000 is
// frame 60,000, so the second page is chosen and 192,000 returned. A target beyond the last page
// changes nothing.
std::int32_t OggOpusFileSource::seek(std::int32_t position) {
    if (!_valid)
        return 0;
    const std::int64_t frame = (std::int64_t(position < 0 ? 0 : position) / 2) / _channels;
    std::lock_guard guard(_lock);
    const auto it = std::find_if(_pages.begin(), _pages.end(),
                                 [frame](const OggPageEntry& e) { return e.granulePosition >= frame; });
    if (it != _pages.end() && readerSeek(it->bodyOffset)) {
        _pageIndex = static_cast<std::int32_t>(it - _pages.begin());
        _segmentIndex = 0;
        _packet.clear();
        _packetTooLong = false;
        // Samples decoded before the jump are dropped, and the pre-skip count starts again from
        // the new page.
        _ringRead = 0;
        _ringCount = 0;
        _preSkipRemaining = _preSkip;
    }
    return positionLocked();
}

// The caller must hold _lock. The place inside a page is estimated from the share of its segments
// already read: halfway through a page running from 48,000 to 96,000 frames gives 72,000, or
// 288,000 bytes in stereo. Samples still waiting in the ring count as passed.
std::int32_t OggOpusFileSource::positionLocked() const {
    const std::int32_t pageCount = static_cast<std::int32_t>(_pages.size());
    if (_pageIndex >= pageCount)
        return lengthBytes();
    const OggPageEntry& page = _pages[static_cast<std::size_t>(_pageIndex)];
    const std::int64_t g0 = _pageIndex == 0 ? 0 : _pages[static_cast<std::size_t>(_pageIndex - 1)].granulePosition;
    const std::int64_t g1 = page.granulePosition;
    const std::int64_t s = static_cast<std::int64_t>(page.lacing.size());
    const std::int64_t frames = s == 0 ? g0 : g0 + (g1 - g0) * _segmentIndex / s;
    const std::int64_t bytes = frames * _channels * 2;
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(bytes, 0, INT32_MAX));
}

std::int32_t OggOpusFileSource::position() {
    if (!_valid)
        return 0;
    std::lock_guard guard(_lock);
    return positionLocked();
}

std::int32_t OggOpusFileSource::length() {
    return lengthBytes();
}

// Takes no lock, since nothing here changes _pages after construction. The result stops at
// INT32_MAX, which stereo reaches after about 3.1 hours.
std::int32_t OggOpusFileSource::lengthBytes() const {
    if (_pages.empty())
        return 0;
    const std::int64_t frames = static_cast<std::int64_t>(static_cast<std::uint32_t>(_pages.back().granulePosition));
    return static_cast<std::int32_t>(std::min<std::int64_t>(frames * _channels * 2, INT32_MAX));
}

DurationResult OggOpusFileSource::duration() {
    if (_pages.empty())
        return {0, DurationResult::undetermined};
    // Opus granule positions count at 48 kHz, so dividing by 48 gives milliseconds: 96,000 becomes
    // 2,000.
    return {_pages.back().granulePosition / 48, DurationResult::known};
}

} // namespace Player
