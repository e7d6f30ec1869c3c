// The kinds of page the side panel offers a tab button for, by the names provisioning and the
// settings use for them ("keypad", "contacts", ...), and what each kind maps to: its title's
// translation key and the screen layout that shows it.
//
// "browser" is an older name of the first browser tab; every reader treats it as "browser0".
//
// Thread: any (plain values).
#pragma once

#include "Services/Navigation/ScreenLayout.h"
#include "krel_array.h"
#include "krel_optional.h"
#include "krel_string_enum.h"

#include <QString>

namespace Tab {

KREL_STRING_ENUM(Type,
                 (browser, 0, "browser"),
                 (browser0, 1, "browser0"),
                 (browser1, 2, "browser1"),
                 (browser2, 3, "browser2"),
                 (browser3, 4, "browser3"),
                 (browser4, 5, "browser4"),
                 (conferencing, 6, "conferencing"),
                 (jaxter_messaging, 7, "jaxter_messaging"),
                 (contacts, 8, "contacts"),
                 (keypad, 9, "keypad"),
                 (history, 10, "history"),
                 (messages, 11, "messages"),
                 (invalid, 12, "invalid"),
                 (server_history, 13, "server_history"));

// The kind a text names: exactly, or ignoring ASCII case unless strict; nothing when it names none.
krel::optional<Type> typeFromText(krel::string_ref text, bool strict = false);
// The same, with `invalid` for a text that names no kind.
Type typeFromTextOrInvalid(krel::string_ref text, bool strict = false);
// The kinds a comma-separated list names, in its order: each entry trimmed of ASCII white space and
// read ignoring case; an entry that names no kind (or names `invalid`) is left out, repeats stay. The
// list comes from provisioning ("tabOrder", "tabOrder2"), so any text reads.
krel::array<Type> orderFromText(krel::string_ref text);
// The kind's name; a value outside the table gives "invalid" rather than raising, so that a stray
// value in a log line or an identifier cannot end the slot that prints it.
krel::string_ref typeName(Type type) noexcept;

bool isBrowser(Type type) noexcept;
// "browser" as "browser0"; every other kind as it is.
Type normalized(Type type) noexcept;
// The translation key of the kind's title; empty for `invalid`.
const char* titleKey(Type type) noexcept;
// The translated title.
QString title(Type type);
// The layout that shows the kind; nothing for `invalid`.
krel::optional<Rurezizer::Navigation::ScreenLayout> layoutFor(Type type) noexcept;

} // namespace Tab
