/*
 * Turns events from the call repository, the translations and the certificate verifier into
 * notifications and prompts. Subscriptions are made once at start, except those on the call
 * repository, which follow the softphone context and are renewed with each new one. Their
 * callbacks reach the object through a weak token, so a late one finds nothing and returns.
 * Certificate prompts also depend on the application lifecycle: they open only while
 * _promptsAllowed is set, and going to the background withdraws them and forgets the user's
 * refusals.
 */
#include "gui.softphone/shared/GuiEvents/Impl/GuiEventsServiceImpl.h"

#include "krel_formatter.h"
#include "krel_incident.h"
#include "shared/AppInterfaces/AppInterfaceService.h"
#include "shared/Call/CallRepository.h"
#include "shared/Lifecycle/ApplicationLifecycle.h"
#include "shared/Net/CertificateVerifierService.h"
#include "shared/Translations/TranslationExceptions.h"
#include "shared/Translations/TranslationsService.h"

namespace Rurezizer {

namespace {

using Text = Translations::TranslationsService::Text;

Text textOf(krel::array_const_ref<char> text) {
    return Text(text);
}

krel::string stringOf(const Text& text) {
    return krel::string(text.view());
}

} // namespace

void GuiEventsServiceImpl::registerService(krel::service_collection& bundle) {
    bundle.register_service(krel::service_definition::make<GuiEventsServiceImpl, GuiEventsService>(
        [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<GuiEventsServiceImpl>()); }));
}

// The weak token already silences the callbacks; this call is for the registrations themselves,
// which are keyed by the address of this object.
GuiEventsServiceImpl::~GuiEventsServiceImpl() {
    // The repository keeps its keyed listeners past this object otherwise.
    onContextDestroyed();
}

// Nothing is caught here, so a service that cannot be found ends this method with the resolver's
// exception. What is kept is locked again at every use, and a service that has gone by then is
// skipped.
void GuiEventsServiceImpl::acquire_dependencies(const krel::service_resolver* resolver) {
    _contextCallbacks = resolver->resolve<ContextCallbacksService>();
    _appInterface = resolver->resolve<AppInterfaces::AppInterfaceService>();
    _translations = resolver->resolve<Translations::TranslationsService>();
    _verifier = resolver->resolve<Net::CertificateVerifierService>();
    _lifecycle = resolver->resolve<::Application::Lifecycle>();
}

void GuiEventsServiceImpl::services_started() {
    // The token is a shared cell holding the raw pointer. Locking it keeps the cell alive but not
    // the service, so callbacks and destruction have to stay on the same thread. It must exist
    // before the subscriptions below, each of which copies the weak pointer.
    _self = krel::make_shared<GuiEventsServiceImpl*>(this);
    const krel::weak_ptr<GuiEventsServiceImpl*> weak(_self);
    if (const auto callbacks = _contextCallbacks.lock()) {
        _contextInitialized = callbacks->addSoftphoneContextInitializedServicesCallback(
            ContextCallbacksService::ServicesCallback([weak](const krel::service_resolver* services) {
                if (const auto self = weak.lock())
                    (*self)->onContextInitialized(services);
            }));
        _contextDestroyed = callbacks->addSoftphoneContextDestroyedCallback(ContextCallbacksService::Callback([weak] {
            if (const auto self = weak.lock())
                (*self)->onContextDestroyed();
        }));
    }
    // Covers the errors counted before this service started; the subscription that follows covers
    // those reported later.
    reportTranslationErrorCount();
    if (const auto translations = _translations.lock())
        add(translations->subscribeForTranslationErrors(
            krel::callback<void(const Translations::GenericTranslationException&)>(
                [weak](const Translations::GenericTranslationException& error) {
                    if (const auto self = weak.lock())
                        (*self)->onTranslationError(error);
                })));
    if (const auto lifecycle = _lifecycle.lock()) {
        ::Application::Lifecycle::Callbacks callbacks;
        // One closure serves both signals, since setting the flag twice does no harm.
        const auto allow = [weak] {
            if (const auto self = weak.lock())
                (*self)->_promptsAllowed = true;
        };
        callbacks.willEnterForeground = krel::callback<void()>(allow);
        callbacks.didBecomeActive = krel::callback<void()>(allow);
        callbacks.didEnterBackground = krel::callback<void()>([weak] {
            if (const auto self = weak.lock())
                (*self)->onApplicationBackground();
        });
        add(lifecycle->addLifecycleCallbacks(std::move(callbacks)));
        // The lifecycle learns the platform's state only when the first context is created, after
        // this service has started, and reports that first state to its state observers alone:
        // without this the prompts would stay off until the window first left the foreground.
        add(lifecycle->addStateObserver(::Application::Lifecycle::StateObserver(
            [weak](const ::Application::Lifecycle::State& state) {
                const auto self = weak.lock();
                if (!self)
                    return;
                if (state == ::Application::Lifecycle::State::Inactive() ||
                    state == ::Application::Lifecycle::State::Active())
                    (*self)->_promptsAllowed = true;
                else if (state == ::Application::Lifecycle::State::Background() && (*self)->_promptsAllowed)
                    (*self)->onApplicationBackground();
            })));
        // The observer may hear nothing until the state next changes, so the starting value is
        // read directly. A state other than Inactive or Active leaves the prompts off.
        const auto state = lifecycle->state();
        _promptsAllowed = state == ::Application::Lifecycle::State::Inactive() ||
                          state == ::Application::Lifecycle::State::Active();
    }
    if (const auto verifier = _verifier.lock())
        add(verifier->subscribeToVerificationFailures(Net::CertificateVerifierService::FailureListener(
            [weak](krel::array_const_ref<char> host, krel::array_const_ref<char> certificateId) {
                if (const auto self = weak.lock())
                    (*self)->onCertificateVerificationFailed(host, certificateId);
            })));
}

// Keys have the form host::certificateId. Those of aborted prompts are included, because abort()
// keeps the entry.
krel::array<krel::string> GuiEventsServiceImpl::pendingCertificatePromptKeys() const {
    krel::array<krel::string> keys;
    for (const auto& entry : _pendingCertificatePrompts)
        keys.push_back(entry.first);
    return keys;
}

// ---- remote control

void GuiEventsServiceImpl::onContextInitialized(const krel::service_resolver* services) {
    // Has to come before _calls is replaced: the old listeners can only be removed through the
    // repository they were added to.
    onContextDestroyed();
    if (services != nullptr)
        _calls = services->resolve<::Call::Repository>();
    const auto calls = _calls.lock();
    if (!calls)
        return;
    const krel::weak_ptr<GuiEventsServiceImpl*> weak(_self);
    // Captures the two pointers, not the characters, which works because the callers below pass
    // string literals. Text built at run time would have to be copied into the closure.
    const auto listener = [weak](const char* title, const char* message) {
        return ::Call::Repository::EventCallback([weak, title, message](const ::Call::Repository::EventPointer&) {
            if (const auto self = weak.lock())
                (*self)->notifyUser(title, message);
        });
    };
    calls->addRemoteControlHoldCallback(this, listener("remote_control_call_held_title", "remote_control_call_held_message"));
    calls->addRemoteControlUnholdCallback(
        this, listener("remote_control_call_unheld_title", "remote_control_call_unheld_message"));
    calls->addRemoteControlAnswerCallback(
        this, listener("remote_control_call_answered_title", "remote_control_call_answered_message"));
    // Set only once all three listeners are in, and it is what allows onContextDestroyed() to
    // remove them. Without a repository it stays false and there is nothing to undo.
    _remoteControlListening = true;
}

void GuiEventsServiceImpl::onContextDestroyed() {
    if (!_remoteControlListening)
        return;
    // Cleared first, so the context callback followed by the destructor removes the listeners
    // once.
    _remoteControlListening = false;
    if (const auto calls = _calls.lock()) {
        calls->removeRemoteControlHoldCallback(this);
        calls->removeRemoteControlUnholdCallback(this);
        calls->removeRemoteControlAnswerCallback(this);
    }
}

// Both texts go through the translations, so a key becomes its text and any other text stays as it is.
void GuiEventsServiceImpl::notifyUser(krel::array_const_ref<char> title, krel::array_const_ref<char> message) {
    // With either service gone the notification is dropped without a log entry or a retry.
    const auto translations = _translations.lock();
    const auto app = _appInterface.lock();
    if (!translations || !app)
        return;
    const Text shownTitle = translations->translate(textOf(title));
    const Text shownMessage = translations->translate(textOf(message));
    app->showNotification(shownTitle.view(), shownMessage.view());
}

// ---- translation errors

void GuiEventsServiceImpl::reportTranslationErrorCount() {
    const auto translations = _translations.lock();
    if (!translations)
        return;
    const std::int32_t count = translations->getTranslationErrorCount();
    if (count <= 0)
        return;
    // Logged separately from the notification, so the count is recorded even when notifyUser() has
    // no app interface to show it.
    if (auto s = krel::incident::log_warning(KREL_LOCATION)) {
        krel::string line;
        krel::format(line, "There were %{} errors while building translations", count);
        s.message(line.view());
    }
    krel::string message;
    krel::format(message, "Detected %{} error(s) while building translations", count);
    notifyUser("Detected errors in translations", message.view());
}

// The SDK's translation errors name no undefined key, so every one reads as data in the wrong form.
void GuiEventsServiceImpl::onTranslationError(const Translations::GenericTranslationException&) {
    const auto translations = _translations.lock();
    if (!translations)
        return;
    // The optionals must outlive the call below, which receives views into them. A missing key
    // falls back to the English literal, so the user is told even when the translations themselves
    // are incomplete.
    const krel::optional<Text> message = translations->tryTranslate("translation_data_seems_to_be_in_the_wrong_format");
    const krel::optional<Text> title = translations->tryTranslate("translations_mode");
    notifyUser(title ? title->view() : krel::array_const_ref<char>("Translations mode"),
               message ? message->view() : krel::array_const_ref<char>("Translation data seems to be in the wrong format."));
}

// ---- certificates

void GuiEventsServiceImpl::onCertificateVerificationFailed(krel::array_const_ref<char> host,
                                                           krel::array_const_ref<char> certificateId) {
    // Host and certificate together identify a prompt: host1 with id7 gives "host1::id7", and the
    // same host presenting id8 is asked about separately.
    krel::string key(host);
    key.append(krel::array_const_ref<char>("::"));
    key.append(certificateId);
    // The failure is dropped, not queued. One that arrives while prompts are off leads to a prompt
    // only if the verifier reports it again after they are allowed.
    if (_pendingCertificatePrompts.contains(key) || !_promptsAllowed)
        return;
    const auto translations = _translations.lock();
    const auto app = _appInterface.lock();
    if (!translations || !app)
        return;
    const krel::weak_ptr<GuiEventsServiceImpl*> weak(_self);
    // The arguments are views that need only last for this call, whereas the alert's actions run
    // later, so they capture copies.
    const krel::string hostText(host);
    const krel::string idText(certificateId);
    AppInterfaces::AppInterfaceService::AlertOption trust;
    trust.label = stringOf(translations->translate("trust"));
    trust.action = krel::callback<void()>([weak, key, hostText, idText] {
        if (const auto self = weak.lock())
            (*self)->addException(key, hostText, idText);
    });
    AppInterfaces::AppInterfaceService::AlertOption abortOption;
    abortOption.label = stringOf(translations->translate("certificate_invalid_abort"));
    abortOption.action = krel::callback<void()>([weak, key] {
        if (const auto self = weak.lock())
            (*self)->abort(key);
    });
    // The host reaches the message as a formatting argument, never as part of its template.
    const Translations::TranslationsService::Arguments arguments{krel::printf_argument(hostText)};
    krel::handle2 prompt = app->showAlert(stringOf(translations->translate("certificate_invalid_title")),
                                          stringOf(translations->translate("certificate_invalid", arguments)),
                                          std::move(trust), std::move(abortOption), {});
    // The stored entry does two jobs: its handle holds the open alert, and its key stops repeated
    // failures from stacking up identical prompts.
    _pendingCertificatePrompts.set(key, std::move(prompt));
}

// Trust hands the exception to the verifier and removes the entry, so if the same pair fails again
// the user is asked again. The parameters refer to strings captured in the alert's own action; the
// handle is therefore released last, when the local goes out of scope and they are no longer
// needed.
void GuiEventsServiceImpl::addException(const krel::string& key, const krel::string& host,
                                        const krel::string& certificateId) {
    if (auto s = krel::incident::log_info(KREL_LOCATION)) {
        s.message("User response");
        s.add_field("Action", krel::string_ref("Add exception"));
        s.add_field("Host", host);
    }
    if (const auto verifier = _verifier.lock())
        verifier->addCertificateException(host.view(), certificateId.view());
    // Taken out before it is released, so that a release that re-enters finds the map settled.
    krel::handle2 prompt;
    if (krel::handle2* held = _pendingCertificatePrompts.find(key))
        prompt = std::move(*held);
    _pendingCertificatePrompts.erase(key);
}

void GuiEventsServiceImpl::abort(const krel::string& key) {
    if (auto s = krel::incident::log_info(KREL_LOCATION)) {
        s.message("User response");
        s.add_field("Action", krel::string_ref("Abort"));
    }
    // Unlike addException(), the key stays in the map with an emptied handle. That remembers the
    // refusal: after an abort for host1::id7, further failures of that pair are ignored until the
    // application goes to the background.
    if (krel::handle2* held = _pendingCertificatePrompts.find(key)) {
        // Moved to a local so that the map's slot is already empty when the handle is released at
        // the end of the block.
        krel::handle2 prompt = std::move(*held);
        held->reset();
    }
}

void GuiEventsServiceImpl::onApplicationBackground() {
    // Turned off before the handles are released, so a failure reported during the release cannot
    // open a new prompt.
    _promptsAllowed = false;
    if (auto s = krel::incident::log_info(KREL_LOCATION)) {
        s.message("Will bother user about pending certificate requests again.");
        // Has to precede the swap, which empties the map. Aborted entries are listed as well,
        // since they too may be asked about again.
        for (const auto& entry : _pendingCertificatePrompts)
            s.details("Host: %{}\n", entry.first);
    }
    krel::array_map<krel::string, krel::handle2> closing;
    // The member is empty before the first handle is released; the handles go when the local
    // leaves scope. A release that calls back into this object therefore does not meet a map in
    // the middle of being cleared.
    closing.swap(_pendingCertificatePrompts);
}

} // namespace Rurezizer
