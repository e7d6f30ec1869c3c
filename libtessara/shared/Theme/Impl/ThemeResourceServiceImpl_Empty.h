// The stand-by theme resources: no file, no value, no package for any id, so the theme service
// serves nothing and extracts no package. Registered by the SDK module in the ContextFree stage; a
// module above may register a real one first.
#pragma once

#include "shared/Theme/ThemeResourceService.h"

namespace Rurezizer::Theme {

class ThemeResourceServiceImpl_Empty final : public ThemeResourceService {
public:
    static void registerService(krel::service_collection& bundle);

    OptionalFile getImageFile(krel::array_const_ref<char>) override { return {}; }
    krel::optional<std::int32_t> getNumericValue(krel::array_const_ref<char>) override { return {}; }
    OptionalFile getAudioFile(krel::array_const_ref<char>) override { return {}; }
    OptionalFile getFontFile(krel::array_const_ref<char>) override { return {}; }
    OptionalFile getAlternateAudioFile(krel::array_const_ref<char>) override { return {}; }
    OptionalFile getVakFile(krel::array_const_ref<char>, krel::array_const_ref<char>) override { return {}; }
};

} // namespace Rurezizer::Theme
