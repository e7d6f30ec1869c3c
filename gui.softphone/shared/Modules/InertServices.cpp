/*
 * Registers the header's empty service classes, each under its own interface. One helper template
 * makes the definitions, and the public functions call it in groups so that the registrar can
 * place real services between them; within a group, the order of the calls is the order in which
 * the definitions are added.
 */
#include "gui.softphone/shared/Modules/InertServices.h"

#include "krel_shared_ptr.h"

namespace Rurezizer {

namespace {

// Impl must be default-constructible for make_shared and must derive from krel::service_base for
// the pointer conversion, which each class here does through its interface.
template <class Impl, class Interface> void inert(krel::service_collection& bundle) {
    bundle.register_service(krel::service_definition::make<Impl, Interface>(
        [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<Impl>()); }));
}

} // namespace

void registerInertServicesBeforeGuiEvents(krel::service_collection& bundle) {
    inert<IPC::IPCManagerRegistryImpl, IPC::IPCManagerRegistry>(bundle);
    inert<IPC::IPCDeferredSendServiceImpl, IPC::IPCDeferredSendService>(bundle);
    inert<IPC::IPCProvisioningRequestServiceImpl_Empty, IPC::IPCProvisioningRequestService>(bundle);
    inert<Messaging::JaxterMessagingDirectSenderImpl_Empty, Messaging::JaxterMessagingDirectSender>(bundle);
    inert<Tracking::ApplicationTelemetryServiceImpl, Tracking::ApplicationTelemetryService>(bundle);
    inert<Browser::JavaScriptSnippetServiceImpl, Browser::JavaScriptSnippetService>(bundle);
}

void registerInertServicesAfterStore(krel::service_collection& bundle) {
    inert<Functions::TriggerServiceImpl, Functions::TriggerService>(bundle);
}

void registerInertHomescreenServices(krel::service_collection& bundle) {
    inert<Homescreen::HomescreenDefinitionServiceMock, Homescreen::HomescreenDefinitionService>(bundle);
    inert<Homescreen::HomescreenKeystoreImpl, Homescreen::HomescreenKeystore>(bundle);
    inert<Homescreen::HomescreenServiceImpl, Homescreen::HomescreenService>(bundle);
}

void registerInertBrowserAndKeyServices(krel::service_collection& bundle) {
    inert<Browser::BrowserLoggingServiceImpl, Browser::BrowserLoggingService>(bundle);
    inert<Browser::UrlBuilderServiceImpl, Browser::UrlBuilderService>(bundle);
}

} // namespace Rurezizer
