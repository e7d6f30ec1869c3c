// The SDK's calls area behind the facade: a forwarder over the call repository and the context's
// call handler, which also turns the repository's notices into observer calls.
//
// It keeps no call data. The repository is held weakly and locked for each operation; once it is
// gone (the SDK's services stopped) every operation answers its neutral value. The notices reach the
// observer the facade holds at that moment; with none they are dropped.
//
// Thread: the SDK's main thread.
#pragma once

#include "krel_handle.h"
#include "krel_shared_ptr.h"

#include "shared/Call/CallRepository.h"
#include "shared/Events/GenericBus.h"
#include "shared/Interface/Calls.h"
#include "shared/Interface/Implementation/Implementation.h"

class CallHandler;

namespace Rurezizer {

// Operations on a call take the event pointer by value, so each works on its own copy even if the
// caller's pointer is reset meanwhile. The methods override Instance::Calls, so a signature
// changed here must change in the interface too, or the override check stops the build.
class Implementation::Calls final : public Instance::Calls, public krel::enable_handle2_disposer {
public:
    explicit Calls(Implementation& facade);
    ~Calls() override;

    // Only declared here; the definition follows the outer class. It keeps its own weak repository
    // pointer, so using it takes no Calls object.
    class Conferences;

    bool hasCall(CallEventPointer call) override;
    CallEventSet getActiveGroupCalls() override;
    Call::State::Type getState(CallEventPointer call) override;
    bool answer(CallEventPointer call, AnswerIntent intent) override;
    bool answerWithMedia(CallEventPointer call, Call::DesiredMedia media) override;
    bool reject(CallEventPointer call, const Call::RejectReason& reason) override;
    bool rejectEverywhere(CallEventPointer call, const Call::RejectReason& reason) override;
    // The three texts share one type, so swapped arguments still compile: the order is code,
    // phrase, warning.
    bool rejectWithStatus(CallEventPointer call, const krel::string& code, const krel::string& phrase,
                          const krel::string& warning) override;
    bool ignore(CallEventPointer call) override;
    bool setHold(CallEventPointer call, bool hold) override;
    Call::HoldState getHoldStates(CallEventPointer call) override;
    // Names no call and returns nothing, so a caller cannot learn from it whether playback began;
    // isFilePlaying is the operation that answers that. The source is shared, so the caller may
    // let go of its own pointer.
    void startFilePlayback(krel::shared_ptr<krel::deserializer> source, bool loop) override;
    bool stopFilePlayback() override;
    bool isFilePlaying() override;
    bool hangup(CallEventPointer call, const krel::string& reason) override;
    bool close(CallEventPointer call) override;
    Call::RtpStatistics getStatistics(CallEventPointer call) override;
    Call::MediaDescriptions getMediaStatus(CallEventPointer call) override;
    Call::NetworkDetails getNetworkDetails(CallEventPointer call) override;
    double getDefaultIncomingEnergyPeriod(CallEventPointer call) override;
    double getIncomingEnergyPeriod(CallEventPointer call) override;
    void setIncomingEnergyPeriod(CallEventPointer call, double seconds) override;
    // The period is an argument here, unlike in getIncomingEnergyPeriod, and the answer is a whole
    // unsigned count rather than seconds.
    std::uint32_t getIncomingEnergyPeriodUnits(CallEventPointer call, double seconds) override;
    double getIncomingEnergy(CallEventPointer call) override;
    double getDefaultOutgoingEnergyPeriod(CallEventPointer call) override;
    double getOutgoingEnergyPeriod(CallEventPointer call) override;
    void setOutgoingEnergyPeriod(CallEventPointer call, double seconds) override;
    std::uint32_t getOutgoingEnergyPeriodUnits(CallEventPointer call, double seconds) override;
    double getOutgoingEnergy(CallEventPointer call) override;
    bool setGroupRecording(CallEventPointer call, bool record) override;
    Call::RecordingStatus getRecordingStatus(CallEventPointer call) override;
    // The optional lets a missing result be told from an empty tree, so test it before reading.
    krel::optional<krel::xml::tree> findSipHeader(CallEventPointer call, const krel::string& name) override;
    std::pair<krel::string, krel::string> getInviteResponseStatus(CallEventPointer call) override;
    krel::string getGroupDtmfDigits(CallEventPointer call) override;
    void clearGroupDtmfDigits(CallEventPointer call) override;
    bool setDesiredMedia(CallEventPointer call, Call::DesiredMedia media) override;
    Call::DesiredMedia getDesiredMedia(CallEventPointer call) override;
    void forceMediaOffer(CallEventPointer call) override;
    std::uint32_t getActiveCallCount() override;
    bool isDtmfProgramWaiting(CallEventPointer call) override;
    void continueDtmfProgram(CallEventPointer call, bool clearRest) override;
    krel::array<krel::string> getDtmfProgramParts(CallEventPointer call) override;
    VideoActivity getVideoActivity(CallEventPointer call) override;
    bool canUseVideo(CallEventPointer call) override;

private:
    // The three call handlers borrow the pointer for the length of the notice; one that needs the
    // event later has to copy it.
    void onMediaStateChanged(const CallEventPointer& call);
    void onRateKnown(const CallEventPointer& call);
    void onSomeStatusChanged(const CallEventPointer& call);
    // The leading :: is needed: inside Implementation the plain name Events finds the nested
    // events area, not the global namespace that holds the bus types.
    void onBusEvent(const ::Events::SdkEvent& event);

    // Members are destroyed in reverse order, so the bus subscription declared last goes first,
    // while the repository pointer and the facade reference can still be used by a notice. Keep it
    // last.
    krel::weak_ptr<::Call::Repository> _repository;
    Implementation& _facade; // outlives this area
    ::Events::SdkBus::Subscription _busSubscription;
};

// Takes no facade, so it has no observer to tell; its only state is the weak repository pointer.
class Implementation::Calls::Conferences final : public Instance::Calls::Conferences {
public:
    Conferences();
    ~Conferences() override;

    std::uint32_t getGroupCount() override;
    krel::string getCallGroupId(CallEventPointer call) override;
    krel::string generateGroupId(const krel::string& streamKey) override;
    CallEventSet getGroupCalls(const krel::string& groupId) override;
    GroupIdSet getStreamGroups(const krel::string& streamKey) override;
    GroupIdSet getGroups() override;
    std::uint32_t getGroupCallCount(const krel::string& groupId) override;
    // An unset optional stands for no active group, which an empty id could not express as
    // clearly.
    krel::optional<krel::string> getActiveGroupId() override;
    // Accepts the same optional type that getActiveGroupId returns, so a saved answer can be
    // handed back as it is.
    bool activateGroup(const krel::optional<krel::string>& groupId) override;
    bool move(CallEventPointer call, const krel::string& groupId) override;
    // Returns nothing, as do transfer and redirect, so a caller cannot detect a failure from the
    // call itself.
    void split(CallEventPointer call, bool activate) override;
    void transfer(CallEventPointer call, CallEventPointer target) override;
    void redirect(CallEventPointer call, const krel::string& target) override;
    // Both arguments have the same type, so the compiler does not notice them swapped: source
    // first, then target.
    bool attendedTransfer(CallEventPointer source, CallEventPointer target) override;
    bool rejectTransferOffer(CallEventPointer call) override;
    // Test the returned pointer before use, since there may be no call to give back.
    CallEventPointer acceptTransferOffer(CallEventPointer call, const Call::DesiredMedia& media) override;
    bool isTransferOffered(CallEventPointer call) override;
    CallEventPointer getTransferOfferEvent(CallEventPointer call) override;

private:
    // Separate from the pointer in Calls; a change to how one is set does not reach the other.
    krel::weak_ptr<::Call::Repository> _repository;
};

} // namespace Rurezizer
