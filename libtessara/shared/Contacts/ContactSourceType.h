// The kinds of contact source, by the names that settings store them under.
#pragma once

#include "krel_optional.h"
#include "krel_string_enum.h"

namespace Rurezizer::Contacts {

KREL_STRING_ENUM(ContactSourceType,
                 (google, 0, "google"),
                 (office365, 1, "office365"),
                 (ab, 2, "ab"),
                 (ws, 3, "ws"),
                 (broadsoft, 4, "broadsoft"),
                 (dav, 5, "dav"),
                 (qd, 6, "qd"));

// The source a text names: compared with every name exactly first, then without regard to letter
// case; none when no name matches.
inline krel::optional<ContactSourceType> parseContactSourceType(krel::array_const_ref<char> text) {
    if (auto exact = ContactSourceType::from_string(text, true))
        return exact;
    return ContactSourceType::from_string(text, false);
}

} // namespace Rurezizer::Contacts
