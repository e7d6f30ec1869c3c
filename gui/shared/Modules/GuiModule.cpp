#include "gui/shared/Modules/GuiModule.h"

#include "gui/shared/AgeVerification/AgeVerificationServiceImpl.h"
#include "gui/shared/Forms/Impl/FormsFactoryRegistryServiceMock.h"
#include "gui/shared/Forms/Impl/FormsServiceImpl.h"
#include "gui/shared/PreferenceKeys/DefaultKeySetRegistration.h"
#include "gui/shared/PreferenceKeys/GuiSharedKeys.h"
#include "gui/shared/Translations/Impl/TranslationsFragmentsStorageImpl_Gui.h"
#include "shared/Modules/LibTessaraModule.h"

namespace Rurezizer {

// The GUI library's other ContextFree services join around the key set as they are built: one
// before it, three after it. The shared age verification follows the key set; an edition that
// differs registers its own in a module above. Forms come with the stand-by factory registry: this
// edition builds no form page, but the pipeline serves any overlay it is given.
void GuiModuleServiceRegistrar::registerContextFreeServices(krel::service_collection& bundle) {
    PreferenceKeys::registerDefaultKeySet<PreferenceKeys::GuiSharedKeys>(bundle);
    AgeVerification::AgeVerificationServiceImpl::registerService(bundle);
    Forms::FormsFactoryRegistryServiceMock::registerService(bundle);
    Forms::FormsServiceImpl::registerService(bundle);
    Translations::TranslationsFragmentsStorageImpl_Gui::registerService(bundle);
}

krel::array_const_ref<char> GuiModule::name() const {
    return "gui";
}

krel::auto_ptr<Modules::ServiceRegistrar> GuiModule::createServiceRegistrar() const {
    return krel::auto_ptr<Modules::ServiceRegistrar>(new GuiModuleServiceRegistrar());
}

void registerGuiModule(Modules::HierarchicalModuleRegistry& registry) {
    registry.registerModule<GuiModule>(krel::array<krel::type_id_t>{krel::type_id_of<LibTessaraModule>()});
}

} // namespace Rurezizer
