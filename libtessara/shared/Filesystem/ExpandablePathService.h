// Rurezizer::Filesystem::ExpandablePathService: turns path texts with placeholders ("%data%/x",
// "%f(a, %data%)%") into paths, through a registry of named expansions.
//
// Placeholders: "%name%" or "%name(arg, ...)%"; "%%" is one "%". Arguments are split at commas outside
// parentheses, every argument but the last trimmed of white space, and each expanded before the
// expansion is called. An unknown name expands to nothing; a "%" without its closing partner stays in
// the text as written.
//
// Thread: one thread at a time (the registry is not locked).
#pragma once

#include "krel_array.h"
#include "krel_callback.h"
#include "krel_filesystem_path.h"
#include "krel_service_locator.h"
#include "krel_string.h"

namespace Rurezizer::Filesystem {

class ExpandablePathService : public krel::service_base {
public:
    // Called with the placeholder's name and its expanded arguments; returns the replacement (UTF-8).
    using Expansion = krel::callback<krel::string(krel::array_const_ref<char>, const krel::array<krel::string>&)>;

    ~ExpandablePathService() override = default;

    // The expanded text (UTF-8) parsed as a path.
    virtual krel::filesystem2::path expandPath(krel::array_const_ref<char> text) = 0;
    // False, the existing expansion kept, when the name is already registered.
    virtual bool registerExpansion(krel::array_const_ref<char> name, Expansion expansion) = 0;
    // False when the name is not registered.
    virtual bool unregisterExpansion(krel::array_const_ref<char> name) = 0;
};

} // namespace Rurezizer::Filesystem
