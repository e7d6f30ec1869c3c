#include "shared/SoftphoneContext.h"

#include "shared/ToneManager/ToneManager.h"
#include "shared/Tones/TonesFactory.h"

namespace Rurezizer {

void Context::createTonesFactory() {
    if (!_tonesFactory)
        _tonesFactory = Owned<Tones::Factory>(new Tones::Factory(), [](Tones::Factory* f) { delete f; });
}

bool Context::createToneManager() {
    if (!_toneManager)
        _toneManager = Owned<Tone::Manager>(new Tone::Manager(), [](Tone::Manager* m) { delete m; });
    return _toneManager->loadTones();
}

} // namespace Rurezizer
