// Fakes of the SDK's call model for the GUI logic's call services: calls with a settable state and
// hold state, a repository of them and their groups, a call handler and a redirection manager that
// write down what they were asked, a locator that builds a service over them, and a consumer of the
// Warning lines.
#pragma once

#include "krel_incident.h"
#include "krel_incident_dispatch.h"
#include "krel_message_pump.h"
#include "krel_service_locator.h"
#include "shared/Call/CallBase.h"
#include "shared/Call/CallHandler.h"
#include "shared/Call/CallRedirectionManager.h"
#include "shared/Call/CallRepository.h"
#include "shared/EventHistory/Event.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace call_services_test {

using strings = std::vector<std::string>;
using CallEvent = Rurezizer::EventHistory::CallEvent;

// Copies by length, so the text needs no terminating zero.
inline std::string str(krel::array_const_ref<char> text) {
    return std::string(text.data(), static_cast<std::size_t>(text.size()));
}

// One call of the repository; its kind decides the type tests.
class FakeCall : public ::Call::Base {
public:
    enum class Kind { Sip, Delayed, Pushed, Other };

    // The one account text serves both string arguments of the base, so a test need not tell them
    // apart. The initial state is free to choose; no transition has to be played to reach it.
    FakeCall(CallEvent::Pointer event, ::Call::State::Type initial, std::string account = "acc1")
        : Base(event, nullptr, krel::string_ref(account.data(), static_cast<std::int32_t>(account.size())),
               krel::string_ref(account.data(), static_cast<std::int32_t>(account.size()))),
          current(initial) {}

    ::Call::State::Type state() const override { return current; }
    ::Call::HoldState holdState() const override { return hold; }
    // Follows a single transition, IncomingRinging to IncomingIgnored. A second request finds
    // IncomingIgnored and is refused, as is one for an established call.
    bool ignoreIncoming() override {
        if (current != ::Call::State::IncomingRinging)
            return false;
        current = ::Call::State::IncomingIgnored;
        return true;
    }

    ::Call::State::Type current;
    ::Call::HoldState hold{::Call::HoldState::active, ::Call::HoldState::active};
};

// Event::create returns the general event type, and the static cast is valid because the type
// asked for is Call. Each use makes a new event, and the fakes tell calls apart by that event.
inline CallEvent::Pointer newCallEvent(const char* account = "acc1") {
    auto event = krel::static_pointer_cast<CallEvent>(
        Rurezizer::EventHistory::Event::create(Rurezizer::EventHistory::EventType::Call));
    event->accountId = krel::string(krel::string_ref(account));
    return event;
}

// Dereferences the event, so the call must have been built with one.
inline Rurezizer::EventHistory::CallObjectId idOf(const ::Call::Base& call) {
    return Rurezizer::EventHistory::objectIdOf(*call.event());
}

// Owns the calls and lists them by group. The groups hold plain pointers into the owned calls, so
// a call must not be taken out of the first list while a group still names it. The order of adding
// also gives the names that FakeHandler writes.
class FakeRepository final : public ::Call::Repository {
public:
    // Adds a call to the group (joining order) and returns it.
    template <class C = FakeCall, class... A> C& add(const std::string& group, A&&... args) {
        // The arguments go straight to the constructor of C, so a test can add its own subclass of
        // the call in the same way.
        auto call = std::make_unique<C>(std::forward<A>(args)...);
        C& ref = *call;
        // The plain pointer is stored before the next line moves the ownership away. The object
        // itself does not move, so both this pointer and the returned reference stay good.
        groups[group].push_back(call.get());
        calls.push_back(std::move(call));
        return ref;
    }
    ::Call::Base* find(const CallEvent* event) {
        // Compares the address of the event, not its id: a second event object with equal content
        // would not be found here.
        for (const auto& call : calls)
            if (call->event().get() == event)
                return call.get();
        return nullptr;
    }

    // ::Call::Repository
    ::Call::Base* getCall(const ObjectId& id) override {
        // Looks up by id, unlike find. Calls without an event are passed over, because objectIdOf
        // needs one to dereference.
        for (const auto& call : calls)
            if (call->event() && Rurezizer::EventHistory::objectIdOf(*call->event()).id == id.id)
                return call.get();
        return nullptr;
    }
    ::Call::Base* getCall(const EventPointer& event) override { return find(event.get()); }
    const ::Call::Base* getCallConst(const EventPointer& event) override { return find(event.get()); }
    // An unknown group gives an empty list. The lookup uses find instead of the index operator, so
    // asking does not create the group. Calls come back in joining order.
    Calls getAllCallsInGroup(const krel::string& groupId) override {
        Calls out;
        const auto found = groups.find(str(groupId.view()));
        if (found != groups.end())
            for (::Call::Base* call : found->second)
                out.push_back(call);
        return out;
    }
    // An empty name in the field is reported as no value, not as a group with an empty name.
    krel::optional<krel::string> getActiveGroupId() override {
        if (active.empty())
            return {};
        return krel::string(krel::string_ref(active.data(), static_cast<std::int32_t>(active.size())));
    }
    std::int32_t isRecordingGroup(const krel::string& groupId) override {
        asked.push_back("isRecording " + str(groupId.view()));
        // The index operator adds a missing group with the value 0, so a group whose status was
        // never set reads as 0.
        return recording[str(groupId.view())];
    }
    // Writes down the request and leaves the recording status alone, as pauseRecordingGroup does.
    // A test that needs the changed status sets it in the map.
    bool startRecordingGroup(const krel::string& groupId) override {
        asked.push_back("start " + str(groupId.view()));
        return true;
    }
    bool pauseRecordingGroup(const krel::string& groupId) override {
        asked.push_back("pause " + str(groupId.view()));
        return true;
    }
    krel::array<Listed> listCalls() override { return {}; }
    // Each subscription takes a slot at the end of the list, and its handle remembers the index of
    // that slot.
    krel::handle2 subscribeToCallStateChanged(CallStateCallback callback) override {
        observers.push_back(std::move(callback));
        const std::size_t index = observers.size() - 1;
        // Empties the slot instead of erasing it: erasing would shift the later ones, and their
        // handles would then clear the wrong observer. The function uses the repository, so it
        // must not run after the repository is gone.
        return krel::make_handle2([this, index] { observers[index] = CallStateCallback(); });
    }
    // Tells the observers still registered of a state change.
    void notify(FakeCall& call, ::Call::State::Type state) {
        // The state changes before anyone is told, so an observer that looks at the call already
        // sees the new state.
        call.current = state;
        for (auto& observer : observers)
            if (observer)
                observer(call.event(), state);
    }
    // Counts the filled slots, because the list never shrinks: after three subscriptions and one
    // release it still has three entries, and this returns 2.
    std::int32_t liveObservers() const {
        std::int32_t n = 0;
        for (const auto& observer : observers)
            n += observer ? 1 : 0;
        return n;
    }

    // The owning list; a call's index in it is the number in its "call0" style name.
    std::vector<std::unique_ptr<::Call::Base>> calls;
    std::map<std::string, std::vector<::Call::Base*>> groups;
    std::map<std::string, std::int32_t> recording;
    std::string active;
    // The recording requests in the order they came, status queries included.
    strings asked;
    std::vector<CallStateCallback> observers;
};

// Records each request as a line naming the call by its index in the repository.
class FakeHandler final : public EmptyCallHandler {
public:
    explicit FakeHandler(FakeRepository& repository) : _repository(repository) {}

    // Finds the call by the address of its event and numbers it over the whole repository,
    // whatever its group. An event that belongs to no stored call gives "unknown".
    std::string name(const CallEventPointer& event) {
        for (std::size_t i = 0; i < _repository.calls.size(); ++i)
            if (_repository.calls[i]->event().get() == event.get())
                return "call" + std::to_string(i);
        return "unknown";
    }
    bool answerIncoming(CallEventPointer event, AnswerIntent intent) override {
        log.push_back("answer " + name(event) + " " + std::to_string(intent));
        return result;
    }
    bool rejectHere(CallEventPointer event, const ::Call::RejectReason::Type& reason) override {
        log.push_back("here " + name(event) + " " + str(reason.to_string()));
        return result;
    }
    bool rejectEverywhere(CallEventPointer event, const ::Call::RejectReason::Type& reason) override {
        log.push_back("everywhere " + name(event) + " " + str(reason.to_string()));
        return result;
    }
    // Puts the warning in brackets so that an empty one is still visible: no warning ends the line
    // with "[]".
    bool rejectWithResponse(CallEventPointer event, bool byUser, const krel::string& code,
                            const krel::string& phrase, krel::array_const_ref<char> warning) override {
        log.push_back("explicit " + name(event) + " " + (byUser ? "user" : "auto") + " " + str(code.view()) +
                      " " + str(phrase.view()) + " [" + str(warning) + "]");
        return result;
    }
    // Returns nothing and changes no hold state; a test that wants a held call sets the call's
    // hold field itself.
    void setHeld(CallEventPointer event, bool held) override {
        log.push_back(std::string(held ? "hold " : "resume ") + name(event));
    }
    void setMicrophoneMuted(std::uint32_t microphones, bool muted) override {
        log.push_back("mute " + std::to_string(microphones) + " " + (muted ? "on" : "off"));
    }
    bool hangup(CallEventPointer event, const krel::string& reason) override {
        log.push_back("hangup " + name(event) + " " + str(reason.view()));
        return result;
    }
    // An empty optional means that no group is to be active and is written as "none". The
    // repository's active field stays as it was.
    bool activateGroup(krel::optional<krel::string> groupId) override {
        log.push_back("activate " + (groupId ? str(groupId->view()) : std::string("none")));
        return result;
    }

    strings log;
    // The answer of each request here that returns a bool. Setting it to false lets a test see
    // whether a refusal is passed on; the request is still logged.
    bool result = true;

private:
    FakeRepository& _repository;
};

// Answers from fields the test sets and keeps the source and target of the two direct transfer
// requests. The step by step operations do nothing, so the state moves only through blindTransfer,
// attendedTransfer or the test.
class FakeRedirections final : public ::Call::Redirection::Manager {
public:
    using RedirectState = ::Call::Redirection::RedirectState;
    using RedirectType = ::Call::Redirection::RedirectType;
    using EventPointer = ::Call::Redirection::EventPointer;

    krel::handle2 addSourceChangeCallback(SourceChangeCallback) override { return {}; }
    krel::handle2 addTargetChangeCallback(TargetChangeCallback) override { return {}; }
    krel::handle2 addStateChangeCallback(StateChangeCallback) override { return {}; }
    krel::handle2 addSuccessfulRedirectCallback(SuccessfulRedirectCallback) override { return {}; }
    RedirectState getState() const override { return state; }
    RedirectType getFlowType() const override { return RedirectType::None(); }
    // Only a redirect in progress blocks a new one; after Failed, another may start.
    bool canStartRedirect() const override { return state != RedirectState::InProgress(); }
    ::Call::Redirection::RedirectCapabilities getRedirectCapabilities(EventPointer) override {
        // Counted so that a test can prove a refusal came before this query.
        ++capabilityQueries;
        return capabilities;
    }
    const EventPointer& getSource() const override { return none; }
    const EventPointer& getTarget() const override { return none; }
    krel::optional<krel::string> getSourceCallerIds() const override { return {}; }
    void setBlindTransferSource(EventPointer) override {}
    void setForwardSource(EventPointer) override {}
    void setAttendedTransferSource(EventPointer) override {}
    void setAttendedTransferTarget(EventPointer) override {}
    void cancelRedirect() override {}
    bool isBlindTransferSource(const EventPointer&) const override { return false; }
    bool isBlindTransferTarget(const EventPointer&) const override { return false; }
    bool isForwardSource(const EventPointer&) const override { return false; }
    bool isRedirectParticipant(const EventPointer&) const override { return false; }
    bool isAttendedTransferSource(const EventPointer&) const override { return false; }
    bool isAttendedTransferTarget(const EventPointer&) const override { return false; }
    void completeBlindTransfer(EventPointer) override {}
    void blindTransfer(EventPointer source, EventPointer target) override {
        blindSource = source;
        blindTarget = target;
        // Moves on within the request itself, so a caller that reads the state right afterwards
        // sees the outcome. The events are kept even when that outcome is Failed.
        state = reachedState;
    }
    void completeForward(EventPointer) override {}
    void completeAttendedTransfer() override {}
    void attendedTransfer(EventPointer source, EventPointer target) override {
        attendedSource = source;
        attendedTarget = target;
        state = reachedState;
    }

    RedirectState state = RedirectState::Inactive();
    // What a started transfer leaves the state at.
    RedirectState reachedState = RedirectState::InProgress();
    ::Call::Redirection::RedirectCapabilities capabilities;
    std::int32_t capabilityQueries = 0;
    EventPointer blindSource, blindTarget, attendedSource, attendedTarget, none;
};

// Registers an object the test already holds. The factory returns the same pointer, so what the
// test sets on it is what the service sees. Interface is the type it is looked up by.
template <class Interface, class Impl>
void registerShared(krel::service_collection& bundle, const krel::shared_ptr<Impl>& service) {
    bundle.register_service(krel::service_definition::make<Impl, Interface>(
        [service] { return krel::shared_ptr<krel::service_base>(service); }));
}

// The Warning lines committed while it listens: "message field=value ...".
class Warnings final : public krel::incident::consumer {
public:
    // The filter lets through the level warning and those above it. The flush in the body then
    // brings in what was still under way, and the clear drops it, so that a test starts from an
    // empty list.
    Warnings()
        : consumer(
              krel::make_shared<krel::incident::filter_function>([](const krel::incident::filter_input& in) {
                  return in.level >= static_cast<std::int32_t>(krel::incident::level::warning)
                             ? krel::incident::filter_result::deliver
                             : krel::incident::filter_result::none;
              })) {
        (void)lines();
        _lines.clear();
    }
    // Flushes once more, so that entries still under way arrive while the lines and the pump
    // exist.
    ~Warnings() override { (void)lines(); }
    void consume(krel::shared_ptr<const krel::incident::entry> e) override {
        // The fields follow the message in their stored order: a message "m" with callId 7 and
        // callState Trying becomes "m callId=7 callState=Trying".
        std::string line = str(e->message.view());
        for (const auto* field : e->data)
            line += " " + str(field->key.view()) + "=" + str(field->value.view());
        _lines.push_back(line);
    }
    // Entries arrive through messages, so reading the list directly could miss some. This asks the
    // consumer to flush and runs the pump until the flush reports back or the limit of 5000 is
    // reached. Lines add up over repeated use, and the returned reference is to the live list.
    const strings& lines() {
        bool flushed = false;
        consumer::flush(krel::make_message([&] { flushed = true; }));
        _pump.run_until([&] { return flushed; }, 5000);
        return _lines;
    }

private:
    strings _lines;
    krel::message_pump _pump;
};

} // namespace call_services_test
