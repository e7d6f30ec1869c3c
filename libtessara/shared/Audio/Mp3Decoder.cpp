#include "shared/Audio/Mp3Decoder.h"

namespace Rurezizer {

struct mp3_decoder {
    int placeholder;
};

mp3_decoder* mp3_decoder_create() noexcept {
    return static_cast<mp3_decoder*>(std::calloc(1, sizeof(mp3_decoder)));
}

std::int32_t mp3_decoder_decode(mp3_decoder*, const unsigned char*, std::int32_t, std::int16_t*,
                                mp3_frame_info*) noexcept {
    return 0;
}

} // namespace Rurezizer
