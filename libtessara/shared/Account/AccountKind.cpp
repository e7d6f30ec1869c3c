/*
 * Maps account kinds to their type texts and back, so that a written text reads back as the same
 * kind.
 */
#include "shared/Account/AccountKind.h"

namespace Rurezizer::Account {

Kind kindFromTypeText(krel::array_const_ref<char> type) noexcept {
    if (type.empty() || type == krel::array_const_ref<char>("sip"))
        return Kind::Sip;
    if (type == krel::array_const_ref<char>("xmpp"))
        return Kind::Xmpp;
    if (type == krel::array_const_ref<char>("gsm"))
        return Kind::Gsm;
    return Kind::Unknown;
}

krel::array_const_ref<char> typeTextOf(Kind kind) noexcept {
    switch (kind) {
    case Kind::Sip:
        // A document read with "sip" is written back with the empty text.
        return krel::array_const_ref<char>("");
    case Kind::Xmpp:
        return krel::array_const_ref<char>("xmpp");
    case Kind::Gsm:
        return krel::array_const_ref<char>("gsm");
    case Kind::Unknown:
        break;
    }
    // Matches none of the texts read above, so it stays Unknown.
    return krel::array_const_ref<char>("?");
}

} // namespace Rurezizer::Account
