// The user's single sign-on token, as far as the SDK asks for it: the token held now, whether an
// agent that can obtain tokens exists, and an asynchronous request for the current token. The SDK's stand-by
// service (Impl/SSOServiceImpl_Empty.h) has no agent; an edition with single sign-on registers its
// own in its place.
//
// Thread: the main thread; answers come through the main loop.
#pragma once

#include "krel_callback.h"
#include "krel_handle.h"
#include "krel_optional.h"
#include "krel_service_locator.h"
#include "krel_string.h"

namespace Rurezizer::SSO {

class SSOService : public virtual krel::service_base {
public:
    using TokenCallback = krel::one_shot_callback<void(krel::optional<krel::string>)>;

    // The token the user holds at this moment, without asking anybody for a fresh one; none when the
    // user is not signed in. Never blocks.
    virtual krel::optional<krel::string> currentToken() = 0;
    virtual bool hasAgent() = 0;
    // Answers once, never inside the call: the token, or none when none can be had. Releasing the
    // returned handle cancels the request; the callback does not run afterwards.
    [[nodiscard]] virtual krel::handle2 requestToken(TokenCallback callback) = 0;
};

} // namespace Rurezizer::SSO
