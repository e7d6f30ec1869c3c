#include "shared/Interface/Implementation/Video.h"

namespace Rurezizer {

Instance::Video::~Video() = default;

Implementation::Video::Video(Implementation& facade) : _facade(facade) { (void)_facade; }

Implementation::Video::~Video() = default;

krel::string Implementation::Video::getVideoSourceName() { return {}; }

Instance::Video::SourceInfo Implementation::Video::getVideoSourceInfo() { return {}; }

bool Implementation::Video::selectVideoSource(const krel::string& source) {
    (void)source;
    return false;
}

} // namespace Rurezizer
