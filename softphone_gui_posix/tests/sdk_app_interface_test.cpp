// The SDK's requests to the desktop: which box, toast or bar each becomes, what the answers to the
// boxes do, and what reaches the main window. The boxes are answered by the test (no nested loop);
// the toasts go to a notification server on a private bus.
#include "Rurezizer/SoftphoneSDKAppInterface.h"

#include "Gui/MainApplicationScreen.h"
#include "Gui/MainWindowScreen.h"
#include "Utils/SystemOpener.h"
#include "app_test_support.h"
#include "key_translator_support.h"
#include "toast_test_support.h"

#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QWidget>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using Rurezizer::ModalDialogs;
using Rurezizer::NotificationBarRequest;
using Rurezizer::SoftphoneSDKAppInterface;
using Rurezizer::Permissions::PermissionKind;
using Rurezizer::EventHistory::CallEvent;
using Rurezizer::EventHistory::Event;
using Rurezizer::EventHistory::EventType;
using toast_test::waitForEvents;

std::string text(const krel::string& value) {
    return std::string(value.data(), static_cast<std::size_t>(value.size()));
}

// One request for a box, kept so that the test can check it and answer later, or not at all. The
// parent is a bare pointer and may outlive its widget, so it is for comparing only.
struct OpenedBox {
    QWidget* parent;
    ModalDialogs::MessageBox box;
    krel::callback<void(int)> chosen;
};

// Records a box and returns at once, leaving the answer to the test. The list belongs to the
// fixture because the app interface owns this object: the records, with their callbacks, must
// survive the interface for the tests of late answers.
class FakeDialogs final : public ModalDialogs {
public:
    explicit FakeDialogs(std::vector<OpenedBox>& opened) : _opened(opened) {}
    void open(QWidget* parent, const MessageBox& box, krel::callback<void(int)> chosen) override {
        _opened.push_back({parent, box, std::move(chosen)});
    }

private:
    std::vector<OpenedBox>& _opened;
};

// Accepts whatever it is given, so a false result from the app interface's openUrl means the
// interface itself refused the address.
class RecordingOpener final : public SystemOpener {
public:
    explicit RecordingOpener(std::vector<QUrl>& opened) : _opened(opened) {}
    bool openUrl(const QUrl& url) override {
        _opened.push_back(url);
        return true;
    }

private:
    std::vector<QUrl>& _opened;
};

// Stands in for the main screen. Resetting the widget plays a window that has gone, since window()
// then gives null. The recording methods do not look at the widget, so a call missing from the
// lists was held back by the app interface, not by this fake.
class FakeScreen final : public Rurezizer::MainScreenInterface {
public:
    QWidget* window() override { return widget.get(); }
    bool showNotificationBar(NotificationBarRequest request) override {
        bars.push_back(std::move(request));
        return true;
    }
    void closeNotificationBar(std::int32_t) override {}
    void bringApplicationToFront() override {}
    bool isSettingsScreenVisible() override { return false; }
    void refreshLoggedUserInfo() override { ++refreshes; }
    void presentDialActionSheet(const Rurezizer::DialActionSheet&, QWidget* anchor) override { anchors.push_back(anchor); }
    void showCallWithId(const CallEvent::Pointer& event) override { shownCalls.push_back(event.get()); }
    void onLocationDataNotFound(bool outgoing) override { locationsMissing.push_back(outgoing); }

    std::unique_ptr<QWidget> widget;
    std::vector<NotificationBarRequest> bars;
    int refreshes = 0;
    std::vector<QWidget*> anchors;
    // Bare pointers that are compared by identity; a test has to hold the event itself for as long
    // as it compares.
    std::vector<const CallEvent*> shownCalls;
    std::vector<bool> locationsMissing;
};

class SdkAppInterfaceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A QWidget can only be made once the application object exists, so the application comes
        // first and goes last in TearDown.
        application.emplace();
        screen.widget = std::make_unique<QWidget>();
        make(&screen);
    }
    void TearDown() override {
        // The interface goes before the screen it points to and the application it runs in.
        appInterface.reset();
        screen.widget.reset();
        application.reset();
    }

    // Can be called again within a test to swap the window. The new interface is built before the
    // old one is destroyed, and both write into the same fixture lists, so boxes and bars add up
    // across the swap until a test clears them.
    void make(Rurezizer::MainScreenInterface* window) {
        SoftphoneSDKAppInterface::Environment environment;
        // The hooks read the fixture's members when they are called, so a test may change
        // accounts, alwaysOnTop or denied after make.
        environment.accountIds = [this] { return accounts; };
        environment.removeAccount = [this](krel::string_ref id) { removed.emplace_back(id.data(), id.size()); };
        environment.alwaysOnTop = [this] { return alwaysOnTop; };
        environment.playTone = [this](Rurezizer::Tone::ToneType type) { tones.push_back(type); };
        environment.requestPermissions = [this](const krel::array<PermissionKind>& kinds, krel::callback<void(bool)> granted) {
            // Nothing is answered here. The callback is kept, each request replacing the one
            // before, and the test plays the user by calling permissionAnswer.
            requested.assign(kinds.begin(), kinds.end());
            permissionAnswer = std::move(granted);
        };
        environment.hasPermission = [this](PermissionKind kind) {
            // A permission counts as held unless the test lists it in denied; an empty list means
            // that all are held.
            return std::find(denied.begin(), denied.end(), kind) == denied.end();
        };
        environment.openConversationWith = [this](const krel::generic_peer_address& address) {
            conversations.push_back(text(address.text));
            return true;
        };
        environment.openConversationOf = [](const SoftphoneSDKAppInterface::MessageEventPointer&) { return true; };
        appInterface = std::make_unique<SoftphoneSDKAppInterface>(window, std::make_unique<FakeDialogs>(boxes),
                                                                  std::make_unique<RecordingOpener>(urls),
                                                                  std::move(environment));
    }

    // A null address gives a call without any remote party, which is a different case from a party
    // with an empty address.
    static CallEvent::Pointer callWith(const char* address) {
        Event::Pointer event = Event::create(EventType::Call);
        if (address != nullptr) {
            Rurezizer::EventHistory::RemoteUser party;
            party.transportUri = krel::string(address);
            event->remoteUsers.push_back(std::move(party));
        }
        // The cast relies on Event::create making a CallEvent for EventType::Call. The new pointer
        // is built from the raw one while the local is about to let go, so the reference count has
        // to live in the event itself.
        return CallEvent::Pointer(static_cast<CallEvent*>(event.get()));
    }

    // Lets the tests expect translation keys instead of wording in some language, with an argument
    // in brackets, as in only_1_call_s_are_allowed(2). It is declared first, so it is still there
    // when the other members are destroyed.
    key_translator::KeyTranslatorScope translations;
    std::optional<app_test::Application> application;
    FakeScreen screen;
    std::vector<OpenedBox> boxes;
    std::vector<QUrl> urls;
    krel::array<krel::string> accounts;
    std::vector<std::string> removed;
    bool alwaysOnTop = false;
    std::vector<Rurezizer::Tone::ToneType> tones;
    std::vector<PermissionKind> requested;
    krel::callback<void(bool)> permissionAnswer;
    std::vector<PermissionKind> denied;
    std::vector<std::string> conversations;
    std::unique_ptr<SoftphoneSDKAppInterface> appInterface;
};

TEST_F(SdkAppInterfaceTest, CallAlertsAreInformationBoxesOverTheWindow) {
    // A limit of one has a title and text of its own, while 0 and 2 share the general text and
    // differ in the number put into it. The zero case makes sure that no limit is mistaken for
    // one.
    const struct {
        const char* name;
        void (*request)(SoftphoneSDKAppInterface&);
        const char* title;
        const char* text;
    } cases[] = {
        {"one call allowed", [](SoftphoneSDKAppInterface& a) { a.showMaxCallAlert(1); }, "a_call_is_already_active",
         "only_one_simultaneous_call_is_allowed"},
        {"two calls allowed", [](SoftphoneSDKAppInterface& a) { a.showMaxCallAlert(2); }, "too_many_calls_already_active",
         "only_1_call_s_are_allowed(2)"},
        {"no calls allowed", [](SoftphoneSDKAppInterface& a) { a.showMaxCallAlert(0); }, "too_many_calls_already_active",
         "only_1_call_s_are_allowed(0)"},
        {"no network", [](SoftphoneSDKAppInterface& a) { a.showNoNetworkAlert(); }, "no_network_connection",
         "please_connect_to_a_wifi_or_a_3g_network"},
        {"no microphone", [](SoftphoneSDKAppInterface& a) { a.showMicrophoneAlert(); }, "microphone_not_found",
         "please_connect_the_microphone_and_try"},
        {"not registered", [](SoftphoneSDKAppInterface& a) { a.showRegistrationAlert(); }, "call_failed",
         "the_account_is_currently_not_registered"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        boxes.clear();
        c.request(*appInterface);
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].parent, screen.widget.get());
        EXPECT_EQ(boxes[0].box.icon, QMessageBox::Information);
        EXPECT_EQ(boxes[0].box.title, QString::fromUtf8(c.title));
        EXPECT_EQ(boxes[0].box.text, QString::fromUtf8(c.text));
        // An empty list means the interface asked for no buttons of its own, which sets these
        // notices apart from the confirmation box.
        EXPECT_TRUE(boxes[0].box.buttons.empty());
    }

    // Before there is a window, and once it has gone, the box has no parent but is still shown.
    make(nullptr);
    boxes.clear();
    appInterface->showNoNetworkAlert();
    // The two requests reach a null parent by different ways: the first interface has no screen at
    // all, the second has a screen whose window() gives null.
    screen.widget.reset();
    make(&screen);
    appInterface->showNoNetworkAlert();
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0].parent, nullptr);
    EXPECT_EQ(boxes[1].parent, nullptr);
}

TEST_F(SdkAppInterfaceTest, DroppingAllAccountsAsksFirstAndRemovesTheLastFirst) {
    // The choice is the index of the pressed button, 0 for proceed and 1 for dismiss, with -1 for
    // a box closed without a button. Only 0 removes. Three accounts a, b, c go as c, b, a, and the
    // user information is refreshed once for the whole run, even with no account stored.
    const struct {
        const char* name;
        std::vector<const char*> stored;
        int choice;
        std::vector<std::string> removed;
        int refreshes;
    } cases[] = {
        {"proceed with three", {"a", "b", "c"}, 0, {"c", "b", "a"}, 1},
        {"proceed with none", {}, 0, {}, 1},
        {"dismiss", {"a", "b"}, 1, {}, 0},
        {"box closed", {"a"}, -1, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The accounts are stored after the interface was made, so the interface has to ask for
        // the ids anew on each request.
        accounts = krel::array<krel::string>();
        for (const char* id : c.stored)
            accounts.push_back(krel::string(id));
        boxes.clear();
        removed.clear();
        screen.refreshes = 0;
        appInterface->showDropAccountConfirmationAlert();
        ASSERT_EQ(boxes.size(), 1u);
        // Nothing happens until the user answers.
        EXPECT_TRUE(removed.empty());
        const ModalDialogs::MessageBox& box = boxes[0].box;
        EXPECT_EQ(box.icon, QMessageBox::Question);
        EXPECT_EQ(box.title, QStringLiteral("confirmation"));
        EXPECT_EQ(box.text, QStringLiteral("are_you_sure_you_want_to_delete_all_accounts"));
        // The order of the buttons matters as much as their text, since the answer comes back as
        // an index into this list.
        ASSERT_EQ(box.buttons.size(), 2u);
        EXPECT_EQ(box.buttons[0].text, QStringLiteral("proceed"));
        EXPECT_EQ(box.buttons[0].role, QMessageBox::AcceptRole);
        EXPECT_EQ(box.buttons[1].text, QStringLiteral("dismiss"));
        EXPECT_EQ(box.buttons[1].role, QMessageBox::RejectRole);
        EXPECT_TRUE(box.fixedSize);
        boxes[0].chosen(c.choice);
        EXPECT_EQ(removed, c.removed);
        EXPECT_EQ(screen.refreshes, c.refreshes);
    }

    // The same interface serves both rounds, so the setting must be read when the box is opened
    // and not kept from construction.
    for (const bool onTop : {false, true}) {
        alwaysOnTop = onTop;
        boxes.clear();
        appInterface->showDropAccountConfirmationAlert();
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].box.stayOnTop, onTop);
    }

    // An answer that comes after the SDK let the object go changes nothing.
    accounts = krel::array<krel::string>();
    accounts.push_back(krel::string("a"));
    removed.clear();
    boxes.clear();
    appInterface->showDropAccountConfirmationAlert();
    // The callback lives on in boxes after the interface is destroyed. It has to notice that by
    // itself, because calling it is still possible and must neither crash nor remove account a.
    appInterface.reset();
    boxes[0].chosen(0);
    EXPECT_TRUE(removed.empty());
}

TEST_F(SdkAppInterfaceTest, MissingPermissionsContinueTheCallOrSayWhichIsDenied) {
    using Kinds = std::vector<PermissionKind>;
    // After a refusal the bar names what hasPermission reports as not held, not all that was asked
    // for. With microphone and location asked and only location denied, the text is
    // permission_location_denied. If nothing is reported as denied, the general text is used.
    // Camera has no text of its own here, so microphone and camera give the microphone text and
    // the general one, joined by a space.
    const struct {
        const char* name;
        Kinds missing;
        Kinds denied;
        bool granted;
        const char* bar; // null: no bar
    } cases[] = {
        {"granted", {PermissionKind::Microphone}, {}, true, nullptr},
        {"only the location is denied", {PermissionKind::Microphone, PermissionKind::Location}, {PermissionKind::Location},
         false, "permission_location_denied"},
        {"the system reports both held", {PermissionKind::Microphone, PermissionKind::Location}, {}, false,
         "permission_denied"},
        {"microphone and camera denied", {PermissionKind::Microphone, PermissionKind::Camera},
         {PermissionKind::Microphone, PermissionKind::Camera}, false, "permission_microphone_denied permission_denied"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        denied = c.denied;
        screen.bars.clear();
        // Counts how often the call was continued, so that a grant must continue it exactly once
        // and a refusal not at all.
        int continued = 0;
        krel::array<PermissionKind> missing;
        for (const PermissionKind kind : c.missing)
            missing.push_back(kind);
        appInterface->showPermissionMissingAlert(missing, [&continued] {
            ++continued;
            return true;
        });
        // All missing kinds are asked for in one request and in the given order.
        EXPECT_EQ(requested, c.missing);
        ASSERT_TRUE(permissionAnswer);
        // Which permissions are denied is looked up for the bar text, so denied has to be filled
        // before this answer.
        permissionAnswer(c.granted);
        EXPECT_EQ(continued, c.granted ? 1 : 0);
        if (c.bar == nullptr) {
            EXPECT_TRUE(screen.bars.empty());
            continue;
        }
        ASSERT_EQ(screen.bars.size(), 1u);
        EXPECT_EQ(screen.bars[0].message, QString::fromUtf8(c.bar));
        EXPECT_EQ(screen.bars[0].displayTimeMs, 5000);
        // The bar must also show while a call is on, and for five seconds.
        EXPECT_TRUE(screen.bars[0].showDuringCalls);
    }

    // A grant that comes after the SDK let the object go places nothing.
    int continued = 0;
    appInterface->showPermissionMissingAlert(krel::array<PermissionKind>{PermissionKind::Microphone}, [&continued] {
        ++continued;
        return true;
    });
    // The fixture still holds the answer callback here, as it does for a box, so a grant can
    // arrive with no interface left to act on it.
    appInterface.reset();
    permissionAnswer(true);
    EXPECT_EQ(continued, 0);
}

TEST_F(SdkAppInterfaceTest, MessageResultsPlayTheTextToneOrTellTheFailure) {
    appInterface->messageSendingComplete(nullptr, {}, true);
    EXPECT_EQ(tones, (std::vector<Rurezizer::Tone::ToneType>{Rurezizer::Tone::ToneType::TextTone}));
    EXPECT_TRUE(screen.bars.empty());
    appInterface->messageSendingComplete(nullptr, {}, false);
    // The tones are not cleared between the two results, so a count that stays at one shows that
    // the failure played nothing.
    EXPECT_EQ(tones.size(), 1u);
    ASSERT_EQ(screen.bars.size(), 1u);
    EXPECT_EQ(screen.bars[0].message, QStringLiteral("failed_to_proceed_with_deletion"));

    // Without the window nothing is shown, and nothing breaks.
    screen.widget.reset();
    appInterface->messageSendingComplete(nullptr, {}, false);
    EXPECT_EQ(screen.bars.size(), 1u);
}

TEST_F(SdkAppInterfaceTest, ConversationsClipboardAndAddresses) {
    appInterface->composeMessageTo(callWith("sip:bob@example.org"));
    appInterface->composeMessageTo(callWith(nullptr));
    ASSERT_EQ(conversations.size(), 2u);
    EXPECT_EQ(conversations[0], "sip:bob@example.org");
    // A call without a remote party still opens a conversation, under this placeholder address.
    EXPECT_EQ(conversations[1], "__dummy__");

    for (const char* number : {"+4930123456", ""}) {
        SCOPED_TRACE(number);
        // The clipboard starts with other text so that the empty number proves something: it must
        // overwrite "before", not leave it there.
        QGuiApplication::clipboard()->setText(QStringLiteral("before"));
        EXPECT_TRUE(appInterface->copyNumber(krel::string(number)));
        EXPECT_EQ(QGuiApplication::clipboard()->text(), QString::fromUtf8(number));
    }

    const struct {
        const char* url;
        bool opened;
    } addresses[] = {
        {"https://example.org/call?to=%2B4930", true},
        {"http://intranet.local:8080/", true},
        {"", false},
        {"not a url", false},
        {"https://", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"otherapp://run?cmd=x", false},
        {"HTTPS://EXAMPLE.ORG/", true},
    };
    for (const auto& a : addresses) {
        SCOPED_TRACE(a.url);
        urls.clear();
        EXPECT_EQ(appInterface->openUrl(krel::string(a.url)), a.opened);
        // A refused address must not reach the opener at all, so the list is checked as well as
        // the result.
        EXPECT_EQ(urls.size(), a.opened ? 1u : 0u);
    }
}

TEST_F(SdkAppInterfaceTest, WindowRequestsGoToTheWindowWhileItLives) {
    auto anchor = std::make_unique<QWidget>();
    appInterface->setActionAnchor(anchor.get());
    appInterface->presentDialActionSheet(Rurezizer::DialActionSheet());
    // Deleting the widget without telling the interface checks that it does not keep a dangling
    // anchor: the next sheet has to come with null.
    anchor.reset();
    appInterface->presentDialActionSheet(Rurezizer::DialActionSheet());
    // The first entry is compared with itself, since the widget it pointed to is gone. The line
    // thus checks that there are two entries and that the second is null; the next line checks
    // that the first was a real anchor.
    EXPECT_EQ(screen.anchors, (std::vector<QWidget*>{screen.anchors.at(0), nullptr}));
    EXPECT_NE(screen.anchors[0], nullptr);

    // Held in a local so that the event stays alive while the bare pointer in shownCalls is
    // compared with it.
    const CallEvent::Pointer call = callWith("sip:bob@example.org");
    appInterface->showCallWithId(call);
    EXPECT_EQ(screen.shownCalls, (std::vector<const CallEvent*>{call.get()}));
    appInterface->updateLocationFetchingAlertForNoLocationFound(true);
    appInterface->updateLocationFetchingAlertForNoLocationFound(false);
    // The outgoing flag is passed through as given, once for each value.
    EXPECT_EQ(screen.locationsMissing, (std::vector<bool>{true, false}));

    screen.widget.reset();
    appInterface->showCallWithId(call);
    appInterface->updateLocationFetchingAlertForNoLocationFound(true);
    // Both counts stay as they were before the window went, one call and two locations, so the
    // late requests were dropped.
    EXPECT_EQ(screen.shownCalls.size(), 1u);
    EXPECT_EQ(screen.locationsMissing.size(), 2u);
}

TEST_F(SdkAppInterfaceTest, WebCallbackAndLocationAlertsAreToasts) {
    // The toasts need a real notification server on the bus, so the test is skipped where the
    // tools for it are not installed.
    if (!toast_test::dbusmockAvailable())
        GTEST_SKIP() << "dbus-daemon or python3-dbusmock is missing";
    toast_test::PrivateBus bus;
    toast_test::NotificationServer server(bus);
    toast_test::ToastBusScope scope(bus.connection);
    const auto answered = toast_test::toastCallsAnswered;

    // A result without a running callback toast still shows.
    appInterface->alertWebCallbackComplete(krel::string("acc"), false, krel::string());
    appInterface->showWebCallbackAlert({}, krel::string("acc"));
    // The next result replaces one toast and closes another, which takes the ids the server gives
    // in its replies. Those have to be in before the test goes on.
    ASSERT_TRUE(waitForEvents(answered));
    appInterface->alertWebCallbackComplete(krel::string("acc"), true, krel::string());
    ASSERT_TRUE(waitForEvents(answered));
    auto notified = server.notifyCalls();
    ASSERT_EQ(notified.size(), 3u);
    EXPECT_EQ(notified[0].summary, QStringLiteral("Callback placed unsuccessfully"));
    EXPECT_EQ(notified[1].summary, QStringLiteral("Callback initialising"));
    // Actions come as pairs of key and label. The pair "default" with an empty label is for a
    // click on the toast itself, and the second pair is the dismiss button.
    EXPECT_EQ(notified[1].actions, (QStringList{"default", "", "6", "dismiss"}));
    EXPECT_EQ(notified[2].summary, QStringLiteral("Callback placed successfully"));
    // The status toast replaces the earlier status; the one in progress was taken off.
    EXPECT_EQ(notified[2].replacesId, 1u);
    // The early result was given id 1 and the toast in progress id 2. The final result takes over
    // id 1, so 2 is the only one closed.
    EXPECT_EQ(server.closeCalls(), (std::vector<uint>{2}));

    appInterface->showLocationFetchingAlert();
    ASSERT_TRUE(waitForEvents(answered));
    notified = server.notifyCalls();
    ASSERT_EQ(notified.size(), 4u);
    EXPECT_EQ(notified[3].summary, QStringLiteral("location_access"));
    EXPECT_EQ(notified[3].body, QStringLiteral("we_are_trying_to_fetch_your_location"));
    EXPECT_EQ(notified[3].actions, (QStringList{"default", "", "6", "default_lbl", "7", "dismiss"}));
    appInterface->dismissLocationFetchingAlert();
    ASSERT_TRUE(waitForEvents(answered));
    // The replacement above used up no new id, so the location toast is number 3, and dismissing
    // it adds 3 to the closed ones.
    EXPECT_EQ(server.closeCalls(), (std::vector<uint>{2, 3}));
}

TEST_F(SdkAppInterfaceTest, TheMessageBarReachesTheMainWindowsNotificationBar) {
    // A real window and screen take the place of the fakes here, to follow a request all the way
    // to the visible bar.
    MainApplicationScreen window;
    window.initialize();
    window.resize(600, 700);
    auto* mainScreen = new Rurezizer::MainWindowScreen(window);
    // Drops the interface that SetUp made for the fake screen. The new one outlives both the
    // screen and the window, as it is reset only in TearDown, after these locals are gone.
    make(mainScreen);
    appInterface->messageSendingComplete(nullptr, {}, false);
    NotificationBarWidget* bar = window.notificationBarWidget();
    ASSERT_NE(bar, nullptr);
    EXPECT_TRUE(bar->isVisible());
    EXPECT_EQ(bar->request().message, QStringLiteral("failed_to_proceed_with_deletion"));
    // The position and the flag for calls are read from the widget, which shows that the request
    // arrives whole and not just its text.
    EXPECT_EQ(bar->request().position, NotificationBarRequest::Bottom);
    EXPECT_TRUE(bar->request().showDuringCalls);
    mainScreen->closeNotificationBar(NotificationBarRequest::anyKind);
    // The window may either drop the bar widget or keep it hidden; both count as closed.
    EXPECT_TRUE(!window.notificationBarWidget() || !window.notificationBarWidget()->isVisible());
    // The window's going takes the screen along; the app interface stops reaching it.
    delete mainScreen;
    EXPECT_EQ(window.findChildren<Rurezizer::MainWindowScreen*>().size(), 0);
}

} // namespace
