// A few facts about an account read straight from its settings element, for decisions that must not
// pay for a whole account record (the incoming-call policy).
//
// A plain value; not synchronised.
#pragma once

#include "krel_string.h"
#include "krel_xml_tree.h"
#include "shared/Contacts/IncomingCallsMode.h"

namespace Registrator {

struct AccountInfo {
    krel::string title;
    krel::string id;
    krel::string type;
    // Only "1" counts.
    bool disabled = false;
    bool needsRegistrationToCallOut = false;
    // The "icm" child by exact name; any other text, a missing child included, is "off". "auto" takes
    // the application's mode.
    Rurezizer::IncomingCallsMode icm{3};

    // With the application's mode from the shared preference "icm" (its default without the SDK).
    explicit AccountInfo(const krel::xml::tree& account);
    AccountInfo(const krel::xml::tree& account, Rurezizer::IncomingCallsMode applicationMode);
};

} // namespace Registrator
