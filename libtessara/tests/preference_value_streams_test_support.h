#pragma once

// Watchers of a preference key's value streams for the PreferenceValueStreams suites: each records
// what its subscription is given.

#include "krel_belts.h"

#include <string>
#include <vector>

#include "preference_keys_test_support.h"

namespace prefs_test {

using Texts = std::vector<std::string>;

// Subscribes and records every text delivered (and a completion as "|").
struct TextWatch {
    explicit TextWatch(const krel::belts::belt<krel::string>& belt)
        : handle(belt.subscribe(krel::belts::consumer<krel::string>::build()
                                    .on_next([this](const krel::string& v) { got.push_back(str(v.view())); })
                                    .on_complete([this] { got.push_back("|"); }))) {}
    Texts got;
    krel::handle2 handle;
};

template <class T> struct TypedWatch {
    explicit TypedWatch(const krel::belts::belt<T>& belt)
        : handle(belt.subscribe([this](const T& v) { got.push_back(v); })) {}
    std::vector<T> got;
    krel::handle2 handle;
};

} // namespace prefs_test
