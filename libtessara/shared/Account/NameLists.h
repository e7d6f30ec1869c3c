// Lists of named algorithms adjusted by a pair of comma-separated texts, one naming the entries to
// enable (and put first, in its order), one naming those to disable: the SRTP, DTLS, ZRTP and TLS
// algorithm preferences. One operation for entries named by plain texts and for entries named by
// shared texts.
//
// Thread: plain functions over the caller's values; any thread.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

#include "krel_array.h"
#include "krel_stable_array.h"
#include "krel_string.h"

namespace Rurezizer::Account {

template <class Name> struct NamedEntry {
    Name name;
    bool defaultState = false;
    bool state = false;
};

// An entry whose default state and state are both the flag; the name is moved in.
template <class Name> NamedEntry<Name> makeEntry(Name&& name, bool flag) {
    return NamedEntry<Name>{std::move(name), flag, flag};
}

// The trimmed slices between commas (an empty text has none; empty slices are kept, and match no
// entry since no entry has an empty name).
krel::array<std::string_view> splitNames(std::string_view text);

// Enabled entries first, in the order of the enabled text and on; then the rest in their previous
// order, off when disabled, else in their default state. Names are compared exactly.
template <class Name>
void applyLists(std::string_view enabled, std::string_view disabled, krel::array<NamedEntry<Name>>& entries) {
    const auto nameOf = [](const NamedEntry<Name>& e) {
        const krel::string_ref ref(e.name);
        return std::string_view(ref.data(), static_cast<std::size_t>(ref.size()));
    };
    const krel::array<std::string_view> off = splitNames(disabled);
    for (NamedEntry<Name>& e : entries) {
        e.state = e.defaultState;
        for (std::string_view name : off)
            if (name == nameOf(e))
                e.state = false;
    }
    krel::array<NamedEntry<Name>> ordered;
    krel::array<bool> taken;
    taken.resize(entries.size());
    for (std::string_view name : splitNames(enabled)) {
        for (std::int32_t i = 0; i < entries.size(); ++i) {
            if (nameOf(entries[i]) != name)
                continue;
            entries[i].state = true;
            taken[i] = true;
            ordered.push_back(entries[i]);
            break;
        }
    }
    for (std::int32_t i = 0; i < entries.size(); ++i)
        if (!taken[i])
            ordered.push_back(entries[i]);
    entries = std::move(ordered);
}

// Removes every text equal to the name; the number removed.
std::int32_t removeName(krel::array<krel::string>& names, std::string_view name);

} // namespace Rurezizer::Account
