/*
 * Answers questions about calls and carries out call commands for the facade, and passes call news
 * from the repository and the SDK bus on to the facade's observer. A call is named by its event
 * pointer, which the queries turn into the call object through the repository at the time of the
 * request; answering, rejecting, holding and hanging up go through the context's call handler
 * instead. The repository is held weakly, so once it is gone the queries fall back to default
 * values. Construction registers the relays and destruction takes them back, while group and
 * transfer operations sit in a nested object with its own weak reference.
 */
#include "shared/Interface/Implementation/Calls.h"

#include "shared/Call/CallGroup.h"
#include "shared/Call/CallHandler.h"
#include "shared/Call/CallWithRateCheck.h"
#include "shared/Call/DtmfProgram.h"
#include "shared/Call/SipCall.h"
#include "shared/Interface/Observer.h"
#include "shared/NetworkStatusService.h"
#include "shared/RTP/BridgeController.h"
#include "shared/SdkServiceHolder.h"
#include "shared/SoftphoneContext.h"

#include <cmath>
#include <cstdio>
#include <string>
#include <string_view>

namespace Rurezizer {

namespace {

using CallEventPointer = Instance::Calls::CallEventPointer;

// The context's call handler; null while no context runs.
CallHandler* callHandler() {
    // The pointer is borrowed from the context, so callers fetch it for each use and do not keep
    // it, not even across a completion callback.
    Context* context = Context::currentOrNull();
    return context ? context->callHandler() : nullptr;
}

std::string jsonText(krel::string_ref text) {
    std::string out = "\"";
    for (const char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        default:
            // The cast matters where char is signed: a byte such as 0xC3 would be negative there,
            // compare as less than 0x20 and be escaped as a control character.
            if (static_cast<unsigned char>(c) < 0x20) {
                char escaped[8];
                // Only values 0 to 31 get here, so the output is six characters and a terminator,
                // which fits the eight bytes.
                std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
                out += escaped;
            } else {
                out += c;
            }
        }
    }
    return out + "\"";
}

// {"audio": {"in": ..., "out": ...}, "video": {"in": ..., "out": ...}}
std::string codecsJson(const Call::CodecStatus& status) {
    const auto medium = [](const Call::CodecStatus::Medium& m) {
        return "{\"in\":" + jsonText(m.receiveCodec) + ",\"out\":" + jsonText(m.sendCodec) + "}";
    };
    // Entry 0 of the media is audio and entry 1 is video; getVideoActivity relies on the same
    // order.
    return "{\"audio\":" + medium(status.media[0]) + ",\"video\":" + medium(status.media[1]) + "}";
}

// {"number": ..., "rate": ...}: what the rate service answered for the dialled number.
std::string rateJson(const Rate::Record& rate) {
    // The rate is written as a quoted string, not as a JSON number, so readers of the attribute
    // have to parse it as text.
    return "{\"number\":" + jsonText(rate.number) + ",\"rate\":" + jsonText(rate.rateString) + "}";
}

// The result only points into the given string, which must outlive it. A temporary passed in
// directly lasts until the end of the full expression, long enough for the call that takes the
// reference.
krel::string_ref textRef(const std::string& text) {
    return krel::string_ref(text.data(), static_cast<std::int32_t>(text.size()));
}

// The shared pointer keeps the bridge alive for as long as the caller holds it; null when there is
// no bridge.
krel::shared_ptr<Rtp::Bridge::Controller> mediaController() {
    return SdkServiceHolder::get<Rtp::Bridge::Controller>().lock();
}

// A period in seconds that the media layer can turn into units: finite and not negative.
bool usablePeriod(double seconds) { return std::isfinite(seconds) && seconds >= 0; }

} // namespace

Instance::Calls::~Calls() = default;

Instance::Calls::Conferences::~Conferences() = default;

// The conferences object is made before the repository is tested, so it exists in either case.
// Without a repository the constructor stops there, and the bus subscription is not made either.
Implementation::Calls::Calls(Implementation& facade)
    : _repository(SdkServiceHolder::get<::Call::Repository>()), _facade(facade) {
    _conferences = std::make_unique<Conferences>();
    const auto repository = _repository.lock();
    if (!repository)
        return;
    // Subscriptions given to add() end with the disposer base. The callbacks set directly on the
    // repository further down are not covered by that and have to be taken back by name in the
    // destructor.
    add(repository->subscribeToCallStateChanged(
        ::Call::Repository::CallStateCallback([this](const CallEventPointer& call, ::Call::State::Type state) {
            if (Observer* observer = _facade.observer())
                observer->onCallStateChanged(call, state);
        })));
    add(repository->subscribeToMediaStateChanged(
        ::Call::Repository::EventCallback([this](const CallEventPointer& call) { onMediaStateChanged(call); })));
    // A hold change reaches the repository as a change of the call's status.
    add(repository->subscribeToSomeStatusChanged(
        ::Call::Repository::EventCallback([this](const CallEventPointer& call) { onSomeStatusChanged(call); })));
    // The rate and transfer-offer callbacks are set and cleared without an owner, while the
    // transfer-result and change callbacks are registered under this and must be removed with the
    // same pointer.
    repository->setRateCheckCallback(
        ::Call::Repository::EventCallback([this](const CallEventPointer& call) { onRateKnown(call); }));
    repository->setTransferOfferedCallback(::Call::Repository::EventCallback([this](const CallEventPointer& call) {
        if (Observer* observer = _facade.observer())
            observer->onTransferOffered(call);
    }));
    repository->addTransferResultCallback(
        this, ::Call::Repository::TransferResultCallback([this](const CallEventPointer& call, bool success) {
            if (Observer* observer = _facade.observer())
                observer->onTransferResult(call, success);
        }));
    repository->addChangeCallback(this, ::Call::Repository::ChangeCallback([this] {
                                      if (Observer* observer = _facade.observer())
                                          observer->onCallRepositoryChanged();
                                  }));
    // The subscription is kept in a member, since its end is what stops the events; a missing bus
    // only means that no microphone time-out is reported.
    if (const auto bus = SdkServiceHolder::get<::Events::SdkBus>().lock())
        _busSubscription =
            bus->onAny(::Events::SdkBus::Callback([this](const ::Events::SdkEvent& event) { onBusEvent(event); }));
}

Implementation::Calls::~Calls() {
    // The repository goes after the facade while the SDK runs; when it went first there is nothing
    // left to take back.
    if (const auto repository = _repository.lock()) {
        repository->clearRateCheckCallback();
        repository->clearTransferOfferedCallback();
        repository->removeTransferResultCallback(this);
        repository->removeChangeCallback(this);
    }
    // Ended in the body, before any member is destroyed, so that no bus event can reach onBusEvent
    // on a half-destroyed object.
    _busSubscription.reset();
    _repository.reset();
    // The handles go with the disposer base, after this body.
}

// Refreshes the event's attributes first and tells the observer last, so the observer can already
// read the new codecs and interface name from the event. Without an observer the attributes are
// left as they were.
void Implementation::Calls::onMediaStateChanged(const CallEventPointer& call) {
    Observer* observer = _facade.observer();
    const auto repository = _repository.lock();
    if (!observer || !repository || !call)
        return;
    ::Call::Base* found = repository->getCall(call);
    // The event can outlast its entry in the repository; such late news is dropped.
    if (!found)
        return;
    // With opus both ways and no video codec this gives
    // {"audio":{"in":"opus","out":"opus"},"video":{"in":"","out":""}}. The local string has to
    // live through setAttribute, which gets only a reference to its characters.
    const std::string codecs = codecsJson(found->codecStatus());
    call->setAttribute(krel::string_ref("codecs"), textRef(codecs));
    call->setAttribute(krel::string_ref("netInterfaceName"), found->networkDetails().interfaceName);
    observer->onMediaStatusChanged(call, found->mediaStatus());
}

void Implementation::Calls::onRateKnown(const CallEventPointer& call) {
    Observer* observer = _facade.observer();
    const auto repository = _repository.lock();
    if (!observer || !repository || !call)
        return;
    ::Call::Base* found = repository->getCall(call);
    // Null for a call that has no rate check, in which case neither the attribute nor the observer
    // is touched.
    const ::Call::CallWithRateCheck* rated = found ? found->asCallWithRateCheck() : nullptr;
    if (!rated)
        return;
    const Rate::Record& rate = rated->rate();
    // An invalid record removes the attribute, so that the event does not go on carrying an
    // earlier rate. The observer is called in both cases and has to look at rate.valid itself.
    if (rate.valid)
        call->setAttribute(krel::string_ref("callRate"), textRef(rateJson(rate)));
    else
        (void)call->removeAttribute(krel::string_ref("callRate"));
    observer->onCallRate(call, rate);
}

// Nothing is compared with an earlier hold state, so a status change that left the hold alone
// reports the same state to the observer again.
void Implementation::Calls::onSomeStatusChanged(const CallEventPointer& call) {
    Observer* observer = _facade.observer();
    const auto repository = _repository.lock();
    if (!observer || !repository)
        return;
    if (::Call::Base* found = repository->getCall(call))
        observer->onCallHoldStateChanged(call, found->holdState());
}

void Implementation::Calls::onBusEvent(const ::Events::SdkEvent& event) {
    // The event is recognised by its position among the alternatives, so reordering them would
    // change which event gets through.
    if (event.index() != 0) // only the simulated microphone's time-out
        return;
    if (Observer* observer = _facade.observer())
        observer->onSimulatedMicrophoneStopped();
}

// False for a null event and once the repository is gone, so commands can use it as their only
// test of the call.
bool Implementation::Calls::hasCall(CallEventPointer call) {
    const auto repository = _repository.lock();
    return repository && call && repository->hasCall(call);
}

Instance::Calls::CallEventSet Implementation::Calls::getActiveGroupCalls() {
    CallEventSet out;
    const auto repository = _repository.lock();
    if (!repository)
        return out;
    // No active group is a normal state and gives an empty set, the same as a missing repository.
    const krel::optional<krel::string> group = repository->getActiveGroupId();
    if (!group)
        return out;
    // Calls without an event are skipped and the set holds an event once, so the result can be
    // smaller than the group.
    for (const ::Call::Base* call : repository->getAllCallsInGroupConst(*group))
        if (call && call->event())
            out.insert(call->event());
    return out;
}

// The live or dead call of the event while the repository is there, null otherwise; the repository
// reference is held by the caller for as long as it uses the call.
#define FIND_CALL(call)                                                                                           \
    const auto repository = _repository.lock();                                                                   \
    ::Call::Base* const found = repository && (call) ? repository->getCall(call) : nullptr

Call::State::Type Implementation::Calls::getState(CallEventPointer call) {
    // The macro declares repository and found in the current scope, so it can stand only once per
    // block. An unknown call reads as Terminated here; hasCall tells the two cases apart.
    FIND_CALL(call);
    return found ? found->state() : ::Call::State::Terminated;
}

bool Implementation::Calls::answer(CallEventPointer call, AnswerIntent intent) {
    CallHandler* handler = callHandler();
    // The tests run from left to right, so the event is moved into the handler only after it was
    // found to be non-null. False means no handler, no event or a refusal by the handler.
    return handler && call && handler->answerIncoming(std::move(call), intent);
}

bool Implementation::Calls::answerWithMedia(CallEventPointer call, Call::DesiredMedia media) {
    CallHandler* handler = callHandler();
    return handler && call && handler->answerIncomingWithMedia(std::move(call), media);
}

bool Implementation::Calls::reject(CallEventPointer call, const Call::RejectReason& reason) {
    CallHandler* handler = callHandler();
    // Only the type of the reason travels on to the handler; anything else in the object is not
    // used.
    return handler && call && handler->rejectHere(std::move(call), reason.type);
}

bool Implementation::Calls::rejectEverywhere(CallEventPointer call, const Call::RejectReason& reason) {
    CallHandler* handler = callHandler();
    return handler && call && handler->rejectEverywhere(std::move(call), reason.type);
}

bool Implementation::Calls::rejectWithStatus(CallEventPointer call, const krel::string& code,
                                             const krel::string& phrase, const krel::string& warning) {
    CallHandler* handler = callHandler();
    // Code, phrase and warning are handed on as given, without a check of their form here.
    return handler && call && handler->rejectWithResponse(std::move(call), true, code, phrase, warning);
}

bool Implementation::Calls::ignore(CallEventPointer call) {
    FIND_CALL(call);
    // Only a ringing incoming call can be ignored; one that is already in IncomingIgnored gives
    // false.
    return found && found->state() == ::Call::State::IncomingRinging && found->ignoreIncoming();
}

// True means that the request was handed to the handler, not that the call is held already; a
// resulting status change reaches the observer through onSomeStatusChanged.
bool Implementation::Calls::setHold(CallEventPointer call, bool hold) {
    CallHandler* handler = callHandler();
    if (!handler || !hasCall(call))
        return false;
    handler->setHeld(std::move(call), hold);
    return true;
}

Call::HoldState Implementation::Calls::getHoldStates(CallEventPointer call) {
    FIND_CALL(call);
    return found ? found->holdState() : ::Call::HoldState{};
}

// The file goes into the calls through the media bridge, which keeps it; nothing of it stays here.
void Implementation::Calls::startFilePlayback(krel::shared_ptr<krel::deserializer> source, bool loop) {
    // A null source is dropped before the bridge sees it. The bridge's own answer is discarded
    // too, so a caller who needs to know whether playback began has to ask isFilePlaying.
    if (!source)
        return;
    if (const auto controller = mediaController())
        (void)controller->startFilePlayback(std::move(source), loop);
}

bool Implementation::Calls::stopFilePlayback() {
    const auto controller = mediaController();
    // The bridge is asked to stop only while a file plays, so false also covers the case that
    // nothing was playing.
    return controller && controller->isFilePlaying() && controller->stopFilePlayback();
}

bool Implementation::Calls::isFilePlaying() {
    const auto controller = mediaController();
    return controller && controller->isFilePlaying();
}

bool Implementation::Calls::hangup(CallEventPointer call, const krel::string& reason) {
    CallHandler* handler = callHandler();
    return handler && call && handler->hangup(std::move(call), krel::string(reason));
}

// Works in two steps: end the call if it is still going, then look it up again and remove it if it
// is over. For an established call the result is true only if the hang-up has brought it to a
// terminal state by the time the second look-up runs; otherwise the call stays in the repository
// and false is returned.
bool Implementation::Calls::close(CallEventPointer call) {
    {
        // The inner block limits the macro's names, which are declared again below, and keeps this
        // pointer from being used after the call was ended, when it may no longer be valid.
        FIND_CALL(call);
        if (!found)
            return false;
        // Already over (refused with an explicit status, say): nothing to end, only to remove.
        if (!::Call::isTerminalState(found->state())) {
            const ::Call::State::Type state = found->state();
            // An incoming call that nobody has answered is rejected; a call in any other live
            // state is hung up.
            if (state == ::Call::State::IncomingRinging || state == ::Call::State::IncomingIgnored) {
                if (CallHandler* handler = callHandler())
                    handler->rejectHere(call, ::Call::RejectReason::Type::User());
            } else {
                // The result is not looked at, because the state test after the block decides.
                hangup(call, krel::string());
            }
        }
    }
    FIND_CALL(call);
    // A call that is still ending must not be removed, and one that has left the repository in the
    // meantime gives false as well.
    if (!found || !::Call::isTerminalState(found->state()))
        return false;
    repository->removeCall(call);
    return true;
}

Call::RtpStatistics Implementation::Calls::getStatistics(CallEventPointer call) {
    FIND_CALL(call);
    // A default object stands for an unknown call, so callers cannot tell it from a call that has
    // no statistics yet.
    return found ? found->rtpStatistics() : ::Call::RtpStatistics{};
}

Call::MediaDescriptions Implementation::Calls::getMediaStatus(CallEventPointer call) {
    FIND_CALL(call);
    return found ? found->mediaDescriptions() : ::Call::MediaDescriptions{};
}

Call::NetworkDetails Implementation::Calls::getNetworkDetails(CallEventPointer call) {
    FIND_CALL(call);
    return found ? found->networkDetails() : ::Call::NetworkDetails{};
}

double Implementation::Calls::getDefaultIncomingEnergyPeriod(CallEventPointer call) {
    FIND_CALL(call);
    // Zero is the answer for an unknown call in all the energy queries, the outgoing ones
    // included.
    return found ? found->defaultIncomingEnergyPeriod() : 0;
}

double Implementation::Calls::getIncomingEnergyPeriod(CallEventPointer call) {
    FIND_CALL(call);
    return found ? found->incomingEnergyPeriod() : 0;
}

void Implementation::Calls::setIncomingEnergyPeriod(CallEventPointer call, double seconds) {
    FIND_CALL(call);
    // NaN, infinity and negative values are ignored without notice and the earlier period stays; 0
    // is accepted.
    if (found && usablePeriod(seconds))
        found->setIncomingEnergyPeriod(seconds);
}

std::uint32_t Implementation::Calls::getIncomingEnergyPeriodUnits(CallEventPointer call, double seconds) {
    FIND_CALL(call);
    if (!found || !usablePeriod(seconds))
        return 0;
    const std::int32_t units = found->effectiveIncomingEnergyPeriod(seconds);
    // Values below one become 0 before the sign is dropped; a plain cast would turn -1 into
    // 4294967295.
    return units > 0 ? static_cast<std::uint32_t>(units) : 0;
}

double Implementation::Calls::getIncomingEnergy(CallEventPointer call) {
    FIND_CALL(call);
    return found ? found->incomingAudioEnergy() : 0;
}

// The outgoing queries and setters mirror the incoming ones with the same tests, so a change to
// one side belongs in the other too.
double Implementation::Calls::getDefaultOutgoingEnergyPeriod(CallEventPointer call) {
    FIND_CALL(call);
    return found ? found->defaultOutgoingEnergyPeriod() : 0;
}

double Implementation::Calls::getOutgoingEnergyPeriod(CallEventPointer call) {
    FIND_CALL(call);
    return found ? found->outgoingEnergyPeriod() : 0;
}

void Implementation::Calls::setOutgoingEnergyPeriod(CallEventPointer call, double seconds) {
    FIND_CALL(call);
    if (found && usablePeriod(seconds))
        found->setOutgoingEnergyPeriod(seconds);
}

std::uint32_t Implementation::Calls::getOutgoingEnergyPeriodUnits(CallEventPointer call, double seconds) {
    FIND_CALL(call);
    if (!found || !usablePeriod(seconds))
        return 0;
    const std::int32_t units = found->effectiveOutgoingEnergyPeriod(seconds);
    return units > 0 ? static_cast<std::uint32_t>(units) : 0;
}

double Implementation::Calls::getOutgoingEnergy(CallEventPointer call) {
    FIND_CALL(call);
    return found ? found->outgoingAudioEnergy() : 0;
}

// Recording works on whole groups: the call serves only to find its group, and the request affects
// the other calls in it as well. Passing false asks for a pause.
bool Implementation::Calls::setGroupRecording(CallEventPointer call, bool record) {
    FIND_CALL(call);
    if (!found)
        return false;
    const krel::optional<krel::string> group = repository->getGroupId(call);
    if (!group)
        return false;
    return record ? repository->startRecordingGroup(*group) : repository->pauseRecordingGroup(*group);
}

Call::RecordingStatus Implementation::Calls::getRecordingStatus(CallEventPointer call) {
    FIND_CALL(call);
    return found ? found->recordingStatus() : ::Call::RecordingStatus{};
}

krel::optional<krel::xml::tree> Implementation::Calls::findSipHeader(CallEventPointer call, const krel::string& name) {
    FIND_CALL(call);
    const ::Call::Sip* sip = found ? found->asSip() : nullptr;
    // Three cases end in an empty result: a call that is not SIP, an empty name and a header that
    // is not there.
    const krel::xml::tree* header = sip && !name.empty() ? sip->findHeader(name.view()) : nullptr;
    // The header is copied, because the pointer leads into data of the call, which this method
    // does not keep alive for its caller.
    return header ? krel::optional<krel::xml::tree>(krel::xml::tree(*header)) : krel::optional<krel::xml::tree>();
}

std::pair<krel::string, krel::string> Implementation::Calls::getInviteResponseStatus(CallEventPointer call) {
    FIND_CALL(call);
    const ::Call::Sip* sip = found ? found->asSip() : nullptr;
    // Two empty strings stand for an unknown call or one that is not SIP.
    return sip ? sip->inviteResponseStatus() : std::pair<krel::string, krel::string>();
}

krel::string Implementation::Calls::getGroupDtmfDigits(CallEventPointer call) {
    FIND_CALL(call);
    if (!found)
        return {};
    // The digits are stored per group, so calls that share a group give the same text, and
    // clearing through one call clears it for the others.
    const krel::optional<krel::string> group = repository->getGroupId(call);
    return group ? krel::string(repository->getDtmfDigits(*group)) : krel::string();
}

void Implementation::Calls::clearGroupDtmfDigits(CallEventPointer call) {
    FIND_CALL(call);
    if (!found)
        return;
    if (const krel::optional<krel::string> group = repository->getGroupId(call))
        repository->clearDtmfDigits(*group);
}

bool Implementation::Calls::setDesiredMedia(CallEventPointer call, Call::DesiredMedia media) {
    FIND_CALL(call);
    // Calls of other kinds are refused and keep their media; getDesiredMedia answers with a fixed
    // value for those.
    if (!found || !found->asDirizivSip())
        return false;
    found->setMediaOptions(media);
    return true;
}

// The answer can differ from what setDesiredMedia stored: audio is forced on and the fourth and
// fifth flags off. Media stored with audio off and fourth on therefore come back with audio on and
// fourth off. Only the local copy is altered, not the call.
Call::DesiredMedia Implementation::Calls::getDesiredMedia(CallEventPointer call) {
    FIND_CALL(call);
    if (!found)
        return ::Call::DesiredMedia::fromBits(0);
    if (!found->asDirizivSip())
        return ::Call::DesiredMedia::fromBits(1);
    ::Call::DesiredMedia media = found->mediaOptions();
    media.audio = true;
    media.fourth = false;
    media.fifth = false;
    return media;
}

void Implementation::Calls::forceMediaOffer(CallEventPointer call) {
    FIND_CALL(call);
    if (found)
        found->forceOurOffer();
}

std::uint32_t Implementation::Calls::getActiveCallCount() {
    const auto repository = _repository.lock();
    return repository ? static_cast<std::uint32_t>(::Call::activeCallCount(*repository)) : 0;
}

bool Implementation::Calls::isDtmfProgramWaiting(CallEventPointer call) {
    FIND_CALL(call);
    // A program counts as waiting only while the call is established; before and after that the
    // answer is false, whatever the program says.
    if (!found || found->state() != ::Call::State::Established)
        return false;
    const ::Call::Repository::DtmfProgram* program = repository->getDtmfProgram(call);
    return program && program->waitingForContinue();
}

void Implementation::Calls::continueDtmfProgram(CallEventPointer call, bool clearRest) {
    FIND_CALL(call);
    if (!found)
        return;
    // The program belongs to the repository, whose shared reference is held through this call.
    // Unlike isDtmfProgramWaiting, this does not test the call's state.
    if (::Call::Repository::DtmfProgram* program = repository->getDtmfProgram(call))
        program->continueProgram(clearRest);
}

// Splits the program's plan at semicolons and keeps empty parts: "12;34" gives "12" and "34",
// while "1;;2;" gives "1", an empty part, "2" and another empty part.
krel::array<krel::string> Implementation::Calls::getDtmfProgramParts(CallEventPointer call) {
    krel::array<krel::string> parts;
    FIND_CALL(call);
    if (!found)
        return parts;
    const ::Call::Repository::DtmfProgram* program = repository->getDtmfProgram(call);
    if (!program)
        return parts;
    const krel::string& plan = program->plan();
    // Without this test the loop would report one empty part for an empty plan.
    if (plan.empty())
        return parts;
    std::int32_t begin = 0;
    // The loop runs one step past the last character so that the part after the last semicolon is
    // added too.
    for (std::int32_t i = 0; i <= plan.size(); ++i) {
        // The end test must come first, as it keeps plan[i] from being read at the end position.
        if (i == plan.size() || plan[i] == ';') {
            // For "12;34" the first part is taken at i = 2 with begin 0 and length 2, then begin
            // becomes 3; the second is taken at i = 5, again with length 2.
            parts.push_back(krel::string(krel::string_ref(plan.data() + begin, i - begin)));
            begin = i + 1;
        }
    }
    return parts;
}

// The video half of the media bridge; null on a platform without one (this desktop's).
static const Rtp::Bridge::ControllerWithVideo* videoPart(const krel::shared_ptr<Rtp::Bridge::Controller>& controller) {
    // The pointer is borrowed from the controller. The callers below pass a temporary shared
    // pointer and only test the result for null, so they do not depend on it afterwards.
    return controller ? static_cast<const Rtp::Bridge::Controller&>(*controller).videoComponent() : nullptr;
}

Instance::Calls::VideoActivity Implementation::Calls::getVideoActivity(CallEventPointer call) {
    FIND_CALL(call);
    if (!found || !videoPart(mediaController()))
        return {};
    const ::Call::CodecStatus::Medium& video = found->codecStatus().media[1];
    // A direction counts only when the medium is active and has a codec for it: active with
    // receive codec VP8 and an empty send codec gives true for receiving and false for sending.
    return VideoActivity{video.active && !video.receiveCodec.empty(), video.active && !video.sendCodec.empty()};
}

bool Implementation::Calls::canUseVideo(CallEventPointer call) {
    FIND_CALL(call);
    if (!found || !videoPart(mediaController()))
        return false;
    const auto status = SdkServiceHolder::get<NetworkStatusService>().lock();
    // Without the status service the type is None, and the call's own two tests then decide for
    // that type.
    const Rurezizer::Network::Type type = status ? status->getNetworkType() : Rurezizer::Network::Type::None;
    // The account's video setting and codec list for that network, then the call itself.
    return found->accountMediaSetting(type) && found->offersMedia(type);
}

// ---- conferences

Implementation::Calls::Conferences::Conferences() : _repository(SdkServiceHolder::get<::Call::Repository>()) {}

Implementation::Calls::Conferences::~Conferences() = default;

std::uint32_t Implementation::Calls::Conferences::getGroupCount() {
    const auto repository = _repository.lock();
    if (!repository)
        return 0;
    const std::int32_t count = repository->getGroupCount(false);
    // A negative count becomes 0 instead of wrapping to a huge unsigned number.
    return count > 0 ? static_cast<std::uint32_t>(count) : 0;
}

krel::string Implementation::Calls::Conferences::getCallGroupId(CallEventPointer call) {
    FIND_CALL(call);
    if (!found)
        return {};
    const krel::optional<krel::string> group = repository->getGroupId(call);
    // An empty id stands for a call without a group as well as for an unknown call.
    return group ? *group : krel::string();
}

krel::string Implementation::Calls::Conferences::generateGroupId(const krel::string& streamKey) {
    const auto repository = _repository.lock();
    return repository ? repository->generateUniqueGroupId(streamKey) : krel::string();
}

Instance::Calls::CallEventSet Implementation::Calls::Conferences::getGroupCalls(const krel::string& groupId) {
    CallEventSet out;
    const auto repository = _repository.lock();
    // The group is tested before its calls are asked for, so an unknown id gives an empty set.
    if (!repository || !repository->hasGroup(groupId))
        return out;
    for (const ::Call::Base* call : repository->getAllCallsInGroupConst(groupId))
        if (call && call->event())
            out.insert(call->event());
    return out;
}

// Goes through the ids of the repository's groups and keeps those whose stream key equals the
// given one; no index by stream exists here, so the cost grows with the number of groups.
Instance::Calls::Conferences::GroupIdSet
Implementation::Calls::Conferences::getStreamGroups(const krel::string& streamKey) {
    GroupIdSet out;
    const auto repository = _repository.lock();
    if (!repository)
        return out;
    for (const krel::string& id : repository->getAllGroupIds(false)) {
        // Every id the repository made has the separator; one that does not names no stream.
        if (std::string_view(id.data(), static_cast<std::size_t>(id.size())).find('@') == std::string_view::npos)
            continue;
        const krel::string_ref key = repository->streamKeyOfGroupId(id);
        // The views compare length and bytes, so the key "ab" does not match "abc", and a zero
        // byte inside a key does not cut the comparison short.
        if (std::string_view(key.data(), static_cast<std::size_t>(key.size())) ==
            std::string_view(streamKey.data(), static_cast<std::size_t>(streamKey.size())))
            out.insert(id);
    }
    return out;
}

Instance::Calls::Conferences::GroupIdSet Implementation::Calls::Conferences::getGroups() {
    GroupIdSet out;
    if (const auto repository = _repository.lock())
        for (const krel::string& id : repository->getAllGroupIds(false))
            out.insert(id);
    return out;
}

std::uint32_t Implementation::Calls::Conferences::getGroupCallCount(const krel::string& groupId) {
    const auto repository = _repository.lock();
    if (!repository)
        return 0;
    const krel::optional<std::int32_t> count = repository->getGroupCallCount(groupId);
    // An unknown group and a group without calls both give 0.
    return count && *count > 0 ? static_cast<std::uint32_t>(*count) : 0;
}

krel::optional<krel::string> Implementation::Calls::Conferences::getActiveGroupId() {
    const auto repository = _repository.lock();
    // An empty result means that no group is active or that the repository is gone.
    return repository ? repository->getActiveGroupId() : krel::optional<krel::string>();
}

bool Implementation::Calls::Conferences::activateGroup(const krel::optional<krel::string>& groupId) {
    CallHandler* handler = callHandler();
    // An empty optional is passed on as it is, and whether the group exists is left to the
    // handler.
    return handler && handler->activateGroup(groupId);
}

// The result only tells whether the handler took the request. What the completion finds out is not
// reported to the caller.
bool Implementation::Calls::Conferences::move(CallEventPointer call, const krel::string& groupId) {
    CallHandler* handler = callHandler();
    if (!handler || !call)
        return false;
    // The event itself is moved into the handler, so the completion needs its own copy to find the
    // call afterwards.
    CallEventPointer kept = call;
    return handler->moveToConference(std::move(call), groupId, CallHandler::Completion([this, kept](bool done) {
        if (!done)
            return;
        // Both are looked up afresh, since the completion may run after the repository or the
        // context has gone.
        const auto repository = _repository.lock();
        CallHandler* current = callHandler();
        if (!repository || !current)
            return;
        // The group is read from the repository and not taken from groupId, so the one activated
        // is the one the call is in now.
        const krel::optional<krel::string> group = repository->getGroupId(kept);
        if (!group)
            return;
        // Activation comes first and the hold is lifted after it, so the call resumes in a group
        // that has already been asked to become active.
        current->activateGroup(*group);
        current->setHeld(kept, false);
    }));
}

// Takes the call out of its conference and then either activates the group it ends up in or puts
// it on hold. Nothing is returned, so a failed split passes without news from here.
void Implementation::Calls::Conferences::split(CallEventPointer call, bool activate) {
    CallHandler* handler = callHandler();
    if (!handler || !call)
        return;
    CallEventPointer kept = call;
    handler->splitFromConference(call, CallHandler::Completion([this, kept, activate](bool done) {
        if (!done)
            return;
        const auto repository = _repository.lock();
        CallHandler* current = callHandler();
        if (!repository || !current)
            return;
        // A call that is not to become active is held, and the active group is left alone.
        if (!activate) {
            current->setHeld(kept, true);
            return;
        }
        // The id has to be asked for now, after the split, because the call's earlier group is not
        // the one to activate.
        if (const krel::optional<krel::string> group = repository->getGroupId(kept))
            current->activateGroup(*group);
    }));
}

void Implementation::Calls::Conferences::transfer(CallEventPointer call, CallEventPointer target) {
    FIND_CALL(call);
    ::Call::Base* const other = found && target ? repository->getCall(target) : nullptr;
    // Both calls must be known and must differ; a call is not transferred to itself. The
    // repository reference held here covers both raw pointers.
    if (found && other && found != other)
        found->transferTo(*other);
}

void Implementation::Calls::Conferences::redirect(CallEventPointer call, const krel::string& target) {
    FIND_CALL(call);
    // Only a SIP call of a regular account has an INVITE to answer with the new address.
    if (!found || !found->asSip())
        return;
    found->asSip()->forwardIncomingToText(target);
}

bool Implementation::Calls::Conferences::attendedTransfer(CallEventPointer source, CallEventPointer target) {
    const auto repository = _repository.lock();
    // The repository gets the two events directly and finds the calls itself, so only null events
    // are sorted out here.
    return repository && source && target && repository->attendedTransfer(source, target);
}

bool Implementation::Calls::Conferences::rejectTransferOffer(CallEventPointer call) {
    FIND_CALL(call);
    if (!found)
        return false;
    // True says that the call was found, not that an offer was pending; isTransferOffered answers
    // that.
    found->rejectTransferOffer();
    return true;
}

Instance::Calls::CallEventPointer
Implementation::Calls::Conferences::acceptTransferOffer(CallEventPointer call, const Call::DesiredMedia& media) {
    FIND_CALL(call);
    // An ended call may still be in the repository, so being found is not enough to accept an
    // offer on it; the result is then a null event.
    if (!found || ::Call::isTerminalState(found->state()))
        return {};
    return repository->acceptOfferedTransfer(call, media);
}

bool Implementation::Calls::Conferences::isTransferOffered(CallEventPointer call) {
    FIND_CALL(call);
    return found && found->isTransferOffered();
}

Instance::Calls::CallEventPointer Implementation::Calls::Conferences::getTransferOfferEvent(CallEventPointer call) {
    FIND_CALL(call);
    // Null for an unknown call; otherwise the call's second event, which is separate from the one
    // used to look it up.
    return found ? found->secondaryEvent() : CallEventPointer();
}

#undef FIND_CALL

} // namespace Rurezizer
