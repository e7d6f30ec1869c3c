// The SUBSCRIBE side of an account's busy-lamp field: a dialog-subscription agent keeps the "dialog"
// event subscriptions (RFC 4235) of the monitored extensions and reports what the notifier says to
// the busy-lamp-field feature through its bridge. The feature owns the agent; the agent owns the
// bridge given to its constructor and deletes it with itself.
//
// Two kinds: `DialogSubscriptionAgentAggregate` keeps one subscription to a server-side list (RFC
// 4662 resource list; the monitored entries are the server's business) and
// `DialogSubscriptionAgentSeparate` one subscription per monitored entry, starting at most
// `maxActiveSubscribeTransactions` of them at a time.
//
// Subscriptions start only while the agent has a SIP user agent and is "Registered"; each heartbeat
// starts the ones still missing (a subscription that reached "Terminated" or "Error" is retried at a
// later heartbeat, after a `HeartbeatBackoff` for failures), on a new user agent all of them anew. Releasing
// the agent ends its subscriptions with an un-SUBSCRIBE.
//
// As the registration comes and goes the owner resets them: a "Soft" reset (the registration was lost)
// ends every subscription but keeps it, and the next heartbeat starts it again; a "Hard" reset (the
// user agent is rebuilt) drops them, and the next heartbeat makes them anew.
//
// Thread: the main thread (the core message loop); no lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "krel_message.h"
#include "krel_shared_ptr.h"
#include "krel_stable_array.h"
#include "krel_string.h"
#include "krel_string_enum.h"
#include "krel_xml_tree.h"
#include "shared/Registrator/AgentState.h"
#include "shared/Registrator/BusyLampField/BusyLampField.h"

namespace Diriziv {
struct Sip;
template <class Signalling> class UserAgent;
} // namespace Diriziv

namespace Sip {
class Subscription;
}

namespace Registrator {

class Account;

// How many heartbeats a failed subscription waits before it is tried again: none after the first
// failure, then 1, 3, 7 ... up to 63 (doubling), so that an entity the server refuses is not asked
// for at every heartbeat. A success starts over.
class HeartbeatBackoff {
public:
    // Whether this heartbeat may try; counts a heartbeat that may not.
    bool due() noexcept;
    void failed() noexcept;
    void succeeded() noexcept { _failures = 0, _wait = 0; }

    static constexpr std::int32_t maxWait = 63;

private:
    std::int32_t _failures = 0;
    std::int32_t _wait = 0;
};

class DialogSubscriptionAgent {
public:
    KREL_STRING_ENUM(EntityErrorCode, (NoError, 0, "No Error"), (GeneralError, 1, "General Error"),
                     (NotFound, 2, "Not Found"));
    KREL_STRING_ENUM(ResetType, (Soft, 0, "Soft"), (Hard, 1, "Hard"));

    // What the agent needs of its owner, and where it reports.
    class AgentBridge {
    public:
        virtual ~AgentBridge();
        virtual const Account& getAccount() const = 0;
        virtual State::Type getCurrentState() const = 0;
        // The most SUBSCRIBE transactions in flight at once; 0 or less means no limit.
        virtual std::int64_t maxActiveSubscribeTransactions() const = 0;
        virtual bool hasDiriziv() const = 0;
        virtual void onEntityError(krel::string_ref entity, EntityErrorCode code) = 0;
        virtual void onDialogNotify(krel::auto_ptr<krel::xml::tree> contentType, krel::string body) = 0;
        virtual void handleIncomingDialogInfo(const Rurezizer::BusyLampField::DialogInfo& info) = 0;
        // The user agent that carries the subscriptions (null: none), and the full URI of a monitored
        // entry with the account's scheme and host.
        virtual Diriziv::UserAgent<Diriziv::Sip>* diriziv() const = 0;
        virtual krel::string fullEntityUri(krel::string_ref entry) const = 0;
    };

    explicit DialogSubscriptionAgent(std::unique_ptr<AgentBridge> bridge);
    virtual ~DialogSubscriptionAgent();
    DialogSubscriptionAgent(const DialogSubscriptionAgent&) = delete;
    DialogSubscriptionAgent& operator=(const DialogSubscriptionAgent&) = delete;

    // Logs and runs heartBeatDialogEvents.
    virtual void subscribeForDialogEvents();
    // Ends every subscription (with an un-SUBSCRIBE where a dialog is live) and clears its back-off;
    // "Hard" also drops it. The next heartbeat starts them again. The per-entry agent reports each
    // entity as waiting for its first status.
    virtual void resetDialogEvents(ResetType type) = 0;
    // Forgets every dialog without a word to the notifier: the owner is going away with its user agent.
    virtual void dropSilently() = 0;
    // Starts the missing subscriptions; only logs "Skipping because ..." while the bridge has no user
    // agent or is not "Registered".
    virtual void heartBeatDialogEvents();
    // The monitored entries, sorted byte-wise without duplicates.
    virtual void updateMonitoredList(const std::vector<krel::stable_array<char>>& entries) = 0;
    // Whether there is any subscription for the heartbeat to make or keep.
    virtual bool watchesAnything() const = 0;

    AgentBridge& bridge() const noexcept { return *_bridge; }

protected:
    // One subscription of the "dialog" package to `target` and what became of it.
    struct Watched;
    // Starts the subscriptions still missing; called by the heartbeat once the bridge is ready.
    virtual void startMissing(Diriziv::UserAgent<Diriziv::Sip>& ua) = 0;
    std::unique_ptr<Watched> watch(Diriziv::UserAgent<Diriziv::Sip>& ua, const krel::string& target,
                                   bool list);
    void onSubscriptionState(Watched& watched);
    // Whether the subscription should be made again at the next heartbeat.
    static bool needsRestart(const Watched& watched);
    // A soft reset: the subscription ends and waits, with a cleared back-off, for the next heartbeat.
    static void rest(Watched& watched);
    static void silence(Watched& watched);
    // Starts a resting subscription again; false when it was not resting.
    bool wake(Watched& watched);
    void reportWaiting(const krel::string& entity);
    static bool inFlight(const Watched& watched);

private:
    std::unique_ptr<AgentBridge> _bridge;
    // The user agent the current subscriptions were made on; compared, never dereferenced.
    const void* _userAgent = nullptr;
};

class DialogSubscriptionAgentAggregate final : public DialogSubscriptionAgent {
public:
    DialogSubscriptionAgentAggregate(krel::string listUri, std::unique_ptr<AgentBridge> bridge);
    ~DialogSubscriptionAgentAggregate() override;

    void resetDialogEvents(ResetType type) override;
    void dropSilently() override;
    void updateMonitoredList(const std::vector<krel::stable_array<char>>&) override {}
    bool watchesAnything() const override { return true; }
    const krel::string& listUri() const noexcept { return _listUri; }

protected:
    void startMissing(Diriziv::UserAgent<Diriziv::Sip>& ua) override;

private:
    krel::string _listUri;
    std::unique_ptr<Watched> _subscription;
};

class DialogSubscriptionAgentSeparate final : public DialogSubscriptionAgent {
public:
    explicit DialogSubscriptionAgentSeparate(std::unique_ptr<AgentBridge> bridge);
    ~DialogSubscriptionAgentSeparate() override;

    void resetDialogEvents(ResetType type) override;
    void dropSilently() override;
    void updateMonitoredList(const std::vector<krel::stable_array<char>>& entries) override;
    bool watchesAnything() const override { return !_entries.empty() || !_subscriptions.empty(); }
    std::size_t subscriptionCount() const noexcept { return _subscriptions.size(); }

protected:
    void startMissing(Diriziv::UserAgent<Diriziv::Sip>& ua) override;

private:
    std::vector<krel::stable_array<char>> _entries;
    // By entry text.
    std::map<std::string, std::unique_ptr<Watched>> _subscriptions;
};

} // namespace Registrator
