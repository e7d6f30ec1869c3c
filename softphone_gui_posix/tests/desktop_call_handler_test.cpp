// The desktop call handler over the shared handler's fakes: its two service codes (the debug viewer
// only while SIP traffic logging is on), the texts that go on to the shared handler or are no code
// at all, ordinary numbers placed as calls, and a call that exists not placed a second time.
#include "call_handler_test_support.h"

#include "Call/DefaultCallHandler_Desktop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

namespace {

using namespace handler_test;
using Rurezizer::DialAction::id;

// One handler over fresh fakes, with what the desktop's entries were asked for as lines.
struct DesktopRig : HandlerFakes {
    explicit DesktopRig(const char* sipTrafficLogging = "") {
        accounts->documents["acc"] = "<account id='acc' type='sip'/>";
        accounts->defaultId = "acc";
        keys->keys().sipTrafficLogging.setStringValue(krel::string_ref(sipTrafficLogging));
        // Room for more than one call, so that only the handler's own rule keeps a second one back.
        keys->keys().maxNumberOfConcurrentCalls.overrideDefault(krel::string_ref("5"));
        auto owned = std::make_unique<FakeEnvironment>(calls, engine);
        environment = owned.get();
        putAccount(environment->accounts, "acc", Registrator::Account(xml("<account id='acc'/>"), keys->keys()));
        DefaultCallHandler_Desktop::Desktop desktop;
        desktop.showDebugViewer = krel::callback<void()>([this] { effects.push_back("showDebugViewer"); });
        desktop.reprovision = krel::callback<void()>([this] { effects.push_back("reprovision"); });
        desktop.callPlaced = krel::callback<void(CallEvent::Pointer)>([this](CallEvent::Pointer event) {
            effects.push_back("callPlaced " + str(Rurezizer::EventHistory::getRemoteUser(*event).transportUri));
        });
        handler = std::make_unique<DefaultCallHandler_Desktop>(&app, handlerServices(), std::move(desktop),
                                                               DefaultCallHandler_Desktop::Codes{}, std::move(owned));
    }
    ~DesktopRig() { handler.reset(); }

    bool createdCall() const {
        return std::any_of(calls.begin(), calls.end(), [](const std::string& line) { return line.starts_with("createCall "); });
    }

    FakeEnvironment* environment = nullptr;
    strings effects;
    std::unique_ptr<DefaultCallHandler_Desktop> handler;
};

TEST(DesktopCallHandler, TheDesktopCodesComeFirstAndEveryOtherTextGoesOnOrIsNoCode) {
    const char* const viewer = "*#50619072516#";
    const struct {
        const char* dialled;
        const char* sipTrafficLogging;
        bool taken;
        strings effects;
        // What the shared handler did: its requests to the application.
        strings shared;
        strings log;
    } cases[] = {
        {viewer, "On", true, {"showDebugViewer"}, {}, {}},
        {viewer, "1", true, {"showDebugViewer"}, {}, {}},
        {viewer, "oN", true, {"showDebugViewer"}, {}, {}},
        // Logging off (or a text the switch does not read as on): the code is nobody's, and the call
        // goes out like any other.
        {viewer, "true", false, {}, {}, {}},
        {viewer, "0", false, {}, {}, {}},
        {viewer, "off", false, {}, {}, {}},
        {viewer, "", false, {}, {}, {}},
        {"*#5061907251#", "On", false, {}, {}, {}},
        {"*#506190725160#", "On", false, {}, {}, {}},
        // Once, and the shared handler (which knows the same code and logs the same line) not asked.
        {"*#952013#", "", true, {"reprovision"}, {}, {"Info Requesting reprovisioning"}},
        {"*#952013#", "On", true, {"reprovision"}, {}, {"Info Requesting reprovisioning"}},
        {"*#9520130#", "", false, {}, {}, {}},
        // A shared code reaches the shared handler whole.
        {"*#58107619#", "On", true, {}, {"clearWebCache"}, {}},
        {"*#15048109#", "", true, {}, {"showDropAccountConfirmationAlert"}, {}},
        // No code at all.
        {"*#", "On", false, {}, {}, {}},
        {"*##", "On", false, {}, {}, {}},
        {"*#952013", "", false, {}, {}, {}},
        {"952013#", "", false, {}, {}, {}},
        {"#50619072516#", "On", false, {}, {}, {}},
        {"5551234", "On", false, {}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.dialled) + " with sipTrafficLogging '" + c.sipTrafficLogging + "'");
        {
            DesktopRig rig(c.sipTrafficLogging);
            CallsLog log;
            EXPECT_EQ(rig.handler->handleSpecialNumber(krel::string(krel::string_ref(c.dialled))), c.taken);
            EXPECT_EQ(rig.effects, c.effects);
            EXPECT_EQ(rig.app.trace, c.shared);
            EXPECT_EQ(log.lines(), c.log);
        }
        // Dialled as a call: a code that was taken places nothing, any other text goes out as a call.
        DesktopRig rig(c.sipTrafficLogging);
        const bool accepted = rig.handler->call(outgoingEvent(c.dialled), krel::string_ref("acc"), id("voiceCall"));
        EXPECT_EQ(rig.createdCall(), !c.taken);
        EXPECT_EQ(accepted, !c.taken);
        const bool told = std::find(rig.effects.begin(), rig.effects.end(), "callPlaced " + std::string(c.dialled)) !=
                          rig.effects.end();
        EXPECT_EQ(told, !c.taken);
    }
}

// The shared handler is given the viewer's code as one of its own, so that what reaches it shows.
TEST(DesktopCallHandler, TheKeyIsReadAtEachDialledCodeAndWhileOffTheSharedHandlerGetsTheWholeText) {
    DesktopRig rig("0");
    Call::SpecialNumbers::Codes shared;
    shared.clearWebCache = "50619072516";
    rig.handler->setSpecialNumberCodes(shared);
    const krel::string viewer(krel::string_ref("*#50619072516#"));
    EXPECT_TRUE(rig.handler->handleSpecialNumber(viewer));
    rig.keys->keys().sipTrafficLogging.setStringValue(krel::string_ref("1"));
    EXPECT_TRUE(rig.handler->handleSpecialNumber(viewer));
    rig.keys->keys().sipTrafficLogging.setStringValue(krel::string_ref("true"));
    EXPECT_TRUE(rig.handler->handleSpecialNumber(viewer));
    EXPECT_EQ(rig.effects, strings{"showDebugViewer"});
    EXPECT_EQ(rig.app.trace, (strings{"clearWebCache", "clearWebCache"}));
}

TEST(DesktopCallHandler, CodesOfTheBuildReplaceTheDefaultsAndAnEmptyOneIsNeverRecognised) {
    DesktopRig rig("1");
    DefaultCallHandler_Desktop::Desktop desktop;
    desktop.showDebugViewer = krel::callback<void()>([&] { rig.effects.push_back("showDebugViewer"); });
    desktop.reprovision = krel::callback<void()>([&] { rig.effects.push_back("reprovision"); });
    auto environment = std::make_unique<FakeEnvironment>(rig.calls, rig.engine);
    DefaultCallHandler_Desktop handler(&rig.app, rig.handlerServices(), std::move(desktop),
                                       DefaultCallHandler_Desktop::Codes{"4242", ""}, std::move(environment));
    EXPECT_TRUE(handler.handleSpecialNumber(krel::string(krel::string_ref("*#4242#"))));
    EXPECT_FALSE(handler.handleSpecialNumber(krel::string(krel::string_ref("*#50619072516#"))));
    // The reprovisioning code is off here; the shared handler's copy of it takes it instead.
    EXPECT_TRUE(handler.handleSpecialNumber(krel::string(krel::string_ref("*#952013#"))));
    EXPECT_EQ(rig.effects, strings{"showDebugViewer"});
}

// A kept placing procedure (behind the permission alert) run twice: the second run finds the call of
// the first and sends no second INVITE, and the program hears of the call both times.
TEST(DesktopCallHandler, ACallThatExistsIsNotPlacedTwice) {
    DesktopRig rig;
    rig.app.withheld = {PermissionKind::Microphone};
    auto event = outgoingEvent("5551234");
    EXPECT_FALSE(rig.handler->call(event, krel::string_ref("acc"), id("voiceCall")));
    ASSERT_TRUE(rig.app.continuation);
    rig.app.withheld.clear();
    EXPECT_TRUE(rig.app.continuation());
    EXPECT_TRUE(rig.app.continuation());
    EXPECT_EQ(std::count_if(rig.calls.begin(), rig.calls.end(),
                            [](const std::string& line) { return line.starts_with("createCall "); }),
              1);
    EXPECT_EQ(rig.repository->calls.size(), 1u);
    EXPECT_EQ(rig.effects, (strings{"callPlaced 5551234", "callPlaced 5551234"}));
}

TEST(DesktopCallHandler, AFailedPlacementIsNotToldAsAPlacedCall) {
    DesktopRig rig;
    rig.environment->makesCalls = false;
    EXPECT_FALSE(rig.handler->call(outgoingEvent("5551234"), krel::string_ref("acc"), id("voiceCall")));
    EXPECT_TRUE(rig.createdCall());
    EXPECT_TRUE(rig.repository->calls.empty());
    EXPECT_TRUE(rig.effects.empty());
}

TEST(DesktopCallHandler, TheSpecialCodeIsTheTextBetweenTheMarks) {
    const struct {
        const char* dialled;
        const char* code; // null: none
    } cases[] = {
        {"*#123#", "123"}, {"*##", ""}, {"*#", nullptr}, {"*#12", nullptr}, {"12#", nullptr},
        {"#*123#", nullptr}, {"*#*#1##", "*#1#"}, {"", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dialled);
        const auto code = DefaultCallHandler_Desktop::specialCode(c.dialled);
        ASSERT_EQ(code.has_value(), c.code != nullptr);
        if (code) {
            EXPECT_EQ(*code, c.code);
        }
    }
}

} // namespace
