// libFuzzer target: merges of untrusted settings documents (provisioning, restored backups) into a
// merged settings tree.
//
// Input: a selector byte (tests/preference_fuzz_seeds.h), the tree's document, NUL, the incoming
// document. Properties:
//  - merging or replacing never fails, whatever the documents;
//  - a node that changed the tree wins again, and once it has won twice, merging it once more leaves
//    the tree exactly as it was (a win is idempotent, a union adds nothing twice);
//  - after a merge that changed the tree, the first node of that name carries the incoming node's
//    text, "source" and "priority";
//  - a replacement keeps the stored node's "source" and "priority";
//  - removing a name at the highest priority with every node allowed leaves no node of that name;
//  - the tree's text reads back as an equal tree, and the resolver answers with the first node's text.
#include "fuzz_support.h"
#include "preference_fuzz_seeds.h"

#include <limits>

#include "krel_xml_writer.h"
#include "shared/Mergeable/MergedTree.h"

namespace {

using namespace Rurezizer::Mergeable;

const krel::stable_array<char>& textOf(const krel::xml::tree& node, const char* attribute) {
    return node.attributes.value_of(attribute);
}

void run(unsigned char selector, krel::string_ref input) {
    std::int32_t nul = 0;
    while (nul < input.size() && input[nul] != '\0')
        ++nul;
    krel::xml::tree document;
    krel::xml::tree incoming;
    if (!document.parse(input.sub(0, nul)) || !incoming.parse(input.sub(nul + 1)))
        return;
    const Filter::AllAllowed all;
    MergedTree merged(document, Source{"default", 0});

    for (const krel::xml::tree& child : incoming.nodes) {
        const std::int32_t before = merged.root().find_node_index(child.name);
        if (selector == prefs_fuzz::merge_replace) {
            // A new node is stamped (its own attributes win); an existing one keeps its provenance.
            const krel::xml::tree& provenance = before >= 0 ? merged.root().nodes[before] : child;
            const krel::stable_array<char> source =
                provenance.attributes.find("source") ? textOf(provenance, "source") : krel::stable_array<char>(before >= 0 ? "" : "gui");
            const krel::stable_array<char> priority =
                provenance.attributes.find("priority") ? textOf(provenance, "priority") : krel::stable_array<char>(before >= 0 ? "" : "40");
            replaceNode(merged, krel::xml::tree(child), Source{"gui", 40});
            const std::int32_t index = merged.root().find_node_index(child.name);
            FUZZ_CHECK(index >= 0);
            const krel::xml::tree& stored = merged.root().nodes[index];
            FUZZ_CHECK(textOf(stored, "source") == source);
            FUZZ_CHECK(textOf(stored, "priority") == priority);
            FUZZ_CHECK(stored.data == child.data);
            continue;
        }
        if (!mergeNode(merged, child, all))
            continue;
        const std::int32_t index = merged.root().find_node_index(child.name);
        FUZZ_CHECK(index >= 0);
        const krel::xml::tree& stored = merged.root().nodes[index];
        FUZZ_CHECK(stored.data == child.data);
        if (before >= 0) {
            FUZZ_CHECK(textOf(stored, "source") == textOf(child, "source"));
            FUZZ_CHECK(textOf(stored, "priority") == textOf(child, "priority"));
        }
        // A node appended as it came (without provenance) gains empty "source" and "priority" when it
        // wins again; from then on merging it changes nothing.
        FUZZ_CHECK(mergeNode(merged, child, all));
        const krel::xml::tree snapshot = merged.root();
        FUZZ_CHECK(mergeNode(merged, child, all));
        FUZZ_CHECK(merged.root() == snapshot);
    }

    const krel::string text = toXmlText(merged.root(), false);
    krel::xml::tree reread;
    if (!merged.root().empty()) {
        FUZZ_CHECK(reread.parse(text.view()));
        FUZZ_CHECK(reread == merged.root());
    }

    const auto resolver = resolverFor(merged, krel::optional<krel::stable_array<char>>());
    if (!merged.root().nodes.empty()) {
        const krel::xml::tree& first = merged.root().nodes[0];
        const krel::stable_array<char> name = first.name;
        const auto answer = resolver->resolve(name, krel::optional<krel::stable_array<char>>());
        FUZZ_CHECK(answer.has_value() && *answer.get_if() == first.data);
        // The name handed in lives in the node that goes first.
        removeNodes(merged, first.name.view(), Source{"system", std::numeric_limits<std::int32_t>::max()}, all);
        FUZZ_CHECK(merged.root().find_node_index(name) < 0);
        FUZZ_CHECK(!resolver->resolve(name, krel::optional<krel::stable_array<char>>()).has_value());
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > fuzz::max_input)
        return 0;
    run(static_cast<unsigned char>(data[0] % prefs_fuzz::merge_selectors), fuzz::chars(data + 1, size - 1));
    return 0;
}
