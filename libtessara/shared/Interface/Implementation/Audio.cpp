#include "shared/Interface/Implementation/Audio.h"

namespace Rurezizer {

Instance::Audio::~Audio() = default;

Implementation::Audio::Audio(Implementation& facade) : _facade(facade) {}

Implementation::Audio::~Audio() = default;

} // namespace Rurezizer
