#include "Rtp_Audio.h"
#include "shared/SoftphoneContext.h"

namespace Rurezizer {

// This context keeps no tone assets of its own and opens no audio files: a platform context that has
// them overrides these, and a call then holds without music.
krel::string Context::assetPath(krel::array_const_ref<char>) { return {}; }

std::unique_ptr<Rtp::Bridge::IIndependentAudioDataSource> Context::openAudioFile(krel::array_const_ref<char>,
                                                                                 std::int32_t, bool) {
    return nullptr;
}

} // namespace Rurezizer
