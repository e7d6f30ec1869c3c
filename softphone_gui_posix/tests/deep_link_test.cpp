// The deep-link handler over recording stand-ins (call-link and provisioning-link handlers, the
// navigation service, the SDK's smart links, the question to the user): which link goes where, what is
// refused and logged, nested links and their depth, decoded bytes that must not reach an address, and
// the question asked before an outside link acts on the program. Then the navigation service's routes.
#include "Services/DeepLink/Impl/DeepLinkHandlerServiceImpl.h"
#include "Services/DeepLink/Impl/NavigationServiceImpl.h"
#include "source_log_test_support.h"

#include "krel_incident.h"
#include "krel_incident_dispatch.h"
#include "krel_message_pump.h"

#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using Rurezizer::DeepLink::DeepLinkHandlerService;
using Rurezizer::DeepLink::DeepLinkHandlerServiceImpl;
using Rurezizer::DeepLink::NavigationServiceImpl;
using strings = std::vector<std::string>;

std::string str(krel::array_const_ref<char> text) {
    return std::string(text.data(), static_cast<std::size_t>(text.size()));
}

using WarningLog = desktop_test::SourceLog;

std::string encoded(const std::string& text) {
    krel::string out;
    krel::url::append_encoded(out, krel::string_ref(text.data(), static_cast<std::int32_t>(text.size())));
    return str(out.view());
}

// The link nested `levels` deep in "_cmd" parameters of "app:" links.
std::string nested(std::string link, int levels) {
    for (int i = 0; i < levels; ++i)
        link = "app:?_cmd=" + encoded(link);
    return link;
}

// One handler over recorders, with a call-link and a provisioning-link handler registered.
struct Rig {
    strings effects;
    bool describesAccount = false;
    bool provisioned = true;
    std::int32_t navigation = 0;
    std::vector<std::function<void(bool)>> questions;
    std::unique_ptr<DeepLinkHandlerServiceImpl> service;
    krel::handle2 callLinks, provisioningLinks;

    Rig() {
        DeepLinkHandlerServiceImpl::Environment e;
        e.isCallScheme = [](const QString& scheme) {
            const QStringList call = {QStringLiteral("sip"), QStringLiteral("sips"), QStringLiteral("tel"),
                                      QStringLiteral("nelvariosip"), QStringLiteral("callto")};
            return call.contains(scheme, Qt::CaseInsensitive);
        };
        e.isProvisioningScheme = [](const QString& scheme) { return scheme.compare(QStringLiteral("vukzc"), Qt::CaseInsensitive) == 0; };
        e.describesAccount = [this](const krel::string&) { return describesAccount; };
        e.isProvisioned = [this] { return provisioned; };
        e.processSmartLink = [this](const krel::string& link) {
            effects.push_back("smartLink " + str(link.view()));
            return false;
        };
        e.navigate = [this](const krel::url::const_ref& link) {
            effects.push_back("navigate " + str(link.scheme) + " path=" + str(link.path));
            return navigation;
        };
        e.confirm = [this](const krel::string& link, std::function<void(bool)> answer) {
            effects.push_back("ask " + str(link.view()));
            questions.push_back(std::move(answer));
        };
        service = std::make_unique<DeepLinkHandlerServiceImpl>(std::move(e));
        callLinks = service->registerCallLinkHandler(DeepLinkHandlerService::CallLinkHandler(
            [this](krel::string scheme, krel::string number, Rurezizer::DialAction::Id action) {
                effects.push_back("call " + str(scheme.view()) + " " + str(number.view()) + " [" + str(action.text.view()) + "]");
            }));
        provisioningLinks = service->registerProvisioningLinkHandler(
            DeepLinkHandlerService::ProvisioningLinkHandler([this](krel::string link) { effects.push_back("provision " + str(link.view())); }));
    }
};

const std::string unable = "Error Unable to process deep link Scheme=";
const std::string callFailed = "Warning Failed to process call link, will continue to process as command or app path etc. URL=";

TEST(DeepLink, EachLinkGoesWhereItsSchemeSays) {
    const std::string longNumber(100 * 1024, '7');
    const struct {
        std::string link;
        bool handled;
        strings effects;
        strings log;
        std::int32_t navigation = 0;
        bool describesAccount = false;
    } cases[] = {
        {"tel:+2468", true, {"call tel /+2468 []"}, {}},
        // Call schemes in any case; the command scheme in its own only.
        {"TEL:2468", true, {"call TEL /2468 []"}, {}},
        {"Sip:alice", true, {"call Sip /alice []"}, {}},
        {"APP:settings", false, {}, {unable + "APP"}},
        {"sip:24%2068 9?dialAction=video", true, {"call sip /24689 [video]"}, {}},
        {"callto://200/", true, {"call callto /200 []"}, {}},
        {"sip:bob@127.0.0.1:5070;transport=tcp", true, {"call sip /bob@127.0.0.1:5070;transport=tcp []"}, {}},
        {"tel:", false, {}, {"Warning Number to dial is empty", callFailed + "tel:", unable + "tel"}},
        // A decoded '?' is part of the address: it starts no query and so sets no dial action.
        {"sip:bob%3FdialAction%3Doff@127.0.0.1", true, {"call sip /bob?dialAction=off@127.0.0.1 []"}, {}},
        // Decoding never puts control bytes into an address.
        {"tel:12%0034", false, {}, {"Warning Call link refused: control characters in the address URL=tel:12%0034",
                                    callFailed + "tel:12%0034", unable + "tel"}},
        {"sip:bob%0D%0AVia:%20x@127.0.0.1", false, {},
         {"Warning Call link refused: control characters in the address URL=sip:bob%0D%0AVia:%20x@127.0.0.1",
          callFailed + "sip:bob%0D%0AVia:%20x@127.0.0.1", unable + "sip"}},
        {"tel:1%7F", false, {}, {"Warning Call link refused: control characters in the address URL=tel:1%7F",
                                 callFailed + "tel:1%7F", unable + "tel"}},
        {"tel:" + longNumber, true, {"call tel /" + longNumber + " []"}, {}},
        // Application links: the smart links first, then the routes.
        {"app:///settings", true, {"smartLink app:///settings", "navigate app path=settings"}, {}},
        {"app://settings", false, {"smartLink app://settings", "navigate app path="}, {unable + "app"}, 1},
        {"https://example.org", false, {}, {unable + "https"}},
        {"vukzcommand:x", false, {}, {unable + "vukzcommand"}},
        {"no colon", false, {}, {unable}},
        // Nested links are followed instead of the outer one, whatever its scheme; '+' stays '+'.
        {"vukzcommand:x?_cmd=app%3A%2F%2F%2Fsettings", true, {"smartLink app:///settings", "navigate app path=settings"}, {}},
        {"https://example.org/?a=1&_cmd=tel:+4930123", true, {"call tel /+4930123 []"}, {}},
        {"no colon?_cmd=tel%3A%2B4930123%3FdialAction%3DvoiceCall", true, {"call tel /+4930123 [voiceCall]"}, {}},
        {nested("tel:+4930123", 8), true, {"call tel /+4930123 []"}, {}},
        {nested("tel:+4930123", 9), false, {}, {"Warning Embedded app paths nest too deep Levels=9", unable + "app"}},
        {"vukzc://example.org/abc", false, {}, {unable + "vukzc"}},
        {"VUKZC://example.org/abc", true, {"provision VUKZC://example.org/abc"}, {}, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link.substr(0, 80));
        Rig rig;
        rig.navigation = c.navigation;
        rig.describesAccount = c.describesAccount;
        WarningLog log("DeepLinkHandlerServiceImpl");
        EXPECT_EQ(rig.service->processUrl(krel::string(std::string_view(c.link))), c.handled);
        EXPECT_EQ(rig.effects, c.effects);
        EXPECT_EQ(log.lines(), c.log);
    }
}

TEST(DeepLink, AReleasedHandlerIsNotCalledAndWithoutHandlersACallLinkIsStillHandled) {
    Rig rig;
    strings second;
    krel::handle2 secondHandle = rig.service->registerCallLinkHandler(DeepLinkHandlerService::CallLinkHandler(
        [&](krel::string, krel::string number, Rurezizer::DialAction::Id) { second.push_back(str(number.view())); }));
    EXPECT_TRUE(rig.service->processUrl(krel::string("tel:1")));
    rig.callLinks = krel::handle2();
    EXPECT_TRUE(rig.service->processUrl(krel::string("tel:2")));
    secondHandle = krel::handle2();
    EXPECT_TRUE(rig.service->processUrl(krel::string("tel:3")));
    EXPECT_EQ(rig.effects, strings{"call tel /1 []"});
    EXPECT_EQ(second, (strings{"/1", "/2"}));
}

// A link from outside that would end, restart, reset or re-provision the program waits for the user.
TEST(DeepLink, AnOutsideLinkThatActsOnTheProgramAsksFirst) {
    const struct {
        const char* link;
        bool outside;
        bool asks;
        bool describesAccount = false;
        bool provisioned = true;
    } cases[] = {
        {"app:restart", true, true},
        {"app:Reset", true, true},
        {"app:/forcequit", true, true},
        {"app:softquit", true, true},
        {"app:provisioning-update", true, true},
        {"app:?action=quit&mode=soft", true, true},
        {"app:?action=Reprovision", true, true},
        {"https://example.org/?_cmd=app%3Arestart", true, true},
        {"app:restart", false, false},
        {"app:///settings", true, false},
        {"app:?action=navigate&tab=contacts", true, false},
        {"vukzc://example.org/abc", true, true, true, true},
        {"vukzc://example.org/abc", true, false, true, false},
        {"vukzc://example.org/abc", false, false, true, true},
    };
    for (const auto& c : cases) {
        for (const bool yes : {false, true}) {
            SCOPED_TRACE(std::string(c.link) + (c.outside ? " outside" : " inside") + (yes ? " yes" : " no"));
            Rig rig;
            rig.navigation = 1;
            rig.describesAccount = c.describesAccount;
            rig.provisioned = c.provisioned;
            const krel::string link(krel::string_ref(c.link));
            const bool handled = c.outside ? rig.service->processOutsideUrl(link) : rig.service->processUrl(link);
            if (!c.asks) {
                EXPECT_TRUE(rig.questions.empty());
                EXPECT_TRUE(rig.effects.empty() || rig.effects[0].rfind("ask ", 0) != 0);
                continue;
            }
            // Asked and taken; nothing done before the answer.
            EXPECT_TRUE(handled);
            ASSERT_EQ(rig.questions.size(), 1u);
            ASSERT_EQ(rig.effects.size(), 1u);
            EXPECT_EQ(rig.effects[0].rfind("ask ", 0), 0u);
            rig.questions[0](yes);
            if (!yes) {
                EXPECT_EQ(rig.effects.size(), 1u) << "a cancelled question changes nothing";
            } else {
                ASSERT_GT(rig.effects.size(), 1u);
                EXPECT_TRUE(rig.effects[1].rfind("smartLink ", 0) == 0 || rig.effects[1].rfind("provision ", 0) == 0)
                    << rig.effects[1];
            }
        }
    }
    // An answer that comes after the handler is gone does nothing.
    std::function<void(bool)> late;
    {
        Rig rig;
        EXPECT_TRUE(rig.service->processOutsideUrl(krel::string("app:restart")));
        late = rig.questions.at(0);
    }
    late(true);
}

TEST(DeepLink, LinksAreLoggedWithoutTheirSecrets) {
    for (const char* link : {"vukzc://alice:hunter2@example.org/p?password=hunter2&token=hunter2",
                             "app:?_cmd=vukzc://alice:hunter2@example.org/p"}) {
        SCOPED_TRACE(link);
        Rig rig;
        WarningLog log("DeepLinkHandlerServiceImpl", krel::incident::level::debug);
        (void)rig.service->processOutsideUrl(krel::string(krel::string_ref(link)));
        ASSERT_FALSE(log.lines().empty());
        for (const std::string& line : log.lines())
            EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
    }
}

TEST(DeepLink, TheQueryReaderKeepsPlusAndTakesTheLastOfRepeatedKeys) {
    const struct {
        const char* link;
        const char* key;
        std::optional<std::string> value;
    } cases[] = {
        {"tel:1?dialAction=a&dialAction=b", "dialAction", "b"},
        {"tel:1?x=a+b%20c", "x", "a+b c"},
        {"tel:1?x", "x", ""},
        {"tel:1?x=1#y=2", "y", std::nullopt},
        {"tel:1?%5Fcmd=tel%3A2", "_cmd", "tel:2"},
        {"tel:1", "x", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        const krel::optional<krel::string> value =
            DeepLinkHandlerServiceImpl::queryValue(krel::string_ref(c.link), krel::string_ref(c.key));
        EXPECT_EQ(value ? std::optional<std::string>(str(value->view())) : std::nullopt, c.value);
    }
}

TEST(Navigation, OnlyTheSettingsRouteOfAnAppLinkNavigates) {
    const struct {
        const char* link;
        std::int32_t result;
        bool opens;
        strings log;
    } cases[] = {
        {"app:///settings", 0, true, {}},
        {"app:settings", 0, true, {}},
        {"app:/settings/audio", 0, true, {}},
        {"app://settings", 1, false, {"Warning No route found for path Path="}},
        {"app:settingsx", 1, false, {"Warning No route found for path Path=settingsx"}},
        {"app:contacts", 1, false, {"Warning No route found for path Path=contacts"}},
        {"APP:settings", 2, false, {"Warning Not an app path Path=settings"}},
        {"https://example.org/settings", 2, false, {"Warning Not an app path Path=/settings"}},
    };
    for (const bool withWindow : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.link) + (withWindow ? "" : " without a window"));
            strings opened;
            NavigationServiceImpl::Environment e;
            e.openSettings = [&](const QString& page, std::int32_t option) {
                opened.push_back("[" + page.toStdString() + "] " + std::to_string(option));
                return withWindow;
            };
            NavigationServiceImpl navigation(std::move(e));
            WarningLog log("NavigationServiceImpl");
            EXPECT_EQ(navigation.navigate(krel::url::split(krel::string_ref(c.link))), c.result);
            EXPECT_EQ(opened, c.opens ? strings{"[] 0"} : strings{});
            strings expected = c.log;
            if (c.opens && !withWindow)
                expected.push_back("Warning Cannot navigate to settings, Main application screen does not exist");
            EXPECT_EQ(log.lines(), expected);
        }
    }
}

} // namespace
