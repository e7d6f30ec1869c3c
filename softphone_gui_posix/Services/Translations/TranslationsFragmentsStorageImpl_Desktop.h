// The desktop program's fragments: the SDK's baseline file, then the program's own texts
// (softphone-strings.json in the bundle's "translations" folder).
#pragma once

#include "shared/Translations/Impl/TranslationsFragmentsStorageImpl.h"

namespace Rurezizer::Translations {

class TranslationsFragmentsStorageImpl_Desktop final : public TranslationsFragmentsStorageImpl {
public:
    static constexpr char desktopFileName[] = "softphone-strings.json";

    // Under TranslationsFragmentsStorage, ahead of the SDK's own storage.
    static void registerService(krel::service_collection& bundle);

    krel::belts::belt<krel::array<FragmentData>> getBaselineFragmentsOnBelt() override;
};

} // namespace Rurezizer::Translations
