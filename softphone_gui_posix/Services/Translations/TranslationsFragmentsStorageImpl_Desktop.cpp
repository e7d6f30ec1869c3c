/*
 * Adds the program's own texts to the GUI library's baseline fragments. Each array the parent's
 * belt delivers is const, so it is copied and the desktop file is loaded into the copy.
 */
#include "Services/Translations/TranslationsFragmentsStorageImpl_Desktop.h"

namespace Rurezizer::Translations {

void TranslationsFragmentsStorageImpl_Desktop::registerService(krel::service_collection& bundle) {
    bundle.register_service(krel::service_definition::make<TranslationsFragmentsStorageImpl_Desktop,
                                                           TranslationsFragmentsStorage>([] {
        return krel::shared_ptr<krel::service_base>(
            krel::make_shared<TranslationsFragmentsStorageImpl_Desktop>());
    }));
}

krel::belts::belt<krel::array<FragmentData>>
TranslationsFragmentsStorageImpl_Desktop::getBaselineFragmentsOnBelt() {
    // The mapping uses this object whenever it runs, so the storage must still exist then.
    return TranslationsFragmentsStorageImpl_Gui::getBaselineFragmentsOnBelt().map(
        [this](const krel::array<FragmentData>& parent) {
            krel::array<FragmentData> all = parent;
            loadFragment(all, desktopFileName);
            return all;
        });
}

} // namespace Rurezizer::Translations
