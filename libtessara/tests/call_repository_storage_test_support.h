#pragma once
// Calls and groups for the repository storage's tests: a call whose state and hold values the test
// sets, a group that accepts every call, and a store that names its calls and groups by short texts.
#include <map>
#include <string>

#include "krel_message_pump.h"
#include "krel_shared_ptr.h"
#include "shared/Call/CallBase.h"
#include "shared/Call/CallGroup.h"
#include "shared/Call/Impl/CallRepositoryStorage.h"
#include "shared/EventHistory/Event.h"

namespace call_storage_test {

class TestCall final : public Call::Base {
public:
    TestCall() : Base(EventPointer(new Rurezizer::EventHistory::CallEvent()), nullptr, "account", "key") {}

    Call::State::Type state() const override { return mState; }
    Call::HoldState holdState() const override { return mHold; }

    Call::State::Type mState = Call::State::Established;
    Call::HoldState mHold{Call::HoldState::active, Call::HoldState::active};
};

class TestGroup final : public Call::Group::Base {
public:
    void activate(bool active) override { mActive = active; }
    bool isActive() const override { return mActive; }
    bool onCallAdding(Call::Base&) override { return true; }
    bool onCallRemoved(Call::Base&) override { return true; }

    bool mActive = false;
};

using Storage = Call::RepositoryStorage;

// The storage with its calls and groups by name. The pump comes first: the storage's publications
// need the loop, and the loop outlives the storage.
struct NamedStore {
    krel::message_pump pump;
    Storage storage;
    std::map<std::string, Storage::CallPointer> calls;
    // Kept alive here, so that a group no call is in any more still has an address to pass.
    std::map<std::string, Storage::GroupPointer> groups;

    const Storage::CallPointer& add(const std::string& name) {
        krel::auto_ptr<Storage::CallDetails> details(new Storage::CallDetails());
        details->call = krel::make_shared<TestCall>();
        return calls[name] = storage.addCall(std::move(details));
    }

    // A new group record named `id` for the call (which may be a name the store has never added).
    bool group(const std::string& call, const std::string& id) {
        krel::auto_ptr<Storage::GroupDetails> details(new Storage::GroupDetails());
        details->group = krel::make_shared<TestGroup>();
        details->group->setId(krel::string(id.c_str()));
        const Storage::CallPointer& named = calls[call];
        const bool stored = storage.addGroup(named.get(), std::move(details));
        if (stored)
            groups[id] = named->currentGroup();
        return stored;
    }

    TestCall& call(const std::string& name) { return static_cast<TestCall&>(*calls.at(name)->call); }
    const Rurezizer::EventHistory::CallEvent* event(const std::string& name) {
        return calls.at(name)->call->event().get();
    }
};

} // namespace call_storage_test
