/*
 * Turns one snapshot of a call group into the buttons to show, as an ordered chain of cases with
 * early returns. The buttons start from their defaults, DTMF alone, so a case sets only what
 * differs. Values set ahead of the chain, such as attended transfer and the record flags, stay in
 * whichever outcome is returned unless a later case overwrites them, so moving a block changes the
 * result.
 */
#include "Gui/Call/CallProgress/CallActionsBottomBannerRules.h"

namespace CallActionRules {

namespace {

using Call::Redirection::AttendedTransferCapability;
using Call::Redirection::RedirectState;
using Call::Redirection::RedirectType;

bool ringsIn(Call::State::Type state) {
    return state == Call::State::IncomingTrying || state == Call::State::IncomingRinging ||
           state == Call::State::IncomingIgnored;
}

} // namespace

Outcome decide(FeatureLevel level, const Situation& s) {
    Outcome out;
    Buttons& b = out.buttons;
    if (s.liveCallsInGroup <= 0) {
        out.recordDisabled = true;
        return out;
    }

    const bool conferenceAllowed = level == FeatureLevel::full || level == FeatureLevel::no_transfer;
    const bool transferAllowed = level == FeatureLevel::full;
    const bool otherGroupLive = s.liveGroups > 1;

    // Set ahead of the cases, so a conference or an offered transfer keeps it. During InProgress
    // it is already false here, which is why that case below has only DTMF to clear.
    b.attendedTransfer = s.redirectState != RedirectState::InProgress() &&
                         s.attendedTransferCapability != AttendedTransferCapability::NotAvailable() &&
                         transferAllowed;
    out.recordVisible = !s.recordingForbidden;
    out.recordSelected = s.recording;

    // Example at level full: 3 live calls here and liveGroups 2 give join, split and add call;
    // with liveGroups 1, join stays off. switchToWindowVisible stays empty on this path.
    if (s.liveCallsInGroup > 1 && conferenceAllowed) {
        b.join = otherGroupLive;
        b.split = s.liveCallsInGroup > 1;
        b.addCall = true;
        return out;
    }

    // A conference on a `basic` account falls through here as well; only a single call has a
    // participant view whose call state decides about DTMF and the top banner.
    if (s.liveCallsInGroup == 1) {
        if (ringsIn(s.firstCallState)) {
            b.dtmf = false;
            out.recordVisible = false;
            out.switchToWindowVisible = false;
        } else {
            out.switchToWindowVisible = true;
        }
    }

    if (transferAllowed && s.transferOffered) {
        b.acceptTransfer = true;
        b.rejectTransfer = true;
        return out;
    }
    if (transferAllowed && (s.redirectState == RedirectState::SourceAssigned() ||
                            s.redirectState == RedirectState::TargetAssigned())) {
        b.completeAttendedTransfer = s.redirectType == RedirectType::AttendedTransfer() &&
                                     s.redirectState == RedirectState::TargetAssigned();
        b.cancelRedirect = true;
        b.addCall = false;
        b.attendedTransfer = false;
        b.blindTransfer = false;
        b.join = conferenceAllowed && otherGroupLive;
        return out;
    }
    if (transferAllowed && s.redirectState == RedirectState::InProgress()) {
        b.dtmf = false;
        return out;
    }
    if (s.establishedCallInGroup) {
        b.blindTransfer = s.blindTransferPossible && transferAllowed;
        b.join = otherGroupLive && conferenceAllowed;
        b.addCall = conferenceAllowed;
    } else {
        b.addCall = false;
        b.join = s.ringingOrEstablishedCall && otherGroupLive && conferenceAllowed;
    }
    return out;
}

} // namespace CallActionRules
