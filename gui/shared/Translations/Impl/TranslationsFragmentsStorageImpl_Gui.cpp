#include "gui/shared/Translations/Impl/TranslationsFragmentsStorageImpl_Gui.h"

namespace Rurezizer::Translations {

void TranslationsFragmentsStorageImpl_Gui::registerService(krel::service_collection& bundle) {
    bundle.register_service(
        krel::service_definition::make<TranslationsFragmentsStorageImpl_Gui, TranslationsFragmentsStorage>([] {
            return krel::shared_ptr<krel::service_base>(krel::make_shared<TranslationsFragmentsStorageImpl_Gui>());
        }));
}

krel::belts::belt<krel::array<FragmentData>> TranslationsFragmentsStorageImpl_Gui::getBaselineFragmentsOnBelt() {
    return TranslationsFragmentsStorageImpl::getBaselineFragmentsOnBelt().map(
        [this](const krel::array<FragmentData>& parent) {
            krel::array<FragmentData> all = parent;
            (void)loadFragment(all, guiFileName);
            (void)loadFragment(all, settingsFileName);
            return all;
        });
}

} // namespace Rurezizer::Translations
