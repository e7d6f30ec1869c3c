// Reading a source to its end: known and unknown sizes, the failures, what a failure leaves behind, and
// the handle that shares a source.

#include "krel_read_all.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "krel_exception.h"

namespace {

// A source that delivers `length` bytes (0, 1, 2, ... mod 251), at most `cap` per read (0: as much as
// the buffer takes), announcing `announced` (nothing: unknown), and records each read's room and
// result.
class scripted final : public krel::deserializer {
public:
    scripted(std::int64_t length, krel::optional<std::int64_t> announced, std::int32_t cap = 0,
             std::int32_t overclaim = 0)
        : _length(length), _announced(announced), _cap(cap), _overclaim(overclaim) {}
    ~scripted() override { ++destroyed; }

    krel::seekable* as_seekable() override { return nullptr; }
    std::int32_t read(krel::array_ref<unsigned char> buffer) override {
        if (throw_at_read >= 0 && static_cast<std::int32_t>(rooms.size()) == throw_at_read)
            krel::throw_general_exception("source failed", KREL_LOCATION);
        std::int64_t n = std::min<std::int64_t>(buffer.size(), _length - _at);
        if (_cap > 0)
            n = std::min<std::int64_t>(n, _cap);
        for (std::int64_t k = 0; k < n; ++k)
            buffer[static_cast<std::int32_t>(k)] = static_cast<unsigned char>((_at + k) % 251);
        _at += n;
        rooms.push_back(buffer.size());
        results.push_back(static_cast<std::int32_t>(n) + (n > 0 ? _overclaim : 0));
        return results.back();
    }
    krel::optional<std::int64_t> remaining_size() override {
        if (!_announced)
            return nullptr;
        return *_announced - _at;
    }

    std::vector<std::int32_t> rooms, results;
    std::int32_t throw_at_read = -1;
    static inline int destroyed = 0;

private:
    std::int64_t _length;
    krel::optional<std::int64_t> _announced;
    std::int32_t _cap;
    std::int32_t _overclaim;
    std::int64_t _at = 0;
};

std::string pattern(std::size_t n) {
    std::string s;
    for (std::size_t k = 0; k < n; ++k)
        s += static_cast<char>(k % 251);
    return s;
}

template <class Buffer> std::string text_of(const Buffer& b) {
    return std::string(reinterpret_cast<const char*>(b.data()), static_cast<std::size_t>(b.size()));
}

struct read_case {
    const char* name;
    std::int64_t length;
    krel::optional<std::int64_t> announced;
    std::int32_t cap;
    std::int32_t overclaim;
    bool ok;
    std::size_t delivered; // bytes that reach the buffer, success or not
    std::vector<std::int32_t> rooms, results;
};

TEST(ReadAll, EachSizeKindInItsCallPattern) {
    constexpr std::int64_t limit = krel::string::capacity_limit();
    const read_case cases[] = {
        {"announces 10, delivers 9", 9, 10, 0, 0, false, 9, {10, 1}, {9, 0}},
        {"announces 10, delivers 10 in one read", 10, 10, 0, 0, true, 10, {10}, {10}},
        {"announces 10, delivers it 4 at a time", 10, 10, 4, 0, true, 10, {10, 6, 2}, {4, 4, 2}},
        {"announces 10, has 20: the rest stays unread", 20, 10, 0, 0, true, 10, {10}, {10}},
        {"announces 0", 5, 0, 0, 0, true, 0, {}, {}},
        {"announces a negative size", 5, -1, 0, 0, false, 0, {}, {}},
        {"announces more than a buffer can hold", 5, limit + 1, 0, 0, false, 0, {}, {}},
        {"claims more than it was given room for", 10, 10, 0, 1, false, 0, {10}, {11}},
        {"no size, fills every chunk", 10000, nullptr, 0, 0, true, 10000, {4096, 4096, 4096, 4096},
         {4096, 4096, 1808, 0}},
        {"no size, nothing to give", 0, nullptr, 0, 0, true, 0, {4096}, {0}},
        {"no size, 1000 at a time", 2500, nullptr, 1000, 0, true, 2500, {4096, 4096, 4096, 4096},
         {1000, 1000, 500, 0}},
        {"no size, claims more than the chunk", 5000, nullptr, 0, 1, false, 0, {4096}, {4097}},
    };
    for (const read_case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string expected = "ab" + pattern(c.delivered);
        {
            // Onto a string through the source interface: what was there stays, failure or not.
            scripted source(c.length, c.announced, c.cap, c.overclaim);
            krel::string out("ab");
            EXPECT_EQ(krel::append_all(source, out), c.ok);
            EXPECT_EQ(text_of(out), expected);
            EXPECT_EQ(source.rooms, c.rooms);
            EXPECT_EQ(source.results, c.results);
        }
        {
            // Onto a byte array through a handle sharing the source.
            krel::shared_ptr<scripted> source(new scripted(c.length, c.announced, c.cap, c.overclaim));
            krel::deserializer2 handle{krel::shared_ptr<krel::deserializer>(source)};
            krel::array<unsigned char> out(krel::array_const_ref<unsigned char>(
                reinterpret_cast<const unsigned char*>("ab"), 2));
            EXPECT_EQ(krel::append_all(handle, out), c.ok);
            EXPECT_EQ(text_of(out), expected);
            EXPECT_EQ(source->results, c.results);
        }
        {
            // read_all: a failure and an empty source look alike, and nothing is held on failure.
            krel::deserializer2 handle{krel::shared_ptr<krel::deserializer>(
                new scripted(c.length, c.announced, c.cap, c.overclaim))};
            const krel::array<unsigned char> all = krel::read_all(handle);
            EXPECT_EQ(text_of(all), c.ok ? expected.substr(2) : std::string());
            if (!c.ok) {
                EXPECT_EQ(all.capacity(), 0);
            }
        }
    }
}

TEST(ReadAll, EmptyHandlesAndSharedSources) {
    krel::deserializer2 none;
    EXPECT_TRUE(krel::read_all(none).empty());
    krel::string kept("x");
    EXPECT_TRUE(krel::append_all(none, kept));
    EXPECT_EQ(text_of(kept), "x");

    // A null pointer gives an empty handle, whose read_all is empty too.
    krel::deserializer2 from_null{krel::shared_ptr<krel::deserializer>()};
    EXPECT_FALSE(from_null);
    EXPECT_TRUE(krel::read_all(from_null).empty());

    // The handle holds a counted reference: the source goes with the last one, not with the handle.
    scripted::destroyed = 0;
    krel::shared_ptr<krel::deserializer> shared(new scripted(6, 6));
    {
        krel::deserializer2 handle(shared);
        ASSERT_TRUE(handle);
        EXPECT_EQ(handle.remaining_size().value(), 6);
        unsigned char first[2];
        EXPECT_EQ(handle.read(krel::array_ref<unsigned char>(first, 2)), 2);
        EXPECT_EQ(shared->remaining_size().value(), 4) << "the handle reads the shared source itself";
        EXPECT_EQ(handle.as_seekable(), nullptr);
    }
    EXPECT_EQ(scripted::destroyed, 0);
    {
        krel::deserializer2 last(std::move(shared));
        EXPECT_EQ(text_of(krel::read_all(last)), pattern(6).substr(2));
    }
    EXPECT_EQ(scripted::destroyed, 1);
}

// A source that raises mid-way: the error reaches the caller, and the buffer holds what came before and
// the bytes that arrived, never the room that was still unfilled.
TEST(ReadAll, SourceErrorsPropagateAndLeaveNoUnfilledRoom) {
    for (const bool sized : {true, false}) {
        SCOPED_TRACE(sized ? "known size" : "unknown size");
        scripted source(10000, sized ? krel::optional<std::int64_t>(10000) : nullptr, 1000);
        source.throw_at_read = 3;
        krel::string out("ab");
        EXPECT_THROW((void)krel::append_all(source, out), krel::general_exception);
        EXPECT_EQ(text_of(out), "ab" + pattern(3000));
    }
}

} // namespace
