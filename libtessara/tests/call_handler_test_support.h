/*
 * Lets a test drive a handler without a network, a platform or a user interface, and compare its
 * requests with lists of text lines. The environment and the calls it creates write to one shared
 * list, so their order can be checked together; the application, the repository and the location
 * engine keep a list each. On the usual path the handler asks the environment for a call, files it
 * in the repository and later finds it there by its event. Answers are public fields which a test
 * sets beforehand. The log consumer works apart from these and collects logged entries through a
 * message pump.
 */
#pragma once

// Fakes of what the default call handler reaches: a recording application interface, an
// environment of accounts and agents the test sets, a call repository of plain calls, and the
// handler wired to them with in-memory shared keys.

#include "krel_incident.h"
#include "krel_message_pump.h"
#include "shared/AppInterfaces/SoftphoneAppInterface.h"
#include "shared/Call/CallHandlerEnvironment.h"
#include "shared/Call/CallRepository.h"
#include "shared/Call/DefaultCallHandler.h"
#include "shared/Contacts/SmartContacts.h"
#include "shared/DialAction/DialActionStorage.h"
#include "shared/Logs/CallTrackingLogScope.h"
#include "shared/NetworkStatusService.h"
#include "shared/NumberRewriting/NumberRewriter.h"
#include "shared/Registrator/Account.h"
#include "shared_keys_test_support.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace handler_test {

using CallEvent = Rurezizer::EventHistory::CallEvent;
using Rurezizer::Permissions::PermissionKind;
using strings = std::vector<std::string>;

// Copies by pointer and length, so the text needs no terminating zero, and yields a type that
// gtest can compare and print.
inline std::string str(krel::array_const_ref<char> s) { return std::string(s.data(), static_cast<std::size_t>(s.size())); }

// Uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
// Text that does not parse marks the test as failed, but the tree is still returned and the test
// runs on.
inline krel::xml::tree xml(const std::string& text) {
    krel::xml::tree t;
    EXPECT_TRUE(t.parse(krel::string_ref(text))) << text;
    return t;
}

// An outgoing call event of the account to the address, as the dialer makes it.
inline CallEvent::Pointer outgoingEvent(const std::string& address, const std::string& accountId = "acc") {
    Rurezizer::EventHistory::StreamParty party{krel::string_ref(address)};
    // An empty accountId is allowed and gives an event that names no account, which the tests use
    // to reach the default one.
    CallEvent::Pointer event = createOutgoingCallEvent(krel::string_ref(accountId), party);
    event->direction = Rurezizer::EventHistory::DirectionOutgoing;
    return event;
}

// Every request as a line: "name argument ...".
class RecordingApp final : public SoftphoneAppInterface {
public:
    // Records the kind alone; the event and the details are ignored, so a test cannot check them
    // through this line.
    void showAlert(std::int32_t kind, Rurezizer::EventHistory::Event::Pointer, const krel::json::object&) override {
        trace.push_back("showAlert " + std::to_string(kind));
    }
    void showCallThroughAlert(const CallEventPointer&, const krel::string& id) override {
        trace.push_back("showCallThroughAlert " + str(id));
    }
    void showWebCallbackAlert(const CallEventPointer&, const krel::string& id) override {
        trace.push_back("showWebCallbackAlert " + str(id));
    }
    void dismissWebCallbackAlert() override { trace.push_back("dismissWebCallbackAlert"); }
    void showLocationFetchingAlert() override { trace.push_back("showLocationFetchingAlert"); }
    void updateLocationFetchingAlertForNoLocationFound(bool outgoing) override {
        trace.push_back(std::string("updateLocationFetchingAlertForNoLocationFound ") + (outgoing ? "1" : "0"));
    }
    void dismissLocationFetchingAlert() override { trace.push_back("dismissLocationFetchingAlert"); }
    void showMaxCallAlert(std::int32_t maxCalls) override { trace.push_back("showMaxCallAlert " + std::to_string(maxCalls)); }
    void showNoNetworkAlert() override { trace.push_back("showNoNetworkAlert"); }
    void showMicrophoneAlert() override { trace.push_back("showMicrophoneAlert"); }
    // Lists the missing permissions by name on one line, in the order given. The continuation is
    // stored, not run: the test calls it to play the user who agrees, and a second alert replaces
    // the first one's.
    void showPermissionMissingAlert(const krel::array<PermissionKind>& missing, krel::callback<bool()> onContinue) override {
        std::string line = "showPermissionMissingAlert";
        for (PermissionKind kind : missing)
            line += " " + str(Rurezizer::Permissions::permissionName(kind));
        trace.push_back(line);
        continuation = std::move(onContinue);
    }
    // A missing event is made visible in the line, so a test can tell whether the handler passed
    // one.
    void showWiFiAlert(CallEventPointer event) override { trace.push_back(std::string("showWiFiAlert") + (event ? "" : " null")); }
    void showRegistrationAlert() override { trace.push_back("showRegistrationAlert"); }
    void showCustomAlert(const krel::string& text) override { trace.push_back("showCustomAlert " + str(text)); }
    // Each parameter becomes [key]=action. The entry under the empty key therefore reads
    // []=voiceCall.
    void alertForcedDialing(const krel::string& id, CallEventPointer, CallParameters parameters) override {
        std::string line = "alertForcedDialing " + str(id);
        for (const auto& [key, action] : parameters)
            line += " [" + str(key) + "]=" + str(action.text);
        trace.push_back(line);
    }
    // The message stands in quotes so that an empty one still shows: success without a message
    // ends in 1 ''.
    void alertWebCallbackComplete(const krel::string& id, bool ok, const krel::string& message) override {
        trace.push_back("alertWebCallbackComplete " + str(id) + (ok ? " 1 '" : " 0 '") + str(message) + "'");
    }
    void alertCallThroughComplete(const krel::string& id, bool ok, const krel::string& message,
                                  const krel::string& displayName) override {
        trace.push_back("alertCallThroughComplete " + str(id) + (ok ? " 1 '" : " 0 '") + str(message) + "' '" +
                        str(displayName) + "'");
    }
    void setNetworkMeterAlertVisible(bool visible) override {
        trace.push_back(std::string("setNetworkMeterAlertVisible ") + (visible ? "1" : "0"));
    }
    // The trace gives the order among the other requests, and the stored copy lets the test look
    // into the sheet itself.
    void presentDialActionSheet(const Rurezizer::DialActionSheet& sheet) override {
        trace.push_back("presentDialActionSheet " + str(sheet.accountId) + (sheet.event ? "" : " without event"));
        sheets.push_back(sheet);
    }
    // Stays false even after a sheet was recorded, so the handler is never told that one is still
    // open.
    bool isDialActionPresented() override { return false; }
    void showCallWithId(const CallEventPointer&) override { trace.push_back("showCallWithId"); }
    void initiateCall(CallEventPointer, const CallOptions&) override { trace.push_back("initiateCall"); }
    void composeMessageTo(CallEventPointer) override { trace.push_back("composeMessageTo"); }
    // Refuses without a line, unlike composeMessageTo, so a test cannot see from the trace that it
    // was asked.
    bool composeMessage(MessageEventPointer) override { return false; }
    void handleCoupon() override {}
    bool copyNumber(const krel::string& number) override {
        trace.push_back("copyNumber " + str(number));
        return copyAnswer;
    }
    void messageSendingComplete(Rurezizer::Messaging::OutgoingTransport::Base*, MessageEventPointer, bool ok) override {
        trace.push_back(std::string("messageSendingComplete ") + (ok ? "1" : "0"));
    }
    bool openUrl(const krel::string& url) override {
        trace.push_back("openUrl " + str(url));
        return true;
    }
    void clearWebCache() override { trace.push_back("clearWebCache"); }
    void showDropAccountConfirmationAlert() override { trace.push_back("showDropAccountConfirmationAlert"); }
    // Grants whatever is not listed in withheld; with the list empty, as it starts, each
    // permission is there.
    bool hasPermission(PermissionKind kind) override {
        for (PermissionKind missing : withheld)
            if (missing == kind)
                return false;
        return true;
    }
    bool isAudioExternallyManaged() override { return false; }

    strings trace;
    std::vector<Rurezizer::DialActionSheet> sheets;
    std::vector<PermissionKind> withheld;
    // Empty until showPermissionMissingAlert has been called; a test must raise that alert before
    // it runs this.
    krel::callback<bool()> continuation;
    bool copyAnswer = true;
};

// A call the agents made, or an incoming call the test files: it records what it is asked.
class TestCall final : public Call::Base {
public:
    // Keeps a reference to the trace, which therefore has to outlive the call. The defaults
    // describe an outgoing call just started under the account acc.
    TestCall(EventPointer event, strings& trace, Call::State::Type state = Call::State::Trying,
             const char* accountId = "acc")
        : Base(std::move(event), nullptr, accountId, "key"), mState(state), mTrace(trace) {}

    Call::State::Type state() const override { return mState; }
    // Records the request but leaves the state alone: a call that was hung up still reports its
    // old state until the test changes it.
    void hangup(krel::string_ref reason) override { mTrace.push_back("hangup " + str(reason)); }
    bool rejectIncoming(const Call::RejectReason& reason) override {
        mTrace.push_back("rejectIncoming " + str(reason.type.to_string()));
        return true;
    }
    // Names the target's address, while sendLocationUpdate below names the address of the call
    // itself.
    bool forwardIncomingToEvent(const EventPointer& target) override {
        mTrace.push_back("forwardIncomingToEvent " + str(Rurezizer::EventHistory::getRemoteUser(*target).transportUri));
        return true;
    }
    bool declineIncoming(const Call::RejectReason& reason) override {
        mTrace.push_back("declineIncoming " + str(reason.type.to_string()));
        return true;
    }
    void sendLocationUpdate() override {
        mTrace.push_back("sendLocationUpdate " + str(Rurezizer::EventHistory::getRemoteUser(*event()).transportUri));
    }

    // Public so that a test can move the call to another state, such as Terminated; nothing in
    // this class changes it.
    Call::State::Type mState;

protected:
    // An empty pointer: these calls have no preferences behind them.
    krel::shared_ptr<PreferencesService> preferences() override { return {}; }

private:
    strings& mTrace;
};

// Calls by their event; one group per call ("g-" and the remote address).
class FakeRepository final : public Call::Repository {
public:
    // Lists the held calls first, then the others under acc with a null event, so code that walks
    // the list must cope with an entry without one. The event pointers are borrowed from the
    // calls.
    krel::array<Listed> listCalls() override {
        krel::array<Listed> out;
        for (const auto& call : calls)
            out.push_back(Listed{krel::string(call->accountId()), call->state(), call->event().get()});
        for (Call::State::Type state : otherCalls)
            out.push_back(Listed{krel::string(krel::string_ref("acc")), state, nullptr});
        return out;
    }
    // Reports no dead calls. Otherwise it adds both lists whatever their states: one held call and
    // two others give 3, and a Terminated call still in the list counts too.
    std::int32_t getCallCount(bool dead) override {
        return dead ? 0 : static_cast<std::int32_t>(calls.size() + otherCalls.size());
    }
    // Compares the event objects, not their addresses: a second event to the same number does not
    // find the call of the first.
    Call::Base* getCall(const EventPointer& event) override {
        for (const auto& call : calls)
            if (call->event().get() == event.get())
                return call.get();
        return nullptr;
    }
    EventPointer addCall(std::unique_ptr<Call::Base> call) override {
        // Takes the event before the call is moved into the list; afterwards the pointer is null
        // and could not be asked for it.
        EventPointer event = call->event();
        trace.push_back("addCall " + str(Rurezizer::EventHistory::getRemoteUser(*event).transportUri));
        calls.push_back(std::move(call));
        return event;
    }
    // A held call to 100 gives g-100, and an event without a held call gives nothing. Two calls to
    // the same address share one id.
    krel::optional<krel::string> getGroupId(const EventPointer& event) override {
        if (!getCall(event))
            return {};
        return krel::string("g-" + str(Rurezizer::EventHistory::getRemoteUser(*event).transportUri));
    }
    bool hasGroup(const krel::string& id) override {
        // The optional has a value here, because each call comes from the very list that
        // getGroupId searches.
        for (const auto& call : calls)
            if (str(*getGroupId(call->event())) == str(id))
                return true;
        return false;
    }
    // Accepts any id, even one that hasGroup would deny, so the refusal of an ended group must
    // happen before this is reached.
    bool setActiveGroup(const krel::optional<krel::string>& id) override {
        trace.push_back("setActiveGroup " + (id ? str(*id) : std::string("none")));
        return true;
    }
    // The words intent and media tell the two overloads apart, so a test sees which one the
    // handler chose.
    bool acceptIncomingCall(const EventPointer&, std::int32_t intent) override {
        trace.push_back("acceptIncomingCall intent " + std::to_string(intent));
        return true;
    }
    bool acceptIncomingCall(const EventPointer&, const Call::DesiredMedia& media) override {
        trace.push_back("acceptIncomingCall media " + std::to_string(media.bits()));
        return true;
    }
    void hold(const EventPointer&) override { trace.push_back("hold"); }
    void unhold(const EventPointer&) override { trace.push_back("unhold"); }
    void regroupCallByStreamKey(const EventPointer&) override { trace.push_back("regroupCallByStreamKey"); }
    // Holds one callback per key; registering again under the same key replaces the earlier one.
    // The fake never runs these itself, the test does.
    void addChangeCallback(const void* key, ChangeCallback callback) override {
        changeCallbacks[key] = std::move(callback);
    }
    void removeChangeCallback(const void* key) override { changeCallbacks.erase(key); }
    // The returned handle is the sole owner of the callback, since the list keeps a weak pointer.
    // Letting go of the handle therefore ends the subscription without any call to the repository.
    krel::handle2 subscribeToCallStateChanged(CallStateCallback callback) override {
        auto owned = krel::make_shared<CallStateCallback>(std::move(callback));
        stateSubscriptions.push_back(owned);
        return krel::handle2(owned);
    }
    // Expired entries are never removed from the list, so its size would count past subscriptions
    // as well; only those that still lock are live.
    std::int32_t liveStateSubscriptions() const {
        std::int32_t n = 0;
        for (const auto& weak : stateSubscriptions)
            n += weak.lock() ? 1 : 0;
        return n;
    }

    // Owned here. A test may add a call directly, which leaves no addCall line in the trace.
    std::vector<std::unique_ptr<Call::Base>> calls;
    // Calls of other kinds, counted but never found.
    std::vector<Call::State::Type> otherCalls;
    std::map<const void*, ChangeCallback> changeCallbacks;
    std::vector<krel::weak_ptr<CallStateCallback>> stateSubscriptions;
    strings trace;
};

class FakeLocationEngine final : public Rurezizer::LocationEngine {
public:
    bool subscribeForLocationChanges(const void* key, SubscriptionOptions options) override {
        // Reads the interval before the next line moves the options away.
        trace.push_back("subscribe " + std::to_string(options.minimumIntervalSeconds));
        // A key that is already subscribed gives false and keeps its first options, though the
        // request was recorded all the same.
        return subscribers.emplace(key, std::move(options)).second;
    }
    // Erasing an unknown key does nothing, but the line is written, so the trace shows needless
    // requests too.
    void unsubscribeFromLocationChanges(const void* key) override {
        trace.push_back("unsubscribe");
        subscribers.erase(key);
    }
    bool isSupported() override { return true; }
    Status status() override { return Status::Running; }
    // Together with the status above this is an engine that runs but has no position to give.
    krel::optional<Rurezizer::Location> location() override { return nullptr; }

    std::map<const void*, SubscriptionOptions> subscribers;
    strings trace;
};

// Accounts of the agents by id, and every answer of the agents and platform the test sets.
class FakeEnvironment final : public CallHandlerEnvironment {
public:
    // Both references must outlive the environment. The handler's calls and the calls made here
    // write to the same list, which keeps their common order.
    FakeEnvironment(strings& calls, FakeLocationEngine& engine) : _calls(calls), _engine(engine) {}

    // Counts up and down instead of setting a flag, so attaching twice would show as 2.
    void attachHandler(DefaultCallHandler&) override { ++attached; }
    void detachHandler(DefaultCallHandler&) override { --attached; }
    // Points into the map. Elements of a std::map stay in place, so the pointer survives the
    // adding of other accounts; when the same id is assigned anew it sees the new content.
    const Registrator::Account* accountById(krel::string_ref id) override {
        const auto found = accounts.find(str(id));
        return found == accounts.end() ? nullptr : &found->second;
    }
    // This answer and the two below are the same for whichever account is asked about.
    bool isCommunicationAllowed(const Registrator::Account&) override { return communicationAllowed; }
    bool readyForIncoming(krel::string_ref) override { return registered; }
    bool readyForOutgoing(krel::string_ref) override { return readyOutgoing; }
    std::unique_ptr<Call::Base> createCall(CallEventPointer event, const Call::DesiredMedia& media) override {
        // Written before the check for failure, so a test with makesCalls off still sees what was
        // asked for.
        _calls.push_back("createCall " + str(Rurezizer::EventHistory::getRemoteUser(*event).transportUri) + " media " +
                         std::to_string(media.bits()));
        if (!makesCalls)
            return nullptr;
        // The new call reports the account acc even if the event names another, so tests check the
        // account on the event.
        return std::make_unique<TestCall>(std::move(event), _calls);
    }
    bool autoSendVideo(krel::string_ref, Rurezizer::Network::Type) override { return sendVideo; }
    bool autoReceiveVideo(krel::string_ref, Rurezizer::Network::Type) override { return receiveVideo; }
    bool placeGsmCall(krel::string_ref id, CallEventPointer) override {
        _calls.push_back("placeGsmCall " + str(id));
        return true;
    }
    bool isCallThroughAvailable(krel::string_ref, bool networkUp) override {
        // With callThrough on and callThroughOffline off, the answer is true with a network and
        // false without one; callThroughOffline alone has no effect.
        return callThrough && (networkUp || callThroughOffline);
    }
    bool isWebCallbackAvailable(krel::string_ref) override { return webCallback; }
    void setCustomHeader(krel::string_ref accountId, krel::string_ref method, krel::string_ref responses,
                         krel::string_ref name, krel::string_ref value) override {
        // The responses stand in quotes so that an empty text remains visible in the line.
        _calls.push_back("setHeader " + str(accountId) + " " + str(method) + " '" + str(responses) + "' " + str(name) +
                         " " + str(value));
    }
    void removeCustomHeader(krel::string_ref accountId, krel::string_ref method, krel::string_ref responses,
                            krel::string_ref name) override {
        _calls.push_back("removeHeader " + str(accountId) + " " + str(method) + " '" + str(responses) + "' " +
                         str(name));
    }
    bool canCaptureAudio() override { return microphone; }
    void setMicrophone(std::uint32_t microphones, bool muted) override {
        _calls.push_back("setMicrophone " + std::to_string(microphones) + (muted ? " muted" : " unmuted"));
    }
    Rurezizer::LocationEngine* locationEngine() override { return &_engine; }
    // Null until a test sets it; the environment does not own it.
    Rurezizer::DialAction::Storage* dialActionStorage() override { return storage; }
    Rurezizer::Contacts::SmartContactsInterface* smartContacts() override { return nullptr; }
    // Gives out the address of the member, so rules a test assigns later are seen through a
    // pointer obtained before. It is never null, even when no rules are set.
    const NumberRewriting::Rewriter* outgoingRewriter() override { return &globalRules; }
    bool handleSmartLink(const krel::string& url) override {
        _calls.push_back("handleSmartLink " + str(url));
        return smartLinkHandled;
    }
    bool isMessagingAvailable(krel::string_ref) override { return messaging; }
    bool sendMessage(Rurezizer::EventHistory::MessageEvent::Pointer event) override {
        std::string to;
        // Each address brings its own leading space: two recipients, 100 and 200, give sendMessage
        // 100 200.
        for (const Rurezizer::EventHistory::RemoteUser& party : event->remoteUsers)
            to += " " + str(party.transportUri);
        _calls.push_back("sendMessage" + to);
        return sendsMessages;
    }
    bool canPlaceCellularCalls() override { return false; }
    bool requestAppReset(Rurezizer::Reset::ResetMode mode) override {
        _calls.push_back("requestAppReset " + str(mode.to_string()));
        return true;
    }
    // There are three outcomes: false when provisioning is not offered, true with the handle
    // untouched when a run is already going on, and true with a handle when a new run starts. A
    // true answer alone thus does not mean that the listener will be called.
    bool requestExternalProvisioning(krel::string_ref id, krel::callback<void(Rurezizer::Provisioning::Result)> listener,
                                     krel::handle2& request) override {
        _calls.push_back("requestExternalProvisioning " + str(id));
        if (!provisioning)
            return false;
        if (provisioningBusy)
            return true;
        provisioningListener = std::make_shared<krel::callback<void(Rurezizer::Provisioning::Result)>>(std::move(listener));
        // The number has no meaning; what counts is the object's lifetime. The handle owns it and
        // provisioningRun only watches it, so a test can see when the handler lets go of the run.
        const auto run = krel::make_shared<int>(0);
        request = krel::handle2(run);
        provisioningRun = run;
        return true;
    }
    krel::optional<krel::filesystem2::path> contactStoreFolder() override { return contactStore; }
    bool exportFile(krel::string_ref title, krel::string_ref type, const krel::filesystem2::path& file) override {
        // The path is left out of this line and goes to the exported list instead.
        _calls.push_back("exportFile " + str(title) + " " + str(type));
        exported.push_back(str(file.to_string()));
        return exportTaken;
    }

    std::map<std::string, Registrator::Account> accounts;
    NumberRewriting::Rewriter globalRules;
    Rurezizer::DialAction::Storage* storage = nullptr;
    // The flags from here to microphone start as a working setup: allowed, registered, able to
    // make calls and to record sound. A test turns off just the one it is about.
    bool communicationAllowed = true;
    bool registered = true;
    bool readyOutgoing = true;
    bool makesCalls = true;
    bool microphone = true;
    bool sendVideo = false;
    bool receiveVideo = false;
    bool smartLinkHandled = false;
    int attached = 0;
    // The account's GSM functions and messaging; call-through without a network only when asked.
    bool callThrough = false;
    bool callThroughOffline = false;
    bool webCallback = false;
    bool messaging = false;
    // What the agents answer a message handed to them.
    bool sendsMessages = true;
    // External provisioning: offered at all, and a run already going on (no handle, listener dropped).
    bool provisioning = false;
    bool provisioningBusy = false;
    std::shared_ptr<krel::callback<void(Rurezizer::Provisioning::Result)>> provisioningListener;
    // The last run handed out; alive while the handler keeps its handle.
    krel::weak_ptr<int> provisioningRun;
    krel::optional<krel::filesystem2::path> contactStore;
    strings exported;
    bool exportTaken = true;

private:
    strings& _calls;
    FakeLocationEngine& _engine;
};

// Only the network type can be set. Listeners are dropped, so a change of type tells nobody, and
// the handler sees it the next time it asks.
class FakeNetworkStatus final : public Rurezizer::NetworkStatusService {
public:
    void setInterfaceSnapshotFilter(SnapshotFilter) override {}
    SnapshotFilter getInterfaceSnapshotFilter() const override { return {}; }
    Rurezizer::Network::Type getNetworkType() const override { return type; }
    krel::belts::belt<Rurezizer::Network::Type> getNetworkTypeOnBelt() const override { return {}; }
    krel::belts::belt<krel::network::interface_snapshot> getInterfaceSnapshotOnBelt() const override { return {}; }
    krel::network::interface_snapshot getInterfaceSnapshot() const override { return {}; }
    krel::belts::belt<krel::array<krel::network::address>> getLocalIpAddressesOnBelt() const override { return {}; }
    krel::optional<krel::string> getBSSID() override { return {}; }
    krel::handle2 addNetworkTypeListener(krel::callback<void(Rurezizer::Network::Type)>) override { return {}; }
    krel::handle2 addNetworkAvailableListener(krel::callback<void()>) override { return {}; }
    void dispatchNetworkParametersChanged() override {}

    Rurezizer::Network::Type type = Rurezizer::Network::Type::Wifi;
};

// Settings documents of the account service by id; the first is the default account.
class FakeAccounts final : public Rurezizer::Account::AccountService {
public:
    // Ignores the filter and returns the ids in the sorted order of the map, not in the order they
    // were added.
    krel::array<krel::stable_array<char>> getAccountIds(Rurezizer::Account::AccountFilter) override {
        krel::array<krel::stable_array<char>> ids;
        for (const auto& [id, document] : documents)
            ids.push_back(krel::stable_array<char>(id));
        return ids;
    }
    // For the default selector, defaultId answers, and an empty one means that there is no
    // account. The id is not checked against the documents. Other selectors go to the base class.
    krel::optional<krel::stable_array<char>> getAccountId(const Rurezizer::Account::AccountSelector& account) override {
        if (std::holds_alternative<Rurezizer::Account::DefaultAccountMarker>(account)) {
            if (defaultId.empty())
                return {};
            return krel::stable_array<char>(defaultId);
        }
        return AccountService::getAccountId(account);
    }
    krel::shared_ptr<const Rurezizer::Account::Xml>
    getAccountSettings(const Rurezizer::Account::AccountSelector& account) override {
        std::string id = str(Rurezizer::Account::selectorText(account).view());
        // The marker for the default account is replaced by defaultId; other selectors are looked
        // up by their own text.
        if (std::holds_alternative<Rurezizer::Account::DefaultAccountMarker>(account))
            id = defaultId;
        const auto found = documents.find(id);
        if (found == documents.end())
            return {};
        // Parses the document afresh for each request. A test can therefore change the text
        // between two requests, while settings handed out earlier keep their old content.
        return krel::shared_ptr<const Rurezizer::Account::Xml>(new Rurezizer::Account::Xml(
            xml(found->second), Rurezizer::Mergeable::Source{krel::stable_array<char>("provisioning"), 10}));
    }
    // Read from the type attribute of the document's root, so a test changes the kind by changing
    // the document; an unknown account has no kind.
    krel::optional<Rurezizer::Account::Kind> getAccountKind(const Rurezizer::Account::AccountSelector& account) override {
        const auto settings = getAccountSettings(account);
        if (!settings)
            return {};
        return Rurezizer::Account::kindFromTypeText(settings->root().attributes.value_of(krel::string_ref("type")).view());
    }
    // Discards the change: what is read later still comes from the documents.
    void updateAccountSettings(const Rurezizer::Account::Xml&) override {}
    Rurezizer::Account::TypeErasedProp getTypeErasedProp(krel::string_ref, Rurezizer::Account::PropType,
                                                         const Rurezizer::Account::AccountSelector&) override {
        return {};
    }

    std::map<std::string, std::string> documents;
    // Names the default account by id, whatever its place in the map.
    std::string defaultId;
};

// Puts `account` under `id`, in place of any account there. Defined once, in
// call_handler_test_support.cpp: moving an account (it holds every key) is a large function, and the
// map's insertion compiled in each test file made each of them one of the heaviest compiles.
void putAccount(std::map<std::string, Registrator::Account>& accounts, const std::string& id,
                Registrator::Account&& account);

// What a handler under test is wired to: the fakes above, and the services record naming them. A
// fixture derives from it, so that its handler (a member of its own) goes before the fakes.
struct HandlerFakes {
    // Hands out shared pointers, so the test and the handler work on the same objects and a field
    // changed in a fake is seen at the handler's next request. Services not named here stay at
    // their defaults.
    DefaultCallHandler::Services handlerServices() const {
        DefaultCallHandler::Services out;
        out.callRepository = repository;
        out.accounts = accounts;
        out.networkStatus = network;
        out.sharedKeys = keys;
        return out;
    }

    krel::message_pump pump;
    // Declared before the repository and so destroyed after it: the test calls held there refer to
    // this list.
    strings calls;
    FakeLocationEngine engine;
    RecordingApp app;
    krel::shared_ptr<FakeRepository> repository = krel::make_shared<FakeRepository>();
    krel::shared_ptr<FakeAccounts> accounts = krel::make_shared<FakeAccounts>();
    krel::shared_ptr<FakeNetworkStatus> network = krel::make_shared<FakeNetworkStatus>();
    krel::shared_ptr<shared_keys_test::MemoryKeySetService> keys = krel::make_shared<shared_keys_test::MemoryKeySetService>();
};

// The calls log's entries at Info and above: "Level message field=value ...".
class CallsLog final : public krel::incident::consumer {
public:
    // Delivers entries that carry no scope or the calls scope, and only from Info up. A warning
    // from another scope is dropped, as is anything below Info in the calls scope.
    CallsLog()
        : consumer(krel::make_shared<krel::incident::filter_function>([](const krel::incident::filter_input& in) {
              return (in.scope == nullptr || in.scope == &Rurezizer::callsLogScope) && in.level >= static_cast<std::int32_t>(krel::incident::level::info)
                         ? krel::incident::filter_result::deliver
                         : krel::incident::filter_result::none;
          })) {
        // Entries committed before this consumer listened belong to the code that ran before.
        (void)lines();
        // The clearing has to follow the flush, because older entries arrive only while the pump
        // runs.
        _lines.clear();
    }
    // What was committed while this consumer listened is delivered to it, not to the next one.
    ~CallsLog() override { (void)lines(); }
    // Appends the fields after the message: a warning Call failed with the field code set to 486
    // becomes Warning Call failed code=486.
    void consume(krel::shared_ptr<const krel::incident::entry> e) override {
        std::string line = str(krel::incident::level_name(e->level)) + " " + str(e->message.view());
        for (const auto* field : e->data)
            line += " " + str(field->key.view()) + "=" + str(field->value.view());
        _lines.push_back(line);
    }
    // Every entry committed so far (entries arrive later, on the message loop).
    const strings& lines() {
        bool flushed = false;
        // The marker is sent through the consumer itself and sets the flag once it is run; until
        // then the pump keeps delivering entries.
        consumer::flush(krel::make_message([&] { flushed = true; }));
        // The wait is bounded, and running out of time is not reported: the list then simply holds
        // what has arrived so far.
        _pump.run_until([&] { return flushed; }, 5000);
        // The list grows over the consumer's life, so a second call returns the earlier entries
        // again, followed by the new ones.
        return _lines;
    }

private:
    strings _lines;
    krel::message_pump _pump;
};

} // namespace handler_test
