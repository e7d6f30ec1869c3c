// The push tokens of this installation as the push layer knows them, and the subscriptions through
// which the registration agents follow them. The desktop build receives no pushes: until a push layer
// provides tokens no subscriber is ever called.
//
// Thread: the main thread; callbacks run on it.
#pragma once

#include "krel_belts.h"
#include "krel_callback.h"
#include "krel_handle.h"
#include "krel_optional.h"
#include "krel_service_locator.h"
#include "krel_string.h"

#include <array>
#include <cstddef>
#include <cstdint>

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

    friend bool operator==(const DataSet& a, const DataSet& b) noexcept {
        for (std::size_t i = 0; i < 2; ++i)
            if (a.tokens[i].view() != b.tokens[i].view() || a.appIds[i].view() != b.appIds[i].view())
                return false;
        return true;
    }
};

// What a push token or a payload is for: entry 0 of a data set's lists is for incoming calls, entry 1
// for the rest; any other value is logged as "Unknown".
enum Usage : std::int32_t { IncomingCall = 0, Other = 1, All = 0xffff };

class PushTokenService : public virtual krel::service_base {
public:
    // With whether the change concerns the tokens reported to the account's web services.
    using ReportCallback = krel::callback<void(const krel::optional<DataSet>&, bool)>;
    using Callback = krel::callback<void(const krel::optional<DataSet>&)>;

    ~PushTokenService() override = default;

    // Releasing the handle ends the subscription.
    [[nodiscard]] virtual krel::handle2 subscribeForReporting(ReportCallback callback) = 0;
    [[nodiscard]] virtual krel::handle2 subscribe(Callback callback) = 0;

    // The current data set, none while no token is known; the defaults are those of a push layer
    // that has none yet.
    virtual krel::optional<DataSet> getDataSet() { return {}; }
    // The data set now and after each change.
    virtual krel::belts::belt<krel::optional<DataSet>> getDataSetOnBelt() {
        return krel::belts::just(getDataSet());
    }
    // The application id under which this installation registers for pushes of that usage; empty
    // when push of that usage is not available.
    virtual krel::string getApplicationIdForPush(Usage) { return {}; }
    virtual krel::belts::belt<krel::string> getApplicationIdForPushOnBelt(Usage usage) {
        return krel::belts::just(getApplicationIdForPush(usage));
    }
};

} // namespace Rurezizer::PushToken
