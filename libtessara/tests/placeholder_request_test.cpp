#include "shared/Placeholders/ReplacementRequestList.h"
#include "shared/Placeholders/Request.h"

#include "fuzz_seed_support.h"
#include "krel_json2_reader.h"
#include "krel_json2_writer.h"
#include "sdk_test_support.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using Rurezizer::Placeholders::ParameterEncoding;
using Rurezizer::Placeholders::ReplacementRequestList;
using Rurezizer::Placeholders::Request;
using Rurezizer::Placeholders::ResolverList;
using MaskSecrets = Request::MaskSecrets;

krel::json2::object parsed(const std::string& text) {
    krel::json2::object value;
    EXPECT_TRUE(krel::json2::object::parse(value, krel::array_const_ref<char>(text))) << text;
    return value;
}

std::string written(const krel::json2::dictionary& d) {
    krel::string out;
    krel::json2::format_dictionary(out, d, krel::json2::format_options());
    return sdk_test::text(out.view());
}

// The message and its notes, outermost note last: "message | note | note".
std::string failureOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const krel::json::parse_exception& e) {
        std::string out = sdk_test::messageOf(e);
        for (const std::string& note : sdk_test::notesOf(e))
            out += " | " + note;
        return out;
    }
    return "";
}

std::string str(const krel::stable_array<char>& t) {
    return std::string(t.data(), static_cast<std::size_t>(t.size()));
}

TEST(PlaceholderRequestJson, ReadsAndWritesBack) {
    const struct {
        const char* json;
        const char* written; // what toJson gives
        const char* account; // the id, or "<default>"
    } cases[] = {
        {R"({"maskSecrets": "none", "original": "t", "encoding": "json"})",
         R"({"encoding":"json","maskSecrets":"none","original":"t"})", "<default>"},
        {R"({"maskSecrets": "decideAfterReplacement", "original": "https://h/%username%?p=%password%", "encoding": "url", "accountId": "acc-7"})",
         R"({"accountId":"acc-7","encoding":"url","maskSecrets":"decideAfterReplacement","original":"https://h/%username%?p=%password%"})",
         "acc-7"},
        {R"({"maskSecrets": "all", "original": "", "encoding": "xml", "accountId": "", "extra": [1]})",
         R"({"accountId":"","encoding":"xml","maskSecrets":"all","original":""})", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        record_fuzz_seed("placeholder_request_fuzz", std::string_view(c.json));
        const Request r = Request::fromJson(parsed(c.json));
        EXPECT_EQ(written(r.toJson()), c.written);
        const auto id = r.accountId();
        EXPECT_EQ(id ? sdk_test::text(*id) : "<default>", c.account);
        EXPECT_EQ(Request::fromJson(krel::json2::object(r.toJson())), r);
    }
}

TEST(PlaceholderRequestJson, FailuresNameTheKeyAndTheKinds) {
    const struct {
        const char* json;
        const char* failure;
    } cases[] = {
        {R"({"original": "t", "encoding": "none"})", R"(Key not found: "maskSecrets")"},
        {R"({"maskSecrets": "all", "encoding": "none"})", R"(Key not found: "original")"},
        {R"({"maskSecrets": "all", "original": "t"})", R"(Key not found: "encoding")"},
        {R"({"maskSecrets": "all", "original": "t", "encoding": "JSON"})",
         R"(Invalid enum value. Expected one of: [none, url, xml, json], but was: "JSON" | loading key: "encoding")"},
        {R"({"maskSecrets": "All", "original": "t", "encoding": "none"})",
         R"(Invalid enum value. Expected one of: [all, none, decideAfterReplacement], but was: "All" | loading key: "maskSecrets")"},
        {R"({"maskSecrets": "all", "original": 5, "encoding": "none"})",
         R"(Expected one of: [string], but was: int | loading key: "original")"},
        {R"({"maskSecrets": null, "original": "t", "encoding": "none"})",
         R"(Expected one of: [string], but was: null | loading key: "maskSecrets")"},
        {R"({"maskSecrets": "all", "original": "t", "encoding": "none", "accountId": true})",
         R"(Expected one of: [string], but was: bool | loading key: "accountId")"},
        {R"(["maskSecrets"])", R"(Expected one of: [dict], but was: array)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        record_fuzz_seed("placeholder_request_fuzz", std::string_view(c.json));
        EXPECT_EQ(failureOf([&] { (void)Request::fromJson(parsed(c.json)); }), c.failure);
    }
}

TEST(ReplacementRequestListJson, NamedRequestsInNameOrder) {
    const std::string json =
        R"({"message": "use these", "requestList": {"zeta": {"maskSecrets": "all", "original": "z", "encoding": "none"},)"
        R"( "alpha": {"maskSecrets": "none", "original": "a", "encoding": "url", "accountId": "x"}}})";
    record_fuzz_seed("placeholder_request_fuzz", std::string_view(json));
    const ReplacementRequestList list = ReplacementRequestList::fromJsonText(krel::array_const_ref<char>(json));
    EXPECT_EQ(sdk_test::text(list.message.view()), "use these");
    ASSERT_EQ(list.requestList.size(), 2);
    EXPECT_EQ(str(list.requestList.entry_at(0).first), "alpha");
    EXPECT_EQ(str(list.requestList.entry_at(1).second.templateText()), "z");
    const std::string text = sdk_test::text(list.toJsonText().view());
    EXPECT_EQ(text, R"({"message":"use these","requestList":{"alpha":{"accountId":"x","encoding":"url","maskSecrets":"none","original":"a"},)"
                    R"("zeta":{"encoding":"none","maskSecrets":"all","original":"z"}}})");
    EXPECT_EQ(ReplacementRequestList::fromJsonText(krel::array_const_ref<char>(text)), list);
}

TEST(ReplacementRequestListJson, FailuresCarryEveryKeyOnTheWay) {
    const struct {
        const char* json;
        const char* failure;
    } cases[] = {
        {R"({"message": "m", "requestList": []})", R"(Expected one of: [dict], but was: array | loading key: "requestList")"},
        {R"({"requestList": {}})", R"(Key not found: "message")"},
        {R"({"message": "m"})", R"(Key not found: "requestList")"},
        {R"({"message": 1.5, "requestList": {}})", R"(Expected one of: [string], but was: double | loading key: "message")"},
        {R"({"message": "m", "requestList": {"a": "x"}})",
         R"(Expected one of: [dict], but was: string | loading key: "a" | loading key: "requestList")"},
        {R"({"message": "m", "requestList": {"a": {"maskSecrets": "all", "encoding": "none"}}})",
         R"(Key not found: "original" | loading key: "a" | loading key: "requestList")"},
        {R"({"message": "m", "requestList": {}} trailing)", "Invalid JSON"},
        {R"({"message": "m", )", "Invalid JSON"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        record_fuzz_seed("placeholder_request_fuzz", std::string_view(c.json));
        EXPECT_EQ(failureOf([&] { (void)ReplacementRequestList::fromJsonText(krel::array_const_ref<char>(c.json)); }),
                  c.failure);
    }
}

TEST(PlaceholderRequest, MaskingFollowsTheUrlScheme) {
    const struct {
        const char* url;
        MaskSecrets mask;
    } urls[] = {{"https://example.invalid/a", MaskSecrets::none()}, {"HTTPS://EXAMPLE.INVALID", MaskSecrets::none()},
                {"app:settings", MaskSecrets::none()},               {"App:x", MaskSecrets::none()},
                {"http://example.invalid", MaskSecrets::all()},       {"ap", MaskSecrets::all()},
                {"https:/x", MaskSecrets::all()},                     {"", MaskSecrets::all()},
                {" https://x", MaskSecrets::all()}};
    for (const auto& u : urls) {
        SCOPED_TRACE(u.url);
        EXPECT_EQ(Request::maskSecretsForUrl(krel::array_const_ref<char>(u.url)), u.mask);
    }
    const struct {
        const char* scheme;
        MaskSecrets mask;
    } schemes[] = {{"https", MaskSecrets::none()}, {"HTTPS", MaskSecrets::none()}, {"app", MaskSecrets::none()},
                   {"http", MaskSecrets::all()},   {"httpsx", MaskSecrets::all()}, {"ap", MaskSecrets::all()}};
    for (const auto& s : schemes) {
        SCOPED_TRACE(s.scheme);
        EXPECT_EQ(Request::maskSecretsForScheme(krel::array_const_ref<char>(s.scheme)), s.mask);
    }
}

TEST(PlaceholderRequest, CopiesShareAndMovesTakeOver) {
    auto resolvers = krel::make_shared<ResolverList>();
    struct Kind {
        const char* name;
        Request::AccountSelector selector;
        std::size_t index;
    };
    Kind kinds[] = {
        {"default", Request::AccountSelector(Rurezizer::Account::DefaultAccountMarker{}), 0},
        {"owned id", Request::AccountSelector(krel::string("acc")), 1},
        {"shared id", Request::AccountSelector(krel::stable_array<char>("acc")), 2},
    };
    for (Kind& k : kinds) {
        SCOPED_TRACE(k.name);
        Request r;
        EXPECT_EQ(r.maskSecrets(), MaskSecrets::all());
        EXPECT_EQ(r.parameterEncoding(), ParameterEncoding::none());
        r.setTemplateText(krel::stable_array<char>(std::string("template ") + k.name)).setResolvers(resolvers);
        r.setAccountSelector(k.selector);
        EXPECT_EQ(k.selector.index(), Request::AccountSelector::npos) << "handed over";

        const Request copy(r);
        EXPECT_EQ(copy.templateText().data(), r.templateText().data()) << "one shared text";
        EXPECT_EQ(copy.resolvers().get(), resolvers.get());
        EXPECT_EQ(copy, r);

        Request moved(std::move(r));
        EXPECT_EQ(moved, copy);
        EXPECT_TRUE(r.templateText().empty());
        EXPECT_FALSE(r.resolvers());
        EXPECT_EQ(r.accountSelector().index(), k.index) << "the same kind of selector";
        if (k.index != 0) {
            ASSERT_TRUE(r.accountId().has_value());
            EXPECT_TRUE(r.accountId()->empty());
        }

        // Move assignment releases the target's previous list at once.
        auto previous = krel::make_shared<ResolverList>();
        Request target;
        target.setResolvers(previous);
        const krel::weak_ptr<ResolverList> watch(previous);
        previous.reset();
        target = std::move(moved);
        EXPECT_TRUE(watch.expired());
        EXPECT_EQ(target, copy);
        EXPECT_FALSE(moved.resolvers());

        alignas(Request) unsigned char place[sizeof(Request)];
        Request* built = Request::moveConstructAt(place, std::move(target));
        EXPECT_EQ(*built, copy);
        EXPECT_TRUE(target.templateText().empty());
        built->~Request();
    }

    Request none;
    none.clearAccountSelector();
    EXPECT_FALSE(none.accountId().has_value());
    EXPECT_EQ(written(none.toJson()), R"({"encoding":"none","maskSecrets":"all","original":""})");
}

TEST(PlaceholderRequest, EnumTextsAndValuesWithout) {
    EXPECT_EQ(sdk_test::text(MaskSecrets::decideAfterReplacement().to_string()), "decideAfterReplacement");
    EXPECT_EQ(sdk_test::text(ParameterEncoding::json().to_string()), "json");
    EXPECT_EQ(sdk_test::raised([] { (void)MaskSecrets(3).to_string(); }), "Could not find string value for EnumName");
    EXPECT_EQ(sdk_test::raised([] { (void)ParameterEncoding(-1).to_string(); }), "Could not find string value for EnumName");
}

} // namespace
