#include "krel_xml_namespaces.h"

#include "krel_array_map.h"

namespace krel::xml {

namespace hidden {

bool declared_prefix(array_const_ref<char> attribute_name, array_const_ref<char>& prefix) noexcept {
    static constexpr char xmlns[] = "xmlns";
    if (attribute_name.size() < 5 ||
        array_const_ref<char>(attribute_name.data(), 5) != array_const_ref<char>(xmlns))
        return false;
    if (attribute_name.size() == 5) {
        prefix = array_const_ref<char>();
        return true;
    }
    if (attribute_name[5] != ':')
        return false;
    prefix = attribute_name.sub(6);
    return true;
}

std::int32_t last_colon(array_const_ref<char> name) noexcept {
    for (std::int32_t i = name.size(); i-- > 0;)
        if (name[i] == ':')
            return i;
    return -1;
}

} // namespace hidden

namespace {

using prefix_map = array_map<string, string>; // prefix -> namespace name

// One element on the path from the starting node to the element being visited, with the declarations it
// made (as they stood before any rewriting).
struct frame {
    tree* node;
    std::int32_t next_child;
    prefix_map declared;
    string namespace_name; // normalize_namespaces: the element's namespace, passed to its children
};

prefix_map declarations_of(const tree& node) {
    prefix_map declared;
    for (const attribute& a : node.attributes) {
        array_const_ref<char> prefix;
        if (hidden::declared_prefix(a.name.view(), prefix))
            declared.set(prefix, a.value.view());
    }
    return declared;
}

// The prefixes in scope at the element being visited: for each prefix, the namespaces declared for it
// along the path, innermost last. Looking a prefix up costs the same at any depth.
class scopes {
public:
    void enter(const prefix_map& declared) {
        for (const auto& d : declared)
            _bindings[d.first.view()].push_back(d.second);
    }

    void leave(const prefix_map& declared) noexcept {
        for (const auto& d : declared)
            if (array<string>* stack = _bindings.find(d.first.view()))
                stack->pop_back();
    }

    // The namespace the prefix stands for, or null when it is undeclared.
    const string* resolve(array_const_ref<char> prefix) const noexcept {
        const array<string>* stack = _bindings.find(prefix);
        return stack && !stack->empty() ? &(*stack)[stack->size() - 1] : nullptr;
    }

private:
    array_map<string, array<string>> _bindings;
};

// Visits `root` and its descendants, parents before children, depth first, with the declarations of the
// element and its ancestors in scope (as they stood before the element was rewritten). `visit` gets the
// element, the scopes and the namespace its parent passed down, and returns the namespace to pass to the
// element's children.
template <class Visit> void walk(tree& root, Visit visit) {
    scopes in_scope;
    array<frame> path;
    const string none;
    // The parent is named by its index: pushing the child's frame may move the parent's.
    auto open = [&](tree& node, std::int32_t parent) {
        path.push_back(frame{&node, 0, declarations_of(node), {}});
        const std::int32_t self = path.size() - 1;
        in_scope.enter(path[self].declared);
        string ns = visit(node, static_cast<const scopes&>(in_scope),
                          parent < 0 ? none : path[parent].namespace_name);
        path[self].namespace_name = std::move(ns);
    };
    open(root, -1);
    while (!path.empty()) {
        frame& top = path[path.size() - 1];
        if (top.next_child >= top.node->nodes.size()) {
            in_scope.leave(top.declared);
            path.pop_back();
            continue;
        }
        tree& child = top.node->nodes[top.next_child++];
        open(child, path.size() - 1);
    }
}

// The new name of a prefixed name (`colon` > 0) under the rename map; false when the prefix is undeclared.
bool renamed_prefixed(const scopes& in_scope, const namespace_map& prefixes, array_const_ref<char> name,
                      std::int32_t colon, string& out) {
    const string* ns = in_scope.resolve(name.sub(0, colon));
    if (!ns)
        return false;
    const array_const_ref<char> local = name.sub(colon + 1);
    out.clear();
    if (const string* wanted = prefixes.find(*ns)) {
        if (!wanted->empty()) {
            out.append(wanted->view());
            out.push_back(':');
        }
    } else {
        out.append(ns->view());
        out.push_back(':');
    }
    out.append(local);
    return true;
}

// Step of rename_prefixes for one element, with its own declarations in scope.
void rename_element(const scopes& in_scope, const namespace_map& prefixes, tree& node, string& scratch) {
    const array_const_ref<char> name = node.name.view();
    const std::int32_t colon = hidden::last_colon(name);
    if (colon > 0) {
        if (renamed_prefixed(in_scope, prefixes, name, colon, scratch))
            node.name = scratch;
    } else if (colon < 0) {
        if (const string* ns = in_scope.resolve(array_const_ref<char>())) {
            if (const string* wanted = prefixes.find(*ns)) {
                if (!wanted->empty()) {
                    scratch = *wanted;
                    scratch.push_back(':');
                    scratch.append(name);
                    node.name = scratch;
                }
            } else {
                scratch = *ns;
                scratch.push_back(':');
                scratch.append(name);
                node.name = scratch;
            }
        }
    }

    // Declarations are replaced by the ones the map asks for; other prefixed attributes are renamed.
    struct noted {
        std::int32_t position;
        string name;
        stable_array<char> value;
    };
    array<noted> replacements;
    for (std::int32_t i = node.attributes.size(); i-- > 0;) {
        attribute& a = node.attributes[i];
        array_const_ref<char> declared;
        if (hidden::declared_prefix(a.name.view(), declared)) {
            if (const string* wanted = prefixes.find(a.value.view())) {
                string replacement("xmlns");
                if (!wanted->empty()) {
                    replacement.push_back(':');
                    replacement.append(wanted->view());
                }
                // Walking backwards, a declaration that stands earlier replaces a noted later one.
                bool merged = false;
                for (noted& n : replacements) {
                    if (n.name == replacement.view()) {
                        n.position = i;
                        n.value = a.value;
                        merged = true;
                        break;
                    }
                }
                if (!merged)
                    replacements.push_back(noted{i, std::move(replacement), a.value});
            }
            node.attributes.remove(i);
            continue;
        }
        const std::int32_t attribute_colon = hidden::last_colon(a.name.view());
        if (attribute_colon > 0 &&
            renamed_prefixed(in_scope, prefixes, a.name.view(), attribute_colon, scratch))
            a.name = scratch;
    }
    // In the order of the declarations they replace.
    for (std::int32_t i = 1; i < replacements.size(); ++i)
        for (std::int32_t j = i; j > 0 && replacements[j - 1].position > replacements[j].position; --j)
            std::swap(replacements[j - 1], replacements[j]);
    for (const noted& n : replacements)
        node.attributes.set(stable_array<char>(n.name), n.value);
}

// Step of normalize_namespaces for one element; returns the namespace its children see as their parent's.
string normalize_element(const scopes& in_scope, tree& node, const string& parent_namespace) {
    const array_const_ref<char> name = node.name.view();
    const std::int32_t colon = hidden::last_colon(name);
    const array_const_ref<char> prefix = colon > 0 ? name.sub(0, colon) : array_const_ref<char>();
    const string* found = in_scope.resolve(prefix);
    if (!found) {
        // Left as it is; its children see the parent's namespace.
        return parent_namespace;
    }
    string ns = *found;
    if (colon > 0)
        node.name = name.sub(colon + 1);
    for (std::int32_t i = node.attributes.size(); i-- > 0;) {
        array_const_ref<char> declared;
        if (hidden::declared_prefix(node.attributes[i].name.view(), declared))
            node.attributes.remove(i);
    }
    array_map<string, string> needed; // namespace name -> prefix
    if (ns.view() != parent_namespace.view())
        needed.set(ns.view(), array_const_ref<char>());
    for (const attribute& a : node.attributes) {
        const std::int32_t attribute_colon = hidden::last_colon(a.name.view());
        if (attribute_colon <= 0)
            continue;
        const array_const_ref<char> attribute_prefix = a.name.view().sub(0, attribute_colon);
        const string* attribute_ns = in_scope.resolve(attribute_prefix);
        if (attribute_ns && attribute_ns->view() != ns.view())
            needed.set(attribute_ns->view(), attribute_prefix);
    }
    for (const auto& entry : needed) {
        string declaration("xmlns");
        if (!entry.second.empty()) {
            declaration.push_back(':');
            declaration.append(entry.second.view());
        }
        node.attributes.set(stable_array<char>(declaration), stable_array<char>(entry.first));
    }
    return ns;
}

} // namespace

void tree::rename_prefixes(const namespace_map& prefixes) {
    string scratch;
    walk(*this, [&](tree& node, const scopes& in_scope, const string&) {
        rename_element(in_scope, prefixes, node, scratch);
        return string();
    });
}

void tree::normalize_namespaces() {
    walk(*this, [](tree& node, const scopes& in_scope, const string& parent_namespace) {
        return normalize_element(in_scope, node, parent_namespace);
    });
}

} // namespace krel::xml
