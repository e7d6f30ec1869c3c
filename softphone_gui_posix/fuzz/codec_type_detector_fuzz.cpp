// libFuzzer target: the ADPCM probe of downloaded voicemail files. Properties:
//  - the probe of the bytes and the probe of a file holding them agree (the file is read in blocks);
//  - both agree with a chunk walk written apart, over a QDataStream in little-endian order;
//  - a probe that answers names one of the two ADPCM format tags found in a "fmt " chunk.
// Seeds: the WAV headers of the call-log entry tests (softphone_gui_posix/tests).
#include "Utils/CodecTypeDetector.h"

#include "fuzz_support.h"

#include <QDataStream>
#include <QTemporaryFile>

#include <cstdint>

namespace {

krel::optional<bool> reference(const QByteArray& bytes) {
    const QByteArray head = bytes.left(1024 * 1024);
    QDataStream in(head);
    in.setByteOrder(QDataStream::LittleEndian);
    char riff[4], wave[4];
    quint32 riffSize = 0;
    if (in.readRawData(riff, 4) != 4 || QByteArray(riff, 4) != "RIFF")
        return {};
    in >> riffSize;
    if (in.readRawData(wave, 4) != 4 || QByteArray(wave, 4) != "WAVE")
        return {};
    for (;;) {
        char id[4];
        quint32 size = 0;
        if (in.readRawData(id, 4) != 4)
            return {};
        in >> size;
        if (in.status() != QDataStream::Ok)
            return {};
        if (QByteArray(id, 4) == "fmt ") {
            quint16 tag = 0;
            if (size < 2)
                return {};
            in >> tag;
            if (in.status() != QDataStream::Ok)
                return {};
            if (tag == 2)
                return false;
            if (tag == 17)
                return true;
            return {};
        }
        const qint64 skip = qint64(size) + (size & 1);
        if (in.skipRawData(int(qMin<qint64>(skip, head.size() + 1))) != skip)
            return {};
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > fuzz::max_input)
        return 0;
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const krel::optional<bool> fromBytes = CodecTypeDetector::detectAdpcmCodecIn(bytes);
    QTemporaryFile file;
    FUZZ_CHECK(file.open());
    FUZZ_CHECK(file.write(bytes) == bytes.size());
    FUZZ_CHECK(file.flush());
    const krel::optional<bool> fromFile = CodecTypeDetector::detectAdpcmCodec(file.fileName());
    FUZZ_CHECK(fromFile.has_value() == fromBytes.has_value());
    FUZZ_CHECK(!fromBytes || *fromFile == *fromBytes);
    const krel::optional<bool> expected = reference(bytes);
    FUZZ_CHECK(expected.has_value() == fromBytes.has_value());
    FUZZ_CHECK(!expected || *expected == *fromBytes);
    FUZZ_CHECK(!fromBytes || bytes.contains("fmt "));
    return 0;
}
