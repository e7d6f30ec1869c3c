// The SDK's registration area behind the facade: forwards to the settings store, the SDK context,
// its registration agents and the per-account services, and passes the agents' news (registration
// states and errors, balance, voicemail, busy lamps, call-through results, subscriptions) to the
// facade's observer.
//
// Construction subscribes to the registration agent service (handles kept) and fills two single
// slots of the context's agents (registration errors, dialog info) and its call-through listener
// entry; destruction clears those slots only while this object is still their installer, so a later
// facade keeps what it installed. Observer exceptions go on with a context line naming the news.
//
// Thread: the SDK's main thread.
#pragma once

#include "shared/Interface/Registration.h"
#include "shared/Interface/Implementation/Implementation.h"

#include "shared/EventHistory/Event.h"

#include "krel_handle.h"
#include "krel_xml_tree.h"
#include "krel_shared_ptr.h"
#include "krel_string.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace Registrator {
class Agents;
}

namespace PreferenceKeys {
class Settings;
}

namespace Rurezizer {

namespace PreferenceKeys {
class PrefKeySettingsService;
}

class Implementation::Registration final : public Instance::Registration, public krel::enable_handle2_disposer {
public:
    explicit Registration(Implementation& facade);
    ~Registration() override;

    krel::string saveAccount(AccountTree& account) override;
    krel::string saveOnlyAccount(AccountTree& account) override;
    bool validateAccount(const AccountTree& account, AccountValidationError* error) override;
    void refreshAccountValidators() override;
    bool applyAccountDefaults(AccountTree& account) override;
    void prepareAccount(AccountTree& account) override;
    const AccountTree* defaultAccountTemplate(AccountKind kind) override;
    const Mergeable::Filter::Base* accountFieldFilter(AccountKind kind) override;
    void customizeAccountKind(AccountKind kind, const AccountTree& accountTemplate, AccountValidatorList& validators,
                              const Mergeable::Filter::Base& filter) override;
    void updateRegistrations() override;
    void addBlfEntry(krel::string_ref uri, krel::string_ref accountId, krel::string_ref sourceType,
                     krel::string_ref sourceId) override;
    void removeBlfEntry(krel::string_ref uri, krel::string_ref accountId, krel::string_ref sourceType,
                        krel::string_ref sourceId) override;
    BlfStatus getBlfState(krel::string_ref accountId, krel::string_ref entityUri) override;
    krel::array<std::pair<krel::string, krel::string>> getAllBlfEntries() override;
    krel::array<krel::string> getBlfEntries(krel::string_ref accountId) override;
    krel::optional<krel::string> addSubscription(const Subscription::Request& request) override;
    void removeSubscription(krel::string_ref subscriptionId) override;
    krel::array<krel::string> getSubscriptionIds(krel::string_ref accountId) override;
    krel::array<krel::string> getRelayRegistrationPayloads() override;
    krel::array<krel::string> getRelayAccountHashes() override;
    std::int32_t getAccountIndex(krel::string_ref accountId) override;
    std::int32_t getAccountCount() override;
    krel::string getAccountId(std::int32_t index) override;
    krel::array<std::int32_t> getEnabledAccountIndexes() override;
    krel::array<std::int32_t> getDisabledAccountIndexes() override;
    bool isAccountEnabled(std::int32_t index) override;
    const AccountTree* getAccount(std::int32_t index) override;
    void deleteAccount(krel::string_ref accountId) override;
    void addCustomHeader(krel::string_ref accountId, krel::string_ref method, krel::string_ref responseClass,
                         krel::string_ref name, krel::string_ref value) override;
    void removeCustomHeader(krel::string_ref accountId, krel::string_ref method, krel::string_ref responseClass,
                            krel::string_ref name) override;
    Registrator::State::Type getRegistrationState(krel::string_ref accountId) override;
    Balance::Record getBalance(krel::string_ref accountId) override;
    void refreshBalance(krel::string_ref accountId) override;
    krel::handle2 checkCallRate(krel::string_ref accountId, krel::string_ref number, RateCallback callback) override;
    bool isDndActive(krel::string_ref accountId) override;
    void setDndActive(krel::string_ref accountId, bool active) override;
    krel::optional<krel::string> getDefaultAccountId() override;
    void setDefaultAccountId(const krel::optional<krel::string>& accountId) override;
    void moveAccount(std::int32_t from, std::int32_t to) override;
    Registrator::MessageSummary getVoicemail(krel::string_ref accountId) override;
    bool isMessagingAvailable(krel::string_ref accountId) override;
    bool hasUsableVideoCodec(krel::string_ref accountId) override;
    bool isCallThroughUsable(krel::string_ref accountId) override;
    bool supportsCallThrough(const AccountTree& account) override;
    bool hasCallThrough(krel::string_ref accountId) override;

private:
    // What a subscription's handlers share: the ids they report, and this object while it lives.
    struct SubscriptionShared {
        krel::string accountId;
        krel::string subscriptionId;
        Registration* owner = nullptr;
    };
    struct HeldSubscription {
        krel::shared_ptr<SubscriptionShared> shared;
        // The manager's record; the subscription runs while it is held.
        std::shared_ptr<void> record;
    };

    krel::string save(AccountTree& account, bool replacing);
    // The store while the settings service lives; null after the context stopped.
    ::PreferenceKeys::Settings* store() const;
    // The context's agents while the context lives.
    static Registrator::Agents* agents() noexcept;
    static void announceSettingsChanged();

    void onRegistrationState(const krel::string& accountId, Registrator::State::Type state);
    void onBalance(const krel::string& accountId);
    void onVoicemail(const krel::string& accountId);
    void onRegistrationError(const krel::string& accountId, const krel::string& message);
    void onDialogInfo(const krel::string& accountId);
    bool onCallThroughResult(EventHistory::CallEvent::Pointer event, bool success, const krel::string& message);
    static void onSubscriptionNotify(const SubscriptionShared& shared, const krel::xml::tree& content,
                                     const krel::string& body);
    static void onSubscriptionState(const SubscriptionShared& shared, const Subscription::State& state);

    Implementation& _facade; // outlives this area
    krel::weak_ptr<PreferenceKeys::PrefKeySettingsService> _settings;
    // The agents whose single slots and listener entry this object filled, to clear only those.
    Registrator::Agents* _slotAgents = nullptr;
    std::vector<HeldSubscription> _subscriptions;
    std::uint64_t _nextSubscription = 1;
};

} // namespace Rurezizer
