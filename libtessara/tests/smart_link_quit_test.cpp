// Quit links: the accepted forms of app:?action=quit and the older command links, and what the
// smart-link service does with them (the first handler that handles a quit action ends the walk).
#include "shared/SmartLink/Impl/SmartLinkServiceImpl.h"
#include "shared/Reset/ResetService.h"
#include "shared/SmartLink/QuitLink.h"

#include "fuzz_seed_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Rurezizer::SmartLink::DidHandleAction;
using Rurezizer::SmartLink::parseQuitLink;
using Rurezizer::SmartLink::QuitAction;

TEST(SmartLinkQuitTest, QuitLinksAndTheirModes) {
    struct Case {
        const char* link;
        const char* mode; // null: no quit action
    };
    // A missing or empty mode means soft, but an unknown one, or one in another letter case,
    // rejects the link. The first action decides: quit before navigate quits, navigate before quit
    // does not. Names and values are decoded before they are compared, so "%61ction=qu%69t" reads
    // as action=quit. The older commands ignore letter case ("SoftQuit") though the scheme does
    // not, and the first path segment alone counts: "restart/more" is restart. A malformed query
    // rejects a command link too.
    const Case cases[] = {
        {"app:?action=quit", "soft"},
        {"app:/?action=quit", "soft"},
        {"app://?action=quit", "soft"},
        {"app:///?action=quit", "soft"},
        {"app:////?action=quit", nullptr},
        {"app:?action=quit&mode=restart", "restart"},
        {"app:?action=quit&mode=force", "force"},
        {"app:?action=quit&mode", "soft"},
        {"app:?action=quit&mode=", "soft"},
        {"app:?action=quit&mode=Restart", nullptr},
        {"app:?action=quit&mode=later", nullptr},
        {"app:?action=Quit", nullptr},
        {"APP:?action=quit", nullptr},
        {"app:?action=quit&action=navigate", "soft"},
        {"app:?action=navigate&action=quit", nullptr},
        {"app:?%61ction=qu%69t&mode=force", "force"},
        {"app:?action=quit&&mode=soft", nullptr},
        {"app:?&action=quit", nullptr},
        {"app:?=x&action=quit", nullptr},
        {"app:quit?action=quit", nullptr},
        {"app://host?action=quit", nullptr},
        {"app:?action=quit#top", nullptr},
        {"app:softquit", "soft"},
        {"app:SoftQuit", "soft"},
        {"app:///forcequit", "force"},
        {"app:restart", "restart"},
        {"app:restart/more", "restart"},
        {"app:softquit?a=1&&b=2", nullptr},
        {"APP:softquit", nullptr},
        {"tel:softquit", nullptr},
        {"app:unknowncommand", nullptr},
        {"app:", nullptr},
        {"", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.link);
        // The leading "-" marks a link; the mode lists below go to the same target with an "r", so
        // one set of seeds carries both kinds of input.
        record_fuzz_seed("quit_link_fuzz", std::string("-") + c.link);
        const krel::optional<QuitAction> action = parseQuitLink(c.link);
        // Stops before a mode could be compared with a null pointer.
        ASSERT_EQ(action.has_value(), c.mode != nullptr);
        if (action) {
            EXPECT_EQ(std::string(action->mode.to_string().data(), action->mode.to_string().size()), c.mode);
        }
    }
}

// "resetModes": commas between the modes, white space around each, any letter case; the empty text
// is the empty list, and a part that names no mode (an empty one included) fails the whole list.
TEST(ResetModesTest, ListsReadOrFailWhole) {
    struct Case {
        const char* text;
        std::vector<std::string> modes;
        bool fails;
    };
    // Order and repeats are kept: the third row gives logout, reset, logout. Commas are the
    // separators and blanks are not, so "reset logout" is one part that names no mode. A text of
    // blanks counts as empty, yet the empty part after "reset," fails.
    const Case cases[] = {
        {"reset", {"reset"}, false},
        {"LOGOUT, reset", {"logout", "reset"}, false},
        {" logout ,\tReset , logout", {"logout", "reset", "logout"}, false},
        {"", {}, false},
        {"   ", {}, false},
        {"bogus", {}, true},
        {"reset,", {}, true},
        {",reset", {}, true},
        {"reset logout", {}, true},
    };
    for (const Case& c : cases) {
        // The quotes make the blank and the empty texts visible in a failure message.
        SCOPED_TRACE(std::string("\"") + c.text + "\"");
        record_fuzz_seed("quit_link_fuzz", std::string("r") + c.text);
        if (c.fails) {
            EXPECT_THROW(Rurezizer::Reset::parseResetModes(c.text), krel::string_enum::invalid_string_enum_value_exception);
            continue;
        }
        std::vector<std::string> read;
        for (const auto& mode : Rurezizer::Reset::parseResetModes(c.text))
            read.emplace_back(mode.to_string().data(), mode.to_string().size());
        EXPECT_EQ(read, c.modes);
    }
}

TEST(SmartLinkQuitTest, TheServiceDispatchesQuitActionsToTheFirstHandlerThatTakesThem) {
    Rurezizer::SmartLink::SmartLinkServiceImpl service;
    std::vector<std::string> calls;
    krel::handle2 first = service.observeQuitAction([&calls](const QuitAction&) {
        calls.push_back("first");
        return DidHandleAction::NotHandled;
    });
    krel::handle2 second = service.observeQuitAction([&calls](const QuitAction& a) {
        calls.push_back(std::string("second ") + std::string(a.mode.to_string().data(), a.mode.to_string().size()));
        return DidHandleAction::Handled;
    });
    krel::handle2 third = service.observeQuitAction([&calls](const QuitAction&) {
        calls.push_back("third");
        return DidHandleAction::Handled;
    });
    EXPECT_TRUE(service.process("app:?action=quit&mode=restart"));
    // first declined and was passed over, second took the action, and third, registered last, was
    // not asked.
    EXPECT_EQ(calls, (std::vector<std::string>{"first", "second restart"}));

    calls.clear();
    // A navigate link is no quit action, so the handlers are not asked at all, though second would
    // have taken whatever it was given.
    EXPECT_FALSE(service.process("app:?action=navigate&tab=x"));
    EXPECT_TRUE(calls.empty());

    // third has to go as well: it would handle the quit, and process would return true.
    second.reset();
    third.reset();
    EXPECT_FALSE(service.process("app:softquit")) << "nobody handled it";
    EXPECT_EQ(calls, std::vector<std::string>{"first"});
}

} // namespace
