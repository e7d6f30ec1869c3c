// The banner's ways into the SDK, the redirection manager and the main window.
#include "Gui/Call/CallProgress/CallActionsBottomBanner.h"

#include "Rurezizer/SoftphoneDelegate.h"
#include "Rurezizer/SoftphoneSDKAppInterface.h"
#include "gui.softphone/shared/PreferenceKeys/SoftphoneGuiSharedKeys.h"
#include "shared/Call/CallBase.h"
#include "shared/Call/CallHelpers.h"
#include "shared/Call/CallRedirectionManager.h"
#include "shared/Call/CallRepository.h"
#include "shared/Interface/Calls.h"
#include "shared/Interface/Rurezizer.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/PreferenceKeys/PreferenceKeysService.h"
#include "shared/SdkServiceHolder.h"
#include "shared/SoftphoneContext.h"

namespace {

using Calls = Rurezizer::Instance::Calls;
using Conferences = Rurezizer::Instance::Calls::Conferences;
using GuiKeysService =
    Rurezizer::PreferenceKeys::PreferenceKeysService<Rurezizer::PreferenceKeys::SoftphoneGuiSharedKeys>;
using CallEventPointer = CallActionsBottomBanner::CallEventPointer;

// Null while there is no SDK instance. The pointer is borrowed from the instance, so the functions
// below look it up on every call and do not keep it.
Calls* callsArea() {
    Rurezizer::Instance* const sdk = Rurezizer::instance();
    return sdk != nullptr ? sdk->calls.get() : nullptr;
}

Conferences* conferences() {
    Calls* const calls = callsArea();
    return calls != nullptr ? calls->conferences() : nullptr;
}

// The SDK's services are asked for only while the SDK runs, so that a screen never brings them up.
template <class Service> krel::shared_ptr<Service> service() {
    // The result may be empty even with an instance, when lock() finds no service, so each caller
    // tests it. Holding the returned pointer in a local keeps the service alive until that caller
    // is done.
    if (Rurezizer::instance() == nullptr)
        return {};
    return Rurezizer::SdkServiceHolder::get<Service>().lock();
}

krel::shared_ptr<Call::Redirection::Manager> manager() {
    return service<Call::Redirection::Manager>();
}

} // namespace

// The lambdas capture nothing and look up their service when they run, so an Environment can be
// built before the SDK is up and copied freely. When a lookup made here finds nothing, a query
// answers with a neutral value (false, Inactive, None or default options) and a command does
// nothing, which spares the banner any check of its own.
CallActionsBottomBanner::Environment CallActionsBottomBanner::sdkEnvironment() {
    Environment e;
    e.groupCalls = [](const krel::string& groupId) { return CallUtils::groupCalls(groupId); };
    e.liveGroupCount = [] { return CallUtils::liveGroupCount(); };
    e.callState = [](const CallEventPointer& call) { return CallUtils::callState(call); };
    // The instance test must come first: the && then skips the group lookup while there is no SDK,
    // and the answer is false.
    e.hasEstablishedCallInGroup = [](const krel::string& groupId) {
        return Rurezizer::instance() != nullptr && Call::hasEstablishedCallInGroup(groupId);
    };
    // The repository is dereferenced only after it has tested non-empty, so the order of the &&
    // operands matters. Without one the answer is false, and decide then offers no join for a
    // group that has no established call.
    e.hasRingingOrEstablishedCall = [] {
        const krel::shared_ptr<Call::Repository> repository = service<Call::Repository>();
        return repository && Call::hasCallInStates(
                                 *repository, Call::StateSet{Call::State::Ringing, Call::State::Established});
    };
    e.liveCallWithId = [](std::uint32_t eventId) { return CallUtils::liveCallWithId(eventId); };
    e.isTransferOffered = [](const CallEventPointer& call) {
        Conferences* const c = conferences();
        return c != nullptr && call && c->isTransferOffered(call);
    };
    // Only the state `recording` counts; for every other recording status the mark stays off.
    e.isRecording = [](const CallEventPointer& call) {
        Calls* const calls = callsArea();
        return calls != nullptr && call &&
               calls->getRecordingStatus(call).state == Call::RecordingStatus::recording;
    };
    // Without a context recording counts as allowed: decide then sets recordVisible to true for a
    // live group, unless its single call is still ringing in.
    e.recordingForbidden = [] {
        const Rurezizer::Context* context = Rurezizer::Context::currentOrNull();
        return context != nullptr && context->sharedKeys().norec.getCurrentValue();
    };
    // Two things can be absent, the service and its key set, and either gives false. The local
    // `keys` has to outlive the use of `set`, which is a plain pointer obtained from the service.
    e.holdOnAddCall = [] {
        const krel::shared_ptr<GuiKeysService> keys = service<GuiKeysService>();
        const auto* set = keys ? keys->keysPointer() : nullptr;
        return set != nullptr && set->holdOnAddCall.getCurrentValue();
    };

    // Inactive matches none of the redirect cases in decide, so without a manager the banner is
    // decided as if no transfer were under way.
    e.redirectState = [] {
        const auto m = manager();
        return m ? m->getState() : Call::Redirection::RedirectState::Inactive();
    };
    e.redirectType = [] {
        const auto m = manager();
        return m ? m->getFlowType() : Call::Redirection::RedirectType::None();
    };
    // Without a manager or a call the defaults go back: no blind transfer, NotAvailable and an
    // empty target list, so decide shows neither transfer button. The candidates can be moved out
    // because `capabilities` is a local that is not read again.
    e.transferOptions = [](const CallEventPointer& call) {
        TransferOptions options;
        if (const auto m = manager(); m && call) {
            Call::Redirection::RedirectCapabilities capabilities = m->getRedirectCapabilities(call);
            options.blindTransferPossible = capabilities.canBlindTransfer;
            options.attendedTransferCapability = capabilities.attendedTransferCapability;
            options.attendedTransferTargets = std::move(capabilities.attendedTransferCandidates);
        }
        return options;
    };
    e.startBlindTransfer = [](const CallEventPointer& call) {
        if (const auto m = manager())
            m->setBlindTransferSource(call);
    };
    e.startAttendedTransferWithNewCall = [](const CallEventPointer& call) {
        if (const auto m = manager())
            m->setAttendedTransferSource(call);
    };
    // Both ends are known here, so they go over in one call, whereas
    // startAttendedTransferWithNewCall hands over a source alone.
    e.attendedTransfer = [](const CallEventPointer& source, const CallEventPointer& target) {
        if (const auto m = manager())
            m->attendedTransfer(source, target);
    };
    e.completeAttendedTransfer = [] {
        if (const auto m = manager())
            m->completeAttendedTransfer();
    };
    e.cancelRedirect = [] {
        if (const auto m = manager())
            m->cancelRedirect();
    };

    e.splitCall = [](const CallEventPointer& call) {
        if (Conferences* const c = conferences())
            c->split(call, true);
    };
    e.markCallToAddNewCall = [](const CallEventPointer& call) {
        SoftphoneDelegate::instance().onCallMarkedToAddNewCall(call);
    };
    // The window is looked up when the notice is shown, and without an application or a window the
    // text is dropped silently.
    e.showCallNotice = [](const QString& text, int displayTimeMs) {
        Rurezizer::SoftphoneSDKAppInterface* const app = Rurezizer::SoftphoneSDKAppInterface::current();
        Rurezizer::MainScreenInterface* const window = app != nullptr ? app->window() : nullptr;
        if (window == nullptr)
            return;
        NotificationBarRequest request;
        request.setMessage(text).setDisplayTime(displayTimeMs).setShowDuringCalls(true);
        // A bar about calls: it goes once the last call has ended.
        request.kind = 1;
        request.anchorMode = NotificationBarRequest::DetailsPane;
        // The request is given away here, so every field has to be set before this call.
        window->showNotificationBar(std::move(request));
    };
    return e;
}
