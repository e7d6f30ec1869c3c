// The GUI library's fragments: the SDK's baseline, then the library's own built-in files
// "gui-strings.json" and "settings-strings.json", in that order; the overlays stay the SDK's. A file
// that cannot be loaded costs only its own fragment (an Error entry "Failed to load %{}"), and the
// files are read again for every new baseline the SDK's storage produces.
//
// Registration: the GUI module's ContextFree stage, under TranslationsFragmentsStorage; a layer
// above that ships its own files derives from this class and registers first.
#pragma once

#include "shared/Translations/Impl/TranslationsFragmentsStorageImpl.h"

namespace Rurezizer::Translations {

class TranslationsFragmentsStorageImpl_Gui : public TranslationsFragmentsStorageImpl {
public:
    static constexpr char guiFileName[] = "gui-strings.json";
    static constexpr char settingsFileName[] = "settings-strings.json";

    static void registerService(krel::service_collection& bundle);

    krel::belts::belt<krel::array<FragmentData>> getBaselineFragmentsOnBelt() override;
};

} // namespace Rurezizer::Translations
