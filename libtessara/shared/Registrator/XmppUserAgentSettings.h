// What an XMPP account's user agent is created from.
//
// A plain value owned by whoever asked for it; not synchronised.
#pragma once

#include "Rtp_Settings.h"
#include "krel_shared_ptr.h"
#include "krel_string.h"
#include "krel_xml_tree.h"

namespace Registrator {

struct XmppUserAgentSettings {
    krel::string accountId;
    krel::string username;
    // The host text of the account's "host".
    krel::string domain;
    // The application's name.
    krel::string resource;
    krel::string password; // a secret: never logged
    krel::string proxyHost;
    // Decimal; empty when the proxy names no port.
    krel::string proxyPort;
    Rtp::Settings media;
    // Held for the XMPP layer's own extensions; always empty here.
    krel::auto_ptr<krel::xml::tree> reserved;
};

// "local@domain/resource": the resource follows the first "/", the local part precedes the last "@"
// before it; missing parts stay empty.
struct XmppAddress;
XmppAddress parseXmppAddress(std::string_view text);

} // namespace Registrator
