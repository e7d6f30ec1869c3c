// Function links through the SDK's smart-link service into the functions service: the link's
// arguments become the smart-link scope (a name given again keeps its later value), the request is
// "External", the link counts as handled whatever the function does, and the service's end cancels
// what a link started.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "functions_test_support.h"

namespace {

using namespace functions_test;

const std::string document = R"({"version":1,"functions":[
  {"id":"ok","definition":{"@":"setVariable","name":"v","value":"1"}},
  {"id":"shown","exported":true,"definition":{"@":"setVariable","name":"v","value":"1"}},
  {"id":"later","exported":true,"definition":{"@":"delayed","milliseconds":50,"function":"ok"}}
]})";

struct Invocation {
    std::string id;
    std::string scope;
    std::string context;
};

std::vector<Invocation> invocations(const std::vector<LogEntries::Entry>& entries) {
    std::vector<Invocation> out;
    for (const LogEntries::Entry& e : entries)
        if (e.message == "Invoking function")
            out.push_back({e.fields.at("id"), e.fields.at("scope"), e.fields.at("invocationContext")});
    return out;
}

int setVariables(const std::vector<LogEntries::Entry>& entries) {
    int count = 0;
    for (const LogEntries::Entry& e : entries)
        count += e.message == "Function triggered" && e.fields.count("name") && e.fields.at("name") == "SetVariable";
    return count;
}

TEST(FunctionsSmartLinkTest, ALinkRunsItsExportedFunctionInTheScopeOfItsArguments) {
    Services services;
    services.store->publish(document);
    LogEntries log;
    ASSERT_TRUE(services.smartLinks->process("app:?action=function&id=shown&param[a]=1&param[b]=2&param[a]=3"));
    services.pump.run_until_idle();
    const std::vector<LogEntries::Entry> entries = log.take();
    const std::vector<Invocation> invoked = invocations(entries);
    ASSERT_EQ(invoked.size(), 1u);
    EXPECT_EQ(invoked[0].id, "shown");
    EXPECT_NE(invoked[0].scope.find("SmartLinkScope{ .parameters = a=1, b=2 }"), std::string::npos) << invoked[0].scope;
    EXPECT_EQ(invoked[0].context, "External");
    EXPECT_EQ(setVariables(entries), 1);
}

TEST(FunctionsSmartLinkTest, TheLinkIsHandledEvenWhenItsFunctionIsRefused) {
    struct Case {
        const char* link;
        const char* error;
    };
    const Case cases[] = {
        {"app:?action=function&id=ok", "Function is not exported for external invocation."},
        {"app:?action=function&id=nowhere", "Function not found: nowhere"},
    };
    Services services;
    services.store->publish(document);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.link);
        LogEntries log;
        EXPECT_TRUE(services.smartLinks->process(c.link));
        services.pump.run_until_idle();
        const std::vector<LogEntries::Entry> entries = log.take();
        std::vector<std::string> errors;
        for (const LogEntries::Entry& e : entries)
            if (e.level == errorLevel)
                errors.push_back(e.message);
        EXPECT_EQ(errors, std::vector<std::string>{c.error});
        EXPECT_EQ(setVariables(entries), 0);
    }
}

TEST(FunctionsSmartLinkTest, TheServicesEndCancelsWhatALinkStarted) {
    const char* link = "app:?action=function&id=later";
    {
        // While the service lives, the delayed step runs.
        Services services;
        services.store->publish(document);
        LogEntries log;
        ASSERT_TRUE(services.smartLinks->process(link));
        services.pump.run_until([] { return false; }, 300);
        EXPECT_EQ(setVariables(log.take()), 1);
    }
    Services services;
    services.store->publish(document);
    LogEntries log;
    ASSERT_TRUE(services.smartLinks->process(link));
    services.pump.run_until_idle();
    const krel::weak_ptr<Rurezizer::Functions::FunctionsService> weak = services.functions;
    // The pending step holds the scope it runs in, and with it the scopes service.
    const krel::weak_ptr<Rurezizer::Scopes::ScopesService> scopes = services.scopes;
    services.functions.reset();
    services.buttons.reset();
    services.scopes.reset();
    services.locator.reset();
    ASSERT_FALSE(weak.lock()) << "the service lives on";
    EXPECT_FALSE(scopes.lock()) << "the link's invocation outlived the service";
    EXPECT_FALSE(services.smartLinks->process(link)) << "its registration was released";
    services.pump.run_until([] { return false; }, 300);
    EXPECT_EQ(setVariables(log.take()), 0);
}

} // namespace
