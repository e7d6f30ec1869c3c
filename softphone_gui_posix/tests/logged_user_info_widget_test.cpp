// The logged-user panel: its rules as tables (tooltip lines, indicator colours, initials, the
// bubble-text source a setting names), then the panel itself over the program's running SDK, each in
// a process of its own: the status colour following the default account's registration at kamailio
// on 127.0.0.1 (a good and a wrong password), the account menu switching the default account, and the
// texts (do-not-disturb, forwarding, the title's source, the balance, no account).
#include "delegate_test_support.h"
#include "logged_user_test_support.h"

// By its path from here, so that the scan that labels the peer tests follows it to kamailio.
#include "../../siplib/tests/baresip_peer_support.h"
#include "../../siplib/tests/sip_peer_support.h"

#include "Gui/MainApplicationScreenWidgets/LoggedUserInfoStatus.h"
#include "Gui/MainApplicationScreenWidgets/LoggedUserInfoWidget.h"

#include "Qt/krel_qt_str_utils.h"
#include "gui.softphone/shared/PreferenceKeys/SoftphoneGuiSharedKeys.h"
#include "shared/Balance/BalanceRecord.h"
#include "shared/Interface/Registration.h"
#include "shared/Interface/Rurezizer.h"
#include "shared/OfficeHours/DndService.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/PreferenceKeys/PreferenceKeysService.h"

#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using LoggedUserInfo::AccountStatusInfo;
using LoggedUserInfo::ForwardingType;
using logged_user_test::DesktopSdk;
using logged_user_test::Registrations;
using logged_user_test::sipAccount;
using logged_user_test::waitFor;
namespace State = LoggedUserInfo::RegistrationState;

using GuiKeysService = Rurezizer::PreferenceKeys::PreferenceKeysService<Rurezizer::PreferenceKeys::SoftphoneGuiSharedKeys>;
using SharedKeysService = Rurezizer::PreferenceKeys::PreferenceKeysService<Rurezizer::PreferenceKeys::LibtessaraSharedKeys>;

QString t(const char* key) {
    return krel::qt::to_qstring(krel::qt::translate(krel::array_const_ref<char>(key)));
}

QString color(const char* name) {
    return LoggedUserInfo::themeColor(name);
}

TEST(LoggedUserInfoRules, TheTooltipSumsUpStateDndForwardingAndAutoAnswer) {
    struct Case {
        const char* name;
        std::int32_t state;
        bool dnd;
        bool autoAnswer;
        std::vector<ForwardingType> forwarding;
        std::vector<const char*> lines; // after the first
        const char* stateKey;
    };
    const Case cases[] = {
        {"registered, nothing on", State::Registered, false, false, {}, {}, "tarvento_registration_state_registered"},
        {"two forwardings in order, then auto-answer", State::Registering, false, true,
         {ForwardingType::Busy, ForwardingType::NoAnswer},
         {"tarvento_forwarding_busy", "tarvento_forwarding_no_answer", "auto_answer_active"},
         "tarvento_registration_state_registering"},
        {"do-not-disturb alone hides the rest", State::Unauthorized, true, true, {ForwardingType::Always}, {"dnd_active"},
         "tarvento_registration_state_unauthorized"},
        {"an unknown state and forwarding kind", 9, false, false, {static_cast<ForwardingType>(7)}, {"invalid"},
         "!!Invalid!!"},
        {"none", State::None, false, false, {ForwardingType::Disabled}, {"tarvento_forwarding_disabled"},
         "tarvento_registration_state_none"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AccountStatusInfo info;
        info.bubbleText = krel::stable_array<char>("Alice Liddell");
        info.registrationState = c.state;
        info.dndActive = c.dnd;
        info.autoAnswerActive = c.autoAnswer;
        for (ForwardingType f : c.forwarding)
            info.forwardingTypes.push_back(f);
        QString expected = t("account") + " Alice Liddell " + t(c.stateKey);
        for (const char* line : c.lines)
            expected += "\n" + t(line);
        EXPECT_EQ(LoggedUserInfo::statusTooltip(info).toStdString(), expected.toStdString());
    }
}

TEST(LoggedUserInfoRules, TheIndicatorColourFollowsTheRegistrationState) {
    struct Case {
        std::int32_t state;
        const char* colour;
        const char* forwardingColour;
    };
    const Case cases[] = {
        {State::None, "desktopth_color_registration_error", "desktopth_color_registration_error"},
        {State::Discovering, "desktopth_color_registration_registering", "desktopth_color_registration_registering"},
        {State::NotRegistered, "desktopth_color_registration_error", "desktopth_color_registration_error"},
        {State::PushHandshake, "desktopth_color_registration_registering", "desktopth_color_registration_registering"},
        {State::Registering, "desktopth_color_registration_registering", "desktopth_color_registration_registering"},
        {State::Registered, "desktopth_color_registration_registered", "desktopth_color_registration_forwarding"},
        {State::Unregistering, "desktopth_color_registration_unregistering",
         "desktopth_color_registration_unregistering"},
        {State::Unauthorized, "desktopth_color_registration_error", "desktopth_color_registration_error"},
        {State::Error, "desktopth_color_registration_error", "desktopth_color_registration_error"},
        {-1, "desktopth_color_registration_error", "desktopth_color_registration_error"},
        {42, "desktopth_color_registration_error", "desktopth_color_registration_error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        EXPECT_STREQ(LoggedUserInfo::registrationColorName(c.state, false), c.colour);
        EXPECT_STREQ(LoggedUserInfo::registrationColorName(c.state, true), c.forwardingColour);
    }
    // Every colour the indicator takes is one the built-in theme has: none is drawn transparent.
    for (const char* name : {"desktopth_color_registration_error", "desktopth_color_registration_registering",
                             "desktopth_color_registration_forwarding", "desktopth_color_registration_registered",
                             "desktopth_color_registration_unregistering", "desktopth_color_bg_side_panel"})
        EXPECT_NE(color(name), "#00000000") << name;
    EXPECT_EQ(color("no_such_colour"), "#00000000");
}

TEST(LoggedUserInfoRules, Initials) {
    const std::pair<const char*, const char*> cases[] = {
        {"alice", "AL"},
        {"Alice Liddell", "AL"},
        {"mary ann smith", "MA"},
        {"  bob   ", "BO"},
        {"x", "X"},
        {"-- ", "--"},
        {"--", "--"},
        {"", "--"},
        {"#1 +2", "12"},
        {"é ümit", "ÉÜ"},
        {"200 ", "20"},
        {"-j. .k", "JK"},
    };
    for (const auto& [name, initials] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(LoggedUserInfo::initials(QString::fromUtf8(name)).toStdString(), initials);
    }
}

// A text that names no source would have made the status computation raise; it is read as the user
// name and said so in the log.
TEST(LoggedUserInfoRules, AnUnknownBubbleTextSourceIsReadAsTheUserName) {
    using Source = LoggedUserInfo::AccountBubbleText;
    const std::pair<const char*, Source> cases[] = {
        {"Username", Source::username()},   {"cloudid", Source::cloudId()}, {"TRANSLATIONKEY", Source::translationKey()},
        {"Nickname", Source::username()},   {"", Source::username()},       {"Username ", Source::username()},
    };
    delegate_test::LogLines log;
    for (const auto& [text, source] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(LoggedUserInfo::bubbleTextSourceFrom(krel::array_const_ref<char>(text)), source);
    }
    std::size_t warnings = 0;
    for (const std::string& line : log.lines())
        warnings += line.rfind("Warning Unknown accountBubbleTextSource", 0) == 0 ? 1 : 0;
    EXPECT_EQ(warnings, 3u);
}

// The panel's parts as a test reads them.
struct Look {
    explicit Look(LoggedUserInfoWidget& panel)
        : panel(panel), title(panel.findChild<QLabel*>("loggedInTitleLabel")),
          balance(panel.findChild<QLabel*>("loggedInUserBalanceLabel")),
          status(panel.findChild<QLabel*>("loggedInUserStatus")),
          initials(panel.findChild<QLabel*>("loggedInUserInitialsLabel")), menu(panel.findChild<QMenu*>()) {}

    std::string titleText() const { return title->toolTip().toStdString(); }
    std::string initialsText() const { return initials->text().toStdString(); }
    std::string statusStyle() const { return status->styleSheet().toStdString(); }
    static std::string styleOf(const char* colour) {
        return "QLabel { background-color :" + color(colour).toStdString() + ";}";
    }
    bool hasIcon() const { return !status->pixmap().isNull(); }
    std::string tooltip() const { return panel.toolTip().toStdString(); }
    std::vector<std::string> menuTexts() const {
        std::vector<std::string> texts;
        for (const QAction* a : menu->actions())
            texts.push_back(a->text().toStdString());
        return texts;
    }
    QAction* menuAction(int index) const { return menu->actions().value(index); }
    // A left click released over the avatar area; whether the panel took it.
    bool clickAvatar() {
        QMouseEvent release(QEvent::MouseButtonRelease, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton, Qt::NoButton,
                            Qt::NoModifier);
        return panel.eventFilter(initials, &release);
    }

    LoggedUserInfoWidget& panel;
    QLabel* title;
    QLabel* balance;
    QLabel* status;
    QLabel* initials;
    QMenu* menu;
};

Rurezizer::Instance& sdk() {
    return *Rurezizer::instance();
}

std::string defaultAccount() {
    const auto id = sdk().registration->getDefaultAccountId();
    return id ? logged_user_test::str(id->view()) : std::string();
}

// The status colour follows the default account's registration at kamailio; the menu lists both
// accounts with the default marked, and choosing the other makes it the default, whose wrong password
// gives the error colour once kamailio has refused it.
TEST(LoggedUserInfoPanel, TheStatusColourFollowsTheDefaultAccountsRegistrationAndTheMenuSwitchesIt) {
    if (!Sip::test::have_program("kamailio"))
        GTEST_SKIP() << "kamailio is not installed (scripts/install-deps.sh)";
    sdk_test::inFreshProcess([] {
        Sip::test::kamailio_proxy proxy;
        ASSERT_TRUE(proxy.running());
        DesktopSdk running("<provisioning><accounts>" + sipAccount("acc1", "alice", "secret", proxy.port()) +
                           sipAccount("acc2", "bob", "wrong", proxy.port()) + "</accounts></provisioning>");
        ASSERT_TRUE(running.started());
        Registrations registrations;
        LoggedUserInfoWidget panel;
        // As the main window does after every registration change of any account.
        registrations.onChange = [&panel](std::int32_t state) { panel.refreshAccountStatus(state); };
        panel.refresh();
        Look look(panel);
        ASSERT_EQ(defaultAccount(), "acc1");
        EXPECT_EQ(look.titleText(), "alice");
        EXPECT_EQ(look.initialsText(), "AL");

        ASSERT_TRUE(waitFor([&] { return registrations.of("acc1") == State::Registered; }))
            << registrations.of("acc1");
        EXPECT_EQ(look.statusStyle(), Look::styleOf("desktopth_color_registration_registered"));
        EXPECT_EQ(look.tooltip(), (t("account") + " alice " + t("tarvento_registration_state_registered")).toStdString());
        EXPECT_FALSE(look.hasIcon());

        ASSERT_TRUE(waitFor([&] { return look.menu->actions().size() == 2; }));
        const std::vector<std::string> marked = {
            krel::qt::to_qstring(krel::qt::translate("account_default", {QStringLiteral("alice")})).toStdString(), "bob"};
        EXPECT_EQ(look.menuTexts(), marked);
        EXPECT_TRUE(look.menuAction(0)->property("isDefaultAccount").toBool());
        EXPECT_EQ(look.menuAction(1)->data().value<krel::string>().view(), krel::string_ref("acc2"));
        EXPECT_EQ(look.menuAction(1)->toolTip(), t("set_as_default_account"));
        EXPECT_EQ(look.title->cursor().shape(), Qt::ArrowCursor);
        EXPECT_EQ(look.initials->cursor().shape(), Qt::PointingHandCursor);

        // The click opens the menu above the panel; releasing over the default entry keeps it open and
        // triggering it changes nothing.
        EXPECT_TRUE(look.clickAvatar());
        ASSERT_TRUE(waitFor([&] { return look.menu->isVisible(); }));
        const QRect first = look.menu->actionGeometry(look.menuAction(0));
        QMouseEvent onDefault(QEvent::MouseButtonRelease, QPointF(first.center()), QPointF(look.menu->mapToGlobal(first.center())),
                              Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
        EXPECT_TRUE(panel.eventFilter(look.menu, &onDefault));
        look.menuAction(0)->trigger();
        EXPECT_EQ(defaultAccount(), "acc1");
        look.menu->hide();

        look.menuAction(1)->trigger();
        EXPECT_EQ(defaultAccount(), "acc2");
        ASSERT_TRUE(waitFor([&] { return look.titleText() == "bob"; })) << look.titleText();
        EXPECT_EQ(look.initialsText(), "BO");
        ASSERT_TRUE(waitFor([&] { return look.menuAction(1) && look.menuAction(1)->property("isDefaultAccount").toBool(); }));
        EXPECT_EQ(look.menuTexts()[0], "alice");

        ASSERT_TRUE(waitFor([&] {
            const std::int32_t s = registrations.of("acc2");
            return s == State::Unauthorized || s == State::Error || s == State::NotRegistered;
        })) << registrations.of("acc2");
        EXPECT_EQ(look.statusStyle(), Look::styleOf("desktopth_color_registration_error"));
        // The argument is not what decides: the default account's own state is read.
        panel.refreshAccountStatus(State::Registered);
        EXPECT_EQ(look.statusStyle(), Look::styleOf("desktopth_color_registration_error"));
    });
}

// The texts over accounts that do not register (the registrar's port is closed): do-not-disturb,
// forwarding, where the title comes from (a stored text naming no source included), the balance,
// a single permitted account and no account at all.
TEST(LoggedUserInfoPanel, TheTextsFollowDndForwardingTheTitleSourceAndTheBalance) {
    sdk_test::inFreshProcess([] {
        const std::uint16_t closed = Sip::test::free_udp_port();
        DesktopSdk running("<provisioning><accounts>" +
                           sipAccount("acc1", "carol", "secret", closed, "<title>Carol Danvers</title>") +
                           "</accounts></provisioning>");
        ASSERT_TRUE(running.started());
        LoggedUserInfoWidget panel;
        panel.refresh();
        Look look(panel);
        ASSERT_TRUE(waitFor([&] { return look.titleText() == "Carol Danvers"; })) << look.titleText();
        EXPECT_EQ(look.initialsText(), "CD");
        EXPECT_FALSE(look.hasIcon());

        // Do-not-disturb of the account: the no-entry icon on the side panel's colour, the tooltip's
        // last line.
        const auto dnd = Rurezizer::SdkServiceHolder::get<Rurezizer::Dnd::Service>().lock();
        ASSERT_TRUE(dnd);
        dnd->setImmediateDnd(Rurezizer::Account::DefaultAccountMarker{}, true);
        ASSERT_TRUE(waitFor([&] { return look.hasIcon(); }));
        EXPECT_EQ(look.statusStyle(), Look::styleOf("desktopth_color_bg_side_panel"));
        EXPECT_TRUE(QString::fromStdString(look.tooltip()).endsWith("\n" + t("dnd_active")));
        dnd->setImmediateDnd(Rurezizer::Account::DefaultAccountMarker{}, false);
        ASSERT_TRUE(waitFor([&] { return !look.hasIcon(); }));

        // Forwarding of every call adds its line.
        auto& shared = Rurezizer::SdkServiceHolder::get<SharedKeysService>().lock()->keys();
        shared.forwardingNumber.setValue(krel::string(krel::string_ref("+15550100")));
        shared.forwardingEnabled.setValue(true);
        ASSERT_TRUE(waitFor([&] {
            return QString::fromStdString(look.tooltip()).endsWith("\n" + t("tarvento_forwarding_always"));
        })) << look.tooltip();
        shared.forwardingEnabled.setValue(false);

        // The title's source: the translated text, then a stored text that names no source, which is
        // shown as the title again (with a warning) instead of stopping the status.
        auto& gui = Rurezizer::SdkServiceHolder::get<GuiKeysService>().lock()->keys();
        gui.accountBubbleTextSource.setValue(LoggedUserInfo::AccountBubbleText::translationKey());
        ASSERT_TRUE(waitFor([&] { return look.titleText() == t("account_bubble_text").toStdString(); }))
            << look.titleText();
        delegate_test::LogLines log;
        auto& ring = gui.accountBubbleTextSource.ring();
        ring.keyStorage().writeValue(krel::string_ref("accountBubbleTextSource"), krel::string_ref("Nickname"));
        ring.notifyKeyChanged(gui.accountBubbleTextSource);
        ASSERT_TRUE(waitFor([&] { return look.titleText() == "Carol Danvers"; })) << look.titleText();
        EXPECT_TRUE(log.has("Warning Unknown accountBubbleTextSource"));
        panel.refreshAccountStatus(0);
        EXPECT_EQ(look.titleText(), "Carol Danvers");
        // The status still follows its inputs after the bad text.
        dnd->setImmediateDnd(Rurezizer::Account::DefaultAccountMarker{}, true);
        EXPECT_TRUE(waitFor([&] { return look.hasIcon(); }));
        dnd->setImmediateDnd(Rurezizer::Account::DefaultAccountMarker{}, false);

        // The balance of any account, while "showBalance" allows.
        Balance::Record balance;
        balance.valid = true;
        balance.balanceString = krel::string(krel::string_ref("$12.50"));
        panel.onBalance(krel::string(krel::string_ref("other")), balance);
        EXPECT_FALSE(look.balance->isHidden());
        EXPECT_EQ(look.balance->text(), "$12.50");
        EXPECT_EQ(look.title->maximumHeight(), 16);
        balance.valid = false;
        panel.onBalance(krel::string(krel::string_ref("acc1")), balance);
        EXPECT_TRUE(look.balance->isHidden());
        EXPECT_EQ(look.title->maximumHeight(), 32);
        gui.showBalance.overrideDefault(krel::string_ref("0"));
        balance.valid = true;
        panel.onBalance(krel::string(krel::string_ref("acc1")), balance);
        EXPECT_TRUE(look.balance->isHidden());

        // One account permitted: no menu, the arrow cursor, and the click is not taken.
        ASSERT_TRUE(waitFor([&] { return look.menu->actions().size() == 1; }));
        EXPECT_TRUE(look.clickAvatar());
        shared.maxAccounts.overrideDefault(krel::string_ref("1"));
        ASSERT_TRUE(waitFor([&] { return look.menu->actions().isEmpty(); }));
        EXPECT_EQ(look.initials->cursor().shape(), Qt::ArrowCursor);
        EXPECT_FALSE(look.clickAvatar());

        // No account: "--", the no-account title and tooltip, no status colour, no balance.
        panel.onBalance(krel::string(krel::string_ref("acc1")), balance);
        sdk().registration->deleteAccount(krel::string_ref("acc1"));
        ASSERT_TRUE(waitFor([&] { return look.titleText() == t("no_accounts").toStdString(); })) << look.titleText();
        EXPECT_EQ(look.initialsText(), "--");
        EXPECT_EQ(look.statusStyle(), "");
        EXPECT_FALSE(look.hasIcon());
        EXPECT_TRUE(look.balance->isHidden());
        EXPECT_EQ(look.tooltip(), t("registration_state_no_account").toStdString());
        panel.refresh();
        EXPECT_EQ(look.titleText(), t("no_accounts").toStdString());
    });
}

} // namespace
