#include "krel_ring_buffer.h"

#include <deque>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace {

krel::array_const_ref<std::uint8_t> bytes(const std::vector<std::uint8_t>& v) {
    return {v.data(), static_cast<std::int32_t>(v.size())};
}

std::vector<std::uint8_t> drain(krel::ring_buffer& ring, std::size_t n) {
    std::vector<std::uint8_t> out(n);
    out.resize(ring.read({out.data(), static_cast<std::int32_t>(n)}));
    return out;
}

TEST(RingBuffer, FirstAppendFillsAnExactBlock) {
    krel::ring_buffer ring;
    EXPECT_EQ(ring.size(), 0u);
    EXPECT_EQ(ring.readable().size(), 0);
    EXPECT_TRUE(ring.write(bytes({1, 2, 3, 4, 5})));
    EXPECT_EQ(ring.size(), 5u);
    // The block is exactly full: the next byte forces a new block that holds all six in order.
    EXPECT_TRUE(ring.write(bytes({6})));
    EXPECT_EQ(drain(ring, 100), (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6}));
    EXPECT_TRUE(ring.empty());
}

TEST(RingBuffer, WrappedContentIsReadableInTwoRuns) {
    krel::ring_buffer ring;
    ring.write(bytes({1, 2, 3, 4, 5, 6, 7, 8})); // block of 9
    ring.skip(5);                                 // read sits past the start: the tail may wrap
    ring.write(bytes({9, 10, 11, 12}));
    EXPECT_EQ(ring.size(), 7u);
    auto first = ring.readable();
    ASSERT_EQ(first.size(), 4); // 6, 7, 8, 9 up to the end of the block
    EXPECT_EQ(first[0], 6);
    EXPECT_EQ(first[3], 9);
    ring.skip(static_cast<std::size_t>(first.size()));
    auto second = ring.readable();
    ASSERT_EQ(second.size(), 3);
    EXPECT_EQ(second[0], 10);
    EXPECT_EQ(second[2], 12);
}

TEST(RingBuffer, AppendIntoWrappedFreeRoomKeepsHeldBytes) {
    // Content wraps and the free room lies between write and read: an append that fits goes there
    // without a new block and leaves the bytes held at the end of the block alone.
    krel::ring_buffer ring;
    ring.write(bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10})); // block of 11
    ring.skip(8);
    ring.write(bytes({11, 12, 13, 14})); // wraps
    ring.skip(1);
    ring.write(bytes({15, 16, 17}));
    EXPECT_EQ(drain(ring, 100), (std::vector<std::uint8_t>{10, 11, 12, 13, 14, 15, 16, 17}));
}

TEST(RingBuffer, SkippingMoreThanHeldEmpties) {
    krel::ring_buffer ring;
    ring.write(bytes({1, 2, 3}));
    ring.skip(1000);
    EXPECT_TRUE(ring.empty());
    EXPECT_EQ(ring.readable().size(), 0);
    EXPECT_EQ(drain(ring, 4).size(), 0u);
    ring.write(bytes({4}));
    EXPECT_EQ(drain(ring, 4), (std::vector<std::uint8_t>{4}));
}

TEST(RingBuffer, BehavesAsAQueueUnderRandomTraffic) {
    std::mt19937 rng(1234);
    krel::ring_buffer ring;
    std::deque<std::uint8_t> model;
    std::uint8_t next = 0;
    for (int step = 0; step < 20000; ++step) {
        SCOPED_TRACE(step);
        switch (rng() % 3) {
        case 0: {
            std::vector<std::uint8_t> in(rng() % 40);
            for (auto& b : in)
                model.push_back(b = next++);
            ASSERT_TRUE(ring.write(bytes(in)));
            break;
        }
        case 1: {
            const std::size_t want = rng() % 50;
            auto out = drain(ring, want);
            ASSERT_EQ(out.size(), std::min(want, model.size()));
            for (auto b : out) {
                ASSERT_EQ(b, model.front());
                model.pop_front();
            }
            break;
        }
        default: {
            auto run = ring.readable();
            ASSERT_LE(static_cast<std::size_t>(run.size()), model.size());
            if (!model.empty()) {
                ASSERT_GT(run.size(), 0);
                ASSERT_EQ(run[0], model.front());
            }
            const std::size_t n = rng() % 30;
            ring.skip(n);
            for (std::size_t i = 0; i < n && !model.empty(); ++i)
                model.pop_front();
        }
        }
        ASSERT_EQ(ring.size(), model.size());
    }
}

TEST(RingBuffer, MovesOwnership) {
    krel::ring_buffer a;
    a.write(bytes({7, 8}));
    krel::ring_buffer b(std::move(a));
    EXPECT_TRUE(a.empty());
    EXPECT_EQ(drain(b, 9), (std::vector<std::uint8_t>{7, 8}));
}

} // namespace
