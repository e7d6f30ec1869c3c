#include "shared/Ogg/OggFileWriter.h"

#include "krel_incident.h"

#include <array>
#include <cstring>
#include <limits>

namespace Rurezizer {

namespace {

constexpr std::array<std::uint32_t, 256> makeCrcTable() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t r = i << 24;
        for (int bit = 0; bit < 8; ++bit)
            r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
        table[i] = r;
    }
    return table;
}

constexpr std::array<std::uint32_t, 256> crcTable = makeCrcTable();

void putLe(unsigned char* out, std::uint64_t value, int bytes) noexcept {
    for (int i = 0; i < bytes; ++i)
        out[i] = static_cast<unsigned char>(value >> (8 * i));
}

std::uint64_t getLe(const unsigned char* in, int bytes) noexcept {
    std::uint64_t value = 0;
    for (int i = bytes - 1; i >= 0; --i)
        value = (value << 8) | in[i];
    return value;
}

// A source may hand out fewer bytes than asked before its end; only 0 ends the stream.
bool readFully(krel::deserializer& source, unsigned char* out, std::int32_t size) {
    std::int32_t done = 0;
    while (done < size) {
        const std::int32_t n = source.read(krel::array_ref<unsigned char>(out + done, size - done));
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

bool writeAll(krel::serializer& sink, const unsigned char* bytes, std::size_t size) {
    if (size == 0)
        return true;
    const auto n = static_cast<std::int32_t>(size);
    return sink.write(krel::array_const_ref<unsigned char>(bytes, n)) == n;
}

} // namespace

OggPage::OggPage() {
    reset(0);
}

void OggPage::reset(std::uint32_t sequence) {
    std::memset(_header, 0, sizeof _header);
    std::memcpy(_header, "OggS", 4);
    putLe(_header + 18, sequence, 4);
    _segments.clear();
    _body.clear();
}

std::int32_t OggPage::addPacket(krel::array_const_ref<unsigned char> bytes) {
    const std::size_t length = static_cast<std::size_t>(bytes.size());
    const std::size_t lacing = length / 255 + 1;
    if (_segments.size() + lacing > static_cast<std::size_t>(maxSegments))
        return 0;
    _segments.insert(_segments.end(), lacing - 1, 255);
    _segments.push_back(static_cast<unsigned char>(length % 255));
    _body.insert(_body.end(), bytes.data(), bytes.data() + length);
    _header[26] = static_cast<unsigned char>(_segments.size());
    return 1;
}

std::uint32_t OggPage::crc(krel::array_const_ref<unsigned char> bytes, std::uint32_t crc) noexcept {
    for (std::int32_t i = 0; i < bytes.size(); ++i)
        crc = (crc << 8) ^ crcTable[((crc >> 24) ^ bytes.data()[i]) & 0xFF];
    return crc;
}

void OggPage::updateChecksum() {
    putLe(_header + 22, 0, 4);
    std::uint32_t sum = crc(header());
    sum = crc(segments(), sum);
    sum = crc(body(), sum);
    putLe(_header + 22, sum, 4);
}

bool OggPage::write(krel::serializer& sink) {
    updateChecksum();
    // Each piece is tried even after a short one, so the file holds as much of the page as the sink took.
    bool whole = writeAll(sink, _header, sizeof _header);
    whole = writeAll(sink, _segments.data(), _segments.size()) && whole;
    whole = writeAll(sink, _body.data(), _body.size()) && whole;
    return whole;
}

bool OggPage::read(krel::deserializer& source) {
    const auto fail = [this] {
        reset(0);
        return false;
    };
    if (!readFully(source, _header, headerSize) || std::memcmp(_header, "OggS", 4) != 0)
        return fail();
    _segments.resize(_header[26]);
    if (!readFully(source, _segments.data(), static_cast<std::int32_t>(_segments.size())))
        return fail();
    std::size_t bodyLength = 0;
    for (unsigned char lacing : _segments)
        bodyLength += lacing;
    _body.resize(bodyLength);
    if (!readFully(source, _body.data(), static_cast<std::int32_t>(bodyLength)))
        return fail();
    const std::uint32_t stored = checksum();
    updateChecksum();
    if (checksum() != stored)
        return fail();
    return true;
}

std::uint64_t OggPage::granulePosition() const noexcept {
    return getLe(_header + 6, 8);
}

void OggPage::setGranulePosition(std::uint64_t granule) noexcept {
    putLe(_header + 6, granule, 8);
}

std::uint32_t OggPage::serialNumber() const noexcept {
    return static_cast<std::uint32_t>(getLe(_header + 14, 4));
}

void OggPage::setSerialNumber(std::uint32_t serial) noexcept {
    putLe(_header + 14, serial, 4);
}

std::uint32_t OggPage::sequenceNumber() const noexcept {
    return static_cast<std::uint32_t>(getLe(_header + 18, 4));
}

std::uint32_t OggPage::checksum() const noexcept {
    return static_cast<std::uint32_t>(getLe(_header + 22, 4));
}

krel::array_const_ref<unsigned char> OggPage::segments() const noexcept {
    return {_segments.data(), static_cast<std::int32_t>(_segments.size())};
}

krel::array_const_ref<unsigned char> OggPage::body() const noexcept {
    return {_body.data(), static_cast<std::int32_t>(_body.size())};
}

std::vector<krel::array_const_ref<unsigned char>> OggPage::packets() const {
    std::vector<krel::array_const_ref<unsigned char>> result;
    std::size_t start = 0;
    std::size_t end = 0;
    for (std::size_t i = 0; i < _segments.size(); ++i) {
        end += _segments[i];
        if (_segments[i] < 255 || i + 1 == _segments.size()) {
            result.emplace_back(_body.data() + start, static_cast<std::int32_t>(end - start));
            start = end;
        }
    }
    return result;
}

std::vector<unsigned char> makeOpusHead(std::int32_t channels, std::int32_t samplingRate, std::uint16_t preSkip) {
    std::vector<unsigned char> head(19, 0);
    std::memcpy(head.data(), "OpusHead", 8);
    head[8] = 1;
    head[9] = static_cast<unsigned char>(channels);
    putLe(head.data() + 10, preSkip, 2);
    putLe(head.data() + 12, static_cast<std::uint32_t>(samplingRate), 4);
    return head;
}

std::vector<unsigned char> makeOpusTags() {
    static constexpr char vendor[] = "Tarvento";
    static constexpr char comment[] = "DESCRIPTION=Call Recording";
    std::vector<unsigned char> tags(8 + 4 + 8 + 4 + 4 + 26, 0);
    unsigned char* p = tags.data();
    std::memcpy(p, "OpusTags", 8);
    putLe(p + 8, 8, 4);
    std::memcpy(p + 12, vendor, 8);
    putLe(p + 20, 1, 4);
    putLe(p + 24, 26, 4);
    std::memcpy(p + 28, comment, 26);
    return tags;
}

bool parseOpusHead(krel::array_const_ref<unsigned char> packet) noexcept {
    return packet.size() >= 19 && std::memcmp(packet.data(), "OpusHead", 8) == 0;
}

std::int32_t opusPacketSamples(krel::array_const_ref<unsigned char> packet) noexcept {
    if (packet.size() < 1)
        return 0;
    const unsigned toc = packet.data()[0];
    const unsigned config = toc >> 3;
    std::int32_t frame;
    if (config < 12) // SILK-only: 10, 20, 40, 60 ms
        frame = (config & 3) == 3 ? 2880 : 480 << (config & 3);
    else if (config < 16) // hybrid: 10, 20 ms
        frame = 480 << (config & 1);
    else // CELT-only: 2.5, 5, 10, 20 ms
        frame = 120 << (config & 3);
    std::int32_t frames;
    switch (toc & 3) {
    case 0:
        frames = 1;
        break;
    case 1:
    case 2:
        frames = 2;
        break;
    default:
        if (packet.size() < 2)
            return 0;
        frames = packet.data()[1] & 0x3F;
        break;
    }
    const std::int32_t samples = frame * frames;
    // RFC 6716 section 3.2.5: a packet never spans more than 120 ms.
    return samples > 5760 ? 0 : samples;
}

OggFileWriter::OggFileWriter(krel::serializer& fileWriter, std::int32_t channels, std::int32_t samplingRate,
                             std::uint16_t preSkip)
    : _fileWriter(fileWriter), _samplingRate(samplingRate) {
    OggPage page;
    page.reset(0);
    page.setSerialNumber(serialNumber);
    page.setHeaderType(OggPage::beginningOfStream);
    const std::vector<unsigned char> head = makeOpusHead(channels, samplingRate, preSkip);
    (void)page.addPacket({head.data(), static_cast<std::int32_t>(head.size())});
    if (auto s = krel::incident::log_info(KREL_LOCATION))
        s.message("OggOpus: writing beginning header, channels=%{}, samplingRate=%{}\n", channels, samplingRate);
    writePage(page);

    page.reset(1);
    page.setSerialNumber(serialNumber);
    const std::vector<unsigned char> tags = makeOpusTags();
    (void)page.addPacket({tags.data(), static_cast<std::int32_t>(tags.size())});
    if (auto s = krel::incident::log_info(KREL_LOCATION))
        s.message("OggOpus: writing tags, channels=%{}, samplingRate=%{}\n", channels, samplingRate);
    writePage(page);

    _current.reset(2);
    _current.setSerialNumber(serialNumber);
}

bool OggFileWriter::writePage(OggPage& page) {
    try {
        if (!page.write(_fileWriter))
            _failed = true;
    } catch (...) {
        _failed = true;
        throw;
    }
    return !_failed;
}

std::int32_t OggFileWriter::addOpusChunk(std::uint64_t granule, krel::array_const_ref<unsigned char> packet) {
    if (_closed)
        return 0;
    const std::uint64_t pageDiff = granule - _pageGranule;
    if (auto s = krel::incident::log_info(KREL_LOCATION))
        s.message("OggOpus: adding opus chunk pageDiff=%{}, mSamplingRate=%{}\n", pageDiff, _samplingRate);
    if (_samplingRate >= 0 && pageDiff >= static_cast<std::uint64_t>(_samplingRate)) {
        _current.setGranulePosition(granule);
        writePage(_current);
        _pageGranule = granule;
        const std::uint32_t next = _current.sequenceNumber() + 1;
        _current.reset(next);
        _current.setSerialNumber(serialNumber);
    }
    const std::int32_t added = _current.addPacket(packet);
    if (added == 1) {
        _lastGranule = granule;
        _lastPacketSamples = opusPacketSamples(packet);
    }
    return added;
}

bool OggFileWriter::close() {
    if (_closed)
        return !_failed;
    _closed = true;
    std::uint64_t end = _lastGranule + static_cast<std::uint64_t>(_lastPacketSamples);
    if (end < _lastGranule)
        end = std::numeric_limits<std::uint64_t>::max();
    _current.setHeaderType(OggPage::endOfStream);
    _current.setGranulePosition(end);
    if (auto s = krel::incident::log_info(KREL_LOCATION))
        s.message("OggOpus: writing end header\n");
    writePage(_current);
    _current.reset(0);
    return !_failed;
}

} // namespace Rurezizer
