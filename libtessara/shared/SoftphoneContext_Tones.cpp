#include "shared/SoftphoneContext.h"

#include "shared/Tones/TonesFactory.h"

namespace Rurezizer {

void Context::createTonesFactory() {
    if (!_tonesFactory)
        _tonesFactory = Owned<Tones::Factory>(new Tones::Factory(), [](Tones::Factory* f) { delete f; });
}

} // namespace Rurezizer
