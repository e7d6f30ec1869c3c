// What the desktop's peer tests over the real SDK share: alice's SDK with the program's GUI modules
// over the SDK's own, in a process of its own and a home of its own, registered with the tests'
// kamailio on 127.0.0.1; and the SDK's call in a state.
// The SDK's test helpers come before any Qt header (one of them has a member named "slots"): include
// this header first.
#pragma once

#include "../../libtessara/tests/sdk_facade_peer_test_support.h"
#include "call_service_test_support.h"

#include "gui.softphone/shared/Modules/GuiSoftphoneModule.h"
#include "gui/shared/Modules/GuiModule.h"
#include "shared/Modules/HierarchicalModuleRegistry.h"

#include <gtest/gtest.h>

#include <QApplication>

#include <functional>
#include <string>

namespace gui_peer_test {

// The first of the SDK's calls in that state, or none.
inline facade_peer::CallEventPointer callIn(Call::State::Type state) {
    Rurezizer::Instance::Calls& calls = *facade_peer::facade().calls;
    for (const krel::string& group : calls.conferences()->getGroups())
        for (const facade_peer::CallEventPointer& call : calls.conferences()->getGroupCalls(group))
            if (calls.getState(call) == state)
                return call;
    return {};
}

// Runs body in a fresh process under an application named program, once alice (account, as
// facade_peer::aliceAccount writes it) has registered at the proxy; a registration that fails fails
// the test and body does not run.
inline void withAlice(const char* program, const facade_peer::UsersProxy& proxy,
                      const std::string& configuration, const std::string& account,
                      const std::function<void(facade_peer::App&)>& body) {
    storage_test::TempFolder home;
    sdk_test::inFreshProcess([&] {
        int argc = 1;
        std::string name = program;
        char* argv[] = {name.data()};
        QApplication application(argc, argv);
        call_service_test::registerCallService();
        auto& registry = Rurezizer::Modules::HierarchicalModuleRegistry::instance();
        Rurezizer::registerGuiModule(registry);
        Rurezizer::registerGuiSoftphoneModule(registry);
        facade_peer::App app(home.text(), configuration, account);
        ASSERT_TRUE(app.registered) << ::testing::PrintToString(app.heard.registrations);
        body(app);
    });
}

} // namespace gui_peer_test
