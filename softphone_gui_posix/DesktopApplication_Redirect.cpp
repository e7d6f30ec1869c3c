// The application object's banners and notification-bar texts of transfers and forwards.
#include "DesktopApplication.h"

#include "Gui/MainApplicationScreen.h"
#include "Gui/Translation.h"
#include "krel_incident.h"
#include "krel_message.h"
#include "krel_message_loop.h"
#include "shared/Call/CallRedirectionManager.h"
#include "shared/Media/PlaybackControlService.h"
#include "shared/SdkServiceHolder.h"

#include <QPointer>

using Call::Redirection::RedirectState;
using Call::Redirection::RedirectType;
using Rurezizer::TopBanner::Type;

namespace {

// Every type other than the two transfers counts as a forward here, None included, so the caller's
// text falls back to the forward wording.
bool isTransfer(RedirectType type) {
    return type == RedirectType::BlindTransfer() || type == RedirectType::AttendedTransfer();
}

} // namespace

// Each type that is not a transfer ends at the call-forward banner, and None would too. Callers
// therefore rule out None first: onRedirectSourceChanged by its condition, withdrawRedirectBanner
// by its own test.
Type DesktopApplication::redirectBannerType(RedirectType type) {
    if (type == RedirectType::BlindTransfer())
        return Type::SelectBlindTransferTarget;
    if (type == RedirectType::AttendedTransfer())
        return Type::SelectAttendedTransferTarget;
    return Type::SelectCallForwardTarget;
}

// Gives the translation key, not the text. Null means the state has no text of its own, as with
// Cancelled, and onRedirectStateChanged then shows nothing. For example, Failed with
// AttendedTransfer gives "the_transfer_has_failed", and Failed with a forward type gives
// "the_forward_has_failed".
const char* DesktopApplication::redirectStateTextKey(RedirectType type, RedirectState state) {
    const bool transfer = isTransfer(type);
    if (state == RedirectState::InProgress())
        return transfer ? "transfer_in_progress" : "forward_in_progress";
    if (state == RedirectState::Succeeded())
        return transfer ? "transfer_completed" : "forward_completed";
    if (state == RedirectState::Failed())
        return transfer ? "the_transfer_has_failed" : "the_forward_has_failed";
    return nullptr;
}

// Sets just the callbacks that need the SDK. The banner and notification-bar callbacks stay unset
// until windowRedirectEnvironment adds them, which is why the handlers below test a callback
// before calling it.
DesktopApplication::RedirectEnvironment DesktopApplication::sdkRedirectEnvironment() {
    RedirectEnvironment environment;
    environment.cancelRedirect = [] {
        // The manager is looked up again at each call and held only while the call lasts, so a
        // stopped SDK turns the cancel into a no-op instead of being kept alive by this callback.
        if (auto manager = Rurezizer::SdkServiceHolder::get<Call::Redirection::Manager>().lock())
            manager->cancelRedirect();
    };
    environment.interruptPlayback = [](bool incoming) {
        using Rurezizer::Media::PlaybackControlService;
        if (auto playback = Rurezizer::SdkServiceHolder::get<PlaybackControlService>().lock())
            playback->requestInterruption(incoming ? PlaybackControlService::InterruptionReason::IncomingCall()
                                                   : PlaybackControlService::InterruptionReason::OutgoingCall());
    };
    return environment;
}

DesktopApplication::RedirectEnvironment DesktopApplication::windowRedirectEnvironment(MainApplicationScreen& window) {
    RedirectEnvironment environment = sdkRedirectEnvironment();
    // The callbacks are stored in the application object and may be called after the window is
    // destroyed. The QPointer is null by then, and each of them does nothing.
    const QPointer<MainApplicationScreen> guarded(&window);
    environment.showBanner = [guarded](Rurezizer::TopBanner::Request request) {
        if (guarded)
            guarded->topBannerService().show(std::move(request));
    };
    environment.dismissBanner = [guarded](Type type) {
        if (guarded)
            guarded->topBannerService().dismiss(type);
    };
    environment.showNotificationBar = [guarded](NotificationBarRequest request) {
        if (guarded)
            guarded->showNotificationBar(std::move(request));
    };
    environment.closeNotificationBar = [guarded](std::int32_t kind) {
        if (guarded)
            guarded->closeNotificationBar(kind);
    };
    return environment;
}

// Replaces the whole set without merging: a callback left empty in the new environment switches
// that effect off, even if the old one had it.
void DesktopApplication::setRedirectEnvironment(RedirectEnvironment environment) {
    _redirectEnvironment = std::move(environment);
}

// A source together with a real flow type means a target is being chosen, so the banner goes up
// with its cancel action. A missing source or the type None means the choice is over.
void DesktopApplication::onRedirectSourceChanged(Call::Redirection::Callbacks::SourceChangeData data) {
    if (data.source && data.flowType != RedirectType::None()) {
        if (!_redirectEnvironment.showBanner)
            return;
        Rurezizer::TopBanner::Request request;
        request.type = redirectBannerType(data.flowType);
        Rurezizer::TopBanner::Action cancel;
        cancel.title = Rurezizer::translated("cancel");
        // The handler holds a plain pointer to the application object, which must outlive the
        // banner that carries it.
        cancel.handler = [this] { requestRedirectCancel(); };
        request.action = std::move(cancel);
        _redirectEnvironment.showBanner(std::move(request));
        return;
    }
    if (!_redirectEnvironment.dismissBanner)
        return;
    // The flow type may already be None here and cannot tell which banner is up, so all three
    // target banners are dismissed.
    for (Type type : {Type::SelectBlindTransferTarget, Type::SelectAttendedTransferTarget, Type::SelectCallForwardTarget})
        _redirectEnvironment.dismissBanner(type);
}

// Succeeded and Failed withdraw the banner and then show their text; InProgress shows its text and
// leaves the banner alone. Cancelled closes the bar and withdraws the banner, and its null key
// ends the method there. A blind transfer that succeeds, for example, dismisses
// SelectBlindTransferTarget and then shows "transfer_completed".
void DesktopApplication::onRedirectStateChanged(Call::Redirection::Callbacks::StateChangeData data) {
    const char* key = redirectStateTextKey(data.flowType, data.state);
    if (data.state == RedirectState::Succeeded() || data.state == RedirectState::Failed()) {
        withdrawRedirectBanner(data.flowType);
    } else if (data.state == RedirectState::Cancelled()) {
        // An in-progress text would otherwise stay up telling of a flow that is gone.
        if (_redirectEnvironment.closeNotificationBar)
            _redirectEnvironment.closeNotificationBar(redirectNotificationKind);
        withdrawRedirectBanner(data.flowType);
    }
    if (key == nullptr || !_redirectEnvironment.showNotificationBar)
        return;
    NotificationBarRequest request;
    request.message = Rurezizer::translated(key);
    // All redirect texts share this kind, and the Cancelled branch closes the bar by the same
    // value. A different kind here would leave the in-progress text standing after a cancel.
    request.kind = redirectNotificationKind;
    request.displayTimeMs = redirectNotificationMs;
    request.position = NotificationBarRequest::Top;
    request.anchorMode = NotificationBarRequest::DetailsPane;
    request.showDuringCalls = 1;
    _redirectEnvironment.showNotificationBar(std::move(request));
}

// Without the test for None, redirectBannerType would map it to the call-forward banner and
// dismiss that one.
void DesktopApplication::withdrawRedirectBanner(RedirectType type) {
    if (type != RedirectType::None() && _redirectEnvironment.dismissBanner)
        _redirectEnvironment.dismissBanner(redirectBannerType(type));
}

// Runs from the banner's cancel button. It only posts the request; the cancelRedirect callback is
// looked up when the task runs, so an environment set in between is the one used.
void DesktopApplication::requestRedirectCancel() {
    if (auto s = krel::incident::log_info(KREL_LOCATION))
        s.message("The user cancels the transfer or forward");
    // Without the core loop (the SDK gone) there is no manager left to ask either.
    if (!krel::message_loop::exists()) {
        if (auto s = krel::incident::log_warning(KREL_LOCATION))
            s.message("No message loop to cancel the redirect on");
        return;
    }
    // The button's press is still being delivered: the manager's answer (the banner withdrawn) must
    // not delete the banner under it.
    krel::message_loop::post(krel::make_message([this] {
                                 if (_redirectEnvironment.cancelRedirect)
                                     _redirectEnvironment.cancelRedirect();
                             }),
                             0, krel::message::mode::immediate, this, nullptr, KREL_LOCATION);
}
