// The translation fragments the translations are merged from: the baseline files shipped with the
// application (the SDK's libtessara-strings.json, then each layer's own files) and, in editions that
// have them, fragments that arrive later. Arrays keep their load order, on which merging and the
// input digest depend.
//
// Thread: the main thread.
#pragma once

#include "krel_array.h"
#include "krel_belts.h"
#include "krel_service_locator.h"
#include "shared/Translations/FragmentData.h"

namespace Rurezizer::Translations {

class TranslationsFragmentsStorage : public virtual krel::service_base {
public:
    virtual krel::belts::belt<krel::array<FragmentData>> getBaselineFragmentsOnBelt() = 0;
    virtual krel::belts::belt<krel::array<FragmentData>> getOverlayFragmentsOnBelt() = 0;
    // The latest baseline array followed by the latest overlay array, anew for every value of either.
    virtual krel::belts::belt<krel::array<FragmentData>> getAllFragmentsOnBelt() = 0;
};

} // namespace Rurezizer::Translations
