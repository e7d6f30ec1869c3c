#pragma once

// The translator: how code of the core library's layer (the Qt string bridge among it) reaches the
// translations service of the layer that owns it, without seeing that layer.
//
// The owner installs a look-up once it can answer (the SDK hands out its translations service through
// its service holder); every translation asks the look-up again, so a service replaced or stopped by
// the owner is never kept alive here. The look-up answers with a weak reference, which the caller locks
// for the length of one translation.
//
// A translation's arguments are the four kinds of value the service formats: UTF-8 text, signed 32-bit
// integer, floating-point number and NUL-terminated 8-bit text (the pointer is handed on as it is; the
// caller keeps the text alive for the call).
//
// Failure: whatever the look-up raises (the owner's "Recursive access to service locator while changing
// state: %{}" among them) passes to the caller of current_translator unchanged.
//
// Thread: the slot may be installed, cleared and read from any thread (one mutex guards it; the look-up
// runs outside it, so it may take locks of its own). Translations themselves run on the main thread.

#include "krel_array.h"
#include "krel_callback.h"
#include "krel_location.h"
#include "krel_service_locator.h"
#include "krel_shared_ptr.h"
#include "krel_stable_array.h"
#include "krel_string.h"
#include "krel_variant.h"

#include <cstdint>

namespace krel::translation {

// One argument of a translated text.
using argument = variant<string, std::int32_t, double, const char*>;

// The translations service as seen from below. A missing translation is no error: the key comes back.
class translator : public virtual service_base {
public:
    // The key's text in the current language with the arguments put into its placeholders.
    virtual stable_array<char> translate(const stable_array<char>& key, const array<argument>& arguments) = 0;
    // The same, with the plural form chosen by the count.
    virtual stable_array<char> translate(const stable_array<char>& key, std::int32_t count,
                                         const array<argument>& arguments) = 0;
};

// Finds the translator for a caller at `where` (named in the owner's error reports); an empty reference
// when the owner has none.
using translator_lookup = callback<weak_ptr<translator>(const location& where)>;

// Installs the look-up in the process-wide slot and returns the one it replaces (empty when there was
// none), so that a scoped installer can put it back. An empty look-up clears the slot.
translator_lookup set_translator_lookup(translator_lookup lookup);

// The translator as the installed look-up answers for `where`, made strong for the caller's use; empty
// when no look-up is installed, when it answers with an empty reference, or when the service it names
// has gone meanwhile.
shared_ptr<translator> current_translator(const location& where);

} // namespace krel::translation
