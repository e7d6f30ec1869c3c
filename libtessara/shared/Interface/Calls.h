// The facade's calls area: everything about one call after it exists, with its conferences. Placing a
// call is not here (the events area posts new call events).
//
// A call is named by its history event. An operation about a call the repository does not hold (or
// any operation once the SDK's services are gone) changes nothing and answers the neutral value its
// comment names: false, empty, null, zero, or the state Terminated. Operations that need policy go
// through the context's call handler and answer what it answers; without a running context they
// answer false.
//
// Thread: the SDK's main thread.
#pragma once

#include "krel_array.h"
#include "krel_optional.h"
#include "krel_serializer.h"
#include "krel_shared_ptr.h"
#include "krel_string.h"
#include "krel_xml_tree.h"

#include "shared/Call/CallBase.h"
#include "shared/Call/CallState.h"
#include "shared/Call/RejectReason.h"
#include "shared/EventHistory/Event.h"
#include "shared/Interface/Instance.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <utility>

namespace Rurezizer {

class Instance::Calls {
public:
    using CallEventPointer = EventHistory::CallEvent::Pointer;
    // Orders call events by identity (the address of the one object of each event).
    struct ByIdentity {
        bool operator()(const CallEventPointer& a, const CallEventPointer& b) const noexcept {
            return std::less<const EventHistory::CallEvent*>{}(a.get(), b.get());
        }
    };
    // Without duplicates, ordered by identity.
    using CallEventSet = std::set<CallEventPointer, ByIdentity>;
    // 0 media as the account and network allow, 1 no outgoing video, 2 video requested.
    using AnswerIntent = std::int32_t;
    // Whether the call's video is received / sent.
    struct VideoActivity {
        bool incoming = false;
        bool outgoing = false;
    };

    virtual ~Calls();

    // Call groups, transfer and redirection.
    class Conferences;
    // Built with the calls area and owned by it.
    Conferences* conferences() const noexcept { return _conferences.get(); }

    virtual bool hasCall(CallEventPointer call) = 0;
    // The calls of the active group; empty without one.
    virtual CallEventSet getActiveGroupCalls() = 0;
    // Terminated for an unknown call.
    virtual Call::State::Type getState(CallEventPointer call) = 0;
    virtual bool answer(CallEventPointer call, AnswerIntent intent) = 0;
    virtual bool answerWithMedia(CallEventPointer call, Call::DesiredMedia media) = 0;
    // Refuses with the "rejectHere" status preferences (default "Busy Here").
    virtual bool reject(CallEventPointer call, const Call::RejectReason& reason) = 0;
    // Refuses with the "rejectEverywhere" status preferences (default "Decline").
    virtual bool rejectEverywhere(CallEventPointer call, const Call::RejectReason& reason) = 0;
    // A ringing incoming call refused with that status; a non-empty warning goes as a 399 warning.
    virtual bool rejectWithStatus(CallEventPointer call, const krel::string& code, const krel::string& phrase,
                                  const krel::string& warning) = 0;
    // A ringing incoming call becomes ignored; true when that happened.
    virtual bool ignore(CallEventPointer call) = 0;
    // True holds, false takes off hold; false for an unknown call.
    virtual bool setHold(CallEventPointer call, bool hold) = 0;
    // Both sides unknown (0) for an unknown call.
    virtual Call::HoldState getHoldStates(CallEventPointer call) = 0;
    // An audio file played into what the calls send (the far ends hear it, muted microphone or not),
    // in place of one playing; `loop` starts it again at its end. The stream is consumed either way;
    // nothing happens without one or without the media bridge.
    virtual void startFilePlayback(krel::shared_ptr<krel::deserializer> source, bool loop) = 0;
    // True when a file played and was stopped.
    virtual bool stopFilePlayback() = 0;
    // False again once the file has played to its end.
    virtual bool isFilePlaying() = 0;
    virtual bool hangup(CallEventPointer call, const krel::string& reason) = 0;
    // Ends the call whatever its state (rejects it while it rings, hangs it up otherwise) and, once
    // it is over, removes it from the repository; true when it was removed.
    virtual bool close(CallEventPointer call) = 0;
    // The audio stream's traffic; all zero and no peer report (-1) for an unknown call.
    virtual Call::RtpStatistics getStatistics(CallEventPointer call) = 0;
    // Empty for an unknown call.
    virtual Call::MediaDescriptions getMediaStatus(CallEventPointer call) = 0;
    // The network the call's media use; empty texts and false for an unknown call.
    virtual Call::NetworkDetails getNetworkDetails(CallEventPointer call) = 0;

    // Audio energy reports, in seconds; 0 for an unknown call.
    virtual double getDefaultIncomingEnergyPeriod(CallEventPointer call) = 0;
    virtual double getIncomingEnergyPeriod(CallEventPointer call) = 0;
    virtual void setIncomingEnergyPeriod(CallEventPointer call, double seconds) = 0;
    // The period in the media layer's whole units (0.25 s is 125).
    virtual std::uint32_t getIncomingEnergyPeriodUnits(CallEventPointer call, double seconds) = 0;
    virtual double getIncomingEnergy(CallEventPointer call) = 0;
    virtual double getDefaultOutgoingEnergyPeriod(CallEventPointer call) = 0;
    virtual double getOutgoingEnergyPeriod(CallEventPointer call) = 0;
    virtual void setOutgoingEnergyPeriod(CallEventPointer call, double seconds) = 0;
    virtual std::uint32_t getOutgoingEnergyPeriodUnits(CallEventPointer call, double seconds) = 0;
    virtual double getOutgoingEnergy(CallEventPointer call) = 0;

    // True starts (or resumes) recording the call's group, false pauses it; false without a group.
    virtual bool setGroupRecording(CallEventPointer call, bool record) = 0;
    // Not recording, 0 s, for an unknown call.
    virtual Call::RecordingStatus getRecordingStatus(CallEventPointer call) = 0;

    // A header of the SIP call (the dialog's, else its INVITE's), as a copy; none for an unknown or
    // non-SIP call or an absent header. A list header is found as "<Name>-List".
    virtual krel::optional<krel::xml::tree> findSipHeader(CallEventPointer call, const krel::string& name) = 0;
    // Code and phrase of the last response to the SIP call's INVITE; two empty texts without one.
    virtual std::pair<krel::string, krel::string> getInviteResponseStatus(CallEventPointer call) = 0;

    // The digits typed in the call's group; empty without one.
    virtual krel::string getGroupDtmfDigits(CallEventPointer call) = 0;
    virtual void clearGroupDtmfDigits(CallEventPointer call) = 0;

    virtual bool setDesiredMedia(CallEventPointer call, Call::DesiredMedia media) = 0;
    // All clear for an unknown call.
    virtual Call::DesiredMedia getDesiredMedia(CallEventPointer call) = 0;
    virtual void forceMediaOffer(CallEventPointer call) = 0;
    // The repository's calls that are not over.
    virtual std::uint32_t getActiveCallCount() = 0;

    // The DTMF program of the call's group: whether it waits for the user (an established call only),
    // letting it go on (with `clearRest` the rest is dropped first), and its rest split at ';' (empty
    // parts kept).
    virtual bool isDtmfProgramWaiting(CallEventPointer call) = 0;
    virtual void continueDtmfProgram(CallEventPointer call, bool clearRest) = 0;
    virtual krel::array<krel::string> getDtmfProgramParts(CallEventPointer call) = 0;

    // Both false for an unknown call, and while the media bridge has no video part.
    virtual VideoActivity getVideoActivity(CallEventPointer call) = 0;
    // Whether the call can take video on the current network: the media bridge has a video part, the
    // call's account allows video there with some video codec, and the call offers it. False for an
    // unknown call.
    virtual bool canUseVideo(CallEventPointer call) = 0;

protected:
    std::unique_ptr<Conferences> _conferences;
};

class Instance::Calls::Conferences {
public:
    using CallEventPointer = EventHistory::CallEvent::Pointer;
    using CallEventSet = Instance::Calls::CallEventSet;
    // Ordered by text.
    using GroupIdSet = std::set<krel::string>;

    virtual ~Conferences();

    virtual std::uint32_t getGroupCount() = 0;
    // Empty when the call is in no group.
    virtual krel::string getCallGroupId(CallEventPointer call) = 0;
    // A new unique group id for the stream key; an empty key is refused (krel::general_exception).
    virtual krel::string generateGroupId(const krel::string& streamKey) = 0;
    virtual CallEventSet getGroupCalls(const krel::string& groupId) = 0;
    // The groups whose stream key equals the key exactly.
    virtual GroupIdSet getStreamGroups(const krel::string& streamKey) = 0;
    virtual GroupIdSet getGroups() = 0;
    // 0 for an unknown group.
    virtual std::uint32_t getGroupCallCount(const krel::string& groupId) = 0;
    virtual krel::optional<krel::string> getActiveGroupId() = 0;
    virtual bool activateGroup(const krel::optional<krel::string>& groupId) = 0;
    // Moves the call into the group; once moved, the group becomes active and the call is taken off
    // hold. The call handler's immediate answer.
    virtual bool move(CallEventPointer call, const krel::string& groupId) = 0;
    // Takes the call out into a group of its own; once split, that group becomes active (`activate`)
    // or the call is held.
    virtual void split(CallEventPointer call, bool activate) = 0;
    // Blind transfer of the call to the party of the target call.
    virtual void transfer(CallEventPointer call, CallEventPointer target) = 0;
    // A ringing incoming call of a regular account is sent on to the target.
    virtual void redirect(CallEventPointer call, const krel::string& target) = 0;
    virtual bool attendedTransfer(CallEventPointer source, CallEventPointer target) = 0;
    virtual bool rejectTransferOffer(CallEventPointer call) = 0;
    // The new call that carries the offered transfer; null when the call is unknown or over.
    virtual CallEventPointer acceptTransferOffer(CallEventPointer call, const Call::DesiredMedia& media) = 0;
    virtual bool isTransferOffered(CallEventPointer call) = 0;
    virtual CallEventPointer getTransferOfferEvent(CallEventPointer call) = 0;
};

} // namespace Rurezizer
