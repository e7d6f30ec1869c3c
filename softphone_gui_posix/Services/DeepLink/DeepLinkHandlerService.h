// The one place where the program turns a link text into an action: a call link (schemes "sip",
// "sips", "tel", "vukzsip", "callto", "nelvariosip", any letter case) goes to the registered call-link handlers,
// a provisioning link that describes an account to the provisioning-link handlers, and an "app" link
// (that exact case) to the navigation service. A "_cmd" query parameter carries a nested link, which is
// followed instead of the outer one, at most eight levels deep. Everything else is refused with the
// Error "Unable to process deep link" ("Scheme").
//
// Call links: the address is the text before the first '?' (or '#'), percent-decoded with every space
// removed; the run of '/' after the scheme's ':' becomes "///", a final '/' goes, and the handlers get
// the path with its leading '/' ("tel:+2468" gives "/+2468") and the "dialAction" query parameter
// (empty when missing). The query is read from the link as written, so an encoded '?' ("%3F") stays
// part of the address and never starts a query; an address whose decoded text holds a control byte
// (below 0x20, or 0x7F) is refused. A call link with an empty address fails and, like any refused
// call link, is then tried as an application link. A call link is handled even with no handler.
//
// Links from outside the program (a second start, the desktop's link handler) that would end,
// restart, reset or re-provision the program, or provision a program that is provisioned already,
// are only followed when the user says yes to a question; the question is asked without a loop of its
// own and the link counts as handled. Links from inside (the SDK's application paths) are not asked
// about.
//
// Registration: the desktop module's context-free platform slot, under this interface. A handler
// stays registered while its handle lives; a released one is dropped at the next dispatch.
//
// Thread: the main thread; handlers are called synchronously, in registration order.
#pragma once

#include "krel_callback.h"
#include "krel_handle.h"
#include "krel_service_locator.h"
#include "krel_string.h"
#include "shared/DialAction/DialActionType.h"

namespace Rurezizer::DeepLink {

class DeepLinkHandlerService : public virtual krel::service_base {
public:
    using CallLinkHandler = krel::callback<void(krel::string scheme, krel::string number, DialAction::Id dialAction)>;
    using ProvisioningLinkHandler = krel::callback<void(krel::string link)>;

    // How deep "_cmd" links are followed; a link nested deeper is refused.
    static constexpr int maxNestedLinks = 8;

    // A link from inside the program; true when it was handled.
    virtual bool processUrl(const krel::string& link) = 0;
    // A link from outside the program: as processUrl, with the question described above.
    virtual bool processOutsideUrl(const krel::string& link) = 0;
    [[nodiscard]] virtual krel::handle2 registerProvisioningLinkHandler(ProvisioningLinkHandler handler) = 0;
    [[nodiscard]] virtual krel::handle2 registerCallLinkHandler(CallLinkHandler handler) = 0;
};

} // namespace Rurezizer::DeepLink
