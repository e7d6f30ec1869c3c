#pragma once
// The call repository with test calls on the real message loop: calls are filed straight into the
// repository's storage (as adding a call does), the call handler's group activation is recorded, and
// every structural change record and change notice is written into one trace.
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "Rtp_Audio.h"
#include "krel_message_pump.h"
#include "krel_shared_ptr.h"
#include "log_test_support.h"
#include "shared/Call/CallBase.h"
#include "shared/Call/CallGroup.h"
#include "shared/Call/Impl/CallRepositoryImpl.h"
#include "shared/EventHistory/Event.h"

namespace call_repository_test {

using Trace = std::vector<std::string>;

// Music on hold that plays silence.
class Silence final : public Rtp::Bridge::IIndependentAudioDataSource {
public:
    std::int32_t independentAudioDataSourceRead(std::int32_t, std::span<std::int16_t>, std::int32_t,
                                                std::uint64_t) override {
        return 0;
    }
    void independentAudioDataSourceReset() override {}
    void independentAudioDataSourceSetBandwidth(std::int32_t) override {}
};

class TestGroup final : public Call::Group::Base {
public:
    void activate(bool active) override {
        if (onActivate)
            onActivate(active);
        mActive = active && !mRefusesActivation;
    }
    bool isActive() const override { return mActive; }
    bool onCallAdding(Call::Base&) override { return !mRefuses; }
    bool onCallRemoved(Call::Base&) override { return true; }

    bool mActive = false;
    bool mRefuses = false;
    // Activating leaves the group inactive.
    bool mRefusesActivation = false;
    // Told of every activate(), before it takes effect.
    std::function<void(bool)> onActivate;
};

class TestCall final : public Call::Base {
public:
    TestCall(std::string name, Trace& trace)
        : Base(EventPointer(new Rurezizer::EventHistory::CallEvent()), nullptr, "account", "key"),
          mName(std::move(name)), mTrace(trace) {
        mEvent->streamKey = krel::string(krel::string_ref("s1"));
    }

    Call::State::Type state() const override { return mState; }
    Call::HoldState holdState() const override { return mHold; }
    krel::string dialogId() const override { return krel::string(krel::string_ref(mName.c_str())); }
    void hangup(krel::string_ref reason) override { mTrace.push_back("hangup " + mName + " " + log_test::str(reason)); }
    void hold(Call::AudioSource source) override {
        mHold.local = Call::HoldState::held;
        mTrace.push_back("hold " + mName + (source ? " with music" : ""));
    }
    void unhold() override {
        mHold.local = Call::HoldState::active;
        mTrace.push_back("unhold " + mName);
    }
    krel::shared_ptr<Call::Group::Base> createGroup() override { return krel::make_shared<TestGroup>(); }
    std::unique_ptr<Call::Base> createSiblingCall(std::int32_t mode, const Call::DesiredMedia& media) override {
        mTrace.push_back("sibling of " + mName + " mode " + std::to_string(mode));
        return sibling ? sibling(media) : nullptr;
    }
    bool transferTo(Call::Base& other) override {
        mTrace.push_back("transfer " + mName + " to " + log_test::str(other.dialogId()));
        return mTransfers;
    }
    bool canTransferTo(const Call::Base& other) const override {
        (void)other;
        return mTransfers;
    }
    bool startRecording(bool multichannel) override {
        mTrace.push_back("start recording " + mName + (multichannel ? " multichannel" : " mixed"));
        if (!mRecords)
            return false;
        mRecording = Call::RecordingStatus::recording;
        return true;
    }
    bool pauseRecording() override {
        mTrace.push_back("pause recording " + mName);
        if (!mRecords)
            return false;
        mRecording = Call::RecordingStatus::paused;
        return true;
    }
    Call::RecordingStatus recordingStatus() const override { return {mRecording, 0}; }
    void setAccountKey(const std::string& key) { mAccountKey = krel::string(krel::string_ref(key.c_str())); }
    std::int32_t recordFirstChannel(const Rurezizer::Recorder::AudioFormat&, const std::int16_t*,
                                    std::int32_t) override {
        mTrace.push_back("record first " + mName);
        return 1;
    }
    std::int32_t recordSecondChannel(const Rurezizer::Recorder::AudioFormat&, const std::int16_t*,
                                     std::int32_t) override {
        mTrace.push_back("record second " + mName);
        return 1;
    }

    const std::string mName;
    Call::State::Type mState = Call::State::Established;
    // What the call answers to transfers and to its recorder's start and pause.
    bool mTransfers = true;
    bool mRecords = true;
    std::int32_t mRecording = Call::RecordingStatus::notRecording;
    // The call towards a transfer's target, when the test gives one.
    std::function<std::unique_ptr<Call::Base>(const Call::DesiredMedia&)> sibling;
    Call::HoldState mHold{Call::HoldState::active, Call::HoldState::active};

protected:
    krel::shared_ptr<PreferencesService> preferences() override { return {}; }

private:
    Trace& mTrace;
};

class Repo final : public Call::RepositoryImpl {
public:
    using RepositoryImpl::acquire_dependencies;
    using RepositoryImpl::checkResetCondition;
    using RepositoryImpl::hasFinishedTerminating;
    using RepositoryImpl::onApplicationWillTerminate;
    using RepositoryImpl::storage;
    using Storage = Call::RepositoryStorage;

    explicit Repo(Trace& trace) : mTrace(trace) {}

    // A live call in the group of that id (made when no group has it; none for an empty id).
    TestCall& add(const std::string& name, const std::string& groupId) {
        auto call = krel::make_shared<TestCall>(name, mTrace);
        TestCall& made = *call;
        place(call, groupId);
        calls[name] = &made;
        return made;
    }

    // Any call, filed as add() files it.
    void place(krel::shared_ptr<Call::Base> call, const std::string& groupId) {
        Call::Base& made = *call;
        krel::auto_ptr<Storage::CallDetails> details(new Storage::CallDetails());
        details->call = call;
        {
            const std::lock_guard<std::recursive_mutex> held(lock());
            const Storage::CallPointer stored = storage().addCall(std::move(details));
            if (!groupId.empty()) {
                const Storage::GroupPointer group = storage().findGroup(krel::string_ref(groupId.c_str()));
                if (group) {
                    group->group->addCall(made);
                    storage().moveCallToGroup(stored.get(), group.get());
                } else {
                    krel::auto_ptr<Storage::GroupDetails> record(new Storage::GroupDetails());
                    record->group = made.createGroup();
                    record->group->setId(krel::string(krel::string_ref(groupId.c_str())));
                    record->group->addCall(made);
                    storage().addGroup(stored.get(), std::move(record));
                }
            }
        }
        scheduleChangeNotification();
    }

    // Moves the call to the morgue; it leaves its group's members but keeps its group record.
    void kill(const std::string& name) {
        TestCall& call = *calls.at(name);
        call.mState = Call::State::Terminated;
        const Storage::CallPointer details = storage().findCall(call.event().get());
        if (const Storage::GroupPointer& group = details->currentGroup())
            group->group->removeCall(call);
        storage().removeCall(details.get());
    }

    void bury(const std::string& name) {
        const Storage::CallPointer details = storage().findCall(calls.at(name)->event().get());
        storage().buryCall(details.get());
        calls.erase(name);
    }

    // Takes the call out of its group entirely, as if the group had gone.
    void ungroup(const std::string& name) {
        TestCall& call = *calls.at(name);
        const Storage::CallPointer details = storage().findCall(call.event().get());
        details->currentGroup()->group->removeCall(call);
        storage().moveCallToGroup(details.get(), nullptr);
    }

    void setActive(const char* groupId) {
        const std::lock_guard<std::recursive_mutex> held(lock());
        setActiveGroupIdLocked(groupId ? krel::optional<krel::string>(krel::string(krel::string_ref(groupId)))
                                       : krel::optional<krel::string>());
    }
    void setRecording(const std::string& groupId, std::int32_t state) {
        storage().findGroup(krel::string_ref(groupId.c_str()))->recordingState = state;
    }
    TestGroup& group(const std::string& groupId) {
        return static_cast<TestGroup&>(*storage().findGroup(krel::string_ref(groupId.c_str()))->group);
    }

    const EventPointer& id(const std::string& name) const { return calls.at(name)->event(); }
    ObjectId oid(const std::string& name) { return getObjectId(*calls.at(name)); }
    // The name of the call with that object id, "?" for none.
    std::string nameOf(const ObjectId& id) {
        const Call::Base* call = getCall(id);
        for (const auto& [name, made] : calls)
            if (made == call)
                return name;
        return "?";
    }

    std::map<std::string, TestCall*> calls;
    // The call handler passes the activations on to setActiveGroup, as every call handler does.
    bool forwardActivations = false;
    std::vector<std::string> balanceRefreshes;
    std::vector<std::pair<const void*, Call::DesiredMedia>> transfersAccepted;
    // What the call handler answers when asked to answer a call.
    bool answers = true;
    // Prefixes the group-id generator hands out, first first; random ones once they are used up.
    std::vector<std::string> prefixes;

protected:
    void activateGroupThroughCallHandler(const krel::optional<krel::string>& groupId, bool flag) override {
        mTrace.push_back("activate " + (groupId ? log_test::str(*groupId) : std::string("none")) +
                         (flag ? " true" : " false"));
        if (forwardActivations)
            RepositoryImpl::activateGroupThroughCallHandler(groupId, flag);
    }
    void refreshBalanceAfterCall(const krel::string& accountId) override {
        balanceRefreshes.push_back(log_test::str(accountId));
    }
    void transferAcceptedThroughCallHandler(const EventPointer& newCall, const Call::DesiredMedia& media) override {
        transfersAccepted.push_back({newCall.get(), media});
    }
    bool acceptThroughCallHandler(const EventPointer& id, std::int32_t videoChoice) override {
        std::string name = "?";
        for (const auto& [called, made] : calls)
            if (made->event().get() == id.get())
                name = called;
        mTrace.push_back("answer " + name + " video " + std::to_string(videoChoice));
        return answers;
    }
    krel::string randomGroupIdPrefix() override {
        if (prefixes.empty())
            return RepositoryImpl::randomGroupIdPrefix();
        const std::string next = prefixes.front();
        prefixes.erase(prefixes.begin());
        return krel::string(krel::string_ref(next.c_str()));
    }

private:
    Trace& mTrace;
};

} // namespace call_repository_test
