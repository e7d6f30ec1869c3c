// Test doubles of the push feature: a scripted user agent with waiting INVITEs and MESSAGEs, a call
// repository that keeps the calls the application took, and a small agent made of the base and the
// feature.
#pragma once

#include "shared/Registrator/RegistratorAgentWithPush.h"

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "event_history_test_support.h"
#include "krel_message_pump.h"
#include "krel_time.h"
#include "message_loop_test_support.h"
#include "shared/Call/CallRepository.h"
#include "shared/EventHistory/EventHistoryStorage.h"
#include "shared/Messaging/MessagingTransports.h"
#include "shared/Registrator/RegistratorAgentBase.h"

namespace push_test {

using namespace Registrator;
using Rurezizer::EventHistory::CallEvent;

// Copies exactly size() characters, so the source needs no terminating zero and the result does
// not depend on its lifetime.
inline std::string str(krel::string_ref s) { return std::string(s.data(), static_cast<std::size_t>(s.size())); }

// An INVITE whose answers are plain fields: a test fills them in before it queues the call.
struct Invite final : Call::IncomingSip {
    Sip::DialogId dialog;
    krel::optional<krel::string> pushId;
    krel::optional<std::int32_t> answerAfterSeconds;
    // Shared because popIncomingCall() gives the invite away: a test that copies this pointer
    // first can still read the reason after the invite is destroyed. An empty string means no
    // reject, or a reject with an empty reason.
    std::shared_ptr<std::string> rejected = std::make_shared<std::string>();

    Sip::DialogId dialogId() const override { return dialog; }
    krel::optional<krel::string> header(krel::string_ref name) const override {
        // The name is compared exactly, including case. An unset pushId looks the same as a
        // missing header, which is also the answer for other names.
        if (str(name) == "X-Push-ID") return pushId;
        return {};
    }
    Rurezizer::EventHistory::IncomingSipCall caller() const override {
        Rurezizer::EventHistory::IncomingSipCall call;
        call.remoteParty.user = krel::string("bob");
        call.remoteParty.hostPort = krel::string("example.com");
        return call;
    }
    krel::optional<std::int32_t> answerAfter() const override { return answerAfterSeconds; }
    void reject(krel::string_ref reason) override { *rejected = str(reason); }
};

// With the default tags only the Call-ID is filled in; pass both tags when a test needs a full
// dialog id.
inline std::unique_ptr<Invite> invite(const char* callId, const char* local = "", const char* remote = "") {
    auto call = std::make_unique<Invite>();
    call->dialog.callId = callId;
    call->dialog.localTag = local;
    call->dialog.remoteTag = remote;
    return call;
}

// A call placed through the user agent.
struct RelayCall final : Call::Base {
    CallEvent::Pointer event;
    // Only hangup() changes this by itself; a test writes the field directly to put the call in
    // another state.
    Call::State::Type current = Call::State::Trying;
    std::string hangUpReason;

    Call::State::Type state() const override { return current; }
    void hangup(krel::string_ref reason) override {
        hangUpReason = str(reason);
        current = Call::State::Terminated;
    }
};

// The counter belongs to the test and must outlive the message. It sits outside because the
// message is moved out of the queue when popped, and a message delivered twice adds two.
struct Message final : PushUserAgent::IncomingMessage {
    int* delivered;
    explicit Message(int* count) : delivered(count) {}
    void deliverTo(krel::string_ref, Rurezizer::Messaging::IncomingTransport::Base&) override { ++*delivered; }
};

// Nothing here happens by itself. A test queues invites or messages, the feature arms a notice,
// and the test runs that notice with fireCall() or fireMessage(), after which the feature can peek
// and pop.
class ScriptedUserAgent final : public PushUserAgent {
public:
    std::deque<std::unique_ptr<Invite>> invites;
    std::deque<std::unique_ptr<Message>> messages;
    krel::auto_ptr<krel::message> callNotice;
    krel::auto_ptr<krel::message> messageNotice;
    // The arm counters go up with each notify call and firing does not lower them, so a test can
    // see whether the feature armed again after a notice ran.
    int callArms = 0;
    int messageArms = 0;
    std::int32_t clientTransactions = 0;
    std::vector<std::string> placed;
    int settingsLogged = 0;
    std::vector<std::string> networkChanges;

    // The queue keeps ownership; the pointer lasts only as long as the invite does, whether queued
    // or popped.
    Call::IncomingSip* peekIncomingCall() override { return invites.empty() ? nullptr : invites.front().get(); }
    std::unique_ptr<Call::IncomingSip> popIncomingCall() override {
        if (invites.empty()) return nullptr;
        std::unique_ptr<Call::IncomingSip> call = std::move(invites.front());
        invites.pop_front();
        return call;
    }
    // One notice is held at a time: arming again before a fire replaces the earlier one, though
    // callArms counts both. Calls already waiting do not trigger it.
    void notifyIncomingCall(krel::auto_ptr<krel::message> message) override {
        callNotice = std::move(message);
        ++callArms;
    }
    IncomingMessage* peekIncomingMessage() override { return messages.empty() ? nullptr : messages.front().get(); }
    std::unique_ptr<IncomingMessage> popIncomingMessage() override {
        if (messages.empty()) return nullptr;
        std::unique_ptr<IncomingMessage> message = std::move(messages.front());
        messages.pop_front();
        return message;
    }
    void notifyIncomingMessage(krel::auto_ptr<krel::message> message) override {
        messageNotice = std::move(message);
        ++messageArms;
    }
    // Splits at the first colon and the first at sign, and gives nothing when either is missing,
    // as in "tel:100". A port stays in hostPort.
    krel::optional<Rurezizer::EventHistory::SipPartyAddress> parseAddress(krel::string_ref text) override {
        const std::string t = str(text);
        const auto colon = t.find(':');
        const auto at = t.find('@');
        if (colon == std::string::npos || at == std::string::npos) return {};
        Rurezizer::EventHistory::SipPartyAddress address;
        address.scheme = krel::string(t.substr(0, colon));
        address.user = krel::string(t.substr(colon + 1, at - colon - 1));
        address.hostPort = krel::string(t.substr(at + 1));
        return address;
    }
    std::int32_t clientTransactionCount() const override { return clientTransactions; }
    std::int32_t serverTransactionCount() const override { return 0; }
    krel::optional<krel::string> makeUri(krel::string_ref target) override {
        const std::string t = str(target);
        if (t.empty()) return {};
        return krel::string(t.rfind("sip:", 0) == 0 || t.rfind("tel:", 0) == 0 ? t : "sip:" + t + "@example.com");
    }
    std::unique_ptr<Call::Base> createCall(krel::string_ref uri, CallEvent::Pointer event, std::uint32_t options,
                                           krel::string_ref postDial) override {
        placed.push_back(str(uri) + " options=" + std::to_string(options) + " postDial=" + str(postDial));
        auto call = std::make_unique<RelayCall>();
        // The call keeps the event so that Calls::eventOf() can find it later.
        call->event = std::move(event);
        return call;
    }

    void networkParametersChanged(const krel::network::interface_snapshot&, krel::string_ref option) override {
        networkChanges.push_back(str(option));
    }
    void logSettings() override { ++settingsLogged; }

    // Runs the held notice as the user agent would post it.
    void fireCall() {
        // The notice is moved out before it runs, so a handler that arms again fills the empty
        // slot instead of replacing the message being run. With nothing armed this does nothing.
        if (auto notice = std::move(callNotice)) notice->run();
    }
    void fireMessage() {
        if (auto notice = std::move(messageNotice)) notice->run();
    }
};

// Keeps the calls the application took, as the call repository does.
class Calls final : public Call::Repository {
public:
    // Calls are not removed when they end, so listCalls() still reports them, as Terminated.
    std::vector<std::unique_ptr<Call::Base>> owned;

    // The returned pointer stays valid as the vector grows, because the vector moves only the
    // owning pointers and not the calls.
    Call::Base* take(std::unique_ptr<Call::Base> call) {
        owned.push_back(std::move(call));
        return owned.back().get();
    }
    // Knows two kinds of call, pushed ones and RelayCall; another kind gives null. The event still
    // belongs to the call.
    static const CallEvent* eventOf(Call::Base& call) {
        if (auto* pushed = call.asSipPushed()) return pushed->event().get();
        if (auto* placed = dynamic_cast<RelayCall*>(&call)) return placed->event.get();
        return nullptr;
    }
    krel::array<Listed> listCalls() override {
        krel::array<Listed> out;
        for (auto& call : owned) out.push_back(Listed{krel::string("acc"), call->state(), eventOf(*call)});
        return out;
    }
    Call::Base* callForEvent(const CallEvent& event) override {
        // Matches by address, not content: a copy of an event finds no call.
        for (auto& call : owned)
            if (eventOf(*call) == &event) return call.get();
        return nullptr;
    }
};

inline Account account(bool useDialogId = false) {
    // The same id that Calls::listCalls() reports for its calls.
    Account a(krel::string("acc"));
    a.useDialogId = useDialogId;
    return a;
}

class PushAgent final : public AgentBase, public AgentWithPush {
public:
    // Both bases are built before userAgent and calls are set, so the feature cannot use these
    // through the overrides until construction is over. The agent owns neither pointer; both must
    // outlive its use of them.
    PushAgent(const Account& account, ScriptedUserAgent* userAgent, Calls* calls, PushAgent* shareWith = nullptr)
        : AgentBase(AgentKind::regular, account.id(), nullptr, nullptr, account),
          AgentWithPush(*this, nullptr, shareWith),
          userAgent(userAgent),
          calls(calls) {
        // The lambda captures this, so the agent must stay at its address while the notification
        // is set.
        setIncomingCallNotification([this](const AgentId&) { ++incomingNotices; });
    }

    ScriptedUserAgent* userAgent;
    Calls* calls;
    int incomingNotices = 0;
    Preferences prefs;
    // Null until a test sets it, like messaging; the getters read the fields on each call, so a
    // change takes effect at once.
    Agents* agents = nullptr;
    Rurezizer::Messaging::IncomingTransport::Base* messaging = nullptr;

    Rurezizer::Messaging::IncomingTransport::Base* getIncomingMessagingTransport() override { return messaging; }

    PushUserAgent* diriziv() override { return userAgent; }
    std::unique_ptr<Call::Base> call(CallEventPointer, CallOptions) override { return nullptr; }
    std::unique_ptr<Call::Base> readIncomingCall() override { return AgentWithPush::readIncomingCall(); }
    // Fixed, as are the two readiness answers below, so tests need no registration first.
    State::Type getCurrentState() const override { return State::Type::Registered; }
    bool readyForIncoming() const override { return true; }
    bool readyForOutgoing() const override { return true; }

protected:
    Call::Repository* callRepository() const override { return calls; }
    Agents* registratorAgents() const override { return agents; }
    Rurezizer::Network::Type currentNetworkType() const override { return Rurezizer::Network::Type::Wifi; }
    Preferences preferences() const override { return prefs; }
    // Counts the events it makes, so a test can tell a reused event from a second one made for the
    // same call.
    CallEvent::Pointer makeCallEvent(const Rurezizer::EventHistory::IncomingSipCall& caller) override {
        CallEvent::Pointer event(new CallEvent());
        event->direction = Rurezizer::EventHistory::DirectionIncoming;
        event->accountId = accountId();
        Rurezizer::EventHistory::RemoteUser user;
        user.transportUri = caller.remoteParty.uriText();
        user.displayName = caller.remoteParty.displayName;
        event->remoteUsers.push_back(std::move(user));
        ++eventsMade;
        return event;
    }

public:
    int eventsMade = 0;
};

// The text and useDialogId must build the same key the feature stored. A missing entry gives -1
// cast to the state type, so a test can tell it from a stored state.
inline PushedCallState stateOf(AgentWithPush& feature, const char* text, bool useDialogId = false) {
    auto* entry = feature.pushedCalls()->find(PushCallId::fromPushedText(text, useDialogId));
    return entry ? entry->second.state : static_cast<PushedCallState>(-1);
}

// What the push tests run in, in this order: the fake clock (before the pump, which reads it from the
// start), the message loop and its pump, and an event history that records what is written to it.
struct PushTestWorld {
    krel::time::fake_clock clock;
    sdk_test::HeldMessageLoop hold;
    krel::message_pump pump;
    event_test::RecordingStorage storage;
    // Built from storage, so it is declared after it; members are destroyed in reverse order,
    // which ends this scope while storage still exists.
    Rurezizer::EventHistory::ScopedStorage scoped{storage};
};

} // namespace push_test
