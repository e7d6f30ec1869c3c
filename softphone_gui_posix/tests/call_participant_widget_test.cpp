// The call screen's participant widget off screen, with a recording environment: the energy meters,
// the buttons each call state offers, the state line (transfer offers and diversion included), the
// party's name, number and picture, mute and the audio-route menu, the clicks and what they ask
// for, the avatar's size by screen and widget height, and copying the number. With no translations
// loaded a text is its key.
#include "Gui/Common/ActionButton/ActionButton.h"
#include "Gui/Common/CallActionButton/CallActionButton.h"
#include "Gui/Call/CallParticipant/CallParticipantWidget.h"
#include "Rurezizer/Utils/ContactUtils/ContactUtils.h"
#include "app_test_support.h"
#include "key_translator_support.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QPushButton>
#include <QSignalSpy>
#include <QTextDocumentFragment>
#include <QTimer>
#include <QVariantMap>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace {

using CallEventPointer = CallParticipantWidget::CallEventPointer;
using Rurezizer::EventHistory::CallEvent;
namespace State = Call::State;

constexpr auto physical = static_cast<Rurezizer::Microphone::Type>(2);
constexpr auto simulated = static_cast<Rurezizer::Microphone::Type>(4);

CallEventPointer callWith(const char* name, const char* address, double connectedAt = 0,
                          const char* account = "acc1") {
    CallEventPointer call(new CallEvent());
    Rurezizer::EventHistory::RemoteUser party;
    party.displayName = krel::string(std::string_view(name));
    party.transportUri = krel::string(std::string_view(address));
    party.timeDelivered = connectedAt;
    call->remoteUsers.push_back(std::move(party));
    call->accountId = krel::string(std::string_view(account));
    return call;
}

Rurezizer::AudioDevice
device(const char* uid, const char* name, std::int32_t capability,
       Rurezizer::Media::AudioDeviceManufacturer maker = Rurezizer::Media::AudioDeviceManufacturer::Unknown) {
    Rurezizer::AudioDevice d;
    d.Uid = krel::string(std::string_view(uid));
    d.DisplayName = krel::string(std::string_view(name));
    d.Capability = capability;
    d.Manufacturer = maker;
    return d;
}

std::string text(const QString& s) {
    return s.toStdString();
}

// What a tool tip shows, markup or not.
std::string plain(const QString& toolTip) {
    return text(Qt::mightBeRichText(toolTip) ? QTextDocumentFragment::fromHtml(toolTip).toPlainText()
                                             : toolTip);
}

class CallParticipantWidgetTest : public ::testing::Test {
protected:
    void SetUp() override {
        application.emplace();
        call = callWith("Ada Lovelace", "sip:ada@example.com", 1000);
    }
    void TearDown() override {
        widget.reset();
        application.reset();
    }

    CallParticipantWidget::Environment environment() {
        CallParticipantWidget::Environment e;
        e.isCallAlive = [this](const CallEventPointer&) { return alive; };
        e.callState = [this](const CallEventPointer&) { return alive ? state : State::Terminated; };
        e.incomingEnergy = [this](const CallEventPointer&) { return incoming; };
        e.outgoingEnergy = [this](const CallEventPointer&) { return outgoing; };
        e.isTransferOffered = [this](const CallEventPointer&) { return transferOffered; };
        e.transferDestination = [this](const CallEventPointer&) { return transferTo; };
        e.statusText = [this](const CallEventPointer&) { return status; };
        e.isOnHold = [this](const CallEventPointer&) { return onHold; };
        e.diversionText = [this](const CallEventPointer&) { return diversion; };
        e.now = [this] { return now; };
        e.holdButtonTimeout = [this] { return holdTimeout; };
        e.showIgnoreButtonWithHeadset = [this] { return ignoreWithHeadset; };
        e.forwardingAllowed = [this] { return forwarding; };
        e.audioDevices = [this] { return devices; };
        e.currentAudioDevice = [this](Rurezizer::AudioDeviceType side) {
            return device(side == Rurezizer::AudioDeviceOutput ? currentOutput : currentInput, "", 0);
        };
        e.enabledAccountCount = [this] { return enabledAccounts; };
        e.accountName = [](const krel::string& id) {
            return QStringLiteral("Account ") + QString::fromUtf8(id.data(), id.size());
        };
        e.isMuted = [this] { return muted; };
        e.setMuted = [this](bool m) {
            muted = m;
            requests.push_back(m ? "mute" : "unmute");
        };
        e.acceptCall = [this](const CallEventPointer& c) {
            requests.push_back(c == call ? "accept" : "accept other");
            return true;
        };
        e.forwardCall = [this](const CallEventPointer& c) {
            requests.push_back(c == call ? "forward" : "forward other");
            return true;
        };
        e.ignoreCall = [this](const CallEventPointer& c) {
            requests.push_back(c == call ? "ignore" : "ignore other");
            return true;
        };
        // Reads a pick as AudioDeviceUtils::handleAudioRoutePickerMenuItem does: the entry's kind and
        // device in its data; an entry without a kind is no pick.
        e.applyAudioRoute = [this](const QAction& action) {
            const QVariantMap data = action.data().toMap();
            if (data.value(QStringLiteral("MENU_ACTION_TYPE")).toString().isEmpty())
                return;
            requests.push_back("route " + data.value(QStringLiteral("DEVICE_UID")).toString().toStdString());
        };
        return e;
    }

    CallParticipantWidget& make(CallEventPointer shown) {
        widget.reset();
        widget.emplace(std::move(shown), environment());
        return *widget;
    }
    CallParticipantWidget& make() { return make(call); }

    template <class T = QWidget> T* child(const char* name) const {
        T* found = widget->findChild<T*>(QLatin1String(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
    // Shown in the layout, whether or not the widget itself is on screen.
    bool shown(const char* name) const { return !child(name)->isHidden(); }
    int bars(const char* meter) const { return child(meter)->property("bars").toInt(); }
    std::string labelText(const char* name) const { return text(child<QLabel>(name)->text()); }

    std::optional<app_test::Application> application;
    std::optional<CallParticipantWidget> widget;
    CallEventPointer call;
    bool alive = true;
    State::Type state = State::Established;
    double incoming = 0;
    double outgoing = 0;
    bool transferOffered = false;
    CallEventPointer transferTo;
    QString status = QStringLiteral("0:05");
    bool onHold = false;
    QString diversion;
    double now = 1010;
    std::int32_t holdTimeout = 1;
    bool ignoreWithHeadset = false;
    bool forwarding = false;
    Rurezizer::AudioDeviceSnapshot devices;
    const char* currentOutput = "";
    const char* currentInput = "";
    std::int32_t enabledAccounts = 1;
    bool muted = false;
    std::vector<std::string> requests;
};

TEST(CallParticipantEnergy, BarsFollowTheLogarithmOfTheEnergy) {
    const struct {
        double energy;
        int bars;
    } cases[] = {
        {0, 0},   {0.0000005, 0}, {0.000001, 2}, {0.00005, 2}, {0.001, 3},     {0.5, 3},
        {1.0, 4}, {-1, 0},        {2.0, 4},      {0.0001, 3},  {0.0000099, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.energy);
        EXPECT_EQ(CallParticipantWidget::energyBars(c.energy), c.bars);
    }
}

// The meters read the energies on each tick while the call is established; in any other state
// they hide, and a call the SDK no longer holds leaves them as they were.
TEST_F(CallParticipantWidgetTest, MetersShowTheEnergiesWhileTheCallIsEstablished) {
    make();
    incoming = 1.0;
    outgoing = 0.001;
    widget->callEnergyBarRefreshTimerTicked();
    EXPECT_EQ(bars("incomingAudioEnergyBar"), 4);
    EXPECT_EQ(bars("outgoingAudioEnergyBar"), 3);
    EXPECT_TRUE(shown("incomingAudioEnergyBar") && shown("outgoingAudioEnergyBar"));
    EXPECT_FALSE(child<QLabel>("incomingAudioEnergyBar")->pixmap().isNull());

    incoming = 0;
    widget->callEnergyBarRefreshTimerTicked();
    EXPECT_EQ(bars("incomingAudioEnergyBar"), 0) << "silence empties the meter";
    EXPECT_EQ(bars("outgoingAudioEnergyBar"), 3);

    state = State::Ringing;
    widget->callEnergyBarRefreshTimerTicked();
    EXPECT_FALSE(shown("incomingAudioEnergyBar") || shown("outgoingAudioEnergyBar"));

    state = State::Established;
    widget->callEnergyBarRefreshTimerTicked();
    alive = false;
    incoming = 1.0;
    widget->callEnergyBarRefreshTimerTicked();
    EXPECT_EQ(bars("incomingAudioEnergyBar"), 0) << "a call gone leaves the meters alone";
    EXPECT_TRUE(shown("incomingAudioEnergyBar"));
}

// The 250 ms meter timer runs from the first refresh that sees the call established to the first
// that sees it over; a held or ringing moment in between leaves it running.
TEST_F(CallParticipantWidgetTest, MeterTimerRunsFromEstablishedToTheEnd) {
    make();
    state = State::Ringing;
    widget->updateCallParticipant();
    EXPECT_FALSE(widget->energyBarTimer()->isActive());
    state = State::Established;
    widget->updateCallParticipant();
    ASSERT_TRUE(widget->energyBarTimer()->isActive());
    EXPECT_EQ(widget->energyBarTimer()->interval(), CallParticipantWidget::energyBarIntervalMs);
    state = State::Ringing;
    widget->updateCallParticipant();
    EXPECT_TRUE(widget->energyBarTimer()->isActive()) << "not over yet";
    state = State::Terminated;
    widget->updateCallParticipant();
    EXPECT_FALSE(widget->energyBarTimer()->isActive());
}

// Which buttons each state offers, with the preferences and devices that decide answer's
// companions and whether hold may be pressed yet.
TEST_F(CallParticipantWidgetTest, ButtonsByState) {
    using Maker = Rurezizer::Media::AudioDeviceManufacturer;
    const struct {
        const char* what;
        State::Type state;
        bool forwarding;
        Maker headset;
        bool ignoreWithHeadset;
        double age;
        const char* visible; // a answer, f forward, i ignore, r route, h hold
        bool holdEnabled;
        const char* endTip;
    } cases[] = {
        {"ringing", State::IncomingRinging, false, Maker::Unknown, false, 0, "ai", true, "reject_call"},
        {"ringing, forwarding on", State::IncomingRinging, true, Maker::Unknown, false, 0, "afi", true,
         "reject_call"},
        {"trying with a Jabra", State::IncomingTrying, false, Maker::Jabra, false, 0, "a", true,
         "reject_call"},
        {"ringing with a Snom, ignore kept", State::IncomingRinging, false, Maker::Snom, true, 0, "ai", true,
         "reject_call"},
        {"ignored: no second ignore", State::IncomingIgnored, true, Maker::Unknown, false, 0, "af", true,
         "reject_call"},
        {"answered, not yet up", State::IncomingAnswered, true, Maker::Unknown, false, 0, "rh", false,
         "end_call"},
        {"established 0.5 s", State::Established, true, Maker::Unknown, false, 0.5, "rh", false, "end_call"},
        {"established 1 s", State::Established, false, Maker::Unknown, false, 1.0, "rh", true, "end_call"},
        {"established long", State::Established, false, Maker::Jabra, false, 3600, "rh", true, "end_call"},
        {"calling out", State::Trying, true, Maker::Unknown, false, 0, "r", true, "end_call"},
        {"ringing out", State::Ringing, true, Maker::Unknown, false, 0, "r", true, "end_call"},
        {"over", State::Terminated, true, Maker::Unknown, false, 0, "r", true, "end_call"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        state = c.state;
        forwarding = c.forwarding;
        ignoreWithHeadset = c.ignoreWithHeadset;
        devices.devices = {device("alsa_output.pci", "Speakers", Rurezizer::AudioDevice::canPlay)};
        if (c.headset != Maker::Unknown)
            devices.devices.push_back(device("usb.headset", "Headset", 3, c.headset));
        now = 1000 + c.age;
        make();
        widget->updateCallParticipant();
        std::string visible;
        for (const auto& [letter, name] : {std::pair{'a', "answerCallActionButton"},
                                           {'f', "forwardCallActionButton"},
                                           {'i', "ignoreCallActionButton"},
                                           {'r', "audioRouteButton"},
                                           {'h', "holdCallActionButton"}})
            if (shown(name))
                visible += letter;
        EXPECT_EQ(visible, c.visible);
        EXPECT_EQ(child("holdCallActionButton")->isEnabled(), c.holdEnabled);
        EXPECT_TRUE(shown("endCallActionButton") && shown("muteButton"));
        EXPECT_EQ(text(child("endCallActionButton")->toolTip()), c.endTip);
    }
}

// The same widget moves from ringing to established: the ringing buttons leave, the others come.
TEST_F(CallParticipantWidgetTest, AnsweringSwapsTheButtonsInPlace) {
    forwarding = true;
    state = State::IncomingRinging;
    make();
    widget->updateCallParticipant();
    ASSERT_TRUE(shown("answerCallActionButton"));
    state = State::Established;
    onHold = true;
    widget->updateCallParticipant();
    EXPECT_FALSE(shown("answerCallActionButton") || shown("forwardCallActionButton") ||
                 shown("ignoreCallActionButton"));
    EXPECT_TRUE(shown("audioRouteButton") && shown("holdCallActionButton"));
    EXPECT_TRUE(child("holdCallActionButton")->property("selected").toBool())
        << "a held call shows hold selected";
    EXPECT_EQ(text(child("endCallActionButton")->toolTip()), "end_call");
    onHold = false;
    widget->updateCallParticipant();
    EXPECT_FALSE(child("holdCallActionButton")->property("selected").toBool());
}

// Unplugging the only headset while the call rings brings ignore back without waiting for the
// next refresh; a known headset plugged in takes it away again.
TEST_F(CallParticipantWidgetTest, IgnoreFollowsHeadsetsAsTheyComeAndGo) {
    state = State::IncomingRinging;
    devices.devices = {
        device("usb.jabra", "Jabra Evolve", 3, Rurezizer::Media::AudioDeviceManufacturer::Jabra)};
    make();
    widget->updateCallParticipant();
    ASSERT_FALSE(shown("ignoreCallActionButton"));

    devices.devices = {device("alsa_output.pci", "Speakers", Rurezizer::AudioDevice::canPlay)};
    AudioRouteDelegate::forEach("test", [&](AudioRouteDelegate& d) { d.onAudioDevicesChanged(devices); });
    EXPECT_TRUE(shown("ignoreCallActionButton"));

    devices.devices.push_back(device("usb.epos", "EPOS", 3, Rurezizer::Media::AudioDeviceManufacturer::Epos));
    AudioRouteDelegate::forEach("test", [&](AudioRouteDelegate& d) { d.onAudioDevicesChanged(devices); });
    EXPECT_FALSE(shown("ignoreCallActionButton"));

    state = State::Established;
    devices.devices.clear();
    widget->updateCallParticipant();
    AudioRouteDelegate::forEach("test", [&](AudioRouteDelegate& d) { d.onAudioDevicesChanged(devices); });
    EXPECT_FALSE(shown("ignoreCallActionButton")) << "an established call is never ignored";
}

// The state line: the group's status, a transfer the far end offers in its place (with nothing
// else changed by that refresh), and the diversion line only when there is one.
TEST_F(CallParticipantWidgetTest, StateLineTransferOfferAndDiversion) {
    state = State::Established;
    status = QStringLiteral("1:02:03");
    make();
    widget->updateCallParticipant();
    EXPECT_EQ(labelText("callStateOrDuration"), "1:02:03");
    EXPECT_EQ(text(widget->stateText()), "1:02:03");
    EXPECT_FALSE(shown("callDiversionHeader"));

    diversion = QStringLiteral("<sip:desk@example.com>;reason=no-answer");
    widget->updateCallParticipant();
    EXPECT_TRUE(shown("callDiversionHeader"));
    EXPECT_EQ(labelText("callDiversionHeader"), "<sip:desk@example.com>;reason=no-answer");

    key_translator::KeyTranslatorScope translations;
    transferOffered = true;
    transferTo = callWith("Grace Hopper", "sip:grace@example.com");
    state = State::IncomingRinging;
    diversion.clear();
    widget->updateCallParticipant();
    EXPECT_EQ(labelText("callStateOrDuration"), "transfer_to_1(Grace Hopper)");
    EXPECT_FALSE(shown("answerCallActionButton")) << "the offer's refresh leaves the buttons as they were";
    EXPECT_TRUE(shown("holdCallActionButton"));
    EXPECT_TRUE(shown("callDiversionHeader")) << "and the diversion line too";
    transferTo = CallEventPointer();
    widget->updateCallParticipant();
    EXPECT_EQ(labelText("callStateOrDuration"), "transfer_to_1()") << "an offer naming no call names nobody";

    transferOffered = false;
    widget->updateCallParticipant();
    EXPECT_EQ(labelText("callStateOrDuration"), "1:02:03");
    EXPECT_TRUE(shown("answerCallActionButton"));
    EXPECT_FALSE(shown("callDiversionHeader"));
}

// The party's name, number line and picture: initials in the name's colours for a name of letters,
// the default picture for any other; the number as a peer address, with the account once more than
// one is enabled.
TEST_F(CallParticipantWidgetTest, PartyNameNumberAndPicture) {
    const struct {
        const char* name;
        const char* address;
        std::int32_t accounts;
        const char* initials; // empty: the default picture
        const char* number;
    } cases[] = {
        {"Ada Lovelace", "sip:ada@example.com", 1, "AL", "sip:ada@example.com"},
        {"grace", "sip:grace@example.com  ", 1, "GR", "sip:grace@example.com"},
        {"2001", "2001", 1, "", "2001"},
        {"\u0418\u0432\u0430\u043D", "sip:ivan@example.com", 1, "", "sip:ivan@example.com"},
        {"", "+1 (555) 010-2000", 1, "", "+15550102000"},
        {"Bob Smith", "sip:bob@example.com", 2, "BS",
         "call_contact_with_account(sip:bob@example.com,Account acc1)"},
    };
    key_translator::KeyTranslatorScope translations;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        enabledAccounts = c.accounts;
        make(callWith(c.name, c.address));
        widget->updateCallParticipant();
        EXPECT_EQ(labelText("contactTitleLabel"), c.name);
        EXPECT_EQ(labelText("contactNumberLabel"), c.number);
        const bool initials = *c.initials != 0;
        EXPECT_EQ(shown("contactInitialsContainerWidget"), initials);
        EXPECT_EQ(shown("contactAvatar"), !initials);
        if (initials) {
            EXPECT_EQ(labelText("contactInitialsLabel"), c.initials);
            const ContactUtils::AvatarColors colors = ContactUtils::avatarColors(QString::fromUtf8(c.name));
            const QString circle = child("contactInitialsContainerWidget")->styleSheet();
            EXPECT_TRUE(circle.contains(QStringLiteral("background-color: ") + colors.background))
                << text(circle);
            EXPECT_TRUE(child("contactInitialsLabel")
                            ->styleSheet()
                            .contains(QStringLiteral("color: ") + colors.text));
        }
    }
}

// A name too long for the widget ends in an ellipsis and its tool tip keeps it whole; a short one
// is shown as it is.
TEST_F(CallParticipantWidgetTest, ALongNameIsShortenedButKeptWhole) {
    const QString name = QStringLiteral("Augusta Ada King, Countess of Lovelace, born Byron, of Ockham Park");
    const std::string whole = text(name);
    make(callWith(whole.c_str(), "sip:ada@example.com"));
    widget->show();
    widget->resize(256, 420);
    widget->updateCallParticipant();
    const std::string shown = labelText("contactTitleLabel");
    EXPECT_NE(shown, whole);
    EXPECT_TRUE(child<QLabel>("contactTitleLabel")->text().endsWith(QChar(0x2026))) << shown;
    EXPECT_EQ(plain(child("contactTitleLabel")->toolTip()), whole);
    EXPECT_EQ(text(widget->partyName()), whole) << "the host is told the whole name";

    make(callWith("Ada", "sip:ada@example.com"));
    widget->show();
    widget->resize(256, 420);
    widget->updateCallParticipant();
    EXPECT_EQ(labelText("contactTitleLabel"), "Ada") << "a short name is shown as it is";
}

// Whatever the far end puts in its name, address or Diversion is shown as the characters it sent,
// never as markup: no bold, no pictures fetched.
TEST_F(CallParticipantWidgetTest, MarkupFromTheFarEndIsShownAsText) {
    const char* hostile = "<img src=\"http://127.0.0.1:9/x.png\"><b>Eve</b>";
    diversion = QStringLiteral("<a href=\"http://127.0.0.1:9\">desk</a>");
    make(callWith(hostile, "sip:<i>eve</i>@example.com"));
    widget->updateCallParticipant();
    for (const char* name :
         {"contactTitleLabel", "contactNumberLabel", "callStateOrDuration", "callDiversionHeader"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(child<QLabel>(name)->textFormat(), Qt::PlainText);
    }
    EXPECT_EQ(labelText("contactTitleLabel"), hostile);
    EXPECT_EQ(plain(child("contactTitleLabel")->toolTip()), hostile)
        << text(child("contactTitleLabel")->toolTip());
    EXPECT_EQ(labelText("callDiversionHeader"), text(diversion));
}

// The circle's colours come from the name alone: the same party looks the same on every screen,
// and different parties mostly differ.
TEST(ContactUtilsAvatar, ColoursAreStablePerNameAndSpreadAcrossNames) {
    EXPECT_EQ(text(ContactUtils::avatarColors(QStringLiteral("Ada Lovelace")).background),
              text(ContactUtils::avatarColors(QStringLiteral("  ada lovelace ")).background));
    std::vector<std::string> seen;
    for (const char* name :
         {"Ada", "Bob", "Carol", "Dave", "Eve", "Frank", "Grace", "Heidi", "Ivan", "Judy"}) {
        const std::string background = text(ContactUtils::avatarColors(QString::fromLatin1(name)).background);
        if (std::find(seen.begin(), seen.end(), background) == seen.end())
            seen.push_back(background);
    }
    EXPECT_GE(seen.size(), 3u) << "ten names share too few colours";
    const struct {
        const char* name;
        bool letters;
        const char* initials;
    } cases[] = {
        {"Ada Lovelace", true, "AL"},
        {"ada", true, "AD"},
        {"", false, "--"},
        {"   ", false, "--"},
        {"2001", false, "20"},
        {"R2 D2", true, "RD"},
        {"\u00C9mile", false, "\u00C9M"},
        {"- x", true, "X"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ContactUtils::hasLetterInitials(QString::fromUtf8(c.name)), c.letters);
        EXPECT_EQ(text(ContactUtils::initials(QString::fromUtf8(c.name))), c.initials);
    }
}

// Answer, forward and ignore act on the widget's own call; end, hold and split only tell the call
// screen; without a call nothing happens at all.
TEST_F(CallParticipantWidgetTest, ClicksActOrTellTheCallScreen) {
    state = State::IncomingRinging;
    forwarding = true;
    make();
    widget->updateCallParticipant();
    QSignalSpy ended(&*widget, &CallParticipantWidget::callParticipantOnEndCall);
    QSignalSpy held(&*widget, &CallParticipantWidget::callParticipantOnHoldCall);
    QSignalSpy split(&*widget, &CallParticipantWidget::callParticipantOnSplitCall);
    // By the pointer on the inner button, and by activation (the keys, an assistive client).
    child<CallActionButton>("answerCallActionButton")->actionButton()->click();
    child<CallActionButton>("forwardCallActionButton")->actionButton()->click();
    child<CallActionButton>("ignoreCallActionButton")->activate();
    child<CallActionButton>("endCallActionButton")->activate();
    widget->onHoldCallActionButtonClicked();
    widget->on_splitParticipantFromConferenceButton_clicked();
    EXPECT_EQ(requests, (std::vector<std::string>{"accept", "forward", "ignore"}));
    ASSERT_EQ(ended.size(), 1);
    EXPECT_EQ(ended.at(0).at(0).value<CallEventPointer>(), call);
    ASSERT_EQ(held.size(), 1);
    EXPECT_EQ(held.at(0).at(0).value<CallEventPointer>(), call);
    EXPECT_EQ(split.size(), 1);

    requests.clear();
    make(CallEventPointer());
    QSignalSpy endedNull(&*widget, &CallParticipantWidget::callParticipantOnEndCall);
    widget->updateCallParticipant();
    widget->onAnswerCallActionButtonClicked();
    widget->onForwardCallActionButtonClicked();
    widget->onIgnoreCallActionButtonClicked();
    widget->onEndCallActionButtonClicked();
    widget->onHoldCallActionButtonClicked();
    widget->callEnergyBarRefreshTimerTicked();
    EXPECT_TRUE(requests.empty());
    EXPECT_EQ(endedNull.size(), 0);
    EXPECT_FALSE(widget->energyBarTimer()->isActive());
}

// The mute button toggles the microphone and shows its state; a mute from elsewhere (a headset, a
// shortcut) shows too, but only the physical microphone's.
TEST_F(CallParticipantWidgetTest, MuteButtonTogglesAndFollowsTheMicrophone) {
    muted = true;
    make();
    QPushButton* mute = child<QPushButton>("muteButton");
    EXPECT_TRUE(mute->property("selected").toBool()) << "the state at construction";
    EXPECT_EQ(text(mute->toolTip()), "unmute_call");
    mute->click();
    EXPECT_EQ(requests, (std::vector<std::string>{"unmute"}));
    EXPECT_FALSE(mute->property("selected").toBool());
    EXPECT_EQ(text(mute->toolTip()), "mute_call");

    MuteDelegate::forEach("test", [](MuteDelegate& d) { d.onMuteChanged(true, physical); });
    EXPECT_TRUE(mute->property("selected").toBool());
    MuteDelegate::forEach("test", [](MuteDelegate& d) { d.onMuteChanged(false, simulated); });
    EXPECT_TRUE(mute->property("selected").toBool()) << "a simulated microphone is not the button's";
    EXPECT_EQ(text(mute->accessibleName()), "unmute_call");
}

// The route menu lists outputs and inputs with the current ones checked and a settings entry; a
// second click replaces the open menu; the pick reaches the environment.
TEST_F(CallParticipantWidgetTest, AudioRouteMenuListsDevicesAndPassesThePick) {
    devices.devices = {device("alsa_input.usb", "USB Mic", Rurezizer::AudioDevice::canRecord),
                       device("alsa_output.pci", "Speakers", Rurezizer::AudioDevice::canPlay),
                       device("bluez.headset", "Headset", 3), device("dummy", "Nothing", 0)};
    currentOutput = "bluez.headset";
    currentInput = "alsa_input.usb";
    make();
    widget->show();
    child<QPushButton>("audioRouteButton")->click();
    QPointer<QMenu> first = widget->audioRouteMenu();
    ASSERT_TRUE(first);
    EXPECT_EQ(text(first->objectName()), "audioRouteSelectionMenu");
    std::vector<std::string> entries;
    for (QAction* action : first->actions()) {
        if (action->isSeparator() && action->text().isEmpty())
            continue;
        entries.push_back((action->isChecked() ? "*" : "") + text(action->text()));
    }
    EXPECT_EQ(entries, (std::vector<std::string>{"speaker", "Speakers", "*Headset", "microphone", "*USB Mic",
                                                 "Headset", "sound_settings"}));

    child<QPushButton>("audioRouteButton")->click();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(first) << "the first menu is gone";
    QMenu* second = widget->audioRouteMenu();
    ASSERT_TRUE(second);
    for (QAction* action : second->actions())
        if (action->text() == QStringLiteral("USB Mic") || action->text() == QStringLiteral("sound_settings"))
            action->trigger();
    EXPECT_EQ(requests, (std::vector<std::string>{"route alsa_input.usb", "route "}));
}

// The avatar's side by the screen's height class, and never below 96 px however little room the
// widget leaves it; the meters stay in its lower corners. The widget sits in a host as on the call
// screen, which sizes it freely.
TEST_F(CallParticipantWidgetTest, AvatarSizeFollowsScreenAndWidgetHeight) {
    QWidget host;
    host.resize(456, 800);
    make();
    widget->setParent(&host);
    widget->setGeometry(0, 0, 456, 800);
    host.show();
    const struct {
        int screen;
        int side;
    } screens[] = {{719, 128}, {720, 192}, {1079, 192}, {1080, 192}, {400, 128}};
    for (const auto& c : screens) {
        SCOPED_TRACE(c.screen);
        widget->adaptToScreenHeight(c.screen);
        EXPECT_EQ(widget->avatarSide(), c.side);
        EXPECT_EQ(child("contactInitialsContainerWidget")->width(), c.side);
        EXPECT_TRUE(child("contactInitialsContainerWidget")
                        ->styleSheet()
                        .contains(QStringLiteral("border-radius: %1px").arg(c.side / 2)));
        // The frame clips its children: meters left at the large avatar's corners would vanish.
        for (const char* meter : {"incomingAudioEnergyBar", "outgoingAudioEnergyBar"}) {
            SCOPED_TRACE(meter);
            EXPECT_TRUE(child("frame")->rect().contains(child(meter)->geometry()));
            EXPECT_EQ(child(meter)->geometry().bottom(), c.side - 1) << "on the circle's lower edge";
        }
    }
    widget->adaptToScreenHeight(1080);
    widget->setGeometry(0, 0, 456, 200);
    EXPECT_EQ(widget->avatarSide(), CallParticipantWidget::minimumAvatarSide);
    widget->setGeometry(0, 0, 456, 800);
    EXPECT_EQ(widget->avatarSide(), 192) << "room again gives the class's size back";
    widget.reset();
}

// A right click on the number copies it; any other click, or one beside the number, copies nothing.
TEST_F(CallParticipantWidgetTest, RightClickOnTheNumberCopiesIt) {
    make();
    widget->updateCallParticipant();
    widget->show();
    QLabel* number = child<QLabel>("contactNumberLabel");
    const auto release = [&](Qt::MouseButton button, QPoint at) {
        const QPoint local = widget->mapFromGlobal(at);
        QMouseEvent event(QEvent::MouseButtonRelease, local, at, button, Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(&*widget, &event);
    };
    const QPoint onNumber = number->mapToGlobal(number->rect().center());
    QApplication::clipboard()->setText(QStringLiteral("before"));
    release(Qt::LeftButton, onNumber);
    EXPECT_EQ(text(QApplication::clipboard()->text()), "before");
    release(Qt::RightButton, child("endCallActionButton")->mapToGlobal(QPoint(2, 2)));
    EXPECT_EQ(text(QApplication::clipboard()->text()), "before");
    release(Qt::RightButton, onNumber);
    EXPECT_EQ(text(QApplication::clipboard()->text()), "sip:ada@example.com");
}

// The call actions are call action buttons: Space or Return on the focused one and an assistive
// client's press act as a click does; a hold that may not be pressed yet takes neither.
TEST_F(CallParticipantWidgetTest, CallActionsAnswerTheKeysAndAnAssistivePress) {
    state = State::Established;
    holdTimeout = 0;
    make();
    widget->updateCallParticipant();
    widget->show();
    QSignalSpy ended(&*widget, &CallParticipantWidget::callParticipantOnEndCall);
    QSignalSpy held(&*widget, &CallParticipantWidget::callParticipantOnHoldCall);
    auto* end = child<CallActionButton>("endCallActionButton");
    auto* hold = child<CallActionButton>("holdCallActionButton");
    for (const Qt::Key key : {Qt::Key_Space, Qt::Key_Return}) {
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
        QApplication::sendEvent(end, &press);
    }
    EXPECT_EQ(ended.size(), 2);
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(hold);
    ASSERT_NE(accessible, nullptr);
    EXPECT_EQ(accessible->role(), QAccessible::Button);
    EXPECT_EQ(text(accessible->text(QAccessible::Name)), "toggle_hold");
    ASSERT_TRUE(hold->isEnabled());
    accessible->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_EQ(held.size(), 1);
    EXPECT_EQ(text(hold->actionButton()->toolTip()), "toggle_hold");

    holdTimeout = 1000000;
    widget->updateCallParticipant();
    ASSERT_FALSE(hold->isEnabled());
    accessible->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier);
    QApplication::sendEvent(hold, &press);
    EXPECT_EQ(held.size(), 1);
}

// The call screen walks the buttons in this order.
TEST_F(CallParticipantWidgetTest, AccessibilityOrder) {
    make();
    std::vector<std::string> names;
    for (QWidget* w : widget->accessibilityWidgets())
        names.push_back(text(w->objectName()));
    EXPECT_EQ(names, (std::vector<std::string>{"answerCallActionButton", "forwardCallActionButton",
                                               "ignoreCallActionButton", "audioRouteButton",
                                               "holdCallActionButton", "endCallActionButton", "muteButton"}));
}

} // namespace
