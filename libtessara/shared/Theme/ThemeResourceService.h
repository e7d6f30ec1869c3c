// Theme resources that a platform or an edition supplies as files: images, sounds, fonts, a 32-bit
// value per id, and the theme package file that holds a key. The theme service is its client; this
// system registers only the stand-by service, which has none (Impl/ThemeResourceServiceImpl_Empty.h).
//
// Thread: any, for the stand-by service.
#pragma once

#include "krel_array.h"
#include "krel_filesystem_path.h"
#include "krel_mime.h"
#include "krel_optional.h"
#include "krel_service_locator.h"

#include <cstdint>

namespace Rurezizer::Theme {

struct ThemeResourceFile {
    krel::filesystem2::path path;
    krel::mime::content_type contentType;
};

class ThemeResourceService : public virtual krel::service_base {
public:
    using OptionalFile = krel::optional<ThemeResourceFile>;

    virtual OptionalFile getImageFile(krel::array_const_ref<char> id) = 0;
    virtual krel::optional<std::int32_t> getNumericValue(krel::array_const_ref<char> id) = 0;
    virtual OptionalFile getAudioFile(krel::array_const_ref<char> id) = 0;
    virtual OptionalFile getFontFile(krel::array_const_ref<char> id) = 0;
    // A sound of the second kind for the id.
    virtual OptionalFile getAlternateAudioFile(krel::array_const_ref<char> id) = 0;
    // The theme package file (its path) that holds the key.
    virtual OptionalFile getVakFile(krel::array_const_ref<char> vakName, krel::array_const_ref<char> key) = 0;
};

} // namespace Rurezizer::Theme
