// The response cache's entry storage on a temporary folder: encrypted index and bodies across a
// restart, replacements that only count once complete, the index's reading rules and the folder's
// reconciliation, vary keys and eviction.
#include "shared/H2/Caching/Storage.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "command_test_support.h"
#include "fuzz_seed_support.h"
#include "h2_cache_test_support.h"
#include "krel_encrypted_file_contents.h"
#include "krel_hash_sha2.h"
#include "krel_hex.h"

namespace {

using Rurezizer::H2::Caching::Storage;
namespace http = krel::network::http;

std::string s(krel::array_const_ref<char> t) { return std::string(t.data(), static_cast<std::size_t>(t.size())); }

// The default fill matches the default key of CacheStorage::open, so an index a test encrypts with
// keyBytes() can be read by a storage from open(). Change both defaults together.
krel::array<unsigned char> keyBytes(unsigned char fill = 7) {
    krel::array<unsigned char> k;
    k.resize(32);
    for (auto& b : k)
        b = fill;
    return k;
}

// A view, not a copy: the string has to outlive it. A temporary as in write(bytes("new bo")) lasts
// until the end of that full expression, which is long enough for the call.
krel::array_const_ref<unsigned char> bytes(const std::string& t) {
    return krel::array_const_ref<unsigned char>(reinterpret_cast<const unsigned char*>(t.data()),
                                                static_cast<std::int32_t>(t.size()));
}

// Takes what is left of the stream in pieces of up to 100 bytes. Zero and a negative result both
// end the loop, so a failed read shows up only as a text that is too short.
std::string readAll(krel::deserializer2& d) {
    std::string out;
    unsigned char piece[100];
    for (std::int32_t n; (n = d.read(krel::array_ref<unsigned char>(piece, 100))) > 0;)
        out.append(reinterpret_cast<const char*>(piece), static_cast<std::size_t>(n));
    return out;
}

// Computes the expected vary keys independently of the storage, as lower-case hex.
std::string sha256Hex(const std::string& text) {
    krel::hash::sha256::computer_optimized sha;
    sha.update(reinterpret_cast<const unsigned char*>(text.data()), text.size());
    unsigned char d[32];
    sha.finish(d);
    krel::string hex;
    krel::hex::append_encoded(hex, krel::array_const_ref<unsigned char>(d, 32), true);
    return s(hex);
}

// Lists direct entries, folders included, and does not descend. The sort is needed because
// directory_iterator gives no fixed order; it goes by byte value, so digits come before "_INDEX"
// and that before "_index".
std::vector<std::string> filesIn(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Every storage a test opens works on the same folder, so destroying one and opening another
// stands for a restart. The fixture does not create dir() itself: a test that puts files there
// before the first open() has to create it.
class CacheStorage : public ::testing::Test {
protected:
    std::unique_ptr<Storage> open(std::uint64_t limit = Storage::defaultSizeLimit, unsigned char key = 7) {
        // The constructor takes a mutable view, so each call builds its own key array. That array
        // is gone once open() returns, and the storage cannot refer to it afterwards.
        auto k = keyBytes(key);
        return std::make_unique<Storage>(limit, krel::filesystem2::path(krel::string_ref(dir())), k.mutable_view());
    }
    std::string dir() const { return folder.path("h2"); }

    // Stores one complete response under the key; returns its id.
    krel::uuid store(Storage& st, const char* key, const std::string& body, http::header_list headers = {},
                     const http::header_list& request = {}) {
        // The full sequence for storing: get an id, stream through a writer, finish the writer,
        // commit the id. The request goes into both calls because the lookup matches by vary key
        // and the new head needs one computed from the same request headers.
        auto id = st.findOrCreate(krel::string_ref(key), request);
        EXPECT_TRUE(id);
        auto w = st.beginStore(*id, request, "HTTP/1.1", "200", "OK", std::move(headers));
        EXPECT_TRUE(w);
        EXPECT_EQ(w->write(bytes(body)), static_cast<std::int32_t>(body.size()));
        EXPECT_TRUE(w->finish());
        // Here the writer is gone before the commit; the replacement test commits while it is
        // still alive. Both orders have to work.
        w.reset();
        st.commit(*id);
        return *id;
    }

    std::string bodyOf(Storage& st, const krel::uuid& id) {
        auto e = st.load(id);
        return e ? readAll(e->body) : std::string("<none>");
    }

    krel_test::temp_folder folder;
};

TEST_F(CacheStorage, ACommittedResponseIsReadBackAfterARestartAndNothingOnDiskIsPlain) {
    const std::string body = "the plain body of a cached answer, which must not be on the disk as such";
    const http::header_list headers = {{"Content-Type", "text/plain"}, {"ETag", "\"secret-etag\""}};
    krel::uuid id;
    {
        auto st = open();
        id = store(*st, "key-of-alice", body, headers);
        EXPECT_EQ(bodyOf(*st, id), body);
    }
    // The folder holds the index and the body file, so the loop covers the body text as well as
    // the header value and cache key that belong to the index.
    for (const auto& name : filesIn(dir())) {
        const std::string content = krel_test::read_file(dir() + "/" + name);
        EXPECT_EQ(content.find("plain body"), std::string::npos) << name;
        EXPECT_EQ(content.find("secret-etag"), std::string::npos) << name;
        EXPECT_EQ(content.find("key-of-alice"), std::string::npos) << name;
    }
    {
        // The first storage was destroyed at the end of its block, so everything found from here
        // on was read from the disk.
        auto st = open();
        auto again = st->findOrCreate(krel::string_ref("key-of-alice"), {});
        ASSERT_TRUE(again);
        EXPECT_EQ(*again, id);
        auto e = st->load(id);
        ASSERT_TRUE(e);
        EXPECT_EQ(s(e->code), "200");
        EXPECT_EQ(s(e->phrase), "OK");
        ASSERT_EQ(e->headers.size(), 2);
        EXPECT_EQ(s(e->headers[1].second), "\"secret-etag\"");
        EXPECT_EQ(readAll(e->body), body);
        ASSERT_EQ(st->records().size(), 1);
        // The 72 characters of the body make a size of 88.
        EXPECT_EQ(st->records()[0].bodySize, body.size() + 16); // the salt before the body
        record_fuzz_seed("http_cache_index_fuzz", s(Storage::formatIndex(st->records().view())));
    }
    // Under another key nothing reads, and the bodies nobody can read go.
    auto other = open(Storage::defaultSizeLimit, 9);
    EXPECT_TRUE(other->records().empty());
    // The index file stays although it gave no records. The body file is deleted because no record
    // names it, so opening the folder with a wrong key loses the bodies for good.
    EXPECT_EQ(filesIn(dir()), std::vector<std::string>{"_index"});
}

// Two bodies under one key must not share a keystream: XOR of the files would give the texts away.
TEST_F(CacheStorage, EqualBodiesMakeDifferentFiles) {
    auto st = open();
    const auto a = store(*st, "a", std::string(64, 'x'));
    const auto b = store(*st, "b", std::string(64, 'x'));
    krel::string ta, tb;
    krel::uuid::to_string(ta, a);
    krel::uuid::to_string(tb, b);
    const std::string fa = krel_test::read_file(dir() + "/" + s(ta));
    const std::string fb = krel_test::read_file(dir() + "/" + s(tb));
    ASSERT_EQ(fa.size(), fb.size());
    // Each file is 16 bytes of salt and 64 of body. The salt is skipped because differing salts
    // alone would make whole files unequal, even over identical encrypted bodies.
    EXPECT_NE(fa.substr(16), fb.substr(16));
}

TEST_F(CacheStorage, AReplacementCountsOnlyOnceCompleteAndCommitted) {
    auto st = open();
    const auto id = store(*st, "k", "old body", {{"ETag", "\"1\""}});

    // Cut off mid-transfer (cancelled, failed): the writer goes unfinished. Even a commit then
    // keeps the old head over the old, whole body.
    {
        auto w = st->beginStore(id, {}, "HTTP/1.1", "200", "OK", {{"ETag", "\"2\""}});
        ASSERT_TRUE(w);
        w->write(bytes("new bo"));
        // Meanwhile the stored entry still answers, whole.
        EXPECT_EQ(bodyOf(*st, id), "old body");
    }
    st->commit(id);
    auto e = st->load(id);
    ASSERT_TRUE(e);
    EXPECT_EQ(s(*http::find_value_nocase(e->headers, "ETag")), "\"1\"");
    EXPECT_EQ(readAll(e->body), "old body");

    // A finished replacement swaps in with its head.
    auto w = st->beginStore(id, {}, "HTTP/1.1", "203", "Changed", {{"ETag", "\"3\""}});
    ASSERT_TRUE(w);
    w->write(bytes("new body"));
    ASSERT_TRUE(w->finish());
    // finish() alone changes nothing for readers; the swap happens in commit().
    EXPECT_EQ(bodyOf(*st, id), "old body");
    st->commit(id);
    e = st->load(id);
    ASSERT_TRUE(e);
    EXPECT_EQ(s(e->code), "203");
    EXPECT_EQ(s(*http::find_value_nocase(e->headers, "ETag")), "\"3\"");
    EXPECT_EQ(readAll(e->body), "new body");
    // No transfer file stays behind.
    EXPECT_EQ(filesIn(dir()).size(), 2u);

    // A new record whose transfer never finished is dropped at commit.
    auto fresh = st->findOrCreate(krel::string_ref("other"), {});
    ASSERT_TRUE(fresh);
    // The writer is destroyed at once without finish(). Unlike the cut-off replacement above, this
    // record has no older body to fall back on, so the commit removes it and only "k" is left.
    st->beginStore(*fresh, {}, "HTTP/1.1", "200", "OK", {}).reset();
    st->commit(*fresh);
    EXPECT_EQ(st->records().size(), 1);
}

// Two connections may replace one record at once; each commit takes what has finished by then.
TEST_F(CacheStorage, OverlappingReplacementsOfOneRecordNeverMix) {
    // Both writers are open on the same id at once, and their writes are interleaved. If they
    // shared a transfer file or a pending head, the body or the phrase of one would turn up in the
    // other.
    auto st = open();
    const auto id = store(*st, "k", "v0");
    auto a = st->beginStore(id, {}, "HTTP/1.1", "200", "A", {});
    auto b = st->beginStore(id, {}, "HTTP/1.1", "200", "B", {});
    ASSERT_TRUE(a && b);
    b->write(bytes("from b"));
    a->write(bytes("from a"));
    ASSERT_TRUE(a->finish());
    st->commit(id); // a's exchange ends first; b still streams
    EXPECT_EQ(bodyOf(*st, id), "from a");
    b->write(bytes(", more"));
    ASSERT_TRUE(b->finish());
    st->commit(id);
    auto e = st->load(id);
    ASSERT_TRUE(e);
    EXPECT_EQ(s(e->phrase), "B");
    EXPECT_EQ(readAll(e->body), "from b, more");
    // Destroying writers whose work has been committed must not take the stored body with them:
    // the index and one body file remain.
    a.reset();
    b.reset();
    EXPECT_EQ(filesIn(dir()).size(), 2u);
}

TEST_F(CacheStorage, ARefreshMergesHeadersAndSurvivesARestart) {
    krel::uuid id;
    {
        auto st = open();
        id = store(*st, "k", "b", {{"Date", "old"}, {"ETag", "\"1\""}, {"X-Kept", "yes"}});
        // Names match without regard to case. "date" replaces the value of the stored "Date",
        // which keeps its spelling and place, and "Expires" is appended, giving 3 + 1 = 4 headers.
        // No commit follows, so refresh has to reach the disk without one.
        st->refresh(id, {}, {{"date", "new"}, {"Expires", "later"}});
    }
    auto st = open();
    auto e = st->load(id);
    ASSERT_TRUE(e);
    ASSERT_EQ(e->headers.size(), 4);
    EXPECT_EQ(s(e->headers[0].first), "Date");
    EXPECT_EQ(s(e->headers[0].second), "new");
    EXPECT_EQ(s(e->headers[3].first), "Expires");
}

TEST_F(CacheStorage, TheIndexIsReadByItsRulesAndTheFolderReconciledWithIt) {
    std::filesystem::create_directories(dir());
    const char* ids[] = {"00000000-0000-4000-8000-000000000001", "00000000-0000-4000-8000-000000000002",
                         "00000000-0000-4000-8000-000000000003", "00000000-0000-4000-8000-000000000004",
                         "00000000-0000-4000-8000-000000000005", "00000000-0000-4000-8000-000000000006"};
    // ids[4], which k5 names, gets no body file. The others hold 16 + 5 = 21 bytes, the value
    // bodySize must show, since it counts the salt too.
    for (int i = 0; i < 6; ++i)
        if (i != 4)
            krel_test::write_file(dir() + "/" + ids[i], "0123456789abcdef-body");
    // Completes a record after its id. Of the header elements, the number and the bare string are
    // passed over, and the object with two members gives two headers: ETag, A, B.
    const std::string good = R"("headers":[{"ETag":"\"e\""},{"N":1},"x",{"A":"1","B":"2"}],"lastAccessedAt":5,"statusLine":{"code":"200","phrase":"OK","version":"HTTP/1.1"},"varyKey":""})";
    // Of the eight elements only k1 and k6 become records. k2 and k2b name the same id and neither
    // is accepted, k4 lacks the phrase in its status line, and the string at the end is skipped
    // without spoiling the records before it.
    const std::string index =
        std::string("[") +
        R"({"cacheKey":"k1","id":"{)" + ids[0] + R"(}",)" + good + "," +                   // braces allowed
        R"({"cacheKey":"k2","id":")" + ids[1] + R"(","headers":[],"lastAccessedAt":-1,"statusLine":{"code":"200","phrase":"OK","version":"HTTP/1.1"},"varyKey":""},)" +
        R"({"cacheKey":"","id":")" + ids[2] + R"(",)" + good + "," +                       // empty key
        R"({"cacheKey":"k2b","id":")" + ids[1] + R"(","headers":[],"lastAccessedAt":3595515052,"statusLine":{"code":"200","phrase":"OK","version":"HTTP/1.1"},"varyKey":""},)" +
        R"({"cacheKey":"k4","id":")" + ids[3] + R"(","headers":[],"lastAccessedAt":1,"statusLine":{"code":"200","version":"HTTP/1.1"},"varyKey":""},)" +
        R"({"cacheKey":"k5","id":")" + ids[4] + R"(",)" + good + "," +                     // no body file
        R"({"cacheKey":"k6","id":")" + ids[5] + R"(",)" + good + "," + R"("not an object"])";
    record_fuzz_seed("http_cache_index_fuzz", index);
    auto k = keyBytes();
    ASSERT_TRUE(krel::file_contents::atomic_save_encrypted(std::string_view(dir() + "/_index"), k.view(), bytes(index)));
    // The clean-up must spare the index's name in other letter case as well.
    krel_test::write_file(dir() + "/_INDEX", "kept");
    krel_test::write_file(dir() + "/00000000-0000-4000-8000-0000000000ff", "no record");
    // ids[5] has a valid record, but this name is not exactly its id, so the file counts as a
    // leftover and goes.
    krel_test::write_file(dir() + "/" + std::string(ids[5]) + ".1a2b3c4d.part", "cut short");
    std::filesystem::create_directories(dir() + "/sub");
    krel_test::write_file(dir() + "/sub/inside", "kept");

    // Opening already does the clean-up; no further call is needed before the folder is checked.
    auto st = open();
    ASSERT_EQ(st->records().size(), 2);
    EXPECT_EQ(s(st->records()[0].cacheKey), "k1");
    EXPECT_EQ(s(st->records()[1].cacheKey), "k6");
    const auto& headers = st->records()[0].headers;
    ASSERT_EQ(headers.size(), 3); // only string members of object elements, in order
    EXPECT_EQ(s(headers[0].first), "ETag");
    EXPECT_EQ(s(headers[2].first), "B");
    EXPECT_EQ(st->records()[0].bodySize, 21u);
    // The bodies of ids[1] to ids[3] are gone because their records were rejected. Subfolders are
    // left alone, contents included.
    EXPECT_EQ(filesIn(dir()), (std::vector<std::string>{ids[0], ids[5], "_INDEX", "_index", "sub"}));
    EXPECT_TRUE(krel_test::file_exists(dir() + "/sub/inside"));
}

TEST_F(CacheStorage, ABrokenIndexGivesAnEmptyStorage) {
    for (const std::string& index : {std::string("{\"a\":1}"), std::string("[1,2"), std::string("")}) {
        SCOPED_TRACE(index);
        record_fuzz_seed("http_cache_index_fuzz", index);
        std::filesystem::remove_all(dir());
        std::filesystem::create_directories(dir());
        auto k = keyBytes();
        // These texts are encrypted properly, so decryption succeeds and it is the reading of the
        // JSON that has to reject them. The plain file after the loop covers the step before that.
        ASSERT_TRUE(krel::file_contents::atomic_save_encrypted(std::string_view(dir() + "/_index"), k.view(), bytes(index)));
        EXPECT_TRUE(open()->records().empty());
    }
    krel_test::write_file(dir() + "/_index", "not encrypted at all");
    EXPECT_TRUE(open()->records().empty());
}

TEST_F(CacheStorage, VaryKeysHashTheRequestLinesTheResponseNames) {
    const http::header_list request = {{"accept-language", "de"}, {"Accept", "text/plain"}, {"X-Q", "a,b"}};
    const std::string none = sha256Hex("");
    struct {
        http::header_list response;
        std::string fed; // what the digest is over; "*" for the empty vary key
    } cases[] = {
        {{}, ""},
        {{{"Vary", "*"}}, "*"},
        {{{"Vary", "Accept"}, {"vary", "*"}}, "*"},
        {{{"Vary", "Accept-Language, Accept"}}, "accept-language: de\r\nAccept: text/plain\r\n"},
        {{{"Vary", "Accept, Cookie"}}, "Accept: text/plain\r\n"},
        {{{"Vary", ", Accept"}}, ""},                      // an empty first name: the header counts for nothing
        {{{"Vary", "\"x, y\"=1, X-Q"}}, "X-Q: a,b\r\n"},     // a quoted comma does not split
        {{{"Vary", "Accept"}, {"Vary", "X-Q"}}, "Accept: text/plain\r\nX-Q: a,b\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fed);
        // The lines follow the order of the names in Vary, not of the request, but use the
        // request's spelling: "Accept-Language, Accept" gives "accept-language: de" first. A name
        // the request lacks, such as Cookie, adds nothing.
        const std::string key = s(Storage::computeVaryKey(request, c.response));
        // An empty vary key and the digest of empty input are different results: the first comes
        // from "*", the second from a response that names nothing usable.
        EXPECT_EQ(key, c.fed == "*" ? std::string() : sha256Hex(c.fed));
    }
    // Pins the helper to the known SHA-256 of empty input, so the cases above do not rest on
    // sha256Hex alone.
    EXPECT_EQ(none, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST_F(CacheStorage, LookUpsMatchByKeyAndVaryAndTakeTheFirstInOrder) {
    auto st = open();
    // With Vary: Accept-Language the digests are over "Accept-Language: de" and "Accept-Language:
    // en", each with its line end, so one cache key leads to two records.
    const http::header_list de = {{"Accept-Language", "de"}};
    const http::header_list en = {{"Accept-Language", "en"}};
    const auto first = store(*st, "k", "de body", {{"Vary", "Accept-Language"}}, de);
    const auto second = store(*st, "k", "en body", {{"Vary", "Accept-Language"}}, en);
    EXPECT_NE(first, second);
    // A miss would not fail here but create a record with a new id, so comparing ids is what
    // proves the match.
    EXPECT_EQ(*st->findOrCreate(krel::string_ref("k"), de), first);
    EXPECT_EQ(*st->findOrCreate(krel::string_ref("k"), en), second);
    // Without Vary every request with the key matches; the earlier record wins.
    const auto plainA = store(*st, "p", "a");
    auto pending = st->findOrCreate(krel::string_ref("p-other"), {});
    ASSERT_TRUE(pending);
    // A pending record matches nothing and is not saved.
    EXPECT_NE(*st->findOrCreate(krel::string_ref("p-other"), {}), *pending);
    EXPECT_EQ(*st->findOrCreate(krel::string_ref("p"), de), plainA);
}

TEST_F(CacheStorage, EvictionRemovesTheLeastRecentlyUsedUntilBelowTheLimitAndSkipsWhatCannotGo) {
    h2_cache_test::ShiftedClock clock;
    const std::uint64_t file = 100 + 16;
    // The limit is 348 bytes. a and b take 232; c brings the sum to 348, which is not below the
    // limit, so a goes and 232 remain.
    auto st = open(3 * file);
    const auto a = store(*st, "a", std::string(100, 'a'));
    // The steps give each entry a distinct access time; without them the order of eviction would
    // not be determined by use.
    clock.advanceSeconds(10);
    const auto b = store(*st, "b", std::string(100, 'b'));
    clock.advanceSeconds(10);
    const auto c = store(*st, "c", std::string(100, 'c'));
    // Exactly at the limit: the oldest went.
    ASSERT_EQ(st->records().size(), 2);
    EXPECT_EQ(st->records()[0].id, b);
    EXPECT_EQ(st->records()[1].id, c);
    EXPECT_FALSE(st->load(a));

    clock.advanceSeconds(10);
    EXPECT_TRUE(st->load(b)); // b is now the most recent
    // c's body cannot be deleted (a folder stands in for it): eviction goes on with the next.
    krel::string tc;
    krel::uuid::to_string(tc, c);
    const std::string cPath = dir() + "/" + s(tc);
    std::filesystem::remove(cPath);
    // The folder is not empty, so a plain remove of that path fails.
    std::filesystem::create_directories(cPath + "/x");
    clock.advanceSeconds(10);
    // Again 232 + 116 = 348. c is the oldest but cannot be deleted and keeps its record, so b goes
    // although it was used later.
    const auto d = store(*st, "d", std::string(100, 'd'));
    ASSERT_EQ(st->records().size(), 2);
    EXPECT_EQ(st->records()[0].id, c);
    EXPECT_EQ(st->records()[1].id, d);
}

TEST_F(CacheStorage, AnIndexThatCannotBeSavedLeavesNoPendingRecord) {
    // A folder that is not empty stands where the index file belongs, so it can be neither read
    // nor replaced. Opening still works and starts out empty.
    std::filesystem::create_directories(dir() + "/_index/blocked");
    auto st = open();
    // findOrCreate needs the index saved before it hands out an id; when that fails it returns
    // nothing and has to take back the record it had added.
    EXPECT_FALSE(st->findOrCreate(krel::string_ref("k"), {}));
    EXPECT_TRUE(st->records().empty());
}

} // namespace
