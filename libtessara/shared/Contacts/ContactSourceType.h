// The kinds of contact source, by the names that settings store them under.
#pragma once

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

} // namespace Rurezizer::Contacts
