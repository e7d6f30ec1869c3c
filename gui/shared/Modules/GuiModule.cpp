#include "gui/shared/Modules/GuiModule.h"

#include "gui/shared/AgeVerification/AgeVerificationServiceImpl.h"
#include "gui/shared/ContentModeration/Impl/ContentModerationServiceImpl.h"
#include "gui/shared/Forms/Impl/FormsFactoryRegistryServiceMock.h"
#include "gui/shared/Forms/Impl/FormsServiceImpl.h"
#include "gui/shared/PreferenceKeys/DefaultKeySetRegistration.h"
#include "gui/shared/PreferenceKeys/GuiSharedKeys.h"
#include "gui/shared/Provisioning/Impl/Morvik1ProvisioningServiceImpl.h"
#include "gui/shared/Translations/Impl/TranslationsFragmentsStorageImpl_Gui.h"
#include "shared/Modules/LibTessaraModule.h"

namespace Rurezizer {

// The GUI library's ContextFree services in their order: the age verification, the GUI shared key set
// (its key-set service, then its factory), the stand-by forms factory registry with the forms service
// (this edition builds no form page, but the pipeline serves any overlay it is given), and the
// translation fragments.
void GuiModuleServiceRegistrar::registerContextFreeServices(krel::service_collection& bundle) {
    AgeVerification::AgeVerificationServiceImpl::registerService(bundle);
    PreferenceKeys::registerDefaultKeySet<PreferenceKeys::GuiSharedKeys>(bundle);
    Forms::FormsFactoryRegistryServiceMock::registerService(bundle);
    Forms::FormsServiceImpl::registerService(bundle);
    Translations::TranslationsFragmentsStorageImpl_Gui::registerService(bundle);
}

// The services that go with an SDK context: the provisioning bundle type, then the local blocking of
// users.
void GuiModuleServiceRegistrar::registerContextBoundServices(krel::service_collection& bundle) {
    Provisioning::Morvik1ProvisioningServiceImpl::registerService(bundle);
    ContentModerationServiceImpl::registerService(bundle);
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
