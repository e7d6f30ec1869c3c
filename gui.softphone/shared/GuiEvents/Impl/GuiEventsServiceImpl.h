// GuiEventsService over the SDK's context callbacks, application interface, translations, certificate
// verifier and application lifecycle (weak references, each locked for one step; a step whose service
// is gone does nothing), and the call repository of the context that is initialised (the repository
// belongs to the context's stage, which starts after this service's).
//
// Certificate prompts: one per host and certificate fingerprint ("host::fingerprint") while the
// application is in the foreground (lifecycle Inactive or Active, or after will-enter-foreground or
// did-become-active). A failure of a key already asked about shows nothing: the prompt is open, or
// the user chose abort, which is remembered until the application next goes to the background.
// "Trust" adds the exception through the verifier (which keeps verifying every other host) and forgets
// the key; going to the background forgets every key and closes the open prompts. A failure in the
// background is dropped. The host is handed to the alert as a text argument of a plain-text message.
//
// Remote-control listeners are set on the call repository from the SDK context's initialisation to
// its destruction; each request gives one non-persistent notification.
//
// Thread: the main thread; no lock.
#pragma once

#include "gui.softphone/shared/GuiEvents/GuiEventsService.h"

#include "krel_array_map.h"
#include "krel_handle.h"
#include "krel_shared_ptr.h"
#include "krel_string.h"
#include "shared/Context/ContextCallbacksService.h"

namespace Application {
class Lifecycle;
}
namespace Call {
class Repository;
}
namespace Rurezizer::AppInterfaces {
class AppInterfaceService;
}
namespace Rurezizer::Net {
class CertificateVerifierService;
}
namespace Rurezizer::Translations {
class TranslationsService;
class GenericTranslationException;
} // namespace Rurezizer::Translations

namespace Rurezizer {

class GuiEventsServiceImpl final : public GuiEventsService, public krel::enable_handle2_disposer {
public:
    static void registerService(krel::service_collection& bundle);

    GuiEventsServiceImpl() = default;
    ~GuiEventsServiceImpl() override;

    // krel::service_base
    void acquire_dependencies(const krel::service_resolver* resolver) override;
    void services_started() override;

    // The keys of the prompts asked since the application last went to the background, in byte
    // order; for tests and logs.
    krel::array<krel::string> pendingCertificatePromptKeys() const;
    bool promptsAllowed() const noexcept { return _promptsAllowed; }

private:
    void onContextInitialized(const krel::service_resolver* services);
    void onContextDestroyed();
    void notifyUser(krel::array_const_ref<char> title, krel::array_const_ref<char> message);
    void reportTranslationErrorCount();
    void onTranslationError(const Translations::GenericTranslationException& error);
    void onCertificateVerificationFailed(krel::array_const_ref<char> host, krel::array_const_ref<char> certificateId);
    void addException(const krel::string& key, const krel::string& host, const krel::string& certificateId);
    void abort(const krel::string& key);
    void onApplicationBackground();

    krel::weak_ptr<ContextCallbacksService> _contextCallbacks;
    krel::weak_ptr<AppInterfaces::AppInterfaceService> _appInterface;
    krel::weak_ptr<Translations::TranslationsService> _translations;
    krel::weak_ptr<::Call::Repository> _calls;
    krel::weak_ptr<Net::CertificateVerifierService> _verifier;
    krel::weak_ptr<::Application::Lifecycle> _lifecycle;

    bool _promptsAllowed = false;
    bool _remoteControlListening = false;
    // An empty handle stands for a prompt the user aborted.
    krel::array_map<krel::string, krel::handle2> _pendingCertificatePrompts;
    // The prompt actions hold a weak reference to this, so an answer after destruction does nothing.
    krel::shared_ptr<GuiEventsServiceImpl*> _self;

    ContextCallbacksService::ServicesHandle _contextInitialized;
    ContextCallbacksService::Handle _contextDestroyed;
};

} // namespace Rurezizer
