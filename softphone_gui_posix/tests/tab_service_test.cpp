// The desktop's tab service over key sets of its own: the tab order from "tabOrder2" or "tabOrder",
// its belt, the initial tab, tab availability and the SDK's tab kinds, with the browser-tab rule.
#include "Services/Tabs/Impl/TabServiceImpl_Desktop.h"
#include "Services/Tabs/SidePanelTabs.h"
#include "Rurezizer/SoftphoneDelegate.h"
#include "shared/SdkServiceHolder.h"

#include "app_test_support.h"
#include "fuzz_seed_support.h"
#include "preference_keys_test_support.h"
#include "source_log_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using Rurezizer::PreferenceKeys::GuiKeys_Desktop;
using Rurezizer::PreferenceKeys::LibtessaraKeys_Desktop;
using Rurezizer::PreferenceKeys::LibtessaraSharedKeys;
using Rurezizer::Tabs::InitialTab;
using Rurezizer::Tabs::TabServiceImpl_Desktop;
using Rurezizer::Tabs::TabServiceImpl_GuiSoftphone;
using Rurezizer::Tabs::TabType;
using Layout = Rurezizer::Navigation::ScreenLayout;
using strings = std::vector<std::string>;

// A preference service over one key set held in memory. keys() and keysPointer() hand out the set
// whatever `loaded` says, so a test can store a value and still present the set as not ready; the
// code under test has to ask isLoaded() itself.
template <class K> class FakeKeys final : public Rurezizer::PreferenceKeys::PreferenceKeysService<K> {
public:
    // Loaded as the settings file loads: every key at its default.
    template <class... A> explicit FakeKeys(A&&... arguments) : set(container, std::forward<A>(arguments)...) {
        container.writeDefaults();
    }
    K& keys() override { return set; }
    bool isLoaded() const override { return loaded; }
    // The interface wants a mutable pointer from a const method. The cast is well defined because
    // the fakes here are created as non-const objects.
    K* keysPointer() const override { return const_cast<K*>(&set); }

    // Must stay declared before `set`, which is constructed over it: members are built in
    // declaration order and destroyed in reverse, so the container is there for as long as the
    // keys are.
    prefs_test::RecordingContainer container;
    K set;
    bool loaded = true;
};

// Joins the names with commas and no spaces, keeping order and duplicates, so that a whole order
// compares with one literal. An empty order gives an empty string.
std::string names(const krel::array<Tab::Type>& order) {
    std::string out;
    for (const Tab::Type& type : order) {
        if (!out.empty())
            out += ",";
        out += prefs_test::str(Tab::typeName(type));
    }
    return out;
}

// The three key sets a tab service depends on, each at its defaults. The tests use `desktop` for
// tabOrder2 and initialTab, `gui` for tabOrder and `shared` for showSmsTab.
struct Keys {
    krel::shared_ptr<FakeKeys<LibtessaraKeys_Desktop>> desktop = krel::make_shared<FakeKeys<LibtessaraKeys_Desktop>>();
    krel::shared_ptr<FakeKeys<GuiKeys_Desktop>> gui = krel::make_shared<FakeKeys<GuiKeys_Desktop>>(krel::string_ref("oneTime"));
    // Built over a null telephony service, which is enough here because the tests use only
    // showSmsTab from this set.
    krel::shared_ptr<FakeKeys<LibtessaraSharedKeys>> shared =
        krel::make_shared<FakeKeys<LibtessaraSharedKeys>>(krel::shared_ptr<Rurezizer::Telephony::TelephonyService>());

    // Hands over the same three objects and not copies of them, so a key set after the service is
    // built still reaches it. The belt test depends on that.
    TabServiceImpl_Desktop::Dependencies dependencies() const {
        TabServiceImpl_Desktop::Dependencies d;
        d.desktopKeys = desktop;
        d.guiDesktopKeys = gui;
        d.sharedKeys = shared;
        return d;
    }
};

TEST(TabService, TheTabOrderIsTabOrder2WhenSetElseTabOrder) {
    // The second key decides as soon as it holds any text, even if no name in it survives:
    // "invalid,," gives an empty order and does not fall back to tabOrder. Repeated names are
    // kept. With tabOrder2 empty and the GUI set not loaded there is nothing to fall back to, so
    // the order is empty rather than the default one.
    const struct {
        const char* tabOrder;  // null: the default
        const char* tabOrder2;
        bool desktopLoaded, guiLoaded;
        const char* order;
    } cases[] = {
        {nullptr, "", true, true, "keypad,history,contacts,browser"},
        {"contacts,qd,keypad", "", true, true, "contacts,keypad"},
        // The second key wins, read leniently: any case, spaces, unknown names dropped.
        {nullptr, " Contacts ,keypad, dialer", true, true, "contacts,keypad"},
        {nullptr, "browser0,browser4,history,history", true, true, "browser0,browser4,history,history"},
        {nullptr, "invalid,,", true, true, ""},
        // A key set not loaded counts as unset.
        {nullptr, "contacts", false, true, "keypad,history,contacts,browser"},
        {nullptr, "contacts", true, false, "contacts"},
        {nullptr, "", true, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.tabOrder ? c.tabOrder : "(default)") + " / " + c.tabOrder2);
        if (c.tabOrder)
            record_fuzz_seed("tab_order_fuzz", std::string(c.tabOrder));
        record_fuzz_seed("tab_order_fuzz", std::string(c.tabOrder2));
        // Fresh keys for each case, so a value or a `loaded` flag from one row cannot leak into
        // the next.
        Keys keys;
        // Skipped for null, which leaves the key at its default,
        // "keypad,history,contacts,browser".
        if (c.tabOrder)
            keys.gui->set.tabOrder.setStringValue(krel::string_ref(c.tabOrder));
        keys.desktop->set.tabOrder2.setStringValue(krel::string_ref(c.tabOrder2));
        keys.desktop->loaded = c.desktopLoaded;
        keys.gui->loaded = c.guiLoaded;
        TabServiceImpl_Desktop tabs(keys.dependencies());
        EXPECT_EQ(names(tabs.getTabOrder()), c.order);
    }
    // Without key sets there is no order at all.
    TabServiceImpl_Desktop alone(TabServiceImpl_Desktop::Dependencies{});
    EXPECT_EQ(names(alone.getTabOrder()), "");
    EXPECT_FALSE(alone.messagingInOwnTab());
}

TEST(TabService, TheTabOrderKeyTakesOnlyTheNamesThePanelKnows) {
    Keys keys;
    GuiKeys_Desktop& gui = keys.gui->set;
    // One bad item refuses the whole text: "keypad,browser0" does not become "keypad", and the key
    // keeps its default. The others fail for being empty, for an empty item between commas and for
    // a capital letter. tabOrder2 is more lenient, since it takes "browser0" and any case.
    for (const char* refused : {"", "keypad,browser0", "keypad,,history", "Keypad"}) {
        SCOPED_TRACE(refused);
        gui.tabOrder.setStringValue(krel::string_ref(refused));
        EXPECT_EQ(prefs_test::str(gui.tabOrder.getCurrentValue().view()), "keypad,history,contacts,browser");
    }
    // The key accepts this text, the space after the comma included, because "qd" is a name it
    // knows. No tab type goes by that name, so it drops out later, when the service builds the
    // order, and two tabs remain.
    gui.tabOrder.setStringValue(krel::string_ref("qd, messages,jaxter_messaging"));
    TabServiceImpl_Desktop tabs(keys.dependencies());
    EXPECT_EQ(names(tabs.getTabOrder()), "messages,jaxter_messaging") << "qd names no tab";
}

TEST(TabService, TheBeltFollowsBothKeysAndFallsBackWhenTabOrder2IsCleared) {
    Keys keys;
    TabServiceImpl_Desktop tabs(keys.dependencies());
    // Both lists are declared before the handles because the subscribers write to them by
    // reference; the handles are destroyed first, so no late call can reach a list that is gone.
    strings orders;
    std::vector<bool> messaging;
    // Subscribing delivers the current order at once, which accounts for the first entry expected
    // below. The subscription lasts as long as the handle does.
    krel::handle2 watch = tabs.getTabOrderOnBelt().subscribe(
        [&](const krel::array<Tab::Type>& order) { orders.push_back(names(order)); });
    krel::handle2 watchMessaging = tabs.messagingInOwnTabOnBelt().subscribe([&](const bool& own) { messaging.push_back(own); });
    keys.desktop->set.tabOrder2.setStringValue(krel::string_ref("messages,keypad"));
    keys.gui->set.tabOrder.setStringValue(krel::string_ref("history"));
    keys.desktop->set.tabOrder2.setStringValue(krel::string_ref(""));
    keys.gui->set.tabOrder.setStringValue(krel::string_ref("jaxter_messaging"));
    // One entry from subscribing and one for each of the four changes. Setting tabOrder to
    // "history" while tabOrder2 rules publishes "messages,keypad" a second time, so subscribers
    // must cope with repeats. The stored "history" comes to light once tabOrder2 is cleared.
    EXPECT_EQ(orders, (strings{"keypad,history,contacts,browser", "messages,keypad", "messages,keypad", "history",
                               "jaxter_messaging"}));
    // Runs in step with the orders above: true while "messages" is among the tabs, and false for
    // "jaxter_messaging", which does not count as the messaging tab.
    EXPECT_EQ(messaging, (std::vector<bool>{false, true, true, false, false}));
    // Assigning an empty handle ends the first subscription only; the messaging one goes on.
    watch = krel::handle2();
    keys.gui->set.tabOrder.setStringValue(krel::string_ref("keypad"));
    EXPECT_EQ(orders.size(), 5u) << "a released belt hears no more";
}

TEST(TabService, TheInitialTabAndItsWarnings) {
    // A null warning means that nothing may be logged. Names are read in any case. A plain
    // "browser" is turned into browser0, while browser3 stays as it is, and both open the same
    // page. Text that names no tab, the word "invalid" and an empty text all end at the keypad
    // with the same warning.
    const struct {
        const char* text;
        Tab::Type type;
        Layout page;
        const char* warning;
    } cases[] = {
        {"Keypad", Tab::Type::keypad(), Layout::DialPad, nullptr},
        {"BROWSER", Tab::Type::browser0(), Layout::Browser, "Warning Initial tab of type 'Browser' set, converting to 'Browser0'"},
        {"browser3", Tab::Type::browser3(), Layout::Browser, nullptr},
        {"conferencing", Tab::Type::conferencing(), Layout::Conferencing, nullptr},
        {"jaxter_messaging", Tab::Type::jaxter_messaging(), Layout::JaxterMessaging, nullptr},
        {"contacts", Tab::Type::contacts(), Layout::Contacts, nullptr},
        {"history", Tab::Type::history(), Layout::History, nullptr},
        {"messages", Tab::Type::messages(), Layout::Messages, nullptr},
        {"server_history", Tab::Type::server_history(), Layout::CallLog, nullptr},
        {"Dialer", Tab::Type::keypad(), Layout::DialPad, "Warning Initial tab of type 'Invalid' set, converting to 'Dialpad'"},
        {"invalid", Tab::Type::keypad(), Layout::DialPad, "Warning Initial tab of type 'Invalid' set, converting to 'Dialpad'"},
        {"", Tab::Type::keypad(), Layout::DialPad, "Warning Initial tab of type 'Invalid' set, converting to 'Dialpad'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Keys keys;
        keys.desktop->set.initialTab.setStringValue(krel::string_ref(c.text));
        // Not checked against the order.
        keys.desktop->set.tabOrder2.setStringValue(krel::string_ref("keypad"));
        TabServiceImpl_Desktop tabs(keys.dependencies());
        // Starts after the service is built and before the question is asked, so the lines
        // compared below come from getInitialTab().
        desktop_test::SourceLog log("TabServiceImpl_Desktop");
        const InitialTab initial = tabs.getInitialTab();
        EXPECT_EQ(initial.type, c.type);
        EXPECT_EQ(initial.page, c.page);
        EXPECT_EQ(log.lines(), c.warning ? strings{c.warning} : strings{});
        EXPECT_EQ(prefs_test::str(keys.desktop->set.initialTab.getCurrentValue().view()), c.text) << "nothing written back";
    }
    // Asked before the settings have loaded (a window made early), the key's default stands in
    // rather than the key set's refusal ending the window's construction.
    Keys early;
    // The stored "contacts" must not show through: with the set marked as not loaded the answer
    // has to be the keypad.
    early.desktop->set.initialTab.setStringValue(krel::string_ref("contacts"));
    early.desktop->loaded = false;
    TabServiceImpl_Desktop tabs(early.dependencies());
    const InitialTab initial = tabs.getInitialTab();
    EXPECT_EQ(initial.type, Tab::Type::keypad());
    EXPECT_EQ(initial.page, Layout::DialPad);
}

TEST(TabService, AvailabilityMessagingAndTheSdkKinds) {
    // In the first row "browser" in the order makes both browser and browser0 available. In the
    // second tabOrder2 lists neither, yet browser0 is available because tabOrder holds "browser",
    // and "conferencing" maps to the SDK's Browser kind. In the third browser0 brings in browser
    // as well, while the keypad, named only in the overruled tabOrder, is not available. Messaging
    // is true just for the row with "messages".
    const struct {
        const char* tabOrder;
        const char* tabOrder2;
        strings available;
        bool messaging;
        // tabTypeForName of each name below, "-" for none.
        strings kinds;
    } cases[] = {
        {"keypad,history,contacts,browser", "", {"browser", "browser0", "contacts", "history", "keypad"}, false,
         {"Browser", "Browser", "Contacts", "History", "Keypad", "-", "-", "-", "-"}},
        // "tabOrder" still lends "browser0" its "browser" while "tabOrder2" decides the order.
        {"browser", "browser1,Conferencing,messages,server_history", {"browser0", "browser1", "conferencing", "messages", "server_history"}, true,
         {"-", "Browser", "-", "-", "-", "Browser", "Messaging", "ServerHistory", "-"}},
        {"keypad", "browser0,jaxter_messaging", {"browser", "browser0", "jaxter_messaging"}, false,
         {"Browser", "Browser", "-", "-", "-", "-", "-", "-", "-"}},
    };
    // The order is fixed: each entry of `kinds` in the table above belongs to the probe at the
    // same position.
    const char* probes[] = {"browser", "browser0", "contacts", "history", "keypad", "conferencing", "messages",
                            "server_history", "invalid"};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.tabOrder) + " / " + c.tabOrder2);
        Keys keys;
        keys.gui->set.tabOrder.setStringValue(krel::string_ref(c.tabOrder));
        keys.desktop->set.tabOrder2.setStringValue(krel::string_ref(c.tabOrder2));
        TabServiceImpl_Desktop tabs(keys.dependencies());
        strings available;
        // Goes through the whole table of tab types, so a type wrongly reported as available shows
        // up as an extra entry instead of never being asked about.
        for (const krel::string_enum::entry& e : Tab::Type::table())
            if (tabs.isTabAvailable(Tab::Type(e.value)))
                available.push_back(prefs_test::str(e.text));
        // Sorted so that the expected lists do not depend on the order of the enum's table.
        std::sort(available.begin(), available.end());
        EXPECT_EQ(available, c.available);
        EXPECT_EQ(tabs.messagingInOwnTab(), c.messaging);
        strings kinds;
        for (const char* probe : probes) {
            const krel::optional<TabType> kind = tabs.tabTypeForName(krel::string_ref(probe));
            // An empty result is written as "-", which keeps the list as long as the probes and
            // the positions aligned.
            kinds.push_back(kind ? prefs_test::str(kind->to_string()) : "-");
        }
        EXPECT_EQ(kinds, c.kinds);
        // The name is read in any case.
        EXPECT_EQ(tabs.tabTypeForName(krel::string_ref("KEYPAD")), tabs.tabTypeForName(krel::string_ref("keypad")));
    }
}

TEST(TabService, RecentsGoWithoutMessagesUnlessTheSmsTabIsAlwaysShown) {
    // Either condition is enough to keep messages out of the recents: a messages tab in the order,
    // even with showSmsTab at "always", or showSmsTab at something other than "always". They stay
    // in only when the setting is "always" and the order has no messages tab, as in the second
    // row.
    const struct {
        const char* order;
        const char* showSmsTab;
        bool without;
    } cases[] = {
        {"messages,keypad", "always", true},
        {"keypad", "always", false},
        {"keypad", "never", true},
        {"keypad", "auto", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.order) + " " + c.showSmsTab);
        Keys keys;
        keys.desktop->set.tabOrder2.setStringValue(krel::string_ref(c.order));
        keys.shared->set.showSmsTab.setStringValue(krel::string_ref(c.showSmsTab));
        TabServiceImpl_Desktop tabs(keys.dependencies());
        EXPECT_EQ(tabs.recentsWithoutMessages(), c.without);
    }
}

// The GUI-logic library's rule: which SDK kinds a home-screen browser tab of each origin covers.
TEST(TabService, BrowserTabsCoverTheKindsTheyWereMadeFrom) {
    // Wraps a list of origin numbers in the type isCoveredBy() takes. The table tells a
    // default-made value, `{}`, from one made of an empty array, `origins({})`; neither may cover
    // any kind.
    const auto origins = [](std::initializer_list<std::int32_t> list) {
        krel::array<std::int32_t> out;
        for (std::int32_t o : list)
            out.push_back(o);
        return TabServiceImpl_GuiSoftphone::BrowserTabOrigins(out);
    };
    // Coverage adds up over the origins: 1, 2 and 3 together cover four kinds, with Browser
    // counted once. Origins 0 and 4 cover Browser alone. The values 5 and -1 cover nothing, not
    // even Browser, so an unknown number has to be tolerated and ignored.
    const struct {
        TabServiceImpl_GuiSoftphone::BrowserTabOrigins origins;
        strings covered;
    } cases[] = {
        {{}, {}},
        {origins({}), {}},
        {origins({0}), {"Browser"}},
        {origins({4}), {"Browser"}},
        {origins({5, -1}), {}},
        {origins({1, 2, 3}), {"Browser", "Contacts", "History", "QuickDial"}},
    };
    for (const auto& c : cases) {
        strings covered;
        // Asks about every SDK kind, so that a kind covered by mistake fails the comparison too.
        for (const krel::string_enum::entry& e : TabType::table())
            if (TabServiceImpl_GuiSoftphone::isCoveredBy(TabType(e.value), c.origins))
                covered.push_back(prefs_test::str(e.text));
        std::sort(covered.begin(), covered.end());
        EXPECT_EQ(covered, c.covered);
    }
}

// The program's own start: the SDK's tab service is the desktop's, and the main window's side panel
// takes its order and first page from it.
TEST(TabService, TheProgramsTabServiceIsTheDesktops) {
    // The delegate and the service holder are shared by the whole process, so the real start goes
    // through inProgramProcess() instead of running beside the other tests' hand-made services.
    app_test::inProgramProcess([](char** argv) {
        // Has to come first, since the services taken from the holder below are registered by the
        // program's start.
        ASSERT_TRUE(SoftphoneDelegate::instance().initialize(1, argv));
        const auto sdk = Rurezizer::SdkServiceHolder::get<Rurezizer::Tabs::TabService>().lock();
        const auto desktop = Rurezizer::SdkServiceHolder::get<Rurezizer::Tabs::TabService_Desktop>().lock();
        ASSERT_TRUE(sdk && desktop);
        // The two pointers have different interface types, so both are cast to the concrete class
        // before their addresses are compared. Equal addresses mean one object behind both
        // interfaces, and so one tab order for the SDK and for the desktop.
        EXPECT_EQ(dynamic_cast<TabServiceImpl_Desktop*>(sdk.get()), dynamic_cast<TabServiceImpl_Desktop*>(desktop.get()));
        EXPECT_EQ(names(desktop->getTabOrder()), "keypad,history,contacts,browser");
        // Checked with ASSERT because the next line dereferences the result.
        ASSERT_TRUE(sdk->tabTypeForName(krel::string_ref("contacts")));
        EXPECT_EQ(*sdk->tabTypeForName(krel::string_ref("contacts")), TabType::Contacts());

        using DesktopKeys = Rurezizer::PreferenceKeys::PreferenceKeysService<LibtessaraKeys_Desktop>;
        const auto keys = Rurezizer::SdkServiceHolder::get<DesktopKeys>().lock();
        // The pointer is tested before isLoaded() is called on it, and the keys must be loaded for
        // the values set below to count with the tab service.
        ASSERT_TRUE(keys && keys->isLoaded());
        // Both keys are set before the panel is constructed, so it starts out from
        // "history,keypad" with "history" as its first tab.
        keys->keys().tabOrder2.setStringValue(krel::string_ref("history,keypad"));
        keys->keys().initialTab.setStringValue(krel::string_ref("history"));
        const Rurezizer::Tabs::SidePanelTabs panel;
        EXPECT_EQ(names(panel.tabKinds()), "keypad") << "the panel keeps the tabs it has a view for";
        {
            // The service does not check the initial tab against the order, but the panel does
            // check it against its own tabs. It has dropped "history", so the first page falls
            // back to the keypad's and one warning names the tab that was asked for.
            desktop_test::SourceLog log("SidePanelTabs");
            EXPECT_EQ(panel.initialTab().page, Layout::DialPad);
            EXPECT_EQ(log.lines(), (strings{"Warning Initial tab has no tab in the side panel, using 'Dialpad' Initial tab=history"}));
        }
        SoftphoneDelegate::instance().shutdown();
    });
}

} // namespace
