// CodecTypeDetector: whether an audio file is a RIFF/WAVE file coded in ADPCM, which the QML media
// player cannot play. detectAdpcmCodec reads the file in 64 KiB blocks and looks, within its first
// 1 MiB, for the "fmt " chunk of a RIFF/WAVE file: format tag 2 is MS ADPCM (false), 17 IMA ADPCM
// (true). Nothing (an empty optional) for any other file, a file that cannot be read, or a chunk
// that lies past the first 1 MiB or runs off the file's end.
//
// Thread: any.
#pragma once

#include "krel_optional.h"

#include <QByteArray>
#include <QString>

namespace CodecTypeDetector {

// True for IMA ADPCM, false for MS ADPCM.
krel::optional<bool> detectAdpcmCodec(const QString& path);

// The same over a file's first bytes (at most 1 MiB of them are looked at).
krel::optional<bool> detectAdpcmCodecIn(const QByteArray& head);

} // namespace CodecTypeDetector
