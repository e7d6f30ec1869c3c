// The SDK delegate's hand-out of the SDK's notices: which notice reaches which delegate kind and
// operation, with what, in what order, under which log line; and the same walk when the first
// receiver destroys the second, or makes a new delegate, while it is told. The notices come in
// through the observer the facade would hold (a ForwardingObserver), so a notice it failed to pass on
// shows up as a row whose delegates hear nothing.
#include "delegate_test_support.h"

#include "Rurezizer/Delegates/AccountDelegate.h"
#include "Rurezizer/Delegates/AudioRouteDelegate.h"
#include "Rurezizer/Delegates/CallsDelegate.h"
#include "Rurezizer/Delegates/ContactsDelegate.h"
#include "Rurezizer/Delegates/DirizivDelegate.h"
#include "Rurezizer/Delegates/EventHistoryDelegate.h"
#include "Rurezizer/Delegates/MuteDelegate.h"
#include "Rurezizer/Delegates/NetworkDelegate.h"
#include "Rurezizer/Delegates/PermissionDelegate.h"
#include "Rurezizer/Delegates/SettingsDelegate.h"
#include "Rurezizer/Delegates/ThemeDelegate.h"
#include "Rurezizer/ForwardingObserver.h"
#include "Rurezizer/SoftphoneDelegate.h"

#include "krel_exception.h"
#include "krel_message.h"
#include "krel_message_pump.h"
#include "krel_net_interface.h"
#include "shared/Balance/BalanceRecord.h"
#include "shared/Call/CallBase.h"
#include "shared/Rate/RateChecker.h"
#include "shared/Registrator/MessageWaiting.h"
#include "shared/ToneManager/Ringtone.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

using Rurezizer::EventHistory::CallEvent;
using Rurezizer::EventHistory::Event;
using strings = std::vector<std::string>;

using delegate_test::str;

std::string callIdOf(const CallEvent::Pointer& call) {
    return call ? str(call->attribute(CallEvent::callIdKey).value.view()) : "null";
}

// One object of every delegate kind; each operation it hears is recorded as "<id> Kind.operation(what
// it was given)", then its reaction (if any) runs once.
class Recorder final : public CallsDelegate,
                       public AccountDelegate,
                       public NetworkDelegate,
                       public ContactsDelegate,
                       public EventHistoryDelegate,
                       public SettingsDelegate,
                       public DirizivDelegate,
                       public AudioRouteDelegate,
                       public MuteDelegate,
                       public PermissionDelegate,
                       public ThemeDelegate {
public:
    Recorder(int id, strings& heard) : _id(id), _heard(heard) {}
    std::function<void()> reaction;

    void onCallRepositoryChanged() override { hear("Calls.onCallRepositoryChanged()"); }
    void onNewEvent(EventPointer event) override {
        hear("Calls.onNewEvent(" + callIdOf(krel::static_pointer_cast<CallEvent>(event)) + ")");
    }
    void onCallStateChanged(Call::State::Type state, const CallEventPointer& call) override {
        hear("Calls.onCallStateChanged(" + std::to_string(state) + "," + callIdOf(call) + ")");
    }
    void onCallHoldStateChanged(Call::HoldState hold, const CallEventPointer& call) override {
        hear("Calls.onCallHoldStateChanged(" + std::to_string(hold.local) + "/" + std::to_string(hold.remote) + "," +
             callIdOf(call) + ")");
    }
    void onMediaStatusChanged(CallEventPointer call, const Call::MediaStatus& status) override {
        hear("Calls.onMediaStatusChanged(" + callIdOf(call) + "," + std::to_string(status.flags) + ")");
    }
    void onCallThroughResult(CallEventPointer call, const krel::optional<krel::generic_peer_address>& peer) override {
        hear("Calls.onCallThroughResult(" + callIdOf(call) + "," + (peer ? "peer" : "none") + ")");
    }
    void onTransferOffered(CallEventPointer call) override { hear("Calls.onTransferOffered(" + callIdOf(call) + ")"); }
    void onTransferResult(CallEventPointer call, bool success) override {
        hear("Calls.onTransferResult(" + callIdOf(call) + "," + (success ? "true" : "false") + ")");
    }
    void onMissedCalls(const krel::array<CallEventPointer>& calls) override {
        hear("Calls.onMissedCalls(" + std::to_string(calls.size()) + ")");
    }
    void onSecurityStatusChanged(CallEventPointer call) override {
        hear("Calls.onSecurityStatusChanged(" + callIdOf(call) + ")");
    }
    void onCallRate(CallEventPointer call, const Rate::Record& rate) override {
        hear("Calls.onCallRate(" + callIdOf(call) + "," + str(rate.rateString.view()) + ")");
    }
    void onRedirectSourceChanged(Call::Redirection::Callbacks::SourceChangeData data) override {
        hear("Calls.onRedirectSourceChanged(" + str(data.flowType.to_string()) + "," + callIdOf(data.source) + ")");
    }
    void onRedirectTargetChanged(Call::Redirection::Callbacks::TargetChangeData data) override {
        hear("Calls.onRedirectTargetChanged(" + str(data.flowType.to_string()) + "," + callIdOf(data.source) + "," +
             callIdOf(data.target) + ")");
    }
    void onRedirectStateChanged(Call::Redirection::Callbacks::StateChangeData data) override {
        hear("Calls.onRedirectStateChanged(" + str(data.flowType.to_string()) + "," + callIdOf(data.source) + "," +
             str(data.state.to_string()) + ")");
    }
    void onCallMarkedToAddNewCall(CallEventPointer call) override {
        hear("Calls.onCallMarkedToAddNewCall(" + callIdOf(call) + ")");
    }

    void onVoiceMail(const krel::string& account, const Voicemail::Record& voicemail) override {
        hear("Account.onVoiceMail(" + str(account.view()) + "," + std::to_string(voicemail.newMessages) + ")");
    }
    void onBalance(const krel::string& account, const Balance::Record& balance) override {
        hear("Account.onBalance(" + str(account.view()) + "," + str(balance.balanceString.view()) + ")");
    }

    void onNetworkChangeDetected(Rurezizer::Network::Type type) override {
        hear("Network.onNetworkChangeDetected(" + str(Rurezizer::Network::typeText(type)) + ")");
    }
    void overrideNetworkPriorities(krel::network::interface_snapshot& interfaces) override {
        hear("Network.overrideNetworkPriorities(" + std::to_string(interfaces.size()) + ")");
    }
    void onDnsSrvQueryDone(std::uint32_t request, const krel::array<Rurezizer::SrvRecord>& records) override {
        hear("Network.onDnsSrvQueryDone(" + std::to_string(request) + "," + std::to_string(records.size()) + ")");
    }
    void onNetworkCertificateVerificationFailed(const krel::string& first, const krel::string& second) override {
        hear("Network.onNetworkCertificateVerificationFailed(" + str(first.view()) + "," + str(second.view()) + ")");
    }

    void onContactsChanged(Rurezizer::Contacts::ContactSourceType source) override {
        hear("Contacts.onContactsChanged(" + str(source.to_string()) + ")");
    }
    void onContactSourceStateChanged(Rurezizer::Contacts::ContactSourceType source) override {
        hear("Contacts.onContactSourceStateChanged(" + str(source.to_string()) + ")");
    }
    void onSmartContactsChanged() override { hear("Contacts.onSmartContactsChanged()"); }
    void onDialogEvent(const krel::string& text) override { hear("Contacts.onDialogEvent('" + str(text.view()) + "')"); }

    void onEventsChanged(const krel::array_set<std::uint32_t>& events, const krel::array_set<krel::string>& streams) override {
        hear("EventHistory.onEventsChanged(" + std::to_string(events.size()) + "," + std::to_string(streams.size()) + ")");
    }
    void onSettingsChanged() override { hear("Settings.onSettingsChanged()"); }
    void dirizivStateChanged(const krel::string& account, Registrator::State::Type state) override {
        hear("Diriziv.dirizivStateChanged(" + str(account.view()) + "," + std::to_string(static_cast<int>(state)) + ")");
    }
    void onRegistrationErrorMessage(const krel::string& account, const krel::string& message) override {
        hear("Diriziv.onRegistrationErrorMessage(" + str(account.view()) + "," + str(message.view()) + ")");
    }
    void onAudioDevicesChanged(const Rurezizer::AudioDeviceSnapshot& devices) override {
        hear("AudioRoute.onAudioDevicesChanged(" + std::to_string(devices.devices.size()) + ")");
    }
    void onCurrentAudioDeviceChanged(const Rurezizer::AudioDevice& device, Rurezizer::AudioDeviceType side) override {
        hear("AudioRoute.onCurrentAudioDeviceChanged(" + str(device.Uid.view()) + "," + std::to_string(side) + ")");
    }
    void onMuteChanged(bool muted, Rurezizer::Microphone::Type type) override {
        hear(std::string("Mute.onMuteChanged(") + (muted ? "true" : "false") + "," +
             std::to_string(static_cast<std::int32_t>(type)) + ")");
    }
    void onLocationPermissionRequired() override { hear("Permission.onLocationPermissionRequired()"); }
    void onApplicationThemeUpdated() override { hear("Theme.onApplicationThemeUpdated()"); }

private:
    void hear(const std::string& what) {
        _heard.push_back(std::to_string(_id) + " " + what);
        if (reaction)
            std::exchange(reaction, nullptr)();
    }
    int _id;
    strings& _heard;
};

// One object of every kind that overrides nothing: it hears every notice and keeps no reference.
class Silent final : public CallsDelegate,
                     public AccountDelegate,
                     public NetworkDelegate,
                     public ContactsDelegate,
                     public EventHistoryDelegate,
                     public SettingsDelegate,
                     public DirizivDelegate,
                     public AudioRouteDelegate,
                     public MuteDelegate,
                     public PermissionDelegate,
                     public ThemeDelegate {};

// The SDK delegate's own log lines at Info, without the level.
strings delegateLines(delegate_test::LogLines& log) {
    strings out;
    for (const std::string& line : log.take())
        if (line.rfind("Info SoftphoneDelegate::", 0) == 0)
            out.push_back(line.substr(5));
    return out;
}

class DelegateFanOut : public ::testing::Test {
protected:
    DelegateFanOut() {
        call = CallEvent::Pointer(new CallEvent);
        call->setAttribute(CallEvent::callIdKey, "c-17");
        other = CallEvent::Pointer(new CallEvent);
        other->setAttribute(CallEvent::callIdKey, "c-18");
    }

    struct Row {
        std::string what;
        std::function<void(Rurezizer::Observer&)> notice;
        // What one recorder hears (without its id); empty for a notice no delegate hears.
        strings heard;
        // The log line, empty for none.
        std::string logged;
    };

    std::vector<Row> rows() {
        using Rurezizer::Observer;
        using namespace Call::Redirection;
        return {
            {"network change", [](Observer& o) { o.onNetworkChangeDetected(Rurezizer::Network::Type::Wifi); },
             {"Network.onNetworkChangeDetected(Wifi)"}, "SoftphoneDelegate::onNetworkChangeDetected"},
            {"certificate failure", [](Observer& o) { o.onNetworkCertificateVerificationFailed("host", "expired"); },
             {"Network.onNetworkCertificateVerificationFailed(host,expired)"},
             "SoftphoneDelegate::onNetworkCertificateVerificationFailed"},
            {"new event", [this](Observer& o) { o.onNewEvent(call); }, {"Calls.onNewEvent(c-17)"},
             "SoftphoneDelegate::onNewEvent"},
            {"registration state", [](Observer& o) { o.onRegistrationStateChanged("acc", static_cast<Registrator::State::Type>(5)); },
             {"Diriziv.dirizivStateChanged(acc,5)"}, "SoftphoneDelegate::onRegistrationStateChanged"},
            {"registration error", [](Observer& o) { o.onRegistrationErrorMessage("acc", "403"); },
             {"Diriziv.onRegistrationErrorMessage(acc,403)"}, "SoftphoneDelegate::onRegistrationErrorMessage"},
            {"call-through result",
             [this](Observer& o) { EXPECT_FALSE(o.onCallThroughResult(call, krel::optional<krel::generic_peer_address>())); },
             {"Calls.onCallThroughResult(c-17,none)"}, "SoftphoneDelegate::onCallThroughResult"},
            {"call state", [this](Observer& o) { o.onCallStateChanged(call, Call::State::Established); },
             {"Calls.onCallStateChanged(10,c-17)"},
             "SoftphoneDelegate::onCallStateChanged for call with id c-17, new state Established"},
            {"call state of a call without an id, out of range",
             [](Observer& o) { o.onCallStateChanged(CallEvent::Pointer(new CallEvent), static_cast<Call::State::Type>(17)); },
             {"Calls.onCallStateChanged(17,)"},
             "SoftphoneDelegate::onCallStateChanged for call with id , new state !!INVALID!!"},
            {"hold state", [this](Observer& o) { o.onCallHoldStateChanged(call, Call::HoldState{3, 1}); },
             {"Calls.onCallHoldStateChanged(3/1,c-17)"}, "SoftphoneDelegate::onCallHoldStateChanged"},
            {"audio devices",
             [](Observer& o) {
                 Rurezizer::AudioDeviceSnapshot devices;
                 devices.devices.push_back({});
                 o.onAudioDevicesChanged(devices);
             },
             {"AudioRoute.onAudioDevicesChanged(1)"}, "SoftphoneDelegate::onAudioDevicesChanged"},
            {"current audio device",
             [](Observer& o) {
                 Rurezizer::AudioDevice device;
                 device.Uid = "sink-2";
                 o.onCurrentAudioDeviceChanged(device, Rurezizer::AudioDeviceOutput);
             },
             {"AudioRoute.onCurrentAudioDeviceChanged(sink-2,1)"}, "SoftphoneDelegate::onCurrentAudioDeviceChanged"},
            {"location permission", [](Observer& o) { o.permissionRequired("location"); },
             {"Permission.onLocationPermissionRequired()"}, "SoftphoneDelegate::permissionRequired"},
            {"another permission's case", [](Observer& o) { o.permissionRequired("Location"); }, {},
             "SoftphoneDelegate::permissionRequired"},
            {"a longer permission name", [](Observer& o) { o.permissionRequired("locations"); }, {},
             "SoftphoneDelegate::permissionRequired"},
            {"mute, flag first", [](Observer& o) { o.onMuteChanged(static_cast<Rurezizer::Microphone::Type>(4), true); },
             {"Mute.onMuteChanged(true,4)"}, "SoftphoneDelegate::onMuteChanged"},
            {"SRV answer",
             [](Observer& o) { o.onDnsSrvQueryDone(7, krel::array<Rurezizer::SrvRecord>{Rurezizer::SrvRecord{}}); },
             {"Network.onDnsSrvQueryDone(7,1)"}, "SoftphoneDelegate::onDnsSrvQueryDone"},
            {"call rate",
             [this](Observer& o) {
                 Rate::Record rate;
                 rate.rateString = "0.02/min";
                 o.onCallRate(call, rate);
             },
             {"Calls.onCallRate(c-17,0.02/min)"}, "SoftphoneDelegate::onCallRate"},
            {"balance",
             [](Observer& o) {
                 Balance::Record balance;
                 balance.balanceString = "4.20";
                 o.onBalance("acc", balance);
             },
             {"Account.onBalance(acc,4.20)"}, "SoftphoneDelegate::onBalance"},
            {"media status",
             [this](Observer& o) {
                 Call::MediaStatus status;
                 status.flags = 6;
                 o.onMediaStatusChanged(call, status);
             },
             {"Calls.onMediaStatusChanged(c-17,6)"}, "SoftphoneDelegate::onMediaStatusChanged"},
            {"voicemail",
             [](Observer& o) {
                 Voicemail::Record summary;
                 summary.newMessages = 3;
                 o.onVoicemail("acc", summary);
             },
             {"Account.onVoiceMail(acc,3)"}, "SoftphoneDelegate::onVoicemail"},
            {"transfer offered", [this](Observer& o) { o.onTransferOffered(call); }, {"Calls.onTransferOffered(c-17)"},
             "SoftphoneDelegate::onTransferOffered"},
            {"transfer result", [this](Observer& o) { o.onTransferResult(call, true); },
             {"Calls.onTransferResult(c-17,true)"}, "SoftphoneDelegate::onTransferResult"},
            {"history changes",
             [](Observer& o) {
                 o.onEventsChanged(krel::array_set<std::uint32_t>{4, 9}, krel::array_set<krel::string>());
             },
             {"EventHistory.onEventsChanged(2,0)"}, "SoftphoneDelegate::onEventsChanged"},
            {"security status", [this](Observer& o) { o.onSecurityStatusChanged(call); },
             {"Calls.onSecurityStatusChanged(c-17)"}, "SoftphoneDelegate::onSecurityStatusChanged"},
            {"repository change", [](Observer& o) { o.onCallRepositoryChanged(); }, {"Calls.onCallRepositoryChanged()"},
             "SoftphoneDelegate::onCallRepositoryChanged, calls count 0"},
            {"network priorities",
             [](Observer& o) {
                 krel::network::interface_snapshot interfaces;
                 interfaces.push_back({});
                 o.overrideNetworkPriorities(interfaces);
             },
             {"Network.overrideNetworkPriorities(1)"}, "SoftphoneDelegate::overrideNetworkPriorities"},
            {"missed calls", [this](Observer& o) { o.onMissedCalls(krel::array<CallEvent::Pointer>{call, other}); },
             {"Calls.onMissedCalls(2)"}, "SoftphoneDelegate::onMissedCalls"},
            {"contacts", [](Observer& o) { o.onContactsChanged(Rurezizer::Contacts::ContactSourceType::ab()); },
             {"Contacts.onContactsChanged(ab)"}, "SoftphoneDelegate::onContactsChanged"},
            {"contact source state",
             [](Observer& o) { o.onContactSourceStateChanged(Rurezizer::Contacts::ContactSourceType::google()); },
             {"Contacts.onContactSourceStateChanged(google)"}, "SoftphoneDelegate::onContactSourceStateChanged"},
            {"smart contacts", [](Observer& o) { o.onSmartContactsChanged(); }, {"Contacts.onSmartContactsChanged()"},
             "SoftphoneDelegate::onSmartContactsChanged"},
            {"simulated microphone", [](Observer& o) { o.onSimulatedMicrophoneStopped(); }, {},
             "SoftphoneDelegate::onSimulatedMicrophoneStopped"},
            {"busy lamp, its account dropped", [](Observer& o) { o.onDialogEvent("acc"); },
             {"Contacts.onDialogEvent('')"}, "SoftphoneDelegate::onDialogEvent"},
            {"settings", [](Observer& o) { o.onSettingsChanged(); }, {"Settings.onSettingsChanged()"},
             "SoftphoneDelegate::onSettingsChanged"},
            // The notices no delegate hears keep the observer's defaults: no line, nobody told.
            {"do-not-disturb", [](Observer& o) { o.onDndActiveChanged("acc", true); }, {}, ""},
            {"video state", [](Observer& o) { o.onVideoStateChanged(true, false); }, {}, ""},
            {"account settings", [](Observer& o) { o.onAccountSettingsChanged("acc"); }, {}, ""},
            {"relay push text", [](Observer& o) { o.onRelayPushText("text"); }, {}, ""},
            // The delegate's own notices, which do not come through the facade.
            {"redirect source",
             [this](Observer&) {
                 SoftphoneDelegate::instance().onRedirectSourceChanged({RedirectType::Forward(), call});
             },
             {"Calls.onRedirectSourceChanged(Forward,c-17)"}, ""},
            {"redirect target",
             [this](Observer&) {
                 SoftphoneDelegate::instance().onRedirectTargetChanged({RedirectType::AttendedTransfer(), call, other});
             },
             {"Calls.onRedirectTargetChanged(AttendedTransfer,c-17,c-18)"}, ""},
            {"redirect state",
             [this](Observer&) {
                 SoftphoneDelegate::instance().onRedirectStateChanged(
                     {RedirectType::BlindTransfer(), call, RedirectState::InProgress()});
             },
             {"Calls.onRedirectStateChanged(BlindTransfer,c-17,InProgress)"}, ""},
            {"marked to add a call", [this](Observer&) { SoftphoneDelegate::instance().onCallMarkedToAddNewCall(call); },
             {"Calls.onCallMarkedToAddNewCall(c-17)"}, "SoftphoneDelegate::onCallMarkedToAddNewCall"},
            // Logged only while the delegate observes a running SDK.
            {"theme", [](Observer&) { SoftphoneDelegate::onApplicationThemeUpdated(); },
             {"Theme.onApplicationThemeUpdated()"}, ""},
        };
    }

    // The observer the facade would hold: every notice passes through it to the SDK delegate.
    Rurezizer::ForwardingObserver observer{SoftphoneDelegate::instance(), {}};
    delegate_test::LogLines log;
    CallEvent::Pointer call;
    CallEvent::Pointer other;
};

// Two recorders at ascending addresses: each notice reaches its kind's operation on both, the lower
// first, with what the SDK gave, under the notice's log line. A receiver that overrides nothing takes
// part in every walk and keeps no event reference.
TEST_F(DelegateFanOut, EachNoticeReachesItsKindInAddressOrderUnderItsLogLine) {
    ASSERT_FALSE(SoftphoneDelegate::instance().isObserving());
    std::optional<Silent> silent;
    silent.emplace();
    for (const Row& row : rows()) {
        SCOPED_TRACE(row.what);
        strings heard;
        std::array<std::optional<Recorder>, 2> recorders;
        // Made in the order opposite to their addresses: the order heard is the address order.
        recorders[1].emplace(1, heard);
        recorders[0].emplace(0, heard);
        row.notice(observer);
        strings expected;
        for (const char* id : {"0 ", "1 "})
            for (const std::string& h : row.heard)
                expected.push_back(id + h);
        EXPECT_EQ(heard, expected);
        EXPECT_EQ(delegateLines(log), row.logged.empty() ? strings{} : strings{row.logged});
    }
    // A reference kept anywhere on the way would outlive the fixture's: the sanitized build reports
    // the event as leaked at exit.
    silent.reset();
}

// A call's new state changes the screens (a ringing call's row): the core loop's batch ends once they
// have taken it, so Qt paints them before the SDK's next step. Other notices leave the batch alone.
TEST_F(DelegateFanOut, ACallStateNoticeEndsTheCoreLoopsBatchSoTheScreensPaintFirst) {
    const struct {
        const char* what;
        std::function<void(Rurezizer::Observer&)> notice;
        bool endsBatch;
    } cases[] = {
        {"call state", [this](Rurezizer::Observer& o) { o.onCallStateChanged(call, Call::State::IncomingRinging); }, true},
        {"established", [this](Rurezizer::Observer& o) { o.onCallStateChanged(call, Call::State::Established); }, true},
        // A call just placed: its INVITE is the next step and goes out before the paint.
        {"placed call", [this](Rurezizer::Observer& o) { o.onCallStateChanged(call, Call::State::Trying); }, false},
        {"new event", [this](Rurezizer::Observer& o) { o.onNewEvent(call); }, false},
        {"repository change", [](Rurezizer::Observer& o) { o.onCallRepositoryChanged(); }, false},
    };
    krel::message_pump pump;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        strings heard;
        Recorder recorder(0, heard);
        strings order;
        krel::message::source steps;
        steps.post(krel::make_message([&] {
            c.notice(observer);
            order.push_back("notice");
        }));
        steps.post(krel::make_message([&] { order.push_back("next step"); }));
        pump.run_once(0);
        EXPECT_EQ(order, (c.endsBatch ? strings{"notice"} : strings{"notice", "next step"}));
        pump.run_until_idle();
        EXPECT_EQ(order, (strings{"notice", "next step"}));
    }
}

// While any notice is handed out the first receiver destroys the second and makes a new delegate of
// every kind: the destroyed one is not called (the sanitized build would see a call into freed
// memory), the new one not for this notice, and the walk ends normally.
TEST_F(DelegateFanOut, AReceiverMayDestroyAndCreateDelegatesDuringAnyNotice) {
    for (const Row& row : rows()) {
        if (row.heard.empty())
            continue;
        SCOPED_TRACE(row.what);
        strings heard;
        // The spare lies above both, so it would be the walk's last if it were in the snapshot.
        std::array<std::optional<Recorder>, 3> recorders;
        recorders[0].emplace(0, heard);
        recorders[1].emplace(1, heard);
        recorders[0]->reaction = [&] {
            recorders[1].reset();
            recorders[2].emplace(2, heard);
        };
        row.notice(observer);
        strings expected;
        for (const std::string& h : row.heard)
            expected.push_back("0 " + h);
        EXPECT_EQ(heard, expected);
        heard.clear();
        row.notice(observer);
        ASSERT_FALSE(heard.empty());
        EXPECT_EQ(heard.back().substr(0, 2), "2 ") << "the new delegate hears the next notice";
        (void)delegateLines(log);
    }
}

// The lower receiver raises while it is told of any notice: the higher one is told all the same,
// the notice's own log line is written, and the failure is logged under the delegate kind and
// operation; nothing reaches the SDK code that delivered the notice.
TEST_F(DelegateFanOut, AReceiverThatRaisesIsLoggedAndTheOthersAreStillTold) {
    for (const Row& row : rows()) {
        if (row.heard.empty())
            continue;
        SCOPED_TRACE(row.what);
        strings heard;
        std::array<std::optional<Recorder>, 2> recorders;
        recorders[0].emplace(0, heard);
        recorders[1].emplace(1, heard);
        recorders[0]->reaction = [] { throw krel::runtime_exception("the screen failed"); };
        EXPECT_NO_THROW(row.notice(observer));
        strings expected;
        for (const char* id : {"0 ", "1 "})
            for (const std::string& h : row.heard)
                expected.push_back(id + h);
        EXPECT_EQ(heard, expected);
        // "Calls.onNewEvent(c-17)" is CallsDelegate::onNewEvent.
        const std::string& first = row.heard.front();
        const std::string operation =
            first.substr(0, first.find('.')) +
            "Delegate::" + first.substr(first.find('.') + 1, first.find('(') - first.find('.') - 1);
        strings errors;
        strings own;
        for (const std::string& line : log.take()) {
            if (line.rfind("Error ", 0) == 0)
                errors.push_back(line);
            else if (line.rfind("Info SoftphoneDelegate::", 0) == 0)
                own.push_back(line.substr(5));
        }
        EXPECT_EQ(errors, strings{"Error A delegate failed to handle a notice operation=" + operation +
                                  " Reason=the screen failed"});
        EXPECT_EQ(own, row.logged.empty() ? strings{} : strings{row.logged});
    }
}

// The forwarder passes the questions' answers back, and tells its owner once when the facade lets it
// go.
TEST(DelegateForwardingObserver, AnswersComeBackAndTheReleaseIsReportedOnce) {
    int released = 0;
    {
        Rurezizer::ForwardingObserver observer(SoftphoneDelegate::instance(), [&] { ++released; });
        const std::unique_ptr<Ringtone::Base> ringtone = observer.getRingtoneForCall(CallEvent::Pointer(new CallEvent));
        ASSERT_NE(ringtone, nullptr);
        EXPECT_EQ(std::string(ringtone->kind().data(), std::size_t(ringtone->kind().size())), "desktopRingtone")
            << "the desktop's own ringtone, which its tone player sounds";
        EXPECT_TRUE(observer.yesByDefault1());
        EXPECT_TRUE(observer.yesByDefault2());
        bool granted = false;
        observer.requestPermission(Rurezizer::PermissionType{}, [&](bool yes) { granted = yes; });
        EXPECT_TRUE(granted);
        EXPECT_EQ(released, 0);
    }
    EXPECT_EQ(released, 1);
}

} // namespace
