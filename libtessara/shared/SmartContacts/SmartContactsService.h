// The SDK service through which the application invites contacts: one invitation request to the
// invitation web service on behalf of the signed-in user, its outcome reported to a completion.
//
// Thread: the main thread (the core message loop); completions arrive there.
#pragma once

#include "krel_array.h"
#include "krel_service_locator.h"
#include "krel_shared_ptr.h"
#include "krel_string.h"
#include "shared/Invite/Request.h"

namespace Rurezizer::SmartContacts {

class SmartContactsService : public virtual krel::service_base {
public:
    // The started request, or null when nothing was sent: nobody is signed in, there is no invitee,
    // no completion, no invitation address, or the request refused to start. With null the
    // completion is dropped uncalled. Otherwise the completion gets the outcome later, unless the
    // last reference to the request goes first (that ends the request).
    [[nodiscard]] virtual krel::shared_ptr<Invite::Request> invite(const krel::array<krel::string>& invitees,
                                                                   const krel::string& message,
                                                                   Invite::Request::Completion completion) = 0;
};

} // namespace Rurezizer::SmartContacts
