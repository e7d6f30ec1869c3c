// Records every block the arrays free, and whether it held only zeros when the allocator got it back:
// the wipe-before-free checks of the containers and of the code that keeps secrets in them.
#pragma once

#include "krel_array.h"

#include <cstddef>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace free_observer {

struct freed_block {
    const void* data;
    std::size_t bytes;
    bool all_zero;
};

// While alive, appends every block the arrays free to `blocks`. One at a time: the hook is process-wide.
class recorder {
public:
    explicit recorder(std::vector<freed_block>& blocks) noexcept {
        target = &blocks;
        krel::hidden::set_array_free_observer(&record);
    }
    ~recorder() {
        krel::hidden::set_array_free_observer(nullptr);
        target = nullptr;
    }
    recorder(const recorder&) = delete;
    recorder& operator=(const recorder&) = delete;

private:
    static void record(const void* data, std::size_t bytes) {
        if (!target)
            return;
        const auto* p = static_cast<const unsigned char*>(data);
        bool zero = true;
        for (std::size_t i = 0; i < bytes; ++i)
            zero = zero && p[i] == 0;
        target->push_back({data, bytes, zero});
    }

    static inline std::vector<freed_block>* target = nullptr;
};

// A fixture recording the blocks freed during each test in `freed`.
class fixture : public ::testing::Test {
protected:
    void SetUp() override { _recording.emplace(freed); }
    void TearDown() override { _recording.reset(); }

    // Whether the block of that address and size was freed, holding only zeros by then.
    bool freed_wiped(const void* data, std::size_t bytes) const {
        for (const auto& f : freed)
            if (f.data == data && f.bytes == bytes)
                return f.all_zero;
        return false;
    }

    std::vector<freed_block> freed;

private:
    std::optional<recorder> _recording;
};

} // namespace free_observer
