// The badge aggregator's counting: missed calls per account, counted once per push call identifier;
// the total of unread messages, recounted once per burst of unread-count changes (200 ms without a
// further change); the voicemail count of every account; and the three channel switches, whose
// turning off clears their channel.
//
// What it reads comes through BadgeAggregatorSources, which the event history (unread totals), the
// account service and the registration agents (voicemail summaries) answer; the call model, the push
// processing and the event store call the `on...` entries. The service wiring of those parts joins
// as they are built. As a registered service it answers from the account service (account lists and
// the "disabled" setting) and the "vmcheck" preference; unread totals and voicemail summaries are
// absent until the event store and the registration agents provide them.
//
// Thread: the core message loop's; the recount is delivered through the given dispatcher (the
// default loop when null) on that thread.
#pragma once

#include "shared/Badges/BadgeAggregator.h"
#include "shared/Badges/BadgeManager.h"
#include "shared/Context/ContextCallbacksService.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/PreferenceKeys/PreferenceKeysService.h"

#include "krel_array.h"
#include "krel_belts.h"
#include "krel_handle.h"
#include "krel_message.h"
#include "krel_optional.h"
#include "krel_shared_ptr.h"
#include "krel_stable_array.h"
#include "krel_string.h"

#include <cstdint>

namespace Rurezizer::Badges {

class BadgeAggregatorSources {
public:
    virtual ~BadgeAggregatorSources() = default;
    // The unread total over every stream except "legacy:calls"; nothing when there is no store.
    virtual krel::optional<unsigned> unreadMessageCount() = 0;
    // Every account's identifier.
    virtual krel::array<krel::stable_array<char>> accountIds() = 0;
    // Whether the account exists and its setting "disabled" is not "1".
    virtual bool accountEnabled(krel::array_const_ref<char> accountId) = 0;
    // The registration agents' voicemail summary: nothing when none has been received yet; a summary
    // holds the message count when it carries one.
    virtual krel::optional<krel::optional<unsigned>> voicemailSummary(krel::array_const_ref<char> accountId) = 0;
};

class BadgeAggregatorImpl : public krel::enable_handle2_disposer, public BadgeAggregator {
public:
    // The quiet time after the last unread-count change before the messages are recounted.
    static constexpr std::int64_t recountQuietMicroseconds = 200000;

    BadgeAggregatorImpl(krel::weak_ptr<BadgeManager> badgeManager, krel::shared_ptr<BadgeAggregatorSources> sources,
                        krel::shared_ptr<krel::message::dispatcher> dispatcher = {});
    // The registered form: its services come from acquire_dependencies.
    BadgeAggregatorImpl();
    ~BadgeAggregatorImpl() override;

    // Adds the definition (interface BadgeAggregator) to a bundle.
    static void registerService(krel::service_collection& bundle);

    // The subscriptions made when the SDK context is initialized: the three switches (each fed from
    // its belt; false clears the channel, voicemail turning on refreshes every account) and the
    // debounced recount of unread messages; then the accounts that have a "voicemail" counter are
    // remembered. `voicemailEnabled` is the value belt of "vmcheck".
    void contextInitialized(krel::belts::belt<bool> voicemailEnabled, krel::belts::belt<bool> callsEnabled,
                            krel::belts::belt<bool> messagesEnabled);

    // A call ended IncomingRejected: counted only when its transient "rejectedByUser" is present and
    // false (a member that is no boolean reads as false).
    void onIncomingRejected(krel::array_const_ref<char> accountId, krel::array_const_ref<char> pushCallId,
                            krel::optional<bool> rejectedByUser);
    // A call event reported by push processing: always counted.
    void onPushCallEvent(krel::array_const_ref<char> accountId, krel::array_const_ref<char> pushCallId);
    // When "calls" is on: one more missed call for the account, once per non-empty push call id.
    void countMissedCall(krel::array_const_ref<char> accountId, krel::array_const_ref<char> pushCallId);
    // An unread count of some stream may have changed.
    void onUnreadCountChanged();
    // The voicemail counter of the account from its summary; untouched while no summary arrived.
    void refreshVoicemail(krel::array_const_ref<char> accountId);
    // The enabled accounts now: those that had a voicemail counter and are gone get it refreshed (to 0).
    void onEnabledAccounts(const krel::array<krel::stable_array<char>>& accountIds);

    bool callsOn() const noexcept { return isOn(_callsEnabled); }
    bool messagesOn() const noexcept { return isOn(_messagesEnabled); }
    bool voicemailOn() const noexcept { return isOn(_voicemailEnabled); }

protected:
    // krel::service_base
    void acquire_dependencies(const krel::service_resolver* resolver) override;
    void services_started() override;

private:
    class ServiceSources;
    // The value belt of "vmcheck" when the shared keys are loaded; otherwise false once.
    krel::belts::belt<bool> voicemailBadgeEnabled();

    static bool isOn(const krel::belts::stateful_producer<bool>& p) noexcept {
        return p.last().has_value() && *p.last();
    }
    void recountMessages();

    krel::weak_ptr<BadgeManager> _badgeManager;
    krel::shared_ptr<BadgeAggregatorSources> _sources;
    krel::shared_ptr<krel::message::dispatcher> _dispatcher;
    krel::belts::producer<bool> _messagesChanged;
    krel::belts::stateful_producer<bool> _voicemailEnabled;
    krel::belts::stateful_producer<bool> _callsEnabled;
    krel::belts::stateful_producer<bool> _messagesEnabled;
    krel::array<krel::stable_array<char>> _voicemailSubchannels;
    krel::weak_ptr<ContextCallbacksService> _contextCallbacks;
    krel::weak_ptr<PreferenceKeys::PreferenceKeysService<PreferenceKeys::LibtessaraSharedKeys>> _preferenceKeys;
    krel::array<krel::shared_ptr<krel::callback<void()>>> _contextHandles;
};

} // namespace Rurezizer::Badges
