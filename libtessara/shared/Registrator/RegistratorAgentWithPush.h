// The push feature of an agent. A pushed call or message reaches the application in two steps: the
// push announces it, and the INVITE or MESSAGE follows once the account is registered again (itself,
// or through the relay tunnel of the push-only agent). The feature joins the two.
//
// Calls: one record per announced call (or per INVITE that came without a push) in a repository kept
// sorted by PushCallId. An announced call becomes a placeholder call the application can ring before
// the INVITE exists; the INVITE is attached to it, or refused as a duplicate. Cancellations from the
// push service and the relay end records; purge drops finished records after 45 s.
//
// Messages: a collection request waits in the message repository until a MESSAGE arrives, the relay
// says nothing is pending, or 45 s pass; then its completion runs once.
//
// A push-only agent may share both repositories with the account's main agent: whatever one of them
// records the other sees. The repositories live as long as the last feature holding them.
//
// Thread: the main thread; no lock. Follow-up work is posted with the feature as source.
#pragma once

#include <cstdint>
#include <memory>

#include "krel_array.h"
#include "krel_callback.h"
#include "krel_message.h"
#include "krel_optional.h"
#include "krel_shared_ptr.h"
#include "krel_stable_array.h"
#include "krel_string.h"
#include "shared/Call/CallSipPushed.h"
#include "shared/EventHistory/CallFunctions.h"
#include "shared/EventHistory/Event.h"
#include "shared/NetworkType.h"
#include "shared/Registrator/PushUserAgent.h"

namespace Rurezizer {
class Context;
}
namespace Call {
class Repository;
}

namespace Registrator {

class AgentBase;
class Agents;

// The identity of a pushed call. With `useDialogId` on both sides all three parts take part in
// comparisons, otherwise the Call-ID alone.
struct PushCallId {
    bool useDialogId = false;
    krel::stable_array<char> callId;
    krel::stable_array<char> firstTag;
    krel::stable_array<char> secondTag;

    // "callId|firstTag|secondTag" with the dialog id in use and a tag set; the Call-ID otherwise.
    krel::string text() const;
    // One part (the Call-ID) or three; any other count leaves every part empty and gives false.
    bool parse(krel::string_ref text);
    // The id a push or the push service names: `useDialogId` is the account's, dropped when the text
    // carries no tag (unless the Call-ID is empty as well).
    static PushCallId fromPushedText(krel::string_ref text, bool accountUseDialogId);

    friend int compare(const PushCallId& a, const PushCallId& b) noexcept;
    friend bool operator<(const PushCallId& a, const PushCallId& b) noexcept { return compare(a, b) < 0; }
    friend bool operator==(const PushCallId& a, const PushCallId& b) noexcept { return compare(a, b) == 0; }
};

enum class PushedCallState : std::int32_t {
    Collected = 0, // known, not yet handed to the application
    Reported = 1,  // the placeholder was handed over; no INVITE yet
    Connected = 2, // the INVITE is attached to its placeholder
    Failed = 3,
    Completed = 4,
};
// "Collected" ... "Completed"; "INVALID" for any other value.
const char* pushedCallStateName(PushedCallState state) noexcept;

// A record owner that a handle reaches: the completion runs at most once, a released handle drops it.
template <class Owner, class Completion> struct SharedData {
    Owner* owner = nullptr;
    Completion completion;

    virtual ~SharedData() = default;
    virtual void cancel() {}
};

// Holds one reference to a shared record. Releasing it drops the record's completion, so that it is
// never called; a handle marked `removeOnRelease` also cancels the record.
template <class T> class SharedDataHandle {
public:
    SharedDataHandle() = default;
    explicit SharedDataHandle(krel::shared_ptr<T> data, bool removeOnRelease = false)
        : _data(std::move(data)), _removeOnRelease(removeOnRelease) {}
    SharedDataHandle(SharedDataHandle&& other) noexcept
        : _data(std::move(other._data)), _removeOnRelease(other._removeOnRelease) {}
    SharedDataHandle& operator=(SharedDataHandle&& other) noexcept {
        if (this != &other) {
            release();
            _data = std::move(other._data);
            _removeOnRelease = other._removeOnRelease;
        }
        return *this;
    }
    SharedDataHandle(const SharedDataHandle&) = delete;
    SharedDataHandle& operator=(const SharedDataHandle&) = delete;
    ~SharedDataHandle() { release(); }

    void release() {
        if (!_data) return;
        krel::shared_ptr<T> data = std::move(_data);
        data->completion.reset();
        if (_removeOnRelease) data->cancel();
    }
    explicit operator bool() const noexcept { return static_cast<bool>(_data); }
    T* get() const noexcept { return _data.get(); }

private:
    krel::shared_ptr<T> _data;
    bool _removeOnRelease = false;
};

class AgentWithPush {
public:
    // The shared preferences the push feature and the push-only agent read.
    struct Preferences {
        // "forwardingEnabled" as stored ("1", "on", ...) and "forwardingNumber".
        krel::string forwardingEnabled;
        krel::string forwardingNumber;
        bool sipTrafficLogging = false;
        // "networkChangeResetStrategy": "always", "if_different" or "if_needed".
        krel::string networkChangeOption = krel::string("if_needed");
    };

    struct CollectMessageCompletionInfo {
        bool completed = false;
        std::int32_t messageCount = 0;
    };
    using CollectCompletion = krel::callback<void(AgentWithPush&, const CollectMessageCompletionInfo&)>;

    struct PushedCall {
        PushedCallState state = PushedCallState::Collected;
        Rurezizer::EventHistory::CallEvent::Pointer event;
        krel::string media;
        PushCallId id;
        std::int64_t created = 0; // seconds since 1970
        // A cancellation that came while no call object existed: 0 missed, 1 answered elsewhere.
        krel::optional<std::int32_t> cancelReason;
        // The event was made from the INVITE itself (no push announced the call): the INVITE has
        // nothing more to tell it when the call is read.
        bool eventFromInvite = false;
    };

    // Sorted by key, a key at most once.
    struct PushedCallRepository {
        krel::array<std::pair<PushCallId, PushedCall>> entries;

        // The entry with an equal key; null when none.
        std::pair<PushCallId, PushedCall>* find(const PushCallId& id);
        // Replaces the record of an equal key, else inserts at the sorted place.
        void insert(const PushCallId& id, PushedCall call);
    };

    struct CollectMessagesSharedData;
    struct PushedMessageRepository {
        bool collecting = false;
        bool messageArrived = false;
        std::int64_t collectStart = 0; // seconds since 1970
        krel::array<std::pair<std::int32_t, krel::shared_ptr<CollectMessagesSharedData>>> pending;
        // The features sharing the repository: a request whose feature goes is handed to another one,
        // so that its completion never reaches a destroyed feature.
        krel::array<AgentWithPush*> holders;
        // Where the deferred release of a cancelled request is posted from.
        krel::message::source releases;

        // Completes every pending request with its current result.
        ~PushedMessageRepository();
        void setCollecting(bool on);
        void markMessageArrived();
    };

    struct CollectMessagesSharedData final : SharedData<AgentWithPush, CollectCompletion> {
        std::int32_t requestId = 0;
        CollectMessageCompletionInfo info;
        krel::weak_ptr<PushedMessageRepository> repository;

        // Runs the completion once with the current result.
        void complete();
        // Leaves the repository's pending list; the list's reference goes through a posted message so
        // that the record outlives this call.
        void cancel() override;
    };
    using CollectHandle = SharedDataHandle<CollectMessagesSharedData>;

    // With `shareWith`, both repositories and the account id are that feature's.
    AgentWithPush(AgentBase& agent, Rurezizer::Context* context, AgentWithPush* shareWith = nullptr);
    virtual ~AgentWithPush();
    AgentWithPush(const AgentWithPush&) = delete;
    AgentWithPush& operator=(const AgentWithPush&) = delete;

    // The agent's SIP user agent; null when it has none.
    virtual PushUserAgent* diriziv() = 0;

    // ---- calls
    bool collectPendingCall(krel::string_ref callerAddress, krel::string_ref media, krel::string_ref displayName,
                            krel::string_ref pushedId);
    std::unique_ptr<Call::Base> readIncomingCall();
    void cancelCallAsAnsweredElsewhere(krel::string_ref pushedId);
    void cancelCallAsMissed(krel::string_ref pushedId);
    // Reason 0 missed, 1 answered elsewhere.
    void cancelCall(const PushCallId& id, std::int32_t reason);
    // The relay has no call waiting for this device: the listed ids (sorted) were missed, the other
    // reported calls were answered elsewhere.
    void cancelReportedCalls(const krel::array<PushCallId>& listed);
    void cancelListedCalls(const krel::array<PushCallId>& ids, std::int32_t reason);
    void failCalls();
    void failReportedCalls();
    void purge();
    bool hasUnfinishedCalls() const;
    std::int32_t unfinishedCallCount() const;
    void dumpPushedCalls(krel::string& out) const;
    void subscribeForIncomingSipCall();
    void subscribeForIncomingSipMessage();

    // ---- messages
    CollectHandle collectPendingMessages(CollectCompletion completion);

    // ---- state
    const krel::shared_ptr<PushedCallRepository>& pushedCalls() const noexcept { return _pushedCalls; }
    const krel::shared_ptr<PushedMessageRepository>& pushedMessages() const noexcept { return _pushedMessages; }
    const krel::string& accountId() const noexcept { return _accountId; }

protected:
    // Where calls are looked up by their event, and the collection of the account's main agent:
    // the context's by default (none without a context); tests give their own.
    virtual Call::Repository* callRepository() const;
    virtual Agents* registratorAgents() const;
    // The network the device is on now (the network status service's).
    virtual Rurezizer::Network::Type currentNetworkType() const;
    // The shared preferences now; their defaults without the SDK's preference service.
    virtual Preferences preferences() const;
    // The incoming call event of the account for the caller (the event history's).
    virtual Rurezizer::EventHistory::CallEvent::Pointer makeCallEvent(const Rurezizer::EventHistory::IncomingSipCall& caller);
    // The record's placeholder.
    std::unique_ptr<Call::SipPushed> createPlaceholderCall(const PushedCall& record);
    // `refreshCaller`: the INVITE's caller replaces what the push said of the caller.
    void connectPlaceholderCall(Call::SipPushed& placeholder, std::unique_ptr<Call::IncomingSip> sipCall,
                                bool refreshCaller = true);
    void onIncomingCall();
    void onIncomingSipTextMessage();
    PushCallId identifyCall(const Call::IncomingSip& call) const;
    AgentBase& agentBase() const noexcept { return _agent; }

private:
    Call::Base* findCall(const PushedCall& record) const;
    void purgeCalls(std::int64_t now);
    void logDump(const char* format);

    krel::shared_ptr<PushedMessageRepository> _pushedMessages;
    krel::shared_ptr<PushedCallRepository> _pushedCalls;
    Rurezizer::Context* _context;
    AgentBase& _agent;
    krel::string _accountId;
    krel::message::source _source;
};

} // namespace Registrator
