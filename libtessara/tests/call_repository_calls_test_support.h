/*
 * Lets a test steer a working repository implementation from both sides: public fields choose the
 * answers, and overridden hooks append lines of text to a Trace that the caller owns. A call waits
 * in pending after make, passes into addCall through add, and is from then on reached by name
 * through a raw pointer in calls. Hanging up or accepting a scripted call does not move its state,
 * so the test has to drive that with become. The Trace is held by reference and even a call's
 * destructor writes to it, so it must outlive the repository and its calls.
 */
#pragma once
// The call repository on the real message loop with scripted calls that enter through addCall and
// admission and report their states through their own posted notices. Everything the repository
// asks of its neighbours (call handler, policy, agents, push processor, tones, settings) is answered
// here and written, with the change records and notices, into one trace.
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Rtp_Audio.h"
#include "krel_message_pump.h"
#include "krel_shared_ptr.h"
#include "log_test_support.h"
#include "shared/Call/CallBase.h"
#include "shared/Call/CallGroup.h"
#include "shared/Call/CallSipPushed.h"
#include "shared/Call/Impl/CallRepositoryImpl.h"
#include "shared/EventHistory/Event.h"
#include "shared_keys_test_support.h"

namespace call_repository_calls_test {

using Trace = std::vector<std::string>;
namespace State = Call::State;

// Stands in for a tone: a read returns 0 and leaves the buffer untouched. What matters is that the
// source is not null, because that is what startMediaWithSource reports as " with tone".
class Silence final : public Rtp::Bridge::IIndependentAudioDataSource {
public:
    std::int32_t independentAudioDataSourceRead(std::int32_t, std::span<std::int16_t>, std::int32_t,
                                                std::uint64_t) override {
        return 0;
    }
    void independentAudioDataSourceReset() override {}
    void independentAudioDataSourceSetBandwidth(std::int32_t) override {}
};

class ScriptedGroup final : public Call::Group::Base {
public:
    explicit ScriptedGroup(bool refuses) : mRefuses(refuses) {}
    void activate(bool active) override { mActive = active; }
    bool isActive() const override { return mActive; }
    // The refusal is decided by the flag alone; the call offered is not looked at. Removal is
    // always agreed to, even in a group that refuses additions.
    bool onCallAdding(Call::Base&) override { return !mRefuses; }
    bool onCallRemoved(Call::Base&) override { return true; }

    bool mActive = false;
    bool mRefuses;
};

// A call whose answers the test sets; what the repository does to it goes into the trace.
class ScriptedCall final : public Call::Base {
public:
    ScriptedCall(std::string name, Trace& trace, std::uint32_t direction, std::string groupId = {})
        : Base(EventPointer(new Rurezizer::EventHistory::CallEvent()), nullptr, "account", "key"),
          mName(std::move(name)), mTrace(trace) {
        mEvent->streamKey = krel::string(krel::string_ref("s1"));
        mEvent->direction = direction;
        // Without a group id the attribute is left unset rather than set to an empty text, so the
        // two cases stay distinct on the event.
        if (!groupId.empty())
            mEvent->setAttribute(krel::string_ref("callGroupId"), krel::string_ref(groupId.c_str()));
    }
    ~ScriptedCall() override { mTrace.push_back("destroyed " + mName); }

    State::Type state() const override { return mState; }
    Call::HoldState holdState() const override { return mHold; }
    krel::string dialogId() const override { return krel::string(krel::string_ref(mName.c_str())); }
    void hangup(krel::string_ref reason) override { mTrace.push_back("hangup " + mName + " " + log_test::str(reason)); }
    void hold(Call::AudioSource) override {
        // Only the local side changes here and in unhold; the other side keeps what the test put
        // into mHold.
        mHold.local = Call::HoldState::held;
        mTrace.push_back("hold " + mName);
    }
    void unhold() override {
        mHold.local = Call::HoldState::active;
        mTrace.push_back("unhold " + mName);
    }
    krel::shared_ptr<Call::Group::Base> createGroup() override {
        // The refusal flag is copied when the group is made, so mGroupRefuses must be set
        // beforehand; changing it later does not affect a group that already exists.
        return krel::make_shared<ScriptedGroup>(mGroupRefuses);
    }
    bool acceptIncoming(const Call::DesiredMedia& media, Base* joinWith) override {
        // The attempt is recorded before the answer is given, so a call with mAccepts false still
        // leaves its line. Accepting "a" with media bits 1 joined to "b" gives "accept a media 1
        // join b". The cast requires joinWith to be a ScriptedCall too.
        mTrace.push_back("accept " + mName + " media " + std::to_string(media.bits()) +
                         (joinWith ? " join " + static_cast<ScriptedCall*>(joinWith)->mName : std::string()));
        return mAccepts;
    }
    bool rejectIncoming(const Call::RejectReason& reason) override {
        mTrace.push_back("reject " + mName + " " + log_test::str(reason.type.to_string()) + " '" +
                         log_test::str(reason.text) + "'");
        return true;
    }
    bool sendRinging() override {
        mTrace.push_back("ringing " + mName);
        return true;
    }
    bool startMediaWithSource(const Call::DesiredMedia& media, Call::AudioSource source) override {
        mTrace.push_back("media " + mName + " " + std::to_string(media.bits()) + (source ? " with tone" : ""));
        return true;
    }
    bool replacesCheck() const override { return mReplaces; }
    bool wasEstablished() const override { return mWasEstablished; }
    // The network type is ignored, so one flag answers for all of them; offersMedia works the same
    // way.
    bool accountMediaSetting(Rurezizer::Network::Type) const override { return mVideoAllowed; }
    bool offersMedia(Rurezizer::Network::Type) const override { return mOffersVideo; }
    Call::RecordingStatus recordingStatus() const override { return mRecording; }
    krel::string dialActionHeader() const override { return krel::string(krel::string_ref(mDialAction.c_str())); }
    krel::error_stack& errors(krel::error_stack& out) const override {
        // Entries are appended in the order of mErrors to whatever the caller's stack already
        // holds, and the same stack is handed back.
        for (const auto& e : mErrors)
            out.push(krel::error_stack::entry{e, KREL_LOCATION, {}});
        return out;
    }

    // Sets the state and posts the notices, as the call kinds do.
    void become(State::Type state) {
        // The state and the established flag are set before the notice is fired, so a listener
        // that asks the call sees the new values. The flag is never cleared here: after
        // Established, a later state still leaves wasEstablished true.
        mState = state;
        if (state == State::Established)
            mWasEstablished = true;
        fireStateChanged();
    }

    const std::string mName;
    State::Type mState = State::Unknown;
    Call::HoldState mHold{Call::HoldState::held, Call::HoldState::active};
    bool mGroupRefuses = false;
    bool mAccepts = true;
    bool mReplaces = false;
    bool mWasEstablished = false;
    bool mVideoAllowed = false;
    bool mOffersVideo = false;
    Call::RecordingStatus mRecording;
    std::string mDialAction = "off";
    std::vector<krel::error_value> mErrors;

protected:
    krel::shared_ptr<PreferencesService> preferences() override { return {}; }

private:
    Trace& mTrace;
};

class CallsRepo final : public Call::RepositoryImpl {
public:
    using RepositoryImpl::arrivedCallFor;
    using RepositoryImpl::autoAnswer;
    using RepositoryImpl::bury;
    using RepositoryImpl::onApplicationWillTerminate;
    using Storage = Call::RepositoryStorage;

    explicit CallsRepo(Trace& trace) : prefs(krel::make_shared<shared_keys_test::MemoryKeySetService>()), mTrace(trace) {}

    // This is the same key set that sharedPreferences hands to the repository, so a value changed
    // here is the one it reads.
    Rurezizer::PreferenceKeys::LibtessaraSharedKeys& keys() { return *prefs->keySet; }

    // Made, kept by name (until buried) and added through addCall.
    ScriptedCall& make(const std::string& name, std::uint32_t direction, const std::string& groupId = {}) {
        auto call = std::make_unique<ScriptedCall>(name, mTrace, direction, groupId);
        ScriptedCall& made = *call;
        pending[name] = std::move(call);
        return made;
    }
    // The name must have been given to make and not yet added, since the lookup result is used
    // unchecked. Ownership goes to addCall, and the raw pointer is taken first because the
    // unique_ptr is empty afterwards. If addCall returns no id, the name is dropped from calls
    // again.
    EventPointer add(const std::string& name) {
        auto found = pending.find(name);
        std::unique_ptr<Call::Base> call = std::move(found->second);
        ScriptedCall* raw = static_cast<ScriptedCall*>(call.get());
        pending.erase(found);
        calls[name] = raw; // the change records name it while addCall runs
        EventPointer id = addCall(std::move(call));
        if (!id)
            calls.erase(name);
        return id;
    }
    ScriptedCall& call(const std::string& name) { return *calls.at(name); }
    std::string groupOf(const std::string& name) {
        const auto id = getGroupId(calls.at(name)->event());
        return id ? log_test::str(*id) : "none";
    }
    // The morgue move that removing a call makes (its group record kept).
    void kill(const std::string& name) {
        // The name stays in calls after this, so call(name) still works for as long as the call
        // object exists.
        ScriptedCall& c = call(name);
        const std::lock_guard<std::recursive_mutex> held(lock());
        const Storage::CallPointer details = storage().findCall(c.event().get());
        // The group lets go of the call first, while the storage record still leads to that group;
        // only then is the record itself removed. A call without a group skips this step. The lock
        // spans both, so no other thread holding to it sees the half-done move.
        if (const Storage::GroupPointer& group = details->currentGroup())
            group->group->removeCall(c);
        storage().removeCall(details.get());
    }
    void setActive(const char* groupId) {
        // The lock is taken here because setActiveGroupIdLocked expects its caller to hold it. A
        // null groupId becomes an empty optional, meaning no active group.
        const std::lock_guard<std::recursive_mutex> held(lock());
        setActiveGroupIdLocked(groupId ? krel::optional<krel::string>(krel::string(krel::string_ref(groupId)))
                                       : krel::optional<krel::string>());
    }
    std::string nameOf(const ObjectId& id) {
        const Call::Base* c = getCall(id);
        // Calls are matched by object identity, not by event or dialog id; one that was never
        // entered in calls comes out as "?".
        for (const auto& [name, made] : calls)
            if (made == c)
                return name;
        return "?";
    }
    ScriptedGroup& group(const std::string& groupId) {
        // The group must exist, as the result of the lookup is dereferenced directly, and it must
        // come from ScriptedCall::createGroup for the cast to hold.
        return static_cast<ScriptedGroup&>(*storage().findGroup(krel::string_ref(groupId.c_str()))->group);
    }
    std::int32_t reportedStates() const { return lastReportedStateCount(); }

    std::map<std::string, std::unique_ptr<ScriptedCall>> pending;
    // Not owning: a pointer here is good only until the call is destroyed, and nothing in this
    // class removes the entry at that point.
    std::map<std::string, ScriptedCall*> calls;
    std::vector<std::string> prefixes;
    int generated = 0;
    Call::RejectReason decision;
    // Handed out front first, whichever agent is asked about. These must be ScriptedCalls, because
    // tellCallChanged casts to that type, and they bypass add, so nameOf knows them only if the
    // test enters them in calls.
    std::deque<std::unique_ptr<Call::Base>> agentCalls;
    bool handlerAnswers = true;
    bool useDialogId = false;
    bool receivesVideo = false;
    bool sendsVideo = false;
    std::int32_t lifecycleState = 3;
    krel::shared_ptr<shared_keys_test::MemoryKeySetService> prefs;
    std::vector<ArrivedCall> arrivals;

    // Group recording belongs to its own operations; here it is only heard.
    bool startRecordingGroup(const krel::string& groupId) override {
        mTrace.push_back("record " + log_test::str(groupId));
        return true;
    }

protected:
    void activateGroupThroughCallHandler(const krel::optional<krel::string>& groupId, bool flag) override {
        // Written before the base class acts, so this line precedes those its work causes. An
        // empty id with a false flag reads "activate none false".
        mTrace.push_back("activate " + (groupId ? log_test::str(*groupId) : std::string("none")) +
                         (flag ? " true" : " false"));
        RepositoryImpl::activateGroupThroughCallHandler(groupId, flag);
    }
    krel::string randomGroupIdPrefix() override {
        // Prefixes listed by the test are used up first, in order, and do not advance the counter.
        if (prefixes.empty()) {
            // "gggg", then "g001", "g002", ...: readable and never taken twice.
            const std::string next = generated == 0 ? "gggg" : "g" + std::string(3 - std::to_string(generated).size(), '0') + std::to_string(generated);
            // The counter moves after the name is built: 0 gives "gggg", 1 gives "g001", 12 gives
            // "g012". The zero padding is 3 minus the number of digits, so the scheme covers
            // numbers up to 999.
            ++generated;
            return krel::string(krel::string_ref(next.c_str()));
        }
        const std::string next = prefixes.front();
        prefixes.erase(prefixes.begin());
        return krel::string(krel::string_ref(next.c_str()));
    }
    Call::RejectReason screenIncomingCall(const EventPointer&) override { return decision; }
    bool hangupCallThroughCallHandler(const EventPointer& id, krel::string_ref reason) override {
        return RepositoryImpl::hangupCallThroughCallHandler(id, reason);
    }
    bool acceptThroughCallHandler(const EventPointer& id, std::int32_t videoChoice) override {
        // The call must be known to the repository, since getCall's result is dereferenced for the
        // name.
        mTrace.push_back("handler answers " + nameOf(getObjectId(*getCall(id))) + " video " +
                         std::to_string(videoChoice));
        // With handlerAnswers false the base class is not run at all, so the trace shows the
        // request but no accept line follows from it.
        return handlerAnswers && RepositoryImpl::acceptThroughCallHandler(id, videoChoice);
    }
    void placeCallThroughCallHandler(EventPointer event, const krel::string& dialAction) override {
        // No call is placed; the event is only read for its redirects attribute and then let go.
        mTrace.push_back("place " + log_test::str(dialAction) + " redirects " +
                         log_test::str(event->attribute(krel::string_ref("alternativeSourceRedirects")).value));
    }
    void tellCallChanged(Call::Base& c) override {
        mTrace.push_back("changed " + static_cast<ScriptedCall&>(c).mName);
    }
    std::unique_ptr<Call::Base> takePendingIncomingCallOf(const AgentId&) override {
        if (agentCalls.empty())
            return nullptr;
        // Ownership moves to the repository, so each queued call is delivered once; an empty queue
        // answers with null.
        auto next = std::move(agentCalls.front());
        agentCalls.pop_front();
        return next;
    }
    void tellIncomingCallArrived(const ArrivedCall& record, const EventPointer&) override {
        // The whole record is kept in arrivals for closer inspection, while the trace only marks
        // when it came relative to the other lines.
        arrivals.push_back(record);
        mTrace.push_back("arrived");
    }
    Call::AudioSource ringingToneFor(const krel::string&) override { return Call::AudioSource(new Silence()); }
    Rurezizer::Network::Type currentNetworkType() override { return Rurezizer::Network::Type::Wifi; }
    bool receivesVideoAutomatically(const krel::string&, Rurezizer::Network::Type) override { return receivesVideo; }
    bool sendsVideoAutomatically(const krel::string&, Rurezizer::Network::Type) override { return sendsVideo; }
    bool useDialogIdOf(const krel::string&) override { return useDialogId; }
    void deleteHistoryEvent(std::uint32_t eventId) override {
        mTrace.push_back("delete event " + std::to_string(eventId));
    }
    void showSecurityAlert(const krel::string& message) override {
        mTrace.push_back("alert " + log_test::str(message));
    }
    std::int32_t applicationState() override { return lifecycleState; }
    krel::shared_ptr<Rurezizer::PreferenceKeys::PreferenceKeysService<Rurezizer::PreferenceKeys::LibtessaraSharedKeys>>
    sharedPreferences() override {
        return prefs;
    }

private:
    Trace& mTrace;
};

} // namespace call_repository_calls_test
