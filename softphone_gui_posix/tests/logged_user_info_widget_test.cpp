// The logged-user panel: its rules as tables (tooltip lines, indicator colours, initials, the
// bubble-text source a setting names), then the panel itself over the program's running SDK, each in
// a process of its own: the status colour following the default account's registration at kamailio
// on 127.0.0.1 (a good, a wrong and no password), the account menu switching the default account, and the
// texts (do-not-disturb, forwarding, the title's source, the balance, no account); and the avatar
// image downloaded from nginx on 127.0.0.1 (ETag and 304, hostile paths, refused schemes).
#include "child_process_test_support.h"
#include "command_test_support.h"
#include "delegate_test_support.h"
#include "logged_user_test_support.h"
#include "tcp_port_test_support.h"

// By its path from here, so that the scan that labels the peer tests follows it to kamailio.
#include "../../siplib/tests/baresip_peer_support.h"
#include "../../siplib/tests/sip_peer_support.h"

#include "Gui/MainApplicationScreenWidgets/LoggedUserInfoStatus.h"
#include "Gui/MainApplicationScreenWidgets/LoggedUserInfoWidget.h"

#include "Qt/krel_qt_str_utils.h"
#include "gui.softphone/shared/PreferenceKeys/SoftphoneGuiSharedKeys.h"
#include "shared/Account/AccountService.h"
#include "shared/Account/MergeableFilters.h"
#include "shared/Balance/BalanceRecord.h"
#include "shared/Filesystem/FileStorageService.h"
#include "shared/Interface/Registration.h"
#include "shared/Interface/Rurezizer.h"
#include "shared/Mergeable/MergedTree.h"
#include "shared/OfficeHours/DndService.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/PreferenceKeys/PreferenceKeysService.h"

#include <QAction>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace {

using logged_user_test::DesktopSdk;
using logged_user_test::Registrations;
using logged_user_test::sipAccount;
using logged_user_test::waitFor;
using LoggedUserInfo::AccountStatusInfo;
using LoggedUserInfo::ForwardingType;
namespace State = LoggedUserInfo::RegistrationState;

using GuiKeysService =
    Rurezizer::PreferenceKeys::PreferenceKeysService<Rurezizer::PreferenceKeys::SoftphoneGuiSharedKeys>;
using SharedKeysService =
    Rurezizer::PreferenceKeys::PreferenceKeysService<Rurezizer::PreferenceKeys::LibtessaraSharedKeys>;

// The desktop signs in one account unless provisioning permits more; the menu needs several.
const std::string severalAccounts = "<prefKeys><prop name='maxAccounts' default='3'/></prefKeys>";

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
        {"registered, nothing on",
         State::Registered,
         false,
         false,
         {},
         {},
         "tarvento_registration_state_registered"},
        {"two forwardings in order, then auto-answer",
         State::Registering,
         false,
         true,
         {ForwardingType::Busy, ForwardingType::NoAnswer},
         {"tarvento_forwarding_busy", "tarvento_forwarding_no_answer", "auto_answer_active"},
         "tarvento_registration_state_registering"},
        {"do-not-disturb alone hides the rest",
         State::Unauthorized,
         true,
         true,
         {ForwardingType::Always},
         {"dnd_active"},
         "tarvento_registration_state_unauthorized"},
        {"an unknown state and forwarding kind",
         9,
         false,
         false,
         {static_cast<ForwardingType>(7)},
         {"invalid"},
         "!!Invalid!!"},
        {"none",
         State::None,
         false,
         false,
         {ForwardingType::Disabled},
         {"tarvento_forwarding_disabled"},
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
        {State::Discovering, "desktopth_color_registration_registering",
         "desktopth_color_registration_registering"},
        {State::NotRegistered, "desktopth_color_registration_error", "desktopth_color_registration_error"},
        {State::PushHandshake, "desktopth_color_registration_registering",
         "desktopth_color_registration_registering"},
        {State::Registering, "desktopth_color_registration_registering",
         "desktopth_color_registration_registering"},
        {State::Registered, "desktopth_color_registration_registered",
         "desktopth_color_registration_forwarding"},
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
    for (const char* name :
         {"desktopth_color_registration_error", "desktopth_color_registration_registering",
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
        {"Username", Source::username()},
        {"cloudid", Source::cloudId()},
        {"TRANSLATIONKEY", Source::translationKey()},
        {"Nickname", Source::username()},
        {"", Source::username()},
        {"Username ", Source::username()},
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
        QMouseEvent release(QEvent::MouseButtonRelease, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton,
                            Qt::NoButton, Qt::NoModifier);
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
                           sipAccount("acc2", "bob", "wrong", proxy.port()) +
                           sipAccount("acc3", "carol", "", proxy.port()) + "</accounts>" + severalAccounts +
                           "</provisioning>");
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
        // As it is drawn: the indicator's middle in the registered colour.
        EXPECT_EQ(look.status->grab().toImage().pixelColor(6, 6).name(),
                  QColor(color("desktopth_color_registration_registered")).name());
        EXPECT_EQ(look.tooltip(),
                  (t("account") + " alice " + t("tarvento_registration_state_registered")).toStdString());
        EXPECT_FALSE(look.hasIcon());

        ASSERT_TRUE(waitFor([&] { return look.menu->actions().size() == 3; }));
        const std::vector<std::string> marked = {
            krel::qt::to_qstring(krel::qt::translate("account_default", {QStringLiteral("alice")}))
                .toStdString(),
            "bob", "carol"};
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
        QMouseEvent onDefault(QEvent::MouseButtonRelease, QPointF(first.center()),
                              QPointF(look.menu->mapToGlobal(first.center())), Qt::LeftButton, Qt::NoButton,
                              Qt::NoModifier);
        EXPECT_TRUE(panel.eventFilter(look.menu, &onDefault));
        look.menuAction(0)->trigger();
        EXPECT_EQ(defaultAccount(), "acc1");
        look.menu->hide();

        look.menuAction(1)->trigger();
        EXPECT_EQ(defaultAccount(), "acc2");
        ASSERT_TRUE(waitFor([&] { return look.titleText() == "bob"; })) << look.titleText();
        EXPECT_EQ(look.initialsText(), "BO");
        ASSERT_TRUE(waitFor(
            [&] { return look.menuAction(1) && look.menuAction(1)->property("isDefaultAccount").toBool(); }));
        EXPECT_EQ(look.menuTexts()[0], "alice");

        ASSERT_TRUE(waitFor([&] {
            const std::int32_t s = registrations.of("acc2");
            return s == State::Unauthorized || s == State::Error || s == State::NotRegistered;
        })) << registrations.of("acc2");
        EXPECT_EQ(look.statusStyle(), Look::styleOf("desktopth_color_registration_error"));
        EXPECT_EQ(look.status->grab().toImage().pixelColor(6, 6).name(),
                  QColor(color("desktopth_color_registration_error")).name());
        // The argument is not what decides: the default account's own state is read.
        panel.refreshAccountStatus(State::Registered);
        EXPECT_EQ(look.statusStyle(), Look::styleOf("desktopth_color_registration_error"));

        // Without a password the registration fails too, with the same colour.
        look.menuAction(2)->trigger();
        ASSERT_TRUE(waitFor([&] { return look.titleText() == "carol"; })) << look.titleText();
        ASSERT_TRUE(waitFor([&] {
            const std::int32_t s = registrations.of("acc3");
            return (s == State::Unauthorized || s == State::Error || s == State::NotRegistered) &&
                   look.statusStyle() == Look::styleOf("desktopth_color_registration_error");
        })) << registrations.of("acc3")
            << " " << look.statusStyle();
    });
}

// The texts over accounts that do not register (the registrar's port is closed): do-not-disturb,
// The account's own forwarding and auto-answer come through the call control features: busy
// forwarding of a "dfks" account and the SIP-initiated auto-answer each add their line.
TEST(LoggedUserInfoPanel, TheAccountsForwardingAndAutoAnswerShow) {
    sdk_test::inFreshProcess([] {
        const std::uint16_t closed = Sip::test::free_udp_port();
        DesktopSdk running("<provisioning><accounts>" +
                           sipAccount("acc1", "carol", "secret", closed,
                                      "<title>Carol Danvers</title><dfks>1</dfks>"
                                      "<forwardingBusyEnabled>1</forwardingBusyEnabled>"
                                      "<forwardingBusyNumber>5550100</forwardingBusyNumber>"
                                      "<sipInitiatedAutoAnswerEnabled>1</sipInitiatedAutoAnswerEnabled>") +
                           "</accounts></provisioning>");
        ASSERT_TRUE(running.started());
        LoggedUserInfoWidget panel;
        panel.refresh();
        Look look(panel);
        ASSERT_TRUE(waitFor([&] { return look.titleText() == "Carol Danvers"; })) << look.titleText();
        ASSERT_TRUE(waitFor([&] {
            const QString tooltip = QString::fromStdString(look.tooltip());
            return tooltip.contains("\n" + t("tarvento_forwarding_busy")) &&
                   tooltip.endsWith("\n" + t("auto_answer_active"));
        })) << look.tooltip();
        EXPECT_FALSE(QString::fromStdString(look.tooltip()).contains(t("tarvento_forwarding_always")))
            << look.tooltip();
    });
}

// forwarding, where the title comes from (a stored text naming no source included), the balance,
// a single permitted account and no account at all.
TEST(LoggedUserInfoPanel, TheTextsFollowDndForwardingTheTitleSourceAndTheBalance) {
    sdk_test::inFreshProcess([] {
        const std::uint16_t closed = Sip::test::free_udp_port();
        DesktopSdk running("<provisioning><accounts>" +
                           sipAccount("acc1", "carol", "secret", closed, "<title>Carol Danvers</title>") +
                           "</accounts>" + severalAccounts + "</provisioning>");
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
        // The cloud user name, which an account of this edition does not have: the no-account look.
        gui.accountBubbleTextSource.setValue(LoggedUserInfo::AccountBubbleText::cloudId());
        ASSERT_TRUE(waitFor([&] { return look.titleText() == t("no_accounts").toStdString(); }))
            << look.titleText();
        EXPECT_EQ(look.initialsText(), "--");
        auto& ring = gui.accountBubbleTextSource.ring();
        ring.keyStorage().writeValue(krel::string_ref("accountBubbleTextSource"),
                                     krel::string_ref("Nickname"));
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
        ASSERT_TRUE(waitFor([&] { return look.titleText() == t("no_accounts").toStdString(); }))
            << look.titleText();
        EXPECT_EQ(look.initialsText(), "--");
        EXPECT_EQ(look.statusStyle(), "");
        EXPECT_FALSE(look.hasIcon());
        EXPECT_TRUE(look.balance->isHidden());
        EXPECT_EQ(look.tooltip(), t("registration_state_no_account").toStdString());
        panel.refresh();
        EXPECT_EQ(look.titleText(), t("no_accounts").toStdString());
    });
}

// nginx on 127.0.0.1 serving pictures of known colours, with an access log of "$uri" "$status".
class PictureServer {
public:
    explicit PictureServer(const std::string& folder) : _folder(folder) {
        const std::string www = folder + "/www";
        for (const char* dir : {"/www", "/www/img", "/www/pic.d"})
            std::filesystem::create_directories(folder + dir);
        picture(www + "/img/a.png", Qt::red);
        picture(www + "/img/b.png", Qt::blue);
        picture(www + "/img/c.png", Qt::yellow);
        picture(www + "/img/d.png", Qt::cyan);
        picture(www + "/img/e.png", Qt::magenta);
        picture(www + "/img/photo", Qt::green);
        picture(www + "/pic.d/photo", Qt::darkGreen);
        _port = krel_test::free_tcp_port();
        const std::string f = folder + "/";
        storage_test::writeFile(
            f + "nginx.conf",
            "daemon off;\nmaster_process off;\nerror_log " + f + "error.log;\npid " + f +
                "nginx.pid;\nevents { worker_connections 32; }\nhttp {\n log_format c '\"$uri\" "
                "\"$status\"';\n"
                " access_log " +
                f + "access.log c;\n client_body_temp_path " + f + "body;\n proxy_temp_path " + f +
                "proxy;\n fastcgi_temp_path " + f + "fcgi;\n uwsgi_temp_path " + f +
                "uwsgi;\n scgi_temp_path " + f +
                "scgi;\n default_type application/octet-stream;\n server {\n  listen 127.0.0.1:" +
                std::to_string(_port) + ";\n  root " + www + ";\n }\n}\n");
        _server = std::make_unique<krel_test::child_process>(
            std::vector<std::string>{nginx, "-p", f, "-c", f + "nginx.conf"});
        _listening = krel_test::wait_tcp_listening(_port);
    }

    static constexpr const char* nginx = "/usr/sbin/nginx";
    bool listening() const { return _listening; }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(_port) + path;
    }
    // The requests answered so far, "<path> <status>", in order.
    std::vector<std::string> requests() const {
        std::vector<std::string> lines;
        std::istringstream in(krel_test::read_file(_folder + "/access.log"));
        for (std::string line; std::getline(in, line);) {
            const std::size_t close = line.find('"', 1);
            lines.push_back(line.substr(1, close - 1) + " " +
                            line.substr(close + 3, line.size() - close - 4));
        }
        return lines;
    }

private:
    static void picture(const std::string& path, Qt::GlobalColor colour) {
        QImage image(32, 32, QImage::Format_RGB32);
        image.fill(colour);
        ASSERT_TRUE(image.save(QString::fromStdString(path), "PNG")) << path;
    }

    std::string _folder;
    std::uint16_t _port = 0;
    std::unique_ptr<krel_test::child_process> _server;
    bool _listening = false;
};

// The default account's avatar properties, as the panel stores them.
std::string accountText(const char* name) {
    const auto accounts = Rurezizer::SdkServiceHolder::get<Rurezizer::Account::AccountService>().lock();
    const auto prop = accounts->getTypeErasedProp(krel::string_ref(name), Rurezizer::Account::PropType::Text,
                                                  Rurezizer::Account::DefaultAccountMarker{});
    const auto* text = std::get_if<krel::string>(&prop.value);
    return text ? logged_user_test::str(text->view()) : std::string();
}

void setAvatarUrl(const std::string& url) {
    const auto accounts = Rurezizer::SdkServiceHolder::get<Rurezizer::Account::AccountService>().lock();
    const auto settings = accounts->getAccountSettings(Rurezizer::Account::DefaultAccountMarker{});
    ASSERT_TRUE(settings);
    const auto copy = Rurezizer::Mergeable::mergedTreeFromXml(settings->root());
    Rurezizer::Mergeable::mergeXml(*copy, krel::stable_array<char>("sidePanelAvatarUrl"),
                                   krel::stable_array<char>(krel::string_ref(url)),
                                   Rurezizer::Account::Sources::provisioning(),
                                   Rurezizer::Mergeable::Filter::AllAllowed());
    accounts->updateAccountSettings(*copy);
}

// What the avatar area shows: the colour in the middle of the image, or "initials".
std::string shown(LoggedUserInfoWidget& panel) {
    auto* avatar = panel.findChild<QLabel*>("loggedInUserAvatar");
    auto* initials = panel.findChild<QWidget*>("loggedInUserInitialsContainerWidget");
    if (avatar->isHidden()) {
        EXPECT_FALSE(initials->isHidden());
        return "initials";
    }
    EXPECT_TRUE(initials->isHidden());
    const QImage image = avatar->pixmap().toImage();
    EXPECT_EQ(image.size(), QSize(96, 96));
    return image.pixelColor(48, 48).name().toStdString();
}

// The avatar follows the account's URL: each new URL is downloaded once into the SDK's file storage;
// one asked for again goes with its ETag and nginx's 304 is answered from the download cache; a URL
// that comes while a download runs is fetched after it; a path without a plain extension gives a
// ".jpg" file in the same folder; a scheme other than http and https is not fetched; and a new panel
// over the same account shows the stored file without asking again.
TEST(LoggedUserInfoPanel, TheAvatarIsDownloadedOncePerUrlWithItsETagAndOnlyOverTheWeb) {
    if (!krel_test::have_program(PictureServer::nginx))
        GTEST_SKIP() << "nginx is not installed (scripts/install-deps.sh)";
    sdk_test::inFreshProcess([] {
        const std::uint16_t closed = Sip::test::free_udp_port();
        DesktopSdk running("<provisioning><accounts>" + sipAccount("acc1", "dave", "secret", closed) +
                           "</accounts></provisioning>");
        ASSERT_TRUE(running.started());
        PictureServer server(running.home() + "/nginx");
        ASSERT_TRUE(server.listening());
        const auto files =
            Rurezizer::SdkServiceHolder::get<Rurezizer::Filesystem::FileStorageService>().lock();
        ASSERT_TRUE(files);
        const std::filesystem::path storage(logged_user_test::str(files->directory().to_string().view()));

        auto panel = std::make_unique<LoggedUserInfoWidget>();
        panel->refresh();
        EXPECT_EQ(shown(*panel), "initials");
        const auto downloaded = [](const std::string& url) {
            return waitFor([&] { return accountText("downloadedSidePanelAvatarUrl") == url; });
        };
        const std::string red = QColor(Qt::red).name().toStdString();

        setAvatarUrl(server.url("/img/a.png"));
        ASSERT_TRUE(downloaded(server.url("/img/a.png"))) << accountText("downloadedSidePanelAvatarUrl");
        const std::filesystem::path first(accountText("downloadedSidePanelAvatarPath"));
        EXPECT_EQ(first.extension(), ".png");
        EXPECT_EQ(first.parent_path(), storage);
        EXPECT_TRUE(std::filesystem::is_regular_file(first));
        EXPECT_EQ(first.stem().string().size(), 10u);
        EXPECT_EQ(shown(*panel), red);

        setAvatarUrl(server.url("/img/b.png"));
        ASSERT_TRUE(downloaded(server.url("/img/b.png")));
        EXPECT_EQ(shown(*panel), QColor(Qt::blue).name().toStdString());

        // Back to the first picture: asked for with its ETag, answered 304, shown from the cache's copy.
        setAvatarUrl(server.url("/img/a.png"));
        ASSERT_TRUE(downloaded(server.url("/img/a.png")));
        EXPECT_EQ(shown(*panel), red);
        EXPECT_NE(accountText("downloadedSidePanelAvatarPath"), first.string());
        EXPECT_EQ(server.requests(),
                  (std::vector<std::string>{"/img/a.png 200", "/img/b.png 200", "/img/a.png 304"}));

        // Two URLs one after the other: the second waits for the first and is the one that stays.
        setAvatarUrl(server.url("/img/d.png"));
        setAvatarUrl(server.url("/img/e.png"));
        ASSERT_TRUE(downloaded(server.url("/img/e.png"))) << accountText("downloadedSidePanelAvatarUrl");
        EXPECT_EQ(shown(*panel), QColor(Qt::magenta).name().toStdString());

        // What a path holds after its last dot never becomes part of a file name.
        for (const char* path : {"/pic.d/photo", "/img/photo"}) {
            SCOPED_TRACE(path);
            setAvatarUrl(server.url(path));
            ASSERT_TRUE(downloaded(server.url(path)));
            const std::filesystem::path file(accountText("downloadedSidePanelAvatarPath"));
            EXPECT_EQ(file.extension(), ".jpg");
            EXPECT_EQ(file.parent_path(), storage);
            EXPECT_TRUE(std::filesystem::is_regular_file(file));
        }
        const std::string green = QColor(Qt::green).name().toStdString();
        EXPECT_EQ(shown(*panel), green);

        // Not a web URL: nothing is fetched or stored, and the log says why.
        {
            delegate_test::LogLines log;
            setAvatarUrl("file:///etc/hostname");
            EXPECT_TRUE(log.has("Warning Side panel avatar not downloaded: not an http or https URL"));
            EXPECT_EQ(accountText("downloadedSidePanelAvatarUrl"), server.url("/img/photo"));
            EXPECT_EQ(shown(*panel), green);
        }

        // A new panel over the same URL shows the stored file at once and asks for nothing; the next
        // URL is the next request.
        setAvatarUrl(server.url("/img/photo"));
        panel = std::make_unique<LoggedUserInfoWidget>();
        EXPECT_EQ(shown(*panel), green);
        setAvatarUrl(server.url("/img/c.png"));
        ASSERT_TRUE(downloaded(server.url("/img/c.png")));
        EXPECT_EQ(shown(*panel), QColor(Qt::yellow).name().toStdString());
        const std::vector<std::string> all = server.requests();
        ASSERT_FALSE(all.empty());
        EXPECT_EQ(all.back(), "/img/c.png 200");
        EXPECT_EQ(std::count(all.begin(), all.end(), "/img/photo 200"), 1);
        EXPECT_EQ(all.size(), 8u) << ::testing::PrintToString(all);
    });
}

} // namespace
