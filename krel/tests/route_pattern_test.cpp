// Route patterns of data-driven screens: which texts parse and how they read back, which paths they
// match with which values, binding parameters, and the order sorted page indexes use.

#include "krel_route_pattern.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using krel::route_pattern;

std::string str(krel::array_const_ref<char> t) {
    return std::string(t.data(), static_cast<std::size_t>(t.size()));
}

route_pattern route(const char* text) {
    krel::optional<route_pattern> parsed = route_pattern::parse(krel::array_const_ref<char>(text));
    EXPECT_TRUE(parsed) << text;
    return parsed ? *parsed : route_pattern();
}

TEST(RoutePattern, ParsesBarePathsOnly) {
    struct Case {
        const char* text;
        bool parses;
        int sections;
        bool greedy;
        bool unresolved;
    } cases[] = {
        {"/", true, 0, false, false},
        {"/accounts", true, 1, false, false},
        {"/accounts/{AccountId}/rules", true, 3, false, true},
        {"/a/**", true, 2, true, false},
        {"/a/", true, 2, false, false}, // an empty last literal, for the caller to refuse
        {"/{}", true, 1, false, true},
        {"/$x-_1", true, 1, false, false},
        {"/**/a", false, 0, false, false},
        {"a/b", false, 0, false, false},
        {"", false, 0, false, false},
        {"/a?b=1", false, 0, false, false},
        {"/a#f", false, 0, false, false},
        {"https://host/a", false, 0, false, false},
        {"/{a}/{a}", false, 0, false, false},
        {"/{a b}", false, 0, false, false},
        {"/a{b}", false, 0, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const krel::optional<route_pattern> parsed =
            route_pattern::parse(krel::array_const_ref<char>(c.text));
        ASSERT_EQ(bool(parsed), c.parses);
        if (!parsed)
            continue;
        EXPECT_EQ(parsed->sections().size(), c.sections);
        EXPECT_EQ(parsed->greedy_wildcard(), c.greedy);
        EXPECT_EQ(parsed->unresolved_parameters(), c.unresolved);
        EXPECT_EQ(str(parsed->to_string().view()), c.text);
    }
}

TEST(RoutePattern, MatchesAndBinds) {
    struct Case {
        const char* route;
        const char* path;
        bool matches;
        std::vector<std::pair<std::string, std::string>> values;
    } cases[] = {
        {"/a/{AccountId}", "/a/42", true, {{"AccountId", "42"}}},
        {"/a/{AccountId}", "/a", false, {}},
        {"/a/{AccountId}", "/a/42/x", false, {}},
        {"/a/b", "/a/B", false, {}},
        {"/", "/", true, {}},
        {"/a/**", "/a", true, {}},
        {"/a/**", "/a/x/y", true, {}},
        {"/{x}/{y}", "/1/2", true, {{"x", "1"}, {"y", "2"}}},
        {"/a", "a", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.route) + " " + c.path);
        const auto values = route(c.route).match(krel::array_const_ref<char>(c.path));
        ASSERT_EQ(bool(values), c.matches);
        if (!values)
            continue;
        std::vector<std::pair<std::string, std::string>> got;
        for (const auto& v : *values)
            got.emplace_back(str(v.first.view()), str(v.second.view()));
        EXPECT_EQ(got, c.values);
    }
    route_pattern bound = route("/a/{x}/{y}");
    bound.bind("y", "2");
    EXPECT_TRUE(bound.unresolved_parameters());
    bound.bind("z", "9");
    bound.bind("x", "1");
    EXPECT_FALSE(bound.unresolved_parameters());
    EXPECT_EQ(str(bound.to_string().view()), "/a/1/2");
}

TEST(RoutePattern, OrderAndEquality) {
    const char* sorted[] = {"/", "/a", "/a/b", "/a/{x}", "/a/**", "/b", "/{x}", "/{y}", "/**"};
    for (std::size_t i = 0; i + 1 < std::size(sorted); ++i) {
        SCOPED_TRACE(std::string(sorted[i]) + " < " + sorted[i + 1]);
        EXPECT_LT(route(sorted[i]), route(sorted[i + 1]));
        EXPECT_NE(route(sorted[i]), route(sorted[i + 1]));
    }
    EXPECT_EQ(route("/a/{x}"), route("/a/{x}"));
    EXPECT_NE(route("/a/{AccountId}"), route("/a/{NRRuleId}"));
}

} // namespace
