// The context's dialing parts: provisioned dial actions merged into the stored ones and kept across
// starts without piling up, their rules counted for the location decision, and the dialer reached
// through the service registry placing calls with the context's call handler.

#include "context_start_test_support.h"

#include "krel_file_contents.h"
#include "shared/Call/CallHandler.h"
#include "shared/DialAction/DialActionStorage.h"
#include "shared/DialerService/DialerService.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using context_test::Sdk;
using context_test::xml;
using Rurezizer::Context;

const char provisioned[] =
    "<config><dialActions>"
    "<dialAction id='work'><displayName>Work</displayName></dialAction>"
    "<dialAction><displayName>Unnamed</displayName><pos>front</pos></dialAction>"
    "<dialAction id='gone' action='remove'/>"
    "</dialActions></config>";

std::vector<std::string> labels(const Rurezizer::DialAction::Storage& storage) {
    std::vector<std::string> out;
    for (std::int32_t i = 0; i < storage.count(); ++i) {
        const krel::xml::tree& root = storage.itemAt(i).root();
        const std::int32_t name = root.find_node_index("displayName");
        out.push_back(name < 0 ? std::string() : sdk_test::text(root.nodes[name].data.view()));
    }
    return out;
}

TEST(ContextDialing, ProvisionedDialActionsAreStoredOnceAcrossStarts) {
    storage_test::TempFolder home;
    std::string firstFile;
    sdk_test::inFreshProcess([&] {
        Sdk sdk(home.text());
        Context& context = sdk.start(xml(provisioned));
        ASSERT_NE(context.dialActionStorage(), nullptr);
        EXPECT_EQ(labels(*context.dialActionStorage()), (std::vector<std::string>{"Unnamed", "Work"}));
    });
    // The same provisioning at the next start updates the two actions instead of adding a third.
    sdk_test::inFreshProcess([&] {
        Sdk sdk(home.text());
        Context& context = sdk.start(xml(provisioned));
        const Rurezizer::DialAction::Storage& storage = *context.dialActionStorage();
        EXPECT_EQ(labels(storage), (std::vector<std::string>{"Unnamed", "Work"}));
        EXPECT_EQ(sdk_test::text(storage.itemAt(1).root().attributes.value_of("priority").view()), "10");

        krel::string text;
        ASSERT_TRUE(krel::file_contents::load(krel::string_ref(Sdk::dataPath() + "/dialActions.xml"), text));
        EXPECT_NE(sdk_test::text(text.view()).find("Unnamed"), std::string::npos);
        EXPECT_EQ(sdk_test::text(text.view()).find("gone"), std::string::npos);
    });
}

TEST(ContextDialing, ADialActionsRulesCountForTheLocationDecision) {
    const struct {
        const char* param;
        bool overrides;
    } cases[] = {{"always", true}, {"none", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.param);
        storage_test::TempFolder home;
        sdk_test::inFreshProcess([&] {
            Sdk sdk(home.text());
            Context& context = sdk.start(xml(std::string("<config><dialActions><dialAction id='located'><rewriting><rule>"
                                                         "<conditions/><actions><action type='overrideLocationPolicy' param='") +
                                             c.param + "'/></actions></rule></rewriting></dialAction></dialActions></config>"));
            EXPECT_EQ(context.rewritingOverridesLocation(), c.overrides);
        });
    }
}

class RecordingCallHandler final : public EmptyCallHandler {
public:
    explicit RecordingCallHandler(std::vector<std::string>& calls) : _calls(calls) {}
    bool placeCall(Rurezizer::EventHistory::CallEvent::Pointer event, CallParameters actions) override {
        const Rurezizer::DialAction::Id* ordinary = actions.find(krel::string_ref(""));
        _calls.push_back(sdk_test::text(Rurezizer::EventHistory::getRemoteUser(*event).transportUri.view()) + " " +
                         sdk_test::text(event->attribute("gui").value.view()) + " " +
                         (ordinary ? sdk_test::text(ordinary->text.view()) : std::string("-")));
        return true;
    }

private:
    std::vector<std::string>& _calls;
};

TEST(ContextDialing, TheRegisteredDialerPlacesCallsThroughTheContextsHandler) {
    storage_test::TempFolder home;
    sdk_test::inFreshProcess([&] {
        Sdk sdk(home.text());
        Context& context = sdk.start(xml("<config/>"));
        const auto dialer = Rurezizer::SdkServiceHolder::get<Rurezizer::DialerService>().lock();
        ASSERT_TRUE(dialer);
        // The context's own handler finds no account to call from: refused.
        EXPECT_FALSE(dialer->call(krel::string_ref("100"), "", "SIP Call IPC message"));

        std::vector<std::string> calls;
        context.setCallHandler(Context::Owned<CallHandler>(new RecordingCallHandler(calls), [](CallHandler* h) { delete h; }));
        EXPECT_TRUE(dialer->call(krel::string_ref("100"), "", "SIP Call IPC message"));
        EXPECT_EQ(calls, (std::vector<std::string>{"100 SIP Call IPC message autoCall"}));
    });
}

} // namespace
