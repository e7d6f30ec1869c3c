#include "krel_directed_graph.h"

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "krel_type_id.h"

namespace {

using graph_type = krel::graph::directed_graph<int>;
using cycle_exception = graph_type::cycle_detected_exception;

struct edge {
    int from;
    int to;
};

std::vector<int> to_vector(krel::array_const_ref<int> values) {
    return std::vector<int>(values.begin(), values.end());
}

std::string message_of(const krel::exception& e) {
    krel::string text;
    e.message(text);
    return std::string(text.data(), static_cast<std::size_t>(text.size()));
}

graph_type build(const std::vector<int>& vertices, const std::vector<edge>& edges) {
    graph_type g;
    for (const int v : vertices)
        g.add_vertex(v);
    for (const edge& e : edges)
        g.add_edge(e.from, e.to);
    return g;
}

TEST(DirectedGraph, TopologicalOrder) {
    struct {
        const char* name;
        std::vector<int> vertices;
        std::vector<edge> edges;
        std::vector<int> expect;
    } cases[] = {
        {"empty graph", {}, {}, {}},
        {"no edges: ascending", {2, 0, 1}, {}, {0, 1, 2}},
        // 0 enters the queue only after 2 has left it.
        {"single edge 2 -> 0", {0, 1, 2}, {{2, 0}}, {1, 2, 0}},
        {"chain", {}, {{1, 2}, {2, 3}, {3, 4}}, {1, 2, 3, 4}},
        {"chain added backwards", {}, {{3, 4}, {2, 3}, {1, 2}}, {1, 2, 3, 4}},
        {"same edge twice counts once", {}, {{1, 2}, {1, 2}}, {1, 2}},
        {"vertex only an edge target", {7}, {{9, 5}}, {7, 9, 5}},
        {"diamond", {}, {{1, 2}, {1, 3}, {2, 4}, {3, 4}}, {1, 2, 3, 4}},
        // Successors are fed in ascending order: 4 is released before 5.
        {"fan out", {}, {{10, 5}, {10, 4}, {5, 1}}, {10, 4, 5, 1}},
        {"negative vertices", {-3}, {{-1, -2}}, {-3, -1, -2}},
        // add_vertex after the edge: 1 keeps its successor.
        {"re-adding a vertex keeps its edges", {}, {{1, 0}}, {1, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        graph_type g = build(c.vertices, c.edges);
        for (const edge& e : c.edges)
            g.add_vertex(e.from);
        EXPECT_EQ(to_vector(g.topological_sort()), c.expect);
    }
}

TEST(DirectedGraph, CycleReported) {
    struct {
        const char* name;
        std::vector<edge> edges;
        std::vector<int> expect_cycle;
    } cases[] = {
        {"self edge", {{4, 4}}, {4, 4}},
        {"three-cycle", {{1, 2}, {2, 3}, {3, 1}}, {1, 2, 3, 1}},
        {"three-cycle found from its smallest vertex", {{3, 1}, {1, 2}, {2, 3}}, {1, 2, 3, 1}},
        // The vertex leading into the cycle is not part of it.
        {"lead-in cut off", {{0, 5}, {5, 6}, {6, 5}}, {5, 6, 5}},
        {"two cycles: the smallest candidate's", {{8, 9}, {9, 8}, {2, 3}, {3, 2}}, {2, 3, 2}},
        {"cycle with a tail behind it", {{1, 2}, {2, 1}, {2, 3}}, {1, 2, 1}},
        // From 1 the search goes to 2 first and only closes the cycle through 5.
        {"dead branch searched first", {{1, 2}, {1, 5}, {5, 1}, {2, 3}}, {1, 5, 1}},
        {"cycle downstream of a DAG", {{0, 1}, {1, 2}, {2, 3}, {3, 2}}, {2, 3, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        graph_type g = build({}, c.edges);
        const int vertices_before = g.vertex_count();
        try {
            (void)g.topological_sort();
            ADD_FAILURE() << "no cycle reported";
        } catch (const cycle_exception& e) {
            EXPECT_EQ(to_vector(e.cycle), c.expect_cycle);
            EXPECT_EQ(message_of(e), "Cycle detected while computing topological sort");
            // Copies carry the cycle with them.
            const cycle_exception copy = e;
            EXPECT_EQ(to_vector(copy.cycle), c.expect_cycle);
        }
        // The graph is unchanged: the same report again.
        EXPECT_EQ(g.vertex_count(), vertices_before);
        EXPECT_THROW((void)g.topological_sort(), cycle_exception);
    }
}

TEST(DirectedGraph, CycleDetectedIsARuntimeException) {
    graph_type g = build({}, {{1, 1}});
    EXPECT_THROW((void)g.topological_sort(), krel::runtime_exception);
}

TEST(DirectedGraph, FindCycleAmongCandidates) {
    const graph_type g = build({}, {{1, 2}, {2, 3}, {3, 2}, {4, 1}});
    EXPECT_FALSE(g.find_cycle(krel::array<int>()).has_value());
    // 1 leads into the cycle without belonging to it.
    const auto from_one = g.find_cycle(krel::array<int>{1});
    ASSERT_TRUE(from_one.has_value());
    EXPECT_EQ(to_vector(*from_one), (std::vector<int>{2, 3, 2}));

    const graph_type acyclic = build({}, {{1, 2}, {2, 3}});
    EXPECT_FALSE(acyclic.find_cycle(krel::array<int>{1, 2, 3}).has_value());
}

// A cycle reached only after a long chain of diamonds: without remembering which vertices lead to no
// cycle, the search walks every one of the 2^60 paths through the chain before it gets there.
TEST(DirectedGraph, CycleSearchDoesNotRevisitAcyclicRegions) {
    graph_type g;
    constexpr int diamonds = 60;
    for (int d = 0; d < diamonds; ++d) {
        const int top = 3 * d + 1;
        g.add_edge(top, top + 1);
        g.add_edge(top, top + 2);
        g.add_edge(top + 1, top + 3);
        g.add_edge(top + 2, top + 3);
    }
    // Vertex 0 reaches the chain (its smaller successor) before the cycle through 1000.
    g.add_edge(0, 1);
    g.add_edge(0, 1000);
    g.add_edge(1000, 0);
    try {
        (void)g.topological_sort();
        FAIL() << "no cycle reported";
    } catch (const cycle_exception& e) {
        EXPECT_EQ(to_vector(e.cycle), (std::vector<int>{0, 1000, 0}));
    }
}

TEST(DirectedGraph, SuccessorsOfUnknownVertexThrow) {
    const graph_type g = build({}, {{1, 3}, {1, 2}, {1, 3}});
    EXPECT_EQ(to_vector(g.successors(1)), (std::vector<int>{2, 3}));
    EXPECT_TRUE(g.successors(3).empty());
    EXPECT_THROW((void)g.successors(42), krel::general_exception);
}

// The order depends only on the vertices and the edges: random insertion orders of random acyclic
// graphs give one answer, and that answer puts every vertex before its successors.
TEST(DirectedGraph, OrderIndependentOfInsertionOrder) {
    std::mt19937 random(20240611);
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE(round);
        const int n = 2 + static_cast<int>(random() % 30);
        std::vector<edge> edges;
        for (int a = 0; a < n; ++a)
            for (int b = a + 1; b < n; ++b)
                if (random() % 4 == 0)
                    edges.push_back({a, b}); // a < b keeps it acyclic
        std::vector<int> vertices(static_cast<std::size_t>(n));
        for (int v = 0; v < n; ++v)
            vertices[static_cast<std::size_t>(v)] = v;

        const std::vector<int> first = to_vector(build(vertices, edges).topological_sort());
        ASSERT_EQ(first.size(), static_cast<std::size_t>(n));
        std::vector<int> position(static_cast<std::size_t>(n));
        for (std::size_t i = 0; i < first.size(); ++i)
            position[static_cast<std::size_t>(first[i])] = static_cast<int>(i);
        for (const edge& e : edges)
            EXPECT_LT(position[static_cast<std::size_t>(e.from)], position[static_cast<std::size_t>(e.to)]);

        std::shuffle(edges.begin(), edges.end(), random);
        std::shuffle(vertices.begin(), vertices.end(), random);
        EXPECT_EQ(to_vector(build(vertices, edges).topological_sort()), first);
    }
}

// In random graphs with cycles, what is reported is a real cycle: consecutive vertices joined by
// edges, the first repeated at the end.
TEST(DirectedGraph, ReportedCyclesFollowEdges) {
    std::mt19937 random(7);
    int cyclic = 0;
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        const int n = 1 + static_cast<int>(random() % 12);
        graph_type g;
        for (int e = 0; e < n * 2; ++e)
            g.add_edge(static_cast<int>(random() % n), static_cast<int>(random() % n));
        try {
            (void)g.topological_sort();
        } catch (const cycle_exception& e) {
            ++cyclic;
            ASSERT_GE(e.cycle.size(), 2);
            EXPECT_EQ(e.cycle.front(), e.cycle.back());
            for (std::int32_t i = 0; i + 1 < e.cycle.size(); ++i) {
                const auto next = g.successors(e.cycle[i]);
                EXPECT_NE(std::find(next.begin(), next.end(), e.cycle[i + 1]), next.end());
            }
        }
    }
    EXPECT_GT(cyclic, 50);
}

struct module_a {};
struct module_b {};
struct module_c {};

// Type identities order like numbers, so a graph over them sorts.
TEST(DirectedGraph, OverTypeIdentities) {
    krel::graph::directed_graph<krel::type_id_t> g;
    const krel::type_id_t a = krel::type_id_of<module_a>();
    const krel::type_id_t b = krel::type_id_of<module_b>();
    const krel::type_id_t c = krel::type_id_of<module_c>();
    g.add_edge(a, b);
    g.add_edge(b, c);
    const krel::array<krel::type_id_t> order = g.topological_sort();
    ASSERT_EQ(order.size(), 3);
    EXPECT_EQ(order[0], a);
    EXPECT_EQ(order[1], b);
    EXPECT_EQ(order[2], c);
}

} // namespace
