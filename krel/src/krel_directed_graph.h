// A small directed graph that turns "depends on" relations into an order.
//
// An edge from a to b means that a depends on b. Vertices are values of any totally ordered type
// (int, krel::type_id_t). Every result depends only on the vertex values and the edges, never on the
// order in which they were added: the topological order is Kahn's with a first-in first-out queue
// seeded and fed in ascending vertex order, and a reported cycle is the one reached first from the
// smallest candidate.
//
// Not synchronised: one thread at a time.
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>

#include "krel_array.h"
#include "krel_array_map.h"
#include "krel_exception.h"
#include "krel_optional.h"

namespace krel::graph {

namespace hidden {
// "Cycle not found in graph that clearly has a cycle in it!"
[[noreturn]] void throw_cycle_not_found(const location& where);
// A successor look-up of a value that is not a vertex.
[[noreturn]] void throw_not_a_vertex(const location& where);
extern const char cycle_detected_message[];
} // namespace hidden

template <class V> class directed_graph {
public:
    using vertex_type = V;

    // Thrown by topological_sort when the edges form a cycle. `cycle` lists the vertices of one
    // cycle in edge direction, the first repeated at the end (a vertex with an edge to itself gives
    // that vertex twice).
    class cycle_detected_exception : public runtime_exception {
    public:
        explicit cycle_detected_exception(array<V> vertices)
            : runtime_exception(hidden::cycle_detected_message), cycle(std::move(vertices)) {}

        array<V> cycle;
    };

    // Makes v a vertex without successors unless it already is one (then nothing changes).
    void add_vertex(const V& v) { (void)_adjacency[v]; }

    // Makes a and b vertices and records that a depends on b; an existing edge is kept once.
    void add_edge(const V& a, const V& b) {
        add_vertex(b);
        array<V>& successors = _adjacency[a];
        const std::int32_t at = lower_bound(successors, b);
        if (at < successors.size() && !(b < successors[at]) && !(successors[at] < b))
            return;
        successors.insert(at, b);
    }

    // Every vertex once, each before all vertices it has edges to. Throws cycle_detected_exception
    // when the edges form a cycle; the graph is left as it was.
    array<V> topological_sort() const {
        const std::int32_t n = _adjacency.size();
        array<std::int32_t> incoming;
        incoming.resize(n);
        for (const auto& vertex : _adjacency)
            for (const V& successor : vertex.second)
                ++incoming[index_of(successor)];

        // The queue is the array itself, read from `head`; it never holds a vertex twice.
        array<std::int32_t> queue;
        queue.reserve(n);
        for (std::int32_t i = 0; i < n; ++i)
            if (incoming[i] == 0)
                queue.push_back(i);

        array<V> sorted;
        sorted.reserve(n);
        for (std::int32_t head = 0; head < queue.size(); ++head) {
            const auto& vertex = _adjacency.entry_at(queue[head]);
            sorted.push_back(vertex.first);
            for (const V& successor : vertex.second) {
                const std::int32_t s = index_of(successor);
                if (--incoming[s] == 0)
                    queue.push_back(s);
            }
        }
        if (sorted.size() == n)
            return sorted;

        array<V> candidates;
        for (std::int32_t i = 0; i < n; ++i)
            if (incoming[i] > 0)
                candidates.push_back(_adjacency.entry_at(i).first);
        optional<array<V>> cycle = find_cycle(candidates);
        if (!cycle)
            hidden::throw_cycle_not_found(KREL_LOCATION);
        raise(cycle_detected_exception(std::move(*cycle)), KREL_LOCATION);
    }

    // One cycle reachable from the candidates (ascending, unique), searched depth first from each
    // candidate in turn, successors in ascending order; the cycle in edge direction with its first
    // vertex repeated at the end, or nothing.
    optional<array<V>> find_cycle(array_const_ref<V> candidates) const {
        // Vertices from which no cycle can be reached. A search that comes back empty from x proves
        // it: every vertex on the current path leads to x, so a path from x back to any of them would
        // itself close a cycle. Skipping such vertices later gives the same answer without searching
        // the same acyclic region again (which grows exponentially with chains of diamonds).
        array_set<V> acyclic;
        for (const V& v : candidates) {
            array_set<V> path;
            array<V> sequence;
            if (search(v, path, acyclic, sequence)) {
                std::reverse(sequence.begin(), sequence.end());
                return optional<array<V>>(std::move(sequence));
            }
        }
        return optional<array<V>>();
    }

    std::int32_t vertex_count() const noexcept { return _adjacency.size(); }
    bool contains(const V& v) const noexcept { return _adjacency.contains(v); }

    // The successors of v in ascending order. Throws krel::general_exception when v is not a vertex.
    array_const_ref<V> successors(const V& v) const {
        const array<V>* found = _adjacency.find(v);
        if (found == nullptr)
            hidden::throw_not_a_vertex(KREL_LOCATION);
        return found->view();
    }

private:
    static std::int32_t lower_bound(const array<V>& sorted, const V& v) noexcept {
        return static_cast<std::int32_t>(std::lower_bound(sorted.begin(), sorted.end(), v) - sorted.begin());
    }

    std::int32_t index_of(const V& v) const {
        const std::int32_t i = _adjacency.index_of(v);
        if (i < 0)
            hidden::throw_not_a_vertex(KREL_LOCATION);
        return i;
    }

    // Depth-first search from x. On success `sequence` holds the cycle against the edge direction:
    // the vertex found on the path first, then the vertices back to it, each appended on the way out
    // until the sequence closes (first equals last); vertices leading into the cycle from outside
    // are not added.
    bool search(const V& x, array_set<V>& path, array_set<V>& acyclic, array<V>& sequence) const {
        if (path.contains(x)) {
            sequence.push_back(x);
            return true;
        }
        if (acyclic.contains(x))
            return false;
        path.insert(x);
        for (const V& y : successors(x)) {
            if (search(y, path, acyclic, sequence)) {
                if (sequence.size() < 2 || !(sequence.front() == sequence.back()))
                    sequence.push_back(x);
                return true;
            }
        }
        path.erase(x);
        acyclic.insert(x);
        return false;
    }

    // Each vertex with its successors, ascending and unique. Every edge target is a key.
    array_map<V, array<V>> _adjacency;
};

} // namespace krel::graph
