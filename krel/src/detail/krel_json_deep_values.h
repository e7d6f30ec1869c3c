#pragma once

// Copy and destruction of the JSON models' nested values: natural recursion while the thread's stack has
// room, an explicit work list beyond that. Values read from text are bounded in depth, but code may nest
// values without limit.

#include "krel_array.h"

#include <cstdint>
#include <utility>

namespace krel::hidden {

// Counts the containers this thread has open in recursive copies and destructions. A walk that finds no
// room left goes on with a work list instead of recursing further.
class json_recursion_scope {
public:
    static bool has_room() noexcept { return open_containers < budget; }

    json_recursion_scope() noexcept { ++open_containers; }
    ~json_recursion_scope() { --open_containers; }
    json_recursion_scope(const json_recursion_scope&) = delete;
    json_recursion_scope& operator=(const json_recursion_scope&) = delete;

private:
    static constexpr int budget = 48;
    static inline thread_local int open_containers = 0;
};

// Destroys the container `root` without recursion: its non-empty nested containers are moved onto a work
// list (each left null) and destroyed in turn the same way, so that `release` only ever meets a container
// whose children are scalars or empty containers. `shape` tells containers apart and reaches children
// (is_container(v), child_count(v), child(v, i)); release(v) destroys v's payload and leaves v null.
// Growing the work list may fail only when memory is exhausted, which ends the process as any failure
// in a destructor does.
template <class Object, class Shape, class Release>
void destroy_iteratively(Object& root, const Shape& shape, Release release) noexcept {
    krel::array<Object> work;
    const auto detach_nested = [&](Object& v) {
        const std::int32_t n = shape.child_count(v);
        for (std::int32_t i = 0; i < n; ++i) {
            Object& c = shape.child(v, i);
            if (shape.is_container(c) && shape.child_count(c) > 0)
                work.push_back(std::move(c));
        }
    };
    detach_nested(root);
    release(root);
    while (work.size() > 0) {
        Object v(std::move(work[work.size() - 1]));
        work.erase_back(1);
        detach_nested(v);
        release(v);
    }
}

} // namespace krel::hidden
