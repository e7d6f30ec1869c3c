#include "Utils/CodecTypeDetector.h"

#include <QByteArray>
#include <QFile>

#include <cstdint>

namespace CodecTypeDetector {

namespace {

constexpr qint64 blockBytes = 64 * 1024;
constexpr qint64 scanBytes = 1024 * 1024;

std::uint32_t le32(const QByteArray& bytes, qint64 at) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.constData() + at);
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

} // namespace

krel::optional<bool> detectAdpcmCodec(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QByteArray head;
    while (head.size() < scanBytes) {
        const QByteArray block = file.read(qMin(blockBytes, scanBytes - head.size()));
        if (block.isEmpty())
            break;
        head += block;
    }
    return detectAdpcmCodecIn(head);
}

krel::optional<bool> detectAdpcmCodecIn(const QByteArray& bytes) {
    const QByteArray head = bytes.left(scanBytes);
    if (head.size() < 12 || !head.startsWith("RIFF") || head.mid(8, 4) != "WAVE")
        return {};
    // Chunks follow the 12-byte header, each an id, a 32-bit little-endian size and its (even-padded) body.
    qint64 at = 12;
    while (at + 8 <= head.size()) {
        const QByteArray id = head.mid(at, 4);
        const qint64 size = le32(head, at + 4);
        if (id == "fmt ") {
            if (size < 2 || at + 8 + 2 > head.size())
                return {};
            const auto* p = reinterpret_cast<const unsigned char*>(head.constData() + at + 8);
            const unsigned tag = unsigned(p[0]) | unsigned(p[1]) << 8;
            if (tag == 2)
                return false;
            if (tag == 17)
                return true;
            return {};
        }
        at += 8 + size + (size & 1);
    }
    return {};
}

} // namespace CodecTypeDetector
