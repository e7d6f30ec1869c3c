// The dialog data of an account's last registration (rinstance, Call-ID, CSeq, registered contacts),
// kept in the account's settings document as the element "sipRegistrationState" so that a new SIP
// user agent, after a restart say, continues the registration instead of starting a new one.
//
// The stored form is read back from documents that outside writers may have touched: nothing here
// trusts its content beyond taking texts and a subtree.
#pragma once

#include <cstdint>

#include "Sip_Settings.h"
#include "krel_xml_tree.h"

namespace Registrator {

// The saved record of an account document (its root element): the first "sipRegistrationState"
// child's "rinstance", "callId" and "seqNo" texts and a copy of its "Contact-List" (each missing
// child reads empty). A document without the element gives an empty record: three empty texts and
// an empty tree. The document is never changed.
Sip::Settings::RegistrationState readSavedRegistrationState(const krel::xml::tree& account);

// The element "sipRegistrationState" holding the record, as a fragment rooted at "account".
krel::xml::tree registrationStateFragment(const Sip::Settings::RegistrationState& record);

// The record a new user agent continues from: CSeq + 100, so that its first REGISTER is numbered
// past anything the old one may have sent after the record was saved. A CSeq that is not a whole
// decimal number stays as it is. When the new number would pass 2^31 - 1 (the largest CSeq RFC 3261
// allows) the registration starts over: an empty Call-ID, which makes the SIP layer draw a new one,
// and CSeq 1.
Sip::Settings::RegistrationState continuedRegistrationState(Sip::Settings::RegistrationState record);

// Whether the record is the empty one (nothing was saved).
bool isEmpty(const Sip::Settings::RegistrationState& record) noexcept;

} // namespace Registrator
