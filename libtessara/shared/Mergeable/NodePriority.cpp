/*
 * Reads an element's priority and derives a repeatable identifier from its content by reducing a
 * copy to what defines it, writing that as XML and hashing the text.
 */
#include "shared/Mergeable/NodePriority.h"

#include "krel_hash_sha2.h"
#include "krel_hex.h"
#include "krel_xml_writer.h"
#include "shared/Mergeable/MergedTree.h"

namespace Rurezizer::Mergeable {

namespace {

// Two hexadecimal digits a byte, so 8 bytes give the 16 digits of an identifier.
constexpr std::int32_t derivedIdBytes = 8;

void dropStamps(krel::xml::tree& node) noexcept {
    node.attributes.remove(krel::string_ref("source"));
    node.attributes.remove(krel::string_ref("priority"));
}

} // namespace

std::int32_t nodePriority(const krel::xml::tree& element) noexcept {
    return attributeNumber(element.attributes.value_of(krel::string_ref("priority")));
}

krel::string derivedNodeId(const krel::xml::tree& element) {
    krel::xml::tree canonical(element);
    canonical.data = krel::stable_array<char>();
    dropStamps(canonical);
    canonical.attributes.remove(krel::string_ref("id"));
    // Only direct children lose their stamps; "source" or "priority" deeper down, and a child's
    // own "id" and text, still influence the hash.
    for (krel::xml::tree& child : canonical.nodes)
        dropStamps(child);
    const krel::string text = krel::xml::to_string(canonical);

    krel::hash::sha256::computer_optimized sha;
    sha.update(reinterpret_cast<const unsigned char*>(text.data()), static_cast<std::size_t>(text.size()));
    unsigned char digest[32];
    sha.finish(digest);
    krel::string id;
    krel::hex::append_encoded(id, krel::array_const_ref<unsigned char>(digest, derivedIdBytes), true);
    return id;
}

} // namespace Rurezizer::Mergeable
