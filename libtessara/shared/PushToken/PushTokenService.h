// The push tokens of this installation as the push layer knows them, and the subscriptions through
// which the registration agents follow them. The desktop build receives no pushes: until a push layer
// provides tokens no subscriber is ever called.
//
// Thread: the main thread; callbacks run on it.
#pragma once

#include "krel_callback.h"
#include "krel_handle.h"
#include "krel_optional.h"
#include "krel_service_locator.h"
#include "krel_string.h"

#include <array>

namespace Rurezizer::PushToken {

// The incoming-call token and the other one.
struct TokenSet {
    krel::string incomingCallToken;
    krel::string otherToken;

    friend bool operator==(const TokenSet& a, const TokenSet& b) noexcept {
        return a.incomingCallToken.view() == b.incomingCallToken.view() && a.otherToken.view() == b.otherToken.view();
    }
};

// Two lists of at most two texts each (entries 0 and 1): the tokens and the application ids.
struct DataSet {
    std::array<krel::string, 2> tokens;
    std::array<krel::string, 2> appIds;
};

class PushTokenService : public virtual krel::service_base {
public:
    // With whether the change concerns the tokens reported to the account's web services.
    using ReportCallback = krel::callback<void(const krel::optional<DataSet>&, bool)>;
    using Callback = krel::callback<void(const krel::optional<DataSet>&)>;

    ~PushTokenService() override = default;

    // Releasing the handle ends the subscription.
    [[nodiscard]] virtual krel::handle2 subscribeForReporting(ReportCallback callback) = 0;
    [[nodiscard]] virtual krel::handle2 subscribe(Callback callback) = 0;
};

} // namespace Rurezizer::PushToken
