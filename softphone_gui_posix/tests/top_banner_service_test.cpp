// The top banner's requests and the registration error banner: which request is shown and what the
// subscribers hear as requests and dismissals of several types come in any order; the failing
// accounts' banner over registration changes, the network and its text provider; a display name
// that looks like markup shown as it stands.
#include "Gui/Common/ElidedLabel/ElidedLabel.h"
#include "Gui/Common/TopBanner.h"
#include "Services/TopBanner/Impl/TopBannerServiceImpl.h"
#include "Services/TopBanner/RegistrationErrorBannerController.h"
#include "app_test_support.h"
#include "screen_helpers_test_support.h"

#include <QApplication>
#include <QTextDocument>

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using Rurezizer::TopBanner::Request;
using Rurezizer::TopBanner::Type;

// Writes a request as its type's number, then a colon and the text when one is set. No request
// gives "-", type 1 with the text "acc" gives "1:acc", and type 2 without a text gives "2". A text
// that is set but empty would still add the colon, so the two cases stay distinguishable.
std::string describe(const krel::optional<Request>& request) {
    if (!request)
        return "-";
    std::string out = std::to_string(static_cast<int>(request->type));
    if (request->text)
        out += ":" + request->text->toStdString();
    return out;
}

// Every notice a subscriber heard, as describe() writes the request it was given.
struct Listener {
    std::vector<std::string> heard;
    // Declared after heard, so it is destroyed first and no notice can reach a list that is
    // already gone. The callback captures this, so a Listener must stay where it was built.
    krel::handle2 handle;

    explicit Listener(Rurezizer::TopBannerService& service)
        : handle(service.subscribe([this](const krel::optional<Request>& current) { heard.push_back(describe(current)); })) {}
};

// Each step, show or dismiss, gives every subscriber exactly one notice with the request then
// current, even when that has not changed. In the second case 11 is shown first, 0 takes over, 1
// arrives beneath it and repeats "0", and dismissing 0 uncovers 1, the lower of the two left.
TEST(TopBannerServiceImpl, ShowsTheLowestTypeAndTellsEveryChangeOnce) {
    struct Step {
        bool show;
        Type type;
        // Null means a request without a text. Dismiss steps ignore it.
        const char* text;
    };
    struct {
        const char* name;
        std::vector<Step> steps;
        // One entry for each step. It must not be empty, because its last entry is also compared
        // with the service's final current request.
        std::vector<std::string> heard;
    } cases[] = {
        {"a failing registration hides a reprovisioning failure until it goes",
         {{true, Type::ReprovisioningFailed, nullptr}, {true, Type::RegistrationFailed, "acc"}, {false, Type::RegistrationFailed, nullptr}},
         {"7", "1:acc", "7"}},
        {"the missing network hides everything, in whichever order they came",
         {{true, Type::SelectCallForwardTarget, nullptr}, {true, Type::NoNetworkConnection, nullptr},
          {true, Type::RegistrationFailed, "acc"}, {false, Type::NoNetworkConnection, nullptr}},
         {"11", "0", "0", "1:acc"}},
        {"a second request of a type replaces the first, text and all",
         {{true, Type::CallPull, "a"}, {true, Type::CallPull, nullptr}}, {"2:a", "2"}},
        {"withdrawing a type that is not stored tells the unchanged request",
         {{true, Type::CannotUpdateTheme, nullptr}, {false, Type::CallPull, nullptr}, {false, Type::CannotUpdateTheme, nullptr},
          {false, Type::CannotUpdateTheme, nullptr}},
         {"8", "8", "-", "-"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rurezizer::TopBannerServiceImpl service;
        EXPECT_FALSE(service.current().has_value());
        Listener first(service);
        Listener second(service);
        EXPECT_TRUE(first.heard.empty()) << "subscribing tells nothing";
        for (const Step& step : c.steps) {
            // A null text has to become an empty optional: a null QString inside a set optional
            // would be described as "2:" instead of "2".
            if (step.show)
                service.show(Request{step.type, step.text ? krel::optional<QString>(QString::fromUtf8(step.text)) : krel::optional<QString>(), {}});
            else
                service.dismiss(step.type);
        }
        EXPECT_EQ(first.heard, c.heard);
        EXPECT_EQ(second.heard, c.heard);
        EXPECT_EQ(describe(service.current()), c.heard.back());
    }
}

// Subscribers are told in the order they subscribed: before, first, released, after. Showing type
// 2 reaches before, then first, whose nested show of type 0 runs a whole round of its own before
// the outer round goes on to after.
TEST(TopBannerServiceImpl, ASubscriberReleasedOrChangingTheRequestsMidNoticeLeavesTheOthersRight) {
    Rurezizer::TopBannerServiceImpl service;
    Listener before(service);
    std::vector<std::string> firstHeard;
    // Declared ahead of the first subscription because that callback captures it by reference. It
    // is filled only further down, so that its subscriber comes later in the order.
    krel::handle2 released;
    // The first subscriber releases the one after it and, once, shows a request of its own.
    krel::handle2 first = service.subscribe([&](const krel::optional<Request>& current) {
        firstHeard.push_back(describe(current));
        // Drops a subscription the service has yet to reach in the round under way. In the nested
        // round the handle is already empty and this does nothing.
        released = nullptr;
        // The nested notice carries type 0, so this condition fails there and the recursion ends
        // after one level.
        if (current && current->type == Type::CallPull)
            service.show(Request{Type::NoNetworkConnection, {}, {}});
    });
    std::vector<std::string> releasedHeard;
    released = service.subscribe([&](const krel::optional<Request>& current) { releasedHeard.push_back(describe(current)); });
    Listener after(service);

    service.show(Request{Type::CallPull, {}, {}});
    EXPECT_TRUE(releasedHeard.empty()) << "released by the subscriber before it";
    EXPECT_EQ(firstHeard, (std::vector<std::string>{"2", "0"}));
    // The nested notice told everyone the network banner; the outer one then must not hand the
    // subscribers after the first the request it had replaced.
    EXPECT_EQ(before.heard, (std::vector<std::string>{"2", "0"}));
    // The first "0" comes from the nested round and the second from the outer one, which hands on
    // the request current by then and not the "2" it began with.
    EXPECT_EQ(after.heard, (std::vector<std::string>{"0", "0"}));
    EXPECT_EQ(describe(service.current()), "0");

    // Must go before the dismissal: that uncovers type 2 again, and this subscriber would answer
    // it by showing the network banner once more.
    first = nullptr;
    service.dismiss(Type::NoNetworkConnection);
    EXPECT_EQ(firstHeard.size(), 2u) << "a released handle is never called again";
    EXPECT_EQ(after.heard.back(), "2");
}

// The registration error banner over a banner service, fake accounts and network, the registration
// states the test sets and a text provider that names the ids and can be made to say more.
class RegistrationBannerTest : public ::testing::Test {
protected:
    using Controller = Rurezizer::RegistrationErrorBannerController;

    // The weak pointers are taken from the members as they are at this call, so a test that
    // replaces the services must do so before calling it. The lambdas read the fixture, which
    // outlives the controllers built in the test bodies.
    Controller::Dependencies dependencies() {
        Controller::Dependencies d;
        d.banners = krel::weak_ptr<Rurezizer::TopBannerService>(banners);
        d.network = krel::weak_ptr<Rurezizer::NetworkStatusService>(network);
        d.accounts = krel::weak_ptr<Rurezizer::Account::AccountService>(accounts);
        // An id without an entry gives an empty optional, which is how a test makes an account's
        // state unknown.
        d.registrationState = [this](krel::string_ref id) -> krel::optional<std::int32_t> {
            const auto found = states.find(std::string(id.data(), static_cast<std::size_t>(id.size())));
            if (found == states.end())
                return {};
            return found->second;
        };
        // Records the ids of every request for a text, joined by commas, and answers at once with,
        // say, "fail a,b". The same stream then carries whatever moreTexts sends, so a text can
        // change without a new request.
        d.textProvider = [this](const krel::array<krel::string>& ids) {
            std::string joined;
            for (const krel::string& id : ids)
                joined += (joined.empty() ? "" : ",") + std::string(id.data(), static_cast<std::size_t>(id.size()));
            asked.push_back(joined);
            return moreTexts.as_belt().start_with(QString::fromStdString("fail " + joined));
        };
        return d;
    }
    // An account's new state, told as the SDK's delegate fan-out tells it.
    void change(Controller& controller, const std::string& id, std::int32_t state) {
        // Stored before the controller is told, so that a lookup during the call already finds the
        // new state.
        states[id] = state;
        controller.dirizivStateChanged(krel::string(krel::string_ref(id.c_str())), static_cast<Registrator::State::Type>(state));
    }

    krel::shared_ptr<Rurezizer::TopBannerServiceImpl> banners = krel::make_shared<Rurezizer::TopBannerServiceImpl>();
    krel::shared_ptr<screen_helpers_test::FakeNetwork> network = krel::make_shared<screen_helpers_test::FakeNetwork>();
    krel::shared_ptr<screen_helpers_test::FakeAccounts> accounts = krel::make_shared<screen_helpers_test::FakeAccounts>();
    std::map<std::string, std::int32_t> states;
    std::vector<std::string> asked;
    krel::belts::producer<QString> moreTexts;
};

// In the cases below only failed puts an account on the list. Registered and unauthorized take it
// off, and registering leaves it as it was.
constexpr std::int32_t registered = 5, unauthorized = 7, failed = 8, registering = 3;

TEST_F(RegistrationBannerTest, TheBannerNamesTheFailingAccountsWhileThereIsANetwork) {
    using Rurezizer::Network::Type;
    struct Step {
        enum Kind { Change, Network, Text, Disable } kind;
        std::string id;
        // A registration state for Change and a network type for Network. The other kinds ignore
        // it.
        std::int32_t value;
        const char* text = nullptr;
    };
    struct {
        const char* name;
        std::vector<Step> steps;
        std::vector<std::string> notices;
        // The id lists the text provider was asked for. They differ from the notices: withdrawing
        // the banner gives "-" without asking, and a new text on the same stream gives a notice
        // without asking.
        std::vector<std::string> asked;
    } cases[] = {
        {"an error without a network shows nothing; the network's return adds every account in error",
         {{Step::Change, "a", failed}, {Step::Change, "c", registered}, {Step::Change, "b", failed},
          {Step::Network, "", static_cast<std::int32_t>(Type::Wifi)}},
         {"1:fail a,b"}, {"a,b"}},
        {"accounts in failing order; a repeat failure and other states change nothing",
         {{Step::Network, "", static_cast<std::int32_t>(Type::Wifi)}, {Step::Change, "b", failed}, {Step::Change, "a", failed},
          {Step::Change, "b", failed}, {Step::Change, "a", registering}},
         {"1:fail b", "1:fail b,a"}, {"b", "b,a"}},
        {"unauthorized ends a failure as a recovery does; the last one withdraws the banner",
         {{Step::Network, "", static_cast<std::int32_t>(Type::Wifi)}, {Step::Change, "a", failed}, {Step::Change, "b", failed},
          {Step::Change, "a", unauthorized}, {Step::Change, "b", registered}},
         {"1:fail a", "1:fail a,b", "1:fail b", "-"}, {"a", "a,b", "b"}},
        {"losing the network withdraws it",
         {{Step::Network, "", static_cast<std::int32_t>(Type::Wifi)}, {Step::Change, "a", failed},
          {Step::Network, "", static_cast<std::int32_t>(Type::None)}},
         {"1:fail a", "-"}, {"a"}},
        {"an account no longer enabled leaves the list; an error of an account not listed is not added",
         {{Step::Network, "", static_cast<std::int32_t>(Type::Wifi)}, {Step::Change, "a", failed}, {Step::Change, "b", failed},
          {Step::Disable, "a", 0}, {Step::Change, "a", failed}, {Step::Change, "z", failed}},
         {"1:fail a", "1:fail a,b", "1:fail b"}, {"a", "a,b", "b"}},
        {"the same text again shows nothing new; a different one replaces the message",
         {{Step::Network, "", static_cast<std::int32_t>(Type::Cellular)}, {Step::Change, "a", failed},
          {Step::Text, "", 0, "fail a"}, {Step::Text, "", 0, "Alice's phone"}},
         {"1:fail a", "1:Alice's phone"}, {"a"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The services are replaced before dependencies() takes its weak pointers and before the
        // listener subscribes, so nothing carries over from the case before.
        banners = krel::make_shared<Rurezizer::TopBannerServiceImpl>();
        network = krel::make_shared<screen_helpers_test::FakeNetwork>();
        accounts = krel::make_shared<screen_helpers_test::FakeAccounts>();
        // All three are enabled, and "z" is left out on purpose. This is also the order in which
        // the network's return lists the failing accounts, while failures that come one by one are
        // listed as they happen.
        for (const char* id : {"a", "b", "c"})
            accounts->add(id);
        states.clear();
        asked.clear();
        Listener listener(*banners);
        {
            // Lives in a block of its own so that its destructor runs while the listener still
            // hears.
            Controller controller(dependencies());
            for (const Step& step : c.steps) {
                if (step.kind == Step::Change)
                    change(controller, step.id, step.value);
                else if (step.kind == Step::Network)
                    network->setType(static_cast<Type>(step.value));
                else if (step.kind == Step::Text)
                    moreTexts.next(QString::fromUtf8(step.text));
                else
                    accounts->setEnabled(step.id, false);
            }
            EXPECT_EQ(listener.heard, c.notices);
            EXPECT_EQ(asked, c.asked);
        }
        // The controller withdraws the banner it shows when it goes, and only then.
        std::vector<std::string> expected = c.notices;
        // A banner still up gets one closing "-". Where the steps already ended in "-", the
        // destructor must add no second one.
        if (!expected.empty() && expected.back() != "-")
            expected.push_back("-");
        EXPECT_EQ(listener.heard, expected);
    }
}

TEST_F(RegistrationBannerTest, AnErrorOfAnAccountWithNoStateStaysFailingWhenTheListComesAgain) {
    network->setType(Rurezizer::Network::Type::Wifi);
    accounts->add("a");
    Listener listener(*banners);
    Controller controller(dependencies());
    change(controller, "a", failed);
    // From here the lookup for "a" gives nothing, so only the controller's own list still knows of
    // the failure.
    states.erase("a");
    // The list made again at a change of the accounts: the account's state is unknown now.
    accounts->add("b");
    // Just "a": it is kept although its state is unknown, and "b", which has no state either, is
    // not added.
    EXPECT_EQ(controller.failingAccounts().size(), 1);
    // The remade list equals the old one, so no second notice follows.
    EXPECT_EQ(listener.heard, (std::vector<std::string>{"1:fail a"}));
}

class TopBannerMarkupTest : public ::testing::Test {
protected:
    void SetUp() override { application.emplace(); }
    void TearDown() override { application.reset(); }
    // Optional, so that the application is made in SetUp and ended in TearDown, after the widgets
    // local to the test body are gone.
    std::optional<app_test::Application> application;
};

// What a tool tip shows of its text: rich text as rendered, plain text as it stands.
QString shownToolTip(const QString& tip) {
    // A tool tip decides by itself whether its text is rich. A raw "<b>x</b>" would render as "x",
    // so comparing the result with the original text shows whether the markup was kept literal.
    if (!Qt::mightBeRichText(tip))
        return tip;
    QTextDocument document;
    document.setHtml(tip);
    return document.toPlainText();
}

TEST_F(TopBannerMarkupTest, ADisplayNameThatLooksLikeMarkupIsShownAsItStands) {
    for (const char* name : {"<b>x</b>", "a <i>b</i> & <img src=x>", "plain"}) {
        SCOPED_TRACE(name);
        TopBanner banner;
        // Narrow from the start, so the label has to shorten the text when it is painted.
        banner.resize(120, 58);
        const QString text = QStringLiteral("Registration failed: ") + QString::fromUtf8(name);
        banner.setRequest(Request{Type::RegistrationFailed, text, {}});
        EXPECT_EQ(banner.messageLabel()->textFormat(), Qt::PlainText);
        EXPECT_EQ(banner.messageLabel()->fullText(), text);
        EXPECT_EQ(shownToolTip(banner.messageLabel()->toolTip()), text);
        // Too narrow for the whole text: the painted label's tool tip is the full text, plain too.
        banner.show();
        // Paints at once without an event loop, but only a visible widget, hence the show() before
        // it. The tool tip is then checked again, as painting may set it anew.
        banner.messageLabel()->repaint();
        EXPECT_EQ(shownToolTip(banner.messageLabel()->toolTip()), text);
    }
}

} // namespace
