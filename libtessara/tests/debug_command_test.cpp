// The debugging commands' dispatcher: handlers by name, weakly held, called in registration order.

#include "shared/Debugging/Impl/DebugCommandServiceImpl.h"

#include "sdk_start_test_support.h"

#include "krel_json_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Rurezizer::Debugging::DebugCommand;
using Rurezizer::Debugging::DebugCommandServiceImpl;

// The view carries its own length, so the copy needs no terminating zero and keeps zeros inside
// the text.
std::string str(krel::array_const_ref<char> s) {
    return std::string(s.data(), static_cast<std::size_t>(s.size()));
}

// Keeps the order in which the service lists its commands, so comparing the result checks that
// order too.
std::vector<std::string> names(DebugCommandServiceImpl& service) {
    std::vector<std::string> out;
    for (const auto& n : service.registeredCommands())
        out.push_back(str(n));
    return out;
}

TEST(DebugCommands, HandlersByNameInRegistrationOrder) {
    DebugCommandServiceImpl service;
    std::vector<std::string> calls;
    // Builds a handler that logs "who:command:arguments", with "-" when the command carries no
    // arguments. It holds calls by reference, so that list has to outlive every delivery.
    auto record = [&calls](const char* who) {
        return Rurezizer::Debugging::DebugCommandHandler([&calls, who](const DebugCommand& c) {
            std::string args = "-";
            if (c.arguments.has_value())
                args = str(krel::json::format(*c.arguments));
            calls.push_back(std::string(who) + ":" + str(c.name) + ":" + args);
        });
    };
    // The returned holder keeps the registration alive, so each one is stored in a variable;
    // dropping the result would end the registration at once.
    auto first = service.registerCommand("dump", record("first"));
    auto second = service.registerCommand("dump", record("second"));
    auto other = service.registerCommand("Dump", record("other")); // letter case makes another command
    auto zeta = service.registerCommand("zeta", record("zeta"));

    krel::json::dict args;
    ASSERT_TRUE(krel::json::parse_dict(args, "{\"depth\": 2}"));
    krel::json::object argument;
    argument.set_kind(krel::json::dict_kind);
    argument.as_dict() = args;
    service.receiveCommand("dump", argument);
    service.receiveCommand("never registered", {});
    service.receiveCommand("DUMP", {});
    // "DUMP" equals neither "dump" nor "Dump", and the unregistered name has no handler, so only
    // the first of the three deliveries leaves entries.
    EXPECT_EQ(calls, (std::vector<std::string>{"first:dump:{\"depth\":2}", "second:dump:{\"depth\":2}"}));

    // A released holder ends its registration; the name stays listed.
    calls.clear();
    first.reset();
    zeta.reset();
    service.receiveCommand("dump", {});
    service.receiveCommand("zeta", {});
    service.receiveCommand("Dump", {});
    EXPECT_EQ(calls, (std::vector<std::string>{"second:dump:-", "other:Dump:-"}));
    // The names come back sorted by character code, where "D" precedes "d", and not in the order
    // dump, Dump, zeta of their registration. Here "zeta" has no handler left.
    EXPECT_EQ(names(service), (std::vector<std::string>{"Dump", "dump", "zeta"}));
}

// A handler may release or add registrations, its own included, while the command is delivered.
TEST(DebugCommands, HandlersChangingTheRegistrationsWhileCalled) {
    DebugCommandServiceImpl service;
    std::vector<std::string> calls;
    // Declared ahead of the registrations because the first handler captures them by reference and
    // changes two of them while it runs.
    krel::shared_ptr<Rurezizer::Debugging::DebugCommandHandler> self, later, added;
    self = service.registerCommand("x", Rurezizer::Debugging::DebugCommandHandler([&](const DebugCommand&) {
                                       calls.push_back("self");
                                       // The closure goes on using its captures after giving up
                                       // its own holder, so the service has to keep a handler
                                       // alive until its call returns.
                                       self.reset();
                                       added = service.registerCommand(
                                           "new name",
                                           Rurezizer::Debugging::DebugCommandHandler(
                                               [&](const DebugCommand&) { calls.push_back("added"); }));
                                   }));
    later = service.registerCommand("x", Rurezizer::Debugging::DebugCommandHandler(
                                             [&](const DebugCommand&) { calls.push_back("later"); }));
    service.receiveCommand("x", {});
    service.receiveCommand("x", {});
    service.receiveCommand("new name", {});
    // The first "x" reaches both handlers, although the first one ends its registration on the
    // way; the second "x" finds only "later". The name added during delivery then works like any
    // other.
    EXPECT_EQ(calls, (std::vector<std::string>{"self", "later", "later", "added"}));
}

TEST(DebugCommands, OneServiceAnswersForBothInterfaces) {
    sdk_test::inFreshProcess([] {
        const sdk_test::PrivateHome home;
        sdk_test::startSdkModule();
        const auto service =
            Rurezizer::SdkServiceHolder::get<Rurezizer::Debugging::DebugCommandService>().lock();
        const auto receiver =
            Rurezizer::SdkServiceHolder::get<Rurezizer::Debugging::DebugCommandReceiver>().lock();
        ASSERT_TRUE(service);
        ASSERT_TRUE(receiver);
        int called = 0;
        // The handler is registered through one interface and the command sent through the other,
        // so a count of 1 shows that both lead to the same registrations.
        const auto holder = service->registerCommand(
            "ping", Rurezizer::Debugging::DebugCommandHandler([&](const DebugCommand&) { ++called; }));
        receiver->receiveCommand("ping", {});
        EXPECT_EQ(called, 1);
    });
}

} // namespace
