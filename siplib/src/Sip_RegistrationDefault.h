#pragma once

// The standard REGISTER state machine of an account that is not a Cisco account: one registrar
// reached through the engine's current route set, one binding per installation (identified by the
// rinstance URI parameter, or by reg-id when the account advertises "sip.instance"), refreshed before
// it runs out, retried after transport errors and renewed after network changes. Only answers for the
// registration's own Call-ID count, and a 200 counts as registered only when the bindings it lists (if
// any) include our contact. A 503 is waited out as its Retry-After asks (at most an hour) before the
// next REGISTER; answers that do not register us, answers the channel could not frame and REGISTERs
// that time out are retried after a pause like refused connections, three times in a row.
//
// The contacts this installation registered are remembered, stamped with when they run out, in the
// RegisteredContacts list of the registration state record, which the agents store with the account.
// Before a REGISTER that registers our contact, entries that have run out are dropped and the others,
// when they are not our own contact, are removed at the registrar one by one (expires 0) first, so a
// binding left behind by an earlier run on another address stops attracting calls.
//
// Requests travel through the engine, which fills the Contact, answers digest challenges and posts the
// outcome; the REGISTER pre-send hook of the engine's observer sees every transmission.
//
// Deadlines are milliseconds of the monotonic clock (`krel::time::performance_counter` since process
// start); the stamps of stored contacts are wall-clock seconds, because they must survive a restart.
//
// Thread: the engine's dispatcher; nothing is locked.

#include <cstdint>

#include "Sip_IRegistration.h"
#include "Sip_Shared.h"
#include "Sip_SharedObserver.h"

namespace Sip {

class RegistrationDefault final : public IRegistration {
public:
    // References the engine for its whole life; `owner` must outlive the registration (it owns it).
    RegistrationDefault(Shared& engine, Owner& owner);
    ~RegistrationDefault() override;

    const Shared::TraceRing& traceRing() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _trace;
    }

    // ---- registered contacts (no state of the registration is read except the trace ring)

    // Same scheme, user, host and port of the "Uri"; then the same non-empty reg-id and +sip.instance
    // header parameters, or else the same rinstance URI parameter (both empty included).
    static bool isSameContact(const tree& a, const tree& b) noexcept;
    // Whether a stored contact's "expires" stamp "S+D" (wall-clock seconds S, lifetime D) has run out
    // at `nowSeconds`; a stamp later than now counts as run out, one of any other form never does.
    static bool hasRunOut(const tree& contact, std::uint64_t nowSeconds) noexcept;
    // Sets the stamp "now+lifetime" (lifetime in whole seconds of `lifetimeMs`).
    static void stamp(tree& contact, std::uint64_t nowSeconds, std::int64_t lifetimeMs);
    // Our contact among the contacts of a 2xx: the index of the chosen one, or the number of contacts
    // when none is chosen. `expiresHeader` is the response's Expires text. A contact with our key
    // (rinstance, or reg-id with +sip.instance) wins, the longest-lived first; failing that, one without
    // any key (a registrar that dropped the parameters), the longest-lived not above the preferred
    // expiry, or the only contact when it is one without a key. A contact with another key is never
    // ours.
    std::int32_t indexOfMostRecentMatchingContact(const tree& contactList, text_ref expiresHeader,
                                                  const tree& ourContact);

protected:
    // IRegistration
    State doRealState() const override { return _realState; }
    State doPreState() const override { return _preState; }
    State doState() const override;
    krel::error_stack doError() const override;
    krel::array_const_ref<char> doLastResponseCodeAndPhrase() const override;
    const tree& doRedirectionContact() const override;
    std::int32_t doActualExpires() const override;
    void doNotifyStateChanged(krel::auto_ptr<krel::message> message) override;
    void doCancelStateChanged() override;
    void doRegisterWithServer() override;
    void doRegisterWithServer(Hint hint) override;
    void doUnregisterFromServer(const Warning& warning) override;
    void doUnregisterFromServer() override;
    void doReset(const Settings::RegistrationState& stored) override;
    void doReset() override;
    const Settings::RegistrationState& doRegistrationState() const override;
    void doSetPresence(Presence* presence) override;
    void doToLoggingXml(tree& node) const override;

private:
    void trace(const char* name) const noexcept { _trace.record(name); }
    void constructorBody();
    bool isUnregisterStaleContactsEnabled() const;
    bool isRegisteringMode() const noexcept;
    std::int32_t preferredExpiresOfSettings() const;
    void writeRegisterRequest();
    void delayedWriteRegisterRequest();
    void reregisterWithServer();
    std::uint32_t nextCSeq();
    void onResponse(krel::auto_ptr<tree> request, krel::auto_ptr<tree> response);
    void onRegisteringResponse(const tree& response, State entryState);
    void onUnregisteringResponse(const tree& response);
    void onRefusal(const tree& response, text_ref code);
    // An attempt that got no usable answer is made again after a pause, at most three times in a row
    // (the count of `onTransportError`); then, and for anything but a REGISTER, Error.
    void retryLater(const krel::error_stack& errors);
    void retryLater(const krel::error_value& error, const krel::location& where, text_ref note);
    // A 503: registers again once its Retry-After (or the back-off) has passed.
    void waitOutServiceUnavailable(const tree& response);
    void onRequestError(krel::shared_ptr<const krel::error_stack> error);
    void onTransportError(krel::shared_ptr<const krel::error_stack> error);
    void networkParametersChanged();
    void registerRequestPreSend(tree& request);
    void setState(State next);
    void setStateError(const krel::error_stack& errors);
    void setStateError(const krel::error_value& error, const krel::location& where, text_ref note);
    void cancelReregistrationAndReconnectionTimers();
    // Every message of the timer source goes through these two.
    template <class F> void postTimer(F&& run, std::int32_t delayMs);
    void cancelTimers();
    void privateReset();
    void privateReset(const Settings::RegistrationState& stored);
    void updateActualExpires(const tree& headers, const tree* matched);
    void updateMyServiceStatus();
    void registeredContactsRemoveExpired();
    void replaceContactAndViaWithContactToUnregister(tree& request, const tree& contact);
    void removeFirstRegisteredContact();
    void adoptRecordIdentifiers(const Settings::RegistrationState& stored);

    krel::error_stack _error;
    State _realState = State::NotRegistered;
    State _preState = State::NotRegistered;
    bool _unregisteringStaleContact = false;
    StateChangeNotice _stateChanged;
    krel::string _lastResponseCodeAndPhrase;
    tree _currentContact;
    tree _redirectionContact;
    std::int32_t _preferredExpires = 300;
    std::int64_t _actualExpiresDeadline = 0;
    Hint _hint = Hint::Foreground;
    Settings::RegistrationState _registrationState;
    Warning _warning;
    std::uint32_t _cseq = 1;
    std::int32_t _retryCount = 0;
    // 503 answers in a row; the wait without Retry-After doubles with each.
    std::int32_t _serviceUnavailableCount = 0;
    krel::auto_ptr<Shared::ClientRequestId> _request;
    krel::handle2 _refresh;
    // Refresh, retry and re-registration messages; cancelling it cancels them all.
    krel::message::source _timers;
    std::int32_t _timersPending = 0;
    SharedObserver _observer;
    Presence* _presence = nullptr;
    Owner& _owner;
    mutable Shared::TraceRing _trace;
};

} // namespace Sip
