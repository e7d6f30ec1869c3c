// Function links: which texts give a function action and with which arguments, and what the
// smart-link service does with them (the registered handlers, until their handles are released).
#include "shared/SmartLink/FunctionLink.h"
#include "shared/SmartLink/Impl/SmartLinkServiceImpl.h"
#include "shared/SmartLink/Impl/SmartLinkServiceImpl_Empty.h"
#include "shared/SmartLink/QuitLink.h"

#include "fuzz_seed_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Rurezizer::SmartLink::DidHandleAction;
using Rurezizer::SmartLink::FunctionAction;
using Rurezizer::SmartLink::parseFunctionLink;

// Pointer and size are passed together, so the copy does not rely on a terminating zero and keeps
// a zero byte inside the value.
std::string text(const krel::stable_array<char>& value) {
    return std::string(value.data(), static_cast<std::size_t>(value.size()));
}

// "id: k=v k=v", in the action's order.
std::string summary(const FunctionAction& action) {
    // The colon is written even when nothing follows, so an action without arguments reads "f:"
    // and one with an empty id reads ":". Both differ from the null that stands for no action.
    std::string out = text(action.id) + ":";
    for (const auto& parameter : action.parameters)
        out += " " + text(parameter.key) + "=" + text(parameter.value);
    return out;
}

TEST(SmartLinkFunctionTest, FunctionLinksAndTheirArgumentsByNameFirstValueKept) {
    struct Case {
        const char* link;
        const char* action; // null: no function action
    };
    // Up to three slashes may follow the scheme; a fourth rejects the link. Arguments come out
    // sorted by name, so z before y in the link reads "y= z=9". "param[y]=" counts with an empty
    // value, "param[b]" without "=" is dropped, and so are "param[]" and "param". Splitting comes
    // before decoding: "%26" becomes a "&" inside the value. An empty part ("&&") or an empty name
    // ("=1") rejects the whole link.
    const Case cases[] = {
        {"app:?action=function&id=f", "f:"},
        {"app:///?action=function&id=f", "f:"},
        {"app:////?action=function&id=f", nullptr},
        {"app:?action=function&id=f&param[a]=1&param[]=2&param=3&param[b]", "f: a=1"},
        {"app:?action=function&id=f&param[a]=1&param[b]=2&param[a]=3", "f: a=1 b=2"},
        {"app:?param[z]=9&action=function&param[y]=&id=f", "f: y= z=9"},
        {"app:?action=function&id=f&param[a[b]]=x&param[c=d", "f: a[b]=x"},
        {"app:?action=function&id=f&param%5Bsp%20ace%5D=%26", "f: sp ace=&"},
        {"app:?action=function&id=first&id=second", "first:"},
        {"app:?action=function&id=", ":"},
        {"app:?action=function&id", nullptr},
        {"app:?action=function", nullptr},
        {"app:?action=Function&id=f", nullptr},
        {"app:?action=quit&action=function&id=f", nullptr},
        {"APP:?action=function&id=f", nullptr},
        {"app:run?action=function&id=f", nullptr},
        {"app://host?action=function&id=f", nullptr},
        {"app:?action=function&id=f#top", nullptr},
        {"app:?action=function&&id=f", nullptr},
        {"app:?action=function&id=f&=1", nullptr},
        {"app:", nullptr},
        {"", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.link);
        record_fuzz_seed("function_link_fuzz", c.link);
        const krel::optional<FunctionAction> action = parseFunctionLink(c.link);
        // This must be an ASSERT: a row whose link unexpectedly gives an action would otherwise
        // compare its summary with a null pointer below.
        ASSERT_EQ(action.has_value(), c.action != nullptr);
        if (action) {
            EXPECT_EQ(summary(*action), c.action);
            EXPECT_FALSE(Rurezizer::SmartLink::parseQuitLink(c.link)) << "one link, one action";
        }
    }
}

TEST(SmartLinkFunctionTest, TheServiceHandsFunctionActionsToItsHandlersUntilReleased) {
    Rurezizer::SmartLink::SmartLinkServiceImpl service;
    std::vector<std::string> calls;
    EXPECT_FALSE(service.process("app:?action=function&id=f")) << "nobody registered";

    // The registration lasts as long as the returned handle, so the handle has to be kept in a
    // variable. calls is declared before the handles and so outlives the lambdas that refer to it.
    krel::handle2 first = service.observeFunctionAction([&calls](const FunctionAction& a) {
        calls.push_back("first " + summary(a));
        return DidHandleAction::NotHandled;
    });
    krel::handle2 second = service.observeFunctionAction([&calls](const FunctionAction& a) {
        calls.push_back("second " + summary(a));
        return DidHandleAction::Handled;
    });
    int quits = 0;
    krel::handle2 quit = service.observeQuitAction([&quits](const auto&) {
        ++quits;
        return DidHandleAction::Handled;
    });
    // b is given twice, and its first value 2 wins over 3. first answers NotHandled, so the walk
    // goes on to second, whose Handled makes process return true.
    EXPECT_TRUE(service.process("app:?action=function&id=dial&param[b]=2&param[a]=1&param[b]=3"));
    EXPECT_EQ(calls, (std::vector<std::string>{"first dial: a=1 b=2", "second dial: a=1 b=2"}));
    EXPECT_EQ(quits, 0);

    calls.clear();
    EXPECT_TRUE(service.process("app:?action=quit"));
    EXPECT_TRUE(calls.empty()) << "a quit action reaches no function handler";
    EXPECT_EQ(quits, 1);

    second.reset();
    EXPECT_FALSE(service.process("app:?action=function&id=g")) << "the one left does not handle it";
    EXPECT_EQ(calls, std::vector<std::string>{"first g:"});

    calls.clear();
    first.reset();
    EXPECT_FALSE(service.process("app:?action=function&id=g"));
    EXPECT_TRUE(calls.empty()) << "a released registration is not called";
}

TEST(SmartLinkFunctionTest, TheStandByServiceKeepsNoFunctionHandler) {
    Rurezizer::SmartLink::SmartLinkServiceImpl_Empty service;
    bool called = false;
    krel::handle2 handle = service.observeFunctionAction([&called](const FunctionAction&) {
        called = true;
        return DidHandleAction::Handled;
    });
    // The handle is empty, so the lambda was not kept. The link itself is well formed (the first
    // table accepts it), which leaves the service as the reason for the false below.
    EXPECT_FALSE(handle);
    EXPECT_FALSE(service.process("app:?action=function&id=f"));
    EXPECT_FALSE(called);
}

} // namespace
