// The desktop program's fragments: the GUI library's baseline (the SDK's file, then the GUI
// library's), then the program's own texts (softphone-strings.json in the bundle's "translations"
// folder).
#pragma once

#include "gui/shared/Translations/Impl/TranslationsFragmentsStorageImpl_Gui.h"

namespace Rurezizer::Translations {

class TranslationsFragmentsStorageImpl_Desktop final : public TranslationsFragmentsStorageImpl_Gui {
public:
    static constexpr char desktopFileName[] = "softphone-strings.json";

    // Under TranslationsFragmentsStorage, ahead of the SDK's own storage.
    static void registerService(krel::service_collection& bundle);

    krel::belts::belt<krel::array<FragmentData>> getBaselineFragmentsOnBelt() override;
};

} // namespace Rurezizer::Translations
