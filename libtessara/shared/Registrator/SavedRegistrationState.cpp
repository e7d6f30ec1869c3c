/*
 * Reads an account's saved SIP registration from its settings tree, writes it back as a fragment,
 * and moves the sequence number on for a new user agent. Reader and writer must agree on the
 * element names, which each spells out for itself.
 */
#include "shared/Registrator/SavedRegistrationState.h"

#include <limits>
#include <string>
#include <string_view>

namespace Registrator {
namespace {

std::string_view sv(const krel::stable_array<char>& text) {
    return std::string_view(text.data(), static_cast<std::size_t>(text.size()));
}

// Points into the parent's own nodes, so it is valid only while the parent is alive and unchanged.
const krel::xml::tree* child(const krel::xml::tree& parent, const char* name) {
    const std::int32_t at = parent.find_node_index(krel::string_ref(name));
    return at < 0 ? nullptr : &parent.nodes[at];
}

krel::stable_array<char> childText(const krel::xml::tree& parent, const char* name) {
    const krel::xml::tree* node = child(parent, name);
    return node ? node->data : krel::stable_array<char>();
}

} // namespace

Sip::Settings::RegistrationState readSavedRegistrationState(const krel::xml::tree& account) {
    Sip::Settings::RegistrationState record;
    // Set explicitly so that the result for a document with nothing saved passes isEmpty(),
    // whatever a fresh record holds.
    record.SeqNo = krel::stable_array<char>();
    record.RegisteredContacts = krel::xml::tree();
    const krel::xml::tree* saved = child(account, "sipRegistrationState");
    if (!saved)
        return record;
    record.Rinstance = childText(*saved, "rinstance");
    record.CallId = childText(*saved, "callId");
    record.SeqNo = childText(*saved, "seqNo");
    if (const krel::xml::tree* contacts = child(*saved, "Contact-List"))
        record.RegisteredContacts = *contacts;
    return record;
}

krel::xml::tree registrationStateFragment(const Sip::Settings::RegistrationState& record) {
    krel::xml::tree root(krel::stable_array<char>("account"));
    krel::xml::tree& state = root.add_node(krel::stable_array<char>("sipRegistrationState"));
    state.add_node(krel::stable_array<char>("rinstance"), record.Rinstance);
    state.add_node(krel::stable_array<char>("callId"), record.CallId);
    state.add_node(krel::stable_array<char>("seqNo"), record.SeqNo);
    krel::xml::tree contacts = record.RegisteredContacts;
    // The reader finds the list by this name, so it is set even when the record's tree is unnamed.
    contacts.name = krel::stable_array<char>("Contact-List");
    state.add_node(std::move(contacts));
    return root;
}

Sip::Settings::RegistrationState continuedRegistrationState(Sip::Settings::RegistrationState record) {
    const std::string_view text = sv(record.SeqNo);
    if (text.empty())
        return record;
    constexpr std::uint64_t limit = std::numeric_limits<std::int32_t>::max();
    std::uint64_t value = 0;
    bool past = false;
    for (char c : text) {
        // One non-digit, a sign or space included, returns the record untouched. The loop runs on
        // past the limit so that a late one is still found.
        if (c < '0' || c > '9')
            return record;
        // Once the number is past the limit its exact value no longer matters.
        if (!past)
            value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Checking after each digit keeps value at or below the limit before the next
        // multiplication, so 64 bits cannot overflow.
        past = past || value > limit;
    }
    // "41" becomes "141". 2147483547 still fits and gives 2147483647, while 2147483548 starts
    // over.
    if (past || value + 100 > limit) {
        record.CallId = krel::stable_array<char>();
        record.SeqNo = krel::stable_array<char>("1");
        return record;
    }
    const std::string next = std::to_string(value + 100);
    record.SeqNo = krel::stable_array<char>(std::string_view(next));
    return record;
}

bool isEmpty(const Sip::Settings::RegistrationState& record) noexcept {
    // The name counts too: a saved but childless "Contact-List" is not an empty record.
    return record.Rinstance.empty() && record.CallId.empty() && record.SeqNo.empty() &&
           record.RegisteredContacts.nodes.empty() && record.RegisteredContacts.name.empty();
}

} // namespace Registrator
