// The media engine's codec tables as an account's codec order texts see them: a codec is named by its
// identifier (the default payload number for audio), and an order text lists identifiers separated by
// ",". The tables are sorted by identifier, byte by byte with the shorter text first on a common
// prefix, so that a look-up is a binary search.
//
// The process's tables are those of the media stack's built-in speech codecs; there are no video
// codecs on this platform, so an account's video order always yields an empty list here. A caller
// that owns another engine builds a CodecOrder over its own tables.
//
// Thread: the tables are immutable once made and shared by copies; any thread.
#pragma once

#include <string_view>

#include "Rtp_Settings.h"
#include "krel_array.h"
#include "krel_optional.h"
#include "krel_shared_ptr.h"
#include "krel_string.h"

namespace Registrator {

// One supported codec: the identifier the order texts use and the media stack's record.
struct CodecDescriptor {
    krel::string identifier;
    krel::shared_ptr<const Rtp::Bridge::ICommonCodecInfo> codec;
};

struct CodecTables {
    krel::array<CodecDescriptor> audio;
    krel::array<CodecDescriptor> video;

    // Sorts both tables by identifier (the order the look-ups rely on).
    void sort();
};

class CodecOrder {
public:
    // Over the process's tables.
    CodecOrder();
    explicit CodecOrder(krel::shared_ptr<const CodecTables> tables);

    const krel::array<CodecDescriptor>& supportedAudioCodecs() const noexcept { return _tables->audio; }
    const krel::array<CodecDescriptor>& supportedVideoCodecs() const noexcept { return _tables->video; }
    krel::optional<CodecDescriptor> findAudioCodec(std::string_view identifier) const;
    krel::optional<CodecDescriptor> findVideoCodec(std::string_view identifier) const;

    // The codecs an order text names, in its order: unknown entries are skipped, an entry written twice
    // is taken twice. An empty audio order means every supported audio codec in the table's order; an
    // empty video order means no video codec.
    krel::array<CodecDescriptor> audioCodecs(std::string_view order) const;
    krel::array<CodecDescriptor> videoCodecs(std::string_view order) const;

    // The same as the media settings' codec lists.
    static Rtp::Settings::CodecList codecList(const krel::array<CodecDescriptor>& descriptors);

    // The tables of the media stack's built-in audio codecs, made once.
    static const krel::shared_ptr<const CodecTables>& builtInTables();

private:
    krel::shared_ptr<const CodecTables> _tables;
};

} // namespace Registrator
