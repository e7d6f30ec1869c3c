#include "krel_stable_array.h"
#include "krel_string_cache.h"

#include "krel_exception.h"
#include "krel_lookup3.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using shared_text = krel::stable_array<char>;

// Records every block the arrays free, with the number of bytes wiped first.
struct free_log {
    static inline std::vector<std::pair<const void*, std::size_t>> freed;
    static void record(const void* data, std::size_t wiped) { freed.emplace_back(data, wiped); }
    free_log() {
        freed.clear();
        krel::hidden::set_array_free_observer(&record);
    }
    ~free_log() { krel::hidden::set_array_free_observer(nullptr); }
    static bool was_freed(const void* data) {
        for (auto& [p, n] : freed)
            if (p == data)
                return true;
        return false;
    }
};

// Texts that all fall into one bucket that holds nothing yet, each starting with `prefix`.
std::vector<std::string> texts_in_one_empty_bucket(const std::string& prefix, std::size_t n,
                                                   std::int32_t* bucket = nullptr) {
    // The cache never empties a bucket, so in a process that already ran many tests every bucket may
    // hold entries; the search is bounded and the caller skips when it finds none.
    std::map<std::int32_t, std::vector<std::string>> by_bucket;
    for (int i = 0; i < 200000; ++i) {
        std::string text = prefix + std::to_string(i);
        std::int32_t b = krel::string_cache::bucket_of(std::string_view(text));
        auto& group = by_bucket[b];
        group.push_back(text);
        if (group.size() == n && krel::string_cache::bucket_entries(b).size() == 0) {
            if (bucket)
                *bucket = b;
            return group;
        }
    }
    return {};
}

#define SKIP_WITHOUT_EMPTY_BUCKET(texts)                                                                  \
    if ((texts).empty())                                                                               \
    GTEST_SKIP() << "every cache bucket already holds entries in this process"

std::vector<std::string> entries_of(std::int32_t bucket) {
    std::vector<std::string> out;
    for (const auto& entry : krel::string_cache::bucket_entries(bucket))
        out.emplace_back(entry.data(), std::size_t(entry.size()));
    return out;
}

TEST(StableArray, EmptyTextIsTheUncountedEmptyString) {
    free_log log;
    {
        shared_text empty(krel::array_const_ref<char>(nullptr, 0));
        EXPECT_TRUE(empty.empty());
        EXPECT_EQ(empty.size(), 0);
        EXPECT_EQ(empty.use_count(), 0);
        EXPECT_STREQ(empty.c_str(), "");
        EXPECT_EQ(empty.data(), krel::hidden::array_empty_data());
        shared_text copy = empty;
        EXPECT_EQ(copy.use_count(), 0);
    }
    EXPECT_TRUE(free_log::freed.empty()) << "releasing the empty string touches no memory";
}

TEST(StableArray, UncountedTextIsNeverCountedFreedOrCached) {
    free_log log;
    const char* block = nullptr;
    {
        const shared_text word = shared_text::uncounted(std::string_view("uncounted-test word"));
        ASSERT_EQ(std::string_view(word.view()), "uncounted-test word");
        EXPECT_EQ(word.c_str()[word.size()], '\0');
        block = word.data();
        std::vector<shared_text> copies(100, word);
        EXPECT_EQ(word.use_count(), 1) << "copies leave the count alone";
        EXPECT_TRUE(copies.back() == word);
        EXPECT_NE(shared_text("uncounted-test word").data(), block) << "the cache never hands it out";
        EXPECT_TRUE(shared_text::uncounted(std::string_view()).empty());
    }
    EXPECT_FALSE(free_log::was_freed(block));
    // Each call takes room of its own; once the arena is full the text is an ordinary counted one.
    const std::string big(4000, 'u');
    shared_text last;
    for (int i = 0; i < 16; ++i)
        last = shared_text::uncounted(std::string_view(big));
    EXPECT_EQ(std::string_view(last.view()), big);
    EXPECT_EQ(last.use_count(), 2) << "this user and the cache";
}

TEST(StableArray, UnsharedTextStaysOutOfTheCacheAndIsFreedWithItsLastUser) {
    free_log log;
    krel::string text(krel::string_ref("unshared-test text"));
    const char* own = text.data();
    shared_text field = shared_text::unshared(std::move(text));
    EXPECT_TRUE(text.empty()) << "the string's block became the shared string";
    EXPECT_EQ(field.data(), own);
    EXPECT_EQ(std::string_view(field.view()), "unshared-test text");
    EXPECT_EQ(field.c_str()[field.size()], '\0');
    EXPECT_EQ(field.use_count(), 1) << "no reference of the cache's";
    {
        const shared_text other("unshared-test text");
        EXPECT_NE(other.data(), own) << "the cache never hands it out";
        EXPECT_TRUE(other == field);
    }
    field.release();
    EXPECT_TRUE(free_log::was_freed(own)) << "nothing keeps it past its last user";
    EXPECT_TRUE(shared_text::unshared(krel::string()).empty());
}

TEST(StableArray, EqualTextsShareOneBlockCountedForEveryUserAndTheCache) {
    shared_text first("stable-share-test text");
    shared_text second(std::string_view("stable-share-test text"));
    EXPECT_EQ(first.data(), second.data());
    EXPECT_EQ(first.use_count(), 3) << "two users and the cache";

    const char* block = first.data();
    first.release();
    second.release();
    EXPECT_TRUE(first.empty());
    shared_text again("stable-share-test text");
    EXPECT_EQ(again.data(), block) << "the cache kept the block alive";
    EXPECT_EQ(again.use_count(), 2);
}

TEST(StableArray, BlockOfAShortTextHasRoomForFourAndZeroesTheRest) {
    shared_text text("k3x");
    ASSERT_EQ(text.size(), 3);
    EXPECT_EQ(text.data()[3], '\0');
    EXPECT_EQ(text.data()[4], '\0') << "the slot after the terminator belongs to the block and is zero";
}

TEST(StableArray, TakingAStringReusesItsBlockOnAMiss) {
    // The process's cache keeps what it saw: a text of its own for each run of the test is a miss.
    static int runs = 0;
    const std::string text = "stable-adopt-test text that is new " + std::to_string(++runs);
    krel::string source{krel::string_ref(text)};
    source.reserve(64);
    const char* block = source.data();
    shared_text made(std::move(source));
    EXPECT_EQ(made.data(), block) << "no copy";
    EXPECT_TRUE(source.empty());
    EXPECT_EQ(made, krel::string(krel::string_ref(text)));
    for (std::int32_t i = made.size(); i <= 64; ++i)
        ASSERT_EQ(made.data()[i], '\0') << "byte " << i;

    krel::string same{krel::string_ref(text)};
    shared_text hit(std::move(same));
    EXPECT_EQ(hit.data(), block);
    EXPECT_FALSE(same.empty()) << "on a hit the string keeps its text";
}

TEST(StableArray, AssignmentKeepsCountsRight) {
    shared_text a("stable-assign-test a");
    shared_text b("stable-assign-test b");
    const auto count_a = a.use_count();
    a = a;
    EXPECT_EQ(a.use_count(), count_a);
    a = std::move(a);
    EXPECT_EQ(a.use_count(), count_a);

    a = b;
    EXPECT_EQ(a.data(), b.data());
    EXPECT_EQ(b.use_count(), 3);
    shared_text c = std::move(a);
    EXPECT_TRUE(a.empty());
    EXPECT_EQ(b.use_count(), 3);
    c = krel::array_const_ref<char>("stable-assign-test a");
    EXPECT_EQ(c, "stable-assign-test a");
    EXPECT_EQ(b.use_count(), 2);
}

TEST(StableArray, ComparesInTextOrder) {
    struct {
        const char* a;
        const char* b;
        int expected;
    } cases[] = {
        {"ab", "abc", -1}, {"abc", "ab", 1}, {"abc", "abc", 0}, {"abd", "abcd", 1}, {"", "a", -1},
        {"\xC3\xA4", "z", 1}, // bytes order unsigned
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.a << " vs " << c.b);
        shared_text a(c.a), b(c.b);
        EXPECT_EQ(krel::compare(a, b), c.expected);
        EXPECT_EQ(a == b, c.expected == 0);
        EXPECT_EQ((a <=> b) < 0, c.expected < 0);
    }
}

TEST(StableArray, TooLongTextRaisesBeforeAnythingIsRead) {
    const char byte = 'x';
    // The length alone decides; the bytes are never touched.
    krel::array_const_ref<char> too_long(&byte, 2147483639);
    EXPECT_THROW(shared_text{too_long}, krel::general_exception);
}

// --- the cache ----------------------------------------------------------------------------------

TEST(StringCache, HitsAndMisses) {
    EXPECT_TRUE(krel::string_cache::find("string-cache-miss never made").empty());
    EXPECT_TRUE(krel::string_cache::find("").empty());
    shared_text made("string-cache-hit text");
    shared_text found = krel::string_cache::find("string-cache-hit text");
    EXPECT_EQ(found.data(), made.data());
    EXPECT_EQ(made.use_count(), 3);
    EXPECT_TRUE(krel::string_cache::find("string-cache-hit tex").empty()) << "a prefix is no match";
}

TEST(StringCache, BucketIsChosenByLookup3OfTheBytes) {
    const std::string_view text = "Four score and seven years ago";
    EXPECT_EQ(krel::string_cache::bucket_of(text), std::int32_t(0x17770551u & 0x1FF));
    EXPECT_EQ(krel::string_cache::bucket_of(""), std::int32_t(0xdeadbeefu & 0x1FF));
}

TEST(StringCache, HitsMoveHalfwayToTheFront) {
    std::int32_t bucket = 0;
    auto texts = texts_in_one_empty_bucket("cache-front-", 8, &bucket);
    SKIP_WITHOUT_EMPTY_BUCKET(texts);
    std::vector<shared_text> held;
    for (auto& t : texts)
        held.emplace_back(t);
    EXPECT_EQ(entries_of(bucket), texts);

    struct {
        int hit;
        std::vector<int> order;
    } steps[] = {
        {5, {0, 1, 5, 2, 3, 4, 6, 7}}, // position 5 moves to 2
        {7, {0, 1, 5, 7, 2, 3, 4, 6}}, // position 7 moves to 3
        {0, {0, 1, 5, 7, 2, 3, 4, 6}}, // the front stays
        {1, {1, 0, 5, 7, 2, 3, 4, 6}}, // position 1 moves to 0
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.hit);
        shared_text found = krel::string_cache::find(std::string_view(texts[step.hit]));
        ASSERT_EQ(found.data(), held[step.hit].data());
        std::vector<std::string> expected;
        for (int i : step.order)
            expected.push_back(texts[i]);
        EXPECT_EQ(entries_of(bucket), expected);
    }
}

TEST(StringCache, FullBucketReplacesItsLastEntryAndReleasesIt) {
    std::int32_t bucket = 0;
    auto texts = texts_in_one_empty_bucket("cache-evict-", 10, &bucket);
    SKIP_WITHOUT_EMPTY_BUCKET(texts);
    std::vector<shared_text> held;
    for (int i = 0; i < 8; ++i)
        held.emplace_back(texts[i]);

    free_log log;
    // The last entry is in use: replacing it only drops the cache's reference.
    EXPECT_EQ(held[7].use_count(), 2);
    shared_text ninth(texts[8]);
    EXPECT_EQ(held[7].use_count(), 1);
    auto entries = entries_of(bucket);
    ASSERT_EQ(entries.size(), 8u);
    EXPECT_EQ(entries[7], texts[8]);
    EXPECT_EQ(entries[6], texts[6]);

    // Its last user's release now frees the block, after wiping the text and its terminator.
    const char* seventh = held[7].data();
    held[7].release();
    ASSERT_TRUE(free_log::was_freed(seventh));
    EXPECT_EQ(free_log::freed.back().second, texts[7].size() + 1);
    EXPECT_TRUE(krel::string_cache::find(std::string_view(texts[7])).empty());

    // An entry nobody uses any more is freed by the replacement itself.
    const char* ninth_block = ninth.data();
    ninth.release();
    EXPECT_FALSE(free_log::was_freed(ninth_block)) << "the cache still holds it";
    shared_text tenth(texts[9]);
    EXPECT_TRUE(free_log::was_freed(ninth_block));
    EXPECT_EQ(entries_of(bucket).back(), texts[9]);
}

TEST(StringCache, ThreadsMakeCopyAndReleaseSharedStringsConcurrently) {
    // Twelve texts in one bucket of eight: every thread keeps hitting, inserting and evicting while
    // the others copy and release the same blocks.
    auto texts = texts_in_one_empty_bucket("cache-threads-", 12);
    SKIP_WITHOUT_EMPTY_BUCKET(texts);
    constexpr int threads = 8;
    constexpr int iterations = 3000;
    std::atomic<int> mismatches{0};
    std::barrier start(threads);
    std::vector<shared_text> common;
    for (auto& t : texts)
        common.emplace_back(t);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            std::vector<shared_text> mine(texts.size());
            start.arrive_and_wait();
            for (int i = 0; i < iterations; ++i) {
                const std::size_t k = std::size_t(i * 7 + t) % texts.size();
                switch (i % 4) {
                case 0:
                    mine[k] = shared_text(texts[k]);
                    break;
                case 1:
                    mine[k] = common[k];
                    break;
                case 2:
                    mine[k] = krel::string_cache::find(std::string_view(texts[k]));
                    break;
                default:
                    mine[k].release();
                    break;
                }
                if (!mine[k].empty() && std::string_view(mine[k].view()) != texts[k])
                    mismatches.fetch_add(1);
            }
        });
    }
    for (auto& w : workers)
        w.join();
    EXPECT_EQ(mismatches, 0);
    for (std::size_t k = 0; k < texts.size(); ++k)
        EXPECT_EQ(std::string_view(common[k].view()), texts[k]);
}

} // namespace
