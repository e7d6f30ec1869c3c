#include "krel_directed_graph.h"

namespace krel::graph::hidden {

const char cycle_detected_message[] = "Cycle detected while computing topological sort";

void throw_cycle_not_found(const location& where) {
    raise(runtime_exception("Cycle not found in graph that clearly has a cycle in it!"), where);
}

void throw_not_a_vertex(const location& where) {
    throw_general_exception("Successors asked of a value that is not a vertex", where);
}

} // namespace krel::graph::hidden
