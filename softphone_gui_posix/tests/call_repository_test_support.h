// Calls of a test's own making in the running desktop SDK's real call repository: a plain group, a
// call whose state, hold pair and party the test sets (what is done to it is traced), and the SDK
// started by the SDK delegate over a temporary home with alice's account "acc1" (its registrar
// unreachable), each test body in a process of its own with a Qt application.
#pragma once

#include "delegate_sdk_test_support.h"

#include "Rurezizer/SoftphoneDelegate.h"
#include "Rurezizer/Utils/CallUtils/CallUtils.h"

#include "shared/Call/CallBase.h"
#include "shared/Call/CallGroup.h"
#include "shared/Call/CallRepository.h"
#include "shared/Call/RejectReason.h"
#include "shared/Interface/Calls.h"
#include "shared/Interface/Rurezizer.h"

#include <QApplication>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace call_repository_test {

using delegate_test::DesktopSdk;
using delegate_test::str;
using Rurezizer::EventHistory::CallEvent;
using strings = std::vector<std::string>;
namespace State = Call::State;

// A plain group: it takes every call and activates as it is told.
class TestGroup final : public Call::Group::Base {
public:
    void activate(bool active) override { _active = active; }
    bool isActive() const override { return _active; }
    bool onCallAdding(Call::Base&) override { return true; }
    bool onCallRemoved(Call::Base&) override { return true; }

private:
    bool _active = false;
};

// A call whose state, hold pair and party the test sets; what is done to it is traced.
class TestCall final : public Call::Base {
public:
    TestCall(const std::string& group, State::Type state, const std::string& name, strings& trace,
             const char* account = "acc1")
        : Base(EventPointer(new CallEvent()), nullptr, account, "key"), mState(state), mName(name),
          mTrace(trace) {
        event()->setAttribute(CallEvent::callGroupIdKey, krel::string_ref(group.c_str()));
        Rurezizer::EventHistory::RemoteUser party;
        party.displayName = krel::string(std::string_view(name));
        party.transportUri = krel::string(std::string_view("sip:" + name + "@127.0.0.1"));
        event()->remoteUsers.push_back(std::move(party));
    }

    State::Type state() const override { return mState; }
    Call::HoldState holdState() const override { return mHold; }
    krel::shared_ptr<Call::Group::Base> createGroup() override { return krel::make_shared<TestGroup>(); }
    void hangup(krel::string_ref reason) override {
        mTrace.push_back("hangup " + mName + " '" + str(reason) + "'");
    }
    // With mFollowsHold, holding and resuming are traced and move the local side of the hold pair,
    // as a real call's answer would. Without it (a plain call does nothing) the hold pair stays as
    // the test set it, whatever the repository does when it activates groups: it holds and resumes
    // calls in the order of their events' addresses, which differs from run to run.
    void hold(Call::AudioSource) override {
        if (!mFollowsHold)
            return;
        mTrace.push_back("hold " + mName);
        mHold.local = Call::HoldState::held;
    }
    void unhold() override {
        if (!mFollowsHold)
            return;
        mTrace.push_back("unhold " + mName);
        mHold.local = Call::HoldState::active;
    }
    bool rejectIncoming(const Call::RejectReason& reason) override {
        mTrace.push_back("reject " + mName + " " + str(reason.type.to_string()));
        return true;
    }

    State::Type mState;
    Call::HoldState mHold{Call::HoldState::active, Call::HoldState::active};
    bool mFollowsHold = false;
    const std::string mName;

protected:
    krel::shared_ptr<PreferencesService> preferences() override { return {}; }

private:
    strings& mTrace;
};

// The desktop SDK running over a temporary home, with alice's account "acc1" provisioned (its
// registrar unreachable: nothing here registers) and the Diversion header allowed for it.
class CallUtilsSdk {
public:
    CallUtilsSdk() : _sdk(_home.text()) {
        std::filesystem::create_directories(DesktopSdk::dataPath());
        storage_test::writeFile(
            DesktopSdk::dataPath() + "/provisioning.xml",
            "<provisioning><accounts><account id=\"acc1\"><username>alice</username>"
            "<password>secret</password><host>127.0.0.1:9</host><transport>udp</transport>"
            "<listeningPort>0</listeningPort><allowDiversionHeader>1</allowDiversionHeader>"
            "</account></accounts></provisioning>");
        char program[] = "softphone";
        char* argv[] = {program};
        _started = SoftphoneDelegate::instance().initialize(1, argv);
    }
    ~CallUtilsSdk() {
        _events.clear();
        SoftphoneDelegate::instance().shutdown();
    }

    bool started() const { return _started; }

    // A call in the repository, in the group given.
    TestCall& add(const std::string& group, State::Type state, const std::string& name) {
        auto call = std::make_unique<TestCall>(group, state, name, trace);
        TestCall& added = *call;
        const auto repository = Rurezizer::SdkServiceHolder::get<Call::Repository>().lock();
        EXPECT_TRUE(repository && repository->addCall(std::move(call))) << name;
        _events[name] = added.event();
        return added;
    }
    Rurezizer::Instance::Calls::Conferences& conferences() {
        return *Rurezizer::instance()->calls->conferences();
    }
    CallEvent::Pointer event(const std::string& name) { return _events.at(name); }
    std::string name(const CallEvent::Pointer& call) {
        for (const auto& [n, e] : _events)
            if (e == call)
                return n;
        return call ? "?" : "none";
    }
    std::string names(const CallUtils::CallList& calls) {
        std::string out;
        for (const CallEvent::Pointer& call : calls)
            out += (out.empty() ? "" : ",") + name(call);
        return out;
    }
    // Lets the repository's posted work run.
    void settle() { _sdk.pump.run_until_idle(); }

    strings trace;

private:
    storage_test::TempFolder _home;
    DesktopSdk _sdk;
    bool _started = false;
    // By name, the events of the calls made: a closed call is gone, its event stays.
    std::map<std::string, CallEvent::Pointer> _events;
};

// Runs the body over a running SDK in a process of its own, with a Qt application for the texts and
// the boxes.
inline void withSdk(const std::function<void(CallUtilsSdk&)>& body) {
    sdk_test::inFreshProcess([&] {
        int argc = 1;
        char name[] = "softphone";
        char* argv[] = {name, nullptr};
        QApplication application(argc, argv);
        delegate_test::LogLines log;
        CallUtilsSdk sdk;
        ASSERT_TRUE(sdk.started()) << ::testing::PrintToString(log.lines());
        body(sdk);
    });
}

} // namespace call_repository_test
