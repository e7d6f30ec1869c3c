// Inert stand-ins, under their own interfaces, for the softphone GUI library's services that later
// parts of the program bring (the web IPC, the direct messaging sender, the home screen, the browser's
// logging, links and scripts, the application's telemetry, the triggers). Each answers
// for its interface and does nothing, so that the registrar's lists stay whole and a look-up finds a
// service; a real implementation replaces the stand-in in the registrar when it lands. The "_Empty"
// ones are inert in every edition of this build.
//
// Thread: the main thread.
#pragma once

#include "krel_service_locator.h"

namespace Rurezizer::IPC {
class IPCManagerRegistry : public virtual krel::service_base {};
class IPCDeferredSendService : public virtual krel::service_base {};
class IPCProvisioningRequestService : public virtual krel::service_base {};
class IPCManagerRegistryImpl final : public IPCManagerRegistry {};
class IPCDeferredSendServiceImpl final : public IPCDeferredSendService {};
class IPCProvisioningRequestServiceImpl_Empty final : public IPCProvisioningRequestService {};
} // namespace Rurezizer::IPC

namespace Rurezizer::Messaging {
class JaxterMessagingDirectSender : public virtual krel::service_base {};
class JaxterMessagingDirectSenderImpl_Empty final : public JaxterMessagingDirectSender {};
} // namespace Rurezizer::Messaging

namespace Rurezizer::Tracking {
class ApplicationTelemetryService : public virtual krel::service_base {};
class ApplicationTelemetryServiceImpl final : public ApplicationTelemetryService {};
} // namespace Rurezizer::Tracking

namespace Rurezizer::Browser {
class JavaScriptSnippetService : public virtual krel::service_base {};
class BrowserLoggingService : public virtual krel::service_base {};
class UrlBuilderService : public virtual krel::service_base {};
class JavaScriptSnippetServiceImpl final : public JavaScriptSnippetService {};
class BrowserLoggingServiceImpl final : public BrowserLoggingService {};
class UrlBuilderServiceImpl final : public UrlBuilderService {};
} // namespace Rurezizer::Browser

namespace Rurezizer::Functions {
class TriggerService : public virtual krel::service_base {};
class TriggerServiceImpl final : public TriggerService {};
} // namespace Rurezizer::Functions

namespace Rurezizer::Homescreen {
class HomescreenDefinitionService : public virtual krel::service_base {};
class HomescreenKeystore : public virtual krel::service_base {};
class HomescreenService : public virtual krel::service_base {};
class HomescreenDefinitionServiceMock final : public HomescreenDefinitionService {};
class HomescreenKeystoreImpl final : public HomescreenKeystore {};
class HomescreenServiceImpl final : public HomescreenService {};
} // namespace Rurezizer::Homescreen

namespace Rurezizer {

// The stand-ins of the registrar's first list, in its order: IPC registry, deferred send, provisioning
// requests, direct sender, telemetry, scripts (before the GUI events); triggers (after the function
// store); the home screen's definition, key store and service (before the deletion).
void registerInertServicesBeforeGuiEvents(krel::service_collection& bundle);
void registerInertServicesAfterStore(krel::service_collection& bundle);
void registerInertHomescreenServices(krel::service_collection& bundle);
// The second list's: the browser's logging and links (the key-press listener follows them).
void registerInertBrowserAndKeyServices(krel::service_collection& bundle);

} // namespace Rurezizer
