#include "shared/Interface/Implementation/Video.h"

namespace Rurezizer {

Instance::Video::~Video() = default;

Implementation::Video::Video(Implementation& facade) : _facade(facade) {}

Implementation::Video::~Video() = default;

} // namespace Rurezizer
