#include "shared/Interface/Implementation/Playback.h"

namespace Rurezizer {

Instance::Playback::~Playback() = default;

Implementation::Playback::Playback() = default;

Implementation::Playback::~Playback() = default;

} // namespace Rurezizer
