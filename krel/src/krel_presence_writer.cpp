#include "krel_presence_writer.h"

#include <initializer_list>

namespace krel::pidf {

namespace {

constexpr namespace_declaration declarations[] = {
    {"xmlns:pidf", "urn:ietf:params:xml:ns:pidf"},
    {"xmlns:dm", "urn:ietf:params:xml:ns:pidf:data-model"},
    {"xmlns:rpid", "urn:ietf:params:xml:ns:pidf:rpid"},
    {"xmlns:cipid", "urn:ietf:params:xml:ns:pidf:cipid"},
    {"xmlns:caps", "urn:ietf:params:xml:ns:pidf:caps"},
    {"xmlns:op", "urn:oma:xml:prs:pidf:oma-pres"},
};

using text = array_const_ref<char>;

class writer {
public:
    explicit writer(const permissions& rights) : _rights(rights) {}

    void document(const presence& doc, xml::tree& root, text entity) const {
        root.name = "pidf:presence";
        root.attributes = doc.extension_attributes;
        for (const namespace_declaration& d : declarations)
            root.attributes.set(d.name, d.value);
        root.attributes.set("entity", entity);
        if (_rights.sub_handling != sub_handling::polite_block && _rights.sub_handling != sub_handling::allow)
            return;
        for (const tuple* t : doc.tuples)
            write_tuple(root, *t);
        if (_rights.provide_note)
            localized(root, "pidf:note", doc.notes);
        for (const person* p : doc.persons)
            write_person(root, *p);
        for (const device_group* group : doc.devices)
            for (const device* d : *group)
                write_device(root, *d);
        copies(root, doc.extension_elements);
    }

private:
    bool allowed() const noexcept { return _rights.sub_handling == sub_handling::allow; }

    static void copies(xml::tree& parent, const xml::node_list& nodes) {
        for (const xml::tree& node : nodes)
            parent.add_node(node);
    }

    // A kept repeat of a single-valued child (a second "dm:deviceID") goes after the one the record
    // holds: written before it, the repeat would be the one read next time, and the value would change on
    // every read and write. These two write the other kept elements, and the repeats of one name.
    static void copies_except(xml::tree& parent, const xml::node_list& nodes,
                              std::initializer_list<const char*> repeated) {
        for (const xml::tree& node : nodes) {
            bool skip = false;
            for (const char* name : repeated)
                skip = skip || node.name.view() == text(name);
            if (!skip)
                parent.add_node(node);
        }
    }

    static bool copies_named(xml::tree& parent, const xml::node_list& nodes, const char* name) {
        bool any = false;
        for (const xml::tree& node : nodes) {
            if (node.name.view() == text(name)) {
                parent.add_node(node);
                any = true;
            }
        }
        return any;
    }

    static bool holds(const xml::node_list& nodes, const char* name) noexcept {
        return nodes.find_index(text(name)) >= 0;
    }

    static void text_child(xml::tree& parent, const char* name, text data) {
        parent.add_node(name, stable_array<char>(data));
    }

    static void localized(xml::tree& parent, const char* name, const auto_ptr_array<localized_text>& list) {
        for (const localized_text* entry : list) {
            xml::tree& node = parent.add_node(name, stable_array<char>(entry->text.view()));
            if (!entry->lang.empty())
                node.attributes.set("xml:lang", stable_array<char>(entry->lang.view()));
        }
    }

    static void set_if_present(xml::tree& node, const char* name, const string& value) {
        if (!value.empty())
            node.attributes.set(name, stable_array<char>(value.view()));
    }

    void write_tuple(xml::tree& root, const tuple& t) const {
        xml::tree& node = root.add_node("pidf:tuple");
        node.attributes = t.extension_attributes;
        node.attributes.set("id", stable_array<char>(t.id.view()));

        xml::tree& status_node = node.add_node("pidf:status");
        status_node.attributes = t.status.extension_attributes;
        if (!t.status.basic.empty())
            text_child(status_node, "pidf:basic", allowed() ? t.status.basic.view() : text("closed"));
        copies(status_node, t.status.extension_elements);

        if (_rights.provide_device_id)
            for (const string& id : t.device_ids)
                text_child(node, "dm:deviceID", id);
        if (!t.servcaps_attributes.empty() || !t.servcaps_elements.empty()) {
            xml::tree& servcaps = node.add_node("caps:servcaps");
            servcaps.attributes = t.servcaps_attributes;
            copies(servcaps, t.servcaps_elements);
        }
        if (_rights.provide_status_icon)
            icons(node, t.status_icons);
        copies_except(node, t.extension_elements, {"pidf:contact", "pidf:timestamp"});
        // An empty contact is still written when repeats follow it, so that it stays the first.
        if (!t.contact.empty() || !t.contact_priority.empty() ||
            holds(t.extension_elements, "pidf:contact")) {
            xml::tree& contact = node.add_node("pidf:contact", stable_array<char>(t.contact.view()));
            set_if_present(contact, "priority", t.contact_priority);
            copies_named(node, t.extension_elements, "pidf:contact");
        }
        if (_rights.provide_note)
            localized(node, "pidf:note", t.notes);
        timestamp(node, "pidf:timestamp", t.timestamp, t.extension_elements);
    }

    static void timestamp(xml::tree& parent, const char* name, const string& value,
                          const xml::node_list& kept) {
        if (value.empty() && !holds(kept, name))
            return;
        text_child(parent, name, value);
        copies_named(parent, kept, name);
    }

    void write_person(xml::tree& root, const person& p) const {
        xml::tree& node = root.add_node("dm:person");
        node.attributes = p.extension_attributes;
        node.attributes.set("id", stable_array<char>(p.id.view()));
        // Every person written says "open" for the OMA overriding willingness, whatever it holds. A kept
        // element of that name (read from a document we wrote) is not copied again, so a document read and
        // written back does not gain one more each time.
        node.add_node("op:overriding-willingness").add_node("op:basic", "open");
        localized(node, "cipid:display-name", p.display_names);
        if (_rights.provide_activities)
            for (const rpid_element* e : p.activities)
                write_rpid(node, "rpid:activities", *e, activity_name(activity::unknown));
        if (_rights.provide_mood)
            for (const rpid_element* e : p.moods)
                write_rpid(node, "rpid:mood", *e, mood_name(mood::unknown));
        if (_rights.provide_status_icon)
            icons(node, p.status_icons);
        for (const xml::tree& kept : p.extension_elements)
            if (kept.name != std::string_view("op:overriding-willingness") &&
                kept.name != std::string_view("dm:timestamp"))
                node.add_node(kept);
        if (_rights.provide_note)
            localized(node, "dm:note", p.notes);
        timestamp(node, "dm:timestamp", p.timestamp, p.extension_elements);
    }

    void write_rpid(xml::tree& parent, const char* name, const rpid_element& e, text unknown) const {
        xml::tree& node = parent.add_node(name);
        node.attributes = e.extension_attributes;
        set_if_present(node, "id", e.id);
        set_if_present(node, "from", e.from);
        set_if_present(node, "until", e.until);
        if (_rights.provide_note)
            localized(node, "rpid:note", e.notes);
        if (allowed())
            copies(node, e.values);
        else
            node.add_node(stable_array<char>(unknown));
    }

    void write_device(xml::tree& root, const device& d) const {
        xml::tree& node = root.add_node("dm:device");
        node.attributes = d.extension_attributes;
        node.attributes.set("id", stable_array<char>(d.id.view()));
        copies_except(node, d.extension_elements, {"dm:deviceID", "dm:timestamp"});
        text_child(node, "dm:deviceID", d.device_id);
        copies_named(node, d.extension_elements, "dm:deviceID");
        if (_rights.provide_note)
            localized(node, "dm:note", d.notes);
        timestamp(node, "dm:timestamp", d.timestamp, d.extension_elements);
    }

    static void icons(xml::tree& parent, const auto_ptr_array<status_icon>& list) {
        for (const status_icon* icon : list) {
            if (icon->uri.empty())
                continue;
            xml::tree& node = parent.add_node("rpid:status-icon", stable_array<char>(icon->uri.view()));
            node.attributes = icon->extension_attributes;
            set_if_present(node, "id", icon->id);
            set_if_present(node, "from", icon->from);
            set_if_present(node, "until", icon->until);
        }
    }

    const permissions& _rights;
};

} // namespace

array_const_ref<namespace_declaration> writer_namespace_declarations() noexcept {
    return declarations;
}

xml::tree& presence::to_xml(xml::tree& out, array_const_ref<char> entity, const permissions& rights) const {
    xml::tree root;
    writer(rights).document(*this, root, entity);
    out.swap(root);
    return out;
}

} // namespace krel::pidf
