#include "shared/Call/DtmfProgram.h"

#include "krel_exception.h"
#include "shared/DtmfHelper.h"
#include "shared/RTP/BridgeController.h"

#include "shared/Call/CallBase.h"
#include "shared/Logs/CallTrackingLogScope.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/PreferenceKeys/PreferenceKeysService.h"
#include "shared/SdkServiceHolder.h"

namespace Call::Group {

namespace {

bool isDigit(char c) noexcept { return (c >= '0' && c <= '9') || c == '*' || c == '#'; }

// A tone or a gap of no length, or a negative one from a mistyped setting, would run the whole plan
// in one turn: at least a millisecond each.
std::int32_t atLeastOne(std::int32_t ms) noexcept { return ms < 1 ? 1 : ms; }

} // namespace

Base::DtmfProgram::Timings Base::DtmfProgram::configuredTimings() {
    using Service = Rurezizer::PreferenceKeys::PreferenceKeysService<Rurezizer::PreferenceKeys::LibtessaraSharedKeys>;
    Timings out;
    if (const auto prefs = Rurezizer::SdkServiceHolder::get<Service>().lock()) {
        out.durationMs = prefs->keys().dtmfDuration.getCurrentValue();
        out.gapMs = prefs->keys().dtmfGap.getCurrentValue();
        out.pauseMs = prefs->keys().dtmfPause.getCurrentValue();
    }
    return out;
}

Base::DtmfProgram::DtmfProgram(Base& group, krel::string plan) : DtmfProgram(group, std::move(plan), configuredTimings()) {}

Base::DtmfProgram::DtmfProgram(Base& group, krel::string plan, const Timings& timings)
    : mGroup(&group), mPlan(std::move(plan)), mTimings(timings) {}

Base::DtmfProgram::~DtmfProgram() = default;

Call::Base* Base::DtmfProgram::eligibleCall() const {
    for (Call::Base* call : mGroup->calls()) {
        const HoldState hold = call->holdState();
        if (call->state() == State::Established && hold.local == HoldState::active && hold.remote == HoldState::active)
            return call;
    }
    return nullptr;
}

void Base::DtmfProgram::schedule(std::int32_t delayMs) {
    mTimer.post_delayed(krel::make_message([this] { runStep(); }), atLeastOne(delayMs));
}

void Base::DtmfProgram::runStep() {
    mStarted = true;
    mWaitingForContinue = false;
    if (mPlan.empty() || mGroup->calls().empty())
        return;
    Call::Base* call = eligibleCall();
    if (!call) {
        if (auto s = Rurezizer::callsLogScope.log_debug(KREL_LOCATION))
            s.message("DTMF program stopped: no connected call").add_field("left", mPlan);
        return;
    }
    const char c = mPlan[0];
    if (c == 'X') {
        endTone();
        mPlan.erase(0, 1);
        schedule(mTimings.gapMs);
    } else if (isDigit(c)) {
        const krel::string groupId = groupIdFor(*call);
        if (groupId.empty())
            return;
        sendDigit(groupId, c);
        mPlan[0] = 'X';
        schedule(mTimings.durationMs);
    } else if (c == ';') {
        mPlan.erase(0, 1);
        if (!mPlan.empty())
            mWaitingForContinue = true;
    } else {
        mPlan.erase(0, 1);
        schedule(mTimings.pauseMs);
    }
}

bool Base::DtmfProgram::startIfIdle() {
    if (mStarted)
        return false;
    runStep();
    return true;
}

void Base::DtmfProgram::continueProgram(bool clearRest) {
    // A continue while a step is pending would play the next character early and twice schedule.
    mTimer.cancel_all();
    if (clearRest) {
        // A tone already started would otherwise sound on: its end was part of what is dropped.
        if (!mPlan.empty() && mPlan[0] == 'X')
            endTone();
        mPlan.clear();
    }
    runStep();
}

krel::string Base::DtmfProgram::groupIdFor(Call::Base& call) {
    (void)call;
    return mGroup->id();
}

void Base::DtmfProgram::sendDigit(const krel::string& groupId, char digit) {
    // Each call's account chooses the method (INFO, RFC 2833 or in-band), as for a key press.
    (void)Rurezizer::DtmfHelper::sendDtmf(groupId, digit, false);
    mGroup->appendDtmfDigit(digit);
}

void Base::DtmfProgram::endTone() {
    try {
        if (const auto bridge = Rurezizer::SdkServiceHolder::get<Rtp::Bridge::Controller>().lock())
            bridge->stopDtmf();
    } catch (const krel::exception&) {
        // No registry running: no bridge with a tone to end.
    }
}

} // namespace Call::Group
