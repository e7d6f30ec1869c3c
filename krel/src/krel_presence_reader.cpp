#include "krel_presence_reader.h"

#include "krel_xml_namespaces.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace krel::pidf {

namespace {

using text = array_const_ref<char>;

// An element taken apart: its attributes and its children in document order; a child is null once taken.
// The element's own character data is dropped.
struct element_parts {
    xml::attribute_list attributes;
    std::vector<auto_ptr<xml::tree>> children;
};

element_parts take_apart(xml::tree& element) {
    element_parts parts;
    parts.attributes = std::move(element.attributes);
    element.attributes.clear();
    const std::int32_t n = element.nodes.size();
    parts.children.resize(static_cast<std::size_t>(n));
    // Released from the last, so that no release shifts the children after it.
    for (std::int32_t i = n; i-- > 0;)
        parts.children[static_cast<std::size_t>(i)] = element.nodes.release(i);
    return parts;
}

// The value of the first attribute of that name, taken out of the list; empty when there is none.
string take_attribute(element_parts& parts, text name, bool* found = nullptr) {
    const std::int32_t index = parts.attributes.index_of(name);
    if (found)
        *found = index >= 0;
    if (index < 0)
        return string();
    string value(parts.attributes[index].value.view());
    parts.attributes.remove(index);
    return value;
}

// The first child of that name in document order, taken out; null when there is none.
auto_ptr<xml::tree> take_first(element_parts& parts, text name) {
    for (auto& child : parts.children)
        if (child && child->name.view() == name)
            return std::move(child);
    return nullptr;
}

// Every child of that name, each read into a new record appended to `out` in document order. The
// children are read from the last to the first; when one fails, the step stops: the records read so far
// are discarded, the failing child and the ones already taken are dropped, the matching children before
// it stay, and `out` is unchanged.
template <class Record, class Read>
bool take_all(element_parts& parts, text name, auto_ptr_array<Record>& out, Read read) {
    std::vector<auto_ptr<Record>> reversed;
    for (std::size_t i = parts.children.size(); i-- > 0;) {
        auto_ptr<xml::tree>& slot = parts.children[i];
        if (!slot || slot->name.view() != name)
            continue;
        auto_ptr<xml::tree> child = std::move(slot);
        auto record = make_auto<Record>();
        if (!read(*child, *record))
            return false;
        reversed.push_back(std::move(record));
    }
    out.reserve(out.size() + static_cast<std::int32_t>(reversed.size()));
    for (std::size_t i = reversed.size(); i-- > 0;)
        out.push_back(std::move(reversed[i]));
    return true;
}

// Every child of that name that `readable` accepts, each read into a new record appended to `out` in
// document order. A child `readable` refuses stays where it is, untouched, so each one stands on its own
// and the refused ones are kept as extensions.
template <class Record, class Readable, class Read>
void take_each(element_parts& parts, text name, auto_ptr_array<Record>& out, Readable readable, Read read) {
    for (auto& slot : parts.children) {
        if (!slot || slot->name.view() != name || !readable(*slot))
            continue;
        auto_ptr<xml::tree> child = std::move(slot);
        auto record = make_auto<Record>();
        read(*child, *record);
        out.push_back(std::move(record));
    }
}

// What was not taken becomes the record's extension lists.
void keep_rest(element_parts& parts, xml::attribute_list& attributes, xml::node_list& elements) {
    attributes = std::move(parts.attributes);
    parts.attributes.clear();
    for (auto& child : parts.children)
        if (child)
            elements.append(std::move(child));
    parts.children.clear();
}

string data_of(const xml::tree& element) {
    return string(element.data.view());
}

bool read_localized(xml::tree& element, localized_text& out) {
    out.lang = element.attributes.value_of("xml:lang").view();
    out.text = data_of(element);
    return true;
}

bool read_status_icon(xml::tree& element, status_icon& out) {
    out.uri = data_of(element);
    element_parts parts = take_apart(element);
    out.id = take_attribute(parts, "id");
    out.from = take_attribute(parts, "from");
    out.until = take_attribute(parts, "until");
    out.extension_attributes = std::move(parts.attributes);
    return true;
}

bool read_rpid_element(xml::tree& element, rpid_element& out) {
    element_parts parts = take_apart(element);
    out.id = take_attribute(parts, "id");
    out.from = take_attribute(parts, "from");
    out.until = take_attribute(parts, "until");
    take_all(parts, "rpid:note", out.notes, read_localized);
    keep_rest(parts, out.extension_attributes, out.values);
    return true;
}

bool read_status(xml::tree& element, status& out) {
    element_parts parts = take_apart(element);
    if (auto basic = take_first(parts, "pidf:basic"))
        out.basic = data_of(*basic);
    keep_rest(parts, out.extension_attributes, out.extension_elements);
    return true;
}

bool read_tuple_parts(element_parts& parts, tuple& out) {
    bool has_id = false;
    out.id = take_attribute(parts, "id", &has_id);
    if (!has_id)
        return false;
    auto status_element = take_first(parts, "pidf:status");
    if (!status_element)
        return false;
    read_status(*status_element, out.status);
    for (auto& child : parts.children) {
        if (child && child->name.view() == text("dm:deviceID")) {
            out.device_ids.push_back(data_of(*child));
            child = nullptr;
        }
    }
    if (auto servcaps = take_first(parts, "caps:servcaps")) {
        out.servcaps_attributes = std::move(servcaps->attributes);
        out.servcaps_elements = std::move(servcaps->nodes);
    }
    take_all(parts, "rpid:status-icon", out.status_icons, read_status_icon);
    if (auto contact = take_first(parts, "pidf:contact")) {
        out.contact_priority = contact->attributes.value_of("priority").view();
        out.contact = data_of(*contact);
    }
    take_all(parts, "pidf:note", out.notes, read_localized);
    if (auto timestamp = take_first(parts, "pidf:timestamp"))
        out.timestamp = data_of(*timestamp);
    keep_rest(parts, out.extension_attributes, out.extension_elements);
    return true;
}

// A malformed tuple neither fails the document nor disappears from it: it stays, empty.
bool read_tuple(xml::tree& element, tuple& out) {
    element_parts parts = take_apart(element);
    tuple aside;
    if (read_tuple_parts(parts, aside))
        out = std::move(aside);
    return true;
}

bool read_person(xml::tree& element, person& out) {
    element_parts parts = take_apart(element);
    bool has_id = false;
    out.id = take_attribute(parts, "id", &has_id);
    if (!has_id)
        return false;
    take_all(parts, "cipid:display-name", out.display_names, read_localized);
    take_all(parts, "rpid:activities", out.activities, read_rpid_element);
    take_all(parts, "rpid:mood", out.moods, read_rpid_element);
    take_all(parts, "rpid:status-icon", out.status_icons, read_status_icon);
    if (auto timestamp = take_first(parts, "dm:timestamp"))
        out.timestamp = data_of(*timestamp);
    take_all(parts, "dm:note", out.notes, read_localized);
    keep_rest(parts, out.extension_attributes, out.extension_elements);
    return true;
}

// A device needs an id and a device ID; one that lacks either is kept as it stands.
bool readable_device(const xml::tree& element) noexcept {
    return element.attributes.find("id") != nullptr && element.find_node_index("dm:deviceID") >= 0;
}

void read_device(xml::tree& element, device& out) {
    element_parts parts = take_apart(element);
    out.id = take_attribute(parts, "id");
    auto device_id = take_first(parts, "dm:deviceID");
    out.device_id = data_of(*device_id);
    take_all(parts, "dm:note", out.notes, read_localized);
    if (auto timestamp = take_first(parts, "dm:timestamp"))
        out.timestamp = data_of(*timestamp);
    keep_rest(parts, out.extension_attributes, out.extension_elements);
}

// One group per distinct device ID, in descending order of ID (heap sort, then groups taken from the
// end of the sorted list).
void group_devices(auto_ptr_array<device>& flat, auto_ptr_array<device_group>& groups) {
    std::vector<auto_ptr<device>> sorted;
    sorted.reserve(static_cast<std::size_t>(flat.size()));
    for (std::int32_t i = flat.size(); i-- > 0;)
        sorted.push_back(flat.release(i));
    const auto less = [](const auto_ptr<device>& a, const auto_ptr<device>& b) {
        return compare(a->device_id.view(), b->device_id.view()) < 0;
    };
    std::make_heap(sorted.begin(), sorted.end(), less);
    std::sort_heap(sorted.begin(), sorted.end(), less);
    while (!sorted.empty()) {
        auto group = make_auto<device_group>();
        group->push_back(std::move(sorted.back()));
        sorted.pop_back();
        const array_const_ref<char> id = (*group)[0]->device_id.view();
        while (!sorted.empty() && sorted.back()->device_id.view() == id) {
            group->push_back(std::move(sorted.back()));
            sorted.pop_back();
        }
        groups.push_back(std::move(group));
    }
}

bool is_declaration(text name) noexcept {
    const text xmlns("xmlns");
    return name.size() >= 5 && name.sub(0, 5) == xmlns && (name.size() == 5 || name[5] == ':');
}

// The prefix of a name ("a" of "a:b"), or empty.
std::string prefix_of(text name) {
    const std::int32_t colon = xml::hidden::last_colon(name);
    return colon > 0 ? std::string(name.data(), static_cast<std::size_t>(colon)) : std::string();
}

// Prefixes that renaming leaves as they are: those of names used where no declaration binds them. A
// prefix of our own must differ from all of them, or two attributes of one element could end up with
// one name.
std::set<std::string> undeclared_prefixes(const xml::tree& root) {
    std::set<std::string> found;
    std::map<std::string, std::int32_t> in_scope; // prefix -> declarations of it on the path
    struct frame {
        const xml::tree* node;
        std::int32_t next_child;
        std::vector<std::string> declared;
    };
    std::vector<frame> path;
    const auto enter = [&](const xml::tree& node) {
        frame f{&node, 0, {}};
        for (const xml::attribute& a : node.attributes) {
            text declared;
            if (xml::hidden::declared_prefix(a.name.view(), declared) && !declared.empty()) {
                f.declared.emplace_back(declared.data(), static_cast<std::size_t>(declared.size()));
                ++in_scope[f.declared.back()];
            }
        }
        const auto note = [&](text name) {
            std::string prefix = prefix_of(name);
            if (!prefix.empty() && prefix != "xml" && prefix != "xmlns" && in_scope[prefix] == 0)
                found.insert(std::move(prefix));
        };
        note(node.name.view());
        for (const xml::attribute& a : node.attributes)
            note(a.name.view());
        path.push_back(std::move(f));
    };
    enter(root);
    while (!path.empty()) {
        frame& top = path.back();
        if (top.next_child < top.node->nodes.size()) {
            enter(top.node->nodes[top.next_child++]);
            continue;
        }
        for (const std::string& prefix : top.declared)
            --in_scope[prefix];
        path.pop_back();
    }
    return found;
}

// The table, plus a prefix of our own ("ns1" ...) for every other namespace declared in the document, in
// document order, and the empty namespace (an undeclared default) left without prefix.
xml::namespace_map namespaces_for(const xml::tree& root) {
    xml::namespace_map table = reader_namespaces();
    std::map<std::string, std::string> others;
    const std::set<std::string> taken = undeclared_prefixes(root);
    std::int32_t next = 1;
    const auto next_free = [&] {
        for (;;) {
            std::string prefix = "ns" + std::to_string(next++);
            if (taken.count(prefix) == 0)
                return prefix;
        }
    };
    std::vector<const xml::tree*> pending{&root};
    while (!pending.empty()) {
        const xml::tree* node = pending.back();
        pending.pop_back();
        for (const xml::attribute& a : node->attributes) {
            if (!is_declaration(a.name.view()) || a.value.empty() || table.contains(a.value.view()) ||
                a.value.view() == text("http://www.w3.org/XML/1998/namespace"))
                continue;
            const std::string uri(a.value.data(), static_cast<std::size_t>(a.value.size()));
            if (others.find(uri) == others.end())
                others.emplace(uri, next_free());
        }
        for (std::int32_t i = node->nodes.size(); i-- > 0;)
            pending.push_back(&node->nodes[i]);
    }
    // In URI order, so that each insertion lands at the end of the sorted map.
    for (const auto& [uri, prefix] : others)
        table.set(string(std::string_view(uri)), string(std::string_view(prefix)));
    table.set(string(), string());
    // "xml:lang" stays "xml:lang" even in a document that declares the reserved prefix itself.
    table.set(string("http://www.w3.org/XML/1998/namespace"), string("xml"));
    return table;
}

} // namespace

xml::namespace_map reader_namespaces() {
    xml::namespace_map table;
    table.set(string("urn:ietf:params:xml:ns:pidf"), string("pidf"));
    table.set(string("urn:ietf:params:xml:ns:pidf:caps"), string("caps"));
    table.set(string("urn:ietf:params:xml:ns:pidf:cipid"), string("cipid"));
    table.set(string("urn:ietf:params:xml:ns:pidf:data-model"), string("dm"));
    table.set(string("urn:ietf:params:xml:ns:pidf:rpid"), string("rpid"));
    table.set(string("urn:oma:xml:prs:pidf:oma-pres"), string("op"));
    return table;
}

bool presence::from_xml(auto_ptr<xml::tree> document) {
    if (!document)
        return false;
    xml::tree& root = *document;
    root.rename_prefixes(namespaces_for(root));
    if (root.name.view() != text("pidf:presence"))
        return false;

    presence aside;
    element_parts parts = take_apart(root);
    bool has_entity = false;
    aside.entity = take_attribute(parts, "entity", &has_entity);
    if (!has_entity)
        return false;
    take_all(parts, "pidf:tuple", aside.tuples, read_tuple);
    take_all(parts, "pidf:note", aside.notes, read_localized);
    if (!take_all(parts, "dm:person", aside.persons, read_person))
        return false;
    auto_ptr_array<device> flat;
    take_each(parts, "dm:device", flat, readable_device, read_device);
    group_devices(flat, aside.devices);
    keep_rest(parts, aside.extension_attributes, aside.extension_elements);
    swap(aside);
    return true;
}

} // namespace krel::pidf
