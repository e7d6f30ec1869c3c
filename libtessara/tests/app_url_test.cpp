// Internal app links: parsing into parts (with and without decoding, with a host, with a query that
// does not read), taking segments off and writing the text back, the canonical form, and the
// permission names the same links and alerts show.

#include "shared/Links/AppUrl.h"
#include "shared/Permissions/PermissionKind.h"

#include "fuzz_seed_support.h"
#include "storage_test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Rurezizer::AppUrl;
using storage_test::str;
using strings = std::vector<std::string>;

strings segmentsOf(const AppUrl& u) {
    strings out;
    for (const krel::string& s : u.pathSegments)
        out.push_back(str(s));
    return out;
}

std::string queryOf(const AppUrl& u) {
    krel::string out;
    u.queryParameters.append_to(out);
    return str(out);
}

TEST(AppUrl, ParsesLinksWithoutAHost) {
    struct {
        const char* link;
        bool decode;
        bool valid;
        const char* scheme;
        strings segments;
        const char* query;
        const char* fragment;
        const char* text; // after the parse
    } cases[] = {
        {"app:///settings/sip?x=1#top", false, true, "app", {"settings", "sip"}, "x=1", "top", "app:///settings/sip?x=1#top"},
        {"app:settings/sip", false, true, "app", {"settings", "sip"}, "", "", "app:settings/sip"},
        {"app:///", false, true, "app", {}, "", "", "app:///"},
        {"app:", false, true, "app", {}, "", "", "app:"},
        {"/dialer?number=%2B49", false, true, "", {"dialer"}, "number=%2B49", "", "/dialer?number=%2B49"},
        {"app:/// a / b c /", false, true, "app", {"a", "b c", ""}, "", "", "app:/// a / b c /"},
        {"app:///a%2Fb", true, true, "app", {"a", "b"}, "", "", "app:///a/b"},
        {"app:///a%2Fb", false, true, "app", {"a%2Fb"}, "", "", "app:///a%2Fb"},
        // Empty pieces in front go with the slashes.
        {"app:\r//a%2Fb", false, true, "app", {"a%2Fb"}, "", "", "app:\r//a%2Fb"},
        {"app:/// /x", false, true, "app", {"x"}, "", "", "app:/// /x"},
        {"app:///x?k=a&k=b&j", false, true, "app", {"x"}, "j&k=a&k=b", "", "app:///x?k=a&k=b&j"},
        // A host makes it no internal link: nothing is set, decoding has still happened.
        {"app://settings", false, false, "", {}, "", "", "app://settings"},
        {"app://user@/x", false, false, "", {}, "", "", "app://user@/x"},
        {"app://h%2Fx", true, false, "", {}, "", "", "app://h/x"},
        // A query that does not read: scheme and segments are set, the rest stays.
        {"app:///a?=1#f", false, false, "app", {"a"}, "", "", "app:///a?=1#f"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        record_fuzz_seed("app_url_fuzz", std::string(c.decode ? "d" : "-") + c.link);
        const AppUrl u = AppUrl::fromText(krel::string_ref(c.link), c.decode);
        EXPECT_EQ(u.valid, c.valid);
        EXPECT_EQ(str(u.scheme), c.scheme);
        EXPECT_EQ(segmentsOf(u), c.segments);
        EXPECT_EQ(queryOf(u), c.query);
        EXPECT_EQ(str(u.fragment), c.fragment);
        EXPECT_EQ(str(u.text), c.text);
        EXPECT_EQ(str(u.sourceText), c.link);
    }

    // A failed query keeps the fragment and validity of the parse before.
    AppUrl u = AppUrl::fromText(krel::string_ref("app:///old?q=1#keep"));
    ASSERT_TRUE(u.valid);
    u.text = krel::string(krel::string_ref("app:///new?&=#lost"));
    u.parse(false);
    EXPECT_TRUE(u.valid);
    EXPECT_EQ(segmentsOf(u), strings{"new"});
    EXPECT_EQ(queryOf(u), "");
    EXPECT_EQ(str(u.fragment), "keep");
}

TEST(AppUrl, SegmentsComeOffAndTheTextFollows) {
    AppUrl u = AppUrl::fromText(krel::string_ref("app:///settings/sip?x=1#top"));
    EXPECT_EQ(str(u.takeFirstPathSegment()), "settings");
    EXPECT_EQ(str(u.text), "app:sip?x=1#top");
    EXPECT_EQ(str(u.takeFirstPathSegment()), "sip");
    EXPECT_EQ(str(u.text), "app:?x=1#top");
    u.text = krel::string(krel::string_ref("unchanged"));
    EXPECT_EQ(str(u.takeFirstPathSegment()), "");
    EXPECT_EQ(str(u.text), "unchanged");

    AppUrl built;
    built.scheme = krel::string(krel::string_ref("app"));
    built.pathSegments.push_back(krel::string(krel::string_ref("settings")));
    built.pathSegments.push_back(krel::string(krel::string_ref("sip")));
    built.rebuild();
    EXPECT_EQ(str(built.text), "app:settings/sip");
    EXPECT_TRUE(built.valid);

    // Empty segments left in front must not turn the next one into a host.
    AppUrl gaps = AppUrl::fromText(krel::string_ref("app:///a///b"));
    EXPECT_EQ(segmentsOf(gaps), (strings{"a", "", "", "b"}));
    EXPECT_EQ(str(gaps.takeFirstPathSegment()), "a");
    const AppUrl afterGaps = AppUrl::fromText(gaps.text.view());
    EXPECT_TRUE(afterGaps.valid) << str(gaps.text);
    EXPECT_EQ(segmentsOf(afterGaps), strings{"b"});

    // Without a scheme, a segment with ":" must not turn into one when the text is read again.
    AppUrl bare = AppUrl::fromText(krel::string_ref("/x:y/z"));
    ASSERT_TRUE(bare.valid);
    bare.rebuild();
    const AppUrl again = AppUrl::fromText(bare.text.view());
    EXPECT_EQ(str(again.scheme), "");
    EXPECT_EQ(segmentsOf(again), (strings{"x:y", "z"}));
}

TEST(AppUrl, NormalFormAndPermissionNames) {
    struct {
        const char* link;
        const char* normal;
    } cases[] = {
        {"app://x", "app:///x"}, {"app:x", "app:///x"},      {"/x", "app:///x"},        {"x", "app:///x"},
        {"", "app:///"},         {"APP:x", "app:///APP:x"},  {"app:///x", "app:///x"},  {"app", "app:///app"},
        {"app:", "app:///"},     {"//a/b", "app:///a/b"},    {"app:app:x", "app:///app:x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        krel::string link(krel::string_ref(c.link));
        Rurezizer::normalizeAppUrl(link);
        EXPECT_EQ(str(link), c.normal);
    }

    using Rurezizer::Permissions::PermissionKind;
    const char* names[] = {"Unknown",          "Microphone",    "Camera",   "Location", "Screen Sharing",
                           "Default Call App", "Notifications", "Contacts", "Bluetooth"};
    for (std::int32_t v = 0; v < 9; ++v)
        EXPECT_EQ(str(Rurezizer::Permissions::permissionName(static_cast<PermissionKind>(v))), names[v]);
    for (std::int32_t v : {9, -1, 1000})
        EXPECT_EQ(str(Rurezizer::Permissions::permissionName(static_cast<PermissionKind>(v))), "<invalid>");
}

} // namespace
