// The SDK's fragments: libtessara-strings.json from the bundled assets, no overlays. A layer that
// ships its own files derives from this class and appends them behind its parent's baseline
// (loadFragment for each, in a fixed order).
#pragma once

#include "krel_shared_ptr.h"
#include "shared/BundledAssets/BundledAssetsService.h"
#include "shared/Translations/TranslationsFragmentsStorage.h"

namespace Rurezizer::Translations {

class TranslationsFragmentsStorageImpl : public TranslationsFragmentsStorage {
public:
    static constexpr char baselineFileName[] = "libtessara-strings.json";

    static void registerService(krel::service_collection& bundle);

    // Each call reads the file again; a file that cannot be loaded gives the empty array.
    krel::belts::belt<krel::array<FragmentData>> getBaselineFragmentsOnBelt() override;
    krel::belts::belt<krel::array<FragmentData>> getOverlayFragmentsOnBelt() override;
    krel::belts::belt<krel::array<FragmentData>> getAllFragmentsOnBelt() override;

    void acquire_dependencies(const krel::service_resolver* resolver) override;

protected:
    // Appends the bundled file's fragment; false, with the Error entry "Failed to load %{}", when the
    // file is missing or not one JSON object.
    bool loadFragment(krel::array<FragmentData>& out, krel::array_const_ref<char> name);

private:
    krel::weak_ptr<BundledAssets::BundledAssetsService> _assets;
};

} // namespace Rurezizer::Translations
