#pragma once

// Fakes for the condition tests: calls whose states a test drives, a repository of them in groups, an
// account service with settable properties, a conference service, a runtime with a settable library
// version and a scope memory; the engine's services made of them; and a recorder of belt values.

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "gui.softphone/shared/Conditions/Impl/ConditionsEvaluator.h"
#include "gui.softphone/shared/Scopes/Scope.h"
#include "krel_belts.h"
#include "krel_handle.h"
#include "krel_string.h"
#include "shared/Account/AccountService.h"
#include "shared/Call/CallBase.h"
#include "shared/Call/CallRepository.h"
#include "shared/Call/CallState.h"
#include "shared/EventHistory/Event.h"
#include "shared/EventHistory/ObjectId.h"
#include "shared/RTC/ConferenceService.h"
#include "shared/Runtime/RuntimeInfoService.h"

namespace conditions_test {

using strings = std::vector<std::string>;
using CallEvent = Rurezizer::EventHistory::CallEvent;
using Rurezizer::Scopes::Text;

inline std::string str(krel::array_const_ref<char> text) {
    return std::string(text.data(), static_cast<std::size_t>(text.size()));
}
inline krel::string kstr(const std::string& text) {
    return krel::string(krel::string_ref(text.data(), static_cast<std::int32_t>(text.size())));
}
inline Text text(const std::string& value) {
    return Text(krel::string_ref(value.data(), static_cast<std::int32_t>(value.size())));
}

// A call whose state the test sets; its state belt gives the current state to a new subscriber and
// completes after a terminal one, as the SDK's calls do.
class FakeCall final : public ::Call::Base {
public:
    FakeCall(CallEvent::Pointer event, ::Call::State::Type initial)
        : Base(event, nullptr, event->accountId.view(), event->accountId.view()), current(initial) {
        states.next(initial);
    }
    ::Call::State::Type state() const override { return current; }
    krel::belts::belt<::Call::State::Type> stateOnBelt() const override { return states.as_belt(); }
    void set(::Call::State::Type state) {
        current = state;
        states.next(state);
        if (::Call::isTerminalState(state))
            states.complete();
    }
    Rurezizer::EventHistory::CallObjectId id() const { return Rurezizer::EventHistory::objectIdOf(*event()); }

    ::Call::State::Type current;
    krel::belts::stateful_producer<::Call::State::Type> states;
};

struct FakeCallFacts {
    std::uint32_t direction = Rurezizer::EventHistory::DirectionIncoming;
    std::string transportUri;
    std::string displayName;
    std::string account = "acc1";
    ::Call::State::Type state = ::Call::State::IncomingRinging;
};

class FakeRepository final : public ::Call::Repository {
public:
    FakeCall& add(const std::string& group, const FakeCallFacts& facts) {
        auto event = krel::static_pointer_cast<CallEvent>(
            Rurezizer::EventHistory::Event::create(Rurezizer::EventHistory::EventType::Call));
        event->accountId = kstr(facts.account);
        event->direction = facts.direction;
        if (!facts.transportUri.empty() || !facts.displayName.empty()) {
            Rurezizer::EventHistory::RemoteUser user;
            user.transportUri = kstr(facts.transportUri);
            user.displayName = kstr(facts.displayName);
            event->remoteUsers.push_back(user);
        }
        auto call = krel::make_shared<FakeCall>(event, facts.state);
        calls.push_back(call);
        groups[group].push_back(call);
        publish(group);
        return *call;
    }
    void remove(const std::string& group, const FakeCall& call) {
        auto& list = groups[group];
        for (auto it = list.begin(); it != list.end(); ++it)
            if (it->get() == &call) {
                list.erase(it);
                break;
            }
        publish(group);
    }
    FakeCall* find(const ObjectId& id) {
        for (const auto& call : calls)
            if (call->id().id == id.id)
                return call.get();
        return nullptr;
    }

    // ::Call::Repository
    ::Call::Base* getCall(const ObjectId& id) override { return find(id); }
    EventPointer getEvent(const ObjectId& id) override {
        FakeCall* call = find(id);
        return call ? call->event() : EventPointer();
    }
    Calls getAllCallsInGroup(const krel::string& groupId) override {
        Calls out;
        for (const auto& call : groups[str(groupId.view())])
            out.push_back(call.get());
        return out;
    }
    krel::optional<std::int32_t> getGroupCallCount(const krel::string& groupId) override {
        const auto found = groups.find(str(groupId.view()));
        if (found == groups.end())
            return {};
        return static_cast<std::int32_t>(found->second.size());
    }
    krel::optional<krel::string> getGroupId(const ObjectId& id) override {
        for (const auto& [name, list] : groups)
            for (const auto& call : list)
                if (call->id().id == id.id)
                    return kstr(name);
        return {};
    }
    krel::belts::belt<krel::optional<krel::string>> getGroupWithCallOnBelt(const ObjectId& id) override {
        return krel::belts::just_hanging(getGroupId(id));
    }
    krel::belts::belt<SharedCalls> getAllCallsInGroupOnBelt(const krel::string& groupId) override {
        return producerOf(str(groupId.view())).as_belt();
    }
    krel::array<Listed> listCalls() override { return {}; }

    std::vector<krel::shared_ptr<FakeCall>> calls;
    std::map<std::string, std::vector<krel::shared_ptr<FakeCall>>> groups;

private:
    krel::belts::stateful_producer<SharedCalls>& producerOf(const std::string& group) {
        auto found = _lists.find(group);
        if (found == _lists.end()) {
            found = _lists.emplace(group, krel::belts::stateful_producer<SharedCalls>()).first;
            found->second.next(list(group));
        }
        return found->second;
    }
    SharedCalls list(const std::string& group) {
        SharedCalls out;
        for (const auto& call : groups[group])
            out.push_back(krel::shared_ptr<const ::Call::Base>(call));
        return out;
    }
    void publish(const std::string& group) {
        auto found = _lists.find(group);
        if (found != _lists.end())
            found->second.next(list(group));
    }
    std::map<std::string, krel::belts::stateful_producer<SharedCalls>> _lists;
};

// Text properties by (account, key); the default account is "default".
class FakeAccounts final : public Rurezizer::Account::AccountService {
public:
    static std::string nameOf(const Rurezizer::Account::AccountSelector& account) {
        if (const auto* id = std::get_if<krel::string>(&account))
            return str(id->view());
        if (const auto* id = std::get_if<krel::stable_array<char>>(&account))
            return std::string(id->data(), static_cast<std::size_t>(id->size()));
        return "default";
    }
    void set(const std::string& account, const std::string& key, const std::string& value) {
        values[account + "/" + key] = value;
        auto found = _belts.find(account + "/" + key);
        if (found != _belts.end())
            found->second.next(prop(account + "/" + key));
    }
    Rurezizer::Account::TypeErasedProp prop(const std::string& name) {
        const auto found = values.find(name);
        if (found == values.end() || found->second.empty())
            return {};
        return Rurezizer::Account::TypeErasedProp(kstr(found->second));
    }

    krel::array<krel::stable_array<char>> getAccountIds(Rurezizer::Account::AccountFilter) override { return {}; }
    krel::shared_ptr<const Rurezizer::Account::Xml> getAccountSettings(const Rurezizer::Account::AccountSelector&) override {
        return {};
    }
    void updateAccountSettings(const Rurezizer::Account::Xml&) override {}
    Rurezizer::Account::TypeErasedProp getTypeErasedProp(krel::string_ref name, Rurezizer::Account::PropType,
                                                         const Rurezizer::Account::AccountSelector& account) override {
        asked.push_back(nameOf(account) + "/" + str(name));
        return prop(nameOf(account) + "/" + str(name));
    }
    krel::belts::belt<Rurezizer::Account::TypeErasedProp>
    getTypeErasedPropOnBelt(krel::string_ref name, Rurezizer::Account::PropType,
                            const Rurezizer::Account::AccountSelector& account) override {
        const std::string key = nameOf(account) + "/" + str(name);
        asked.push_back(key);
        auto found = _belts.find(key);
        if (found == _belts.end()) {
            found = _belts.emplace(key, krel::belts::stateful_producer<Rurezizer::Account::TypeErasedProp>()).first;
            found->second.next(prop(key));
        }
        return found->second.as_belt();
    }

    std::map<std::string, std::string> values;
    strings asked;

private:
    std::map<std::string, krel::belts::stateful_producer<Rurezizer::Account::TypeErasedProp>> _belts;
};

class FakeConference final : public Rurezizer::RTC::ConferenceService {
public:
    krel::handle2 registerController(Rurezizer::RTC::ConferenceController&&) override { return {}; }
    bool isInConference() override { return false; }
    void leaveConference() override {}
    bool isConferencingEnabled() override { return *enabled.last(); }
    krel::belts::belt<bool> isConferencingEnabledOnBelt() override { return enabled.as_belt(); }
    FakeConference() { enabled.next(false); }
    krel::belts::stateful_producer<bool> enabled;
};

class FakeRuntime final : public Rurezizer::Runtime::RuntimeInfoService {
public:
    krel::string getAppName() override { return kstr("softphone"); }
    krel::string getVersion() override { return kstr("7.1.2.3"); }
    std::uint32_t getBuildNumber() override { return 1; }
    std::int32_t getBuildFlavor() override { return 1; }
    krel::string getPlatformName() override { return kstr("Linux"); }
    krel::string getPlatformVersion() override { return kstr("6.1"); }
    krel::string getCpuArchitecture() override { return kstr("x86_64"); }
    krel::string applicationId() override { return kstr("org.example.softphone"); }
    krel::string machineId() override { return kstr("0123456789abcdef0123456789abcdef"); }
    krel::string getAppId() override { return kstr("softphone"); }
    krel::string getInstallId() override { return kstr("install"); }
    krel::string getUniqueId() override { return kstr("unique"); }
    krel::string getDeviceModel() override { return kstr("PC"); }
    krel::string getBuildCommitId() override { return {}; }
    krel::string getLibraryVersion() override { return kstr(libraryVersion); }
    std::string libraryVersion = "2.5.0";
};

// Variables by (bank, name); a belt per variable follows later writes.
class FakeMemory final : public Rurezizer::Scopes::ScopeMemory {
public:
    krel::optional<Text> get(krel::string_ref memory, krel::string_ref name) override {
        const auto found = values.find(key(memory, name));
        if (found == values.end())
            return {};
        return text(found->second);
    }
    krel::belts::belt<krel::optional<Text>> getOnBelt(krel::string_ref memory, krel::string_ref name) override {
        const std::string k = key(memory, name);
        auto found = _belts.find(k);
        if (found == _belts.end()) {
            found = _belts.emplace(k, krel::belts::stateful_producer<krel::optional<Text>>()).first;
            found->second.next(get(memory, name));
        }
        return found->second.as_belt();
    }
    bool set(krel::string_ref memory, krel::string_ref name, krel::string_ref value) override {
        const std::string k = key(memory, name);
        values[k] = str(value);
        auto found = _belts.find(k);
        if (found != _belts.end())
            found->second.next(text(str(value)));
        return true;
    }
    bool remove(krel::string_ref memory, krel::string_ref name) override { return values.erase(key(memory, name)) > 0; }
    krel::shared_ptr<Rurezizer::Scopes::ScopeMemory> copy() override { return {}; }
    void exportVariables(krel::json2::dictionary&) override {}
    void toString(krel::string& out) const override { out.append(krel::string_ref("FakeMemory")); }

    static std::string key(krel::string_ref memory, krel::string_ref name) { return str(memory) + "|" + str(name); }
    std::map<std::string, std::string> values;

private:
    std::map<std::string, krel::belts::stateful_producer<krel::optional<Text>>> _belts;
};

// Every value and the completion of one subscription, as "t", "f" and "done".
class Recorder {
public:
    explicit Recorder(const krel::belts::belt<bool>& belt)
        : _handle(belt.subscribe(krel::belts::consumer<bool>::build()
                                     .on_next(krel::callback<void(const bool&)>(
                                         [this](const bool& v) { _seen.push_back(v ? "t" : "f"); }))
                                     .on_complete(krel::one_shot_callback<void()>([this] { _seen.push_back("done"); }))
                                     .on_error(krel::one_shot_callback<void(krel::exception_ptr)>(
                                         [this](krel::exception_ptr) { _seen.push_back("error"); })))) {}
    // What arrived since the last take.
    strings take() { return std::exchange(_seen, {}); }
    void release() { _handle.reset(); }

private:
    strings _seen;
    krel::handle2 _handle;
};

} // namespace conditions_test
