// The link query parser: where the base, the query and the fragment part, how parameters decode
// ("+" is a plus sign, "%20" a space, so a dialled "tel:+4930..." keeps its number), which value a
// repeated key keeps, and the odd shapes a hand-written link takes.

#include "gui/shared/Links/LinkQueryParser.h"

#include "fuzz_seed_support.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

using Rurezizer::LinkQuery;
using Rurezizer::LinkQueryParser;

std::string str(krel::array_const_ref<char> text) {
    return std::string(text.data(), static_cast<std::size_t>(text.size()));
}

TEST(LinkQueryParser, SplitsBaseParametersAndFragment) {
    struct Case {
        const char* link;
        const char* base;
        std::map<std::string, std::string> parameters;
        const char* fragment;
    };
    const Case cases[] = {
        {"app://dial", "app://dial", {}, ""},
        {"app://dial#top", "app://dial#top", {}, ""},
        {"", "", {}, ""},
        {"app://x?", "app://x", {{"", ""}}, ""},
        {"app://x?a=1&b=2", "app://x", {{"a", "1"}, {"b", "2"}}, ""},
        {"app://x?b=2&a=1", "app://x", {{"a", "1"}, {"b", "2"}}, ""},
        {"app://x?a=1&a=2&a=3", "app://x", {{"a", "3"}}, ""},
        {"app://x?a=b=c", "app://x", {{"a", "b=c"}}, ""},
        {"app://x?flag&a=1", "app://x", {{"flag", ""}, {"a", "1"}}, ""},
        {"app://x?flag", "app://x", {{"flag", ""}}, ""},
        {"app://x?a=1#frag", "app://x", {{"a", "1"}}, "frag"},
        {"app://x?a#f?g&h#i", "app://x", {{"a", ""}}, "f?g&h#i"},
        {"app://x?#f", "app://x", {}, "f"},
        {"app://x?=v", "app://x", {{"", "v"}}, ""},
        {"app://x?=v#f", "app://x", {}, "f"},
        {"app://x?a=1&", "app://x", {{"a", "1"}, {"", ""}}, ""},
        {"app://x?a=1&&b=2", "app://x", {{"a", "1"}, {"&b", "2"}}, ""},
        {"app://x?=x&a=1", "app://x", {{"a", "1"}}, ""},
        {"app://x?a=1?b", "app://x", {{"a", "1?b"}}, ""},
        {"app://x%20y?a=%41#%41", "app://x%20y", {{"a", "A"}}, "%41"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.link);
        record_fuzz_seed("link_query_fuzz", c.link);
        const LinkQuery q = LinkQueryParser::parse(krel::array_const_ref<char>(c.link));
        EXPECT_TRUE(q.parsed);
        EXPECT_EQ(str(q.base.view()), c.base);
        EXPECT_EQ(str(q.fragment.view()), c.fragment);
        std::map<std::string, std::string> got;
        std::string previous;
        bool first = true;
        for (const auto& entry : q.parameters) {
            const std::string key = str(entry.first.view());
            EXPECT_TRUE(first || previous < key) << "keys in byte order";
            previous = key;
            first = false;
            got[key] = str(entry.second.view());
        }
        EXPECT_EQ(got, c.parameters);
    }
}

TEST(LinkQueryParser, DecodesPercentEscapesButKeepsThePlusSign) {
    struct Case {
        const char* link;
        const char* key;
        const char* value;
    };
    const Case cases[] = {
        {"app://dial?_cmd=tel:+4930123", "_cmd", "tel:+4930123"},
        {"app://dial?_cmd=tel:%2B4930123", "_cmd", "tel:+4930123"},
        {"app://m?text=a%20b", "text", "a b"},
        {"app://m?text=a+b", "text", "a+b"},
        {"app://m?my%20key=1", "my key", "1"},
        {"app://m?k=%zz%4", "k", "%zz%4"},
        {"app://m?k=%e2%82%ac", "k", "\xe2\x82\xac"},
        {"app://content_moderation?number=%2B4930&action=block", "number", "+4930"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.link);
        record_fuzz_seed("link_query_fuzz", c.link);
        const LinkQuery q = LinkQueryParser::parse(krel::array_const_ref<char>(c.link));
        EXPECT_EQ(str(q.parameter(krel::array_const_ref<char>(c.key)).view()), c.value);
    }
    const LinkQuery q = LinkQueryParser::parse("app://m?a=1");
    EXPECT_TRUE(q.parameter("b").empty());
}

} // namespace
