#include "gui.softphone/shared/Modules/GuiSoftphoneModule.h"

#include "gui.softphone/shared/Call/Impl/CallControlFeaturesServiceImpl.h"
#include "gui.softphone/shared/Call/Impl/CallControlServiceImpl.h"
#include "gui.softphone/shared/Call/Impl/CallTelemetryServiceImpl.h"
#include "gui.softphone/shared/Conditions/Impl/ConditionEngineImpl.h"
#include "gui.softphone/shared/EventHistory/Impl/DeletionServiceImpl.h"
#include "gui.softphone/shared/Functions/Impl/CallButtonServiceImpl.h"
#include "gui.softphone/shared/Functions/Impl/FunctionsServiceImpl.h"
#include "gui.softphone/shared/Functions/Impl/StoreServiceImpl.h"
#include "gui.softphone/shared/GuiEvents/Impl/GuiEventsServiceImpl.h"
#include "gui.softphone/shared/HID/Impl/KeyPressListenerServiceImpl_Empty.h"
#include "gui.softphone/shared/Modules/InertServices.h"
#include "gui.softphone/shared/PreferenceKeys/SoftphoneGuiSharedKeys.h"
#include "gui.softphone/shared/RTC/Impl/RTCConferenceServiceImpl.h"
#include "gui.softphone/shared/Scopes/Impl/ScopesServiceImpl.h"
#include "gui/shared/Modules/GuiModule.h"
#include "gui/shared/PreferenceKeys/DefaultKeySetRegistration.h"

namespace Rurezizer {

// The key set comes first (the function store and the deletion read it); then the library's services
// in the order of its lists, the inert stand-ins of later parts among them; each stand-in gives way to
// the real service in its place when that lands. The function store reads the packaged functions
// input when the stage starts.
void GuiSoftphoneModuleServiceRegistrar::registerContextFreeServices(krel::service_collection& bundle) {
    PreferenceKeys::registerDefaultKeySet<PreferenceKeys::SoftphoneGuiSharedKeys>(bundle);
    registerInertServicesBeforeGuiEvents(bundle);
    GuiEventsServiceImpl::registerService(bundle);
    Functions::StoreServiceImpl::registerService(bundle);
    registerInertServicesAfterStore(bundle);
    registerInertHomescreenServices(bundle);
    EventHistory::DeletionServiceImpl::registerService(bundle);
    registerInertBrowserAndKeyServices(bundle);
    HID::KeyPressListenerServiceImpl_Empty::registerService(bundle);
    // Over the account service, the SDK's preference keys and the remote account services, which
    // live as long as this stage.
    Call::CallControlFeaturesServiceImpl::registerService(bundle);
    // Needs nothing when the stage starts: it looks its services up at each evaluation.
    Conditions::ConditionEngineImpl::registerService(bundle);
}

void GuiSoftphoneModuleServiceRegistrar::registerContextBoundServices(krel::service_collection& bundle) {
    RTC::RTCConferenceServiceImpl::registerService(bundle);
    Call::CallControlServiceImpl::registerService(bundle);
    Call::TelemetryServiceImpl::registerService(bundle);
    // The scopes over the call repository, the functions over the call control, and the provisioned
    // buttons of the screens over both.
    Scopes::ScopesServiceImpl::registerService(bundle);
    Functions::FunctionsServiceImpl::registerService(bundle);
    Functions::UI::CallButtonServiceImpl::registerService(bundle);
}

krel::array_const_ref<char> GuiSoftphoneModule::name() const {
    return "gui-softphone";
}

krel::auto_ptr<Modules::ServiceRegistrar> GuiSoftphoneModule::createServiceRegistrar() const {
    return krel::auto_ptr<Modules::ServiceRegistrar>(new GuiSoftphoneModuleServiceRegistrar());
}

void registerGuiSoftphoneModule(Modules::HierarchicalModuleRegistry& registry) {
    registry.registerModule<GuiSoftphoneModule>(krel::array<krel::type_id_t>{krel::type_id_of<GuiModule>()});
}

} // namespace Rurezizer
