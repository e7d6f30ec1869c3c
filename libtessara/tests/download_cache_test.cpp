// The download cache: its index through the context's periodic notification and back after a
// restart, the tolerant reading of cacheInfo.xml (and Python's reading of what we write), expiry at
// the second, and the deletion of replaced files, which never reaches outside the cache folder; the
// HTTP dates and Retry-After values that the downloader reads.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "command_test_support.h"
#include "download_test_support.h"
#include "fuzz_seed_support.h"
#include "krel_xml_tree.h"
#include "private_home_test_support.h"
#include "sdk_test_support.h"
#include "shared/Modules/LibTessaraModule.h"
#include "shared/SdkServiceHolder.h"
#include "shared/Download/CacheHeaders.h"
#include "shared/Download/CacheInfo.h"

namespace {

using download_test::pathOf;
using download_test::text;
using Rurezizer::Downloader::CacheEntry;

// Drives the cache manager through a fixture that builds its services over a temporary folder,
// with the wall clock frozen at one second so that expiry results cannot drift. The tests put
// files into the cache folder, store entries that name them, then look at the held entries, the
// index on disk and the files that remain. A restart is another start(), which drops the old
// services and resolves new ones over the same folder. Two tests do without the fixture: the
// header parsing needs no services, and the module test goes through the process-wide registry.
bool exists(const std::string& p) {
    struct stat st {};
    // Any stat failure counts as absent, and a folder counts as present just as a file does.
    return ::stat(p.c_str(), &st) == 0;
}

class DownloadCache : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here ends SetUp and keeps gtest from running the test body, so no test
        // meets a null services pointer.
        ASSERT_TRUE(folder.valid());
        services = std::make_unique<download_test::Services>(folder.path("home"));
    }

    // The fields other than the path keep their defaults, so an entry has no validators and no
    // expiry unless the test sets them.
    CacheEntry entryAt(const std::string& file) {
        CacheEntry e;
        e.path = pathOf(file);
        return e;
    }
    // Creates the cache folder on demand, since a test may call this before anything else has made
    // it, and uses the name as the file's content. Calling it again with the folder in place is
    // harmless.
    std::string inCache(const std::string& name) {
        std::filesystem::create_directories(services->cacheFolder());
        const std::string p = services->cacheFolder() + "/" + name;
        krel_test::write_file(p, name);
        return p;
    }

    // Members are destroyed in reverse order: the services stop first, while their folder and the
    // fixed clock are still there, and the clock then puts back the source that it replaced.
    download_test::WallClock clock{2'000'000'000};
    krel_test::temp_folder folder;
    std::unique_ptr<download_test::Services> services;
};

TEST_F(DownloadCache, TheIndexIsWrittenByTheNotificationOnlyWhenChangedAndReadBackAfterARestart) {
    auto& cache = *services->cache;
    CacheEntry a = entryAt(inCache("aaaaaaaa"));
    a.etag = krel::string("\"v1\"");
    a.lastModified = 1'700'000'000;
    a.expires = 2'000'000'100;
    a.maxAgeExpires = 3'000'000'000; // past 2038: kept whole
    a.ls = 7;
    a.headers.emplace_back(krel::string("Content-Type"), krel::string("text/plain"));
    // The outer spaces and the markup characters must come back unchanged, which needs both
    // escaping on writing and no trimming on reading.
    a.headers.emplace_back(krel::string("X-Odd"), krel::string("  spaced <&> \"value\"  "));
    cache.update(a, "https://b.test/z");
    CacheEntry b = entryAt(inCache("bbbbbbbb"));
    cache.update(b, "https://a.test/");
    CacheEntry c = entryAt(inCache("cccccccc"));
    cache.update(c, ""); // the empty URL is a key like any other

    services->context->onContextNotification();
    ASSERT_TRUE(exists(services->indexFile()));
    EXPECT_FALSE(services->impl().isDirty());

    // Nothing changed: the file is not written again.
    std::remove(services->indexFile().c_str());
    // The file was deleted just above, so a needless second write would show itself by bringing it
    // back.
    services->context->onContextNotification();
    EXPECT_FALSE(exists(services->indexFile()));
    // Removing an unknown URL still counts as a change.
    cache.remove("https://unknown.test/");
    EXPECT_TRUE(cache.save());
    // The restart below reads this file, so it must be on disk again before the test goes on.
    ASSERT_TRUE(exists(services->indexFile()));

    // start() stops the old services first, so the reference `cache` must not be used from here
    // on; `again` takes its place.
    services->start();
    auto& again = *services->cache;
    EXPECT_EQ(again.find("https://b.test/z"), nullptr); // nothing is read at start-up
    ASSERT_TRUE(again.load());
    // Loading is not a change: if it set the flag, the next notification would rewrite the index
    // that was just read.
    EXPECT_FALSE(services->impl().isDirty());
    const auto entries = services->impl().entries();
    // The URLs were stored as b.test, a.test and empty, but they come back in sorted order, with
    // the empty one first.
    ASSERT_EQ(entries.size(), 3);
    EXPECT_EQ(text(entries[0].first), "");
    EXPECT_EQ(text(entries[1].first), "https://a.test/");
    EXPECT_EQ(text(entries[2].first), "https://b.test/z");
    EXPECT_TRUE(entries[2].second == a);
    EXPECT_TRUE(entries[1].second == b);
    EXPECT_TRUE(entries[0].second == c);

    // Python's XML reader sees the same index.
    const auto out = krel_test::run_command(
        "/usr/bin/python3 -c \"import sys,xml.etree.ElementTree as E\n"
        "for i in E.parse(sys.argv[1]).getroot():\n"
        " print(repr(i.get('url')), i.get('ia'), i.get('etag'), [(h.get('name'), h.text) for h in i.findall('header')])\" " +
        krel_test::shell_quote(services->indexFile()));
    // The number after the URL is the ia attribute, which holds maxAgeExpires. Python prints None
    // for a missing attribute, so the two spaces after 0 show that an empty etag is written as an
    // empty attribute and not left out.
    EXPECT_EQ(out.output, "'' 0  []\n"
                          "'https://a.test/' 0  []\n"
                          "'https://b.test/z' 3000000000 \"v1\" [('Content-Type', 'text/plain'), "
                          "('X-Odd', '  spaced <&> \"value\"  ')]\n");
}

TEST_F(DownloadCache, ReadingIsTolerantAndRefusesPathsOutsideTheCacheFolder) {
    // This file is never created: loading accepts an entry by where its path points, whether or
    // not the file is there.
    const std::string inside = services->cacheFolder() + "/kept0001";
    // The root's name does not matter, but only elements spelled exactly "item" count. The path
    // with /../../ begins with the cache folder's own text, so a plain prefix comparison would let
    // it through; it is refused only if the dots are taken into account.
    const std::string document =
        "<anything>"
        "<item url='u' expires='12x' lm='99999999999999999999' ls='-4' ia='' etag='e1'><path>" + inside + "</path></item>"
        "<other url='skipped'/>"
        "<Item url='wrong case'/>"
        "<item url='u' expires='5' lm='6' etag='e2'><header name='A'>1</header><junk/><header>2</header>"
        "<path>" + inside + "</path><path>/ignored/second</path></item>"
        "<item expires='1'><path>" + inside + "</path></item>"
        "<item url='escape'><path>" + services->cacheFolder() + "/../../secret</path></item>"
        "<item url='elsewhere'><path>/etc/passwd</path></item>"
        "<item url='nopath'/>"
        "</anything>";
    // Eight elements leave two entries, listed in URL order. The item without a url is kept under
    // the empty key. The second item for u replaces the first as a whole: expires is 5, lm is 6,
    // etag is e2, and ls is 0 because the second item has none.
    struct {
        const char* url;
        std::int64_t expires, lm, ls;
        const char* etag;
        int headers;
    } const expected[] = {{"", 1, 0, 0, "", 0}, {"u", 5, 6, 0, "e2", 2}};

    std::filesystem::create_directories(services->cacheFolder());
    krel_test::write_file(services->indexFile(), document);
    record_fuzz_seed("download_cache_info_fuzz", document);
    ASSERT_TRUE(services->cache->load());
    const auto entries = services->impl().entries();
    ASSERT_EQ(entries.size(), 2);
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(expected[i].url);
        const CacheEntry& e = entries[i].second;
        EXPECT_EQ(text(entries[i].first), expected[i].url);
        EXPECT_EQ(e.expires, expected[i].expires);
        EXPECT_EQ(e.lastModified, expected[i].lm);
        EXPECT_EQ(e.ls, expected[i].ls);
        EXPECT_EQ(text(e.etag), expected[i].etag);
        EXPECT_EQ(e.headers.size(), expected[i].headers);
        EXPECT_EQ(e.path.to_string().view(), krel::string_ref(inside));
    }
    // A header without a name is kept under an empty name, while the unknown element between the
    // two headers is skipped, hence the count of 2.
    EXPECT_EQ(text(entries[1].second.headers[1].first), "");
    EXPECT_EQ(text(entries[1].second.headers[1].second), "2");

    // A broken file leaves what is held.
    krel_test::write_file(services->indexFile(), "<items><item url='x'>");
    // A load that dropped the held entries before it had parsed the whole document would leave
    // none here.
    EXPECT_FALSE(services->cache->load());
    EXPECT_EQ(services->impl().entries().size(), 2);
}

TEST_F(DownloadCache, ExpiryIsDecidedAtTheSecondAndExpiredEntriesAreStillFound) {
    // Must be the second at which the fixture's clock stands, because isExpired is given that
    // clock's time below. The clock does not move, so the cases on the very second are exact.
    const std::int64_t now = 2'000'000'000;
    // A max-age time other than 0 decides alone: with Expires at now + 10 and max-age at now - 1
    // the entry is expired. Expires counts only when max-age is 0. A time equal to now is still
    // fresh, and with both at 0 the entry is expired.
    struct {
        const char* name;
        std::int64_t expires, maxAgeExpires;
        bool expired;
    } const cases[] = {
        {"max-age ahead, Expires behind", now - 10, now + 10, false},
        {"max-age behind, Expires ahead", now + 10, now - 1, true},
        {"Expires this very second", now, 0, false},
        {"max-age this very second", 0, now, false},
        {"no expiry at all", 0, 0, true},
        {"Expires behind", now - 1, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CacheEntry e;
        e.expires = c.expires;
        e.maxAgeExpires = c.maxAgeExpires;
        // The case name serves as the URL, so each case has its own entry and none replaces
        // another.
        services->cache->update(e, c.name);
        const CacheEntry* found = services->cache->find(c.name);
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(found->isExpired(krel::time::now_seconds64().value), c.expired);
    }
    EXPECT_EQ(services->cache->find("never stored"), nullptr);
}

TEST_F(DownloadCache, UpdateDeletesTheReplacedCopyButNeverAFileOutsideTheCache) {
    auto& cache = *services->cache;
    const std::string first = inCache("first001");
    const std::string second = inCache("second01");
    cache.update(entryAt(first), "u");
    // Deleting the replaced entry's file without comparing the paths would remove the very file
    // that the new entry names.
    cache.update(entryAt(first), "u"); // the same file: kept
    EXPECT_TRUE(exists(first));
    cache.update(entryAt(second), "u");
    EXPECT_FALSE(exists(first));
    EXPECT_TRUE(exists(second));
    // Linux names are case-sensitive: another spelling is another file.
    const std::string upper = inCache("SECOND01");
    // A comparison that ignored case would take both names for one file and leave second01 behind.
    cache.update(entryAt(upper), "u");
    EXPECT_FALSE(exists(second));

    // An entry naming a file elsewhere (as a forged index or a caller might) never gets it deleted.
    const std::string precious = folder.path("precious.txt");
    krel_test::write_file(precious, "keep me");
    // An update deals with the file of the entry that it replaces, so it takes a second update
    // under the same URL to put this file at risk.
    cache.update(entryAt(precious), "v");
    cache.update(entryAt(inCache("third001")), "v");
    EXPECT_TRUE(exists(precious));
    const std::string climbing = services->cacheFolder() + "/../../precious.txt";
    cache.update(entryAt(climbing), "w");
    cache.update(entryAt(inCache("fourth01")), "w");
    EXPECT_TRUE(exists(precious));

    // remove forgets the entry and keeps the file.
    cache.remove("w");
    EXPECT_EQ(cache.find("w"), nullptr);
    EXPECT_TRUE(exists(services->cacheFolder() + "/fourth01"));
}

TEST_F(DownloadCache, AnUnwritableIndexKeepsTheChangeForTheNextSave) {
    std::filesystem::create_directories(services->cacheFolder());
    ::mkdir(services->indexFile().c_str(), 0700); // a folder where the file should go
    services->cache->update(entryAt(inCache("aaaaaaaa")), "u");
    EXPECT_FALSE(services->cache->save());
    // If a failed save cleared the flag, the following save would see nothing to do and the change
    // would never reach the disk.
    EXPECT_TRUE(services->impl().isDirty());
    ::rmdir(services->indexFile().c_str());
    // No update comes in between, so this save works from the flag that the failed one left set.
    EXPECT_TRUE(services->cache->save());
    EXPECT_FALSE(services->impl().isDirty());

    const krel::filesystem2::path fresh = services->cache->newFilePath();
    // A proposed file lies directly in the cache folder, one segment below it, under a name of
    // eight characters.
    EXPECT_EQ(fresh.segment_count(), pathOf(services->cacheFolder()).segment_count() + 1);
    EXPECT_EQ(fresh.segments()[fresh.segment_count() - 1].size(), 8);
    EXPECT_TRUE(Rurezizer::Downloader::isInsideFolder(fresh, pathOf(services->cacheFolder())));
}

TEST(DownloadHeaders, DatesAndRetryAfterFromTheServerAreReadStrictly) {
    // An empty optional means that the text must be refused. The first three dates are one
    // instant: the weekday may be missing, and 09:49:37 at +0100 is 08:49:37 GMT.
    struct {
        const char* text;
        krel::optional<std::int64_t> seconds;
    } const dates[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", std::int64_t(784111777)},
        {"06 Nov 1994 08:49:37 GMT", std::int64_t(784111777)},
        {"Sun, 06 Nov 1994 09:49:37 +0100", std::int64_t(784111777)},
        {"Thu, 01 Jan 2099 00:00:00 GMT", std::int64_t(4070908800)},
        {"yesterday", nullptr},
        {"", nullptr},
    };
    for (const auto& d : dates) {
        SCOPED_TRACE(d.text);
        record_fuzz_seed("download_http_headers_fuzz", std::string("D") + d.text);
        const auto got = Rurezizer::Downloader::parseHttpDate(d.text);
        // Presence is compared first, and a mismatch ends the test, so neither optional is read
        // while empty.
        ASSERT_EQ(static_cast<bool>(got), static_cast<bool>(d.seconds));
        if (got) {
            EXPECT_EQ(*got, *d.seconds);
        }
    }
    // A cap below zero allows no wait at all rather than a negative one.
    EXPECT_EQ(*Rurezizer::Downloader::parseRetryAfter("50", 0, -1), 0);
}

TEST(DownloadCacheModule, TheRegistryMakesOneCacheThatTheContextTickSaves) {
    // The registry and the service holder are shared by the whole process, so registering the
    // module here would otherwise carry over into other tests.
    sdk_test::inFreshProcess([] {
        const sdk_test::PrivateHome home;
        Rurezizer::registerLibTessaraModule(Rurezizer::Modules::HierarchicalModuleRegistry::instance());
        const auto cache = Rurezizer::SdkServiceHolder::get<Rurezizer::Downloader::CacheManager>().lock();
        ASSERT_TRUE(cache);
        const auto paths = Rurezizer::SdkServiceHolder::get<Rurezizer::Filesystem::PathService>().lock();
        ASSERT_TRUE(paths);
        Rurezizer::Downloader::CacheEntry e;
        e.path = cache->newFilePath();
        cache->update(e, "https://example.test/a");
        const auto callbacks = Rurezizer::SdkServiceHolder::get<Rurezizer::ContextCallbacksService>().lock();
        ASSERT_TRUE(callbacks);
        // There is no call to save(): the URL can reach the disk only if the callbacks service
        // works on the same cache as the one updated above.
        callbacks->onContextNotification();
        const std::string index = text(paths->getCachePath().to_string()) + "/cacheInfo.xml";
        EXPECT_NE(krel_test::read_file(index).find("https://example.test/a"), std::string::npos);
        // A downloader made the usual way finds the same cache.
        Rurezizer::Downloader::Base downloader;
        // The definition and the destination are both empty, so start() returns false; the empty
        // callback is there only because start() takes one.
        EXPECT_FALSE(downloader.start(Rurezizer::WebService::Definition{}, krel::filesystem2::path(),
                                      [](Rurezizer::Downloader::Base&, const Rurezizer::Downloader::Response&) {}));
    });
}

} // namespace
