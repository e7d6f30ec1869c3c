/*
 * Checks how the description types behave as values: equality, copying, swapping, and the order
 * and key rules of their tables. Most equality cases start from the description built by sample(),
 * apply one change and compare with the original. The case rules differ by field: group semantics,
 * fingerprints and the disposition value ignore case, while tags, rtpmap values, cnames and
 * passwords do not.
 */
#include "krel_sdp.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using krel::string;
using namespace krel::sdp;

// Lists the keys in iteration order, so a test can check the order as well as the content. The
// size is passed along, so a key is not cut at a NUL byte.
std::vector<std::string> keys_of(const string_table& table) {
    std::vector<std::string> out;
    for (const auto& e : table)
        out.emplace_back(e.first.c_str(), static_cast<std::size_t>(e.first.size()));
    return out;
}

session_description sample() {
    session_description d;
    d.version = "0";
    d.session_name = "-";
    d.attributes.groups["BUNDLE"] = krel::array<string>{"0", "1"};
    d.attributes.fingerprint = {"sha-256", "AB01"};
    media_description& m = d.media.emplace_back();
    m.media = "audio";
    m.port = "49170";
    m.protocol = "RTP/AVP";
    m.formats = krel::array<string>{"0", "96"};
    m.attributes.rtpmap.set(string("96"), string("opus/48000/2"));
    m.attributes.ssrcs[string("11")].cname = "abc";
    m.attributes.ice_pwd = "secret";
    // The first section is complete by now; m is not used again once the array has grown.
    media_description& v = d.media.emplace_back();
    v.media = "video";
    v.port = "0";
    return d;
}

TEST(SdpModel, EqualityFollowsTheCaseRules) {
    struct {
        const char* what;
        // The lambdas capture nothing, so they convert to plain function pointers.
        void (*change)(session_description&);
        bool equal;
    } cases[] = {
        {"unchanged", [](session_description&) {}, true},
        {"group semantics in lower case",
         [](session_description& d) {
             // Looking up "bundle" would find the entry stored as "BUNDLE" and keep its spelling.
             // Clearing first makes the lower-case key really get stored, so the comparison has
             // two spellings to deal with.
             d.attributes.groups.clear();
             d.attributes.groups["bundle"] = krel::array<string>{"0", "1"};
         },
         true},
        {"fingerprint hash name in upper case",
         [](session_description& d) { d.attributes.fingerprint.hash_name = "SHA-256"; }, true},
        {"digest in lower case", [](session_description& d) { d.attributes.fingerprint.digest = "ab01"; },
         true},
        {"group tag case", [](session_description& d) { d.attributes.groups["BUNDLE"][0] = "A"; }, false},
        {"payload type case",
         [](session_description& d) {
             auto& map = d.media[0].attributes.rtpmap;
             map.clear();
             map.set(string("96"), string("OPUS/48000/2"));
         },
         false},
        {"cname case",
         [](session_description& d) { d.media[0].attributes.ssrcs[string("11")].cname = "ABC"; }, false},
        {"ice password case", [](session_description& d) { d.media[0].attributes.ice_pwd = "SECRET"; },
         false},
        {"media order",
         [](session_description& d) {
             // A copy and not a reference, because the next line overwrites the first section.
             media_description first = d.media[0];
             d.media[0] = d.media[1];
             d.media[1] = first;
         },
         false},
        {"rtcp connection present",
         [](session_description& d) {
             d.media[1].attributes.rtcp_connection = connection{"IN", "IP4", "1.2.3.4"};
         },
         false},
        {"direction", [](session_description& d) { d.media[1].attributes.direction = direction::sendonly; },
         false},
        {"disposition value case only",
         [](session_description& d) { d.media[1].attributes.file.disposition.value = "RENDER"; }, false},
    };
    const session_description base = sample();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        session_description changed = base;
        c.change(changed);
        // Compared both ways round, so that equality is shown to be symmetric.
        EXPECT_EQ(changed == base, c.equal);
        EXPECT_EQ(base == changed, c.equal);
    }
    // The disposition value itself compares ignoring case.
    session_description a = base, b = base;
    // The sample sets no disposition value, so the last row compares "RENDER" with an empty text.
    // Here both sides hold the word and differ in case alone.
    a.media[1].attributes.file.disposition.value = "render";
    b.media[1].attributes.file.disposition.value = "RENDER";
    EXPECT_TRUE(a == b);
}

TEST(SdpModel, TablesKeepTheByteOrderAndOneEntryPerKey) {
    string_table rtpmap;
    for (const char* key : {"96", "0", "8", "101"})
        rtpmap.set(string(key), string("x"));
    // Keys sort as texts and not as numbers, so "101" comes before "8".
    EXPECT_EQ(keys_of(rtpmap), (std::vector<std::string>{"0", "101", "8", "96"}));
    std::int32_t index = -1;
    // Setting an existing key replaces its value and reports the position, here 2 after "0" and
    // "101"; the size stays 4.
    rtpmap.set(string("8"), string("PCMA/8000"), &index);
    EXPECT_EQ(index, 2);
    EXPECT_EQ(rtpmap.size(), 4);
    ASSERT_NE(rtpmap.find(string("8")), nullptr);
    EXPECT_EQ(*rtpmap.find(string("8")), string("PCMA/8000"));
    EXPECT_EQ(rtpmap.find(string("9")), nullptr);

    group_table groups;
    groups["BUNDLE"] = krel::array<string>{"0"};
    // Indexing alone adds an entry with an empty list.
    groups["LS"];
    // The lookup ignores case and finds "BUNDLE", so no third entry appears and the first spelling
    // of the key stays.
    EXPECT_EQ(groups["bundle"].size(), 1);
    EXPECT_EQ(groups.size(), 2);
    EXPECT_EQ(groups.entry_at(0).first, string("BUNDLE"));
}

TEST(SdpModel, CopiesAreDeepAndSwapExchanges) {
    const session_description source = sample();
    session_description copy = source;
    EXPECT_TRUE(copy == source);
    // Both changes go to the copy, one to the section array and one to a table nested inside it,
    // to show that neither level is shared with the source.
    copy.media.erase(1, 1);
    copy.media[0].attributes.rtpmap.set(string("0"), string("PCMU/8000"));
    EXPECT_EQ(source.media.size(), 2);
    EXPECT_EQ(source.media[0].attributes.rtpmap.size(), 1);

    session_description other;
    other.version = "1";
    other.swap(copy);
    EXPECT_EQ(copy.version, string("1"));
    // The one section left after the erase moved over with the swap.
    EXPECT_EQ(other.media.size(), 1);
}

TEST(SdpModel, ContainsSearchesWholeTexts) {
    const krel::array<string> list{"a", "bc"};
    EXPECT_TRUE(contains(list, string("bc")));
    EXPECT_FALSE(contains(list, string("b")));
    // An empty text is not found in an empty list.
    EXPECT_FALSE(contains(krel::array<string>{}, string("")));
}

} // namespace
